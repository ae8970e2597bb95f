/*
 * What klumo_poll costs in receives on the real bus. Its own program: it
 * counts the receives libklumo makes by standing in for recvmsg(), which no
 * other test should have to share. Over NETLINK_USERSOCK, as the transport's
 * tests are; skipped where that does not exist (qemu-user).
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <sched.h>
#include <linux/netlink.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <klumo/klumo.h>

#include "userspace/testing.h"
#include "util.h"

namespace {
int g_watched_fd = -1;
int g_receives = 0; /* recvmsg and recvfrom calls on g_watched_fd */
}  // namespace

/* The library's receives land here first; straight to the system call
 * after, so that no sanitizer's wrapper sits between. */
extern "C" ssize_t recvmsg(int fd, struct msghdr *m, int flags) {
	if (fd == g_watched_fd)
		++g_receives;
	return syscall(SYS_recvmsg, fd, m, flags);
}

extern "C" ssize_t recvfrom(int fd, void *buf, size_t len, int flags, struct sockaddr *from,
			    socklen_t *from_len) {
	if (fd == g_watched_fd)
		++g_receives;
	return syscall(SYS_recvfrom, fd, buf, len, flags, from, from_len);
}

namespace {

using klumo::testing::frame;
using klumo::testing::nl_message;

void count(void *arg, msg_ctx *, uint32_t, const void *, uint32_t, uint32_t) {
	++*static_cast<int *>(arg);
}

TEST(PollReceives, EachQueuedFrameCostsOneReceiveAndNoneIsLeftBehind) {
	/* A network namespace of its own where it may make one: other tests'
	 * endpoints broadcast on the same protocol, and their queries would
	 * be receives this count does not expect. */
	(void)unshare(CLONE_NEWNET);
	int probe = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK);
	if (probe < 0)
		GTEST_SKIP() << "no netlink user sockets here";
	sockaddr_nl me{};
	me.nl_family = AF_NETLINK;
	me.nl_pid = 0x3f000000u + static_cast<uint32_t>(getpid()) % 0x00ffffffu;
	ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&me), sizeof me), 0);

	klumo_testing_set_netlink_protocol(NETLINK_USERSOCK);
	klumo_testing_set_kernel_bus(0);
	setenv("KLUMO_BACKEND", "netlink", 1);
	msg_ctx *ep = klumo_open(KLUMO_ID_AUTO);
	ASSERT_NE(ep, nullptr);
	int got = 0;
	ASSERT_EQ(klumo_attach(ep, 20481, count, &got, nullptr), 0);

	/* Three frames wait, the middle one damaged: it is dropped on the
	 * way, without a call of its own. */
	sockaddr_nl to{};
	to.nl_family = AF_NETLINK;
	to.nl_pid = klumo_id(ep);
	for (int i = 0; i < 3; ++i) {
		auto f = frame(me.nl_pid, to.nl_pid, 20481, {'a', static_cast<uint8_t>('0' + i)});
		if (i == 1)
			f[MSG_FRAME_HDR_SIZE] ^= 1;
		auto m = nl_message(static_cast<uint32_t>(f.size()), me.nl_pid, f);
		ASSERT_EQ(sendto(probe, m.data(), m.size(), 0, reinterpret_cast<sockaddr *>(&to),
				 sizeof to),
			  static_cast<ssize_t>(m.size()));
	}

	g_watched_fd = klumo_fd(ep);
	g_receives = 0;
	EXPECT_EQ(klumo_poll(ep, 1000), 1);
	EXPECT_EQ(got, 1);
	EXPECT_EQ(g_receives, 1) << "a receive beyond the frame's own";
	EXPECT_EQ(klumo_poll(ep, 1000), 1) << "the rest stays queued for the next call";
	EXPECT_EQ(got, 2);
	EXPECT_EQ(g_receives, 3) << "the damaged frame, then the good one";
	/* Nothing left: one receive finds that out, then the wait times out. */
	EXPECT_EQ(klumo_poll(ep, 0), 0);
	EXPECT_EQ(g_receives, 4);
	g_watched_fd = -1;

	klumo_close(ep);
	close(probe);
	unsetenv("KLUMO_BACKEND");
	klumo_testing_set_kernel_bus(-1);
	klumo_testing_set_netlink_protocol(KLUMO_NL_PROTOCOL);
}

/* A poll finds its endpoint's socket whatever the handle's number: among
 * the first descriptors without the table's lock, above them through it. */
TEST(PollReceives, AnEndpointWithHandlesAboveTheFirstThousandIsPolledToo) {
	int r = klumo::testing::in_child([] {
		(void)unshare(CLONE_NEWNET);
		int probe = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK);
		if (probe < 0)
			return 77;
		rlimit lim{};
		getrlimit(RLIMIT_NOFILE, &lim);
		lim.rlim_cur = lim.rlim_max;
		if (lim.rlim_cur < 1200 || setrlimit(RLIMIT_NOFILE, &lim) != 0)
			return 77;
		klumo_testing_set_netlink_protocol(NETLINK_USERSOCK);
		klumo_testing_set_kernel_bus(0);
		setenv("KLUMO_BACKEND", "netlink", 1);
		for (int low : {1, 0}) {
			std::vector<int> filler;
			if (!low) {
				/* The lowest free descriptors taken: the endpoint's come
				 * above 1024. */
				for (int fd = dup(probe); fd >= 0 && fd < 1100; fd = dup(probe))
					filler.push_back(fd);
			}
			msg_ctx *ep = klumo_open(KLUMO_ID_AUTO);
			if (ep == nullptr)
				return 10;
			if ((klumo_fd(ep) < 1024) != (low != 0))
				return 11;
			int got = 0;
			if (klumo_attach(ep, 20481, count, &got, nullptr) != 0)
				return 12;
			if (klumo_publish(ep, 20481, "x", 1, nullptr) != 0)
				return 13;
			if (klumo_poll(ep, 1000) != 1 || got != 1)
				return 14;
			klumo_close(ep);
			for (int fd : filler)
				close(fd);
		}
		return 0;
	});
	if (r == 77)
		GTEST_SKIP() << "no netlink user sockets or descriptors enough here";
	EXPECT_EQ(r, 0) << "10-13 setup; 11: the handle is not where the test put it; "
			   "14: the frame was not dispatched";
}

}  // namespace
