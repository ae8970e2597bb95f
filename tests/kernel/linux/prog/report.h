// How the VM test programs report: one "KVMTEST PASS name" or
// "KVMTEST FAIL name: why" line per check on the console, which the host
// script reads back.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace kvmtest {

inline int passed, failed;

inline void report(bool ok, const char *name, const std::string &why) {
	if (ok) {
		passed++;
		std::printf("KVMTEST PASS %s\n", name);
	} else {
		failed++;
		std::printf("KVMTEST FAIL %s: %s\n", name, why.c_str());
	}
	std::fflush(stdout);
}

inline std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
inline std::string fmt(const char *f, ...) {
	char b[512];
	va_list ap;
	va_start(ap, f);
	std::vsnprintf(b, sizeof b, f, ap);
	va_end(ap);
	return b;
}

// Collects the first failure of a group of related checks.
struct Check {
	std::string why;
	bool operator()(bool ok, const std::string &what) {
		if (!ok && why.empty())
			why = what;
		return ok;
	}
	bool ok() const { return why.empty(); }
};

}  // namespace kvmtest
