/*
 * Formats records and held-back counts as text, and meters complaints in windows that open at a
 * call, not on a fixed grid.
 */
#include "lines.h"

#include <klumo/msg.h>

namespace klumo::logd {

std::string record_line(uint32_t sender, int64_t uid, const klumo_log_entry &e) {
	std::string from = "bus record from endpoint " + std::to_string(sender);
	if (sender == MSG_KERNEL_ID)
		from += " (kernel)";
	else if (uid >= 0)
		from += " uid " + std::to_string(uid);
	return from + ": " + e.name + ": " + e.text + " [value " + std::to_string(e.value) + "]";
}

bool RateLimit::allow(time_t now) {
	// A 10-second window opened at 100 ends at 110; a clock set back also opens one.
	if (used_ == 0 || now < start_ || now - start_ >= seconds_) {
		start_ = now;
		used_ = 0;
		held_ = 0;
	}
	if (used_ < burst_) {
		++used_;
		return true;
	}
	++held_;
	return false;
}

std::string held_text(unsigned long held) {
	return held == 0 ? "" : " (and " + std::to_string(held) + " more not shown)";
}

}  // namespace klumo::logd
