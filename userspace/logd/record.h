/*
 * Log records (message 34, 204 bytes) as printable text: what the log
 * service and the `klumo` command both show. Every byte of a record comes
 * from some endpoint, so each field is bounded by its size and every byte
 * but printable ASCII (the controls, DEL, bytes from 0x80 up, and the
 * backslash itself) is shown as \xNN: a record can neither run past a
 * field nor drive a terminal or split a log line, and what is shown is
 * ASCII, one \xNN for each such byte.
 */
#ifndef KLUMO_LOGD_RECORD_H
#define KLUMO_LOGD_RECORD_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <klumo/msg.h>

#ifdef __cplusplus
extern "C" {
#endif

struct klumo_log_entry {
	uint32_t level;
	uint32_t value;
	int32_t time;
	char name[MSG_LOG_NAME_SIZE * 4 + 1];
	char text[MSG_LOG_TEXT_SIZE * 4 + 1];
};

/* 0, or -1 when the payload is not one record (its length is not 204). */
int klumo_log_decode(const void *payload, uint32_t length, struct klumo_log_entry *out);

/* The record's time in seconds since 1970 (UTC), read as the kernel reads
 * it: the device's clock adds its 8 hours in 32 bits and takes the sum
 * unsigned, so a negative time is a date after 2038, never before 1970. */
int64_t klumo_log_seconds(int32_t time);

/* The calendar date and time `seconds` after 1970, UTC, by arithmetic
 * alone: right for any 64-bit count, also where time_t has 32 bits (the
 * device). Fills the year, month, day, hour, minute and second. */
void klumo_calendar(int64_t seconds, struct tm *out);

/* This machine's offset from UTC in seconds at that time (where time_t
 * cannot hold it, at the nearest time it can). */
long klumo_local_offset(int64_t seconds);

/* The record's time for people: in this machine's time zone, "2026-12-24
 * 13:25:18 +01:00", or with `device` set in the device's, always UTC+8,
 * "2026-12-24 20:25:18 +08:00". */
void klumo_log_time(int32_t time, int device, char *buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif
