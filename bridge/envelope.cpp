/*
 * Turns bus data into JSON text through JsonObject, with raw payload bytes as base64 and times in
 * UTC. No state is kept between calls. peers_of() decodes the peer table into the sorted form that
 * status_json() prints from a Status.
 */
#include "envelope.h"

#include <algorithm>

#include "json.h"
#include "record.h"

namespace klumo::bridge {

using klumo::tools::json_string;
using klumo::tools::JsonObject;

std::string iso_time(const timespec &t) {
	std::tm tm{};
	time_t s = t.tv_sec;
	gmtime_r(&s, &tm);
	char buf[64];
	// Milliseconds are cut, not rounded: 999999999 ns gives .999, without a carry into the next
	// second.
	std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900,
		      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
		      static_cast<long>(t.tv_nsec / 1000000));
	return buf;
}

std::string base64(const void *p, size_t n) {
	static const char abc[] =
		"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
	const auto *b = static_cast<const uint8_t *>(p);
	std::string out;
	out.reserve((n + 2) / 3 * 4);
	// Three bytes become four characters, with '=' for each missing byte. The two bytes 4D 61 make
	// v = 4D6100, its 6-bit groups 19, 22 and 4 give "TWE", and one '=' fills up.
	for (size_t i = 0; i < n; i += 3) {
		uint32_t v = static_cast<uint32_t>(b[i]) << 16;
		if (i + 1 < n)
			v |= static_cast<uint32_t>(b[i + 1]) << 8;
		if (i + 2 < n)
			v |= b[i + 2];
		out += abc[(v >> 18) & 63];
		out += abc[(v >> 12) & 63];
		out += i + 1 < n ? abc[(v >> 6) & 63] : '=';
		out += i + 2 < n ? abc[v & 63] : '=';
	}
	return out;
}

std::string telemetry_json(const std::string &device, uint32_t id, uint32_t sender,
			   const timespec &when, const void *payload, size_t n) {
	return JsonObject()
		.str("device", device)
		.num("id", id)
		.num("sender", sender)
		.str("time", iso_time(when))
		.str("payload", base64(payload, n))
		.text();
}

std::string log_json(const std::string &device, uint32_t sender, const void *payload, size_t n) {
	klumo_log_entry e;
	// The length is checked before the cast, which would cut it to 32 bits.
	if (n > UINT32_MAX || klumo_log_decode(payload, static_cast<uint32_t>(n), &e) != 0)
		return "";
	timespec t{e.time, 0};
	return JsonObject()
		.str("device", device)
		.num("sender", sender)
		.str("time", iso_time(t))
		.num("level", e.level)
		.str("name", e.name)
		.num("value", e.value)
		.str("text", e.text)
		.text();
}

std::string reply_json(uint32_t endpoint, uint32_t id, uint32_t reply, const timespec &when,
		       const void *payload, size_t n) {
	return JsonObject()
		.num("endpoint", endpoint)
		.num("id", id)
		.num("reply", reply)
		.str("time", iso_time(when))
		.str("payload", base64(payload, n))
		.text();
}

std::string error_json(CallError e, const std::string &detail, const Call *call) {
	JsonObject o;
	o.str("error", call_error_name(e)).str("message", detail);
	if (call != nullptr)
		o.num("endpoint", call->endpoint).num("id", call->id);
	return o.text();
}

// An entry is the endpoint, a count, then that many ids. The words 7, 2, 310, 200, 5, 0 give
// endpoint 5 without ids, then 7 with 200 and 310.
std::vector<Peer> peers_of(const uint32_t *words, size_t n) {
	std::vector<Peer> out;
	for (size_t at = 0; at + 2 <= n;) {
		size_t count = words[at + 1];
		// The loop condition keeps this subtraction from wrapping. An entry cut short ends the
		// decoding; the whole ones before it are kept.
		if (count > n - at - 2)
			break;
		Peer p{words[at], std::vector<uint32_t>(words + at + 2, words + at + 2 + count)};
		std::sort(p.ids.begin(), p.ids.end());
		out.push_back(std::move(p));
		at += 2 + count;
	}
	std::sort(out.begin(), out.end(),
		  [](const Peer &a, const Peer &b) { return a.endpoint < b.endpoint; });
	return out;
}

std::string status_json(const Config &c, const Status &s) {
	JsonObject o;
	o.str("state", s.online ? "online" : "offline").str("device", s.device);
	if (!s.online)
		return o.text();
	std::vector<uint32_t> commands;
	for (const Command &cmd : c.commands)
		commands.push_back(cmd.id);
	o.str("bus", s.bus)
		.num("endpoint", s.endpoint)
		.str("protocol", s.protocol)
		.ids("exports", c.exports)
		.boolean("log", c.log)
		.ids("commands", commands)
		.num("dropped", static_cast<int64_t>(s.dropped));
	std::string body = o.text();
	// The peers are an array of objects, so they are joined by hand: the closing brace comes off
	// here and goes back on at the end.
	body.pop_back();
	body += ",\"peers\":[";
	for (size_t i = 0; i < s.peers.size(); ++i) {
		if (i != 0)
			body += ",";
		body += JsonObject()
				.num("endpoint", s.peers[i].endpoint)
				.ids("ids", s.peers[i].ids)
				.text();
	}
	return body + "]}";
}

}  // namespace klumo::bridge
