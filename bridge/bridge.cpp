/*
 * Bridges a local klumo message bus and an MQTT broker in both directions. Bus handlers turn
 * telemetry and log records into queued messages, which pump() hands to the link while a window of
 * unconfirmed ones has room. MQTT calls arrive through on_call(), wait in calls_, go out to the
 * bus from send_ready(), and end in an answer, an error or a timeout. run() starts the link once,
 * then opens the bus again each time it goes away, with serve() as the loop in between. mu_ guards
 * the state that the link callbacks and the bus loop share, and an eventfd lets a callback cut the
 * loop's poll short.
 */
#include "bridge.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

#include <klumo/klumo.h>

#include "calls.h"
#include "envelope.h"
#include "link.h"
#include "queue.h"
#include "secret.h"

namespace klumo::bridge {

namespace {

// Monotonic, so deadlines hold when the wall clock is set. 12 s and 345678901 ns give 12345.
int64_t now_ms() {
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

timespec wall() {
	timespec t;
	clock_gettime(CLOCK_REALTIME, &t);
	return t;
}

// Keeps a reference to the Config, which must outlive it. link_.publish() is called with mu_ held
// and the link callbacks lock mu_ too; std::mutex is not recursive, so Link must not run those
// callbacks from inside publish().
class Bridge {
public:
	// Member order matters: link_ is built from device_ and offline(), which reads c_ and device_,
	// so both must be declared before it. The parameter has been moved from by then, hence device_
	// in the later initialisers.
	Bridge(const Config &c, std::string device)
	    : c_(c), device_(std::move(device)), queue_(c.queue), calls_(c.pending),
	      link_(c, c.client_id.empty() ? "klumo-bridge-" + device_ : c.client_id,
		    status_topic(c, device_), offline()) {
		wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	}
	~Bridge() {
		if (wake_fd_ >= 0)
			close(wake_fd_);
	}
	int run(int sigfd, int retry_max_ms, const Credentials *cred);

private:
	std::string offline() const {
		Status s;
		s.device = device_;
		return status_json(c_, s);
	}
	// Makes poll() in serve() return. Wakes add up in the eventfd counter, so several before the
	// next read cost one pass. The write can fail only for a full counter, which already reads as
	// ready, so its result is not needed.
	void wake() {
		uint64_t one = 1;
		ssize_t w = write(wake_fd_, &one, sizeof one);
		(void)w;
	}
	bool attach_all(msg_ctx *ep);
	void serve(msg_ctx *ep, int sigfd, bool *stopping);
	// Under mu_.
	void pump();
	void answer_ok(const PendingCall &pc, uint32_t sender, const void *p, size_t n);
	void answer_error(CallError e, const std::string &detail, const Call *call,
			  const std::string &response_topic, const std::string *correlation);
	void publish_status(msg_ctx *ep);
	void send_ready(msg_ctx *ep);

	static void on_telemetry(void *arg, msg_ctx *, uint32_t id, const void *p, uint32_t n,
				 uint32_t sender);
	static void on_log(void *arg, msg_ctx *, uint32_t id, const void *p, uint32_t n,
			   uint32_t sender);
	static void on_reply(void *arg, msg_ctx *, uint32_t id, const void *p, uint32_t n,
			     uint32_t sender);
	static void on_refused(void *arg, msg_ctx *, const msg_refused *r);
	void on_call(const Incoming &in);

	const Config &c_;
	std::string device_;
	std::mutex mu_;
	Queue queue_;
	// Messages pump() has given to the link and not yet seen confirmed; pump() stops at c_.window.
	uint32_t handed_ = 0;
	bool connected_ = false;
	// Forces the next publish_status() to send even if nothing changed; cleared only once the link
	// has taken the message.
	bool status_due_ = false;
	bool bus_up_ = false;
	// The drop total at the last "drained" line. A total that differs from it starts a new round
	// of reporting.
	uint64_t reported_drops_ = 0;
	bool dropping_ = false;
	Calls calls_;
	uint64_t seq_ = 0;
	Link link_;
	int wake_fd_ = -1;
	std::vector<uint32_t> last_peers_;
	// No real count to begin with, so the first comparison in publish_status() sees a change.
	uint64_t last_dropped_ = UINT64_MAX;
};

// With a window of 2 and five messages queued, two go out and three wait; each confirmation then
// calls pump() again and frees a place for one more.
void Bridge::pump() {
	while (connected_ && handed_ < c_.window && !queue_.empty()) {
		Outgoing m = queue_.pop();
		Properties props;
		props.user = {{"sender", std::to_string(m.sender)}, {"time", iso_time(m.when)}};
		if (m.json)
			props.content_type = "application/json";
		if (link_.publish(m.topic, m.payload, c_.qos, false, props, nullptr) != 0) {
			// The message goes back to the queue instead of being lost, and the next pump() tries
			// it again.
			queue_.unpop(std::move(m));
			return;
		}
		++handed_;
	}
	// Said when dropping starts and when the queue is empty again, not
	// once a message: a long outage would fill the journal.
	if (queue_.dropped() != reported_drops_ && !dropping_) {
		std::fprintf(stderr,
			     "klumo-bridge: telemetry queue full (%u): dropping the oldest\n",
			     c_.queue);
		dropping_ = true;
	}
	if (dropping_ && queue_.empty()) {
		std::fprintf(
			stderr,
			"klumo-bridge: telemetry queue drained: %llu message(s) dropped so far\n",
			static_cast<unsigned long long>(queue_.dropped()));
		reported_drops_ = queue_.dropped();
		dropping_ = false;
	}
}

// Runs for each exported message id. The payload is copied because the message may sit in the
// queue long after this handler returns, and the time is taken here so that it tells of arrival,
// not of sending.
void Bridge::on_telemetry(void *arg, msg_ctx *, uint32_t id, const void *p, uint32_t n,
			  uint32_t sender) {
	auto *b = static_cast<Bridge *>(arg);
	Outgoing m;
	m.topic = telemetry_topic(b->c_, b->device_, id);
	if (m.topic.empty())
		return;
	m.sender = sender;
	m.when = wall();
	if (b->c_.envelope == Envelope::json) {
		m.payload = telemetry_json(b->device_, id, sender, m.when, p, n);
		m.json = true;
	} else {
		m.payload.assign(static_cast<const char *>(p), n);
	}
	std::lock_guard<std::mutex> g(b->mu_);
	b->queue_.push(std::move(m));
	b->pump();
}

void Bridge::on_log(void *arg, msg_ctx *, uint32_t, const void *p, uint32_t n, uint32_t sender) {
	auto *b = static_cast<Bridge *>(arg);
	Outgoing m;
	m.payload = log_json(b->device_, sender, p, n);
	if (m.payload.empty()) {
		std::fprintf(stderr,
			     "klumo-bridge: dropped a log record of %u bytes from endpoint %u\n", n,
			     sender);
		return;
	}
	m.topic = log_topic(b->c_, b->device_);
	m.sender = sender;
	m.when = wall();
	m.json = true;
	std::lock_guard<std::mutex> g(b->mu_);
	b->queue_.push(std::move(m));
	b->pump();
}

// Goes straight to the link, past queue_, so an answer does not wait behind telemetry. Called
// under mu_.
void Bridge::answer_ok(const PendingCall &pc, uint32_t sender, const void *p, size_t n) {
	timespec when = wall();
	Properties props;
	props.user = {
		{"status", "ok"}, {"sender", std::to_string(sender)}, {"time", iso_time(when)}};
	props.correlation = pc.has_correlation ? &pc.correlation : nullptr;
	std::string payload;
	// MQTT 3.1.1 has no properties to carry status, sender and time, so there the answer is JSON
	// even when the envelope is raw.
	if (!link_.v5() || c_.envelope == Envelope::json) {
		payload = reply_json(pc.call.endpoint, pc.call.id, pc.call.reply, when, p, n);
		props.content_type = "application/json";
	} else {
		payload.assign(static_cast<const char *>(p), n);
	}
	link_.publish(pc.response_topic, payload, c_.qos, false, props, nullptr);
}

void Bridge::answer_error(CallError e, const std::string &detail, const Call *call,
			  const std::string &response_topic, const std::string *correlation) {
	Properties props;
	props.user = {{"status", call_error_name(e)}};
	props.content_type = "application/json";
	props.correlation = correlation;
	link_.publish(response_topic, error_json(e, detail, call), c_.qos, false, props, nullptr);
}

// Matches a reply to its call by sender and message id; one that no pending call waits for is
// ignored.
void Bridge::on_reply(void *arg, msg_ctx *, uint32_t id, const void *p, uint32_t n,
		      uint32_t sender) {
	auto *b = static_cast<Bridge *>(arg);
	std::lock_guard<std::mutex> g(b->mu_);
	if (std::optional<PendingCall> pc = b->calls_.answer(sender, id)) {
		b->answer_ok(*pc, sender, p, n);
		b->wake();  // the next call for this endpoint may go
	}
}

// The kernel's access policy refused the bridge's user a call, or an
// announce: the call is answered now, not at its timeout.
void Bridge::on_refused(void *arg, msg_ctx *, const msg_refused *r) {
	auto *b = static_cast<Bridge *>(arg);
	if (r->what == MSG_REFUSED_RECEIVE) {
		std::fprintf(stderr,
			     "klumo-bridge: the bus's access policy refuses this user message %u: "
			     "the kernel's publishes of it do not reach the bridge\n",
			     r->msg_id);
		return;
	}
	if (r->what != MSG_REFUSED_CALL)
		return;
	std::lock_guard<std::mutex> g(b->mu_);
	// The refusal names only the message, so the call is looked up as one made to the kernel's
	// endpoint.
	if (std::optional<PendingCall> pc = b->calls_.refused(MSG_KERNEL_ID, r->msg_id)) {
		b->answer_error(CallError::refused,
				"the bus's access policy refuses this bridge's user the call of "
				"message " +
					std::to_string(r->msg_id) + " (" + klumo_strerror(r->code) +
					")",
				&pc->call, pc->response_topic,
				pc->has_correlation ? &pc->correlation : nullptr);
		b->wake();  // the next call for the kernel may go
	}
}

// Checks a call, then either answers it at once with an error or parks it in calls_. It never
// sends to the bus itself: serve() does that after the wake.
void Bridge::on_call(const Incoming &in) {
	Call call = route_call(c_, device_, in.topic, in.payload.size());
	std::string response = in.response_topic;
	// A response topic is used only on MQTT 5; otherwise the answer goes to a topic made from
	// endpoint and message id. A malformed call has neither to rely on, so it gets the fixed error
	// topic.
	if (response.empty() || !link_.v5())
		response = call.error == CallError::malformed
				   ? device_topic(c_, device_) + "/reply/error"
				   : reply_topic(c_, device_, call.endpoint, call.id);
	const std::string *corr = in.has_correlation ? &in.correlation : nullptr;
	std::lock_guard<std::mutex> g(mu_);
	if (call.error != CallError::none) {
		answer_error(call.error, call.detail,
			     call.error == CallError::malformed ? nullptr : &call, response, corr);
		return;
	}
	if (!bus_up_) {
		answer_error(CallError::offline, "the bridge is not on the bus", &call, response,
			     corr);
		return;
	}
	PendingCall pc;
	pc.seq = ++seq_;
	pc.call = call;
	pc.payload = in.payload;
	pc.response_topic = response;
	pc.correlation = in.correlation;
	pc.has_correlation = in.has_correlation;
	// The time runs from acceptance, so waiting for a turn at a busy endpoint counts too: a 500 ms
	// call taken at 10000 expires at 10500.
	pc.deadline_ms = now_ms() + call.timeout_ms;
	// pc has been moved from here, so the busy answer uses the local call, response and corr.
	if (!calls_.add(std::move(pc))) {
		answer_error(CallError::busy,
			     std::to_string(c_.pending) +
				     " calls are in progress already; try again later",
			     &call, response, corr);
		return;
	}
	wake();
}

// Asks again after each batch, because a failed send or a call without a reply finishes on the
// spot and may let the next one go. Calls that expect a reply stay in calls_ until on_reply(),
// on_refused(), expiry or the drain in run().
void Bridge::send_ready(msg_ctx *ep) {
	std::lock_guard<std::mutex> g(mu_);
	for (;;) {
		std::vector<PendingCall> ready = calls_.take_ready();
		if (ready.empty())
			return;
		for (PendingCall &pc : ready) {
			int rc = msg_ctx_sendto(ep, pc.call.id, pc.payload.data(),
						static_cast<uint32_t>(pc.payload.size()),
						pc.call.endpoint);
			if (rc != 0) {
				calls_.remove(pc.seq);
				answer_error(CallError::refused,
					     std::string("the bus refused the message: ") +
						     klumo_strerror(rc),
					     &pc.call, pc.response_topic,
					     pc.has_correlation ? &pc.correlation : nullptr);
			} else if (pc.call.reply == 0) {
				// Reply id 0 means none is expected: a successful send is the whole result,
				// answered with an empty payload.
				calls_.remove(pc.seq);
				answer_ok(pc, pc.call.endpoint, "", 0);
			}
		}
	}
}

// Sends the retained status, but only while connected and when it is due or the peers or drop
// count changed. A null ep means no bus: the bridge is reported online with bus "none" and no
// peers.
void Bridge::publish_status(msg_ctx *ep) {
	std::vector<uint32_t> words;
	if (ep != nullptr) {
		int need = klumo_peer_table(ep, nullptr, 0);
		// The table can grow between the sizing call and the copy. If 12 words were expected and
		// 15 are now needed, the loop resizes to 15 and reads again; a negative result leaves the
		// list empty.
		while (need > 0) {
			words.resize(static_cast<size_t>(need));
			int got = klumo_peer_table(ep, words.data(),
						   static_cast<uint32_t>(words.size()));
			if (got <= need) {
				words.resize(static_cast<size_t>(got < 0 ? 0 : got));
				break;
			}
			need = got;
		}
	}
	std::lock_guard<std::mutex> g(mu_);
	if (!connected_)
		return;
	if (!status_due_ && words == last_peers_ && queue_.dropped() == last_dropped_)
		return;
	Status s;
	s.online = true;
	s.device = device_;
	s.bus = ep != nullptr ? klumo_backend(ep) : "none";
	s.endpoint = ep != nullptr ? klumo_id(ep) : 0;
	s.protocol = link_.v5() ? "5" : "3.1.1";
	s.dropped = queue_.dropped();
	s.peers = peers_of(words.data(), words.size());
	if (link_.publish(status_topic(c_, device_), status_json(c_, s), 1, true, Properties{},
			  nullptr) == 0) {
		status_due_ = false;
		last_peers_ = words;
		last_dropped_ = queue_.dropped();
	}
}

bool Bridge::attach_all(msg_ctx *ep) {
	klumo_on_refused(ep, on_refused, this);
	for (uint32_t id : c_.exports)
		if (klumo_attach(ep, id, on_telemetry, this, nullptr) != 0)
			return false;
	if (c_.log && klumo_attach(ep, MSG_ID_LOG, on_log, this, nullptr) != 0)
		return false;
	// Several commands may share a reply id, so each id is attached once. Commands with reply 0
	// wait for nothing.
	std::vector<uint32_t> replies;
	for (const Command &cmd : c_.commands)
		if (cmd.reply != 0 &&
		    std::find(replies.begin(), replies.end(), cmd.reply) == replies.end()) {
			replies.push_back(cmd.reply);
			if (klumo_attach(ep, cmd.reply, on_reply, this, nullptr) != 0)
				return false;
		}
	return true;
}

// One pass expires calls, sends ready ones, refreshes the status and then polls. Returns when a
// signal arrives or poll fails, with *stopping set, or when the bus goes away, with it left alone
// so that run() reopens the bus.
void Bridge::serve(msg_ctx *ep, int sigfd, bool *stopping) {
	int64_t next_status = 0;
	for (;;) {
		int64_t now = now_ms();
		int64_t deadline;
		{
			std::lock_guard<std::mutex> g(mu_);
			for (PendingCall &pc : calls_.expire(now))
				answer_error(CallError::timeout,
					     "no reply " + std::to_string(pc.call.reply) +
						     " from endpoint " +
						     std::to_string(pc.call.endpoint) + " within " +
						     std::to_string(pc.call.timeout_ms) + " ms",
					     &pc.call, pc.response_topic,
					     pc.has_correlation ? &pc.correlation : nullptr);
			deadline = calls_.next_deadline();
		}
		send_ready(ep);
		if (now >= next_status) {
			publish_status(ep);
			next_status = now + 1000;
		}
		// next_status is at most 1000 ms ahead, so the poll never sleeps longer than that and the
		// cast to int cannot overflow. A deadline already past gives 0.
		int64_t until = deadline < next_status ? deadline : next_status;
		int timeout = until <= now ? 0 : static_cast<int>(until - now);
		pollfd p[3] = {
			{klumo_fd(ep), POLLIN, 0}, {sigfd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
		if (poll(p, 3, timeout) < 0) {
			if (errno == EINTR)
				continue;
			std::perror("klumo-bridge: poll");
			*stopping = true;
			return;
		}
		if (p[1].revents != 0) {
			*stopping = true;
			return;
		}
		if (p[2].revents != 0) {
			uint64_t v;
			// Reading resets the counter; without it the descriptor would stay readable and the
			// loop would spin.
			ssize_t r = read(wake_fd_, &v, sizeof v);
			(void)r;
			std::lock_guard<std::mutex> g(mu_);
			// Makes the next pass publish at once instead of at the next one-second tick.
			if (status_due_)
				next_status = 0;
		}
		// A failed dispatch is folded into POLLERR, so it leaves by the same path as a hangup.
		if ((p[0].revents & POLLIN) != 0 && klumo_dispatch(ep) < 0)
			p[0].revents |= POLLERR;
		if ((p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
			std::fprintf(stderr, "klumo-bridge: the bus went away\n");
			return;
		}
	}
}

int Bridge::run(int sigfd, int retry_max_ms, const Credentials *cred) {
	Link::Events ev;
	ev.connected = [this](bool) {
		link_.subscribe(call_filter(c_, device_), 1);
		std::lock_guard<std::mutex> g(mu_);
		connected_ = true;
		if (c_.qos == 0)
			handed_ = 0;  // unsent QoS 0 messages do not survive a reconnect
		status_due_ = true;
		pump();
		wake();
	};
	ev.lost = [this] {
		std::lock_guard<std::mutex> g(mu_);
		connected_ = false;
	};
	ev.published = [this](int) {
		std::lock_guard<std::mutex> g(mu_);
		// handed_ is unsigned, and a confirmation can come in after the reset to 0 on connect;
		// without the test it would wrap and stop pump() for good.
		if (handed_ > 0)
			--handed_;
		pump();
	};
	ev.message = [this](const Incoming &in) { on_call(in); };
	std::string error;
	if (wake_fd_ < 0 || !link_.start(cred, std::move(ev), &error)) {
		std::fprintf(stderr, "klumo-bridge: %s\n", error.c_str());
		return 1;
	}

	int wait_ms = 100, last_error = 0;
	bool stopping = false;
	while (!stopping) {
		msg_ctx *ep = klumo_open(c_.endpoint);
		if (ep == nullptr) {
			if (errno != last_error)
				std::fprintf(stderr,
					     "klumo-bridge: no bus (%s); trying again, every %d ms "
					     "at most\n",
					     std::strerror(errno), retry_max_ms);
			last_error = errno;
			publish_status(nullptr);  // online, on no bus yet
			pollfd p{sigfd, POLLIN, 0};
			// Sleeps between attempts but ends at once on a signal. With a limit of 1000 the waits
			// are 100, 200, 400, 800, then 1000 ms.
			if (poll(&p, 1, wait_ms) > 0)
				break;
			wait_ms = wait_ms * 2 > retry_max_ms ? retry_max_ms : wait_ms * 2;
			continue;
		}
		if (!attach_all(ep)) {
			std::fprintf(stderr, "klumo-bridge: the bus refused a handler\n");
			klumo_close(ep);
			link_.stop();
			return 1;
		}
		// The bus is open, so a later loss starts again from the short wait and is logged anew.
		wait_ms = 100;
		last_error = 0;
		std::fprintf(stderr, "klumo-bridge: endpoint %u on the %s bus, device %s\n",
			     klumo_id(ep), klumo_backend(ep), device_.c_str());
		{
			std::lock_guard<std::mutex> g(mu_);
			bus_up_ = true;
			status_due_ = true;
		}
		serve(ep, sigfd, &stopping);
		{
			std::lock_guard<std::mutex> g(mu_);
			bus_up_ = false;
			// Callers still waiting are told now, since their replies cannot come over a closed
			// endpoint. bus_up_ is cleared under the same lock, so no call can slip in between.
			for (PendingCall &pc : calls_.drain())
				answer_error(CallError::offline,
					     "the bridge left the bus before the reply came",
					     &pc.call, pc.response_topic,
					     pc.has_correlation ? &pc.correlation : nullptr);
			status_due_ = true;
		}
		if (!stopping)
			publish_status(nullptr);
		klumo_close(ep);
	}
	link_.stop();
	std::lock_guard<std::mutex> g(mu_);
	std::fprintf(stderr, "klumo-bridge: stopped; %llu message(s) dropped, %zu still queued\n",
		     static_cast<unsigned long long>(queue_.dropped()), queue_.size());
	return 0;
}

}  // namespace

// The name becomes one level of MQTT topics, so the separator and the wildcards are replaced:
// "lab/arm#2" becomes "lab_arm_2". A missing or empty host name gives "device".
std::string default_device() {
	char host[256] = {0};
	// One byte is held back so that a truncated name still ends in a zero.
	if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
		return "device";
	std::string d = host;
	for (char &ch : d)
		if (ch == '/' || ch == '+' || ch == '#')
			ch = '_';
	return d;
}

// Reads the credentials and checks the key file before touching signals or the network, so a bad
// setup ends early with 1.
int run_bridge(const Config &c, const std::string &device, int retry_max_ms) {
	std::unique_ptr<Credentials> cred;
	std::string error;
	if (!c.credentials.empty()) {
		cred = std::make_unique<Credentials>();
		if (!read_credentials(c.credentials, cred.get(), &error)) {
			std::fprintf(stderr, "klumo-bridge: %s\n", error.c_str());
			return 1;
		}
	}
	if (!c.key.empty() && !check_private(c.key, &error)) {
		std::fprintf(stderr, "klumo-bridge: %s\n", error.c_str());
		return 1;
	}
	sigset_t sigs;
	sigemptyset(&sigs);
	sigaddset(&sigs, SIGTERM);
	sigaddset(&sigs, SIGINT);
	// Blocked signals are left for signalfd instead of killing the process. This comes before the
	// Bridge exists because threads started later inherit the mask.
	sigprocmask(SIG_BLOCK, &sigs, nullptr);
	// A write to a closed socket then fails with EPIPE instead of ending the process.
	std::signal(SIGPIPE, SIG_IGN);
	int sigfd = signalfd(-1, &sigs, SFD_CLOEXEC);
	if (sigfd < 0) {
		std::perror("klumo-bridge: signalfd");
		return 1;
	}
	Bridge b(c, device);
	int status = b.run(sigfd, retry_max_ms, cred.get());
	close(sigfd);
	return status;
}

}  // namespace klumo::bridge
