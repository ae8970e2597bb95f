// What klumo-logd writes: a record as one line that names its sender, and
// the limit on its complaints about what is no record.
#ifndef KLUMO_LOGD_LINES_H
#define KLUMO_LOGD_LINES_H

#include <cstdint>
#include <ctime>
#include <string>

#include "record.h"

namespace klumo::logd {

// Every syslog line's tag: the service's own, never the record's name,
// which any endpoint chooses.
inline constexpr const char *kTag = "klumo-logd";

// "bus record from endpoint 4242 uid 1000: NAME: TEXT [value 7]"; the
// kernel is "endpoint 0 (kernel)"; a uid below 0 is not known and left out.
std::string record_line(uint32_t sender, int64_t uid, const klumo_log_entry &e);

// At most `burst` lines in each window of `seconds`; the rest are counted.
class RateLimit {
public:
	RateLimit(unsigned burst, time_t seconds) : burst_(burst), seconds_(seconds) {}
	// True when a line may be written now. Opening a new window sets the
	// count of held lines back to 0: read held() first to report them.
	bool allow(time_t now);
	unsigned long held() const { return held_; }

private:
	unsigned burst_;
	time_t seconds_;
	time_t start_ = 0;
	unsigned used_ = 0;
	unsigned long held_ = 0;
};

// " (and 41 more not shown)" for a count held back, "" for none.
std::string held_text(unsigned long held);

}  // namespace klumo::logd

#endif
