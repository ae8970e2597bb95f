#include <cctype>
#include <cstring>

#include <klumo/msg.h>

#include "formats.h"
#include "output.h"

namespace klumo::tools::text {

std::string payload(const uint8_t *p, std::size_t n, bool hex) {
	bool printable = !hex;
	for (std::size_t i = 0; printable && i < n; ++i)
		printable = (p[i] >= 0x20 && p[i] < 0x7f) || p[i] == '\t' || p[i] == '\n' ||
			    p[i] == '\r';
	std::string s;
	if (printable) {
		s = "\"";
		for (std::size_t i = 0; i < n; ++i) {
			switch (p[i]) {
			case '\t':
				s += "\\t";
				break;
			case '\n':
				s += "\\n";
				break;
			case '\r':
				s += "\\r";
				break;
			case '"':
				s += "\\\"";
				break;
			case '\\':
				s += "\\\\";
				break;
			default:
				s += static_cast<char>(p[i]);
			}
		}
		return s + "\"";
	}
	char x[4];
	for (std::size_t i = 0; i < n; ++i) {
		std::snprintf(x, sizeof x, i ? " %02x" : "%02x", p[i]);
		s += x;
	}
	return s;
}

namespace {

std::string lead(int64_t ns, const ShowOptions &o) { return o.time ? iso_utc(ns) + " " : ""; }

std::string ids_text(const std::vector<uint32_t> &ids) {
	std::string s;
	for (uint32_t id : ids)
		s += " " + std::to_string(id);
	return s;
}

std::string record_text(const klumo_log_entry &r, const ShowOptions &o) {
	return "level " + std::to_string(r.level) + " " + r.name + " value " +
	       std::to_string(r.value) + " at " + log_time(r.time, o) + ": " + r.text;
}

}  // namespace

std::string received(const Received &m, const ShowOptions &o) {
	return lead(m.time_ns, o) + "msg " + std::to_string(m.id) + " from " +
	       std::to_string(m.sender) + " (" + std::to_string(m.payload.size()) +
	       " bytes): " + payload(m.payload.data(), m.payload.size(), o.hex);
}

std::string event(const TapEvent &e, const ShowOptions &o) {
	const FrameView f = view_message(e.message.data(), e.message.size());
	std::string s = lead(e.time_ns, o);
	if (!f.complete)
		return s + "not a frame (" + std::to_string(e.message.size()) + " bytes)";
	const uint32_t from = e.routed ? e.sender : f.src;
	const uint32_t to = e.routed ? e.dest : f.dst;
	s += std::to_string(from) + " -> " + std::to_string(to);
	if (e.group)
		s += " (group " + std::to_string(e.group) + ")";
	s += " msg " + std::to_string(f.msg_id) + " len " + std::to_string(f.payload_len) + " " +
	     verdict_name(f.verdict);
	switch (f.msg_id) {
	case MSG_ID_ANNOUNCE:
		s += ": announce" + ids_text(announced_ids(f));
		break;
	case MSG_ID_WITHDRAW:
		s += ": withdraw";
		break;
	case MSG_ID_QUERY:
		s += ": query";
		break;
	case MSG_ID_RELEASE:
		s += ": release" + ids_text(announced_ids(f));
		break;
	default: {
		klumo_log_entry r;
		if (log_entry_of(f, &r))
			s += ": log " + record_text(r, o);
		else
			s += ": " + payload(f.payload.data(), f.payload.size(), o.hex);
	}
	}
	if (e.status != 0)
		s += std::string(" [not delivered: ") + std::strerror(-e.status) + "]";
	return s;
}

std::string log_time(int32_t time, const ShowOptions &o) {
	const int64_t s = klumo_log_seconds(time);
	return o.device_time ? iso_device_local(s) : iso_local(s);
}

std::string log_record(const klumo_log_entry &r, uint32_t sender, const ShowOptions &o) {
	return log_time(r.time, o) + " level " + std::to_string(r.level) + " " + r.name +
	       " value " + std::to_string(r.value) + " from " + std::to_string(sender) + ": " +
	       r.text;
}

std::string endpoint(uint32_t id, const std::vector<uint32_t> &ids) {
	return std::to_string(id) + ":" + ids_text(ids);
}

namespace {
std::string cell(int64_t v) { return v < 0 ? "-" : std::to_string(v); }
std::string padded(std::string s, std::size_t width) {
	return s.size() < width ? s + std::string(width - s.size(), ' ') : s + " ";
}
}  // namespace

std::string endpoint_header() {
	return padded("ENDPOINT", 11) + padded("PID", 8) + padded("UID", 8) + "IDS";
}

std::string endpoint_row(uint32_t id, const std::vector<uint32_t> &ids, int64_t pid, int64_t uid) {
	const std::string list = ids_text(ids);
	return padded(std::to_string(id), 11) + padded(cell(pid), 8) + padded(cell(uid), 8) +
	       (list.empty() ? "" : list.substr(1));
}

}  // namespace klumo::tools::text
