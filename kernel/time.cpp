// Wall-clock seconds and their broken-down local time, always UTC + 8 hours.
#include "binding.h"
#include "kapi.h"

namespace {
constexpr uint32_t kLocalOffset = 8 * 3600;
}

extern "C" {

int32_t k_time(int32_t *t) {
	if (!t)
		return 0;
	// The device's time type is 32 bits wide.
	const auto now = static_cast<int32_t>(static_cast<uint32_t>(kapi_wall_seconds()));
	*t = now;
	return now;
}

int32_t *k_localtime(const int32_t *t, int32_t *out) {
	if (!t || !out)
		return nullptr;
	// In 32 bits and unsigned: times near either end wrap instead of
	// turning into dates before 1970.
	const uint32_t local = static_cast<uint32_t>(*t) + kLocalOffset;
	int32_t tm[6];
	kapi_time_to_tm(local, tm);
	for (int i = 0; i < 6; ++i)
		out[i] = tm[i];
	return out;
}

}  // extern "C"
