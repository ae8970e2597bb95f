#define _POSIX_C_SOURCE 200809L
#include "record.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

/* The device's clock: UTC + 8 hours, always. */
#define DEVICE_UTC_OFFSET 28800u

/* Only printable ASCII stands for itself. A byte from 0x80 up may be a C1
 * control (0x9b starts a terminal command) or a piece of malformed UTF-8,
 * so it is escaped like the C0 controls; the backslash is escaped too, so
 * that every \xNN shown stands for one byte of the record.
 * out has room for 4 * size + 1 bytes. */
static void escape(const char *field, size_t size, char *out)
{
	size_t n = strnlen(field, size);
	size_t i;

	for (i = 0; i < n; ++i) {
		unsigned char c = (unsigned char)field[i];

		if (c >= 0x20 && c < 0x7f && c != '\\') {
			*out++ = (char)c;
		} else {
			snprintf(out, 5, "\\x%02x", c);
			out += 4;
		}
	}
	*out = '\0';
}

int klumo_log_decode(const void *payload, uint32_t length, struct klumo_log_entry *out)
{
	struct msg_log_record r;

	if (payload == NULL || length != MSG_LOG_RECORD_SIZE)
		return -1;
	memcpy(&r, payload, sizeof r);
	out->level = r.level;
	out->value = r.value;
	out->time = r.time;
	escape(r.name, sizeof r.name, out->name);
	escape(r.text, sizeof r.text, out->text);
	return 0;
}

int64_t klumo_log_seconds(int32_t time)
{
	uint32_t device_local = (uint32_t)time + DEVICE_UTC_OFFSET;

	return (int64_t)device_local - DEVICE_UTC_OFFSET;
}

void klumo_log_time(int32_t time, int device, char *buf, size_t size)
{
	time_t secs = (time_t)klumo_log_seconds(time);
	struct tm tm;
	char zone[8];

	if (device) {
		secs += DEVICE_UTC_OFFSET;
		gmtime_r(&secs, &tm);
		strftime(buf, size, "%Y-%m-%d %H:%M:%S +08:00", &tm);
		return;
	}
	localtime_r(&secs, &tm);
	/* %z gives +0100; ISO 8601 and the device's form write +01:00. */
	strftime(zone, sizeof zone, "%z", &tm);
	snprintf(buf, size, "%04d-%02d-%02d %02d:%02d:%02d %.3s:%.2s", tm.tm_year + 1900,
	         tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, zone, zone + 3);
}
