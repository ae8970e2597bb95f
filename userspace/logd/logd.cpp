// klumo-logd: the log service, endpoint 5000. It handles message 34, so the
// endpoints that log (the kernel first) learn that someone listens and send
// their records here; each record goes to syslog or, with --stdout, to
// standard output. Any endpoint may send a record, so a line never passes
// for another program's: the tag is klumo-logd's own, and the line names
// the endpoint that sent it, then the record's name and text.
//
// The bus may go away (klumo-sim stopping, the module's socket closing) and
// come back: the service opens its endpoint again, waiting longer after each
// failed try, up to --retry-max-ms. SIGTERM or SIGINT stops it with status 0.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <klumo/klumo.h>

#include "clidoc.h"
#include "lines.h"
#include "privilege.h"
#include "record.h"
#include "syslog_sink.h"

namespace {

struct Service {
	bool to_stdout = false;
	bool device_time = false;
	klumo::logd::SyslogSink *syslog = nullptr;
	unsigned long records = 0;
	bool syslog_warned = false;
	// Complaints about what is no record: a burst, then a count.
	klumo::logd::RateLimit complaints{10, 10};
};

void on_record(void *arg, msg_ctx *, uint32_t, const void *payload, uint32_t length,
	       uint32_t sender) {
	auto *s = static_cast<Service *>(arg);
	klumo_log_entry e;
	if (klumo_log_decode(payload, length, &e) != 0) {
		const unsigned long held = s->complaints.held();
		if (s->complaints.allow(time(nullptr)))
			std::fprintf(
				stderr,
				"klumo-logd: dropped a record of %u bytes from endpoint %u%s\n",
				length, sender, klumo::logd::held_text(held).c_str());
		return;
	}
	++s->records;
	// No uid: the library does not say who owns a sender's port.
	const std::string body = klumo::logd::record_line(sender, -1, e);
	if (s->to_stdout) {
		char when[40];
		klumo_log_time(e.time, s->device_time, when, sizeof when);
		std::printf("%s level %u %s\n", when, e.level, body.c_str());
		return;
	}
	if (s->syslog->write(klumo::logd::severity_of(e.level), klumo::logd::kTag, body)) {
		s->syslog_warned = false;
	} else if (!s->syslog_warned) {
		std::fprintf(stderr, "klumo-logd: syslog does not take records; dropping them\n");
		s->syslog_warned = true;
	}
}

// Waits up to ms for a stop signal; true when one came.
bool stop_within(int sigfd, int ms) {
	pollfd p{sigfd, POLLIN, 0};
	int r;
	do {
		r = poll(&p, 1, ms);
	} while (r < 0 && errno == EINTR);
	return r > 0;
}

}  // namespace

int main(int argc, char **argv) {
	CLI::App app{"the klumo bus's log service (endpoint 5000): records to syslog",
		     "klumo-logd"};
	app.set_version_flag("--version", "klumo-logd " KLUMO_VERSION);
	app.footer(
		"Levels map to syslog severities: 0 debug, 1 info, 2 warning, 3 and above error. "
		"Every line has the tag klumo-logd and reads \"bus record from endpoint N: NAME: "
		"TEXT [value V]\" (the kernel is endpoint 0), so that no sender passes its record "
		"off "
		"as another program's; bytes other than printable ASCII show as \\xNN. With "
		"--stdout, the record's time leads, in this machine's time zone or with "
		"--device-time the device's (UTC+8). What is not a record is said on stderr, 10 "
		"lines at most in 10 seconds, then how many more. Stops on SIGINT or SIGTERM. Exit "
		"status: 0 stopped, 1 endpoint 5000 is taken or the service could not start, 2 a "
		"usage error.");
	bool man = false;
	bool completion = false;
	klumo::tools::add_doc_switches(app, &man, &completion);
	Service service;
	std::string syslog_path = "/dev/log";
	int retry_max_ms = 5000;
	app.add_flag("--stdout", service.to_stdout, "write records to standard output, not syslog");
	app.add_option("--syslog-socket", syslog_path, "the syslog socket (default /dev/log)")
		->type_name("PATH");
	app.add_flag("--device-time", service.device_time,
		     "with --stdout: times in the device's zone (UTC+8), not this machine's");
	std::string user;
	app.add_option("--user", user,
		       "run as this user once started, keeping only CAP_NET_ADMIN (which a kernel "
		       "asks of the log service); started as root")
		->type_name("NAME");
	app.add_option("--retry-max-ms", retry_max_ms,
		       "longest wait between tries to reach the bus (default 5000)")
		->check(CLI::Range(10, 3600000))
		->type_name("MS");
	if (const int r = klumo::tools::parse_or_exit(app, argc, argv); r >= 0)
		return r;
	if (man || completion)
		return klumo::tools::print_doc(
			app, man,
			".SH FILES\n.TP\nklumo\\-logd.service (system unit)\n"
			"the service as a user of its own (DynamicUser) with "
			"CAP_NET_ADMIN "
			"alone, for the kernel module's bus.\n"
			".TP\nklumo\\-logd.service (user unit)\n"
			"the user unit, beside klumo\\-sim's: on a laptop, the log "
			"service "
			"of one's own klumo\\-sim (systemctl \\-\\-user enable "
			"\\-\\-now "
			"klumo\\-sim klumo\\-logd).\n"
			".SH SEE ALSO\n\\fBklumo\\fR(1), \\fBklumo\\-sim\\fR(1)\n",
			8);

	sigset_t sigs;
	sigemptyset(&sigs);
	sigaddset(&sigs, SIGTERM);
	sigaddset(&sigs, SIGINT);
	sigprocmask(SIG_BLOCK, &sigs, nullptr);
	std::signal(SIGPIPE, SIG_IGN);
	int sigfd = signalfd(-1, &sigs, SFD_CLOEXEC);
	if (sigfd < 0) {
		std::perror("klumo-logd: signalfd");
		return 1;
	}
	setvbuf(stdout, nullptr, _IOLBF, 0);
	if (!user.empty()) {
		const std::string why = klumo::logd::become_user(user);
		if (!why.empty()) {
			std::fprintf(stderr, "klumo-logd: cannot run as %s: %s\n", user.c_str(),
				     why.c_str());
			return 1;
		}
	}
	klumo::logd::SyslogSink sink(syslog_path);
	service.syslog = &sink;

	int wait_ms = 100;
	int last_error = 0;
	bool stopping = false;
	while (!stopping) {
		msg_ctx *ep = klumo_open(MSG_LOG_SERVICE_ID);
		if (ep == nullptr) {
			if (errno == EADDRINUSE) {
				std::fprintf(stderr,
					     "klumo-logd: endpoint %u is taken: another log "
					     "service runs\n",
					     MSG_LOG_SERVICE_ID);
				return 1;
			}
			// Said once per reason, not once per try: a service
			// waiting for the module would fill the journal.
			if (errno != last_error)
				std::fprintf(stderr,
					     "klumo-logd: no bus (%s); trying again, every %d ms "
					     "at most\n",
					     std::strerror(errno), retry_max_ms);
			last_error = errno;
			stopping = stop_within(sigfd, wait_ms);
			wait_ms = wait_ms * 2 > retry_max_ms ? retry_max_ms : wait_ms * 2;
			continue;
		}
		if (klumo_attach(ep, MSG_ID_LOG, on_record, &service, nullptr) != 0) {
			std::fprintf(stderr, "klumo-logd: cannot handle message %u\n", MSG_ID_LOG);
			klumo_close(ep);
			return 1;
		}
		wait_ms = 100;
		last_error = 0;
		std::fprintf(stderr, "klumo-logd: endpoint %u on the %s bus, handling message %u\n",
			     klumo_id(ep), klumo_backend(ep), MSG_ID_LOG);
		for (;;) {
			pollfd p[2] = {{klumo_fd(ep), POLLIN, 0}, {sigfd, POLLIN, 0}};
			if (poll(p, 2, -1) < 0) {
				if (errno == EINTR)
					continue;
				std::perror("klumo-logd: poll");
				klumo_close(ep);
				return 1;
			}
			if (p[1].revents != 0) {
				stopping = true;
				break;
			}
			// What arrived before a hang-up is still delivered.
			if ((p[0].revents & POLLIN) != 0 && klumo_dispatch(ep) < 0)
				p[0].revents |= POLLERR;
			if ((p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
				std::fprintf(stderr, "klumo-logd: the bus went away\n");
				break;
			}
		}
		klumo_close(ep);
	}
	if (service.complaints.held() != 0)
		std::fprintf(stderr,
			     "klumo-logd: dropped %lu more malformed record(s) unreported\n",
			     service.complaints.held());
	std::fprintf(stderr, "klumo-logd: stopped after %lu record(s)\n", service.records);
	return 0;
}
