/*
 * Sends each message as one datagram to a Unix socket. The first write connects, and later ones
 * reuse fd_, where a negative value means no socket. A failed send closes it, so the second
 * attempt, or the next write, connects afresh.
 */
#include "syslog_sink.h"

#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace klumo::logd {

int severity_of(uint32_t level) {
	switch (level) {
	case 0:
		return LOG_DEBUG;
	case 1:
		return LOG_INFO;
	case 2:
		return LOG_WARNING;
	default:
		return LOG_ERR;
	}
}

SyslogSink::~SyslogSink() {
	if (fd_ >= 0)
		close(fd_);
}

bool SyslogSink::connect_socket() {
	sockaddr_un addr{};
	// A path of exactly this size is refused too: the copy below adds a terminating NUL.
	if (path_.size() >= sizeof addr.sun_path)
		return false;
	addr.sun_family = AF_UNIX;
	memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
	fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd_ < 0)
		return false;
	if (connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
		close(fd_);
		fd_ = -1;
		return false;
	}
	return true;
}

bool SyslogSink::write(int severity, const std::string &tag, const std::string &message) {
	char stamp[32];
	time_t now = time(nullptr);
	tm local{};
	localtime_r(&now, &local);
	strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
	// Facility and severity share one number: LOG_DAEMON is 24, so LOG_ERR (3) gives <27>.
	std::string line = "<" + std::to_string(LOG_DAEMON | severity) + ">" + stamp + " " + tag +
			   "[" + std::to_string(getpid()) + "]: " + message;
	// A syslog daemon that restarted leaves the old socket dead: one fresh
	// connection per record that failed.
	for (int attempt = 0; attempt < 2; ++attempt) {
		if (fd_ < 0 && !connect_socket())
			return false;
		if (send(fd_, line.data(), line.size(), MSG_NOSIGNAL) ==
		    static_cast<ssize_t>(line.size()))
			return true;
		close(fd_);
		fd_ = -1;
	}
	return false;
}

}  // namespace klumo::logd
