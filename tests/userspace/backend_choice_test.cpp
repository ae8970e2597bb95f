/*
 * Which bus a new endpoint joins, and which default sockets the library
 * trusts: the user's word first, then the kernel's bus when it is there,
 * then a klumo-sim socket only in a private folder of the user's own.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <klumo/klumo.h>

#include "fake_daemon.h"
#include "userspace/socket.h"
#include "userspace/testing.h"

using klumo::transport::Backend;
using klumo::transport::check_default_socket;
using klumo::transport::choose_backend;

namespace {

// The owner given to planted files when the tests run as root. The expected refusal texts spell
// out 65534, so the two must change together.
constexpr uid_t kStranger = 65534;

/* Saves and restores the variables that choose the bus. */
class Environment {
public:
	Environment() {
		for (const char *n : kNames) {
			const char *v = getenv(n);
			// The flag keeps "unset" apart from "set to an empty string", so the destructor can
			// restore either state exactly.
			saved_.push_back(v ? std::make_pair(true, std::string(v))
					   : std::make_pair(false, std::string()));
			// Clearing each name after it is saved means a test begins with none of the three
			// variables inherited from the shell that ran it.
			unsetenv(n);
		}
	}
	~Environment() {
		// saved_[i] belongs to kNames[i] because the constructor pushed the values in that same
		// order.
		for (size_t i = 0; i < saved_.size(); ++i) {
			if (saved_[i].first)
				setenv(kNames[i], saved_[i].second.c_str(), 1);
			else
				unsetenv(kNames[i]);
		}
		// The tests force 0 or 1; passing -1 here keeps a forced value from reaching the next
		// test.
		klumo_testing_set_kernel_bus(-1);
	}

private:
	static constexpr const char *kNames[] = {"XDG_RUNTIME_DIR", "KLUMO_SIM_SOCKET",
						 "KLUMO_BACKEND"};
	std::vector<std::pair<bool, std::string>> saved_;
};

/* A fresh folder (0700, ours) that is removed with everything in it. */
class Folder {
public:
	Folder() {
		// mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
		// pointer to a literal.
		char tmpl[] = "/tmp/klumo-choice-XXXXXX";
		if (mkdtemp(tmpl) != nullptr)
			path = tmpl;
	}
	~Folder() {
		// An empty path means mkdtemp failed and there is nothing to remove.
		if (!path.empty())
			(void)!system(("rm -rf '" + path + "'").c_str());
	}
	std::string path;
};

using klumo::testing::make_socket_file;

/* The socket in place, then its folder moved aside and linked back. */
void link_the_folder(const std::string &d, const std::string &s) {
	// The socket is bound while the folder still has its own name. After the rename and the link,
	// the path s still reaches it, now through the link. The ".real" folder lies beside the link,
	// so removing the parent clears both.
	make_socket_file(s);
	std::string real = d + ".real";
	rename(d.c_str(), real.c_str());
	(void)!symlink(real.c_str(), d.c_str());
}

TEST(BackendChoice, TheKernelsBusWinsUnlessTheUserSaysOtherwise) {
	Environment env;
	Folder xdg;
	ASSERT_FALSE(xdg.path.empty());
	setenv("XDG_RUNTIME_DIR", xdg.path.c_str(), 1);
	// A live daemon waits at the default path, so the first row shows that even a working socket
	// does not outweigh the kernel's bus. Declared after xdg, it is destroyed first, while its
	// folder still exists.
	klumo::testing::FakeDaemon live(xdg.path + "/klumo-sim.sock");
	Folder other;
	const std::string named = other.path + "/named.sock";

	// A null pointer leaves that variable unset. The last row sets everything against netlink, no
	// kernel bus and a named socket, and KLUMO_BACKEND still decides.
	struct Case {
		int kernel_bus;
		const char *backend;
		const char *sim_socket;
		Backend expected;
	} cases[] = {
		{1, nullptr, nullptr, Backend::netlink}, /* a socket file is no reason */
		{0, nullptr, nullptr, Backend::sim},
		{1, "sim", nullptr, Backend::sim},
		{1, nullptr, named.c_str(), Backend::sim},
		{0, "netlink", nullptr, Backend::netlink},
		{0, "netlink", named.c_str(), Backend::netlink},
	};
	for (const Case &c : cases) {
		klumo_testing_set_kernel_bus(c.kernel_bus);
		if (c.backend)
			setenv("KLUMO_BACKEND", c.backend, 1);
		else
			unsetenv("KLUMO_BACKEND");
		if (c.sim_socket)
			setenv("KLUMO_SIM_SOCKET", c.sim_socket, 1);
		else
			unsetenv("KLUMO_SIM_SOCKET");
		auto choice = choose_backend();
		EXPECT_EQ(choice.backend, c.expected)
			<< "kernel bus " << c.kernel_bus << ", KLUMO_BACKEND "
			<< (c.backend ? c.backend : "-") << ", KLUMO_SIM_SOCKET "
			<< (c.sim_socket ? c.sim_socket : "-");
		EXPECT_STREQ(choice.refusal, "");
		// Only the fourth row gets here. Nothing is bound at the named path, so the choice must
		// rest on the variable and not on a connection.
		if (c.sim_socket && c.expected == Backend::sim) {
			EXPECT_EQ(choice.sim_path, named);
		}
	}
}

TEST(DefaultSocket, OnlyAPrivateFolderAndASocketOfTheUsersOwnAreTrusted) {
	const bool root = geteuid() == 0;
	const std::string me = std::to_string(geteuid());
	struct Case {
		const char *name;
		bool needs_root;
		/* Prepares folder `dir` (made 0700, ours) and its socket path. */
		void (*setup)(const std::string &dir, const std::string &sock);
		// The same linked folder is refused with false (-1) and accepted with true (0).
		bool dir_may_be_link;
		int expected;
		const char *reason; /* a part of the refusal's text */
	} cases[] = {
		{"private folder, own socket", false,
		 [](const std::string &, const std::string &s) { make_socket_file(s); }, false, 0,
		 ""},
		{"nothing there", false, [](const std::string &, const std::string &) {}, false, 1,
		 ""},
		{"folder open to others", false,
		 [](const std::string &d, const std::string &s) {
			 make_socket_file(s);
			 chmod(d.c_str(), 0755);
		 },
		 false, -1, "has mode 0755, not 0700"},
		{"folder writable by the group", false,
		 [](const std::string &d, const std::string &s) {
			 make_socket_file(s);
			 chmod(d.c_str(), 0770);
		 },
		 false, -1, "has mode 0770, not 0700"},
		{"not a socket", false,
		 [](const std::string &, const std::string &s) {
			 // The folder stays 0700 and ours, so the file's type is the one thing left to refuse.
			 FILE *f = fopen(s.c_str(), "w");
			 if (f)
				 fclose(f);
		 },
		 false, -1, "is not a socket"},
		{"folder is a link", false, link_the_folder, false, -1, "is a symbolic link"},
		{"linked folder the environment named", false, link_the_folder, true, 0, ""},
		{"another user's folder", true,
		 [](const std::string &d, const std::string &s) {
			 make_socket_file(s);
			 (void)!chown(d.c_str(), kStranger, kStranger);
		 },
		 false, -1, "belongs to uid 65534, not to uid "},
		{"another user's socket", true,
		 [](const std::string &, const std::string &s) {
			 make_socket_file(s);
			 (void)!lchown(s.c_str(), kStranger, kStranger);
		 },
		 false, -1, "belongs to uid 65534, not to uid "},
	};
	for (const Case &c : cases) {
		if (c.needs_root && !root)
			continue; /* only root can plant files as another user */
		// A new parent for each case keeps one setup's renames, modes and owners away from the
		// next.
		Folder parent;
		ASSERT_FALSE(parent.path.empty());
		const std::string dir = parent.path + "/klumo-sim-" + me;
		ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
		const std::string sock = dir + "/klumo-sim.sock";
		c.setup(dir, sock);
		char why[256] = "";
		EXPECT_EQ(check_default_socket(sock.c_str(), c.dir_may_be_link, why, sizeof why),
			  c.expected)
			<< c.name;
		// strstr finds an empty string in any text, so rows with the reason "" put no demand on
		// the message.
		EXPECT_NE(strstr(why, c.reason), nullptr) << c.name << ": " << why;
		if (c.expected < 0) {
			EXPECT_NE(strstr(why, "/tmp/"), nullptr) << c.name << ": names the path";
		}
	}
}

/* What a program sees: no endpoint, EPERM, and a line that says why. */
TEST(DefaultSocket, APlantedSocketIsRefusedAndSaysWhy) {
	Environment env;
	klumo_testing_set_kernel_bus(0);
	Folder xdg;
	ASSERT_FALSE(xdg.path.empty());
	setenv("XDG_RUNTIME_DIR", xdg.path.c_str(), 1);
	// The daemon really listens, so a failed open cannot be put down to a missing peer.
	klumo::testing::FakeDaemon planted(xdg.path + "/klumo-sim.sock");
	const bool root = geteuid() == 0;
	// Root gives the folder away; another user cannot, and opens its mode instead. The expected
	// text below follows the same split.
	if (root)
		ASSERT_EQ(chown(xdg.path.c_str(), kStranger, kStranger), 0);
	else
		ASSERT_EQ(chmod(xdg.path.c_str(), 0777), 0);

	// The first pass leaves KLUMO_BACKEND unset, the second forces "sim": asking for the backend
	// must not skip the check of the folder.
	for (const char *forced : {static_cast<const char *>(nullptr), "sim"}) {
		if (forced)
			setenv("KLUMO_BACKEND", forced, 1);
		::testing::internal::CaptureStderr();
		errno = 0;
		msg_ctx *ep = klumo_open(KLUMO_ID_AUTO);
		// errno is copied before the captured output is fetched, since that does file work of its
		// own and could change it.
		const int err = errno;
		const std::string said = ::testing::internal::GetCapturedStderr();
		EXPECT_EQ(ep, nullptr);
		klumo_close(ep);
		EXPECT_EQ(err, EPERM);
		const std::string why = root ? "belongs to uid 65534" : "has mode 0777, not 0700";
		EXPECT_NE(said.find("klumo: not using " + xdg.path + "/klumo-sim.sock: folder " +
				    xdg.path + " " + why),
			  std::string::npos)
			<< said;
	}
	EXPECT_EQ(planted.connections(), 0u) << "nothing was sent to the stranger";
	chmod(xdg.path.c_str(), 0700);
}

}  // namespace
