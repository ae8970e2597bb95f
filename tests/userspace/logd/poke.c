/*
 * Makes log records for klumo-logd's test:
 *   poke record   sends a record of its own to endpoint 5000: level 2,
 *                 value 7, a name and a text with bytes a log must not
 *                 pass through raw
 *   poke echo     sends message 100 to the kernel endpoint, whose echo
 *                 object pushes a record of the kernel's
 *   poke full     a record whose name and text fill their fields with no
 *                 terminator
 *   poke short [N]  10 bytes as message 34, N times (default 1): not a record
 *   poke oldest   a record whose time is INT32_MIN, named "sshd": a name
 *                 that must not become a syslog tag
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <klumo/klumo.h>

int main(int argc, char **argv) {
	struct msg_ctx *ep;
	int r = 0;
	long times = argc == 3 ? strtol(argv[2], NULL, 10) : 1;

	if (argc < 2 || argc > 3 || times < 1 ||
	    (strcmp(argv[1], "record") != 0 && strcmp(argv[1], "echo") != 0 &&
	     strcmp(argv[1], "full") != 0 && strcmp(argv[1], "short") != 0 &&
	     strcmp(argv[1], "oldest") != 0)) {
		fprintf(stderr, "usage: poke record|echo|full|short [N]|oldest\n");
		return 2;
	}
	ep = klumo_open(KLUMO_ID_AUTO);
	if (ep == NULL) {
		fprintf(stderr, "poke: klumo_open: %s\n", strerror(errno));
		return 1;
	}
	if (strcmp(argv[1], "record") == 0) {
		struct msg_log_record rec;

		memset(&rec, 0, sizeof rec);
		rec.level = 2;
		rec.value = 7;
		rec.time = 0;
		memcpy(rec.name, "unit test:x", 11);
		memcpy(rec.text, "line1\nline2\033[2J", 15);
		r = msg_ctx_sendto(ep, MSG_ID_LOG, &rec, sizeof rec, MSG_LOG_SERVICE_ID);
	} else if (strcmp(argv[1], "full") == 0) {
		struct msg_log_record rec;

		memset(&rec, 'N', sizeof rec);
		memset(rec.text, 'T', sizeof rec.text);
		rec.level = 9;
		rec.value = 1;
		rec.time = 0;
		r = msg_ctx_sendto(ep, MSG_ID_LOG, &rec, sizeof rec, MSG_LOG_SERVICE_ID);
	} else if (strcmp(argv[1], "short") == 0) {
		int tries = 0;

		/* A receiver that is full refuses for now: wait a little, again. */
		while (times > 0 && tries < 1000) {
			r = msg_ctx_sendto(ep, MSG_ID_LOG, "0123456789", 10, MSG_LOG_SERVICE_ID);
			if (r == 0) {
				--times;
				tries = 0;
			} else {
				++tries;
				klumo_poll(ep, 5);
			}
		}
	} else if (strcmp(argv[1], "oldest") == 0) {
		struct msg_log_record rec;

		memset(&rec, 0, sizeof rec);
		rec.level = 1;
		rec.value = 3;
		rec.time = INT32_MIN;
		memcpy(rec.name, "sshd", 4);
		memcpy(rec.text, "Accepted password for root", 26);
		r = msg_ctx_sendto(ep, MSG_ID_LOG, &rec, sizeof rec, MSG_LOG_SERVICE_ID);
	} else {
		r = msg_ctx_sendto(ep, 100, "hello", 5, MSG_KERNEL_ID);
	}
	klumo_close(ep);
	if (r != 0)
		fprintf(stderr, "poke: send: %s\n", klumo_strerror(r));
	return r == 0 ? 0 : 1;
}
