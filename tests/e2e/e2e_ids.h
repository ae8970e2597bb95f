/*
 * The commands that the end-to-end tests give the kernel endpoint, and the
 * messages it answers with. Served by e2e_kernel.c inside klumo-sim. All
 * integers in native byte order.
 */
#ifndef KLUMO_E2E_IDS_H
#define KLUMO_E2E_IDS_H

/* {u32 msg_id, payload...}: msg_send(msg_id, payload); answers RESULT. */
#define E2E_PUBLISH 1000u
/* {i32 result}: the result of the command, to its sender. */
#define E2E_RESULT 1001u
/* {u32 msg_id, u32 dst, payload...}: msg_sendto(msg_id, payload, dst). */
#define E2E_SENDTO 1002u
/* payload: answered with ECHO_REPLY {u32 sender as the kernel saw it,
 * payload...} to the sender. */
#define E2E_ECHO       1003u
#define E2E_ECHO_REPLY 1004u
/* {u32 level, text...}: msg_push_log(level, "e2e", seq, "%s", text), then
 * MARK {u32 seq} to endpoint 5000; answers RESULT. */
#define E2E_LOG  1005u
#define E2E_MARK 1006u
/* payload: msg_send(SELF_ID, payload), SELF_ID being an id the kernel
 * endpoint handles itself; answers RESULT. Its handler of SELF_ID sends
 * SELF_SEEN {payload} to the endpoint that asked last. */
#define E2E_SELF      1007u
#define E2E_SELF_ID   1008u
#define E2E_SELF_SEEN 1009u
/* Counted per sender; COUNT_QUERY {u32 endpoint} is answered with
 * COUNT_REPLY {u32 endpoint, u32 count}. */
#define E2E_COUNT       1010u
#define E2E_COUNT_QUERY 1011u
#define E2E_COUNT_REPLY 1012u

#define E2E_LOG_NAME "e2e"

#endif
