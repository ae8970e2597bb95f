// The broker's user name and password, from a file only the bridge's user
// may read. A secret others can read is no longer one: the bridge refuses
// to start rather than use it. Nothing here prints the password.
#ifndef KLUMO_BRIDGE_SECRET_H
#define KLUMO_BRIDGE_SECRET_H

#include <string>

namespace klumo::bridge {

struct Credentials {
	std::string username, password;
	~Credentials();
};

// A file of the effective user, regular, without group or other bits;
// otherwise false with the reason (and what to do) in *error.
bool private_file(int fd, const std::string &path, std::string *error);

// Reads `username NAME` and `password THE-REST-OF-THE-LINE` lines.
bool read_credentials(const std::string &path, Credentials *out, std::string *error);

// Checks a file that must stay private (the client key) without reading it.
bool check_private(const std::string &path, std::string *error);

}  // namespace klumo::bridge

#endif
