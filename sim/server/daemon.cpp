#include "daemon.h"

#include <cerrno>
#include <cstdio>
#include <list>

#include <poll.h>
#include <unistd.h>

#include <klumo/sim_module.h>

#include "binding.h"
#include "connection.h"
#include "listener.h"
#include "modules.h"
#include "port_map.h"
#include "socket_path.h"
#include "tap_hub.h"

namespace klumo::sim::server {

namespace {

// How long the listener rests when even the kept descriptor is gone.
constexpr int kBackoffMs = 100;

void dump_printk() {
	for (const std::string &line : printk_lines())
		std::fprintf(stderr, "klumo: %s", line.c_str());
}

}  // namespace

int run(const Options &opt, int stop_fd) {
	std::string socket_path = opt.socket_path;
	TapHub taps;
	PortMap ports;
	Hub hub{taps, ports};
	int listen_fd;
	try {
		if (socket_path.empty())
			socket_path = default_socket_path();
		printk_echo(opt.log_printk);
		// As module parameters: set before the module loads.
		klumo_log_service_uid = static_cast<int32_t>(opt.log_service_uid);
		klumo_log_service_any = opt.log_service_any;
		listen_fd = listen_on(socket_path, opt.world);
	} catch (const StartError &e) {
		std::fprintf(stderr, "klumo-sim: %s\n", e.what());
		return 1;
	}

	// Without the map clients simply wait for every answer.
	ports.open(socket_path + KLUMO_SIM_PORTS_SUFFIX, opt.world);

	auto give_up = [&] {
		close(listen_fd);
		unlink(socket_path.c_str());
		ports.close_file();
		return 1;
	};
	if (klumo_init() != 0) {
		if (!opt.log_printk)
			dump_printk();
		std::fprintf(stderr, "klumo-sim: klumo_init failed\n");
		return give_up();
	}

	Modules mods;
	for (const std::string &path : opt.loads) {
		std::string problem;
		if (!mods.load(path, &problem)) {
			std::fprintf(stderr, "klumo-sim: cannot load %s: %s\n", path.c_str(),
			             problem.c_str());
			mods.exit_all();
			klumo_exit();
			mods.close_all();
			return give_up();
		}
	}

	std::printf("klumo-sim: listening on %s\n", socket_path.c_str());
	std::fflush(stdout);

	std::list<Connection> conns;
	Admission admission(hub, opt.max_per_user);
	bool resting = false;
	int status = 0;
	for (;;) {
		// A negative descriptor is ignored by poll: the listener rests.
		pollfd pfd[2] = {{resting ? -1 : listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
		if (poll(pfd, 2, resting ? kBackoffMs : -1) < 0) {
			if (errno == EINTR)
				continue;
			std::perror("klumo-sim: poll");
			status = 1;
			break;
		}
		if (pfd[1].revents & (POLLIN | POLLHUP | POLLERR))
			break;
		resting = false;
		conns.remove_if([](const Connection &c) { return c.done(); });
		if (pfd[0].revents & POLLIN)
			resting = !admission.admit(listen_fd, conns);
	}

	// As in a kernel: every user socket is gone before the modules unload,
	// the modules beside klumo unload before it, and klumo sends nothing.
	close(listen_fd);
	unlink(socket_path.c_str());
	ports.close_file();
	for (Connection &c : conns)
		c.stop();
	conns.clear();
	mods.exit_all();
	klumo_exit();
	mods.close_all();
	std::fprintf(stderr, "klumo-sim: stopped\n");
	return status;
}

}  // namespace klumo::sim::server
