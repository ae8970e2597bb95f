/*
 * The probe over netlink, on NETLINK_USERSOCK (which every kernel has): it
 * takes an endpoint's process and user from the credentials netlink hands
 * with its announce, the way `klumo list -v` shows them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <klumo/msg.h>

#include "bus.h"
#include "core/frame.h"
#include "userspace/testing.h"
#include "userspace/wire.h"

namespace klumo::tools {
namespace {

TEST(Probe, AnAnnounceOverNetlinkBringsItsSendersProcessAndUser) {
	const int raw = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK);
	if (raw < 0)
		GTEST_SKIP() << "no netlink user sockets here";
	// The port is derived from the process id: pid 4242 gives 0x31001092 here and 0x31001093 for
	// the probe below.
	const uint32_t peer = 0x31000000u + static_cast<uint32_t>(getpid()) % 0x00ffffffu;
	sockaddr_nl a{};
	a.nl_family = AF_NETLINK;
	a.nl_pid = peer;
	ASSERT_EQ(bind(raw, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
	// These two settings come before the probe is constructed, so that it opens on the same
	// protocol as the raw socket; the end of the test undoes them.
	klumo_testing_set_netlink_protocol(NETLINK_USERSOCK);
	setenv("KLUMO_BACKEND", "netlink", 1);
	{
		Probe p(peer + 1, 0);
		const uint32_t ids[] = {200, 201};
		std::vector<uint8_t> frame(MSG_FRAME_BUF_SIZE, 0);
		ASSERT_EQ(msg_frame_build(frame.data(), peer, MSG_ID_ANNOUNCE, ids, sizeof ids,
					  p.port()),
			  0);
		const uint32_t len = sizeof ids + MSG_FRAME_OVERHEAD;
		const wire::NlHdr h = wire::make_header(len, peer);
		std::vector<uint8_t> m(reinterpret_cast<const uint8_t *>(&h),
				       reinterpret_cast<const uint8_t *>(&h) + sizeof h);
		// Only the first len bytes of the buffer go in; the header declares that length alone, and
		// the zero fill appended next is not counted in it.
		m.insert(m.end(), frame.begin(), frame.begin() + len);
		m.resize(m.size() + wire::fill_for(len), 0);
		sockaddr_nl to{};
		to.nl_family = AF_NETLINK;
		to.nl_pid = p.port();
		ASSERT_EQ(sendto(raw, m.data(), m.size(), 0, reinterpret_cast<sockaddr *>(&to),
				 sizeof to),
			  static_cast<ssize_t>(m.size()));
		ASSERT_TRUE(p.pump(2000));
		ASSERT_EQ(p.peers().count(peer), 1u);
		// The payload names no process or user: the kernel attaches those of the sender, which is
		// this very process, so the expected values are our own.
		EXPECT_EQ(p.creds(peer).pid, getpid());
		EXPECT_EQ(p.creds(peer).uid, static_cast<int64_t>(getuid()));
		EXPECT_EQ(p.creds(424242).pid, -1) << "an endpoint never heard is not known";
	}
	unsetenv("KLUMO_BACKEND");
	klumo_testing_set_netlink_protocol(KLUMO_NL_PROTOCOL);
	close(raw);
}

}  // namespace
}  // namespace klumo::tools
