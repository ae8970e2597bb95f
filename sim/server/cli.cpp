// klumo-sim's command line: CLI11's parsing into Options, and the signals
// that stop the daemon.
#include <csignal>
#include <cstdio>
#include <cstring>

#include <sys/signalfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "clidoc.h"
#include "daemon.h"
#include "protocol.h"

namespace klumo::sim::server {

// Parsing fills opt, then the stop signals are turned into a descriptor, and run gets both; its
// result becomes the exit status.
int daemon_main(int argc, char **argv) {
	CLI::App app{"the klumo kernel endpoint on a user-mode kernel", "klumo-sim"};
	app.set_version_flag("--version", "klumo-sim " KLUMO_VERSION);
	app.footer(
		"Stops on SIGINT or SIGTERM. Exit status: 0 stopped cleanly, 1 it could not start "
		"(socket, klumo_init, a --load), 2 a usage error.");
	bool man = false;
	bool completion = false;
	klumo::tools::add_doc_switches(app, &man, &completion);
	// The options below are bound to opt's fields by reference, so a field whose option is not
	// given keeps the default that Options set.
	Options opt;
	app.add_option("--socket", opt.socket_path,
		       "socket path (default: $" KLUMO_SIM_SOCKET_ENV ", else "
		       "$XDG_RUNTIME_DIR/" KLUMO_SIM_SOCKET_NAME
		       ", else /tmp/klumo-sim-UID/" KLUMO_SIM_SOCKET_NAME ")")
		->type_name("PATH");
	app.add_flag("--world", opt.world,
		     "let every local user connect (mode 0666), not only the owner");
	// The check's own name would follow FILE in --help ("FILE:FILE").
	app.add_option("--load", opt.loads,
		       "kernel-side shared object to load after klumo (repeatable)")
		->check(CLI::Validator(CLI::ExistingFile).description(""))
		->type_name("FILE");
	app.add_flag("--log-printk", opt.log_printk, "echo the kernel's printk lines to stderr");
	// Takes 1 to 1024. A value above 992 gains an ordinary user nothing, since admission stops
	// such users at 992 live connections in all.
	app.add_option("--max-per-user", opt.max_per_user,
		       "connections one user may hold at once (default " +
			       std::to_string(kDefaultMaxPerUser) + ")")
		->check(CLI::Range(std::size_t{1}, kMaxConnections))
		->type_name("N");
	// A negative uid, or one above 2147483647, is refused while parsing.
	app.add_option("--log-service-uid", opt.log_service_uid,
		       "uid that may also be the log service (endpoint 5000) besides root "
		       "and the daemon's own user")
		->check(CLI::Range(int64_t{0}, int64_t{0x7fffffff}))
		->type_name("UID");
	app.add_flag("--log-service-any", opt.log_service_any, "let any client be the log service");
	app.add_option("--policy", opt.policy_dirs,
		       "put the access policy of the *.policy files of DIR in force at start "
		       "(repeatable, in order; klumo policy load replaces it later)")
		->type_name("DIR");
	// A result of 0 or more is the exit status and ends the program here; a negative one lets
	// startup go on.
	if (const int r = klumo::tools::parse_or_exit(app, argc, argv); r >= 0)
		return r;
	if (man || completion)
		return klumo::tools::print_doc(app, man,
					       ".SH ENVIRONMENT\n.TP\n\\fBKLUMO_SIM_SOCKET\\fR\n"
					       "the socket path when \\-\\-socket is not given.\n"
					       ".SH SEE ALSO\n\\fBklumo\\fR(1)\n");

	// Must come before run: signalfd reports only signals left pending by blocking, and a thread
	// started earlier would keep them unblocked, so their default action could end the whole
	// process.
	sigset_t sigs;
	sigemptyset(&sigs);
	sigaddset(&sigs, SIGINT);
	sigaddset(&sigs, SIGTERM);
	pthread_sigmask(SIG_BLOCK, &sigs, nullptr);  // inherited by every thread
	// A write to a peer that hung up then fails with EPIPE instead of killing the daemon.
	std::signal(SIGPIPE, SIG_IGN);
	const int sigfd = signalfd(-1, &sigs, SFD_CLOEXEC);
	if (sigfd < 0) {
		std::fprintf(stderr, "klumo-sim: signalfd: %s\n", std::strerror(errno));
		return 1;
	}
	const int status = run(opt, sigfd);
	close(sigfd);
	return status;
}

}  // namespace klumo::sim::server
