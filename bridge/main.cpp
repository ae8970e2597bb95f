// klumo-bridge: the bus to MQTT and back, for what its configuration file
// names. A thin main: the work is in run_bridge.
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "bridge.h"
#include "clidoc.h"
#include "config.h"
#include "secret.h"

namespace {

// The pieces join into one string at compile time, so each must end with its own space or the
// words run together. The exit statuses named at the end have to match what main returns.
const char *kFooter =
	"CONFIG is a file of `key value` lines: host, port, protocol (5, 3.1.1, auto), keepalive, "
	"client-id, ca, cert, key, credentials, reconnect MIN MAX, prefix, device, export IDS, "
	"log yes|no, command ID reply ID|none [timeout MS] [to EP,...], qos, queue, window, "
	"pending, envelope raw|json, endpoint. Nothing crosses the bridge that it does not name. "
	"Telemetry goes to PREFIX/DEVICE/msg/ID, log records to PREFIX/DEVICE/log, the retained "
	"status to PREFIX/DEVICE/status; calls come on PREFIX/DEVICE/call/ENDPOINT/ID. "
	"Exit status: 0 stopped by SIGTERM or SIGINT (or CONFIG is good, with --check), "
	"1 the file is wrong or the bridge could not start, 2 a usage error.";

// This is roff source: the doubled backslash leaves `\fB` for roff, which turns on bold until
// `\fR`. A macro such as .SH counts only at the start of a line, hence the newline before each.
// KLUMO_BRIDGE_CONFIG is spliced in by literal joining, so it must expand to a string literal.
const char *kManExtra =
	".SH PAYLOADS\n"
	"Telemetry carries the bus payload as it came, with the MQTT 5 user properties "
	"\\fBsender\\fR (the endpoint id) and \\fBtime\\fR (ISO 8601 UTC), which MQTT 3.1.1 cannot "
	"carry; with \\fBenvelope json\\fR it is "
	"{\"device\",\"id\",\"sender\",\"time\",\"payload\": base64}. "
	"Log records are {\"device\",\"sender\",\"time\",\"level\",\"name\",\"value\",\"text\"}. "
	"A call's answer goes to its response topic with its correlation data and the user "
	"property \\fBstatus\\fR: \\fBok\\fR with the reply's payload, or one of "
	"malformed, not-allowed, too-large, busy, timeout, refused, offline with "
	"{\"error\",\"message\"}. Without a response topic (and under MQTT 3.1.1) it goes to "
	"PREFIX/DEVICE/reply/ENDPOINT/ID.\n"
	".SH FILES\n"
	"\\fI" KLUMO_BRIDGE_CONFIG "\\fR; the credentials file (\\fBusername\\fR and "
	"\\fBpassword\\fR lines) and the client key must belong to the bridge's user with "
	"no group or other permissions, or the bridge refuses to start.\n"
	".SH SEE ALSO\n\\fBklumo\\fR(1), \\fBklumo\\-logd\\fR(8), \\fBmosquitto\\fR(8)\n";

}  // namespace

// Parses the options, prints documentation if asked, loads the configuration, then either checks
// it and exits or hands over to run_bridge, whose result becomes the exit status.
int main(int argc, char **argv) {
	CLI::App app{"a bridge between the klumo bus and an MQTT broker", "klumo-bridge"};
	app.set_version_flag("--version", "klumo-bridge " KLUMO_VERSION);
	app.footer(kFooter);
	bool man = false, completion = false;
	// The switches are registered with pointers to these flags, so both are meaningful only once
	// parsing is done.
	klumo::tools::add_doc_switches(app, &man, &completion);
	std::string config_path = KLUMO_BRIDGE_CONFIG, check_path;
	int retry_max_ms = 5000;
	app.add_option("-c,--config", config_path,
		       "the configuration file (default " KLUMO_BRIDGE_CONFIG ")")
		->type_name("CONFIG");
	app.add_option("--check", check_path, "check CONFIG (and the secrets it names) and exit")
		->type_name("CONFIG");
	app.add_option("--retry-max-ms", retry_max_ms,
		       "longest wait between tries to reach the bus (default 5000)")
		->check(CLI::Range(10, 3600000))
		->type_name("MS");
	// Zero counts as finished too; only a negative result lets the program go on.
	if (const int r = klumo::tools::parse_or_exit(app, argc, argv); r >= 0)
		return r;
	// Handled before the configuration is loaded, so the documentation prints even where no file
	// exists.
	if (man || completion)
		return klumo::tools::print_doc(app, man, kManExtra, 8);
	// When both options are given, the path from --check wins over the one from --config.
	const std::string &path = check_path.empty() ? config_path : check_path;
	klumo::bridge::ParseResult r = klumo::bridge::load_config(path);
	if (!r.config) {
		std::fprintf(stderr, "klumo-bridge: %s\n", r.error.c_str());
		return 1;
	}
	// A reference into r, which therefore has to live until run_bridge returns.
	const klumo::bridge::Config &c = *r.config;
	std::string device = c.device.empty() ? klumo::bridge::default_device() : c.device;
	// A check ends before run_bridge, and stops at the first problem it finds.
	if (!check_path.empty()) {
		std::string error;
		klumo::bridge::Credentials cred;
		if (!c.credentials.empty() &&
		    !klumo::bridge::read_credentials(c.credentials, &cred, &error)) {
			std::fprintf(stderr, "klumo-bridge: %s\n", error.c_str());
			return 1;
		}
		// Only the key file's kind, owner and mode are tested here, not whether it holds a usable
		// key.
		if (!c.key.empty() && !klumo::bridge::check_private(c.key, &error)) {
			std::fprintf(stderr, "klumo-bridge: %s\n", error.c_str());
			return 1;
		}
		std::printf("%s: good: device %s, %zu exported id(s)%s, %zu command(s), broker "
			    "%s:%d%s\n",
			    path.c_str(), device.c_str(), c.exports.size(),
			    c.log ? " and the log" : "", c.commands.size(), c.host.c_str(),
			    c.broker_port(), c.tls() ? " (TLS)" : "");
		return 0;
	}
	// Line buffering sends each message out whole rather than in fragments. It is set before the
	// bridge starts, and the error prints above all return first.
	setvbuf(stderr, nullptr, _IOLBF, 0);
	return klumo::bridge::run_bridge(c, device, retry_max_ms);
}
