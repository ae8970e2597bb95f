/*
 * Builds the topic names under the device's prefix and turns a call topic back into an endpoint
 * and a message id. The functions hold no state: the result depends only on the configuration and
 * the arguments. On the way in, route_call strips the same head that call_filter subscribes under,
 * so the two must change together.
 */
#include "topics.h"

#include <algorithm>

#include <klumo/msg.h>

namespace klumo::bridge {

const char *call_error_name(CallError e) {
	switch (e) {
	case CallError::none:
		return "ok";
	case CallError::malformed:
		return "malformed";
	case CallError::not_allowed:
		return "not-allowed";
	case CallError::too_large:
		return "too-large";
	case CallError::busy:
		return "busy";
	case CallError::timeout:
		return "timeout";
	case CallError::refused:
		return "refused";
	case CallError::offline:
		return "offline";
	}
	// Reached only by a value outside the enum, as each enumerator returns above.
	return "error";
}

std::string device_topic(const Config &c, const std::string &device) {
	return c.prefix + "/" + device;
}

std::string telemetry_topic(const Config &c, const std::string &device, uint32_t id) {
	// An empty result means the message must not be published, so callers have to test for it.
	if (!c.exported(id))
		return "";
	return device_topic(c, device) + "/msg/" + std::to_string(id);
}

std::string log_topic(const Config &c, const std::string &device) {
	return device_topic(c, device) + "/log";
}

std::string status_topic(const Config &c, const std::string &device) {
	return device_topic(c, device) + "/status";
}

std::string call_filter(const Config &c, const std::string &device) {
	// Each + matches exactly one level, here the endpoint and then the id.
	return device_topic(c, device) + "/call/+/+";
}

std::string reply_topic(const Config &c, const std::string &device, uint32_t endpoint,
			uint32_t id) {
	return device_topic(c, device) + "/reply/" + std::to_string(endpoint) + "/" +
	       std::to_string(id);
}

namespace {

// A u32 in plain decimal: no sign, no leading zero, nothing after it.
bool u32_level(const std::string &s, uint32_t *out) {
	// Ten digits are enough for 4294967295 and keep the 64-bit sum below from overflowing. "0"
	// passes, "007" does not.
	if (s.empty() || s.size() > 10 || (s.size() > 1 && s[0] == '0'))
		return false;
	uint64_t v = 0;
	for (char ch : s) {
		if (ch < '0' || ch > '9')
			return false;
		v = v * 10 + static_cast<unsigned>(ch - '0');
	}
	// Ten digits can still exceed 32 bits: 4294967296 is refused here.
	if (v > UINT32_MAX)
		return false;
	*out = static_cast<uint32_t>(v);
	return true;
}

// The ids and the timeout stay 0 in a refused call; only error and detail carry meaning.
Call refuse(CallError e, std::string detail) {
	Call call;
	call.error = e;
	call.detail = std::move(detail);
	return call;
}

}  // namespace

// The checks run from topic form to permission to size, and the first failure decides the answer.
// With device topic p/d, "p/d/call/7/300" leaves "7/300", giving endpoint 7 and id 300.
Call route_call(const Config &c, const std::string &device, const std::string &topic,
		size_t payload_length) {
	const std::string head = device_topic(c, device) + "/call/";
	if (topic.compare(0, head.size(), head) != 0)
		return refuse(CallError::malformed, "not a call topic of this device");
	const std::string rest = topic.substr(head.size());
	const size_t slash = rest.find('/');
	uint32_t endpoint, id;
	if (slash == std::string::npos || !u32_level(rest.substr(0, slash), &endpoint))
		return refuse(CallError::malformed, "the endpoint is not a decimal endpoint id");
	// Everything after the first slash is taken as the id, so an extra level as in "7/300/1" fails
	// on its slash.
	if (!u32_level(rest.substr(slash + 1), &id))
		return refuse(CallError::malformed, "the message id is not a decimal id");
	const Command *cmd = c.command(id);
	if (cmd == nullptr)
		return refuse(CallError::not_allowed,
			      "message " + std::to_string(id) + " is not a command of this device");
	// An empty list puts no limit on the endpoint.
	if (!cmd->to.empty() &&
	    std::find(cmd->to.begin(), cmd->to.end(), endpoint) == cmd->to.end())
		return refuse(CallError::not_allowed, "command " + std::to_string(id) +
							      " is not accepted for endpoint " +
							      std::to_string(endpoint));
	// A payload of exactly the maximum still passes.
	if (payload_length > MSG_MAX_PAYLOAD)
		return refuse(CallError::too_large, "a payload of " +
							    std::to_string(payload_length) +
							    " bytes; the bus carries at most 8192");
	Call call;
	call.endpoint = endpoint;
	call.id = id;
	// The expected reply and the timeout come from the configured command, never from the caller.
	call.reply = cmd->reply;
	call.timeout_ms = cmd->timeout_ms;
	return call;
}

}  // namespace klumo::bridge
