// User-space endpoints built on libklumo's netlink backend, on a real
// kernel with klumo.ko and the test peer module loaded: the library's
// endpoints join, learn the kernel endpoint's ids from its answer to their
// query, publish to it and to each other, and serve as the log service.
// Prints "KVMTEST PASS name" / "KVMTEST FAIL name: why" lines like kbtest.
#include "report.h"
#include <klumo/klumo.h>
#include "../peer/peer_ids.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kTopic = 200;
constexpr uint32_t kOtherTopic = 201;
constexpr int kWaitMs = 5000;

using kvmtest::Check;
using kvmtest::fmt;
using kvmtest::report;

// What one endpoint received, per message id.
struct Got {
	uint32_t id, sender;
	std::vector<uint8_t> payload;
	uint32_t word(size_t i) const {
		uint32_t w = 0xDEADBEEFu;
		if ((i + 1) * 4 <= payload.size())
			std::memcpy(&w, &payload[i * 4], 4);
		return w;
	}
};

struct Ep {
	msg_ctx *ctx = nullptr;
	std::vector<Got> got;
	uint32_t id() const { return klumo_id(ctx); }
	size_t count(uint32_t msg_id) const {
		size_t n = 0;
		for (const Got &g : got)
			n += g.id == msg_id;
		return n;
	}
	const Got *last(uint32_t msg_id) const {
		for (auto it = got.rbegin(); it != got.rend(); ++it)
			if (it->id == msg_id)
				return &*it;
		return nullptr;
	}
};

void record(void *arg, msg_ctx *, uint32_t msg_id, const void *payload, uint32_t length,
	    uint32_t sender) {
	auto *ep = static_cast<Ep *>(arg);
	const auto *p = static_cast<const uint8_t *>(payload);
	ep->got.push_back({msg_id, sender, std::vector<uint8_t>(p, p + length)});
}

long now_ms() {
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

// Dispatches every endpoint until `done` holds or the deadline passes;
// then once more without waiting, so that late extras are seen too.
bool pump(const std::vector<Ep *> &eps, const std::function<bool()> &done,
	  int timeout_ms = kWaitMs) {
	long deadline = now_ms() + timeout_ms;
	while (!done() && now_ms() < deadline)
		for (Ep *e : eps)
			klumo_poll(e->ctx, 10);
	for (Ep *e : eps)
		klumo_dispatch(e->ctx);
	return done();
}

bool attach(Ep &ep, std::initializer_list<uint32_t> ids, Check &c) {
	for (uint32_t id : ids)
		if (!c(klumo_attach(ep.ctx, id, record, &ep, nullptr) == 0,
		       fmt("attach %u at %u", id, ep.id())))
			return false;
	return true;
}

}  // namespace

int main() {
	setvbuf(stdout, nullptr, _IOLBF, 0);
	Ep e1, e2, e3;
	std::vector<Ep *> all = {&e1, &e2, &e3};

	Check c;
	for (Ep *e : all)
		if (!c((e->ctx = klumo_open(KLUMO_ID_AUTO)) != nullptr,
		       fmt("klumo_open: %s", std::strerror(errno))))
			break;
	if (!c.ok()) {
		report(false, "libklumo-join", c.why);
		std::printf("kbclient: %d passed, %d failed\n", kvmtest::passed, kvmtest::failed);
		return 1;
	}
	c(std::strcmp(klumo_backend(e1.ctx), "netlink") == 0,
	  fmt("backend %s", klumo_backend(e1.ctx)));
	attach(e1, {kTopic, PEER_ID_ECHO_REPLY, PEER_ID_PUBLISH_REPLY, PEER_ID_LOG_REPLY}, c);
	attach(e2, {kTopic}, c);
	attach(e3, {kOtherTopic}, c);
	// The kernel endpoint answered each query with its ids: the library
	// publishes id 101 to it only if it learned them.
	const uint32_t first = 1;
	c(pump(
		  all, [] { return true; }, 300),
	  "");
	const uint32_t publish[2] = {kTopic, first};
	int r = msg_ctx_send(e1.ctx, PEER_ID_PUBLISH, publish, sizeof publish);
	c(r == 0, fmt("publish of 101 from %u: %d", e1.id(), r));
	bool ok = pump(all, [&] {
		return e1.count(PEER_ID_PUBLISH_REPLY) == 1 && e1.count(kTopic) == 1 &&
		       e2.count(kTopic) == 1;
	});
	c(ok, fmt("kernel publish: reply %zu, topic at e1 %zu e2 %zu",
		  e1.count(PEER_ID_PUBLISH_REPLY), e1.count(kTopic), e2.count(kTopic)));
	if (const Got *g = e1.last(PEER_ID_PUBLISH_REPLY))
		c(g->word(0) == 0 && g->sender == 0,
		  fmt("msg_send in the kernel: %d", (int)g->word(0)));
	if (const Got *g = e2.last(kTopic))
		c(g->sender == 0 && g->word(0) == first, "topic frame differs");
	c(e3.count(kTopic) == 0, "an endpoint that did not subscribe got the topic");
	report(c.ok(), "libklumo-join-and-kernel-publish", c.why);

	Check s;
	const char hello[] = "hello kernel";
	r = msg_ctx_sendto(e1.ctx, PEER_ID_ECHO, hello, sizeof hello, 0);
	s(r == 0, fmt("sendto 0: %d", r));
	if (s(pump(all, [&] { return e1.count(PEER_ID_ECHO_REPLY) == 1; }), "no echo")) {
		const Got *g = e1.last(PEER_ID_ECHO_REPLY);
		s(g->sender == 0 && g->word(0) == e1.id() && g->word(1) == sizeof hello &&
			  std::memcmp(&g->payload[8], hello, sizeof hello) == 0,
		  fmt("echo: sender %u, saw %u for %u", g->sender, g->word(0), e1.id()));
	}
	report(s.ok(), "libklumo-sendto-kernel", s.why);

	// Between two endpoints of the library, through the group broadcasts
	// of their announces.
	Check u;
	const uint32_t word = 0x5eed;
	r = msg_ctx_send(e1.ctx, kOtherTopic, &word, 4);
	u(r == 0, fmt("publish 201: %d", r));
	u(pump(all, [&] { return e3.count(kOtherTopic) == 1; }), "e3 never got 201");
	if (const Got *g = e3.last(kOtherTopic))
		u(g->sender == e1.id() && g->word(0) == word, "201 frame differs");
	u(e1.count(kOtherTopic) == 0 && e2.count(kOtherTopic) == 0, "201 reached others");
	report(u.ok(), "libklumo-user-to-user", u.why);

	// The log service, opened as endpoint 5000 with a handler for 34.
	Check l;
	Ep log;
	if (l((log.ctx = klumo_open(MSG_LOG_SERVICE_ID)) != nullptr,
	      fmt("klumo_open(5000): %s", std::strerror(errno)))) {
		attach(log, {MSG_ID_LOG}, l);
		all.push_back(&log);
		pump(
			all, [] { return false; }, 300);
		const uint32_t ask[2] = {4, 99};
		r = msg_ctx_sendto(e1.ctx, PEER_ID_LOG, ask, sizeof ask, 0);
		l(r == 0, fmt("sendto 102: %d", r));
		l(pump(all, [&] { return log.count(MSG_ID_LOG) == 1; }), "no record at 5000");
		if (const Got *g = log.last(MSG_ID_LOG)) {
			std::string text(reinterpret_cast<const char *>(&g->payload[44]));
			l(g->payload.size() == 204 && g->word(0) == 4 && g->word(1) == 99 &&
				  text == fmt("log from %u value 99", e1.id()),
			  "record differs: '" + text + "'");
		}
		// Closed, it withdraws: the kernel stops sending records.
		klumo_close(log.ctx);
		all.pop_back();
		pump(
			all, [] { return false; }, 300);
		size_t before = e1.count(PEER_ID_LOG_REPLY);
		const uint32_t again[2] = {4, 100};
		msg_ctx_sendto(e1.ctx, PEER_ID_LOG, again, sizeof again, 0);
		l(pump(all, [&] { return e1.count(PEER_ID_LOG_REPLY) == before + 1; }),
		  "no answer to the second log request");
	}
	report(l.ok(), "libklumo-log-service", l.why);

	for (Ep *e : {&e1, &e2, &e3})
		klumo_close(e->ctx);
	std::printf("kbclient: %d passed, %d failed\n", kvmtest::passed, kvmtest::failed);
	return kvmtest::failed ? 1 : 0;
}
