/*
 * Pins the netlink framing arithmetic with literal numbers: what a built header holds, how much
 * fill follows a frame, and which declared lengths a received datagram can back.
 */
#include <gtest/gtest.h>

#include "userspace/wire.h"

using namespace klumo::wire;

TEST(Wire, HeaderCarriesFrameLengthAloneAndOwnPort) {
	NlHdr h = make_header(27, 4242);
	EXPECT_EQ(h.len, 27u);
	EXPECT_EQ(h.type, 30);
	EXPECT_EQ(h.flags, 0);
	EXPECT_EQ(h.seq, 0u);
	EXPECT_EQ(h.pid, 4242u);
	EXPECT_EQ(fill_for(24), 0u);
	EXPECT_EQ(fill_for(27), 1u);
	// The fill rounds up to a multiple of four: 8213 + 3 = 8216.
	EXPECT_EQ(fill_for(8213), 3u);
}

TEST(Wire, FrameLengthRefusesWhatTheMessageDoesNotHold) {
	struct Case {
		const char *what;
		uint32_t declared;
		size_t datagram;
		int64_t want;
	};
	// The datagram size includes the 16-byte header: 25 declared bytes need 41, so 40 is refused.
	const Case cases[] = {
		{"empty datagram", 0, 0, -1},
		{"shorter than a header", 0, 15, -1},
		{"header only, empty frame", 0, 16, 0},
		{"declared exactly present", 24, 40, 24},
		{"one byte beyond the data", 25, 40, -1},
		{"length beyond data, 100 of 50", 100, 66, -1},
		{"huge declared length", 0xffffffffu, 64, -1},
		{"trailing bytes ignored", 24, 16 + 24 + 40, 24},
		{"declared above a frame buffer, present", 9000, 16 + 9000, 9000},
	};
	for (const Case &c : cases) {
		NlHdr h = make_header(c.declared, 1);
		EXPECT_EQ(frame_length(&h, c.datagram), c.want) << c.what;
	}
	EXPECT_EQ(frame_length(nullptr, 100), -1);
}
