/*
 * Manual pages and bash completion made from a program's CLI11 definition,
 * the same source its --help comes from, and the conventions the programs
 * share for usage errors (exit status 2, the bad argument named).
 */
#ifndef KLUMO_TOOLS_CLIDOC_H
#define KLUMO_TOOLS_CLIDOC_H

#include <map>
#include <string>

#include <CLI/CLI.hpp>

namespace klumo::tools {

// A roff manual page of `section` (1 a command, 8 a daemon). `extra` is
// roff appended at the end (EXAMPLES, EXIT STATUS, ENVIRONMENT, ...).
std::string man_page(const CLI::App &app, const std::string &date, const std::string &extra,
		     int section = 1);
// A bash completion script for the program. `values` maps an argument's
// type name (ENDPOINT, ID) to a shell command printing the words it may
// take, asked at completion time.
std::string bash_completion(const CLI::App &app,
			    const std::map<std::string, std::string> &values = {});

// Adds the hidden --man and --bash-completion switches, which print those.
void add_doc_switches(CLI::App &app, bool *man, bool *completion);

// Prints the manual page when `man`, else the completion script, to
// stdout; the program's exit status.
int print_doc(const CLI::App &app, bool man, const std::string &extra, int section = 1,
	      const std::map<std::string, std::string> &values = {});

// Parses; on a usage error prints "PROGRAM: MESSAGE" and a pointer to
// --help on stderr and returns 2; --help and --version print and return 0.
// -1 when the program should go on.
int parse_or_exit(CLI::App &app, int argc, char **argv);

}  // namespace klumo::tools

#endif
