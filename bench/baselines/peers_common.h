/* What the three peer benchmarks share: the clock, pipes between the
 * processes, the daemon's start and its resident memory, and the one line
 * format run.sh reads. */
#ifndef KLUMO_BENCH_PEERS_COMMON_H
#define KLUMO_BENCH_PEERS_COMMON_H

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#define PEERS_IDLE 200 /* idle connections for the memory figure */

static double peers_seconds = 1.0;

static void peers_die(const char *what) {
	fprintf(stderr, "peers: %s: %s\n", what, strerror(errno));
	exit(1);
}

static double peers_now(void) {
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static void peers_signal(int fd) {
	char c = 'r';
	if (write(fd, &c, 1) != 1)
		peers_die("signal");
}

/* A read that a signal (a child's exit, under an event loop's handler)
 * does not cut short. */
static ssize_t peers_read(int fd, void *buf, size_t n) {
	ssize_t r;
	do
		r = read(fd, buf, n);
	while (r < 0 && errno == EINTR);
	return r;
}

static void peers_wait_signal(int fd) {
	char c;
	if (peers_read(fd, &c, 1) != 1)
		peers_die("wait");
}

/* Returns once every writer of the pipe has closed it. */
static void peers_wait(int fd) {
	char c;
	while (peers_read(fd, &c, 1) > 0) {
	}
}

static void peers_report(int fd, long n) {
	if (write(fd, &n, sizeof n) != (ssize_t)sizeof n)
		peers_die("report");
}

static long peers_collect(int fd, int k) {
	long sum = 0, n;
	for (int i = 0; i < k; ++i) {
		if (peers_read(fd, &n, sizeof n) != (ssize_t)sizeof n)
			peers_die("collect");
		sum += n;
	}
	return sum;
}

static void peers_print(const char *bus, const char *figure, double value) {
	printf("BASE\t%s\t%s\t%.3f\n", bus, figure, value);
	fflush(stdout);
}

static long peers_rss_kib(pid_t pid) {
	char path[64], line[256];
	long kib = -1;
	snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
	FILE *f = fopen(path, "r");
	if (!f)
		return -1;
	while (fgets(line, sizeof line, f))
		if (sscanf(line, "VmRSS: %ld", &kib) == 1)
			break;
	fclose(f);
	return kib;
}

/* Starts a daemon (args[0] with its arguments) and waits until its socket
 * at `sock` takes connections. */
static pid_t peers_spawn(const char *const *args, const char *sock) {
	pid_t pid = fork();
	if (pid == 0) {
		int devnull = open("/dev/null", O_WRONLY);
		dup2(devnull, 1);
		dup2(devnull, 2);
		execv(args[0], (char *const *)args);
		_exit(127);
	}
	for (int i = 0; i < 500; ++i) {
		struct sockaddr_un a;
		memset(&a, 0, sizeof a);
		a.sun_family = AF_UNIX;
		if (strlen(sock) >= sizeof a.sun_path)
			peers_die("socket path too long");
		memcpy(a.sun_path, sock, strlen(sock) + 1);
		int fd = socket(AF_UNIX, SOCK_STREAM, 0);
		int up = connect(fd, (struct sockaddr *)&a, sizeof a) == 0;
		if (!up) {
			close(fd);
			fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
			up = connect(fd, (struct sockaddr *)&a, sizeof a) == 0;
		}
		close(fd);
		if (up)
			return pid;
		usleep(10000);
	}
	fprintf(stderr, "peers: %s did not start\n", args[0]);
	exit(1);
}

#endif
