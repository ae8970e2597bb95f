/*
 * The klumo command as a user runs it: installed with cmake --install into
 * a prefix of the test's own, over klumo-sim with the demo's kernel-side
 * echo object (100 -> reply 101 to the caller, publish 102, a log record).
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <poll.h>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "core/frame.h"
#include "harness.h"
#include "output.h"
#include "pcapng.h"

namespace klumo::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Result {
	int status = -1;  // exit status; -1 killed at the deadline
	std::string out, err;
};

// Runs a program to its end with the given standard input and extra
// environment, collecting both output streams.
Result run(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env = {},
	   const std::string &input = "", int as_uid = -1) {
	int in[2], out[2], err[2];
	if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
		return {};
	pid_t pid = fork();
	if (pid == 0) {
		dup2(in[0], 0);
		dup2(out[1], 1);
		dup2(err[1], 2);
		for (const auto &[k, v] : env)
			setenv(k.c_str(), v.c_str(), 1);
		if (as_uid >= 0 && (setgid(as_uid) != 0 || setuid(as_uid) != 0))
			_exit(126);
		std::vector<char *> a;
		for (const std::string &s : argv)
			a.push_back(const_cast<char *>(s.c_str()));
		a.push_back(nullptr);
		execv(a[0], a.data());
		_exit(127);
	}
	close(in[0]);
	close(out[1]);
	close(err[1]);
	signal(SIGPIPE, SIG_IGN);
	if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
	}
	close(in[1]);
	Result r;
	auto end = Clock::now() + kDeadline;
	pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
	int open_fds = 2;
	while (open_fds > 0 && Clock::now() < end) {
		if (poll(p, 2, 100) <= 0)
			continue;
		for (int i = 0; i < 2; ++i) {
			if (!(p[i].revents & (POLLIN | POLLHUP)))
				continue;
			char buf[4096];
			ssize_t n = read(p[i].fd, buf, sizeof buf);
			if (n <= 0) {
				p[i].fd = -1;
				--open_fds;
			} else {
				(i ? r.err : r.out).append(buf, static_cast<size_t>(n));
			}
		}
	}
	if (open_fds > 0)
		kill(pid, SIGKILL);
	int st = 0;
	waitpid(pid, &st, 0);
	close(out[0]);
	close(err[0]);
	r.status = open_fds == 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	return r;
}

// The installed tree, made once per test process and removed at its end.
struct Installed {
	std::string dir;
	Installed() {
		char tmpl[] = "/tmp/klumo-install-XXXXXX";
		dir = mkdtemp(tmpl);
		chmod(dir.c_str(), 0755); /* other users run it too */
		Result r = run({KLUMO_CMAKE, "--install", KLUMO_BUILD_DIR, "--prefix", dir});
		if (r.status != 0)
			ADD_FAILURE() << "cmake --install failed: " << r.out << r.err;
	}
	~Installed() { fs::remove_all(dir); }
};

const std::string &prefix() {
	static const Installed installed;
	return installed.dir;
}

std::string klumo() { return prefix() + "/bin/klumo"; }
std::string klumo_sim() { return prefix() + "/bin/klumo-sim"; }

std::string dissector() {
	for (const auto &e : fs::recursive_directory_iterator(prefix()))
		if (e.path().filename() == "klumo.lua")
			return e.path();
	return "";
}

// Reads a child's output to its end (after it exited).
const std::string &drained(Child &c) {
	c.wait_for_line("\x01 never printed");
	return c.output();
}

// The endpoint id in "endpoint N (sim) listening".
uint32_t listening_id(const Child &c) {
	std::smatch m;
	const std::string &o = c.output();
	if (!std::regex_search(o, m, std::regex("endpoint ([0-9]+) \\(sim\\) listening")))
		return 0;
	return static_cast<uint32_t>(std::stoul(m[1]));
}

class Cli : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_FALSE(prefix().empty()); }
};

class CliBus : public Cli {
protected:
	Sim sim{KLUMO_ECHO_KERNEL};
	std::map<std::string, std::string> env() const {
		return {{"KLUMO_SIM_SOCKET", sim.socket_path()}};
	}
	/* Standard error joins standard output: the status lines are there. */
	std::unique_ptr<Child> start(std::vector<std::string> args) {
		args.insert(args.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", klumo()});
		return std::make_unique<Child>(args);
	}
};

struct Case {
	std::vector<std::string> args;
	int status;
	std::string text;  // in standard output or standard error
	std::map<std::string, std::string> env = {};
};

TEST_F(Cli, ArgumentsAndEnvironment) {
	const std::string nowhere = "/tmp/klumo-no-such-dir/klumo-sim.sock";
	const std::vector<Case> cases = {
		{{"--version"}, 0, "klumo 0.1.0"},
		{{"listen", "--help"}, 0, "message ids"},
		{{"send", "--help"}, 0, "--allow-none"},
		{{}, 2, "a command is needed"},
		{{"frobnicate"}, 2, "frobnicate"},
		{{"--bogus", "list"}, 2, "--bogus"},
		{{"listen"}, 2, "ID is required"},
		{{"send", "abc"}, 2, "ID"},
		{{"--timeout", "2147483648", "listen", "200"}, 2, "--timeout"},
		{{"--timeout", "-1", "listen", "200"}, 2, "--timeout"},
		{{"--count", "x", "monitor"}, 2, "--count"},
		{{"send", "--hex", "--to", "7", "200", "zz"}, 2, "not hex"},
		{{"send", "--to", "7", "200", "@/nonexistent/payload"},
		 2,
		 "cannot read /nonexistent/payload"},
		{{"send", "20481", "x"}, 2, "cannot be published"},
		{{"wait-for"}, 2, "--handles"},
		{{"wait-for", "5", "--handles", "200"}, 2, "excludes"},
		{{"list"}, 2, "KLUMO_BACKEND=bogus", {{"KLUMO_BACKEND", "bogus"}}},
		{{"list"}, 1, "klumo-sim at " + nowhere, {{"KLUMO_SIM_SOCKET", nowhere}}},
		{{"listen", "200"}, 1, "start it: klumo-sim", {{"KLUMO_SIM_SOCKET", nowhere}}},
		{{"monitor"}, 1, "klumo-sim at " + nowhere, {{"KLUMO_SIM_SOCKET", nowhere}}},
		/* No module on the machine that runs the tests. */
		{{"list"},
		 1,
		 "netlink protocol 30 (the kernel module): Protocol not supported (load the module",
		 {{"KLUMO_BACKEND", "netlink"}}},
	};
	for (const Case &c : cases) {
		std::vector<std::string> argv{klumo()};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		Result r = run(argv, c.env);
		std::string what;
		for (const std::string &a : c.args)
			what += " " + a;
		EXPECT_EQ(r.status, c.status) << "klumo" << what << "\n" << r.out << r.err;
		EXPECT_NE((r.out + r.err).find(c.text), std::string::npos)
			<< "klumo" << what << " says:\n"
			<< r.out << r.err;
	}
	/* Without a bus, monitor says so, and no hint about nlmon first. */
	{
		Result r = run({klumo(), "monitor"}, {{"KLUMO_BACKEND", "netlink"}});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err.find("nlmon"), std::string::npos) << r.err;
		EXPECT_NE(r.err.find("Protocol not supported"), std::string::npos) << r.err;
	}
	/* --load takes a name as a file, not as a library to look for, and
	 * its help says FILE once. */
	{
		const std::string echo = KLUMO_ECHO_KERNEL;
		const std::string dir = echo.substr(0, echo.rfind('/')),
				  name = echo.substr(echo.rfind('/') + 1);
		const std::string sock = prefix() + "/bare.sock";
		Child bare({"/bin/sh", "-c",
			    "cd \"$1\" && exec \"$0\" --socket \"$2\" --load \"$3\" 2>&1",
			    klumo_sim(), dir, sock, name});
		EXPECT_TRUE(bare.wait_for_line("listening on")) << bare.output();
		Result r = run({klumo(), "call", "0", "100", "101", "bare"},
			       {{"KLUMO_SIM_SOCKET", sock}});
		EXPECT_EQ(r.out, "\"bare\"\n") << r.err;
		bare.signal(SIGTERM);
		bare.wait();
		r = run({klumo_sim(), "--help"});
		EXPECT_NE(r.out.find("--load FILE ..."), std::string::npos) << r.out;
		EXPECT_EQ(r.out.find("FILE:FILE"), std::string::npos) << r.out;
	}
	const std::vector<Case> sim_cases = {
		{{"--bogus"}, 2, "--bogus"},
		{{"--version"}, 0, "klumo-sim 0.1.0"},
		{{"--load", "/nonexistent.so"}, 2, "--load"},
	};
	for (const Case &c : sim_cases) {
		std::vector<std::string> argv{klumo_sim()};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		Result r = run(argv);
		EXPECT_EQ(r.status, c.status) << "klumo-sim " << c.args[0] << "\n"
					      << r.out << r.err;
		EXPECT_NE((r.out + r.err).find(c.text), std::string::npos) << r.out << r.err;
	}
}

TEST_F(Cli, ManPagesAndCompletionAreInstalled) {
	auto read = [](const std::string &path) {
		std::ifstream f(path);
		return std::string((std::istreambuf_iterator<char>(f)), {});
	};
	const struct {
		const char *page, *has;
	} pages[] = {
		{"/share/man/man1/klumo.1", ".SH EXAMPLES"},
		{"/share/man/man1/klumo.1", "wireshark/plugins/klumo.lua"},
		{"/share/man/man1/klumo-sim.1", ".SH NAME"},
		{"/share/man/man8/klumo-logd.8",
		 ".TH klumo\\-logd 8 \"2026\" \"klumo\" \"System Administration\""},
		{"/share/man/man3/klumo.3", "klumo_open"},
		{"/share/man/man3/klumo_open.3", ".so man3/klumo.3"},
		{"/share/man/man3/wk_create_timer.3", ".so man3/wktimer.3"},
		{"/share/man/man3/wktimer.3", ".SH NAME"},
	};
	for (const auto &p : pages)
		EXPECT_NE(read(prefix() + p.page).find(p.has), std::string::npos)
			<< p.page << ": " << p.has;
	std::ifstream f(prefix() + "/share/bash-completion/completions/klumo");
	std::string text((std::istreambuf_iterator<char>(f)), {});
	EXPECT_NE(text.find("wait-for"), std::string::npos);
	EXPECT_NE(text.find("complete -F"), std::string::npos);
	EXPECT_FALSE(dissector().empty());
}

/* Frames the bus would never carry, through the installed dissector. */
TEST_F(Cli, TheDissectorJudgesEachFramesChecks) {
	auto message = [](uint32_t src, uint32_t dst, uint32_t id, const std::string &payload) {
		std::vector<uint8_t> frame(MSG_FRAME_BUF_SIZE, 0);
		msg_frame_build(frame.data(), src, id, payload.data(),
				static_cast<uint32_t>(payload.size()), dst);
		frame.resize(payload.size() + MSG_FRAME_OVERHEAD);
		std::vector<uint8_t> m = tools::netlink_cooked_header(KLUMO_NL_PROTOCOL);
		const uint32_t len = static_cast<uint32_t>(frame.size());
		const uint16_t type = KLUMO_NL_PROTOCOL;
		m.insert(m.end(), reinterpret_cast<const uint8_t *>(&len),
			 reinterpret_cast<const uint8_t *>(&len) + 4);
		m.insert(m.end(), reinterpret_cast<const uint8_t *>(&type),
			 reinterpret_cast<const uint8_t *>(&type) + 2);
		m.resize(m.size() + 10, 0);
		m.insert(m.end(), frame.begin(), frame.end());
		return m;
	};
	msg_log_record rec{};
	rec.level = 2;
	rec.value = 77;
	rec.time = 1798113600; /* 2026-12-24T12:00:00Z */
	std::strcpy(rec.name, "drv");
	std::strcpy(rec.text, "temperature high");
	const std::string log(reinterpret_cast<const char *>(&rec), sizeof rec);
	/* A record's bytes reach the terminal that reads tshark only escaped. */
	msg_log_record evil = rec;
	std::strcpy(evil.name, "x\x1b]0;owned\x07");
	std::strcpy(evil.text, "\x1b[2J\\\x9b\r\xc3\xa9");
	const std::string evil_log(reinterpret_cast<const char *>(&evil), sizeof evil);
	const uint32_t ids[] = {40, 100};

	std::vector<std::vector<uint8_t>> packets = {
		message(7, 0, 200, "fine"),
		message(7, 0, 200, "fine"),
		message(7, 0, 200, "fine"),
		message(0, 5000, MSG_ID_LOG, log),
		message(9, 7, MSG_ID_ANNOUNCE,
			std::string(reinterpret_cast<const char *>(ids), sizeof ids)),
		message(0, 5000, MSG_ID_LOG, evil_log),
	};
	packets[1][16 + 16 + 20] ^= 1; /* a payload bit */
	packets[2][16 + 16] ^= 1;      /* the magic */
	const std::string file = prefix() + "/crafted.pcapng";
	std::FILE *f = std::fopen(file.c_str(), "wb");
	ASSERT_NE(f, nullptr);
	{
		tools::PcapngWriter w(f, "crafted");
		for (const auto &p : packets)
			w.packet(1798113600LL * 1000000000, p);
	}
	std::fclose(f);
	Result r = run({"/usr/bin/tshark",
			"-n",
			"-X",
			"lua_script:" + dissector(),
			"-r",
			file,
			"-T",
			"fields",
			"-E",
			"separator=|",
			"-e",
			"klumo.src",
			"-e",
			"klumo.dst",
			"-e",
			"klumo.id",
			"-e",
			"klumo.crc.status",
			"-e",
			"klumo.verdict",
			"-e",
			"klumo.ids",
			"-e",
			"klumo.log.level",
			"-e",
			"klumo.log.value",
			"-e",
			"klumo.log.name",
			"-e",
			"klumo.log.text"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(
		r.out,
		"7|0|200|good|ok|||||\n"
		"7|0|200|bad|bad-checksum|||||\n"
		"7|0|200||bad-format|||||\n"
		"0|5000|34|good|ok||2|77|drv|temperature high\n"
		"9|7|1|good|ok|40,100||||\n"
		"0|5000|34|good|ok||2|77|x\\x1b]0;owned\\x07|\\x1b[2J\\x5c\\x9b\\x0d\\xc3\\xa9\n");
	/* The summary line, as a terminal shows it: escaped the same way. */
	r = run({"/usr/bin/tshark", "-n", "-X", "lua_script:" + dissector(), "-r", file});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
	EXPECT_NE(r.out.find("level 2 x\\x1b]0;owned\\x07: \\x1b[2J\\x5c\\x9b\\x0d\\xc3\\xa9"),
		  std::string::npos)
		<< r.out;
}

TEST_F(CliBus, PayloadsFromStandardInputAndFiles) {
	Result r = run({klumo(), "call", "0", "100", "101", "-"}, env(), "from stdin");
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "\"from stdin\"\n");
	const std::string file = prefix() + "/payload";
	std::ofstream(file) << "68656c6c6f";
	r = run({klumo(), "--hex", "--json", "call", "0", "100", "101", "@" + file}, env());
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find("\"id\":101,\"sender\":0,\"length\":5,\"payload\":\"68656c6c6f\""),
		  std::string::npos)
		<< r.out;
}

TEST_F(CliBus, ListShowsANewEndpointWithItsIdsAndTheKernels) {
	auto l = start({"listen", "200", "201"});
	ASSERT_TRUE(l->wait_for_line("listening")) << l->output();
	const uint32_t id = listening_id(*l);
	ASSERT_NE(id, 0u);
	Result r = run({klumo(), "list"}, env());
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find("0: 100\n"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find(std::to_string(id) + ": 200 201\n"), std::string::npos) << r.out;
	EXPECT_LT(r.out.find("0: 100"), r.out.find(std::to_string(id) + ":")) << "sorted";

	r = run({klumo(), "--json", "list", std::to_string(id)}, env());
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "[{\"endpoint\":" + std::to_string(id) + ",\"ids\":[200,201]}]\n");
	r = run({klumo(), "list", "424242"}, env());
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("did not answer"), std::string::npos) << r.err;
}

TEST_F(CliBus, WaitForReturnsWhenAnEndpointAppearsAndTimesOutWhenNoneDoes) {
	auto w = start({"--timeout", "25000", "wait-for", "--handles", "300"});
	auto l = start({"listen", "300"});
	ASSERT_TRUE(l->wait_for_line("listening"));
	EXPECT_TRUE(w->wait_for_line("handles 300")) << w->output();
	int st = w->wait();
	ASSERT_TRUE(WIFEXITED(st)) << st;
	EXPECT_EQ(WEXITSTATUS(st), 0);

	Result r = run({klumo(), "wait-for", std::to_string(listening_id(*l))}, env());
	EXPECT_EQ(r.status, 0) << r.err;
	r = run({klumo(), "--timeout", "100", "wait-for", "424242"}, env());
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("timed out: no endpoint 424242"), std::string::npos) << r.err;
}

TEST_F(CliBus, SendWaitsForItsReceiversAndSaysHowManyItReached) {
	auto l = start({"listen", "200", "200", "--count", "2"});
	ASSERT_TRUE(l->wait_for_line("listening"));
	Result r = run({klumo(), "send", "200", "one"}, env());
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.err.find("published msg 200 to 1 endpoint"), std::string::npos) << r.err;
	r = run({klumo(), "send", "200", "two"}, env());
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(l->wait_for_line("\"two\"")) << l->output();
	int st = l->wait();
	ASSERT_TRUE(WIFEXITED(st));
	EXPECT_EQ(WEXITSTATUS(st), 0);
	/* Named twice, printed once: both messages fit in --count 2. */
	EXPECT_NE(l->output().find("\"one\""), std::string::npos) << l->output();
	EXPECT_EQ(l->output().find("\"one\""), l->output().rfind("\"one\"")) << l->output();
	EXPECT_NE(l->output().find("\"two\""), std::string::npos) << l->output();

	/* Nobody handles 210: a short wait reaches no one, and says so. */
	r = run({klumo(), "send", "--settle", "1", "210", "lost"}, env());
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("to 0 endpoints"), std::string::npos) << r.err;
	r = run({klumo(), "send", "--settle", "1", "--allow-none", "210", "lost"}, env());
	EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(CliBus, MonitorAndCaptureSeeUnicastKernelReplyAndPublish) {
	auto l = start({"listen", "102", "200"});
	ASSERT_TRUE(l->wait_for_line("listening"));
	const std::string dst = std::to_string(listening_id(*l));
	auto m = start({"--no-time", "monitor"});
	ASSERT_TRUE(m->wait_for_line("monitoring klumo-sim"));
	const std::string file = prefix() + "/bus.pcapng";
	auto c = start({"capture", "-w", file});
	ASSERT_TRUE(c->wait_for_line("capturing klumo-sim"));

	Result r = run({klumo(), "send", "--to", dst, "200", "user to user"}, env());
	ASSERT_EQ(r.status, 0) << r.err;
	r = run({klumo(), "call", "0", "100", "101", "hello"}, env());
	ASSERT_EQ(r.status, 0) << r.err;
	ASSERT_TRUE(l->wait_for_line("msg 102 from 0")) << l->output();
	ASSERT_TRUE(m->wait_for_line("0 -> " + dst + " msg 102 len 4 ok")) << m->output();
	EXPECT_NE(m->output().find(" -> " + dst + " msg 200 len 12 ok: \"user to user\""),
		  std::string::npos)
		<< m->output();
	EXPECT_NE(m->output().find(" -> 0 msg 100 len 5 ok: \"hello\""), std::string::npos)
		<< m->output();
	EXPECT_NE(m->output().find("0 -> "), std::string::npos);
	EXPECT_TRUE(std::regex_search(m->output(),
				      std::regex("\n0 -> [0-9]+ msg 101 len 5 ok: \"hello\"")))
		<< m->output();
	/* The listener answers a query with its ids, but the caller above may
	 * be gone before the answer comes: one that waits for them gets it. */
	r = run({klumo(), "wait-for", "--handles", "102"}, env());
	ASSERT_EQ(r.status, 0) << r.err;
	/* The capture reads the tap at its own pace and stops where the
	 * interrupt finds it: a last frame in the file says it has written
	 * everything before. */
	/* Refused at its receiver: in the monitor and in the capture alike. */
	r = run({klumo(), "send", "--to", "424242", "200", "refused"}, env());
	ASSERT_EQ(r.status, 1) << r.err;
	ASSERT_TRUE(m->wait_for_line(
		" -> 424242 msg 200 len 7 ok: \"refused\" [not delivered: Connection refused]"))
		<< m->output();
	r = run({klumo(), "send", "--to", dst, "200", "end of capture"}, env());
	ASSERT_EQ(r.status, 0) << r.err;
	auto captured_all = [&] {
		std::ifstream f(file, std::ios::binary);
		const std::string bytes((std::istreambuf_iterator<char>(f)),
					std::istreambuf_iterator<char>());
		return bytes.find("end of capture") != std::string::npos;
	};
	ASSERT_TRUE(pump({}, captured_all)) << "the capture never wrote the last frame";
	c->signal(SIGINT);
	int st = c->wait();
	ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;

	r = run({"/usr/bin/tshark",
		 "-n",
		 "-X",
		 "lua_script:" + dissector(),
		 "-r",
		 file,
		 "-T",
		 "fields",
		 "-e",
		 "klumo.src",
		 "-e",
		 "klumo.dst",
		 "-e",
		 "klumo.id",
		 "-e",
		 "klumo.crc.status",
		 "-e",
		 "klumo.verdict",
		 "-e",
		 "klumo.ids"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(std::regex_search(r.out,
				      std::regex("(^|\n)[0-9]+\t" + dst + "\t200\tgood\tok\t\n")))
		<< r.out;
	/* The reply goes to the caller; other endpoints' answers to its query
	 * may come in between. */
	EXPECT_TRUE(std::regex_search(
		r.out,
		std::regex(
			"\n([0-9]+)\t0\t100\tgood\tok\t\n(?:[^\n]*\n)*?0\t\\1\t101\tgood\tok\t\n")))
		<< r.out;
	EXPECT_NE(r.out.find("\n0\t" + dst + "\t102\tgood\tok\t\n"), std::string::npos) << r.out;
	EXPECT_TRUE(std::regex_search(
		r.out, std::regex("\n" + dst + "\t[0-9]+\t1\tgood\tok\t(200,102|102,200)\n")))
		<< r.out;
	/* Each packet names its receiver: a group's members one by one, and a
	 * port that refused, with why. */
	r = run({"/usr/bin/tshark",
		 "-n",
		 "-X",
		 "lua_script:" + dissector(),
		 "-r",
		 file,
		 "-T",
		 "fields",
		 "-e",
		 "klumo.src",
		 "-e",
		 "klumo.dst",
		 "-e",
		 "klumo.id",
		 "-e",
		 "klumo.receiver",
		 "-e",
		 "klumo.group",
		 "-e",
		 "klumo.delivery"});
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(std::regex_search(
		r.out,
		std::regex("\n[0-9]+\t424242\t200\t424242\t\tnot delivered: Connection refused\n")))
		<< r.out;
	EXPECT_TRUE(
		std::regex_search(r.out, std::regex("\n[0-9]+\t0\t1\t" + dst + "\t1\tdelivered\n")))
		<< r.out;
}

TEST_F(CliBus, LogDecodesARecord) {
	for (const char *json : {"", "--json"}) {
		std::vector<std::string> args{"log", "--count", "1"};
		if (*json)
			args.insert(args.begin(), json);
		auto lg = start(args);
		if (*json) {
			/* Its first line is on standard error: wait until 34 is known. */
			ASSERT_EQ(run({klumo(), "wait-for", "--handles", "34"}, env()).status, 0);
		} else {
			ASSERT_TRUE(lg->wait_for_line("reading log records")) << lg->output();
		}
		Result r = run({klumo(), "call", "0", "100", "101", "hi"}, env());
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_TRUE(lg->wait_for_line("echoed 2 bytes")) << lg->output();
		int st = lg->wait();
		ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << lg->output();
		const std::string &o = lg->output();
		if (*json) {
			EXPECT_TRUE(std::regex_search(
				o,
				std::regex("\\{\"time\":\"[0-9-]+T[0-9:]+Z\",\"device_time\":\"[0-"
					   "9-]+T[0-9:]+\\+08:00\","
					   "\"level\":1,\"name\":\"kernel-echo\",\"value\":[0-9]+,"
					   "\"text\":\"echoed 2 bytes for endpoint "
					   "[0-9]+\",\"sender\":0\\}\n")))
				<< o;
		} else {
			EXPECT_TRUE(std::regex_search(
				o, std::regex("\n[0-9-]+T[0-9:]+(Z|[-+][0-9:]+) level 1 "
					      "kernel-echo value [0-9]+ from 0: echoed 2 bytes")))
				<< o;
		}
	}
}

/* Killed or stopped, the bus that went away is named as the one in use,
 * never the one the environment would name afterwards, and a wait ends at
 * once instead of timing out. */
TEST_F(CliBus, StreamsEndWhenTheBusGoesAway) {
	for (bool kill_it : {false, true}) {
		SCOPED_TRACE(kill_it ? "killed" : "stopped");
		Sim other(KLUMO_ECHO_KERNEL);
		auto m = start({"monitor"});
		ASSERT_TRUE(m->wait_for_line("monitoring"));
		auto l = start({"listen", "200"});
		ASSERT_TRUE(l->wait_for_line("listening"));
		auto w = start({"--timeout", "25000", "wait-for", "424242"});
		ASSERT_EQ(run({klumo(), "wait-for", "--handles", "200"},
			      {{"KLUMO_SIM_SOCKET", other.socket_path()}})
				  .status,
			  0);
		const auto began = Clock::now();
		if (kill_it)
			kill(other.pid(), SIGKILL);
		else
			ASSERT_TRUE(other.stop());
		for (Child *c : {m.get(), l.get(), w.get()}) {
			int st = c->wait();
			ASSERT_NE(st, -1)
				<< "still running after klumo-sim stopped: " << c->output();
			ASSERT_TRUE(WIFEXITED(st));
			EXPECT_EQ(WEXITSTATUS(st), 1) << c->output();
			EXPECT_NE(drained(*c).find("the bus went away (klumo-sim at " +
						   other.socket_path()),
				  std::string::npos)
				<< c->output();
		}
		EXPECT_LT(Clock::now() - began, std::chrono::seconds(20))
			<< "the wait timed out instead";
	}
}

/* Records alone on standard output: a reader of the stream never takes a
 * status line for a record. */
TEST_F(CliBus, StandardOutputCarriesRecordsAlone) {
	const std::string dir = prefix();
	auto peer = start({"listen", "200"}); /* a receiver for the monitor's case */
	ASSERT_TRUE(peer->wait_for_line("listening"));
	for (const std::string &cmd : {std::string("listen 200"), std::string("monitor 200"),
				       std::string("--hex listen 200")}) {
		SCOPED_TRACE(cmd);
		const std::string out = dir + "/stream.out", err = dir + "/stream.err";
		auto c = std::make_unique<Child>(std::vector<std::string>{
			"/bin/sh", "-c",
			"exec \"$0\" --no-time --count 1 " + cmd + " >" + out + " 2>" + err,
			klumo()});
		auto status_line = [&] {
			std::ifstream f(err);
			const std::string t((std::istreambuf_iterator<char>(f)), {});
			return t.find("klumo: ") != std::string::npos;
		};
		ASSERT_TRUE(pump({}, status_line));
		ASSERT_EQ(run({klumo(), "wait-for", "--handles", "200"}, env()).status, 0);
		/* A sender knows of the endpoints that answered it within its
		 * settle bound, which a loaded machine may pass before this
		 * listener answers: send again until a record comes. */
		auto recorded = [&] {
			struct stat st {};
			return stat(out.c_str(), &st) == 0 && st.st_size > 0;
		};
		for (int i = 0; i < 20 && !recorded(); ++i) {
			ASSERT_EQ(run({klumo(), "send", "200", "one\n"}, env()).status, 0);
			pump({}, recorded, std::chrono::milliseconds(500));
		}
		int st = c->wait();
		ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
		std::ifstream f(out);
		const std::string text((std::istreambuf_iterator<char>(f)), {});
		if (cmd[0] == '-')
			EXPECT_TRUE(std::regex_match(
				text,
				std::regex("msg 200 from [0-9]+ \\(4 bytes\\): 6f 6e 65 0a\n")))
				<< text;
		else if (cmd[0] == 'l')
			EXPECT_TRUE(std::regex_match(
				text,
				std::regex("msg 200 from [0-9]+ \\(4 bytes\\): \"one\\\\n\"\n")))
				<< text;
		else
			EXPECT_TRUE(std::regex_match(
				text,
				std::regex("[0-9]+ -> [0-9]+ msg 200 len 4 ok: \"one\\\\n\"\n")))
				<< text;
	}
}

/* monitor and capture keep the frames asked for: by message id, by an
 * endpoint either way, or by direction. */
TEST_F(CliBus, MonitorFiltersByIdEndpointAndDirection) {
	auto l = start({"listen", "200"});
	ASSERT_TRUE(l->wait_for_line("listening"));
	const std::string dst = std::to_string(listening_id(*l));
	const struct {
		std::vector<std::string> filter;
		std::string line; /* the one frame it shows */
	} cases[] = {
		{{"200"}, " -> " + dst + " msg 200 len 5 ok: \"first\""},
		{{"--to", "0", "100"}, " -> 0 msg 100 len 5 ok: \"hello\""},
		{{"--from", "0", "101"}, "0 -> [0-9]+ msg 101 len 5 ok: \"hello\""},
		{{"-e", dst, "--to", dst, "200"}, " -> " + dst + " msg 200 len 5 ok: \"first\""},
	};
	std::vector<std::unique_ptr<Child>> monitors;
	for (const auto &c : cases) {
		std::vector<std::string> args{"--no-time", "--count", "1", "monitor"};
		args.insert(args.end(), c.filter.begin(), c.filter.end());
		monitors.push_back(start(args));
		ASSERT_TRUE(monitors.back()->wait_for_line("monitoring"));
	}
	ASSERT_EQ(run({klumo(), "send", "--to", dst, "200", "first"}, env()).status, 0);
	ASSERT_EQ(run({klumo(), "call", "0", "100", "101", "hello"}, env()).status, 0);
	for (std::size_t i = 0; i < monitors.size(); ++i) {
		int st = monitors[i]->wait();
		ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
			<< i << ": " << monitors[i]->output();
		std::string frames; /* the lines that are no status line */
		std::istringstream in(drained(*monitors[i]));
		for (std::string line; std::getline(in, line);)
			if (line.rfind("klumo: ", 0) != 0)
				frames += line + "\n";
		EXPECT_TRUE(
			std::regex_search(frames, std::regex("^[0-9]*" + cases[i].line + "\n$")))
			<< i << ": " << frames;
	}
}

/* Endpoint 0 is listed whenever the bus is there; -v adds what the bus
 * tells of each endpoint's process ("-" for the kernel, which has none). */
TEST_F(Cli, ListShowsTheKernelAlwaysAndVerboseAddsProcessAndUser) {
	char tmpl[] = "/tmp/klumo-list-XXXXXX";
	const std::string dir = mkdtemp(tmpl);
	const std::string sock = dir + "/klumo-sim.sock";
	{
		Child bare({klumo_sim(), "--socket", sock});
		ASSERT_TRUE(bare.wait_for_line("listening on"));
		const std::map<std::string, std::string> env{{"KLUMO_SIM_SOCKET", sock}};
		Result r = run({klumo(), "list"}, env);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out, "0:\n");
		r = run({klumo(), "list", "-v"}, env);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out, "ENDPOINT   PID     UID     IDS\n0          -       -       \n");
		r = run({klumo(), "--json", "list", "--verbose"}, env);
		EXPECT_EQ(r.out, "[{\"endpoint\":0,\"pid\":null,\"uid\":null,\"ids\":[]}]\n");
		bare.signal(SIGTERM);
		bare.wait();
	}
	fs::remove_all(dir);
}

/* Completion asks the bus for its ids and endpoints, and offers --help
 * once. */
TEST_F(CliBus, CompletionOffersTheBussIdsAndEndpoints) {
	auto l = start({"listen", "250"});
	ASSERT_TRUE(l->wait_for_line("listening"));
	const std::string id = std::to_string(listening_id(*l));
	auto complete = [&](const std::string &words, int cword) {
		const std::string script =
			". " + prefix() + "/share/bash-completion/completions/klumo; COMP_WORDS=(" +
			words + "); COMP_CWORD=" + std::to_string(cword) +
			"; _klumo; printf '%s\\n' \"${COMPREPLY[@]}\"";
		return run({"/bin/bash", "-c", script}, env()).out;
	};
	const std::string k = klumo();
	EXPECT_NE(complete(k + " listen ''", 2).find("\n250\n"), std::string::npos)
		<< complete(k + " listen ''", 2);
	EXPECT_NE(complete(k + " send --to ''", 3).find("\n" + id + "\n"), std::string::npos);
	EXPECT_NE(complete(k + " call ''", 2).find("\n0\n"), std::string::npos);
	const std::string opts = complete(k + " listen --", 2);
	EXPECT_EQ(opts.find("--help"), opts.rfind("--help")) << opts;
	EXPECT_NE(opts.find("--help"), std::string::npos) << opts;
}

TEST_F(CliBus, ASlowTapLosesRecordsAndSaysSoWithoutHoldingUpTheBus) {
	auto m = start({"--json", "monitor"});
	Peer a, b;
	ASSERT_TRUE(a && b && b.handle(300));
	/* Its start shows on standard error only: announces show it taps. */
	for (int i = 0; i < 300 && !m->wait_for_line("\"kind\"", 100ms); ++i)
		i % 2 ? b.unhandle(301) : (void)b.handle(301);
	ASSERT_TRUE(m->wait_for_line("\"kind\"", 0ms)) << "the monitor never tapped";
	m->signal(SIGSTOP);
	const std::string big(8000, 'x');
	constexpr int kSent = 400; /* 3.2 MB: more than the tap's socket holds (1 MB asked) */
	for (int i = 0; i < kSent; ++i) {
		ASSERT_EQ(
			a.ep().send_to(b.id(), 300, big.data(), static_cast<uint32_t>(big.size())),
			0)
			<< i;
		ASSERT_TRUE(pump({&b}, [&] { return b.count(300) == static_cast<size_t>(i + 1); }));
	}
	m->signal(SIGCONT);
	/* Until it has read what it holds, more is lost; the first record that
	 * fits after that says how many went. */
	bool told = false;
	for (int i = 0; i < 300 && !told; ++i) {
		ASSERT_EQ(a.ep().send_to(b.id(), 300, "more", 4), 0);
		told = m->wait_for_line("\"dropped_before\":", 100ms);
	}
	EXPECT_TRUE(told) << m->output().substr(0, 2000);
}

/* Even a socket open to everybody lets only the daemon's user tap it. */
TEST_F(Cli, OnlyTheDaemonsOwnUserTaps) {
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to be another user";
	char tmpl[] = "/tmp/klumo-tap-XXXXXX";
	const std::string dir = mkdtemp(tmpl);
	chmod(dir.c_str(), 0755);
	const std::string sock = dir + "/klumo-sim.sock";
	{
		Child sim({klumo_sim(), "--socket", sock, "--world"});
		ASSERT_TRUE(sim.wait_for_line("listening on"));
		const std::map<std::string, std::string> env{{"KLUMO_SIM_SOCKET", sock}};
		Result r = run({klumo(), "monitor"}, env, "", 65534);
		EXPECT_EQ(r.status, 1);
		EXPECT_NE(r.err.find("lets only its own user and root tap the bus"),
			  std::string::npos)
			<< r.err;
		r = run({klumo(), "--timeout", "100", "list"}, env, "", 65534);
		EXPECT_EQ(r.status, 0) << "it may still use the bus: " << r.err;
		sim.signal(SIGTERM);
		sim.wait();
	}
	fs::remove_all(dir);
}

/* A daemon planted at the default path, in a folder of another user, is
 * nobody's bus: no command reads the bus through it, not even a tap. */
TEST_F(Cli, APlantedDefaultSocketIsRefusedByEveryCommand) {
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to plant a folder of another user";
	char tmpl[] = "/tmp/klumo-planted-XXXXXX";
	const std::string dir = mkdtemp(tmpl);
	ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
	ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
	{
		Child sim({klumo_sim(), "--socket", dir + "/klumo-sim.sock", "--world"});
		ASSERT_TRUE(sim.wait_for_line("listening on"));
		/* No module here: the default socket under the runtime folder is
		 * the only bus the environment names. */
		const std::map<std::string, std::string> env{
			{"XDG_RUNTIME_DIR", dir}, {"KLUMO_SIM_SOCKET", ""}, {"KLUMO_BACKEND", ""}};
		const std::string why =
			"not using klumo-sim at " + dir + "/klumo-sim.sock: folder " + dir +
			" belongs to uid 65534, not to uid 0 (start a klumo-sim of your own";
		for (const std::vector<std::string> &args :
		     std::vector<std::vector<std::string>>{{"monitor"},
							   {"capture", "-w", dir + "/x.pcapng"},
							   {"log", "--tap"},
							   {"list"},
							   {"listen", "200"}}) {
			std::vector<std::string> argv{klumo(), "--timeout", "2000"};
			argv.insert(argv.end(), args.begin(), args.end());
			Result r = run(argv, env);
			EXPECT_EQ(r.status, 1) << args[0] << ": " << r.out << r.err;
			EXPECT_NE(r.err.find(why), std::string::npos) << args[0] << ": " << r.err;
			EXPECT_EQ(r.out.find("monitoring"), std::string::npos) << r.out;
		}
		sim.signal(SIGTERM);
		sim.wait();
	}
	fs::remove_all(dir);
}

TEST_F(CliBus, AMonitorThatSawNothingOfItsCountFails) {
	Result r = run({klumo(), "--timeout", "100", "monitor", "--count", "1"}, env());
	EXPECT_EQ(r.status, 1) << r.out << r.err;
}

TEST_F(CliBus, ListenIntoAClosedPipeEnds) {
	int out[2];
	ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
	pid_t pid = fork();
	if (pid == 0) {
		dup2(out[1], 1);
		dup2(out[1], 2);
		execl(klumo().c_str(), klumo().c_str(), "listen", "200",
		      static_cast<char *>(nullptr));
		_exit(127);
	}
	close(out[1]);
	std::string seen;
	char buf[256];
	while (seen.find("listening") == std::string::npos) {
		ssize_t n = read(out[0], buf, sizeof buf);
		ASSERT_GT(n, 0);
		seen.append(buf, static_cast<size_t>(n));
	}
	const std::string id = std::to_string(static_cast<uint32_t>(std::stoul(std::regex_replace(
		seen, std::regex("(?:.|\n)*endpoint ([0-9]+)(?:.|\n)*"), "$1"))));
	close(out[0]); /* the reader goes, as head does */
	int st = 0;
	bool ended = false;
	for (auto end = Clock::now() + kDeadline; !ended && Clock::now() < end;) {
		run({klumo(), "send", "--to", id, "200", "into the void"}, env());
		ended = waitpid(pid, &st, WNOHANG) == pid;
	}
	if (!ended) {
		kill(pid, SIGKILL);
		waitpid(pid, &st, 0);
	}
	ASSERT_TRUE(ended) << "listen kept running with nobody reading";
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
}

/* klumo policy on klumo-sim: a load is in force at once and shown as rules;
 * a faulty file is named by file and line and leaves the old table; an
 * unprivileged user is refused; and a call the table forbids is refused
 * with a frame of its own and counted. */
TEST_F(Cli, PolicyLoadShowAndRefusals) {
	char tmpl[] = "/tmp/klumo-policy-XXXXXX";
	const std::string dir = mkdtemp(tmpl);
	chmod(dir.c_str(), 0755);
	const std::string sock = dir + "/klumo-sim.sock";
	const std::string pol = dir + "/policy.d";
	fs::create_directories(pol);
	std::ofstream(pol + "/10-echo.policy") << "allow log admin\ndeny call 100 any\n";
	{
		Child sim({klumo_sim(), "--socket", sock, "--world", "--load", KLUMO_ECHO_KERNEL});
		ASSERT_TRUE(sim.wait_for_line("listening on"));
		const std::map<std::string, std::string> env{{"KLUMO_SIM_SOCKET", sock}};
		Result r = run({klumo(), "policy", "load", pol}, env);
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_NE(r.err.find("2 rules in force"), std::string::npos) << r.err;
		r = run({klumo(), "policy", "show"}, env);
		ASSERT_EQ(r.status, 0) << r.err;
		EXPECT_NE(r.out.find("allow log admin\ndeny call 100 any\n"), std::string::npos)
			<< r.out;

		/* The echo module's call is refused now: no answer, and counted. */
		r = run({klumo(), "--timeout", "500", "call", "0", "100", "101", "hi"}, env);
		EXPECT_EQ(r.status, 1) << r.out;
		r = run({klumo(), "policy", "show"}, env);
		EXPECT_NE(r.out.find("1 requests refused"), std::string::npos) << r.out;

		std::ofstream(pol + "/20-bad.policy") << "# fine\nallow call 100-x any\n";
		r = run({klumo(), "policy", "load", pol}, env);
		EXPECT_EQ(r.status, 1);
		EXPECT_NE(r.err.find(pol + "/20-bad.policy:2: 'x' is no message id"),
			  std::string::npos)
			<< r.err;
		fs::remove(pol + "/20-bad.policy");
		r = run({klumo(), "policy", "show"}, env);
		EXPECT_NE(r.out.find("# 2 rules in force"), std::string::npos)
			<< "the old one stays";

		if (geteuid() == 0) {
			std::ofstream(pol + "/30-open.policy") << "allow call 100 any\n";
			r = run({klumo(), "policy", "load", pol}, env, "", 65534);
			EXPECT_EQ(r.status, 1);
			EXPECT_NE(r.err.find("needs root or CAP_NET_ADMIN"), std::string::npos)
				<< r.err;
			r = run({klumo(), "policy", "show"}, env, "", 65534);
			EXPECT_NE(r.out.find("# 2 rules in force"), std::string::npos) << r.out;
		}
		sim.signal(SIGTERM);
		sim.wait();
	}
	/* A faulty folder stops klumo-sim before it serves anyone. */
	std::ofstream(pol + "/20-bad.policy") << "permit everything\n";
	Result r = run({klumo_sim(), "--socket", sock, "--policy", pol});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("20-bad.policy:1: 'permit' begins no rule"), std::string::npos)
		<< r.err;
	fs::remove_all(dir);
}

}  // namespace
}  // namespace klumo::e2e
