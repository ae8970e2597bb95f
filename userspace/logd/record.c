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
static void escape(const char *field, size_t size, char *out) {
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

int klumo_log_decode(const void *payload, uint32_t length, struct klumo_log_entry *out) {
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

int64_t klumo_log_seconds(int32_t time) {
	uint32_t device_local = (uint32_t)time + DEVICE_UTC_OFFSET;

	return (int64_t)device_local - DEVICE_UTC_OFFSET;
}

/* Days since 1970-01-01 of a date of the proleptic Gregorian calendar,
 * and back, counted in 400-year eras of 146097 days. */
static int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
	int64_t era, yoe, doy, doe;

	y -= m <= 2;
	era = (y >= 0 ? y : y - 399) / 400;
	yoe = y - era * 400;
	doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
	doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
	return era * 146097 + doe - 719468;
}

void klumo_calendar(int64_t seconds, struct tm *out) {
	int64_t days = seconds / 86400, rest = seconds % 86400;
	int64_t era, doe, yoe, y, doy, mp, d, m;

	if (rest < 0) {
		rest += 86400;
		--days;
	}
	days += 719468;
	era = (days >= 0 ? days : days - 146096) / 146097;
	doe = days - era * 146097;
	yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
	y = yoe + era * 400;
	doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
	mp = (5 * doy + 2) / 153;
	d = doy - (153 * mp + 2) / 5 + 1;
	m = mp < 10 ? mp + 3 : mp - 9;
	memset(out, 0, sizeof *out);
	out->tm_year = (int)(y + (m <= 2) - 1900);
	out->tm_mon = (int)(m - 1);
	out->tm_mday = (int)d;
	out->tm_hour = (int)(rest / 3600);
	out->tm_min = (int)(rest / 60 % 60);
	out->tm_sec = (int)(rest % 60);
}

long klumo_local_offset(int64_t seconds) {
	struct tm lt;
	time_t t;

	if (sizeof(time_t) < sizeof(int64_t)) {
		if (seconds > INT32_MAX)
			seconds = INT32_MAX;
		if (seconds < INT32_MIN)
			seconds = INT32_MIN;
	}
	t = (time_t)seconds;
	if (localtime_r(&t, &lt) == NULL)
		return 0;
	return (long)((days_from_civil(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday) * 86400 +
		       lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec) -
		      (int64_t)t);
}

void klumo_log_time(int32_t time, int device, char *buf, size_t size) {
	int64_t secs = klumo_log_seconds(time);
	long offset = device ? (long)DEVICE_UTC_OFFSET : klumo_local_offset(secs);
	long east = offset < 0 ? -offset : offset;
	struct tm tm;

	klumo_calendar(secs + offset, &tm);
	snprintf(buf, size, "%04d-%02d-%02d %02d:%02d:%02d %c%02ld:%02ld", tm.tm_year + 1900,
		 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
		 offset < 0 ? '-' : '+', east / 3600, east / 60 % 60);
}
