#include "fork.h"

#include <pthread.h>

#include "core/context.h"
#include "handlers.h"
#include "locks.h"
#include "socket.h"

namespace klumo::fork {

uint32_t forks;

namespace {

pthread_once_t once = PTHREAD_ONCE_INIT;

/* No path holds two of these at once, so any order will do. */
void prepare() {
	locks::lock(msg_registry_lock_handle());
	handlers::lock_registry();
	transport::lock_table();
}

void parent() {
	transport::unlock_table();
	handlers::unlock_registry();
	locks::unlock(msg_registry_lock_handle());
}

void child() {
	__atomic_add_fetch(&forks, 1, __ATOMIC_RELAXED);
	transport::unlock_table();
	handlers::unlock_registry();
	locks::registry_after_fork_in_child();
}

void install() { pthread_atfork(prepare, parent, child); }

}  // namespace

void watch() { pthread_once(&once, install); }

}  // namespace klumo::fork
