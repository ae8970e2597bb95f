// The mapping between the bus and MQTT topics, both ways, as pure
// functions of the configuration: which topic a bus message goes to, and
// what a message on a call topic asks of the bus, or why it is refused.
#ifndef KLUMO_BRIDGE_TOPICS_H
#define KLUMO_BRIDGE_TOPICS_H

#include <cstdint>
#include <string>

#include "config.h"

namespace klumo::bridge {

// Why a call is answered with an error; each has a name the reply carries.
enum class CallError {
	none,
	malformed,    // the topic is not <prefix>/<device>/call/<endpoint>/<id>
	not_allowed,  // the id, or the endpoint for this id, is not in the file
	too_large,    // the payload is above the bus's 8192 bytes
	busy,         // as many calls wait as the file allows
	timeout,      // no reply within the command's timeout
	refused,      // the bus did not take the message
	offline,      // the bridge is not on the bus
};
const char *call_error_name(CallError e);

// <prefix>/<device>
std::string device_topic(const Config &c, const std::string &device);
// <prefix>/<device>/msg/<id>, or "" when the id is not exported.
std::string telemetry_topic(const Config &c, const std::string &device, uint32_t id);
std::string log_topic(const Config &c, const std::string &device);
std::string status_topic(const Config &c, const std::string &device);
// The subscription that takes the calls: <prefix>/<device>/call/+/+
std::string call_filter(const Config &c, const std::string &device);
// Where a reply goes when the request named no response topic (and always
// with MQTT 3.1.1): <prefix>/<device>/reply/<endpoint>/<id>
std::string reply_topic(const Config &c, const std::string &device, uint32_t endpoint, uint32_t id);

// What a message on a call topic asks for. error none: send `id` to
// `endpoint` and await `reply` (0: none) for `timeout_ms`.
struct Call {
	CallError error = CallError::none;
	std::string detail;  // for an error: a sentence for the back end
	uint32_t endpoint = 0, id = 0, reply = 0, timeout_ms = 0;
};
Call route_call(const Config &c, const std::string &device, const std::string &topic,
		size_t payload_length);

}  // namespace klumo::bridge

#endif
