/* The klumo command, callable in-process: main is this and nothing else. */
#ifndef KLUMO_TOOLS_CLI_H
#define KLUMO_TOOLS_CLI_H

namespace klumo::tools {

// Runs the command; the exit status: 0 done, 1 the bus failed or what was
// waited for did not come, 2 a usage error.
int klumo_main(int argc, char **argv);

}  // namespace klumo::tools

#endif
