/*
 * The same clients' work as klumo_peers, over dbus-daemon (libdbus):
 * request/response between two user processes (one client, then 16 pairs
 * at once), one-way signals to one receiver, and the daemon's memory per
 * idle connection. Run by bench/baselines/run.sh:
 *   dbus_peers DBUS_DAEMON SECONDS
 * Prints "BASE\tdbus-daemon\t<figure>\t<value>" lines.
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dbus/dbus.h>

#include "peers_common.h"

/* Runs a private bus daemon on its own socket and measures it from forked processes that
   coordinate over pipes. main fills in the address and the run time before the first fork, so each
   child inherits them and opens its own connection. A server or receiver writes one byte once it
   can be reached, clients hold until the go pipe closes, and counts return through the out pipe to
   be summed. Idle memory is taken first, before the round trips and signals can grow the daemon. */
static char sock_path[128], address[192];
static const char data16[16] = "xxxxxxxxxxxxxxx";

/* A private connection, because libdbus may hand out a shared one again for the same address and
   idle_memory needs separate ones. Registering must come before other bus traffic. Whoever
   releases the connection has to close it before the last unref. */
static DBusConnection *connect_or_die(void) {
	DBusError err;
	dbus_error_init(&err);
	DBusConnection *c = dbus_connection_open_private(address, &err);
	if (!c || !dbus_bus_register(c, &err)) {
		fprintf(stderr, "dbus_peers: %s\n", err.message ? err.message : "connect");
		exit(1);
	}
	dbus_connection_set_exit_on_disconnect(c, FALSE);
	return c;
}

/* libdbus takes a fixed-type array by the address of a pointer to it, hence the local p, and
   copies the 16 bytes into the message. */
static void append_data(DBusMessage *m) {
	const char *p = data16;
	dbus_message_append_args(m, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &p, 16, DBUS_TYPE_INVALID);
}

/* As a filter it sees each message dispatched here, so the bus's own signals, such as
   NameAcquired, are passed on. The answer carries data16 again rather than the request's bytes. */
static DBusHandlerResult on_call(DBusConnection *c, DBusMessage *m, void *arg) {
	(void)arg;
	if (!dbus_message_is_method_call(m, "org.klumo.Bench", "Echo"))
		return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
	DBusMessage *r = dbus_message_new_method_return(m);
	append_data(r);
	dbus_connection_send(c, r, NULL);
	dbus_message_unref(r);
	return DBUS_HANDLER_RESULT_HANDLED;
}

static pid_t start_server(int i, int ready) {
	pid_t pid = fork();
	if (pid != 0)
		return pid;
	DBusConnection *c = connect_or_die();
	char name[64];
	snprintf(name, sizeof name, "org.klumo.Bench%d", i);
	if (dbus_bus_request_name(c, name, DBUS_NAME_FLAG_DO_NOT_QUEUE, NULL) !=
	    DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)
		peers_die("request_name");
	dbus_connection_add_filter(c, on_call, NULL, NULL);
	peers_signal(ready);
	while (dbus_connection_read_write_dispatch(c, -1)) {
	}
	_exit(0);
}

static pid_t start_client(int i, int go, int go_writer, int out) {
	pid_t pid = fork();
	if (pid != 0)
		return pid;
	/* The inherited write end has to go, or peers_wait would never see the end of the pipe. */
	close(go_writer);
	DBusConnection *c = connect_or_die();
	char name[64];
	snprintf(name, sizeof name, "org.klumo.Bench%d", i);
	peers_wait(go);
	long n = 0;
	/* Taken after connecting and waiting, so neither is timed. The clock is read between calls, so
	   the last call may finish past the deadline and still count. */
	const double end = peers_now() + peers_seconds;
	while (peers_now() < end) {
		DBusMessage *m =
			dbus_message_new_method_call(name, "/bench", "org.klumo.Bench", "Echo");
		append_data(m);
		DBusError err;
		dbus_error_init(&err);
		DBusMessage *r = dbus_connection_send_with_reply_and_block(c, m, 2000, &err);
		dbus_message_unref(m);
		if (!r) {
			fprintf(stderr, "dbus_peers: call: %s\n", err.message);
			_exit(1);
		}
		dbus_message_unref(r);
		++n;
	}
	peers_report(out, n);
	_exit(0);
}

static long signalled;
static DBusHandlerResult on_signal(DBusConnection *c, DBusMessage *m, void *arg) {
	(void)c;
	(void)arg;
	if (dbus_message_is_signal(m, "org.klumo.Bench", "Tick")) {
		++signalled;
		return DBUS_HANDLER_RESULT_HANDLED;
	}
	return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

static pid_t start_receiver(int ready, int out) {
	pid_t pid = fork();
	if (pid != 0)
		return pid;
	DBusConnection *c = connect_or_die();
	/* With no error to fill in, this sends the request without waiting for its reply, so a
	   blocking call must follow before ready is signalled. */
	dbus_bus_add_match(c, "type='signal',interface='org.klumo.Bench'", NULL);
	dbus_connection_add_filter(c, on_signal, NULL, NULL);
	dbus_connection_flush(c);
	/* The match is in place once the daemon answered a call after it. */
	dbus_bus_get_unique_name(c);
	DBusMessage *m = dbus_message_new_method_call(
		"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId");
	DBusMessage *r = dbus_connection_send_with_reply_and_block(c, m, 2000, NULL);
	if (r)
		dbus_message_unref(r);
	dbus_message_unref(m);
	peers_signal(ready);
	/* Outlasts the sender by about 1.5 s, 3.5 s for a 2 s run, so that signals still on their way
	   are counted. The 100 ms slices let the deadline be noticed when nothing arrives. */
	const double end = peers_now() + peers_seconds + 1.5;
	while (peers_now() < end && dbus_connection_read_write_dispatch(c, 100)) {
	}
	peers_report(out, signalled);
	_exit(0);
}

static void one_way(void) {
	int ready[2], out[2];
	if (pipe(ready) != 0 || pipe(out) != 0)
		peers_die("pipe");
	pid_t kid = start_receiver(ready[1], out[1]);
	peers_wait_signal(ready[0]);
	DBusConnection *c = connect_or_die();
	long sent = 0;
	const double end = peers_now() + peers_seconds;
	while (peers_now() < end) {
		for (int k = 0; k < 64; ++k) {
			DBusMessage *m =
				dbus_message_new_signal("/bench", "org.klumo.Bench", "Tick");
			append_data(m);
			if (dbus_connection_send(c, m, NULL))
				++sent;
			dbus_message_unref(m);
		}
		/* Blocks until the queue is written out, so unsent signals do not pile up in this process
		   beyond a batch of 64. */
		dbus_connection_flush(c);
	}
	long got = peers_collect(out[0], 1);
	waitpid(kid, NULL, 0);
	peers_print("dbus-daemon", "oneway_kmsgs", (double)got / peers_seconds / 1e3);
	/* With 64000 sent and 60800 received this prints 5.000; with nothing sent it prints 0 instead
	   of dividing by zero. */
	peers_print("dbus-daemon", "oneway_lost_pct",
		    sent ? 100.0 * (double)(sent - got) / (double)sent : 0);
	dbus_connection_close(c);
	dbus_connection_unref(c);
}

static void idle_memory(pid_t daemon) {
	DBusConnection *c[PEERS_IDLE];
	long before = peers_rss_kib(daemon);
	for (int i = 0; i < PEERS_IDLE; ++i)
		c[i] = connect_or_die();
	usleep(200000);
	long after = peers_rss_kib(daemon);
	peers_print("dbus-daemon", "idle_kib", (double)(after - before) / PEERS_IDLE);
	for (int i = 0; i < PEERS_IDLE; ++i) {
		dbus_connection_close(c[i]);
		dbus_connection_unref(c[i]);
	}
}

int main(int argc, char **argv) {
	if (argc < 3) {
		fprintf(stderr, "usage: dbus_peers DBUS_DAEMON SECONDS\n");
		return 2;
	}
	peers_seconds = atof(argv[2]);
	signal(SIGPIPE, SIG_IGN);
	snprintf(sock_path, sizeof sock_path, "/tmp/klumo-dbus-bench-%d.sock", (int)getpid());
	snprintf(address, sizeof address, "unix:path=%s", sock_path);
	char addr_arg[224];
	snprintf(addr_arg, sizeof addr_arg, "--address=%s", address);
	unlink(sock_path);
	/* The session bus's configuration: no service activation, no policy
	 * beyond the connecting user's. */
	const char *args[] = {argv[1], "--session", "--nofork", "--nopidfile", addr_arg, NULL};
	pid_t daemon = peers_spawn(args, sock_path);

	idle_memory(daemon);
	for (int pairs = 1; pairs <= 16; pairs += 15) {
		int ready[2], go[2], out[2];
		if (pipe(ready) != 0)
			peers_die("pipe");
		pid_t servers[16], clients[16];
		for (int i = 0; i < pairs; ++i)
			servers[i] = start_server(i, ready[1]);
		for (int i = 0; i < pairs; ++i)
			peers_wait_signal(ready[0]);
		/* Created after the servers are forked: a server holding go[1] would keep the clients
		   waiting after the parent closes it. */
		if (pipe(go) != 0 || pipe(out) != 0)
			peers_die("pipe");
		for (int i = 0; i < pairs; ++i)
			clients[i] = start_client(i, go[0], go[1], out[1]);
		usleep(100000);
		/* The clients closed their own copies, so this drops the last write end and releases them
		   together. */
		close(go[1]);
		long trips = peers_collect(out[0], pairs);
		for (int i = 0; i < pairs; ++i) {
			waitpid(clients[i], NULL, 0);
			kill(servers[i], SIGKILL);
			waitpid(servers[i], NULL, 0);
		}
		close(ready[0]), close(ready[1]), close(go[0]), close(out[0]), close(out[1]);
		/* In a 2 s run, 40000 trips of the single pair give 50 us each; 320000 trips over 16 pairs
		   give 160 thousand per second. */
		if (pairs == 1)
			peers_print("dbus-daemon", "rr_us", peers_seconds * 1e6 / (double)trips);
		else
			peers_print("dbus-daemon", "rr16_ktrips",
				    (double)trips / peers_seconds / 1e3);
	}
	one_way();
	kill(daemon, SIGTERM);
	waitpid(daemon, NULL, 0);
	unlink(sock_path);
	return 0;
}
