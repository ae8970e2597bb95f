// The syslog output of klumo-logd: one datagram per record to the local
// syslog socket, in the form the C library's syslog() sends: the tag and
// the process id, then the line.
#ifndef KLUMO_LOGD_SYSLOG_SINK_H
#define KLUMO_LOGD_SYSLOG_SINK_H

#include <cstdint>
#include <string>

namespace klumo::logd {

// The syslog severity of a record's level: 0 debug, 1 info, 2 warning,
// 3 and above error.
int severity_of(uint32_t level);

class SyslogSink {
public:
	explicit SyslogSink(std::string path) : path_(std::move(path)) {}
	~SyslogSink();
	SyslogSink(const SyslogSink &) = delete;
	SyslogSink &operator=(const SyslogSink &) = delete;

	// false when the socket could not take it (syslog not running):
	// the record is lost, and the next one tries to connect again.
	bool write(int severity, const std::string &tag, const std::string &message);

private:
	bool connect_socket();
	std::string path_;
	int fd_ = -1;
};

}  // namespace klumo::logd

#endif
