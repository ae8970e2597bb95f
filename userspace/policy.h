/*
 * The access policy's files: the one compiler from the text an integrator
 * writes to the table the bus carries (core/policy.h), and the one printer
 * back. The klumo command and klumo-sim use it; nothing else reads the
 * files.
 *
 * A folder holds files named *.policy, read in the order of their names
 * across all folders given; a file in a later folder replaces the one of the
 * same name in an earlier folder (an empty one so switches a packaged file
 * off). Each line is blank, a comment (# to the end of the line), or:
 *
 *   strict                         deny what no rule allows
 *   allow|deny ACTIONS [IDS] WHO
 *
 * ACTIONS is a comma list of call (send to the kernel's handlers), receive
 * (announce to the kernel, so hear its publishes), send (to user endpoints:
 * enforced by klumo-sim and libklumo only), log (be the log service,
 * endpoint 5000) and all (call, receive and send). IDS is N, N-M or *, ids
 * 1 to 65535; left out, every id. WHO is any, admin (CAP_NET_ADMIN), user
 * NAME|UID or group NAME|GID. The rule written last that fits a request
 * decides it.
 */
#ifndef KLUMO_USERSPACE_POLICY_H
#define KLUMO_USERSPACE_POLICY_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/policy.h"

namespace klumo::policy {

// A fault in a policy file: "FILE:LINE: what" (line 0: the file as a whole).
struct Error : std::runtime_error {
	Error(const std::string &file, unsigned line, const std::string &what);
	std::string file;
	unsigned line;
};

struct Compiled {
	uint32_t flags = 0;
	std::vector<klumo_policy_rule> rules;
	std::vector<std::string> origins;  // FILE:LINE of each rule
};

// The folders `klumo policy load` and the init scripts read, in order.
extern const char *const kPackagedDir;  // <datadir>/klumo/policy.d
extern const char *const kLocalDir;     // <sysconfdir>/klumo/policy.d
std::vector<std::string> default_dirs();

// Longest line and largest file read; longer is an error, not a cut.
constexpr std::size_t kMaxLine = 4096;
constexpr std::size_t kMaxFileBytes = 1u << 20;

// Adds the rules of one file's text to `into`. Throws Error.
void compile_text(const std::string &text, const std::string &file, Compiled &into);
// The *.policy files of these folders (missing folders hold none), in
// order. Throws Error, also for more rules than one message carries.
std::vector<std::string> policy_files(const std::vector<std::string> &dirs);
Compiled compile_dirs(const std::vector<std::string> &dirs);

// The message of an op (LOAD with the rules; QUERY without).
std::vector<uint8_t> message(const Compiled &c, uint16_t op = KLUMO_POLICY_OP_LOAD);

// One line per rule, in the files' own syntax, names as comments.
std::string rule_text(const klumo_policy_rule &r);
// The whole table as `klumo policy show` prints it.
std::string describe(uint32_t flags, const std::vector<klumo_policy_rule> &rules);

}  // namespace klumo::policy

#endif
