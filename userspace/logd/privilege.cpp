#include "privilege.h"

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace klumo::logd {

namespace {

std::string error(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

// The capability sets of this process: permitted and effective `mask` (of
// the first 32 capabilities), nothing inheritable.
int set_capabilities(uint32_t mask) {
	__user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
	__user_cap_data_struct d[_LINUX_CAPABILITY_U32S_3] = {};
	d[0].permitted = mask;
	d[0].effective = mask;
	return static_cast<int>(syscall(SYS_capset, &h, d));
}

}  // namespace

std::string become_user(const std::string &user) {
	errno = 0;
	const passwd *pw = getpwnam(user.c_str());
	uid_t uid;
	gid_t gid;
	if (pw != nullptr) {
		uid = pw->pw_uid;
		gid = pw->pw_gid;
	} else if (!user.empty() && user.size() < 10 &&
		   user.find_first_not_of("0123456789") == std::string::npos) {
		// A device's image may have no password file: a number is the
		// uid, and the gid of the same number.
		uid = static_cast<uid_t>(std::stoul(user));
		gid = static_cast<gid_t>(uid);
	} else {
		return errno ? error("getpwnam") : "no such user";
	}
	if (geteuid() == uid && getuid() == uid)
		return "";
	if (geteuid() != 0)
		return "only root can change to another user";
	static_assert(CAP_NET_ADMIN < 32, "the mask covers the first word only");
	const uint32_t keep = CAP_TO_MASK(CAP_NET_ADMIN);
	// Out of the bounding set too, so that no program run later regains them.
	for (int cap = 0; cap <= CAP_LAST_CAP; ++cap)
		if (cap != CAP_NET_ADMIN && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 &&
		    errno != EINVAL)
			return error("PR_CAPBSET_DROP");
	if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0)
		return error("PR_SET_KEEPCAPS");
	if (setgroups(0, nullptr) != 0)
		return error("setgroups");
	if (setgid(gid) != 0)
		return error("setgid");
	if (setuid(uid) != 0)
		return error("setuid");
	if (set_capabilities(keep) != 0)
		return error("capset");
	prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
		return error("PR_SET_NO_NEW_PRIVS");
	// A root that cannot be left behind is no change of user.
	if (setuid(0) == 0)
		return "root was kept";
	return "";
}

}  // namespace klumo::logd
