// Kernel-side objects loaded beside klumo, as insmod loads modules that
// use its exports.
#ifndef KLUMO_SIM_SERVER_MODULES_H
#define KLUMO_SIM_SERVER_MODULES_H

#include <string>
#include <vector>

namespace klumo::sim::server {

class Modules {
public:
	Modules() = default;
	Modules(const Modules &) = delete;
	Modules &operator=(const Modules &) = delete;
	~Modules();

	// Loads `path` and runs its klumo_module_init. False with `problem`
	// set when it cannot be loaded or its init refuses.
	bool load(const std::string &path, std::string *problem);
	// Runs every klumo_module_exit, the last loaded first.
	void exit_all();
	// Unmaps them all: after exit_all, and after klumo_exit.
	void close_all();

private:
	struct Loaded {
		std::string path;
		void *handle = nullptr;
		void (*exit_fn)() = nullptr;
	};
	std::vector<Loaded> mods_;
	bool exited_ = false;
};

}  // namespace klumo::sim::server

#endif
