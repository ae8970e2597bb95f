/*
 * The bus end to end: user endpoints of libklumo, each test with its own
 * klumo-sim running the module's code and the test's kernel-side object.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <ctime>
#include <map>
#include <sys/wait.h>
#include <thread>

#include <unistd.h>

#include "core/context.h"
#include "core/frame.h"
#include "core/transport.h"
#include "e2e_ids.h"
#include "harness.h"

namespace klumo::e2e {
namespace {

constexpr uint32_t kTopic = 2000;
constexpr uint32_t kOther = 2001;
constexpr uint32_t kSync = 2999;

class Bus : public ::testing::Test {
protected:
	void TearDown() override {
		EXPECT_TRUE(sim.stop()) << "klumo-sim did not stop cleanly:\n" << sim.log();
	}

	/* Everything the kernel sent to these peers before now has arrived:
	 * the kernel's frames to one endpoint arrive in the order sent. */
	void sync(Peer &asker, std::initializer_list<Peer *> peers) {
		std::vector<size_t> before;
		for (Peer *p : peers)
			before.push_back(p->count(kSync));
		for (Peer *p : peers)
			ASSERT_EQ(asker.kernel_sendto(kSync, p->id(), ""), 0);
		size_t i = 0;
		for (Peer *p : peers) {
			size_t want = before[i++] + 1;
			ASSERT_TRUE(pump({p}, [&] { return p->count(kSync) >= want; }));
		}
	}

	Sim sim;
};

TEST_F(Bus, AJoiningEndpointAndTheKernelLearnEachOthersIds) {
	Peer u;
	ASSERT_TRUE(u);
	ASSERT_TRUE(u.handle(kTopic));
	ASSERT_TRUE(u.handle(kSync));
	/* u publishes, not sends: it reaches the kernel only once the kernel's
	 * answer to u's query has told u the kernel handles E2E_ECHO. */
	ASSERT_TRUE(u.publish_until_answered(E2E_ECHO, "ping", E2E_ECHO_REPLY));
	auto echo = u.got(E2E_ECHO_REPLY);
	ASSERT_EQ(echo.size(), 1u);
	EXPECT_EQ(echo[0].sender, MSG_KERNEL_ID);
	EXPECT_EQ(echo[0].u32(), u.id()) << "the kernel saw another sender";
	EXPECT_EQ(echo[0].text().substr(4), "ping");

	/* The kernel learned kTopic from u's announce. */
	ASSERT_EQ(u.kernel_publish(kTopic, "news"), 0);
	sync(u, {&u});
	auto news = u.got(kTopic);
	ASSERT_EQ(news.size(), 1u);
	EXPECT_EQ(news[0].sender, MSG_KERNEL_ID);
	EXPECT_EQ(news[0].text(), "news");

	/* ... and that u no longer handles it once u says so. */
	u.unhandle(kTopic);
	ASSERT_EQ(u.kernel_publish(kTopic, "stale"), 0);
	sync(u, {&u});
	EXPECT_EQ(u.count(kTopic), 1u);
}

TEST_F(Bus, AUserMessageReachesTheKernelHandlerWithItsSender) {
	Peer a, b;
	ASSERT_TRUE(a && b);
	ASSERT_TRUE(a.publish_until_answered(E2E_ECHO, "by publish", E2E_ECHO_REPLY));
	for (Peer *p : {&a, &b}) {
		ASSERT_TRUE(p->handle(E2E_ECHO_REPLY));
		ASSERT_EQ(p->ep().send_to(MSG_KERNEL_ID, E2E_ECHO, "by sendto"), 0);
	}
	ASSERT_TRUE(pump({&a, &b}, [&] {
		return a.count(E2E_ECHO_REPLY) == 2 && b.count(E2E_ECHO_REPLY) == 1;
	}));
	EXPECT_EQ(a.got(E2E_ECHO_REPLY)[1].u32(), a.id());
	EXPECT_EQ(b.got(E2E_ECHO_REPLY)[0].u32(), b.id());
	EXPECT_EQ(b.got(E2E_ECHO_REPLY)[0].text().substr(4), "by sendto");
}

TEST_F(Bus, KernelPublishReachesExactlyTheSubscribersAndSendtoReachesOne) {
	Peer a, b, c;
	ASSERT_TRUE(a && b && c);
	for (Peer *p : {&a, &b, &c})
		ASSERT_TRUE(p->handle(kSync));
	ASSERT_TRUE(a.handle(kTopic));
	ASSERT_TRUE(b.handle(kTopic));
	ASSERT_TRUE(c.handle(kOther));

	ASSERT_EQ(a.kernel_publish(kTopic, "to subscribers"), 0);
	sync(a, {&a, &b, &c});
	EXPECT_EQ(a.count(kTopic), 1u);
	EXPECT_EQ(b.count(kTopic), 1u);
	EXPECT_EQ(c.count(kTopic), 0u);
	EXPECT_EQ(b.got(kTopic)[0].sender, MSG_KERNEL_ID);

	ASSERT_EQ(c.kernel_sendto(kTopic, b.id(), "to b alone"), 0);
	sync(c, {&a, &b, &c});
	EXPECT_EQ(a.count(kTopic), 1u);
	ASSERT_EQ(b.count(kTopic), 2u);
	EXPECT_EQ(b.got(kTopic)[1].text(), "to b alone");
	EXPECT_EQ(c.count(kTopic), 0u);

	/* A publish of an id nobody handles reaches nobody and is no error. */
	ASSERT_EQ(a.kernel_publish(2500, "void"), 0);
	/* A sendto to an endpoint that does not exist fails. */
	EXPECT_NE(a.kernel_sendto(kTopic, 0x7ffffff0u, "nobody"), 0);
}

/* Endpoint 5000 as a bare socket: it receives what is sent to it, but never
 * announces, so it subscribes to nothing itself. */
class LogSink {
public:
	LogSink() {
		for (int &h : h_)
			h = msg_transport.open();
		ok_ = h_[0] > 0 && h_[1] > 0 && h_[2] > 0 &&
		      msg_transport.bind(h_[0], MSG_LOG_SERVICE_ID, 0) == 0;
		/* The kernel sends records only to a 5000 that has proved itself
		 * by announcing; this one announces an id nobody sends. */
		const uint32_t unused = 2501;
		std::vector<uint8_t> f(MSG_FRAME_BUF_SIZE);
		ok_ = ok_ &&
		      msg_frame_build(f.data(), MSG_LOG_SERVICE_ID, MSG_ID_ANNOUNCE, &unused, 4,
				      MSG_KERNEL_ID) == 0 &&
		      msg_transport.send(h_[0], f.data(), 4 + MSG_FRAME_OVERHEAD, MSG_KERNEL_ID, 1,
					 MSG_LOG_SERVICE_ID) == 0;
	}
	~LogSink() {
		for (int h : h_)
			if (h > 0)
				msg_transport.close(h);
	}
	bool ok() const { return ok_; }
	/* The records that arrived before the kernel's mark `seq`. */
	bool records_until_mark(uint32_t seq, std::vector<msg_log_record> *out) {
		std::vector<uint8_t> buf(MSG_FRAME_BUF_SIZE);
		auto end = std::chrono::steady_clock::now() + kDeadline;
		while (std::chrono::steady_clock::now() < end) {
			uint32_t len = 0, sender = 0;
			if (msg_transport.recv(h_[0], buf.data(), MSG_FRAME_BUF_SIZE, &len,
					       &sender) == -1) {
				std::this_thread::sleep_for(2ms);
				continue;
			}
			if (len > MSG_FRAME_BUF_SIZE || msg_frame_verify(buf.data(), len) != 0 ||
			    sender != MSG_KERNEL_ID)
				return false;
			msg_frame_hdr hdr;
			memcpy(&hdr, buf.data(), sizeof hdr);
			const uint8_t *p = buf.data() + MSG_FRAME_HDR_SIZE;
			if (hdr.msg_id == E2E_MARK) {
				uint32_t got;
				memcpy(&got, p, 4);
				if (got == seq)
					return true;
			} else if (hdr.msg_id == MSG_ID_LOG &&
				   hdr.payload_len == MSG_LOG_RECORD_SIZE) {
				msg_log_record r;
				memcpy(&r, p, sizeof r);
				out->push_back(r);
			} else {
				return false;
			}
		}
		return false;
	}

private:
	int h_[3] = {-1, -1, -1};
	bool ok_ = false;
};

TEST_F(Bus, LogRecordsReachTheLogServiceOnlyWhileSomePeerAnnouncedId34) {
	LogSink sink;
	ASSERT_TRUE(sink.ok());
	Peer y, asker;
	ASSERT_TRUE(y && asker);
	uint32_t seq = 0;
	/* Each step: who handles 34, and whether a record reaches 5000. */
	struct Step {
		const char *what;
		std::function<void()> change;
		bool delivered;
	};
	const Step steps[] = {
		{"nobody announced 34", [] {}, false},
		{"another endpoint announced 34", [&] { ASSERT_TRUE(y.handle(MSG_ID_LOG)); }, true},
		{"it withdrew 34", [&] { y.unhandle(MSG_ID_LOG); }, false},
		{"it announced 34 again", [&] { ASSERT_TRUE(y.handle(MSG_ID_LOG)); }, true},
		{"it left the bus", [&] { y.close(); }, false},
	};
	for (const Step &s : steps) {
		SCOPED_TRACE(s.what);
		s.change();
		ASSERT_EQ(asker.kernel(E2E_LOG, u32s({1}, s.what)), 0);
		std::vector<msg_log_record> recs;
		ASSERT_TRUE(sink.records_until_mark(++seq, &recs));
		ASSERT_EQ(recs.size(), s.delivered ? 1u : 0u);
		if (!recs.empty()) {
			const msg_log_record &r = recs[0];
			EXPECT_EQ(r.level, 1u);
			EXPECT_EQ(r.value, seq);
			EXPECT_STREQ(r.name, E2E_LOG_NAME);
			EXPECT_STREQ(r.text, s.what);
			EXPECT_LE(std::abs(static_cast<long>(r.time) -
					   static_cast<long>(time(nullptr))),
				  60);
		}
	}
	EXPECT_EQ(y.count(MSG_ID_LOG), 0u) << "records go to 5000, not to the subscriber";
}

TEST_F(Bus, AKernelPublishToItsOwnIdComesBackThroughTheInputPath) {
	Peer u;
	ASSERT_TRUE(u);
	ASSERT_TRUE(u.handle(E2E_SELF_SEEN));
	ASSERT_TRUE(u.handle(E2E_SELF_ID)); /* a user subscriber of the same id */
	constexpr int kRounds = 50;
	for (int i = 0; i < kRounds; ++i)
		ASSERT_EQ(u.kernel(E2E_SELF, u32s({static_cast<uint32_t>(i)})), 0) << i;
	ASSERT_TRUE(pump({&u}, [&] { return u.count(E2E_SELF_SEEN) == kRounds; }));
	ASSERT_EQ(u.count(E2E_SELF_ID), static_cast<size_t>(kRounds));
	auto seen = u.got(E2E_SELF_SEEN);
	for (int i = 0; i < kRounds; ++i) {
		EXPECT_EQ(seen[i].u32(), static_cast<uint32_t>(i)) << "out of order";
		EXPECT_EQ(seen[i].sender, MSG_KERNEL_ID);
	}
}

TEST_F(Bus, AKilledEndpointIsDroppedAndLaterPublishesReachTheOthers) {
	Peer a, b;
	ASSERT_TRUE(a && b);
	ASSERT_TRUE(a.handle(kTopic));
	ASSERT_TRUE(b.handle(kTopic));
	/* The newest subscriber stands first in the kernel's peer list, so a
	 * dead entry there would fail every later publish before the others. */
	/* Its status line is on standard error. */
	Child victim({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", KLUMO_TOOL_BIN, "listen",
		      std::to_string(kTopic)});
	ASSERT_TRUE(victim.wait_for_line("listening")) << victim.output();
	ASSERT_EQ(a.kernel_publish(kTopic, "all three"), 0);
	ASSERT_TRUE(victim.wait_for_line("all three")) << victim.output();
	ASSERT_TRUE(pump({&a, &b}, [&] { return a.count(kTopic) == 1 && b.count(kTopic) == 1; }));

	victim.signal(SIGKILL);
	int st = victim.wait();
	ASSERT_TRUE(WIFSIGNALED(st));
	/* The kernel drops the entry once it learns the port is gone, which
	 * may take a moment; until then a publish may fail. */
	int32_t r = -1;
	ASSERT_TRUE(pump({&a, &b},
			 [&] {
				 if (a.count(kTopic) >= 2 && b.count(kTopic) >= 2)
					 return true;
				 if (a.count(kTopic) < 2 || b.count(kTopic) < 2)
					 r = a.kernel_publish(kTopic, "survivors");
				 std::this_thread::sleep_for(5ms);
				 return false;
			 }))
		<< "last publish result " << r;
	ASSERT_EQ(a.kernel_publish(kTopic, "again"), 0);
	ASSERT_TRUE(pump({&a, &b}, [&] {
		return a.got(kTopic).back().text() == "again" &&
		       b.got(kTopic).back().text() == "again";
	}));
}

/* The peers a user endpoint keeps an entry for, and of those the ones that
 * announced msg_id (0: all). */
std::vector<uint32_t> known_peers(Peer &p, uint32_t msg_id = 0) {
	std::vector<uint32_t> out;
	msg_list_head *h = &p.ctx()->peers;
	for (msg_list_head *l = h->next; l != h; l = l->next) {
		auto *e = reinterpret_cast<msg_peer_entry *>(l);
		bool has = msg_id == 0;
		for (uint32_t i = 0; i < e->id_count && !has; ++i)
			has = e->ids[i] == msg_id;
		if (has)
			out.push_back(e->peer_id);
	}
	return out;
}

/* A program's first publish, right after its open, while `klumo listen`
 * runs: it reaches the listener, and the publish says so. */
TEST_F(Bus, TheFirstPublishAfterOpenReachesARunningListener) {
	Child l({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", KLUMO_TOOL_BIN, "listen",
		 std::to_string(kTopic)});
	ASSERT_TRUE(l.wait_for_line("listening")) << l.output();
	Peer pub;
	ASSERT_TRUE(pub);
	uint32_t reached = 0;
	EXPECT_EQ(pub.ep().publish(kTopic, "pub", &reached), 0);
	EXPECT_EQ(reached, 1u);
	EXPECT_TRUE(l.wait_for_line("\"pub\"", 5s)) << l.output();
}

/* A child of fork closes the endpoint it inherited: the parent's endpoint
 * keeps its connection to klumo-sim and its place in the peers' tables. */
TEST_F(Bus, AChildsCloseLeavesTheParentsConnectionAlone) {
	Peer a, b;
	ASSERT_TRUE(a && b && b.handle(kTopic) && a.handle(kOther));
	ASSERT_EQ(a.ep().wait_handler(kTopic, 5000), 0);
	ASSERT_EQ(b.ep().wait_handler(kOther, 5000), 0);
	/* Sent without waiting for the daemon's word: the close would wait
	 * for it. */
	ASSERT_EQ(a.ep().send(kTopic, "one"), 0);
	pid_t pid = fork();
	if (pid == 0) {
		klumo_close(a.ctx());
		_exit(0);
	}
	int st = 0;
	ASSERT_EQ(waitpid(pid, &st, 0), pid);
	ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	ASSERT_TRUE(pump({&b}, [&] { return b.count(kTopic) == 1; }));
	/* Anything the child said has arrived by now. */
	b.ep().dispatch();
	uint32_t reached = 0;
	EXPECT_EQ(a.ep().publish(kTopic, "two", &reached), 0);
	EXPECT_EQ(reached, 1u);
	EXPECT_TRUE(pump({&b}, [&] { return b.count(kTopic) == 2; }));
	EXPECT_EQ(b.ep().publish(kOther, "back", &reached), 0);
	EXPECT_EQ(reached, 1u) << "the child's close withdrew the parent's endpoint";
	EXPECT_TRUE(pump({&a}, [&] { return a.count(kOther) == 1; }));
}

/* A user-space publisher whose newest subscriber was killed: the live one
 * behind it still gets every message, and the publisher, told by the kernel
 * that the port is gone, forgets it and publishes without failing again. */
TEST_F(Bus, AUserPublisherForgetsAKilledSubscriberAndReachesTheLiveOne) {
	constexpr uint32_t kCount = 200;
	Peer pub, live;
	ASSERT_TRUE(pub && live && live.handle(kTopic));
	ASSERT_TRUE(pump({&pub}, [&] { return known_peers(pub, kTopic).size() == 1; }));
	/* Its status line is on standard error. */
	Child victim({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", KLUMO_TOOL_BIN, "listen",
		      std::to_string(kTopic)});
	ASSERT_TRUE(victim.wait_for_line("listening")) << victim.output();
	ASSERT_TRUE(pump({&pub}, [&] { return known_peers(pub, kTopic).size() == 2; }));
	victim.signal(SIGKILL);
	ASSERT_TRUE(WIFSIGNALED(victim.wait()));

	uint32_t sent = 0;
	int32_t last = -1;
	ASSERT_TRUE(pump({&pub, &live},
			 [&] {
				 if (sent < kCount) {
					 auto m = u32s({sent++});
					 last = pub.ep().send(kTopic, m.data(), 4);
				 }
				 return sent == kCount && known_peers(pub, kTopic).size() == 1 &&
					live.count(kTopic) == kCount;
			 }))
		<< live.count(kTopic) << " of " << sent << " delivered, "
		<< known_peers(pub, kTopic).size() << " subscribers known";
	EXPECT_EQ(known_peers(pub, kTopic), std::vector<uint32_t>{live.id()});
	auto m = u32s({kCount});
	EXPECT_EQ(pub.ep().send(kTopic, m.data(), 4), 0) << "last before: " << last;
	for (uint32_t i = 0; i < kCount; ++i)
		ASSERT_EQ(live.got(kTopic)[i].u32(), i);
}

/* Endpoints that announce the most ids they can and vanish without a
 * withdraw, one after another: a listener drops each of them again, so its
 * peer table (and the memory it holds) stays as small as the bus is. */
TEST_F(Bus, AListenerForgetsEveryPeerThatVanishes) {
	constexpr int kChurn = 40;
	Peer listener;
	ASSERT_TRUE(listener);
	ASSERT_TRUE(pump({&listener}, [&] { return known_peers(listener).size() == 1; }));
	std::vector<uint32_t> ids(MSG_MAX_PAYLOAD / 4);
	for (uint32_t i = 0; i < ids.size(); ++i)
		ids[i] = MSG_ID_PUBLIC_MIN + i;
	auto knows = [&](uint32_t id) {
		auto k = known_peers(listener);
		return std::find(k.begin(), k.end(), id) != k.end();
	};
	for (int round = 0; round < kChurn; ++round) {
		int fds[2];
		ASSERT_EQ(pipe(fds), 0);
		pid_t child = fork();
		ASSERT_GE(child, 0);
		if (child == 0) {
			klumo::Endpoint ep;
			uint32_t id = ep ? ep.id() : 0;
			int r = ep ? msg_system_broadcast(ep.get(), MSG_ID_ANNOUNCE, ids.data(),
							  MSG_MAX_PAYLOAD)
				   : -1;
			if (r != 0 || write(fds[1], &id, 4) != 4)
				_exit(1);
			_exit(0); /* gone without a withdraw */
		}
		close(fds[1]);
		uint32_t id = 0;
		ASSERT_EQ(read(fds[0], &id, 4), 4);
		close(fds[0]);
		int st = 0;
		ASSERT_EQ(waitpid(child, &st, 0), child);
		ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
		ASSERT_NE(id, 0u);
		/* Its announce arrives (peer_count counts insertions), then the
		 * notice that it is gone. */
		const uint32_t inserted = listener.ctx()->peer_count + 1;
		ASSERT_TRUE(
			pump({&listener},
			     [&] { return listener.ctx()->peer_count == inserted && !knows(id); }))
			<< "round " << round << ": " << known_peers(listener).size()
			<< " peers kept";
	}
	EXPECT_EQ(known_peers(listener), std::vector<uint32_t>{MSG_KERNEL_ID});
}

/* A port given up without a withdraw and taken again at once: whenever the
 * notice of the release reaches a listener, before or after the new owner's
 * announce, the listener ends up knowing the new owner by what it announced. */
TEST_F(Bus, TheNewOwnerOfAReleasedPortIsKnownByItsOwnIds) {
	constexpr uint32_t kPort = 7777;
	Peer listener;
	ASSERT_TRUE(listener);
	for (int round = 0; round < 10; ++round) {
		int fds[2];
		ASSERT_EQ(pipe(fds), 0);
		pid_t child = fork();
		ASSERT_GE(child, 0);
		if (child == 0) {
			klumo::Endpoint ep(kPort);
			for (int tries = 0; !ep && tries < 2000; ++tries) {
				usleep(1000); /* the last round's owner is still going */
				ep = klumo::Endpoint(kPort);
			}
			uint32_t id = kTopic;
			int r = ep ? msg_system_broadcast(ep.get(), MSG_ID_ANNOUNCE, &id, 4) : -1;
			char ok = r == 0 ? 'y' : 'n';
			if (write(fds[1], &ok, 1) != 1)
				_exit(1);
			_exit(0); /* gone without a withdraw */
		}
		close(fds[1]);
		char ok = 'n';
		ASSERT_EQ(read(fds[0], &ok, 1), 1);
		close(fds[0]);
		ASSERT_EQ(ok, 'y');
		ASSERT_EQ(waitpid(child, nullptr, 0), child);
		auto owner = std::make_unique<Peer>(kPort);
		for (int tries = 0; !*owner && tries < 2000; ++tries) {
			std::this_thread::sleep_for(1ms); /* until the daemon let the port go */
			owner = std::make_unique<Peer>(kPort);
		}
		ASSERT_TRUE(*owner && owner->handle(kOther));
		ASSERT_TRUE(pump({&listener, owner.get()},
				 [&] {
					 return known_peers(listener, kOther) ==
							std::vector<uint32_t>{kPort} &&
						known_peers(listener, kTopic).empty();
				 }))
			<< "round " << round;
	}
}

/* Resident memory of a process, in kB. */
long rss_kb(pid_t pid) {
	FILE *f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
	long kb = -1;
	char line[256];
	while (f && fgets(line, sizeof line, f))
		if (sscanf(line, "VmRSS: %ld kB", &kb) == 1)
			break;
	if (f)
		fclose(f);
	return kb;
}

/* A subscriber that never reads makes every kernel publish fail at it and
 * print an error line: the daemon's memory stays where it was once its log
 * of the newest lines is full, however long that goes on. */
TEST_F(Bus, ANeverReadingSubscriberLeavesTheDaemonsMemoryBounded) {
#if defined(__SANITIZE_ADDRESS__)
	GTEST_SKIP() << "AddressSanitizer's quarantine keeps freed memory resident";
#elif defined(__SANITIZE_THREAD__)
	GTEST_SKIP() << "ThreadSanitizer's state for a worker thread's first run is "
			"about a megabyte, counted in the daemon's resident memory";
#endif
	Peer asker, stalled;
	ASSERT_TRUE(asker && stalled && stalled.handle(kTopic));
	/* The kernel learns of the subscription: its publishes start failing
	 * once the stalled endpoint's queue is full. */
	int32_t r = 0;
	for (int i = 0; i < 20000 && r == 0; ++i)
		r = asker.kernel_publish(kTopic, "x");
	ASSERT_NE(r, 0) << "the stalled endpoint never filled";
	for (int i = 0; i < 5000; ++i) /* past the log's 4096 lines */
		asker.kernel_publish(kTopic, "x");
	const long before = rss_kb(sim.pid());
	for (int i = 0; i < 10000; ++i)
		ASSERT_NE(asker.kernel_publish(kTopic, "x"), 0);
	const long after = rss_kb(sim.pid());
	ASSERT_GT(before, 0);
	EXPECT_LT(after - before, 512) << "kB more after 10000 failed sends";
}

TEST_F(Bus, ManyEndpointsAtOnceLoseNothingWhileTheReceiverKeepsUp) {
	constexpr int kSenders = 8;     /* each with an endpoint of its own */
	constexpr int kSharers = 4;     /* threads sharing one more endpoint */
	constexpr uint32_t kEach = 200; /* messages per thread */
	constexpr uint32_t kData = 2100;

	Peer rx;
	ASSERT_TRUE(rx && rx.handle(kData));
	Peer shared;
	ASSERT_TRUE(shared);

	std::atomic<bool> stop{false};
	/* The receiver reads for as long as the senders take, however slow the
	 * machine: one that gave up at a deadline of its own would stop keeping
	 * up, and a full receiver's held messages are then dropped as documented. */
	std::thread receiver([&] {
		pump(
			{&rx}, [&] { return stop.load(); }, std::chrono::hours(24));
	});

	auto send_all = [&](klumo::Endpoint &ep, uint32_t tag, bool count_at_kernel) {
		for (uint32_t i = 0; i < kEach; ++i) {
			auto msg = u32s({tag, i});
			/* A full receiver refuses rather than waits: try again. */
			while (ep.send_to(rx.id(), kData, msg.data(), 8) != 0)
				std::this_thread::sleep_for(1ms);
			if (count_at_kernel)
				while (ep.send_to(MSG_KERNEL_ID, E2E_COUNT, nullptr, 0) != 0)
					std::this_thread::sleep_for(1ms);
		}
	};
	std::vector<std::unique_ptr<Peer>> senders;
	for (int s = 0; s < kSenders; ++s) {
		senders.push_back(std::make_unique<Peer>());
		ASSERT_TRUE(*senders.back());
	}
	std::vector<std::thread> threads;
	for (int s = 0; s < kSenders; ++s)
		threads.emplace_back(
			[&, s] { send_all(senders[s]->ep(), static_cast<uint32_t>(s), true); });
	for (int s = 0; s < kSharers; ++s)
		threads.emplace_back(
			[&, s] { send_all(shared.ep(), static_cast<uint32_t>(100 + s), false); });
	for (auto &t : threads)
		t.join();
	const size_t total = static_cast<size_t>(kSenders + kSharers) * kEach;
	bool all = pump({}, [&] { return rx.count(kData) >= total; });
	stop = true;
	receiver.join();
	ASSERT_TRUE(all) << rx.count(kData) << " of " << total;

	/* Exactly once each, in order per sending thread, with the sender's
	 * endpoint id. */
	std::map<uint32_t, uint32_t> next;
	for (const Received &m : rx.got(kData)) {
		uint32_t tag = m.u32(0), i = m.u32(4);
		uint32_t want_sender = tag >= 100 ? shared.id() : senders.at(tag)->id();
		ASSERT_EQ(m.sender, want_sender);
		ASSERT_EQ(i, next[tag]++) << "thread " << tag;
	}
	EXPECT_EQ(rx.count(kData), total);
	ASSERT_TRUE(rx.handle(E2E_COUNT_REPLY));
	for (auto &s : senders) {
		size_t before = rx.count(E2E_COUNT_REPLY);
		auto q = u32s({s->id()});
		ASSERT_EQ(rx.ep().send_to(MSG_KERNEL_ID, E2E_COUNT_QUERY, q.data(), 4), 0);
		ASSERT_TRUE(pump({&rx}, [&] { return rx.count(E2E_COUNT_REPLY) > before; }));
		auto reply = rx.got(E2E_COUNT_REPLY).back();
		EXPECT_EQ(reply.u32(0), s->id());
		EXPECT_EQ(reply.u32(4), kEach) << "the kernel lost messages of " << s->id();
	}
}

TEST_F(Bus, GarbageFromUserSpaceLeavesTheKernelEndpointWorking) {
	Peer u;
	ASSERT_TRUE(u);
	/* Bad frames on the endpoint's own socket, straight through the
	 * transport, as a buggy or hostile program would send them. */
	int h = msg_ctx_fd(u.ctx());
	auto good = std::vector<uint8_t>(MSG_FRAME_BUF_SIZE);
	ASSERT_EQ(msg_frame_build(good.data(), u.id(), E2E_ECHO, "x", 1, 0), 0);
	std::vector<uint8_t> bad_crc(good.begin(), good.begin() + 25);
	bad_crc[20] ^= 1;
	std::vector<uint8_t> bad_magic(good.begin(), good.begin() + 25);
	bad_magic[0] ^= 1;
	std::vector<uint8_t> ones(MSG_FRAME_BUF_SIZE, 0xff);
	const struct {
		const uint8_t *p;
		uint32_t n;
	} cases[] = {
		{good.data(), 0},       /* an empty frame */
		{good.data(), 3},       /* shorter than a frame header */
		{good.data(), 30},      /* longer than its header says */
		{bad_crc.data(), 25},   /* checksum mismatch */
		{bad_magic.data(), 25}, /* not a frame */
		{ones.data(), MSG_FRAME_BUF_SIZE},
	};
	for (const auto &c : cases)
		msg_transport.send(h, c.p, c.n, MSG_KERNEL_ID, 0, u.id());
	ASSERT_TRUE(u.handle(E2E_ECHO_REPLY));
	ASSERT_EQ(u.ep().send_to(MSG_KERNEL_ID, E2E_ECHO, "still there?"), 0);
	ASSERT_TRUE(pump({&u}, [&] { return u.count(E2E_ECHO_REPLY) == 1; }));
	EXPECT_EQ(u.got(E2E_ECHO_REPLY)[0].text().substr(4), "still there?");
}

/* Unicasts to a bound port go out without waiting for klumo-sim's answer;
 * the result must still be what netlink gives: delivered when the port is
 * bound, refused when nobody holds it, and a sender that closes at once
 * has still delivered everything. */
TEST_F(Bus, UnicastsWithoutAnAnswerStillDeliverAndAreRefusedWhereNetlinkRefuses) {
	constexpr uint32_t kData = 2300;
	Peer rx, tx;
	ASSERT_TRUE(rx && tx && rx.handle(kData));
	constexpr uint32_t kCount = 100; /* fits the receiver's queue */
	for (uint32_t i = 0; i < kCount; ++i) {
		auto msg = u32s({i});
		ASSERT_EQ(tx.ep().send_to(rx.id(), kData, msg.data(), 4), 0) << i;
	}
	tx.close(); /* at once: what it sent must still arrive */
	ASSERT_TRUE(pump({&rx}, [&] { return rx.count(kData) >= kCount; }))
		<< rx.count(kData) << " of " << kCount;
	auto got = rx.got(kData);
	for (uint32_t i = 0; i < kCount; ++i) {
		ASSERT_EQ(got[i].bytes.size(), 4u);
		ASSERT_EQ(got[i].u32(), i) << "in the order sent";
	}

	Peer other;
	ASSERT_TRUE(other);
	const uint32_t nobody = 0x7eed0001u; /* no id this process picks */
	errno = 0;
	EXPECT_NE(other.ep().send_to(nobody, kData, "x", 1), 0) << "a port nobody holds";
	EXPECT_EQ(errno, ECONNREFUSED);
	/* Once the receiver's close has reached the daemon, its port refuses. */
	const uint32_t gone = rx.id();
	rx.close();
	bool refused = pump({}, [&] { return other.ep().send_to(gone, kData, "x", 1) != 0; });
	EXPECT_TRUE(refused);
}

/* Reads one endpoint's peer table as a map of endpoint to its ids. */
std::map<uint32_t, std::vector<uint32_t>> peer_table(msg_ctx *ctx) {
	std::map<uint32_t, std::vector<uint32_t>> out;
	int need = klumo_peer_table(ctx, nullptr, 0);
	if (need < 0)
		return out;
	std::vector<uint32_t> w(static_cast<size_t>(need) + 16);
	int got = klumo_peer_table(ctx, w.data(), static_cast<uint32_t>(w.size()));
	for (size_t at = 0; got > 0 && at + 2 <= static_cast<size_t>(got);) {
		uint32_t ep = w[at], n = w[at + 1];
		out[ep].assign(w.begin() + static_cast<long>(at) + 2,
			       w.begin() + static_cast<long>(at + 2 + n));
		at += 2 + n;
	}
	return out;
}

TEST_F(Bus, ThePeerTableShowsEachPeerWithTheIdsItAnnounced) {
	Peer a, b;
	ASSERT_TRUE(a && b);
	ASSERT_TRUE(a.handle(kTopic));
	ASSERT_TRUE(a.handle(kOther));
	ASSERT_TRUE(b.handle(kSync));
	auto has = [&](uint32_t ep, uint32_t id) {
		auto t = peer_table(b.ctx());
		auto it = t.find(ep);
		return it != t.end() && std::count(it->second.begin(), it->second.end(), id) == 1;
	};
	ASSERT_TRUE(pump({&a, &b}, [&] { return has(a.id(), kTopic) && has(a.id(), kOther); }));
	ASSERT_TRUE(pump({&a, &b}, [&] { return has(MSG_KERNEL_ID, E2E_ECHO); }));

	/* Too little room: nothing written, the size needed told. */
	uint32_t small[2] = {7, 7};
	int need = klumo_peer_table(b.ctx(), small, 2);
	EXPECT_GT(need, 2);
	EXPECT_EQ(small[0], 7u);
	EXPECT_EQ(klumo_peer_table(nullptr, nullptr, 0), MSG_ERR);
	EXPECT_EQ(klumo_peer_table(b.ctx(), nullptr, 4), MSG_ERR);

	const uint32_t gone = a.id();
	a.close();
	ASSERT_TRUE(pump({&b}, [&] { return peer_table(b.ctx()).count(gone) == 0; }));
}

}  // namespace
}  // namespace klumo::e2e
