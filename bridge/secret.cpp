/*
 * Loads the broker's credentials and decides whether a secret file is private enough to use. Both
 * functions that take a path open it themselves and pass the descriptor to one shared check, so
 * the file judged is the file opened. Failures come back as false with a reason in *error, and
 * *out may then be partly filled.
 */
#include "secret.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace klumo::bridge {

Credentials::~Credentials() {
	// Gone from this copy at least; libmosquitto keeps its own.
	std::fill(password.begin(), password.end(), '\0');
}

// Leaves fd open on every path; closing it is the caller's job.
bool private_file(int fd, const std::string &path, std::string *error) {
	struct stat st;
	if (fstat(fd, &st) != 0) {
		*error = path + ": " + std::strerror(errno);
		return false;
	}
	// A directory can also be opened read-only, so a successful open does not prove this.
	if (!S_ISREG(st.st_mode)) {
		*error = path + " is not a regular file";
		return false;
	}
	if (st.st_uid != geteuid()) {
		*error = path + " belongs to uid " + std::to_string(st.st_uid) + ", not to uid " +
			 std::to_string(geteuid()) + " that the bridge runs as";
		return false;
	}
	// Any group or other bit refuses the file: 0600 & 077 is 0 and passes, while 0640 & 077 is 040
	// and fails.
	if ((st.st_mode & 077) != 0) {
		char mode[8];
		// The mask drops the file type bits, leaving at most four octal digits, which fit in the
		// buffer.
		std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
		*error = path + " may be read by others (mode " + mode +
			 "): refusing it; chmod 600 " + path;
		return false;
	}
	return true;
}

bool check_private(const std::string &path, std::string *error) {
	// With O_NOFOLLOW the open fails if the last part of the path is a symbolic link.
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
	if (fd < 0) {
		*error = path + ": " + std::strerror(errno);
		return false;
	}
	bool ok = private_file(fd, path, error);
	close(fd);
	return ok;
}

bool read_credentials(const std::string &path, Credentials *out, std::string *error) {
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
	if (fd < 0) {
		*error = path + ": " + std::strerror(errno);
		return false;
	}
	// Checked on the descriptor that is read, not on the name.
	if (!private_file(fd, path, error)) {
		close(fd);
		return false;
	}
	std::string text;
	char buf[512];
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < 65536)
		text.append(buf, static_cast<size_t>(n));
	std::fill(buf, buf + sizeof buf, '\0');
	close(fd);
	size_t at = 0;
	int line = 0;
	while (at < text.size()) {
		size_t end = text.find('\n', at);
		if (end == std::string::npos)
			end = text.size();
		std::string l = text.substr(at, end - at);
		// Steps past the newline. For a last line without one, this lands beyond the size and ends
		// the loop.
		at = end + 1;
		++line;
		if (!l.empty() && l.back() == '\r')
			l.pop_back();
		if (l.empty() || l[0] == '#')
			continue;
		// The nine characters include the space, so `password a b` yields "a b". A repeated line
		// replaces the earlier value.
		if (l.compare(0, 9, "username ") == 0) {
			out->username = l.substr(9);
		} else if (l.compare(0, 9, "password ") == 0) {
			out->password = l.substr(9);
		} else {
			// The line is not shown: it may be the password.
			*error = path + ": line " + std::to_string(line) +
				 " is neither `username NAME` nor `password SECRET`";
			std::fill(l.begin(), l.end(), '\0');
			std::fill(text.begin(), text.end(), '\0');
			return false;
		}
		std::fill(l.begin(), l.end(), '\0');
	}
	std::fill(text.begin(), text.end(), '\0');
	// Only the user name is required; a file without a password line is accepted.
	if (out->username.empty()) {
		*error = path + ": no `username` line";
		return false;
	}
	return true;
}

}  // namespace klumo::bridge
