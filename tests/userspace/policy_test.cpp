// The policy files' compiler: what a folder of files compiles to, and that
// a fault is named by file and line and compiles to nothing.
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "userspace/policy.h"

using namespace klumo::policy;

namespace {

class Dirs : public ::testing::Test {
protected:
	void SetUp() override {
		char tmpl[] = "/tmp/klumo-policy-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		root_ = tmpl;
		ASSERT_EQ(mkdir((root_ + "/usr").c_str(), 0700), 0);
		ASSERT_EQ(mkdir((root_ + "/etc").c_str(), 0700), 0);
	}
	void TearDown() override { ASSERT_EQ(std::system(("rm -rf " + root_).c_str()), 0); }
	void write(const std::string &rel, const std::string &text) {
		std::ofstream(root_ + "/" + rel) << text;
	}
	std::vector<std::string> dirs() const { return {root_ + "/usr", root_ + "/etc"}; }
	std::string root_;
};

TEST_F(Dirs, FilesGoInNameOrderAndALaterFolderReplacesAFileOfTheSameName) {
	write("usr/10-base.policy", "allow log admin\ndeny call 300-399 any\n");
	write("usr/20-vendor.policy", "allow call 300 group 0\n");
	write("etc/20-vendor.policy", "# switched off\n");
	write("etc/15-local.policy", "strict\nallow receive,call 301 user 0  # root\n");
	write("etc/notes.txt", "not a policy\n");
	const Compiled c = compile_dirs(dirs());
	EXPECT_EQ(c.flags, KLUMO_POLICY_F_STRICT);
	EXPECT_EQ(describe(c.flags, c.rules), "strict\nallow log admin\ndeny call 300-399 "
					      "any\nallow call,receive 301 user 0  # root\n");
	ASSERT_EQ(c.origins.size(), 3u);
	EXPECT_EQ(c.origins[2], root_ + "/etc/15-local.policy:2");
	const std::vector<uint8_t> m = message(c);
	EXPECT_EQ(klumo_policy_parse(m.data(), static_cast<uint32_t>(m.size())), MSG_OK);
}

TEST(Compile, AFaultNamesItsFileAndLine) {
	const struct {
		const char *text;
		unsigned line;
		const char *says;
	} cases[] = {
		{"allow call 300 any\npermit call 300 any\n", 2, "begins no rule"},
		{"allow shout 300 any\n", 1, "no action"},
		{"\n\nallow call 0 any\n", 3, "out of range"},
		{"allow call 70000 any\n", 1, "out of range"},
		{"allow call 400-300 any\n", 1, "ends before it begins"},
		{"allow call 300\n", 1, "names nobody"},
		{"allow call 300 user\n", 1, "needs a name"},
		{"allow call 300 user no-such-user-here\n", 1, "no user named"},
		{"allow call 300 group no-such-group-here\n", 1, "no group named"},
		{"allow call 300 any extra\n", 1, "after the end"},
		{"allow log 300 admin\n", 1, "names no ids"},
		{"strict now\n", 1, "nothing after it"},
		{"allow call 300 user 4294967295\n", 1, "out of range"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		Compiled out;
		try {
			compile_text(c.text, "x.policy", out);
			ADD_FAILURE() << "compiled";
		} catch (const Error &e) {
			EXPECT_EQ(e.file, "x.policy");
			EXPECT_EQ(e.line, c.line);
			EXPECT_NE(std::string(e.what()).find("x.policy:" + std::to_string(c.line) +
							     ": "),
				  std::string::npos)
				<< e.what();
			EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos)
				<< e.what();
		}
	}
}

TEST(Compile, MoreRulesThanOneMessageHoldsAreRefusedAtTheFirstThatDoesNotFit) {
	std::string text;
	for (unsigned i = 0; i <= KLUMO_POLICY_MAX_RULES; ++i)
		text += "allow call " + std::to_string(100 + i) + " any\n";
	Compiled out;
	try {
		compile_text(text, "big.policy", out);
		FAIL() << "compiled";
	} catch (const Error &e) {
		EXPECT_EQ(e.line, KLUMO_POLICY_MAX_RULES + 1);
		EXPECT_NE(std::string(e.what()).find("one message"), std::string::npos);
	}
	Compiled fits;
	text.erase(text.rfind("allow"));
	compile_text(text, "big.policy", fits);
	const std::vector<uint8_t> m = message(fits);
	EXPECT_LE(m.size(), MSG_MAX_PAYLOAD);
	EXPECT_EQ(klumo_policy_parse(m.data(), static_cast<uint32_t>(m.size())), MSG_OK);
}

}  // namespace
