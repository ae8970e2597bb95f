// Loads that fail, and the exports while no default endpoint exists. A
// failed load leaves nothing behind, so one process can try many.
#include <cerrno>
#include <functional>

#include <kapi.h>

#include "binding.h"
#include "support.h"

using namespace test;

namespace {

int ignore(msg_ctx *, const void *, uint32_t, uint32_t) { return 0; }

void expect_no_default_endpoint(const char *when) {
	EXPECT_EQ(klumo_default_ctx, nullptr) << when;
	EXPECT_EQ(msg_attach_handler(100, ignore), MSG_ERR) << when;
	EXPECT_EQ(msg_detach_handler(100, ignore), MSG_ERR) << when;
	EXPECT_EQ(msg_get_fd(), MSG_ERR) << when;
	EXPECT_EQ(msg_recv_handler(1), MSG_ERR) << when;
	EXPECT_EQ(msg_send(100, "x", 1), MSG_ERR) << when;
	EXPECT_EQ(msg_sendto(100, "x", 1, 7), MSG_ERR) << when;
	EXPECT_EQ(msg_push_log(1, "n", 0, "t"), MSG_ERR) << when;
	EXPECT_EQ(msg_debug(2, "n", 0, "t"), MSG_ERR) << when;
}

// Nothing of a failed load survives: no socket, no memory, no mutex, no
// buffer, and unload has nothing to do.
void expect_nothing_left(const char *what) {
	sim::flush_workqueues();
	EXPECT_EQ(sim::allocations_live(), 0u) << what;
	EXPECT_EQ(sim::mutexes_live(), 0u) << what;
	EXPECT_EQ(sim::skbs_live(), 0u) << what;
	Endpoint user;
	EXPECT_EQ(user.send(0, 0, 100), -ECONNREFUSED) << what;
	klumo_exit();
	expect_no_default_endpoint(what);
}

TEST(LoadFails, ExportsRefuseWithoutADefaultEndpoint) { expect_no_default_endpoint("before load"); }

TEST(LoadFails, EachPlatformFailureFailsTheLoadCleanly) {
	struct Case {
		const char *what;
		sim::Fault fault;
		unsigned after;
		const char *line;  // all the binding prints
	};
	const Case cases[] = {
		{"no netlink socket", sim::Fault::KernelCreate, 0,
		 "netlink_kernel_create failed | error\n"},
		{"no workqueue", sim::Fault::WorkqueueCreate, 0,
		 "alloc_workqueue failed | error\n"},
		{"no release notifier", sim::Fault::NotifierRegister, 0,
		 "netlink_register_notifier failed | error\n"},
		{"no main_lock", sim::Fault::MutexAlloc, 0, nullptr},
		{"no log_lock", sim::Fault::MutexAlloc, 1, nullptr},
	};
	for (const Case &c : cases) {
		sim::printk_clear();
		sim::fail(c.fault, c.after);
		EXPECT_EQ(klumo_init(), -1) << c.what;
		sim::clear_faults();
		const std::vector<std::string> lines =
			c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{};
		EXPECT_EQ(sim::printk_lines(), lines) << c.what;
		expect_nothing_left(c.what);
	}
}

// Last: the allocations of creation fail one after another until the load
// gets through.
TEST(LoadFails, EveryAllocationThatCreationNeedsFailsTheLoadCleanly) {
	unsigned n = 0;
	for (; n < 64; ++n) {
		sim::fail(sim::Fault::Alloc, n);
		const int r = klumo_init();
		sim::clear_faults();
		if (r == 0)
			break;
		EXPECT_EQ(r, -1);
		expect_nothing_left(("allocation " + std::to_string(n)).c_str());
	}
	EXPECT_GE(n, 3u) << "context, handler table and buckets come first";
	ASSERT_NE(klumo_default_ctx, nullptr);
	klumo_exit();
}

}  // namespace
