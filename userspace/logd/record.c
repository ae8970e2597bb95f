#define _POSIX_C_SOURCE 200809L
#include "record.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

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

void klumo_log_time(int32_t time, char *buf, size_t size)
{
	/* The kernel adds 8 hours in 32 bits and reads the sum unsigned. */
	time_t secs = (time_t)(uint32_t)((uint32_t)time + 28800u);
	struct tm tm;

	gmtime_r(&secs, &tm);
	strftime(buf, size, "%Y-%m-%d %H:%M:%S +08:00", &tm);
}
