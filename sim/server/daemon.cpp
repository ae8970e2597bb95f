#include "daemon.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <list>

#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <klumo/sim_module.h>

#include "binding.h"
#include "congestion.h"
#include "connection.h"
#include "listener.h"
#include "modules.h"
#include "port_map.h"
#include "socket_path.h"
#include "tap_hub.h"
#include "userspace/policy.h"

namespace klumo::sim::server {

namespace {

// How long the listener rests when even the kept descriptor is gone.
constexpr int kBackoffMs = 100;

// The soft limit up to what serving every connection takes, as far as the
// hard limit lets it; said when it cannot.
void raise_descriptor_limit() {
	rlimit lim{};
	if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= kDescriptorsNeeded)
		return;
	const rlim_t want = lim.rlim_max == RLIM_INFINITY
				    ? kDescriptorsNeeded
				    : std::min<rlim_t>(lim.rlim_max, kDescriptorsNeeded);
	if (want > lim.rlim_cur) {
		const rlim_t before = lim.rlim_cur;
		lim.rlim_cur = want;
		if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
			lim.rlim_cur = before;
	}
	if (lim.rlim_cur < kDescriptorsNeeded)
		std::fprintf(stderr,
			     "klumo-sim: descriptor limit %llu: fewer than %zu connections fit\n",
			     static_cast<unsigned long long>(lim.rlim_cur), kMaxConnections);
}

// Older daemons kept the port map in a file beside the socket; clients get
// it with their BOUND and never open a path. One left by a
// killed daemon is removed when it is ours, and otherwise named.
void forget_port_map_file(const std::string &socket_path) {
	const std::string path = socket_path + ".ports";
	struct stat st {};
	if (lstat(path.c_str(), &st) != 0)
		return;
	if (S_ISREG(st.st_mode) && st.st_uid == geteuid() && unlink(path.c_str()) == 0)
		return;
	std::fprintf(stderr, "klumo-sim: leaving %s alone (%s); nothing reads it\n", path.c_str(),
		     !S_ISREG(st.st_mode)     ? "not a regular file"
		     : st.st_uid != geteuid() ? "another user's"
					      : std::strerror(errno));
}

// The access policy of --policy, compiled and put in force: empty, or what
// went wrong.
std::string install_policy(const std::vector<std::string> &dirs) {
	try {
		const std::vector<uint8_t> m =
			klumo::policy::message(klumo::policy::compile_dirs(dirs));
		if (klumo_policy_install(m.data(), static_cast<uint32_t>(m.size())) != 0)
			return "the module refused the table";
	} catch (const klumo::policy::Error &e) {
		return e.what();
	}
	return {};
}

void dump_printk() {
	for (const std::string &line : printk_lines())
		std::fprintf(stderr, "klumo: %s", line.c_str());
}

}  // namespace

int run(const Options &opt, int stop_fd) {
	std::string socket_path = opt.socket_path;
	TapHub taps;
	PortMap ports;
	Congestion congestion;
	Hub hub{taps, ports, congestion};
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

	raise_descriptor_limit();
	forget_port_map_file(socket_path);
	// Without the map clients simply wait for every answer.
	if (std::string why; !ports.open(&why))
		std::fprintf(stderr,
			     "klumo-sim: no port map (%s): every send waits for its answer\n",
			     why.c_str());

	auto give_up = [&] {
		close(listen_fd);
		unlink(socket_path.c_str());
		return 1;
	};
	if (klumo_init() != 0) {
		if (!opt.log_printk)
			dump_printk();
		std::fprintf(stderr, "klumo-sim: klumo_init failed\n");
		return give_up();
	}

	if (!opt.policy_dirs.empty())
		if (const std::string problem = install_policy(opt.policy_dirs); !problem.empty()) {
			std::fprintf(stderr, "klumo-sim: policy: %s\n", problem.c_str());
			klumo_exit();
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
