/*
 * The same clients' work as klumo_peers, over ubusd: request/response
 * between two user processes (one client, then 16 pairs at once), one-way
 * notifications to one subscriber, and ubusd's memory per idle
 * connection. Built and run by bench/baselines/run.sh:
 *   ubus_peers UBUSD SECONDS
 * Prints "BASE\tubusd\t<figure>\t<value>" lines.
 */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <libubox/blobmsg.h>
#include <libubox/uloop.h>
#include <libubus.h>

#include "peers_common.h"

/* Measures ubusd with forked peers, each on a connection opened from the socket path that main
   sets before any fork. Servers and the subscriber live in a uloop that calls their handlers;
   clients use blocking invokes, and the publisher has no loop and handles its incoming messages by
   hand. The request payload is built once in main and inherited by the children. Ready bytes, the
   closing of the go pipe and counts written to the out pipe keep the processes in step. */
static char sock_path[128];
static struct blob_buf payload;

/* Sends the request's own attributes back as the reply data. The 0 returned becomes the call's
   status, which is what completes the client's ubus_invoke. */
static int on_echo(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
		   const char *method, struct blob_attr *msg) {
	(void)obj;
	(void)method;
	ubus_send_reply(ctx, req, msg);
	return 0;
}

static const struct ubus_method echo_methods[] = {UBUS_METHOD_NOARG("echo", on_echo)};
static struct ubus_object_type echo_type = UBUS_OBJECT_TYPE("bench_echo", echo_methods);

static struct ubus_context *connect_or_die(void) {
	struct ubus_context *ctx = ubus_connect(sock_path);
	if (!ctx)
		peers_die("ubus_connect");
	return ctx;
}

/* A process serving bench.<i> until killed. */
static pid_t start_server(int i, int ready) {
	pid_t pid = fork();
	if (pid != 0)
		return pid;
	/* Done in the child, so the loop's descriptors are not shared between processes, and before
	   ubus_add_uloop, which registers the connection with that loop. */
	uloop_init();
	struct ubus_context *ctx = connect_or_die();
	ubus_add_uloop(ctx);
	static char name[32];
	snprintf(name, sizeof name, "bench.%d", i);
	/* libubus keeps a pointer to the object for as long as it is registered, so it cannot be a
	   temporary. Being static also zeroes the fields not set below. */
	static struct ubus_object obj;
	obj.name = name;
	obj.type = &echo_type;
	obj.methods = echo_methods;
	obj.n_methods = 1;
	if (ubus_add_object(ctx, &obj) != 0)
		peers_die("ubus_add_object");
	peers_signal(ready);
	uloop_run();
	_exit(0);
}

/* Drops the reply data: a round trip is counted by the status ubus_invoke returns, not here. */
static void on_answer(struct ubus_request *req, int type, struct blob_attr *msg) {
	(void)req;
	(void)type;
	(void)msg;
}

/* A client calling bench.<i> for `seconds` once `go` closes; writes its
 * count of round trips to `out`. */
static pid_t start_client(int i, int go, int go_writer, int out) {
	pid_t pid = fork();
	if (pid != 0)
		return pid;
	close(go_writer);
	struct ubus_context *ctx = connect_or_die();
	char name[32];
	uint32_t id;
	snprintf(name, sizeof name, "bench.%d", i);
	/* Invokes address an object by its numeric id, so the name is resolved once, before the start
	   and outside the timed window. */
	while (ubus_lookup_id(ctx, name, &id) != 0)
		usleep(1000);
	peers_wait(go);
	long n = 0;
	const double end = peers_now() + peers_seconds;
	while (peers_now() < end) {
		int r = ubus_invoke(ctx, id, "echo", payload.head, on_answer, NULL, 2000);
		if (r != 0) {
			fprintf(stderr, "ubus_peers: invoke: %s\n", ubus_strerror(r));
			_exit(1);
		}
		++n;
	}
	peers_report(out, n);
	_exit(0);
}

/* ---- one-way ---- */

static long notified;

static int on_notify(struct ubus_context *ctx, struct ubus_object *obj,
		     struct ubus_request_data *req, const char *method, struct blob_attr *msg) {
	(void)ctx;
	(void)obj;
	(void)req;
	(void)method;
	(void)msg;
	++notified;
	return 0;
}

static struct uloop_timeout stop_timer;
/* Makes uloop_run return in the subscriber, which then reports its count. */
static void on_stop(struct uloop_timeout *t) {
	(void)t;
	uloop_end();
}

static pid_t start_subscriber(int ready, int out) {
	pid_t pid = fork();
	if (pid != 0)
		return pid;
	uloop_init();
	struct ubus_context *ctx = connect_or_die();
	ubus_add_uloop(ctx);
	static struct ubus_subscriber sub;
	sub.cb = on_notify;
	uint32_t id;
	if (ubus_register_subscriber(ctx, &sub) != 0)
		peers_die("ubus_register_subscriber");
	while (ubus_lookup_id(ctx, "bench.pub", &id) != 0)
		usleep(1000);
	if (ubus_subscribe(ctx, &sub, id) != 0)
		peers_die("ubus_subscribe");
	peers_signal(ready);
	stop_timer.cb = on_stop;
	/* In milliseconds and armed once subscribed: a 2 s run gives 2000 + 1500 = 3500, leaving time
	   for notifications still queued when the publisher stops. */
	uloop_timeout_set(&stop_timer, (int)(peers_seconds * 1000) + 1500);
	uloop_run();
	peers_report(out, notified);
	_exit(0);
}

static void one_way(void) {
	static const struct ubus_method none[] = {};
	static struct ubus_object_type pub_type = UBUS_OBJECT_TYPE("bench_pub", none);
	static struct ubus_object pub;
	struct ubus_context *ctx = connect_or_die();
	pub.name = "bench.pub";
	pub.type = &pub_type;
	/* Registered before the subscriber is forked, so that its lookup of bench.pub can succeed. */
	if (ubus_add_object(ctx, &pub) != 0)
		peers_die("ubus_add_object pub");
	int ready[2], out[2];
	if (pipe(ready) != 0 || pipe(out) != 0)
		peers_die("pipe");
	pid_t kid = start_subscriber(ready[1], out[1]);
	peers_wait_signal(ready[0]);
	/* The ready byte says the subscription was accepted, but has_subscribers changes only when
	   this process reads ubusd's message about it, so events are handled here until it does. */
	while (!pub.has_subscribers) {
		ubus_handle_event(ctx);
		usleep(1000);
	}
	long sent = 0;
	const double end = peers_now() + peers_seconds;
	while (peers_now() < end) {
		/* The negative timeout makes ubus_notify return without waiting for the subscriber, so
		   sent counts notifications handed over, not delivered. */
		for (int k = 0; k < 64; ++k)
			if (ubus_notify(ctx, &pub, "tick", payload.head, -1) == 0)
				++sent;
		ubus_handle_event(ctx);
	}
	long got = peers_collect(out[0], 1);
	waitpid(kid, NULL, 0);
	peers_print("ubusd", "oneway_kmsgs", (double)got / peers_seconds / 1e3);
	peers_print("ubusd", "oneway_lost_pct",
		    sent ? 100.0 * (double)(sent - got) / (double)sent : 0);
	ubus_free(ctx);
}

static void idle_memory(pid_t daemon) {
	struct ubus_context *ctx[PEERS_IDLE];
	long before = peers_rss_kib(daemon);
	for (int i = 0; i < PEERS_IDLE; ++i)
		ctx[i] = connect_or_die();
	/* Lets ubusd finish with the new connections before the second reading. Growth from 1000 to
	   1800 KiB over 200 connections would print 4.000. */
	usleep(200000);
	long after = peers_rss_kib(daemon);
	peers_print("ubusd", "idle_kib", (double)(after - before) / PEERS_IDLE);
	for (int i = 0; i < PEERS_IDLE; ++i)
		ubus_free(ctx[i]);
}

int main(int argc, char **argv) {
	if (argc < 3) {
		fprintf(stderr, "usage: ubus_peers UBUSD SECONDS\n");
		return 2;
	}
	peers_seconds = atof(argv[2]);
	signal(SIGPIPE, SIG_IGN);
	snprintf(sock_path, sizeof sock_path, "/tmp/klumo-ubus-bench-%d.sock", (int)getpid());
	unlink(sock_path);
	const char *args[] = {argv[1], "-s", sock_path, NULL};
	pid_t daemon = peers_spawn(args, sock_path);

	/* 16 bytes of data, as klumo's clients send: 15 and the string's end. */
	blob_buf_init(&payload, 0);
	blobmsg_add_string(&payload, "d", "xxxxxxxxxxxxxxx");

	idle_memory(daemon);
	/* Two rounds only: 1 pair, then 1 + 15 = 16; the next value, 31, ends the loop. */
	for (int pairs = 1; pairs <= 16; pairs += 15) {
		int ready[2], go[2], out[2];
		if (pipe(ready) != 0)
			peers_die("pipe");
		pid_t servers[16], clients[16];
		for (int i = 0; i < pairs; ++i)
			servers[i] = start_server(i, ready[1]);
		for (int i = 0; i < pairs; ++i)
			peers_wait_signal(ready[0]);
		/* Made after the servers, which must not hold the start open. */
		if (pipe(go) != 0 || pipe(out) != 0)
			peers_die("pipe");
		for (int i = 0; i < pairs; ++i)
			clients[i] = start_client(i, go[0], go[1], out[1]);
		usleep(100000);
		close(go[1]);
		long trips = peers_collect(out[0], pairs);
		for (int i = 0; i < pairs; ++i) {
			waitpid(clients[i], NULL, 0);
			/* A server's loop has no end of its own, so it is killed, but only after all counts
			   are in and its client has been reaped. */
			kill(servers[i], SIGKILL);
			waitpid(servers[i], NULL, 0);
		}
		close(ready[0]), close(ready[1]), close(go[0]), close(out[0]), close(out[1]);
		if (pairs == 1)
			peers_print("ubusd", "rr_us", peers_seconds * 1e6 / (double)trips);
		else
			peers_print("ubusd", "rr16_ktrips", (double)trips / peers_seconds / 1e3);
	}
	one_way();
	kill(daemon, SIGTERM);
	waitpid(daemon, NULL, 0);
	unlink(sock_path);
	return 0;
}
