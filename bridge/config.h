// The bridge's configuration file: what it connects to and, above all, what
// it lets across. Nothing is bridged that the file does not name. Parsing
// is pure (text in, a Config or an error with its line out), so that
// `--check` and the tests reach it without a bus or a broker.
#ifndef KLUMO_BRIDGE_CONFIG_H
#define KLUMO_BRIDGE_CONFIG_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace klumo::bridge {

enum class Protocol { automatic, v5, v311 };
enum class Envelope { raw, json };

// A command the bridge accepts: message `id` sent on the bus to one of the
// `to` endpoints (any endpoint when empty), answered by message `reply`
// from that endpoint within `timeout_ms`. reply 0: none awaited, the call
// is answered once the bus took the message.
struct Command {
	uint32_t id = 0;
	uint32_t reply = 0;
	uint32_t timeout_ms = 1000;
	std::vector<uint32_t> to;
};

struct Config {
	// Broker.
	std::string host = "localhost";
	int port = 0;  // 0: 1883, or 8883 with TLS
	Protocol protocol = Protocol::automatic;
	int keepalive_s = 30;
	std::string client_id;  // empty: klumo-bridge-<device>
	std::string ca, cert, key, credentials;
	int reconnect_min_s = 1, reconnect_max_s = 30;
	// Topics.
	std::string prefix = "klumo";
	std::string device;  // empty: the host name
	// What crosses.
	std::vector<uint32_t> exports;
	bool log = false;
	std::vector<Command> commands;
	// Delivery.
	int qos = 1;
	uint32_t queue = 1000;  // telemetry held while the broker is away
	uint32_t window = 64;   // telemetry handed to the MQTT library, unacknowledged
	uint32_t pending = 64;  // calls in progress or waiting for their turn
	Envelope envelope = Envelope::raw;
	uint32_t endpoint = 0;  // the bridge's bus id; 0: picked

	bool tls() const { return !ca.empty(); }
	int broker_port() const { return port != 0 ? port : (tls() ? 8883 : 1883); }
	bool exported(uint32_t id) const;
	const Command *command(uint32_t id) const;
};

struct ParseResult {
	std::optional<Config> config;
	std::string error;  // "line N: ..." when config is empty
};

ParseResult parse_config(const std::string &text);

// Reads and parses a file; the error names the file.
ParseResult load_config(const std::string &path);

}  // namespace klumo::bridge

#endif
