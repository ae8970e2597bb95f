// klumo-logd as a user of its own: started as root, it gives up everything
// but CAP_NET_ADMIN, the one thing a kernel asks of the log service.
#ifndef KLUMO_LOGD_PRIVILEGE_H
#define KLUMO_LOGD_PRIVILEGE_H

#include <string>

namespace klumo::logd {

// Becomes `user`, a name or a number (its uid and gid, no supplementary groups), keeping
// CAP_NET_ADMIN if it had it and no other capability, and no way to gain
// privilege again (no_new_privs). "" on success, else why not. Already
// being that user is success.
std::string become_user(const std::string &user);

}  // namespace klumo::logd

#endif
