// klumo-sim's admission in-process: a listener, server::Admission, and
// connections whose serving threads the test can hold up in the kernel.
#include <gtest/gtest.h>

#include <condition_variable>
#include <list>
#include <mutex>
#include <string>

#include <stdlib.h>
#include <sys/un.h>
#include <unistd.h>

#include "binding.h"
#include "client.h"
#include "server/admission.h"
#include "server/listener.h"
#include "support.h"

namespace test {
namespace {

constexpr uint32_t kStall = 7500;  // the kernel's handler of it waits for the test

std::mutex g_mu;
std::condition_variable g_cv;
bool g_in_handler = false;
bool g_let_go = false;

int stall(msg_ctx *, const void *, uint32_t, uint32_t) {
	std::unique_lock g(g_mu);
	g_in_handler = true;
	g_cv.notify_all();
	g_cv.wait(g, [] { return g_let_go; });
	return 0;
}

int connect_to(const std::string &path) {
	int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	sockaddr_un a{};
	a.sun_family = AF_UNIX;
	std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
	EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
	return fd;
}

TEST(SimAdmission, AConnectionCountsUntilItsThreadHasFreedIt) {
	ASSERT_EQ(klumo_init(), 0);
	ASSERT_EQ(msg_attach_handler(kStall, stall), 0);
	char dir[] = "/tmp/klumo-admission-XXXXXX";
	ASSERT_TRUE(mkdtemp(dir));
	const std::string path = std::string(dir) + "/sock";
	TestHub h;
	const int listener = server::listen_on(path, false);
	std::list<server::Connection> conns;
	// However the test ends: the handler lets go and every thread stops,
	// so that the connections can be joined.
	struct Finish {
		std::list<server::Connection> &conns;
		server::Workers &workers;
		~Finish() {
			{
				std::lock_guard g(g_mu);
				g_let_go = true;
			}
			g_cv.notify_all();
			for (auto &c : conns)
				c.stop();
			workers.drain();
		}
	} finish{conns, h.workers};
	{
		server::Admission admission(h.hub, h.workers, 1);

		// The first client's request holds its thread in the kernel; then
		// the client hangs up.
		const int first = connect_to(path);
		ASSERT_TRUE(admission.admit(listener, conns));
		ASSERT_EQ(conns.size(), 1u);
		int pair[2];
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
		send_packet(first, {KLUMO_SIM_BIND, 0x4300, 0, 0}, {}, {pair[1]});
		close(pair[1]);
		auto bound = recv_packet(first, 5000);
		ASSERT_TRUE(bound);
		ASSERT_EQ(bound->msg.status, 0);
		send_packet(first, {KLUMO_SIM_SEND, 0, 0, 0},
			    test::nl_message(frame(0x4300, 0, kStall), 0x4300));
		{
			std::unique_lock g(g_mu);
			ASSERT_TRUE(g_cv.wait_for(g, kWait, [] { return g_in_handler; }));
		}
		close(first);

		// Gone from the client's side, not freed: still its user's place.
		const int second = connect_to(path);
		ASSERT_TRUE(admission.admit(listener, conns));
		auto refused = recv_packet(second, 5000);
		ASSERT_TRUE(refused);
		EXPECT_EQ(refused->msg.op, static_cast<uint32_t>(KLUMO_SIM_REFUSED));
		EXPECT_EQ(refused->msg.status, -EUSERS);
		close(second);

		{
			std::lock_guard g(g_mu);
			g_let_go = true;
		}
		g_cv.notify_all();
		for (int i = 0; i < 500 && !conns.front().done(); ++i)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		ASSERT_TRUE(conns.front().done());
		const int third = connect_to(path);
		ASSERT_TRUE(admission.admit(listener, conns));
		EXPECT_FALSE(recv_packet(third, 200)) << "freed: the place is given back";
		close(third);
		close(pair[0]);
	}
	for (auto &c : conns)
		c.stop();
	h.workers.drain();
	conns.clear();
	close(listener);
	unlink(path.c_str());
	rmdir(dir);
	klumo_exit();
}

}  // namespace
}  // namespace test
