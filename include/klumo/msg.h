/*
 * klumo message bus: the interface shared by kernel modules and user programs.
 *
 * Valid C99 and C++. Kernel C code gets its integer types from the kernel;
 * everything else (user space, and the freestanding C++ of the module) from
 * the compiler's <stdint.h>.
 */
#ifndef KLUMO_MSG_H
#define KLUMO_MSG_H

#if defined(__KERNEL__) && !defined(__cplusplus)
#include <linux/types.h>
#else
#include <stddef.h>
#include <stdint.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Frame constants. */
#define MSG_FRAME_MAGIC     0x20180921u
#define MSG_FRAME_VERSION   1u
#define MSG_MAX_PAYLOAD     8192u
#define MSG_FRAME_OVERHEAD  24u
#define MSG_FRAME_HDR_SIZE  20u
#define MSG_FRAME_BUF_SIZE  8216u
#define MSG_HANDLER_BUCKETS 127u
#define MSG_RECV_BATCH      20

/* Endpoints and the kernel's transport. */
#define MSG_KERNEL_ID      0u
#define MSG_LOG_SERVICE_ID 5000u
#define KLUMO_NL_PROTOCOL  30
#define KLUMO_NL_HANDLE    1

/* Message ids. A frame carries the low 16 bits of an id. */
#define MSG_ID_ANNOUNCE 1u
#define MSG_ID_WITHDRAW 2u
#define MSG_ID_QUERY    3u
/* Sent by the kernel endpoint alone when sockets of the bus went away:
 * the payload is their ports (u32 each); peers drop those entries. */
#define MSG_ID_RELEASE 4u
/* Sent by the kernel endpoint alone, to a sender whose frame its access
 * policy refused: the payload is struct msg_refused. The frame was not
 * handled (a refused announce was not entered in the peer table). */
#define MSG_ID_REFUSED 5u
/* The access policy's own messages to and from endpoint 0: a policy to
 * load, a question for the policy in force, and the kernel's answer
 * (core/policy.h gives the layout). */
#define MSG_ID_POLICY       6u
#define MSG_ID_SYSTEM_MAX   32u /* 1..32: system ids, group bit id - 1 */
#define MSG_ID_PUBLIC_MIN   33u /* 33..12288: public ids */
#define MSG_ID_PUBLIC_MAX   12288u
#define MSG_ID_RESERVED_MAX 20480u /* 12289..20480: refused by public ops */
#define MSG_ID_PRIVATE_MIN  20481u /* 20481 and up: never published to peers */
#define MSG_ID_WIRE_MAX     65535u
#define MSG_ID_LOG          34u

/* Group masks of the control messages (bit n - 1 for system id n). */
#define MSG_GROUP_ANNOUNCE 0x1u
#define MSG_GROUP_WITHDRAW 0x2u
#define MSG_GROUP_QUERY    0x4u
#define MSG_GROUP_MASK_ALL 0x7u /* the three above */
#define MSG_GROUP_RELEASE  0x8u

/* Error codes; 0 is success. */
#define MSG_OK           0
#define MSG_ERR          (-1)
#define MSG_ERR_NULL     (-2)
#define MSG_ERR_EXIST    (-3)
#define MSG_ERR_NOMEM    (-4)
#define MSG_ERR_RECV     (-6)
#define MSG_ERR_TOOLONG  (-7)
#define MSG_ERR_FORMAT   (-8)
#define MSG_ERR_CHECKSUM (-9)
#define MSG_ERR_SYSID    (-12)
#define MSG_ERR_PERM     (-13) /* the access policy does not allow it */

struct msg_ctx;

/* The payload of MSG_ID_REFUSED: what was refused and why. */
#define MSG_REFUSED_CALL    1u /* a frame to a kernel handler of msg_id */
#define MSG_REFUSED_RECEIVE 2u /* an announce of msg_id (the first refused) */
#define MSG_REFUSED_POLICY  3u /* a policy load from an unprivileged sender */
#define MSG_REFUSED_SEND    4u /* a frame of msg_id to a user endpoint (klumo-sim) */
struct msg_refused {
	uint32_t msg_id;
	int32_t code;  /* MSG_ERR_PERM */
	uint32_t what; /* MSG_REFUSED_* */
};

/*
 * A handler: the receiving context, the payload (valid only during the
 * call), its length, and the sender's endpoint id as the transport saw it.
 * The result is ignored.
 */
typedef int (*msg_handler_fn)(struct msg_ctx *ctx, const void *payload, uint32_t length,
			      uint32_t sender);

/* The payload of message MSG_ID_LOG, sent to MSG_LOG_SERVICE_ID. */
#define MSG_LOG_NAME_SIZE   32
#define MSG_LOG_TEXT_SIZE   160
#define MSG_LOG_RECORD_SIZE 204
struct msg_log_record {
	uint32_t level;
	uint32_t value;
	int32_t time; /* seconds since 1970-01-01 00:00:00 UTC */
	char name[MSG_LOG_NAME_SIZE];
	char text[MSG_LOG_TEXT_SIZE];
};

/*
 * The kernel endpoint's exports (endpoint 0), for modules beside klumo.
 * The messaging calls answer 0 or a negative MSG_ERR_* code: MSG_ERR while
 * endpoint 0 does not exist, and for an id below 33 or from 12289 to 20480.
 */
/* Adds a handler of id and announces it. MSG_ERR_EXIST, MSG_ERR_TOOLONG (as
 * many entries as one announce carries) or MSG_ERR_NOMEM. */
int msg_attach_handler(uint32_t id, msg_handler_fn handler);
/* Removes it (0 also when it was not attached) and announces the change. On
 * return no call of it is running, except one this very call is made from. */
int msg_detach_handler(uint32_t id, msg_handler_fn handler);
/* Endpoint 0's receive handle, for msg_recv_handler. */
int msg_get_fd(void);
/* Runs up to MSG_RECV_BATCH pending frames through endpoint 0's handlers;
 * the module's input path calls it for every message. */
int msg_recv_handler(int handle);
/* Publishes to every endpoint that announced id, and to endpoint 0's own
 * handlers of it (a private id, 20481 and up: to those alone). Every peer
 * is tried; the first failure is returned. MSG_ERR above 65535,
 * MSG_ERR_TOOLONG above MSG_MAX_PAYLOAD. */
int msg_send(uint32_t id, const void *payload, uint32_t length);
/* Sends to endpoint dst_id alone; a private id only to endpoint 0 itself. */
int msg_sendto(uint32_t id, const void *payload, uint32_t length, uint32_t dst_id);
/* A struct msg_log_record to the log service: name and the formatted text
 * cut to their fields, the time from k_time. Sent only while a proven
 * endpoint 5000 has announced MSG_ID_LOG, else dropped; 0 either way, -1
 * for a null name or format. */
int msg_push_log(uint32_t level, const char *name, uint32_t value, const char *format, ...)
	__attribute__((format(printf, 4, 5)));
/* Accepted and checked as msg_push_log, but the module has no debug sink:
 * nothing is written. */
int msg_debug(uint32_t level, const char *name, uint32_t value, const char *format, ...)
	__attribute__((format(printf, 4, 5)));
/* Wall-clock seconds since 1970 in 32 bits, also stored in *t; 0 and
 * nothing stored for a null t. */
int32_t k_time(int32_t *t);
/* *t in the device's zone, always UTC + 8 hours: out[0] to out[5] are
 * seconds, minutes, hours, day of the month, month (0 to 11) and years
 * since 1900. out, or null for a null argument. */
int32_t *k_localtime(const int32_t *t, int32_t *out);

#ifdef __cplusplus
}
#endif

#endif /* KLUMO_MSG_H */
