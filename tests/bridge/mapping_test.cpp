/*
 * The bridge's mapping without a bus or a broker: the configuration file,
 * topics from ids, calls from topics (and every way a call is refused),
 * and what it writes into payloads.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <klumo/msg.h>

#include "config.h"
#include "envelope.h"
#include "topics.h"

namespace klumo::bridge {
namespace {

Config parse_ok(const std::string &text) {
	ParseResult r = parse_config(text);
	EXPECT_TRUE(r.config.has_value()) << r.error;
	return r.config.value_or(Config{});
}

TEST(BridgeConfig, ASettingsFileParses) {
	Config c = parse_ok("# a device\n"
			    "host broker.local   # trailing comment\n"
			    "port 8884\nprotocol 3.1.1\nprefix fleet/site-a\ndevice pump-17\n"
			    "export 200 300-302\nexport 201 200\nlog yes\n"
			    "command 100 reply 101 timeout 250 to 0,7\ncommand 110 reply none\n"
			    "qos 0\nqueue 5\nwindow 2\npending 3\nenvelope json\nendpoint 4711\n"
			    "reconnect 2 8\nca /ca.pem\ncert /c.pem\nkey /c.key\n");
	EXPECT_EQ(c.host, "broker.local");
	EXPECT_EQ(c.broker_port(), 8884);
	EXPECT_EQ(c.protocol, Protocol::v311);
	EXPECT_EQ(c.exports, (std::vector<uint32_t>{200, 300, 301, 302, 201}));
	EXPECT_TRUE(c.log);
	ASSERT_EQ(c.commands.size(), 2u);
	EXPECT_EQ(c.commands[0].reply, 101u);
	EXPECT_EQ(c.commands[0].timeout_ms, 250u);
	EXPECT_EQ(c.commands[0].to, (std::vector<uint32_t>{0, 7}));
	EXPECT_EQ(c.commands[1].reply, 0u);
	EXPECT_EQ(c.commands[1].timeout_ms, 1000u);
	EXPECT_EQ(c.qos, 0);
	EXPECT_EQ(c.queue, 5u);
	EXPECT_EQ(c.envelope, Envelope::json);
	EXPECT_EQ(c.endpoint, 4711u);
	EXPECT_EQ(c.reconnect_min_s, 2);
	EXPECT_TRUE(c.tls());
	EXPECT_EQ(parse_ok("export 200\nca /ca.pem\n").broker_port(), 8883);
	EXPECT_EQ(parse_ok("export 200\n").broker_port(), 1883);
}

TEST(BridgeConfig, WhatIsWrongIsRefusedWithItsLine) {
	struct Case {
		const char *text, *error;
	} cases[] = {
		{"", "nothing to bridge"},
		{"host a\n", "nothing to bridge"},
		{"export 200\nhots a\n", "line 2: unknown setting 'hots'"},
		{"export 32\n", "only public ids"},
		{"export 12289\n", "only public ids"},
		{"export 20481\n", "only public ids"},
		{"export 30-40\n", "only public ids"},
		{"export 34\n", "log yes"},
		{"export 0200\n", "not an id"},
		{"export 300-200\n", "not an id"},
		{"export 35-5000\n", "at most 4096"},
		{"export\n", "at least one id"},
		{"export 200\nport 0\n", "port '0'"},
		{"export 200\nport 70000\n", "port '70000'"},
		{"export 200\nprotocol 4\n", "protocol '4'"},
		{"export 200\nqos 2\n", "qos '2'"},
		{"export 200\nqueue 0\n", "queue '0'"},
		{"export 200\nhost a\nhost b\n", "line 3: `host` is set twice"},
		{"export 200\nhost a b\n", "one value"},
		{"export 200\ndevice a/b\n", "device 'a/b'"},
		{"export 200\ndevice +\n", "device '+'"},
		{"export 200\nprefix a//b\n", "prefix 'a//b'"},
		{"export 200\nprefix a/+\n", "prefix 'a/+'"},
		{"export 200\nprefix a/\n", "prefix 'a/'"},
		{"command 100\n", "command ID reply"},
		{"command 100 reply 34\n", "reply '34'"},
		{"command 3 reply 101\n", "command '3'"},
		{"command 100 reply 101 timeout 0\n", "timeout '0'"},
		{"command 100 reply 101 to x\n", "endpoint 'x'"},
		{"command 100 reply 101 until 5\n", "unknown command option"},
		{"command 100 reply 101\ncommand 100 reply 102\n", "named twice"},
		{"export 200\ncert /c.pem\n", "`cert` and `key` go together"},
		{"export 200\ncert /c.pem\nkey /k\n", "wants `ca` too"},
		{"export 200\nreconnect 5 2\n", "reconnect wants"},
	};
	for (const Case &k : cases) {
		ParseResult r = parse_config(k.text);
		EXPECT_FALSE(r.config.has_value()) << k.text;
		EXPECT_NE(r.error.find(k.error), std::string::npos)
			<< k.text << " gave: " << r.error;
	}
}

TEST(BridgeTopics, ExportedIdsMapToTopicsAndNoOthers) {
	Config c = parse_ok("prefix fleet/a\nexport 200\nlog yes\n");
	EXPECT_EQ(telemetry_topic(c, "d", 200), "fleet/a/d/msg/200");
	EXPECT_EQ(telemetry_topic(c, "d", 201), "");
	EXPECT_EQ(telemetry_topic(c, "d", 34), "");
	EXPECT_EQ(log_topic(c, "d"), "fleet/a/d/log");
	EXPECT_EQ(status_topic(c, "d"), "fleet/a/d/status");
	EXPECT_EQ(call_filter(c, "d"), "fleet/a/d/call/+/+");
	EXPECT_EQ(reply_topic(c, "d", 0, 100), "fleet/a/d/reply/0/100");
}

TEST(BridgeTopics, CallsAreRoutedOrRefusedWithAReason) {
	Config c = parse_ok("command 100 reply 101 timeout 300 to 0,9\ncommand 110 reply none\n");
	struct Case {
		const char *topic;
		size_t length;
		CallError error;
		uint32_t endpoint, id;
	} cases[] = {
		{"klumo/d/call/0/100", 5, CallError::none, 0, 100},
		{"klumo/d/call/9/100", 8192, CallError::none, 9, 100},
		{"klumo/d/call/4294967295/110", 0, CallError::none, 4294967295u, 110},
		{"klumo/d/call/0/100", 8193, CallError::too_large, 0, 0},
		{"klumo/d/call/5/100", 1, CallError::not_allowed, 0, 0},
		{"klumo/d/call/0/101", 1, CallError::not_allowed, 0, 0},
		{"klumo/d/call/0/34", 1, CallError::not_allowed, 0, 0},
		{"klumo/d/call/0/1", 1, CallError::not_allowed, 0, 0},
		{"klumo/d/call/x/100", 1, CallError::malformed, 0, 0},
		{"klumo/d/call/-1/100", 1, CallError::malformed, 0, 0},
		{"klumo/d/call/00/100", 1, CallError::malformed, 0, 0},
		{"klumo/d/call/4294967296/110", 1, CallError::malformed, 0, 0},
		{"klumo/d/call/0/100x", 1, CallError::malformed, 0, 0},
		{"klumo/d/call/0/+100", 1, CallError::malformed, 0, 0},
		{"klumo/d/call/0/", 1, CallError::malformed, 0, 0},
		{"klumo/d/call/0", 1, CallError::malformed, 0, 0},
		{"klumo/d/call/0/100/extra", 1, CallError::malformed, 0, 0},
		{"klumo/e/call/0/100", 1, CallError::malformed, 0, 0},
		{"klumo/d/msg/100", 1, CallError::malformed, 0, 0},
	};
	for (const Case &k : cases) {
		Call call = route_call(c, "d", k.topic, k.length);
		EXPECT_EQ(call.error, k.error) << k.topic << ": " << call.detail;
		if (k.error == CallError::none) {
			EXPECT_EQ(call.endpoint, k.endpoint) << k.topic;
			EXPECT_EQ(call.id, k.id) << k.topic;
		} else {
			EXPECT_FALSE(call.detail.empty()) << k.topic;
		}
	}
	Call ok = route_call(c, "d", "klumo/d/call/0/100", 1);
	EXPECT_EQ(ok.reply, 101u);
	EXPECT_EQ(ok.timeout_ms, 300u);
	EXPECT_EQ(route_call(c, "d", "klumo/d/call/3/110", 1).reply, 0u);
}

TEST(BridgeEnvelope, PayloadsAreDocumentedJson) {
	EXPECT_EQ(base64("", 0), "");
	EXPECT_EQ(base64("f", 1), "Zg==");
	EXPECT_EQ(base64("fo", 2), "Zm8=");
	EXPECT_EQ(base64("foo", 3), "Zm9v");
	EXPECT_EQ(base64("\xff\x00\x80", 3), "/wCA");
	timespec t{1766658195, 123456789};
	EXPECT_EQ(iso_time(t), "2025-12-25T10:23:15.123Z");
	EXPECT_EQ(telemetry_json("d", 200, 7, t, "hi", 2),
		  "{\"device\":\"d\",\"id\":200,\"sender\":7,\"time\":\"2025-12-25T10:23:15.123Z\","
		  "\"payload\":\"aGk=\"}");

	msg_log_record rec{};
	rec.level = 2;
	rec.value = 9;
	rec.time = 0;
	std::memcpy(rec.name, "pump\x1b", 5);
	std::memcpy(rec.text, "a \"b\"", 5);
	EXPECT_EQ(
		log_json("d", 0, &rec, sizeof rec),
		"{\"device\":\"d\",\"sender\":0,\"time\":\"1970-01-01T00:00:00.000Z\",\"level\":2,"
		"\"name\":\"pump\\\\x1b\",\"value\":9,\"text\":\"a \\\"b\\\"\"}");
	EXPECT_EQ(log_json("d", 0, &rec, sizeof rec - 1), "");

	Call call;
	call.endpoint = 3;
	call.id = 100;
	EXPECT_EQ(error_json(CallError::timeout, "late", &call),
		  "{\"error\":\"timeout\",\"message\":\"late\",\"endpoint\":3,\"id\":100}");
	EXPECT_EQ(error_json(CallError::malformed, "bad", nullptr),
		  "{\"error\":\"malformed\",\"message\":\"bad\"}");

	const uint32_t words[] = {9, 2, 300, 200, 0, 1, 100, 5, 99};
	std::vector<Peer> peers = peers_of(words, 9);  // the last entry is cut short
	ASSERT_EQ(peers.size(), 2u);
	EXPECT_EQ(peers[0].endpoint, 0u);
	EXPECT_EQ(peers[1].ids, (std::vector<uint32_t>{200, 300}));
	Config c = parse_ok("export 200\ncommand 100 reply 101\n");
	Status s;
	s.online = true;
	s.device = "d";
	s.bus = "sim";
	s.endpoint = 42;
	s.protocol = "5";
	s.dropped = 3;
	s.peers = peers;
	EXPECT_EQ(status_json(c, s),
		  "{\"state\":\"online\",\"device\":\"d\",\"bus\":\"sim\",\"endpoint\":42,"
		  "\"protocol\":\"5\",\"exports\":[200],\"log\":false,\"commands\":[100],"
		  "\"dropped\":3,\"peers\":[{\"endpoint\":0,\"ids\":[100]},"
		  "{\"endpoint\":9,\"ids\":[200,300]}]}");
	Status off;
	off.device = "d";
	EXPECT_EQ(status_json(c, off), "{\"state\":\"offline\",\"device\":\"d\"}");
}

}  // namespace
}  // namespace klumo::bridge
