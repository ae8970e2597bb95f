// klumo: the bus from a shell. Argument parsing and the commands; the
// formats, the bus probe and the taps are modules of their own.
#include "cli.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <klumo/endpoint.hpp>
#include <klumo/klumo.h>

#include "bus.h"
#include "clidoc.h"
#include "formats.h"
#include "json.h"
#include "output.h"
#include "pcapng.h"
#include "policy_cmd.h"

#ifndef KLUMO_VERSION
#define KLUMO_VERSION "0"
#endif
// Where the install puts them, for the manual page (roff: \- for -).
#ifndef KLUMO_DISSECTOR_ROFF
#define KLUMO_DISSECTOR_ROFF "klumo.lua"
#endif
#ifndef KLUMO_ECHO_OBJECT_ROFF
#define KLUMO_ECHO_OBJECT_ROFF "kernel\\-echo.so"
#endif

namespace klumo::tools {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kMaxTimeout = 2147483647;  // ms; what poll can wait at once

// The end of a bounded wait; a negative limit never ends.
class Deadline {
public:
	explicit Deadline(int64_t ms)
	    : forever_(ms < 0), end_(Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms)) {}
	bool passed() const { return !forever_ && Clock::now() >= end_; }
	// What to wait for now: at most `cap` ms, never past the end.
	int slice(int cap = 200) const {
		if (forever_)
			return cap;
		const auto left =
			std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now())
				.count();
		return static_cast<int>(std::clamp<int64_t>(left, 0, cap));
	}

private:
	bool forever_;
	Clock::time_point end_;
};

struct Options {
	uint32_t id = KLUMO_ID_AUTO;
	bool hex = false;
	bool json = false;
	bool no_time = false;
	int64_t count = -1;
	int64_t timeout = -1;
	bool device_time = false;
	std::string label;
	// The bus the command started on: what it names when that bus goes
	// away, rather than the one the environment would name then.
	std::string bus;
};

Options g;

ShowOptions show() { return ShowOptions{g.hex, !g.no_time, g.device_time}; }

void out(const std::string &line) { put_line(g.label.empty() ? line : g.label + " | " + line); }

// Handlers run inside the library's C frames, which no exception may
// cross: a failed write there is kept and rethrown by the loop.
int g_output_error = 0;
template <class F> void in_handler(F f) {
	if (g_output_error)
		return;
	try {
		f();
	} catch (const OutputClosed &e) {
		g_output_error = e.err;
	}
}

void note(const std::string &line) {
	try {
		put_line("klumo: " + line, stderr);
	} catch (const OutputClosed &) {
	}
}

// Standard output carries records alone, so that a reader of the stream
// never takes a status line for one: this goes to standard error.
void started(const std::string &line) { note(line); }

std::vector<uint8_t> hex_bytes(const std::string &text) {
	std::string digits;
	for (char c : text)
		if (!std::isspace(static_cast<unsigned char>(c)) && c != ':')
			digits += c;
	if (digits.size() % 2 != 0)
		throw UsageError{"PAYLOAD: odd number of hex digits"};
	std::vector<uint8_t> p;
	for (std::size_t i = 0; i < digits.size(); i += 2) {
		if (!std::isxdigit(static_cast<unsigned char>(digits[i])) ||
		    !std::isxdigit(static_cast<unsigned char>(digits[i + 1])))
			throw UsageError{"PAYLOAD: not hex: " + digits.substr(i, 2)};
		p.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
	}
	return p;
}

// "-" is standard input, "@FILE" a file, anything else the text itself.
std::vector<uint8_t> payload_of(const std::string &arg, bool given) {
	if (!given)
		return {};
	std::string bytes;
	if (arg == "-") {
		bytes.assign(std::istreambuf_iterator<char>(std::cin), {});
	} else if (!arg.empty() && arg[0] == '@') {
		std::ifstream f(arg.substr(1), std::ios::binary);
		if (!f)
			throw UsageError{"PAYLOAD: cannot read " + arg.substr(1) + ": " +
					 std::strerror(errno)};
		bytes.assign(std::istreambuf_iterator<char>(f), {});
	} else {
		bytes = arg;
	}
	std::vector<uint8_t> p =
		g.hex ? hex_bytes(bytes) : std::vector<uint8_t>(bytes.begin(), bytes.end());
	if (p.size() > MSG_MAX_PAYLOAD)
		throw UsageError{"PAYLOAD: " + std::to_string(p.size()) +
				 " bytes, above the largest payload (" +
				 std::to_string(MSG_MAX_PAYLOAD) + ")"};
	return p;
}

klumo::Endpoint open_endpoint(uint32_t id) {
	klumo::Endpoint ep(id);
	if (!ep) {
		if (errno == EADDRINUSE)
			throw BusError{"endpoint id " + std::to_string(id) + " is taken on " +
				       g.bus};
		throw BusError{bus_failure("open an endpoint", errno)};
	}
	return ep;
}

// Dispatches the endpoint until `done`, a signal or the deadline; throws
// BusError when the bus goes away. True when `done` held.
template <class Done> bool run(klumo::Endpoint &ep, const Deadline &d, Done done) {
	while (!done()) {
		if (g_output_error)
			throw OutputClosed{g_output_error};
		if (g_stop || d.passed())
			return false;
		if (ep.poll(d.slice()) < 0) {
			if (errno == EINTR)
				continue;
			throw BusError{"the bus went away (" + g.bus +
				       "): " + std::strerror(errno)};
		}
	}
	return true;
}

// --- list, wait-for, send -------------------------------------------------

int cmd_list(const std::vector<uint32_t> &which, int64_t window, bool verbose) {
	Probe p(g.id);
	p.query();
	Deadline d(window);
	auto all_heard = [&] {
		if (which.empty())
			return false;
		for (uint32_t e : which)
			if (!p.peers().count(e))
				return false;
		return true;
	};
	while (!d.passed() && !g_stop && !all_heard())
		p.pump(d.slice());
	auto wanted = [&](uint32_t ep) {
		return which.empty() || std::find(which.begin(), which.end(), ep) != which.end();
	};
	// The kernel endpoint is there whenever the bus is, ids or none.
	std::map<uint32_t, std::vector<uint32_t>> rows;
	if (wanted(MSG_KERNEL_ID))
		rows[MSG_KERNEL_ID] = {};
	for (const auto &[ep, ids] : p.peers())
		if (wanted(ep))
			rows[ep] = ids;
	auto row = [&](uint32_t ep, const std::vector<uint32_t> &ids) {
		if (!verbose)
			return g.json ? json::endpoint(ep, ids) : text::endpoint(ep, ids);
		const Probe::Creds c = p.creds(ep);
		return g.json ? json::endpoint(ep, ids, c.pid, c.uid)
			      : text::endpoint_row(ep, ids, c.pid, c.uid);
	};
	if (g.json) {
		std::string s = "[";
		for (const auto &[ep, ids] : rows)
			s += (s.size() > 1 ? "," : "") + row(ep, ids);
		out(s + "]");
	} else {
		if (verbose)
			out(text::endpoint_header());
		for (const auto &[ep, ids] : rows)
			out(row(ep, ids));
	}
	for (uint32_t e : which)
		if (!rows.count(e)) {
			note("endpoint " + std::to_string(e) + " did not answer on " + g.bus +
			     " (only endpoints that handle a public id answer)");
			return 1;
		}
	return 0;
}

bool handles(const Probe &p, uint32_t msg_id) {
	for (const auto &[ep, ids] : p.peers())
		if (std::binary_search(ids.begin(), ids.end(), msg_id))
			return true;
	return false;
}

// Waits until `ready` holds for what the probe has heard. Once it does,
// answers still arriving are taken in until the bus is quiet, so that a
// publish reaches the endpoints that answer together, not only the first.
template <class Ready> bool wait_ready(Probe &p, int64_t limit, Ready ready) {
	p.query();
	Deadline d(limit);
	while (!ready()) {
		if (g_stop || d.passed())
			return false;
		p.pump(d.slice());
	}
	while (!d.passed() && !g_stop && p.pump(20)) {
	}
	return true;
}

int cmd_wait_for(bool have_endpoint, uint32_t endpoint, int64_t msg_id, int64_t limit) {
	Probe p(g.id);
	bool found;
	if (have_endpoint)
		found = wait_ready(p, limit,
				   [&] { return p.heard(endpoint) || p.peers().count(endpoint); });
	else
		found = wait_ready(p, limit,
				   [&] { return handles(p, static_cast<uint32_t>(msg_id)); });
	if (!found) {
		note(std::string(g_stop ? "stopped" : "timed out") + ": " +
		     (have_endpoint ? "no endpoint " + std::to_string(endpoint)
				    : "no endpoint that handles " + std::to_string(msg_id)) +
		     " on " + bus_target().describe());
		return 1;
	}
	if (!have_endpoint)
		for (const auto &[ep, ids] : p.peers())
			if (std::binary_search(ids.begin(), ids.end(),
					       static_cast<uint32_t>(msg_id)))
				out("endpoint " + std::to_string(ep) + " handles " +
				    std::to_string(msg_id));
	return 0;
}

int cmd_send(uint32_t msg_id, const std::vector<uint8_t> &payload, int64_t to, int64_t wait_ms,
	     bool allow_none) {
	if (to < 0 && (msg_id < MSG_ID_PUBLIC_MIN || msg_id > MSG_ID_PUBLIC_MAX))
		throw UsageError{
			"ID: " + std::to_string(msg_id) + " cannot be published (public ids are " +
			std::to_string(MSG_ID_PUBLIC_MIN) + " to " +
			std::to_string(MSG_ID_PUBLIC_MAX) + "; --to sends to one endpoint)"};
	if (to >= 0) {
		Probe p(g.id);
		const int err = p.send_to(static_cast<uint32_t>(to), msg_id, payload);
		if (err == ECONNREFUSED)
			throw BusError{"no endpoint " + std::to_string(to) + " on " +
				       bus_target().describe()};
		if (err != 0)
			throw BusError{bus_failure("send to " + std::to_string(to), err)};
		return 0;
	}
	// The open takes in the answers of the endpoints there; if none
	// handles the id yet, one may still come within the wait.
	klumo::Endpoint ep = open_endpoint(g.id);
	if (klumo_wait_handler(ep.get(), msg_id,
			       static_cast<int>(std::min<int64_t>(wait_ms, INT32_MAX))) != 0 &&
	    errno == ECONNRESET)
		throw BusError{"the bus went away (" + bus_target().describe() + ")"};
	uint32_t reached = 0;
	const int r = klumo_publish(ep.get(), msg_id, payload.data(),
				    static_cast<uint32_t>(payload.size()), &reached);
	note("published msg " + std::to_string(msg_id) + " to " + std::to_string(reached) +
	     (reached == 1 ? " endpoint" : " endpoints"));
	if (r != 0)
		note(std::string("some endpoint did not take it: ") + klumo_strerror(r));
	if (reached == 0 && !allow_none) {
		note("no endpoint handles msg " + std::to_string(msg_id) + " on " +
		     bus_target().describe() + " (--allow-none accepts that)");
		return 1;
	}
	return 0;
}

// --- call, listen ---------------------------------------------------------

int cmd_call(uint32_t dst, uint32_t msg_id, uint32_t reply, const std::vector<uint8_t> &payload) {
	klumo::Endpoint ep = open_endpoint(g.id);
	bool got = false;
	Received r;
	auto sub = ep.on(reply, [&](const klumo::Message &m) {
		if (m.sender != dst || got)
			return;
		const auto *b = static_cast<const uint8_t *>(m.payload);
		r = Received{now_ns(), m.id, m.sender, std::vector<uint8_t>(b, b + m.length)};
		got = true;
	});
	if (!sub)
		throw UsageError{"REPLY: cannot wait for id " + std::to_string(reply) + " (below " +
				 std::to_string(MSG_ID_PUBLIC_MIN) + ", or 12289 to 20480)"};
	const int s = ep.send_to(klumo::EndpointId{dst}, klumo::MsgId{msg_id}, payload.data(),
				 static_cast<uint32_t>(payload.size()));
	if (s != 0)
		throw BusError{"send to " + std::to_string(dst) + " failed on " +
			       bus_target().describe() + ": " + klumo_strerror(s) +
			       " (no such endpoint?)"};
	run(ep, Deadline(g.timeout < 0 ? 5000 : g.timeout), [&] { return got; });
	if (!got) {
		note("no reply " + std::to_string(reply) + " from " + std::to_string(dst));
		return 1;
	}
	if (g.json)
		out(json::received(r, show()));
	else
		out(text::payload(r.payload.data(), r.payload.size(), g.hex));
	return 0;
}

int cmd_listen(std::vector<uint32_t> ids) {
	// One handler per id: an id named twice is still one subscription.
	std::sort(ids.begin(), ids.end());
	ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
	klumo::Endpoint ep = open_endpoint(g.id);
	int64_t seen = 0;
	std::vector<klumo::Subscription> subs;
	for (uint32_t id : ids) {
		auto s = ep.on(id, [&](const klumo::Message &m) {
			if (g.count >= 0 && seen >= g.count)
				return;
			const auto *b = static_cast<const uint8_t *>(m.payload);
			Received r{now_ns(), m.id, m.sender, std::vector<uint8_t>(b, b + m.length)};
			in_handler([&] {
				out(g.json ? json::received(r, show()) : text::received(r, show()));
			});
			++seen;
		});
		if (!s)
			throw UsageError{"ID: cannot listen to id " + std::to_string(id) +
					 " (below " + std::to_string(MSG_ID_PUBLIC_MIN) +
					 ", or 12289 to 20480)"};
		subs.push_back(std::move(s));
	}
	started("endpoint " + std::to_string(ep.id()) + " (" + ep.backend() + ") listening");
	const bool done =
		run(ep, Deadline(g.timeout), [&] { return g.count >= 0 && seen >= g.count; });
	return done || g.count < 0 ? 0 : 1;
}

// --- monitor, capture, log ------------------------------------------------

// Control traffic only, where no tap is at hand (a real kernel without an
// nlmon device named, as on 3.10): a socket bound to the control groups
// reads what they carry. No unicast between other endpoints passes here.
class ControlTap final : public TapSource {
public:
	ControlTap() : probe_(g.id, MSG_GROUP_MASK_ALL | MSG_GROUP_RELEASE) {}
	int fd() const override { return probe_.fd(); }
	std::string name() const override {
		return "the control groups of " + bus_target().describe();
	}
	bool next(TapEvent *e) override {
		std::vector<uint8_t> frame;
		uint32_t sender = 0;
		if (!probe_.recv_frame(&frame, &sender))
			return false;
		*e = TapEvent{};
		e->time_ns = now_ns();
		e->routed = true;
		e->sender = sender;
		e->dest = probe_.port();
		// The message as the bus's netlink header carries it.
		const uint32_t len = static_cast<uint32_t>(frame.size());
		e->message.assign(16, 0);
		std::memcpy(e->message.data(), &len, 4);
		const uint16_t type = KLUMO_NL_PROTOCOL;
		std::memcpy(e->message.data() + 4, &type, 2);
		e->message.insert(e->message.end(), frame.begin(), frame.end());
		return true;
	}

private:
	Probe probe_;
};

std::unique_ptr<TapSource> open_tap(const std::string &interface, bool control_ok,
				    bool every_protocol = false) {
	if (!interface.empty())
		return open_nlmon(interface, every_protocol);
	const BusTarget t = bus_target();
	if (t.sim)
		return open_sim_tap(t);
	const std::string how =
		"the whole traffic of " + t.describe() +
		" is seen through an nlmon device (Linux 3.11 and later): ip link add "
		"nlmon0 type nlmon && ip link set nlmon0 up, then --interface nlmon0";
	if (!control_ok)
		throw BusError{how};
	// Only once the bus is there is the hint worth a line.
	auto tap = std::make_unique<ControlTap>();
	note("control traffic only: " + how);
	return tap;
}

// Which frames monitor and capture keep: of these message ids, from or to
// an endpoint. Empty lists keep everything.
struct FrameFilter {
	std::vector<uint32_t> ids, endpoints, from, to;

	static bool has(const std::vector<uint32_t> &v, uint32_t x) {
		return v.empty() || std::find(v.begin(), v.end(), x) != v.end();
	}
	bool keeps(const TapEvent &e) const {
		const FrameView f = view_message(e.message.data(), e.message.size());
		if (!f.complete)
			return ids.empty() && endpoints.empty() && from.empty() && to.empty();
		const uint32_t src = e.routed ? e.sender : f.src;
		const uint32_t dst = e.routed ? e.dest : f.dst;
		return has(ids, f.msg_id) && has(from, src) && has(to, dst) &&
		       (endpoints.empty() || has(endpoints, src) || has(endpoints, dst));
	}
};

void add_filter_options(CLI::App *sub, FrameFilter &f) {
	sub->add_option("ID", f.ids, "only frames of these message ids")->type_name("ID");
	// One endpoint per option, so that ids may follow: --to 0 100.
	sub->add_option("--endpoint,-e", f.endpoints,
			"only frames from or to this endpoint (repeatable)")
		->type_name("ENDPOINT")
		->allow_extra_args(false);
	sub->add_option("--from", f.from, "only frames this endpoint sent (repeatable)")
		->type_name("ENDPOINT")
		->allow_extra_args(false);
	sub->add_option("--to", f.to, "only frames to this endpoint (repeatable)")
		->type_name("ENDPOINT")
		->allow_extra_args(false);
}

// Runs a tap until the count, the deadline or a signal; `each` gets every
// event. True when the count was reached.
template <class Each> bool run_tap(TapSource &tap, int64_t count, Each each) {
	Deadline d(g.timeout);
	int64_t seen = 0;
	uint64_t dropped = 0;
	while (count < 0 || seen < count) {
		if (g_stop || d.passed())
			break;
		const int r = wait_readable(tap.fd(), d.slice());
		if (r < 0)
			throw BusError{"the bus went away (" + tap.name() + ")"};
		TapEvent e;
		while ((count < 0 || seen < count) && tap.next(&e)) {
			if (e.dropped) {
				dropped += e.dropped;
				note("the tap lost " + std::to_string(e.dropped) +
				     " records: this reader fell behind");
			}
			if (each(e))
				++seen;
		}
	}
	if (dropped)
		note(std::to_string(dropped) + " records lost in all");
	return count >= 0 && seen >= count;
}

int cmd_monitor(const std::string &interface, const FrameFilter &filter) {
	auto tap = open_tap(interface, true);
	started("monitoring " + tap->name());
	const bool reached = run_tap(*tap, g.count, [&](const TapEvent &e) {
		if (!filter.keeps(e))
			return false;
		out(g.json ? json::event(e, show()) : text::event(e, show()));
		return true;
	});
	return reached || g.count < 0 ? 0 : 1;
}

// "port 7 -> 9 group 1", "port 7 -> 424242 not delivered: Connection refused"
std::string capture_comment(const TapEvent &e) {
	std::string c = "port " + std::to_string(e.sender) + " -> " + std::to_string(e.dest);
	if (e.group)
		c += " group " + std::to_string(e.group);
	if (e.status != 0)
		c += std::string(" not delivered: ") + std::strerror(-e.status);
	return c;
}

int cmd_capture(const std::string &file, const std::string &interface, bool every_protocol,
		const FrameFilter &filter) {
	if (every_protocol && interface.empty())
		throw UsageError{"--every-protocol: only with --interface"};
	auto tap = open_tap(interface, false, every_protocol);
	std::FILE *f = file == "-" ? stdout : std::fopen(file.c_str(), "wb");
	if (!f)
		throw UsageError{"--write: cannot open " + file + ": " + std::strerror(errno)};
	int64_t packets = 0;
	bool reached;
	started("capturing " + tap->name() + " to " + file);
	try {
		PcapngWriter w(f, tap->name());
		reached = run_tap(*tap, g.count, [&](const TapEvent &e) {
			// Every frame the monitor shows, refused ones too. The bytes
			// are what nlmon shows; who received it (a group's member, a
			// port that refused) rides in the packet's comment, which the
			// dissector reads.
			if (!filter.keeps(e))
				return false;
			std::vector<uint8_t> bytes = netlink_cooked_header(e.protocol);
			bytes.insert(bytes.end(), e.message.begin(), e.message.end());
			std::string comment;
			if (e.routed)
				comment = capture_comment(e);
			w.packet(e.time_ns, bytes, comment);
			++packets;
			return true;
		});
	} catch (...) {
		if (f != stdout)
			std::fclose(f);
		throw;
	}
	if (f != stdout && std::fclose(f) != 0)
		throw BusError{"cannot write " + file + ": " + std::strerror(errno)};
	note(std::to_string(packets) + " packets captured from " + tap->name());
	return reached || g.count < 0 ? 0 : 1;
}

void print_record(const uint8_t *p, std::size_t n, uint32_t sender, bool raw) {
	klumo_log_entry r;
	if (raw || klumo_log_decode(p, static_cast<uint32_t>(n), &r) != 0) {
		const std::string hex = text::payload(p, n, true);
		if (g.json) {
			JsonObject o;
			o.num("sender", sender)
				.num("length", static_cast<int64_t>(n))
				.str("payload", hex_of(p, n));
			out(o.text());
		} else {
			out("from " + std::to_string(sender) + " (" + std::to_string(n) +
			    " bytes): " + hex);
		}
		return;
	}
	out(g.json ? json::log_record(r, sender, show()) : text::log_record(r, sender, show()));
}

int cmd_log(bool tap_it, bool raw) {
	int64_t seen = 0;
	if (tap_it) {
		auto tap = open_tap("", false);
		started("reading log records from " + tap->name());
		const bool reached = run_tap(*tap, g.count, [&](const TapEvent &e) {
			const FrameView f = view_message(e.message.data(), e.message.size());
			if (!f.complete || f.msg_id != MSG_ID_LOG || f.verdict != 0)
				return false;
			print_record(f.payload.data(), f.payload.size(),
				     e.routed ? e.sender : f.src, raw);
			return true;
		});
		return reached || g.count < 0 ? 0 : 1;
	}
	klumo::Endpoint ep(MSG_LOG_SERVICE_ID);
	if (!ep) {
		if (errno == EADDRINUSE)
			throw BusError{"endpoint 5000 is taken on " + bus_target().describe() +
				       " (a log service runs): --tap shows its records"};
		if (errno == EACCES || errno == EPERM)
			throw BusError{bus_failure("bind the log service's id 5000", errno) +
				       "; --tap shows the records without it"};
		throw BusError{bus_failure("bind the log service's id 5000", errno)};
	}
	auto sub = ep.on(MSG_ID_LOG, [&](const klumo::Message &m) {
		if (g.count >= 0 && seen >= g.count)
			return;
		in_handler([&] {
			print_record(static_cast<const uint8_t *>(m.payload), m.length, m.sender,
				     raw);
		});
		++seen;
	});
	started("endpoint 5000 (" + std::string(ep.backend()) + ") reading log records");
	const bool done =
		run(ep, Deadline(g.timeout), [&] { return g.count >= 0 && seen >= g.count; });
	return done || g.count < 0 ? 0 : 1;
}

void on_signal(int) { g_stop = 1; }

const char *kExtraMan =
	".SH EXIT STATUS\n"
	"0: done. 1: the bus failed or went away, or what was waited for did not come "
	"(no reply, nobody reached, fewer messages than \\-\\-count). 2: a usage error; the "
	"message "
	"names the argument.\n"
	".SH ENVIRONMENT\n"
	".TP\n\\fBKLUMO_BACKEND\\fR\nnetlink or sim: use that bus; anything else is a usage "
	"error.\n"
	".TP\n\\fBKLUMO_SIM_SOCKET\\fR\nthe socket of klumo\\-sim to use.\n"
	".TP\n\\fBXDG_RUNTIME_DIR\\fR\nklumo\\-sim's default socket is klumo\\-sim.sock there "
	"(else /tmp/klumo\\-sim\\-UID/klumo\\-sim.sock), used when the kernel module is not "
	"loaded.\n"
	".SH FILES\n"
	".TP\n" KLUMO_DISSECTOR_ROFF "\n"
	"the Wireshark dissector of the bus's frames: Wireshark and tshark load it from there, so "
	"a "
	"capture opens decoded.\n"
	".TP\n" KLUMO_ECHO_OBJECT_ROFF "\n"
	"the example kernel\\-side object for klumo\\-sim (package klumo\\-sim).\n"
	".SH EXAMPLES\n"
	"A bus of one's own on a laptop, with the example kernel-side object that echoes 100 as "
	"101:\n"
	".PP\n.nf\n"
	"klumo\\-sim \\-\\-load " KLUMO_ECHO_OBJECT_ROFF " &\n"
	"klumo list \\-v\n"
	"klumo call 0 100 101 hello\n"
	".fi\n.PP\n"
	"Records of ids 200 and 201 to a script, one line each (status lines go to standard "
	"error):\n"
	".PP\n.nf\n"
	"klumo listen 200 201 | while read \\-r line; do echo \"got: $line\"; done\n"
	".fi\n.PP\n"
	"Publish, then watch what endpoint 0 sends and receives, and keep it for Wireshark:\n"
	".PP\n.nf\n"
	"klumo send 200 'hello'\n"
	"klumo monitor \\-\\-endpoint 0\n"
	"klumo capture \\-w bus.pcapng \\-\\-from 0 && tshark \\-r bus.pcapng\n"
	".fi\n"
	".SH SEE ALSO\n\\fBklumo\\-sim\\fR(1), \\fBklumo\\-logd\\fR(8), \\fBklumo_open\\fR(3), "
	"\\fBtshark\\fR(1)\n";

}  // namespace

int klumo_main(int argc, char **argv) {
	g = Options{};
	g_stop = 0;
	g_output_error = 0;
	CLI::App app{"the klumo message bus from a shell", "klumo"};
	app.set_version_flag("--version", "klumo " KLUMO_VERSION);
	app.require_subcommand(0, 1);
	app.footer(
		"The bus is klumo-sim at $KLUMO_SIM_SOCKET when that is set, else the kernel's "
		"when the module is loaded, else klumo-sim at its default socket; "
		"KLUMO_BACKEND=netlink|sim forces one. PAYLOAD is text, - for standard input, or "
		"@FILE; with --hex it is hex digits. A payload is shown as text in double quotes "
		"when "
		"every byte is printable ASCII, a tab, a line feed or a carriage return (shown as "
		"\\t, "
		"\\n, \\r; \\\" and \\\\ for the quote and the backslash), and as hex otherwise; "
		"with "
		"--hex always as hex. Status lines go to standard error, records alone to standard "
		"output.");
	bool man = false, completion = false;
	add_doc_switches(app, &man, &completion);

	auto timeout_check = CLI::Range(int64_t{0}, kMaxTimeout);
	app.add_option("--id", g.id, "this endpoint's id (default: one the library picks)")
		->check(CLI::Range(uint32_t{1}, UINT32_MAX))
		->type_name("N");
	app.add_flag("--hex", g.hex, "payloads are given and shown as hex");
	app.add_flag("--json", g.json, "print JSON: one object per line for streams");
	app.add_flag("--no-time", g.no_time, "leave out the time stamps");
	app.add_option("--label", g.label, "put TEXT | in front of every line printed")
		->type_name("TEXT");
	app.add_option("--count", g.count, "stop after N messages (listen, monitor, capture, log)")
		->check(CLI::Range(int64_t{0}, INT64_MAX))
		->type_name("N");
	app.add_option("--timeout", g.timeout, "stop after MS milliseconds")
		->check(timeout_check)
		->type_name("MS");

	// list
	auto *list =
		app.add_subcommand("list", "print the endpoints and the public ids each handles");
	list->footer(
		"Only endpoints that handle a public id (33 to 20480) answer the query; endpoint "
		"0, "
		"the kernel, is always listed. With -v, the process and user come from netlink's "
		"credentials of each announce. The answers are collected for --timeout ms (default "
		"300), or until "
		"every ENDPOINT named has answered.");
	std::vector<uint32_t> list_eps;
	list->add_option("ENDPOINT", list_eps,
			 "only these endpoints; exit 1 when one does not answer")
		->type_name("ENDPOINT");
	bool list_verbose = false;
	list->add_flag("-v,--verbose", list_verbose,
		       "a table with each endpoint's process id and user id (- where the bus does "
		       "not tell)");

	// wait-for
	auto *wait = app.add_subcommand(
		"wait-for", "wait until an endpoint, or one that handles an id, is on the bus");
	wait->footer("Exit 0 once it is there, 1 when --timeout (default 10000 ms) passes first.");
	uint32_t wait_ep = 0;
	int64_t wait_msg = -1;
	auto *wait_ep_opt = wait->add_option("ENDPOINT", wait_ep, "the endpoint id to wait for")
				    ->type_name("ENDPOINT");
	auto *wait_msg_opt = wait->add_option("--handles", wait_msg,
					      "wait for any endpoint that handles this id")
				     ->check(CLI::Range(int64_t{MSG_ID_PUBLIC_MIN},
							int64_t{MSG_ID_RESERVED_MAX}))
				     ->type_name("ID");
	wait_ep_opt->excludes(wait_msg_opt);

	// send
	auto *send = app.add_subcommand(
		"send", "publish a message to every endpoint that handles ID, or send it to one");
	send->footer("A publish first waits (--wait, default 1000 ms) until an endpoint that "
		     "handles ID is "
		     "known, prints on stderr how many endpoints it went to, and exits 1 when it "
		     "reached "
		     "none, unless --allow-none.");
	uint32_t send_id = 0;
	std::string send_payload;
	int64_t send_to = -1;
	int64_t send_wait = 1000;
	bool allow_none = false;
	send->add_option("ID", send_id, "message id")->required()->type_name("ID");
	auto *send_pl =
		send->add_option("PAYLOAD", send_payload, "text, - (standard input) or @FILE");
	send->add_option("--to", send_to, "send to this endpoint alone")
		->check(CLI::Range(int64_t{0}, int64_t{UINT32_MAX}))
		->type_name("ENDPOINT");
	send->add_option("--wait,--settle", send_wait,
			 "wait at most MS for an endpoint that handles ID")
		->check(timeout_check)
		->type_name("MS");
	send->add_flag("--allow-none", allow_none, "reaching no endpoint is no failure");

	// call
	auto *call = app.add_subcommand("call", "send to one endpoint and print its first reply");
	call->footer("Waits --timeout ms for the reply (default 5000); exit 1 without one.");
	uint32_t call_dst = 0, call_id = 0, call_reply = 0;
	std::string call_payload;
	call->add_option("DST", call_dst, "endpoint to call")->required()->type_name("ENDPOINT");
	call->add_option("ID", call_id, "message id sent")->required()->type_name("ID");
	call->add_option("REPLY", call_reply, "message id of the reply")->required();
	auto *call_pl =
		call->add_option("PAYLOAD", call_payload, "text, - (standard input) or @FILE");

	// listen
	auto *listen = app.add_subcommand("listen", "print every message of these ids");
	listen->footer(
		"Exit 1 when the bus goes away, or when --timeout passes before --count messages.");
	std::vector<uint32_t> listen_ids;
	listen->add_option("ID", listen_ids, "message ids")->required()->type_name("ID");

	// monitor
	auto *monitor = app.add_subcommand("monitor", "print every frame that crosses the bus");
	monitor->footer(
		"On klumo-sim the daemon's tap shows every frame: user to user, user to kernel and "
		"kernel to user, with sender, receiver, group and the frame's checks. On a real "
		"kernel (3.11 and later) name an nlmon device with --interface. A tap that falls "
		"behind loses records and says how many. ID..., --endpoint, --from and --to keep "
		"only "
		"the frames they name; all of them must match.");
	std::string interface;
	monitor->add_option("--interface,-i", interface,
			    "read an nlmon device instead of klumo-sim's tap")
		->type_name("IF");
	FrameFilter monitor_filter, capture_filter;
	add_filter_options(monitor, monitor_filter);

	// capture
	auto *capture = app.add_subcommand(
		"capture", "write the bus's frames to a pcapng file (link type netlink)");
	capture->footer(
		"Each packet is the netlink message as nlmon shows it, one per receiver, with "
		"every "
		"frame the monitor shows (refused ones too); on klumo-sim each packet's comment "
		"names the receiver and, where it was not delivered, why. Open it with Wireshark "
		"and the klumo dissector (installed in Wireshark's plugin folder, "
		"LIBDIR/wireshark/plugins/klumo.lua), which shows these as klumo.receiver, "
		"klumo.group and klumo.delivery.");
	std::string capture_file;
	capture->add_option("-w,--write", capture_file, "the file (- for standard output)")
		->required()
		->type_name("FILE");
	capture->add_option("--interface,-i", interface,
			    "read an nlmon device instead of klumo-sim's tap")
		->type_name("IF");
	bool every_protocol = false;
	capture->add_flag("--every-protocol", every_protocol,
			  "with --interface: every netlink protocol, not only the bus's");
	add_filter_options(capture, capture_filter);

	// log
	auto *log = app.add_subcommand("log", "print the kernel's log records, decoded");
	log->footer(
		"Binds the log service's id 5000 (which may need privilege), or with --tap reads "
		"the "
		"records sent to it from klumo-sim's tap. A record's time is the device's clock, "
		"which runs at UTC+8; it is shown in this machine's time zone (TZ), or with "
		"--device-time in the device's; JSON gives both, as \"time\" (UTC) and "
		"\"device_time\". A name or text shows each byte other than printable ASCII as "
		"\\xNN, in JSON as well.");
	bool log_tap = false, log_raw = false;
	log->add_flag("--tap", log_tap, "read the records from the tap instead of binding 5000");
	log->add_flag("--raw", log_raw, "print each record as hex");
	log->add_flag("--device-time", g.device_time,
		      "show times in the device's zone, UTC+8, not this machine's");

	const PolicyCommand policy = add_policy_command(app);

	for (CLI::App *sub : app.get_subcommands({}))
		sub->fallthrough();

	if (int r = parse_or_exit(app, argc, argv); r >= 0)
		return r;
	if (man || completion) {
		// Ids and endpoints as the bus has them when the user presses tab.
		const std::string ask = "\"${COMP_WORDS[0]}\" --timeout 300 list 2>/dev/null";
		return print_doc(app, man, kExtraMan, 1,
				 {{"ENDPOINT", ask + " | cut -d: -f1"},
				  {"ID", ask + " | cut -d: -f2 | tr ' ' '\\n' | sort -nu"}});
	}
	if (app.get_subcommands().empty()) {
		std::fprintf(
			stderr,
			"klumo: a command is needed (list, wait-for, send, call, listen, "
			"monitor, capture, log, policy)\nRun with --help for more information.\n");
		return 2;
	}

	struct sigaction sa {};
	sa.sa_handler = on_signal;
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);
	// Write errors are checked: a closed pipe ends the command through them.
	std::signal(SIGPIPE, SIG_IGN);

	try {
		g.bus = bus_target()
				.describe();  // refuses an unknown KLUMO_BACKEND before anything
		if (list->parsed())
			return cmd_list(list_eps, g.timeout < 0 ? 300 : g.timeout, list_verbose);
		if (wait->parsed()) {
			if (!*wait_ep_opt && !*wait_msg_opt)
				throw UsageError{"wait-for: name an ENDPOINT or --handles ID"};
			return cmd_wait_for(static_cast<bool>(*wait_ep_opt), wait_ep, wait_msg,
					    g.timeout < 0 ? 10000 : g.timeout);
		}
		if (send->parsed())
			return cmd_send(send_id,
					payload_of(send_payload, static_cast<bool>(*send_pl)),
					send_to, send_wait, allow_none);
		if (call->parsed())
			return cmd_call(call_dst, call_id, call_reply,
					payload_of(call_payload, static_cast<bool>(*call_pl)));
		if (listen->parsed())
			return cmd_listen(listen_ids);
		if (monitor->parsed())
			return cmd_monitor(interface, monitor_filter);
		if (capture->parsed())
			return cmd_capture(capture_file, interface, every_protocol, capture_filter);
		if (log->parsed())
			return cmd_log(log_tap, log_raw);
		if (policy.sub->parsed())
			return run_policy_command(policy, g.timeout);
	} catch (const UsageError &e) {
		std::fprintf(stderr, "klumo: %s\nRun with --help for more information.\n",
			     e.message.c_str());
		return 2;
	} catch (const BusError &e) {
		note(e.message);
		return 1;
	} catch (const OutputClosed &e) {
		// A reader that went away (head, a closed pipe) is an ordinary end.
		if (e.err != EPIPE)
			note(std::string("cannot write the output: ") + std::strerror(e.err));
		return 1;
	}
	return 2;
}

}  // namespace klumo::tools
