#include "modules.h"

#include <dlfcn.h>

namespace klumo::sim::server {

// Code whose exit never ran may still be called: it stays mapped.
Modules::~Modules() {
	if (exited_)
		close_all();
}

bool Modules::load(const std::string &path, std::string *problem) {
	Loaded m{path};
	// A name is a file here, never one dlopen looks for on the library
	// path: "echo.so" is ./echo.so.
	const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
	m.handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
	const char *why = nullptr;
	int (*init_fn)() = nullptr;
	if (!m.handle)
		why = dlerror();
	else if (!(init_fn = reinterpret_cast<int (*)()>(dlsym(m.handle, "klumo_module_init"))))
		why = "no klumo_module_init";
	if (!why) {
		m.exit_fn = reinterpret_cast<void (*)()>(dlsym(m.handle, "klumo_module_exit"));
		if (init_fn() != 0)
			why = "klumo_module_init refused the load";
	}
	if (why) {
		*problem = why;
		if (m.handle)
			dlclose(m.handle);
		return false;
	}
	mods_.push_back(m);
	return true;
}

void Modules::exit_all() {
	if (exited_)
		return;
	exited_ = true;
	for (auto it = mods_.rbegin(); it != mods_.rend(); ++it)
		if (it->exit_fn)
			it->exit_fn();
}

void Modules::close_all() {
	for (auto &m : mods_)
		dlclose(m.handle);
	mods_.clear();
}

}  // namespace klumo::sim::server
