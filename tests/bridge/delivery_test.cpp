/*
 * What the bridge holds while the other side is slow: the telemetry queue
 * (order kept, the oldest dropped and counted exactly), the table of calls
 * (one on the bus per endpoint and reply id, every one answered by its
 * deadline, a bound on how many are held), and the private files.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "calls.h"
#include "queue.h"
#include "secret.h"

namespace klumo::bridge {
namespace {

Outgoing msg(int n) {
	Outgoing m;
	m.topic = "t";
	m.payload = std::to_string(n);
	return m;
}

TEST(BridgeQueue, KeepsOrderAndCountsEveryDrop) {
	Queue q(3);
	for (int i = 1; i <= 10; ++i)
		q.push(msg(i));
	EXPECT_EQ(q.dropped(), 7u);
	ASSERT_EQ(q.size(), 3u);
	Outgoing first = q.pop();
	EXPECT_EQ(first.payload, "8");
	q.unpop(std::move(first));  // could not be handed on: first in line again
	EXPECT_EQ(q.dropped(), 7u);
	std::string order;
	while (!q.empty())
		order += q.pop().payload + " ";
	EXPECT_EQ(order, "8 9 10 ");
}

PendingCall call(uint64_t seq, uint32_t endpoint, uint32_t reply, int64_t deadline) {
	PendingCall pc;
	pc.seq = seq;
	pc.call.endpoint = endpoint;
	pc.call.id = 100;
	pc.call.reply = reply;
	pc.payload = "p" + std::to_string(seq);
	pc.deadline_ms = deadline;
	return pc;
}

TEST(BridgeCalls, OneCallPerEndpointAndReplyIsOnTheBus) {
	Calls t(4);
	ASSERT_TRUE(t.add(call(1, 0, 101, 1000)));
	ASSERT_TRUE(t.add(call(2, 0, 101, 1000)));
	ASSERT_TRUE(t.add(call(3, 7, 101, 1000)));
	ASSERT_TRUE(t.add(call(4, 0, 102, 1000)));
	EXPECT_FALSE(t.add(call(5, 9, 101, 1000))) << "the bound";
	std::vector<PendingCall> go = t.take_ready();
	ASSERT_EQ(go.size(), 3u);
	EXPECT_EQ(go[0].seq, 1u);
	EXPECT_EQ(go[0].payload, "p1");
	EXPECT_EQ(go[1].seq, 3u);
	EXPECT_EQ(go[2].seq, 4u);
	EXPECT_TRUE(t.take_ready().empty()) << "call 2 waits for call 1's reply";

	EXPECT_FALSE(t.answer(5, 101)) << "a reply from another endpoint answers nothing";
	std::optional<PendingCall> a = t.answer(0, 101);
	ASSERT_TRUE(a);
	EXPECT_EQ(a->seq, 1u);
	go = t.take_ready();
	ASSERT_EQ(go.size(), 1u);
	EXPECT_EQ(go[0].seq, 2u);
	EXPECT_TRUE(t.remove(2));
	EXPECT_EQ(t.size(), 2u);
}

// The kernel's refusal names only the message id: it ends the call of
// that id on the bus, not one still waiting its turn.
TEST(BridgeCalls, ARefusalEndsTheCallOnTheBus) {
	Calls t(4);
	ASSERT_TRUE(t.add(call(1, 0, 101, 1000)));
	ASSERT_TRUE(t.add(call(2, 0, 101, 1000)));
	ASSERT_EQ(t.take_ready().size(), 1u);
	EXPECT_FALSE(t.refused(7, 100)) << "another endpoint";
	std::optional<PendingCall> r = t.refused(0, 100);
	ASSERT_TRUE(r);
	EXPECT_EQ(r->seq, 1u);
	EXPECT_FALSE(t.refused(0, 100)) << "call 2 is not on the bus yet";
	EXPECT_EQ(t.take_ready().size(), 1u);
}

TEST(BridgeCalls, EveryCallEndsByItsDeadlineWaitingOrNot) {
	Calls t(8);
	t.add(call(1, 0, 101, 100));
	t.add(call(2, 0, 101, 150));  // waits behind 1
	t.add(call(3, 4, 101, 500));
	t.take_ready();
	EXPECT_EQ(t.next_deadline(), 100);
	EXPECT_TRUE(t.expire(99).empty());
	std::vector<PendingCall> late = t.expire(150);
	ASSERT_EQ(late.size(), 2u);
	EXPECT_EQ(late[0].seq, 1u);
	EXPECT_EQ(late[1].seq, 2u);
	EXPECT_FALSE(late[1].sent);
	EXPECT_EQ(t.drain().size(), 1u);
	EXPECT_EQ(t.next_deadline(), INT64_MAX);
}

class Secret : public ::testing::Test {
protected:
	void SetUp() override {
		char tmpl[] = "/tmp/klumo-bridge-secret-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
	}
	void TearDown() override {
		unlink(path.c_str());
		rmdir(dir.c_str());
	}
	void write_file(const std::string &text, mode_t mode) {
		path = dir + "/secret";
		unlink(path.c_str());
		int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
		close(fd);
		ASSERT_EQ(chmod(path.c_str(), mode), 0);
	}
	std::string dir, path;
};

TEST_F(Secret, ReadOnlyWhenNobodyElseMayReadIt) {
	write_file("# broker account\nusername dev 1\npassword p4ss w0rd\n", 0600);
	Credentials c;
	std::string error;
	ASSERT_TRUE(read_credentials(path, &c, &error)) << error;
	EXPECT_EQ(c.username, "dev 1");
	EXPECT_EQ(c.password, "p4ss w0rd");

	for (mode_t mode : {0644, 0640, 0604, 0660}) {
		write_file("username u\npassword hunter2\n", mode);
		Credentials r;
		EXPECT_FALSE(read_credentials(path, &r, &error)) << std::oct << mode;
		EXPECT_NE(error.find("chmod 600"), std::string::npos) << error;
		EXPECT_EQ(error.find("hunter2"), std::string::npos);
		EXPECT_FALSE(check_private(path, &error));
	}
	// A line that is not understood is not shown: it may be the secret.
	write_file("username u\nhunter2\n", 0600);
	Credentials r;
	EXPECT_FALSE(read_credentials(path, &r, &error));
	EXPECT_NE(error.find("line 2"), std::string::npos);
	EXPECT_EQ(error.find("hunter2"), std::string::npos);
	EXPECT_FALSE(read_credentials(dir + "/none", &r, &error));
}

}  // namespace
}  // namespace klumo::bridge
