// The loaded module: endpoint 0 with user endpoints around it, its exports,
// log records, self-addressed frames, vanished peers and unload. The module
// is loaded once per process (the test environment), with an observer
// endpoint already listening to the control groups.
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <mutex>
#include <string>
#include <thread>

#include <time.h>
#include <unistd.h>

#include <kapi.h>

#include "binding.h"
#include "context.h"
#include "support.h"

using namespace test;

namespace {

constexpr int64_t kNow = 1700000000;
constexpr uint32_t kObserverPort = 4242;

Endpoint *g_observer;
std::vector<Frame> g_at_load;
bool g_unloaded = false;

class LoadedModule : public ::testing::Environment {
public:
	void SetUp() override {
		sim::set_clock(kNow);
		g_observer = new Endpoint(kObserverPort);
		ASSERT_EQ(klumo_init(), 0);
		while (auto f = g_observer->next(kQuiet))
			g_at_load.push_back(*f);
	}
	void TearDown() override {
		klumo_exit();
		sim::flush_workqueues();
		delete g_observer;
	}
};

const auto *const g_env = ::testing::AddGlobalTestEnvironment(new LoadedModule);

class Module : public ::testing::Test {
protected:
	void SetUp() override {
		ASSERT_FALSE(g_unloaded) << "the module was unloaded earlier in this process";
		ASSERT_NE(klumo_default_ctx, nullptr);
		g_observer->drain();
	}
	void TearDown() override { sim::flush_workqueues(); }
};

// A handler's view of one call.
struct Call {
	msg_ctx *ctx;
	Bytes payload;
	uint32_t sender;
	const void *thread;
};

std::mutex g_calls_mu;
std::vector<Call> g_calls;

int record(msg_ctx *ctx, const void *payload, uint32_t length, uint32_t sender) {
	const auto *p = static_cast<const uint8_t *>(payload);
	std::lock_guard g(g_calls_mu);
	g_calls.push_back({ctx, Bytes(p, p + length), sender, kapi_current()});
	return 0;
}

std::vector<Call> calls() {
	std::lock_guard g(g_calls_mu);
	return g_calls;
}

void clear_calls() {
	std::lock_guard g(g_calls_mu);
	g_calls.clear();
}

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

TEST_F(Module, LoadMakesEndpointZeroAndAnnouncesItOnTheControlGroups) {
	EXPECT_EQ(klumo_default_ctx->id, 0u);
	// The input path's drain: one dispatch of the delivered message, on the
	// default endpoint's handle only.
	ASSERT_NE(klumo_recv_notify, nullptr);
	EXPECT_EQ(klumo_recv_notify(2), MSG_ERR);
	ASSERT_EQ(g_at_load.size(), 2u);
	const Frame &announce = g_at_load[0];
	EXPECT_EQ(announce.group, 1u);
	EXPECT_EQ(announce.sender, 0u);
	EXPECT_EQ(u32_at(announce.raw, 0), 36u);
	EXPECT_EQ(announce.hdr.msg_id, MSG_ID_ANNOUNCE);
	EXPECT_EQ(ids_of(announce.payload), (std::vector<uint32_t>{1, 2, 3}));
	const Frame &query = g_at_load[1];
	EXPECT_EQ(query.group, 3u);
	EXPECT_EQ(query.hdr.msg_id, MSG_ID_QUERY);
	EXPECT_EQ(u32_at(query.raw, 0), 24u);

	msg_ctx *ctx = klumo_default_ctx;
	EXPECT_EQ(klumo_create_default(0), 0);
	EXPECT_EQ(klumo_default_ctx, ctx);
	EXPECT_EQ(msg_get_fd(), KLUMO_NL_HANDLE);
	EXPECT_EQ(msg_recv_handler(2), MSG_ERR);
	// Outside a delivery there is nothing to receive.
	EXPECT_EQ(msg_recv_handler(1), MSG_ERR_RECV);
}

TEST_F(Module, UserMessagesReachKernelHandlersOnTheSendersThread) {
	clear_calls();
	Endpoint user;
	ASSERT_EQ(msg_attach_handler(200, record), 0);
	auto announce = g_observer->next_of(MSG_ID_ANNOUNCE);
	ASSERT_TRUE(announce);
	EXPECT_EQ(ids_of(announce->payload), (std::vector<uint32_t>{1, 2, 3, 200}));

	ASSERT_EQ(user.send(0, 0, 200, text("ping")), 0);
	auto cs = calls();
	ASSERT_EQ(cs.size(), 1u);
	EXPECT_EQ(cs[0].ctx, klumo_default_ctx);
	EXPECT_EQ(cs[0].payload, text("ping"));
	EXPECT_EQ(cs[0].sender, user.port());
	EXPECT_EQ(cs[0].thread, kapi_current());

	EXPECT_EQ(msg_attach_handler(200, record), MSG_ERR_EXIST);
	for (uint32_t refused : {0u, 3u, 32u, 12289u, 20480u})
		EXPECT_EQ(msg_attach_handler(refused, record), MSG_ERR) << refused;
	ASSERT_EQ(msg_detach_handler(200, record), 0);
	ASSERT_EQ(user.send(0, 0, 200, text("ping")), 0);
	EXPECT_EQ(calls().size(), 1u);
}

TEST_F(Module, KernelAnswersQueriesAndPublishesToWhoAnnounced) {
	ASSERT_EQ(msg_attach_handler(201, record), 0);
	Endpoint user;
	ASSERT_EQ(user.query(), 0);
	auto answer = user.next_of(MSG_ID_ANNOUNCE);
	ASSERT_TRUE(answer);
	EXPECT_EQ(answer->group, 0u);
	EXPECT_EQ(answer->hdr.dst_id, user.port());
	EXPECT_EQ(ids_of(answer->payload), (std::vector<uint32_t>{201}));
	msg_detach_handler(201, record);

	EXPECT_EQ(msg_send(300, "x", 1), 0);  // nobody announced it yet
	ASSERT_EQ(user.announce({300}), 0);
	ASSERT_EQ(msg_send(300, "x", 1), 0);
	auto f = user.next_of(300);
	ASSERT_TRUE(f);
	EXPECT_EQ(f->sender, 0u);
	EXPECT_EQ(f->hdr.src_id, 0u);
	EXPECT_EQ(f->hdr.dst_id, user.port());
	EXPECT_EQ(f->payload, text("x"));

	ASSERT_EQ(msg_sendto(301, "y", 1, user.port()), 0);
	ASSERT_TRUE(user.next_of(301));
	EXPECT_EQ(msg_sendto(20481, "y", 1, user.port()), MSG_ERR);

	ASSERT_EQ(user.withdraw(), 0);
	ASSERT_EQ(msg_send(300, "x", 1), 0);
	EXPECT_FALSE(user.next_of(300, kQuiet));
}

// A handler that runs inside a delivery (lumo_lock held, the drain using the
// receive buffer) publishes an id the kernel handles itself.
int relay(msg_ctx *, const void *payload, uint32_t length, uint32_t) {
	const std::size_t before = calls().size();
	Bytes p(static_cast<const uint8_t *>(payload),
		static_cast<const uint8_t *>(payload) + length);
	for (uint8_t i = 1; i <= 2; ++i) {
		p.push_back(i);
		EXPECT_EQ(msg_send(311, p.data(), static_cast<uint32_t>(p.size())), 0);
	}
	EXPECT_EQ(calls().size(), before) << "delivered on the sending thread";
	return 0;
}

TEST_F(Module, FramesToItselfArriveLaterInSendingOrder) {
	clear_calls();
	ASSERT_EQ(msg_attach_handler(310, relay), 0);
	ASSERT_EQ(msg_attach_handler(311, record), 0);
	Endpoint user;
	ASSERT_EQ(user.announce({311}), 0);

	ASSERT_EQ(user.send(0, 0, 310, text("r")), 0);
	for (uint8_t i = 0; i < 10; ++i)
		ASSERT_EQ(msg_send(311, &i, 1), 0);
	ASSERT_EQ(msg_sendto(311, "to", 2, 0), 0);
	sim::flush_workqueues();

	std::vector<Bytes> got;
	for (const Call &c : calls()) {
		got.push_back(c.payload);
		EXPECT_NE(c.thread, kapi_current());
		EXPECT_EQ(c.sender, 0u);
	}
	std::vector<Bytes> want = {Bytes{'r', 1}, Bytes{'r', 1, 2}};
	for (uint8_t i = 0; i < 10; ++i)
		want.push_back(Bytes{i});
	want.push_back(text("to"));
	EXPECT_EQ(got, want);
	// The user peer had its copies as well.
	for (int i = 0; i < 12; ++i)
		EXPECT_TRUE(user.next_of(311)) << i;

	msg_detach_handler(310, relay);
	msg_detach_handler(311, record);
}

TEST_F(Module, PrivateIdsReachOnlyTheKernelItself) {
	clear_calls();
	ASSERT_EQ(msg_attach_handler(20481, record), 0);
	Endpoint user;
	ASSERT_EQ(user.announce({20481}), 0);
	ASSERT_EQ(msg_send(20481, "p", 1), 0);
	ASSERT_EQ(msg_sendto(20481, "q", 1, 0), 0);
	EXPECT_EQ(msg_sendto(20481, "q", 1, user.port()), MSG_ERR);
	sim::flush_workqueues();
	ASSERT_EQ(calls().size(), 2u);
	EXPECT_FALSE(user.next_of(20481, kQuiet));
	msg_detach_handler(20481, record);
}

std::atomic<int> g_inside{0};
std::atomic<int> g_most_inside{0};
std::atomic<int> g_from_users{0};
std::atomic<int> g_from_itself{0};

void enter() {
	const int now = ++g_inside;
	int most = g_most_inside.load();
	while (now > most && !g_most_inside.compare_exchange_weak(most, now)) {
	}
}

int count_user(msg_ctx *, const void *, uint32_t, uint32_t) {
	enter();
	if (++g_from_users % 10 == 0)
		msg_send(331, "s", 1);  // to itself, from inside a delivery
	--g_inside;
	return 0;
}

int count_self(msg_ctx *, const void *, uint32_t, uint32_t) {
	enter();
	++g_from_itself;
	--g_inside;
	return 0;
}

// Processes send to the kernel at the same time, while kernel code
// publishes: deliveries still come one at a time, and every one arrives.
TEST_F(Module, ConcurrentSendersAreDeliveredOneAtATime) {
	ASSERT_EQ(msg_attach_handler(330, count_user), 0);
	ASSERT_EQ(msg_attach_handler(331, count_self), 0);
	Endpoint listener;
	ASSERT_EQ(listener.announce({332}), 0);
	constexpr int kSenders = 4, kEach = 100;
	std::vector<std::thread> senders;
	for (int i = 0; i < kSenders; ++i)
		senders.emplace_back([] {
			Endpoint e;
			for (int n = 0; n < kEach; ++n)
				EXPECT_EQ(e.send(0, 0, 330), 0);
		});
	std::thread publisher([] {
		for (int n = 0; n < kEach; ++n)
			EXPECT_EQ(msg_send(332, "p", 1), 0);
	});
	for (auto &t : senders)
		t.join();
	publisher.join();
	sim::flush_workqueues();
	EXPECT_EQ(g_from_users.load(), kSenders * kEach);
	EXPECT_EQ(g_from_itself.load(), kSenders * kEach / 10);
	EXPECT_EQ(g_most_inside.load(), 1);
	int published = 0;
	while (listener.next_of(332, kQuiet))
		++published;
	EXPECT_EQ(published, kEach);
	msg_detach_handler(330, count_user);
	msg_detach_handler(331, count_self);
}

// Endpoints that exit or crash without a withdraw: their entries go, so a
// publish reaches the peers behind them and a later owner of the port gets
// only what it asks for.
TEST_F(Module, PeersThatVanishAreForgotten) {
	auto a = std::make_unique<Endpoint>(71);
	auto b = std::make_unique<Endpoint>(72);
	auto c = std::make_unique<Endpoint>(73);
	for (Endpoint *e : {a.get(), b.get(), c.get()})
		ASSERT_EQ(e->announce({500}), 0);
	ASSERT_EQ(msg_send(500, "1", 1), 0);
	for (Endpoint *e : {a.get(), b.get(), c.get()})
		ASSERT_TRUE(e->next_of(500));

	b.reset();  // between the others in the peer list (c, b, a)
	sim::flush_workqueues();
	ASSERT_EQ(msg_send(500, "2", 1), 0);
	EXPECT_TRUE(c->next_of(500));
	EXPECT_TRUE(a->next_of(500));

	c.reset();
	Endpoint successor(73);  // same port, never announced 500
	sim::flush_workqueues();
	ASSERT_EQ(msg_send(500, "3", 1), 0);
	EXPECT_TRUE(a->next_of(500));
	EXPECT_FALSE(successor.next_of(500, kQuiet));

	// A peer that withdrew and then went away: nothing left to drop.
	ASSERT_EQ(a->withdraw(), 0);
	a.reset();
	sim::flush_workqueues();
	EXPECT_EQ(msg_send(500, "4", 1), 0);
}

// A subscriber that stopped reading and one that went away unnoticed (its
// release could not be recorded) stand ahead of two healthy ones in the peer
// list: every publish still reaches the healthy two, and reports a failure.
TEST_F(Module, StalledAndVanishedSubscribersCutNobodyOff) {
	constexpr int kPublishes = 300;
	Endpoint a(81), b(82);
	auto stalled = std::make_unique<Endpoint>(83);
	for (Endpoint *e : {&a, &b, stalled.get()})
		ASSERT_EQ(e->announce({510}), 0);
	stalled->socket().set_rcvbuf(512);
	// The entry of a port whose socket went unnoticed (no socket holds 84).
	const uint32_t id = 510;
	ASSERT_EQ(msg_on_announce(klumo_default_ctx, &id, sizeof id, 84), 0);

	int failed = 0;
	for (uint32_t i = 0; i < kPublishes; ++i)
		failed += msg_send(510, &i, sizeof i) != 0;
	EXPECT_EQ(failed, kPublishes);
	for (Endpoint *e : {&a, &b}) {
		int got = 0;
		for (uint32_t i = 0; i < kPublishes; ++i) {
			auto f = e->next_of(510, kQuiet);
			if (!f)
				break;
			got += f->payload == Bytes(reinterpret_cast<uint8_t *>(&i),
						   reinterpret_cast<uint8_t *>(&i) + 4);
		}
		EXPECT_EQ(got, kPublishes) << "port " << e->port();
	}
	EXPECT_EQ(a.withdraw(), 0);
	EXPECT_EQ(b.withdraw(), 0);
	EXPECT_EQ(stalled->withdraw(), 0);
	msg_on_withdraw(klumo_default_ctx, nullptr, 0, 84);
}

// A subscriber that never reads makes every publish print an error line; the
// captured log keeps the newest lines only, so the memory it holds stays the
// same however long that goes on.
TEST_F(Module, ANeverReadingSubscriberLeavesTheLogBounded) {
	const std::string line = "error:sock_send_netlink return < 0 | error\n";
	Endpoint stalled(85);
	ASSERT_EQ(stalled.announce({511}), 0);
	stalled.socket().set_rcvbuf(256);
	sim::printk_clear();
	const std::size_t cap = sim::printk_capacity();
	for (std::size_t i = 0; i < 2 * cap + 5; ++i)
		msg_send(511, "x", 1);
	kapi_printk("last\n");
	auto lines = sim::printk_lines();
	ASSERT_EQ(lines.size(), cap);
	EXPECT_EQ(lines.back(), "last\n");
	EXPECT_EQ(lines.front(), line);
	EXPECT_EQ(stalled.withdraw(), 0);
}

std::chrono::nanoseconds thread_cpu_time() {
	timespec ts{};
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::mutex g_slow_mu;
std::condition_variable g_slow_cv;
bool g_slow_inside = false, g_slow_release = false;
int slow_handler(msg_ctx *, const void *, uint32_t, uint32_t) {
	std::unique_lock l(g_slow_mu);
	g_slow_inside = true;
	g_slow_cv.notify_all();
	g_slow_cv.wait(l, [] { return g_slow_release; });
	return 0;
}

// Detaching a handler that a user's message is running waits for it asleep,
// under either mutex: with 3.10's, whose unlock any thread may beat the
// woken dispatcher to, a detach that let go and re-took the lock at once
// would both burn a CPU and keep the dispatcher from leaving the entry.
TEST_F(Module, DetachWaitsForARunningHandlerWithoutSpinning) {
	for (sim::MutexMode mode :
	     {sim::MutexMode::Linux310, sim::MutexMode::Handoff, sim::MutexMode::Spinning}) {
		sim::set_mutex_mode(mode);
		g_slow_inside = g_slow_release = false;
		ASSERT_EQ(msg_attach_handler(520, slow_handler), 0);
		Endpoint user;
		std::thread sender([&] { user.send(0, 0, 520); });
		{
			std::unique_lock l(g_slow_mu);
			ASSERT_TRUE(g_slow_cv.wait_for(l, kWait, [] { return g_slow_inside; }));
		}
		std::atomic<bool> done{false};
		std::chrono::nanoseconds cpu{};
		std::thread detacher([&] {
			const auto before = thread_cpu_time();
			EXPECT_EQ(msg_detach_handler(520, slow_handler), 0);
			cpu = thread_cpu_time() - before;
			done = true;
		});
		std::this_thread::sleep_for(4 * kQuiet);
		EXPECT_FALSE(done.load());
		{
			std::lock_guard l(g_slow_mu);
			g_slow_release = true;
		}
		g_slow_cv.notify_all();
		detacher.join();
		sender.join();
		EXPECT_LT(cpu / 1ms, 100) << "ms of CPU while waiting";
	}
	sim::set_mutex_mode(sim::MutexMode::Handoff);
}

std::atomic<int> g_held_calls{0};
int count_held(msg_ctx *, const void *, uint32_t, uint32_t) {
	if (g_held_calls++ == 0)
		slow_handler(nullptr, nullptr, 0, 0);  // holds the queue up
	return 0;
}

// While the queue of frames to itself is held up, a kernel sender that goes
// on fills it to its bound, then sees its frames refused with an error line
// instead of memory taken without end. Everything queued is delivered.
TEST_F(Module, FramesToItselfQueueUpToABound) {
	constexpr int kBound = 1024;
	const std::string full = "queue_to_self():queue full | error\n";
	g_slow_inside = g_slow_release = false;
	g_held_calls = 0;
	ASSERT_EQ(msg_attach_handler(530, count_held), 0);
	ASSERT_EQ(msg_sendto(530, "0", 1, 0), 0);
	{
		std::unique_lock l(g_slow_mu);
		ASSERT_TRUE(g_slow_cv.wait_for(l, kWait, [] { return g_slow_inside; }));
	}
	sim::printk_clear();
	int refused = 0;
	for (int i = 0; i < kBound + 50; ++i)
		refused += msg_sendto(530, "x", 1, 0) != 0;
	EXPECT_EQ(refused, 50);
	EXPECT_EQ(printed_count(full), 50u);
	{
		std::lock_guard l(g_slow_mu);
		g_slow_release = true;
	}
	g_slow_cv.notify_all();
	sim::flush_workqueues();
	EXPECT_EQ(g_held_calls.load(), 1 + kBound);
	ASSERT_EQ(msg_sendto(530, "y", 1, 0), 0);  // room again
	sim::flush_workqueues();
	EXPECT_EQ(g_held_calls.load(), 2 + kBound);
	msg_detach_handler(530, count_held);
}

// The kernel endpoint tells the release notices' group of every user
// socket that went away, so that user endpoints forget it too; an endpoint
// that never joined the group (one that predates the notices) hears nothing.
TEST_F(Module, ReleasedPortsAreAnnouncedToUserEndpoints) {
	Endpoint listener(91, MSG_GROUP_MASK_ALL | MSG_GROUP_RELEASE);
	Endpoint old_style(92);
	auto leaving = std::make_unique<Endpoint>(93);
	ASSERT_EQ(leaving->announce({540}), 0);
	listener.drain();
	old_style.drain();
	leaving.reset();
	sim::flush_workqueues();
	auto f = listener.next_of(MSG_ID_RELEASE);
	ASSERT_TRUE(f);
	EXPECT_EQ(f->sender, 0u);
	EXPECT_EQ(f->group, 4u);
	EXPECT_EQ(f->hdr.src_id, 0u);
	EXPECT_EQ(ids_of(f->payload), (std::vector<uint32_t>{93}));
	EXPECT_FALSE(old_style.next_of(MSG_ID_RELEASE, kQuiet));
	// Only the kernel may send one: a user's goes out as the user's.
	ASSERT_EQ(old_style.send(0, 4, MSG_ID_RELEASE, id_payload({91})), 0);
	auto forged = listener.next_of(MSG_ID_RELEASE);
	ASSERT_TRUE(forged);
	EXPECT_EQ(forged->sender, 92u);
	// With no one listening, a release costs no error line.
	listener.close();
	sim::flush_workqueues();
	sim::printk_clear();
	auto quiet = std::make_unique<Endpoint>(94);
	quiet.reset();
	sim::flush_workqueues();
	EXPECT_TRUE(sim::printk_lines().empty());
}

struct Record {
	uint32_t level, value;
	int32_t time;
	Bytes name, text;
	uint8_t last;
};

Record record_of(const Frame &f) {
	Record r{};
	EXPECT_EQ(f.payload.size(), MSG_LOG_RECORD_SIZE);
	EXPECT_EQ(u32_at(f.raw, 0), 228u);
	if (f.payload.size() != MSG_LOG_RECORD_SIZE)
		return r;
	r.level = u32_at(f.payload, 0);
	r.value = u32_at(f.payload, 4);
	r.time = static_cast<int32_t>(u32_at(f.payload, 8));
	r.name.assign(f.payload.begin() + 12, f.payload.begin() + 44);
	r.text.assign(f.payload.begin() + 44, f.payload.end());
	r.last = f.payload[203];
	return r;
}

// The field as the record must hold it: the text, then zeros to the end.
Bytes field(const std::string &s, std::size_t size) {
	Bytes b(size, 0);
	std::copy(s.begin(), s.end(), b.begin());
	return b;
}

TEST_F(Module, LogRecordsGoToTheLogServiceOnlyWhileSomeoneAnnouncedThem) {
	Endpoint service(MSG_LOG_SERVICE_ID);
	ASSERT_EQ(service.announce({2500}), 0);  // proves itself, announcing no 34
	ASSERT_EQ(msg_push_log(1, "n", 2, "t"), 0);
	EXPECT_FALSE(service.next(kQuiet)) << "nobody announced the log id";

	Endpoint listener;  // any peer's announce opens the log path
	ASSERT_EQ(listener.announce({MSG_ID_LOG}), 0);
	sim::set_clock(kNow + 5);
	const std::string name31(31, 'n'), name40(40, 'N');
	const std::string text158(158, 't'), text200(200, 'T');
	struct Case {
		uint32_t level;
		std::string name, text;
		std::string want_name, want_text;
	};
	const Case cases[] = {
		{0, "mod", "hello 42", "mod", "hello 42"},  // level 0 is not filtered
		{7, "", "", "", ""},
		{2, name31, text158, name31, text158},
		{2, name40, text200, name40.substr(0, 31), text200.substr(0, 158)},
	};
	for (const Case &c : cases) {
		ASSERT_EQ(msg_push_log(c.level, c.name.c_str(), 99, "%s", c.text.c_str()), 0);
		auto f = service.next_of(MSG_ID_LOG);
		ASSERT_TRUE(f) << c.name;
		EXPECT_EQ(f->hdr.dst_id, MSG_LOG_SERVICE_ID);
		EXPECT_EQ(f->sender, 0u);
		const Record r = record_of(*f);
		EXPECT_EQ(r.level, c.level);
		EXPECT_EQ(r.value, 99u);
		EXPECT_EQ(r.time, kNow + 5);
		EXPECT_EQ(r.name, field(c.want_name, 32));
		EXPECT_EQ(r.text, field(c.want_text, 160));
		EXPECT_EQ(r.last, 0);
	}

	// Same arguments, same second: the same bytes.
	ASSERT_EQ(msg_push_log(1, "same", 3, "v=%d", 3), 0);
	ASSERT_EQ(msg_push_log(1, "same", 3, "v=%d", 3), 0);
	auto one = service.next_of(MSG_ID_LOG), two = service.next_of(MSG_ID_LOG);
	ASSERT_TRUE(one && two);
	EXPECT_EQ(one->payload, two->payload);

	EXPECT_EQ(msg_push_log(1, nullptr, 0, "x"), MSG_ERR);
	EXPECT_EQ(msg_push_log(1, "n", 0, nullptr), MSG_ERR);
	EXPECT_FALSE(service.next(kQuiet));
	ASSERT_EQ(listener.withdraw(), 0);
}

// Port 5000 is anyone's to bind: its owner proves on its announce, on its
// own thread, that it may read the kernel's records; the proof ends with
// the port.
TEST_F(Module, OnlyAPrivilegedAnnounceMakesPort5000TheLogService) {
	Endpoint listener;  // some peer wants records
	ASSERT_EQ(listener.announce({MSG_ID_LOG}), 0);
	const sim::Credentials admin{0, true}, capable{1000, true}, nobody{65534, false};
	struct Case {
		const char *what;
		sim::Credentials who;
		int32_t uid;
		bool any;
		bool delivered;
	} cases[] = {
		{"root", admin, -1, false, true},
		{"CAP_NET_ADMIN without root", capable, -1, false, true},
		{"an unprivileged user", nobody, -1, false, false},
		{"the uid named by the parameter", nobody, 65534, false, true},
		{"another uid than the one named", nobody, 1000, false, false},
		{"anyone, when opened to all", nobody, -1, true, true},
	};
	auto record_arrives = [](Endpoint &service) {
		EXPECT_EQ(msg_push_log(1, "n", 2, "t"), 0);
		return bool(service.next_of(MSG_ID_LOG, kQuiet));
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		klumo_log_service_uid = c.uid;
		klumo_log_service_any = c.any;
		sim::set_thread_credentials(c.who);
		Endpoint service(MSG_LOG_SERVICE_ID);
		ASSERT_EQ(service.announce({2500}), 0);
		EXPECT_EQ(record_arrives(service), c.delivered);
		service.close();
		sim::flush_workqueues();
	}
	klumo_log_service_uid = -1;
	klumo_log_service_any = false;

	{
		SCOPED_TRACE("a new owner of the port must prove itself again");
		sim::set_thread_credentials(admin);
		Endpoint first(MSG_LOG_SERVICE_ID);
		ASSERT_EQ(first.announce({2500}), 0);
		ASSERT_TRUE(record_arrives(first));
		first.close();  // no withdraw, no flush: the squatter comes at once
		sim::set_thread_credentials(nobody);
		Endpoint squatter(MSG_LOG_SERVICE_ID);
		EXPECT_FALSE(record_arrives(squatter)) << "silent";
		ASSERT_EQ(squatter.announce({MSG_ID_LOG}), 0);
		EXPECT_FALSE(record_arrives(squatter)) << "announced";
	}
	{
		SCOPED_TRACE("an unprivileged announce on a proven socket ends the trust");
		sim::set_thread_credentials(admin);
		Endpoint service(MSG_LOG_SERVICE_ID);
		ASSERT_EQ(service.announce({2500}), 0);
		ASSERT_TRUE(record_arrives(service));
		sim::set_thread_credentials(nobody);
		ASSERT_EQ(service.announce({2500}), 0);
		EXPECT_FALSE(record_arrives(service));
	}
	sim::set_thread_credentials({static_cast<uint32_t>(geteuid()), true});
	sim::flush_workqueues();
	ASSERT_EQ(listener.withdraw(), 0);
}

// netlink_capable: the writer must be privileged, and so must the socket's
// opener unless the writer named the destination itself: a privileged
// process made to write into an unprivileged one's socket (a setuid
// program's stdout) proves nothing. Only a frame that verifies decides,
// either way.
TEST_F(Module, TheLogServicesOpenerAndWriterMustBothProveIt) {
	Endpoint listener;
	ASSERT_EQ(listener.announce({MSG_ID_LOG}), 0);
	const sim::Credentials admin{0, true}, nobody{65534, false};
	auto record_arrives = [](Endpoint &service) {
		EXPECT_EQ(msg_push_log(1, "n", 2, "t"), 0);
		return bool(service.next_of(MSG_ID_LOG, kQuiet));
	};
	auto corrupt_announce = [](Endpoint &e) {
		Bytes f = frame(e.port(), 0, MSG_ID_ANNOUNCE, id_payload({2500}));
		f.back() ^= 1;  // the checksum no longer holds
		const Bytes m = nl_message(f, e.port());
		return e.socket().send(0, 1, m.data(), m.size());
	};
	struct Case {
		const char *what;
		sim::Credentials opener, writer;
		bool addressed;  // sent to an address, not written
		int32_t uid;
		bool delivered;
	} cases[] = {
		{"privileged writer, unprivileged opener", nobody, admin, false, -1, false},
		{"privileged sender naming the kernel", nobody, admin, true, -1, true},
		{"unprivileged writer, privileged opener", admin, nobody, false, -1, false},
		{"unprivileged sender, privileged opener", admin, nobody, true, -1, false},
		{"both privileged", admin, admin, false, -1, true},
		{"the trusted uid writing into another's socket",
		 {1000, false},
		 nobody,
		 false,
		 65534,
		 false},
		{"the trusted uid's own socket", nobody, nobody, false, 65534, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		klumo_log_service_uid = c.uid;
		sim::set_thread_credentials(c.opener);
		Endpoint service(MSG_LOG_SERVICE_ID);
		sim::set_thread_credentials(c.writer);
		const Bytes m = nl_message(
			frame(MSG_LOG_SERVICE_ID, 0, MSG_ID_ANNOUNCE, id_payload({2500})),
			MSG_LOG_SERVICE_ID);
		ASSERT_EQ(c.addressed ? service.socket().send(0, 0, m.data(), m.size())
				      : service.socket().write(m.data(), m.size()),
			  0);
		EXPECT_EQ(record_arrives(service), c.delivered);
		service.close();
		sim::flush_workqueues();
	}
	klumo_log_service_uid = -1;
	{
		SCOPED_TRACE("a corrupt announce neither grants nor ends the trust");
		sim::set_thread_credentials(admin);
		Endpoint service(MSG_LOG_SERVICE_ID);
		ASSERT_EQ(corrupt_announce(service), 0);
		EXPECT_FALSE(record_arrives(service)) << "granted";
		ASSERT_EQ(service.announce({2500}), 0);
		ASSERT_TRUE(record_arrives(service));
		sim::set_thread_credentials(nobody);
		ASSERT_EQ(corrupt_announce(service), 0);
		EXPECT_TRUE(record_arrives(service)) << "ended";
		sim::set_thread_credentials(admin);
	}
	sim::set_thread_credentials({static_cast<uint32_t>(geteuid()), true});
	sim::flush_workqueues();
	ASSERT_EQ(listener.withdraw(), 0);
}

// Linux frees a port before it runs the release notifier. A process that
// binds 5000 in that window is not the socket that proved itself, and gets
// no record, before the notice or after.
TEST_F(Module, TheLogServicesTrustIsNotInheritedThroughTheReleaseWindow) {
	Endpoint listener;
	ASSERT_EQ(listener.announce({MSG_ID_LOG}), 0);
	sim::set_thread_credentials({0, true});
	auto service = std::make_unique<Endpoint>(MSG_LOG_SERVICE_ID);
	ASSERT_EQ(service->announce({2500}), 0);
	ASSERT_EQ(msg_push_log(1, "n", 2, "t"), 0);
	ASSERT_TRUE(service->next_of(MSG_ID_LOG));
	sim::hold_releases(true);
	service.reset();
	sim::set_thread_credentials({65534, false});
	Endpoint squatter(MSG_LOG_SERVICE_ID);
	EXPECT_EQ(msg_push_log(1, "n", 2, "t"), 0);
	EXPECT_FALSE(squatter.next_of(MSG_ID_LOG, kQuiet)) << "in the window";
	ASSERT_EQ(squatter.announce({MSG_ID_LOG}), 0);
	EXPECT_EQ(msg_push_log(1, "n", 2, "t"), 0);
	EXPECT_FALSE(squatter.next_of(MSG_ID_LOG, kQuiet)) << "announced in the window";
	sim::hold_releases(false);
	EXPECT_EQ(sim::run_held_releases(), 1u);
	sim::flush_workqueues();
	EXPECT_EQ(msg_push_log(1, "n", 2, "t"), 0);
	EXPECT_FALSE(squatter.next_of(MSG_ID_LOG, kQuiet)) << "after the notice";
	sim::set_thread_credentials({static_cast<uint32_t>(geteuid()), true});
	ASSERT_EQ(squatter.withdraw(), 0);
	ASSERT_EQ(listener.withdraw(), 0);
}

// A release the notifier had no memory for leaves no dead port behind: the
// kernel endpoint drops every entry and asks the bus again, and the live
// endpoints' answers bring theirs back. The dead port's next owner, which
// announced nothing, is sent nothing.
TEST_F(Module, AReleaseThatCouldNotBeRecordedLeavesNoDeadEntry) {
	constexpr uint32_t kId = 546;
	Endpoint live(97);
	auto gone = std::make_unique<Endpoint>(98);
	ASSERT_EQ(live.announce({kId}), 0);
	ASSERT_EQ(gone->announce({kId}), 0);
	sim::flush_workqueues();
	live.drain();
	sim::fail(sim::Fault::Alloc, 0);
	gone.reset();
	sim::flush_workqueues();
	sim::clear_faults();
	EXPECT_TRUE(printed("netlink release: out of memory | error\n"));
	auto query = live.next_of(MSG_ID_QUERY);
	ASSERT_TRUE(query) << "the bus was not asked again";
	EXPECT_EQ(query->sender, 0u);
	EXPECT_EQ(query->group, 3u);
	ASSERT_EQ(live.send(0, 0, MSG_ID_ANNOUNCE, id_payload({kId})), 0);
	Endpoint successor(98);
	ASSERT_EQ(msg_send(kId, "p", 1), 0);
	EXPECT_TRUE(live.next_of(kId));
	EXPECT_FALSE(successor.next_of(kId, kQuiet)) << "a frame to the dead port's next owner";
	ASSERT_EQ(live.withdraw(), 0);
}

// A port's new owner announces before or after the old owner's release
// notice runs, and the notice's copies reach the owner and a third peer in
// either order, the owner re-announcing on its copy. In every order the
// kernel endpoint ends up publishing to the new owner, even one that never
// listens to notices: the kernel asks the port after the drop.
TEST_F(Module, ANewOwnersEntryComesBackInEveryOrder) {
	constexpr uint32_t kPort = 95;
	constexpr uint32_t kId = 545;
	for (bool announce_first : {true, false})
		for (bool owner_first : {true, false})
			for (bool owner_listens : {true, false}) {
				SCOPED_TRACE(::testing::Message()
					     << "announce first " << announce_first
					     << ", owner's copy first " << owner_first
					     << ", owner listens " << owner_listens);
				Endpoint third(96, MSG_GROUP_MASK_ALL | MSG_GROUP_RELEASE);
				auto old = std::make_unique<Endpoint>(kPort);
				ASSERT_EQ(old->announce({kId}), 0);
				sim::flush_workqueues();
				sim::hold_releases(true);
				sim::hold_group(4, true);
				old.reset();
				Endpoint owner(kPort,
					       MSG_GROUP_MASK_ALL |
						       (owner_listens ? MSG_GROUP_RELEASE : 0));
				auto notice = [] {
					sim::hold_releases(false);
					EXPECT_EQ(sim::run_held_releases(), 1u);
					sim::flush_workqueues();
				};
				if (!announce_first)
					notice();
				ASSERT_EQ(owner.announce({kId}), 0);
				if (announce_first)
					notice();
				// The owner, as an endpoint does: answers a query, and
				// announces again when a notice names it.
				auto serve_owner = [&] {
					while (auto f = owner.next(kQuiet)) {
						if (f->hdr.msg_id == MSG_ID_QUERY) {
							ASSERT_EQ(owner.send(f->sender, 0,
									     MSG_ID_ANNOUNCE,
									     id_payload({kId})),
								  0);
						}
						if (f->hdr.msg_id == MSG_ID_RELEASE &&
						    ids_of(f->payload) ==
							    std::vector<uint32_t>{kPort}) {
							ASSERT_EQ(owner.announce({kId}), 0);
						}
					}
				};
				const uint32_t first = owner_first ? kPort : 96,
					       second = owner_first ? 96 : kPort;
				for (uint32_t member : {first, second}) {
					if (member == kPort && !owner_listens)
						continue;
					EXPECT_EQ(sim::deliver_held(member), 0) << member;
					if (member == kPort)
						serve_owner();
				}
				sim::hold_group(4, false);
				serve_owner();
				sim::flush_workqueues();
				owner.drain();
				ASSERT_EQ(msg_send(kId, "p", 1), 0);
				EXPECT_TRUE(owner.next_of(kId)) << "the kernel lost the new owner";
				ASSERT_EQ(owner.withdraw(), 0);
				sim::flush_workqueues();
			}
}

TEST_F(Module, DebugFiltersOnTheThresholdAndWritesNothing) {
	Endpoint service(MSG_LOG_SERVICE_ID);
	ASSERT_EQ(service.announce({MSG_ID_LOG}), 0);
	sim::printk_clear();
	EXPECT_EQ(msg_log_level, 2u);
	for (uint32_t level : {0u, 1u, 2u, 3u, 0xffffffffu})
		EXPECT_EQ(msg_debug(level, "d", 0, "x %d", 1), 0) << level;
	EXPECT_EQ(msg_debug(2, nullptr, 0, "x"), MSG_ERR);
	EXPECT_EQ(msg_debug(2, "d", 0, nullptr), MSG_ERR);

	EXPECT_EQ(msg_set_log_level(3), -1);
	EXPECT_EQ(msg_log_level, 2u);
	EXPECT_EQ(msg_set_log_level(0), 0);
	EXPECT_EQ(msg_log_level, 0u);
	EXPECT_EQ(msg_debug(0, "d", 0, "x"), 0);
	EXPECT_EQ(msg_set_log_level(2), 0);

	EXPECT_TRUE(sim::printk_lines().empty());
	EXPECT_FALSE(service.next(kQuiet));
	ASSERT_EQ(service.withdraw(), 0);
}

TEST(Time, KTimeReadsTheClockOnlyWithSomewhereToStoreIt) {
	sim::set_clock(0x1'2345'6789);  // the device's time type has 32 bits
	EXPECT_EQ(k_time(nullptr), 0);
	int32_t t = 0;
	EXPECT_EQ(k_time(&t), 0x23456789);
	EXPECT_EQ(t, 0x23456789);
	sim::set_clock(kNow);
}

TEST(Time, LocalTimeIsUtcPlusEightHoursInUnsigned32BitSeconds) {
	struct Case {
		int32_t t;
		std::vector<int32_t> tm;
	};
	const Case cases[] = {
		{0, {0, 0, 8, 1, 0, 70}},
		{57600, {0, 0, 0, 2, 0, 70}},
		{-28800, {0, 0, 0, 1, 0, 70}},
		{-1, {59, 59, 7, 1, 0, 70}},
		{2147483647, {7, 14, 11, 19, 0, 138}},
		{951753600, {0, 0, 0, 29, 1, 100}},
	};
	for (const Case &c : cases) {
		int32_t out[8] = {-9, -9, -9, -9, -9, -9, -9, -9};
		EXPECT_EQ(k_localtime(&c.t, out), out);
		EXPECT_EQ(std::vector<int32_t>(out, out + 6), c.tm) << c.t;
		EXPECT_EQ(out[6], -9) << "only six fields are written";
	}
	int32_t out[6] = {1, 2, 3, 4, 5, 6};
	const int32_t t = 0;
	EXPECT_EQ(k_localtime(nullptr, out), nullptr);
	EXPECT_EQ(k_localtime(&t, nullptr), nullptr);
	EXPECT_EQ(std::vector<int32_t>(out, out + 6), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
}

// Last: unload. It says nothing on the bus, the socket goes, and everything
// the module took is given back: the endpoint with its handlers and peers,
// its mutexes, and the frames and releases still waiting.
TEST_F(Module, UnloadSendsNothingAndFreesEverything) {
	Endpoint user;
	ASSERT_EQ(user.announce({600}), 0);
	ASSERT_EQ(msg_attach_handler(601, record), 0);  // left attached
	auto gone = std::make_unique<Endpoint>(95);
	ASSERT_EQ(gone->announce({600}), 0);
	g_observer->drain();  // the announces reached it as a group member
	user.drain();
	ASSERT_EQ(msg_sendto(601, "late", 4, 0), 0);  // queued to itself
	gone.reset();
	sim::printk_clear();
	klumo_exit();
	g_unloaded = true;
	sim::flush_workqueues();
	EXPECT_FALSE(g_observer->next(kQuiet));
	EXPECT_FALSE(user.next(kQuiet));
	EXPECT_EQ(klumo_default_ctx, nullptr);
	EXPECT_EQ(user.send(0, 0, 600), -ECONNREFUSED);
	EXPECT_EQ(msg_send(600, "x", 1), MSG_ERR);
	EXPECT_EQ(msg_push_log(1, "n", 0, "t"), -1);
	klumo_exit();  // already unloaded: nothing happens
	EXPECT_EQ(sim::skbs_live(), 0u);
	EXPECT_EQ(sim::allocations_live(), 0u);
	EXPECT_EQ(sim::mutexes_live(), 0u);
	EXPECT_TRUE(sim::printk_lines().empty());
}

}  // namespace
