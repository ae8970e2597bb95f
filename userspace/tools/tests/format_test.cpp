/*
 * A log record's name and text come from whichever endpoint sent it: what
 * `klumo monitor` and `klumo log` print of them must neither drive the
 * operator's terminal nor split a line, in text and in JSON alike.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <klumo/msg.h>

#include "core/frame.h"
#include "formats.h"

namespace klumo::tools {
namespace {

// The netlink message a tap hands over: a 16-byte header whose length is
// the frame's, then the frame carrying the record.
TapEvent log_event(const msg_log_record &rec) {
	std::vector<uint8_t> frame(MSG_FRAME_BUF_SIZE, 0);
	msg_frame_build(frame.data(), 0, MSG_ID_LOG, &rec, sizeof rec, MSG_LOG_SERVICE_ID);
	frame.resize(sizeof rec + MSG_FRAME_OVERHEAD);
	TapEvent e;
	e.message.assign(kNlmsgHdrLen, 0);
	const uint32_t len = static_cast<uint32_t>(frame.size());
	std::memcpy(e.message.data(), &len, 4);
	e.message.insert(e.message.end(), frame.begin(), frame.end());
	return e;
}

struct Case {
	const char *what;
	std::string bytes;  // put in both name and text, at most 32
	std::string shown;  // as text output shows it
	std::string json;   // as a JSON string's content
};

TEST(LogRecordOutput, ControlAndHighBytesAreEscapedInTextAndJson) {
	using namespace std::string_literals;
	const Case cases[] = {
		{"plain", "drv ok", "drv ok", "drv ok"},
		{"escape sequence", "\x1b[2J\x1b]0;pwned\x07", "\\x1b[2J\\x1b]0;pwned\\x07",
		 "\\\\x1b[2J\\\\x1b]0;pwned\\\\x07"},
		{"carriage return", "ok\rFAKE", "ok\\x0dFAKE", "ok\\\\x0dFAKE"},
		{"newline and tab", "one\ntwo\t", "one\\x0atwo\\x09", "one\\\\x0atwo\\\\x09"},
		{"NUL ends the field", "cut\0hidden\x1b"s, "cut", "cut"},
		{"bytes from 0x7f up", "\x7f\x80\x9b\xc3\xa9\xff", "\\x7f\\x80\\x9b\\xc3\\xa9\\xff",
		 "\\\\x7f\\\\x80\\\\x9b\\\\xc3\\\\xa9\\\\xff"},
		{"a backslash cannot forge an escape", "a\\x1b\"", "a\\x5cx1b\"", "a\\\\x5cx1b\\\""},
		{"a name without NUL", std::string(32, 'n'), std::string(32, 'n'), std::string(32, 'n')},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		msg_log_record rec{};
		rec.level = 2;
		rec.value = 7;
		rec.time = 1798113600; /* 2026-12-24T12:00:00Z */
		ASSERT_LE(c.bytes.size(), sizeof rec.name);
		std::memcpy(rec.name, c.bytes.data(), c.bytes.size());
		std::memcpy(rec.text, c.bytes.data(), c.bytes.size());
		const TapEvent e = log_event(rec);
		const ShowOptions o{false, false};

		EXPECT_EQ(text::event(e, o), "0 -> 5000 msg 34 len 204 ok: log level 2 " + c.shown +
		                                 " value 7 at 2026-12-24T12:00:00Z (2026-12-24T20:00:00+08:00): " +
		                                 c.shown);
		EXPECT_EQ(json::event(e, o),
		          "{\"src\":0,\"dst\":5000,\"group\":0,\"id\":34,\"length\":204,\"verdict\":\"ok\","
		          "\"kind\":\"log\",\"delivered\":true,\"log\":{\"time\":\"2026-12-24T12:00:00Z\","
		          "\"device_time\":\"2026-12-24T20:00:00+08:00\",\"level\":2,\"name\":\"" +
		              c.json + "\",\"value\":7,\"text\":\"" + c.json + "\"}}");

		// `klumo log` prints what it decoded of the payload the same way.
		klumo_log_entry entry;
		ASSERT_EQ(klumo_log_decode(&rec, sizeof rec, &entry), 0);
		EXPECT_EQ(text::log_record(entry, 9, o), "2026-12-24T12:00:00Z 2026-12-24T20:00:00+08:00 level 2 " +
		                                             c.shown + " value 7 from 9: " + c.shown);
		EXPECT_EQ(json::log_record(entry, 9, o),
		          "{\"time\":\"2026-12-24T12:00:00Z\",\"device_time\":\"2026-12-24T20:00:00+08:00\","
		          "\"level\":2,\"name\":\"" +
		              c.json + "\",\"value\":7,\"text\":\"" + c.json + "\",\"sender\":9}");
	}
}

}  // namespace
}  // namespace klumo::tools
