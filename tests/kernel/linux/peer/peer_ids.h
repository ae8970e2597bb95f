/*
 * The test peer module's message ids and payloads, shared by the module
 * (kernel C) and the user-space test program (C++). Every payload is a
 * sequence of native u32/i32 words.
 */
#ifndef KLUMO_TEST_PEER_IDS_H
#define KLUMO_TEST_PEER_IDS_H

/* Requests the peer module handles (a user endpoint sends them to 0). */
#define PEER_ID_ECHO    100 /* any payload -> PEER_ID_ECHO_REPLY to sender */
#define PEER_ID_PUBLISH 101 /* [topic][bytes...] -> msg_send(topic), reply */
#define PEER_ID_LOG     102 /* [level][value] -> msg_push_log, reply */
#define PEER_ID_SELF    103 /* [seq][count] -> count x msg_send(PEER_ID_SELF_TOPIC) */
#define PEER_ID_STATS   104 /* -> PEER_ID_STATS_REPLY */
#define PEER_ID_BAIT    105 /* counted only: the target of forged input */
#define PEER_ID_TIME    106 /* -> PEER_ID_TIME_REPLY */
#define PEER_ID_BURST                                                                              \
	107 /* [count] -> a kernel thread publishes
                               PEER_ID_BURST_TOPIC count times */
#define PEER_ID_ATTACH                                                                             \
	108               /* [1] attach, [0] detach the handler of
                               PEER_ID_EXTRA, from the input path */
#define PEER_ID_EXTRA 109 /* while attached -> PEER_ID_EXTRA_REPLY */

/* A topic the kernel endpoint handles itself: published by the peer module,
 * it must come back through the input path. */
#define PEER_ID_SELF_TOPIC 300
/* Published from the peer module's own kernel thread: [seq][count]. */
#define PEER_ID_BURST_TOPIC 202

/* Answers, always msg_sendto the requester. */
#define PEER_ID_ECHO_REPLY    110 /* [sender][length][first bytes] */
#define PEER_ID_PUBLISH_REPLY 111 /* [result of msg_send] */
#define PEER_ID_LOG_REPLY     112 /* [result of msg_push_log] */
#define PEER_ID_SELF_REPLY    113 /* [result of msg_send] */
#define PEER_ID_STATS_REPLY   114 /* [bait][self][echo] handler counts */
#define PEER_ID_TIME_REPLY    116 /* [k_time][tm 0..5][null checks ok] */
#define PEER_ID_BURST_REPLY   117 /* [0 started, else busy] */
#define PEER_ID_ATTACH_REPLY  118 /* [result of the attach or detach] */
#define PEER_ID_EXTRA_REPLY   119 /* [sender] */
#define PEER_ID_BURST_DONE    131 /* [frames sent][failed sends] */
#define PEER_ID_SELF_DONE     130 /* [sender seen][seq][self count] */

#define PEER_ECHO_MAX 64 /* payload bytes echoed back */
#define PEER_LOG_NAME "klumo_peer"

#endif
