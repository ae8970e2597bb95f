/* The lock slots of libklumo's transport table. */
#ifndef KLUMO_USERSPACE_LOCKS_H
#define KLUMO_USERSPACE_LOCKS_H

#include "core/transport.h"

namespace klumo::locks {

int32_t init(msg_lock_word *word, msg_lock_role role); /* one kind of lock for every role */
int32_t destroy(msg_lock_word *word);
int32_t lock(msg_lock_word handle);
int32_t unlock(msg_lock_word handle);
/* In a child of fork, the registry's lock, which the parent's fork handler
 * took, made as new. */
void registry_after_fork_in_child();

}  // namespace klumo::locks

#endif
