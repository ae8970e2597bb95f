// Shared between the user-mode kernel's files; not for its users.
#ifndef KLUMO_SIM_INTERNAL_H
#define KLUMO_SIM_INTERNAL_H

#include "sim.h"

namespace klumo::sim::detail {

// True when the injected faults say this call of that kind must fail.
bool should_fail(Fault kind);

// Code that the real kernel runs in atomic context (notifier chains) runs
// inside one of these; taking a mutex there is a bug and aborts.
class AtomicSection {
public:
	AtomicSection();
	~AtomicSection();
	AtomicSection(const AtomicSection &) = delete;
	AtomicSection &operator=(const AtomicSection &) = delete;
};

// Whether the calling thread is inside an AtomicSection.
bool in_atomic();

[[noreturn]] void bug(const char *what, const char *detail = nullptr);

}  // namespace klumo::sim::detail

#endif
