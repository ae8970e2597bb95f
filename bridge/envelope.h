// What the bridge writes into MQTT payloads besides the bus's own bytes:
// the optional JSON envelope of telemetry, log records, error replies and
// the device's status. Pure functions; the formats are documented in
// bridge/README.md and the manual page.
#ifndef KLUMO_BRIDGE_ENVELOPE_H
#define KLUMO_BRIDGE_ENVELOPE_H

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "topics.h"

namespace klumo::bridge {

// "2026-12-25T10:23:15.123Z"
std::string iso_time(const timespec &t);
std::string base64(const void *p, size_t n);

// {"device":D,"id":N,"sender":E,"time":T,"payload":BASE64}
std::string telemetry_json(const std::string &device, uint32_t id, uint32_t sender,
			   const timespec &when, const void *payload, size_t n);
// {"device":D,"sender":E,"time":T,"level":L,"name":S,"value":V,"text":S}:
// the record's time, its name and text shown as klumo-logd shows them.
// Empty when the payload is not a log record.
std::string log_json(const std::string &device, uint32_t sender, const void *payload, size_t n);
// A reply in the envelope (MQTT 3.1.1, or `envelope json`):
// {"endpoint":E,"id":N,"reply":R,"time":T,"payload":BASE64}
std::string reply_json(uint32_t endpoint, uint32_t id, uint32_t reply, const timespec &when,
		       const void *payload, size_t n);
// {"error":NAME,"message":TEXT} (with "endpoint" and "id" when known).
std::string error_json(CallError e, const std::string &detail, const Call *call);

struct Peer {
	uint32_t endpoint;
	std::vector<uint32_t> ids;
};
// Decodes the words of klumo_peer_table.
std::vector<Peer> peers_of(const uint32_t *words, size_t n);

struct Status {
	bool online = false;
	std::string device, bus, protocol;
	uint32_t endpoint = 0;
	uint64_t dropped = 0;
	std::vector<Peer> peers;
};
// {"state":"online"|"offline","device":D,...}; offline holds the device
// alone (it is the last will, written before anything is known).
std::string status_json(const Config &c, const Status &s);

}  // namespace klumo::bridge

#endif
