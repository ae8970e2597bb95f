#include "json.h"

#include <cstdio>

namespace klumo::tools {

std::string json_string(const std::string &s) {
	std::string o = "\"";
	for (unsigned char c : s) {
		switch (c) {
		case '"':
			o += "\\\"";
			break;
		case '\\':
			o += "\\\\";
			break;
		case '\n':
			o += "\\n";
			break;
		case '\t':
			o += "\\t";
			break;
		default:
			if (c < 0x20 || c >= 0x7f) {
				char b[8];
				std::snprintf(b, sizeof b, "\\u%04x", c);
				o += b;
			} else {
				o += static_cast<char>(c);
			}
		}
	}
	return o + "\"";
}

std::string hex_of(const uint8_t *p, std::size_t n) {
	static const char digits[] = "0123456789abcdef";
	std::string s;
	s.reserve(n * 2);
	for (std::size_t i = 0; i < n; ++i) {
		s += digits[p[i] >> 4];
		s += digits[p[i] & 15];
	}
	return s;
}

void JsonObject::key(const char *k) {
	if (!body_.empty())
		body_ += ',';
	body_ += json_string(k);
	body_ += ':';
}

JsonObject &JsonObject::num(const char *k, int64_t v) {
	key(k);
	body_ += std::to_string(v);
	return *this;
}

JsonObject &JsonObject::str(const char *k, const std::string &v) {
	key(k);
	body_ += json_string(v);
	return *this;
}

JsonObject &JsonObject::boolean(const char *k, bool v) {
	key(k);
	body_ += v ? "true" : "false";
	return *this;
}

JsonObject &JsonObject::ids(const char *k, const std::vector<uint32_t> &v) {
	key(k);
	body_ += '[';
	for (std::size_t i = 0; i < v.size(); ++i) {
		if (i)
			body_ += ',';
		body_ += std::to_string(v[i]);
	}
	body_ += ']';
	return *this;
}

JsonObject &JsonObject::object(const char *k, const JsonObject &v) {
	key(k);
	body_ += v.text();
	return *this;
}

JsonObject &JsonObject::null(const char *k) {
	key(k);
	body_ += "null";
	return *this;
}

}  // namespace klumo::tools

#include <cstring>

#include <klumo/msg.h>

#include "formats.h"
#include "output.h"

namespace klumo::tools::json {

namespace {

JsonObject record_object(const klumo_log_entry &r) {
	JsonObject o;
	o.str("time", iso_utc_seconds(klumo_log_seconds(r.time)))
		.str("device_time", iso_device_local(klumo_log_seconds(r.time)))
		.num("level", r.level)
		.str("name", r.name)
		.num("value", r.value)
		.str("text", r.text);
	return o;
}

void payload(JsonObject &o, const std::vector<uint8_t> &p) {
	o.str("payload", hex_of(p.data(), p.size()));
	bool printable = true;
	for (uint8_t c : p)
		printable = printable && c >= 0x20 && c < 0x7f;
	if (printable)
		o.str("text", std::string(p.begin(), p.end()));
}

}  // namespace

std::string received(const Received &m, const ShowOptions &opt) {
	JsonObject o;
	if (opt.time)
		o.str("time", iso_utc(m.time_ns));
	o.num("id", m.id)
		.num("sender", m.sender)
		.num("length", static_cast<int64_t>(m.payload.size()));
	payload(o, m.payload);
	return o.text();
}

std::string event(const TapEvent &e, const ShowOptions &opt) {
	const FrameView f = view_message(e.message.data(), e.message.size());
	JsonObject o;
	if (opt.time)
		o.str("time", iso_utc(e.time_ns));
	if (!f.complete) {
		o.str("kind", "not-a-frame").num("bytes", static_cast<int64_t>(e.message.size()));
		return o.text();
	}
	o.num("src", e.routed ? e.sender : f.src)
		.num("dst", e.routed ? e.dest : f.dst)
		.num("group", e.group)
		.num("id", f.msg_id)
		.num("length", f.payload_len)
		.str("verdict", verdict_name(f.verdict))
		.str("kind", kind_of(f))
		.boolean("delivered", e.status == 0);
	if (e.status != 0)
		o.str("error", std::strerror(-e.status));
	if (e.dropped)
		o.num("dropped_before", e.dropped);
	klumo_log_entry r;
	if (f.msg_id == MSG_ID_ANNOUNCE || f.msg_id == MSG_ID_RELEASE)
		o.ids("ids", announced_ids(f));
	else if (log_entry_of(f, &r))
		o.object("log", record_object(r));
	else if (f.msg_id != MSG_ID_WITHDRAW && f.msg_id != MSG_ID_QUERY)
		payload(o, f.payload);
	return o.text();
}

std::string log_record(const klumo_log_entry &r, uint32_t sender, const ShowOptions &) {
	JsonObject o = record_object(r);
	o.num("sender", sender);
	return o.text();
}

std::string endpoint(uint32_t id, const std::vector<uint32_t> &ids) {
	JsonObject o;
	o.num("endpoint", id).ids("ids", ids);
	return o.text();
}

std::string endpoint(uint32_t id, const std::vector<uint32_t> &ids, int64_t pid, int64_t uid) {
	JsonObject o;
	o.num("endpoint", id);
	pid < 0 ? o.null("pid") : o.num("pid", pid);
	uid < 0 ? o.null("uid") : o.num("uid", uid);
	o.ids("ids", ids);
	return o.text();
}

}  // namespace klumo::tools::json
