/*
 * The demo's programs on the bus they were written for: klumo-sim with the
 * kernel-side echo example, the log service, the demo client.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>

#include "harness.h"

namespace klumo::e2e {
namespace {

bool exited_zero(int st) { return st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0; }

TEST(Examples, TheDemoClientIsAnsweredAndTheLogServicePrintsTheRecords) {
	Sim sim(KLUMO_ECHO_KERNEL);
	Child log({KLUMO_LOG_SERVICE_BIN, "--min-records", "3"});
	ASSERT_TRUE(log.wait_for_line("endpoint 5000")) << log.output();
	Child demo({KLUMO_DEMO_CLIENT_BIN, "--rounds", "3"});
	EXPECT_TRUE(exited_zero(demo.wait())) << demo.output();
	EXPECT_TRUE(demo.wait_for_line("done: 3 replies, 3 count update(s), 1 note(s) to self"))
		<< demo.output();
	/* The third record, then a clean stop. */
	EXPECT_TRUE(log.wait_for_line("[value 3]")) << log.output();
	log.signal(SIGTERM);
	EXPECT_TRUE(exited_zero(log.wait())) << log.output();
	EXPECT_TRUE(log.wait_for_line("stopped after 3 record(s)")) << log.output();
	EXPECT_TRUE(log.wait_for_line("+08:00 level 1 kernel-echo: echoed")) << log.output();
	EXPECT_TRUE(sim.stop()) << sim.log();
}

}  // namespace
}  // namespace klumo::e2e
