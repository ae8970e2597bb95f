/* klumo policy load|show|check: its arguments and its run. */
#ifndef KLUMO_TOOLS_POLICY_CMD_H
#define KLUMO_TOOLS_POLICY_CMD_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace klumo::tools {

struct PolicyCommand {
	CLI::App *sub = nullptr;
	CLI::App *load = nullptr;
	CLI::App *show = nullptr;
	CLI::App *check = nullptr;
	std::shared_ptr<std::vector<std::string>> dirs;
};

PolicyCommand add_policy_command(CLI::App &app);
// The exit status; throws BusError when the bus fails.
int run_policy_command(const PolicyCommand &c, int64_t timeout_ms);

}  // namespace klumo::tools

#endif
