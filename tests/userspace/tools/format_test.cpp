/*
 * A log record's name and text come from whichever endpoint sent it: what
 * `klumo monitor` and `klumo log` print of them must neither drive the
 * operator's terminal nor split a line, in text and in JSON alike.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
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
		{"a backslash cannot forge an escape", "a\\x1b\"", "a\\x5cx1b\"",
		 "a\\\\x5cx1b\\\""},
		{"a name without NUL", std::string(32, 'n'), std::string(32, 'n'),
		 std::string(32, 'n')},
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
		const ShowOptions o{false, false, true};

		EXPECT_EQ(text::event(e, o),
			  "0 -> 5000 msg 34 len 204 ok: log level 2 " + c.shown +
				  " value 7 at 2026-12-24T20:00:00+08:00: " + c.shown);
		EXPECT_EQ(json::event(e, o),
			  "{\"src\":0,\"dst\":5000,\"group\":0,\"id\":34,\"length\":204,"
			  "\"verdict\":\"ok\","
			  "\"kind\":\"log\",\"delivered\":true,\"log\":{\"time\":\"2026-12-24T12:"
			  "00:00Z\","
			  "\"device_time\":\"2026-12-24T20:00:00+08:00\",\"level\":2,\"name\":\"" +
				  c.json + "\",\"value\":7,\"text\":\"" + c.json + "\"}}");

		// `klumo log` prints what it decoded of the payload the same way.
		klumo_log_entry entry;
		ASSERT_EQ(klumo_log_decode(&rec, sizeof rec, &entry), 0);
		EXPECT_EQ(text::log_record(entry, 9, o), "2026-12-24T20:00:00+08:00 level 2 " +
								 c.shown +
								 " value 7 from 9: " + c.shown);
		EXPECT_EQ(json::log_record(entry, 9, o),
			  "{\"time\":\"2026-12-24T12:00:00Z\",\"device_time\":\"2026-12-24T20:00:"
			  "00+08:00\","
			  "\"level\":2,\"name\":\"" +
				  c.json + "\",\"value\":7,\"text\":\"" + c.json +
				  "\",\"sender\":9}");
	}
}

// A record's time is the device's clock (UTC+8, 32 bits read unsigned, as
// the kernel reads it): shown in the local zone by default, in the device's
// on request, and the same instant in `klumo log`, its JSON and klumo-logd.
TEST(LogRecordOutput, TimesInTheLocalZoneOrTheDevicesAndReadAsTheKernelReadsThem) {
	const char *old_tz = std::getenv("TZ");
	const std::string saved = old_tz ? old_tz : "";
	setenv("TZ", "XYZ-3", 1);  // three hours east of UTC, no tz database needed
	tzset();
	struct Row {
		int32_t time;
		const char *local, *device, *utc, *logd_local, *logd_device;
	};
	const Row rows[] = {
		{1798113600, "2026-12-24T15:00:00+03:00", "2026-12-24T20:00:00+08:00",
		 "2026-12-24T12:00:00Z", "2026-12-24 15:00:00 +03:00",
		 "2026-12-24 20:00:00 +08:00"},
		{0, "1970-01-01T03:00:00+03:00", "1970-01-01T08:00:00+08:00",
		 "1970-01-01T00:00:00Z", "1970-01-01 03:00:00 +03:00",
		 "1970-01-01 08:00:00 +08:00"},
		// The kernel adds its 8 hours in 32 bits and reads the sum unsigned.
		{INT32_MIN, "2038-01-19T06:14:08+03:00", "2038-01-19T11:14:08+08:00",
		 "2038-01-19T03:14:08Z", "2038-01-19 06:14:08 +03:00",
		 "2038-01-19 11:14:08 +08:00"},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.time);
		msg_log_record rec{};
		rec.time = r.time;
		klumo_log_entry e;
		ASSERT_EQ(klumo_log_decode(&rec, sizeof rec, &e), 0);
		EXPECT_EQ(text::log_record(e, 0, ShowOptions{}).substr(0, 25), r.local);
		EXPECT_EQ(text::log_record(e, 0, ShowOptions{false, true, true}).substr(0, 25),
			  r.device);
		EXPECT_NE(json::log_record(e, 0, ShowOptions{})
				  .find(std::string("\"time\":\"") + r.utc),
			  std::string::npos);
		char buf[40];
		klumo_log_time(r.time, 0, buf, sizeof buf);
		EXPECT_STREQ(buf, r.logd_local);
		klumo_log_time(r.time, 1, buf, sizeof buf);
		EXPECT_STREQ(buf, r.logd_device);
	}
	if (old_tz)
		setenv("TZ", saved.c_str(), 1);
	else
		unsetenv("TZ");
	tzset();
}

// Text or hex by one rule: a trailing newline (or any LF, CR, tab) keeps a
// payload text, escaped so that it stays on its line.
TEST(PayloadOutput, TextWhenPrintableWithLineBreaksEscapedElseHex) {
	using namespace std::string_literals;
	const struct {
		std::string bytes;
		bool hex;
		std::string shown;
	} cases[] = {
		{"hello", false, "\"hello\""},
		{"hello\n", false, "\"hello\\n\""},
		{"a\tb\r\n", false, "\"a\\tb\\r\\n\""},
		{"say \"hi\" \\o/", false, "\"say \\\"hi\\\" \\\\o/\""},
		{"", false, "\"\""},
		{"hello\0"s, false, "68 65 6c 6c 6f 00"},
		{"\x1b[2J", false, "1b 5b 32 4a"},
		{"caf\xc3\xa9", false, "63 61 66 c3 a9"},
		{"hello", true, "68 65 6c 6c 6f"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.bytes);
		EXPECT_EQ(text::payload(reinterpret_cast<const uint8_t *>(c.bytes.data()),
					c.bytes.size(), c.hex),
			  c.shown);
	}
}

// A daemon that runs and refuses is not one to start.
TEST(BusAdvice, ARefusalOfARunningSimDoesNotSayStartIt) {
	BusTarget t;
	t.sim = true;
	t.sim_path = "/run/user/1000/klumo-sim.sock";
	for (int err : {EUSERS, EMFILE, EAGAIN})
		EXPECT_EQ(t.next_step(err).find("start it"), std::string::npos) << err;
	for (int err : {ENOENT, ECONNREFUSED})
		EXPECT_NE(t.next_step(err).find("start it"), std::string::npos) << err;
}

}  // namespace
}  // namespace klumo::tools
