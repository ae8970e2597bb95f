/*
 * Turns policy text into a table of rules and a message for the bus, and turns rules back into
 * text. Folders are reduced to an ordered list of files, and each file is read whole, cut into
 * lines and words, and parsed into one Compiled that gathers the rules of them all. The parsers
 * get a Line with the file and number, so a fault at any depth throws an Error naming its place.
 * User and group names become numbers while parsing; printing looks the names up again, as
 * comments only.
 */
#include "policy.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

namespace klumo::policy {

#ifndef KLUMO_POLICY_PACKAGED_DIR
// A build may define either folder itself; these values are the fallback.
#define KLUMO_POLICY_PACKAGED_DIR "/usr/share/klumo/policy.d"
#endif
#ifndef KLUMO_POLICY_LOCAL_DIR
#define KLUMO_POLICY_LOCAL_DIR "/etc/klumo/policy.d"
#endif
// The extern declarations in policy.h give these constants external linkage; without that include,
// const would keep them local.
const char *const kPackagedDir = KLUMO_POLICY_PACKAGED_DIR;
const char *const kLocalDir = KLUMO_POLICY_LOCAL_DIR;

// The local folder comes last, so its files replace packaged ones of the same name.
std::vector<std::string> default_dirs() { return {kPackagedDir, kLocalDir}; }

Error::Error(const std::string &f, unsigned l, const std::string &what)
    : std::runtime_error(f + (l ? ":" + std::to_string(l) : std::string()) + ": " + what), file(f),
      line(l) {}

namespace {

// Empty pieces are kept, so "call,,send" yields an empty word, which actions_of refuses.
std::vector<std::string> split(const std::string &s, char sep) {
	std::vector<std::string> out;
	std::string cur;
	for (char c : s) {
		if (c == sep) {
			out.push_back(cur);
			cur.clear();
		} else {
			cur += c;
		}
	}
	out.push_back(cur);
	return out;
}

// Ten digits are enough for any 32-bit value.
bool all_digits(const std::string &s) {
	return !s.empty() && s.size() <= 10 &&
	       std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Holds a reference to the file name, so it must not outlive that string. fail() never returns, so
// the parsers go on without a check after it.
struct Line {
	const std::string &file;
	unsigned number;
	[[noreturn]] void fail(const std::string &what) const { throw Error(file, number, what); }
};

uint32_t id_of(const Line &l, const std::string &s) {
	if (!all_digits(s))
		l.fail("'" + s + "' is no message id (1 to 65535)");
	const unsigned long v = std::stoul(s);
	if (v < 1 || v > MSG_ID_WIRE_MAX)
		l.fail("message id " + s + " is out of range (1 to 65535)");
	return static_cast<uint32_t>(v);
}

// The words are or-ed, so order and repeats do not matter. "all" leaves out log: the four bits
// together take "all,log".
uint8_t actions_of(const Line &l, const std::string &s) {
	uint8_t a = 0;
	for (const std::string &w : split(s, ',')) {
		if (w == "call")
			a |= KLUMO_POLICY_CALL;
		else if (w == "receive")
			a |= KLUMO_POLICY_RECEIVE;
		else if (w == "send")
			a |= KLUMO_POLICY_SEND;
		else if (w == "log")
			a |= KLUMO_POLICY_LOG;
		else if (w == "all")
			a |= KLUMO_POLICY_CALL | KLUMO_POLICY_RECEIVE | KLUMO_POLICY_SEND;
		else
			l.fail("'" + w + "' is no action (call, receive, send, log, all)");
	}
	return a;
}

bool is_who(const std::string &w) {
	return w == "any" || w == "admin" || w == "user" || w == "group";
}

// A uid or gid: 4294967295 is the kernel's "none", never a subject.
uint32_t number_of(const Line &l, const std::string &s, const char *kind) {
	// Ten digits can exceed 32 bits, so the number is parsed wider and checked before it is
	// narrowed.
	const unsigned long long v = std::stoull(s);
	if (v >= 0xffffffffull)
		l.fail(std::string(kind) + " " + s + " is out of range");
	return static_cast<uint32_t>(v);
}

// A name is resolved once, here; the rule carries only the number.
uint32_t uid_of(const Line &l, const std::string &s) {
	if (all_digits(s))
		return number_of(l, s, "uid");
	errno = 0;
	const passwd *p = getpwnam(s.c_str());
	if (!p)
		l.fail("no user named '" + s + "'");
	return p->pw_uid;
}

uint32_t gid_of(const Line &l, const std::string &s) {
	if (all_digits(s))
		return number_of(l, s, "gid");
	errno = 0;
	const group *g = getgrnam(s.c_str());
	if (!g)
		l.fail("no group named '" + s + "'");
	return g->gr_gid;
}

// Expects w[0] to be allow or deny, which compile_text has checked: any word but allow would count
// as deny. The index i walks the words, and each must be used up by the end.
klumo_policy_rule rule_of(const Line &l, const std::vector<std::string> &w) {
	klumo_policy_rule r{};
	r.effect = w[0] == "allow" ? KLUMO_POLICY_ALLOW : KLUMO_POLICY_DENY;
	if (w.size() < 3)
		l.fail("a rule is: " + w[0] + " ACTIONS [IDS] WHO");
	r.actions = actions_of(l, w[1]);
	std::size_t i = 2;
	r.id_lo = 1;
	r.id_hi = MSG_ID_WIRE_MAX;
	// IDS is optional, so a word that begins WHO means it was left out. "allow call user 1000"
	// keeps 1 to 65535; "deny call 10-20 any" takes 10 and 20, and WHO is then w[3].
	if (!is_who(w[i])) {
		const std::string &ids = w[i++];
		if (ids != "*") {
			// Without a dash, substr takes the whole word and both ends are equal. "5-" and "-5"
			// leave an empty end, which id_of refuses.
			const auto dash = ids.find('-');
			r.id_lo = id_of(l, ids.substr(0, dash));
			r.id_hi = dash == std::string::npos ? r.id_lo
							    : id_of(l, ids.substr(dash + 1));
			if (r.id_hi < r.id_lo)
				l.fail("the range " + ids + " ends before it begins");
		}
		if (r.actions == KLUMO_POLICY_LOG && (r.id_lo != 1 || r.id_hi != MSG_ID_WIRE_MAX))
			l.fail("the log service's rule names no ids");
	}
	// Three words may still lack a WHO: "allow call 5" uses its last word as the ids.
	if (i >= w.size())
		l.fail("the rule names nobody: end it with any, admin, user NAME or group NAME");
	const std::string &who = w[i++];
	if (who == "any" || who == "admin") {
		r.who = who == "any" ? KLUMO_POLICY_WHO_ANY : KLUMO_POLICY_WHO_ADMIN;
	} else if (who == "user" || who == "group") {
		if (i >= w.size())
			l.fail(who + " needs a name or number");
		r.who = who == "user" ? KLUMO_POLICY_WHO_USER : KLUMO_POLICY_WHO_GROUP;
		r.subject = who == "user" ? uid_of(l, w[i]) : gid_of(l, w[i]);
		++i;
	} else {
		l.fail("'" + who + "' is nobody (any, admin, user NAME, group NAME)");
	}
	if (i != w.size())
		l.fail("'" + w[i] + "' after the end of the rule");
	return r;
}

std::vector<std::string> words_of(const std::string &line) {
	std::vector<std::string> w;
	// Without a '#', find gives npos and the whole line is kept. The stream splits at any white
	// space, so the carriage return of a CRLF line vanishes too.
	std::istringstream in(line.substr(0, line.find('#')));
	for (std::string s; in >> s;)
		w.push_back(s);
	return w;
}

std::string read_file(const std::string &path) {
	std::ifstream in(path, std::ios::binary);
	if (!in)
		throw Error(path, 0, std::string("cannot read it: ") + std::strerror(errno));
	std::string text;
	char buf[65536];
	// The last, short read fails but has still delivered bytes; gcount() keeps them. The size is
	// checked per block, so an oversized file is not read to its end.
	while (in.read(buf, sizeof buf) || in.gcount() > 0) {
		text.append(buf, static_cast<std::size_t>(in.gcount()));
		if (text.size() > kMaxFileBytes)
			throw Error(path, 0,
				    "larger than " + std::to_string(kMaxFileBytes) + " bytes");
	}
	// The loop also ends on a read error; only bad() tells that from the end of the file.
	if (in.bad())
		throw Error(path, 0, "cannot read it");
	return text;
}

}  // namespace

// Adds to what `into` already holds, so the rule limit counts across files and strict holds for
// the whole table wherever it stands. After a throw, the rules of earlier lines remain in `into`.
void compile_text(const std::string &text, const std::string &file, Compiled &into) {
	unsigned number = 0;
	std::size_t at = 0;
	while (at < text.size()) {
		std::size_t end = text.find('\n', at);
		if (end == std::string::npos)
			end = text.size();
		const std::string line = text.substr(at, end - at);
		at = end + 1;
		const Line l{file, ++number};
		if (line.size() > kMaxLine)
			l.fail("line longer than " + std::to_string(kMaxLine) + " bytes");
		if (line.find('\0') != std::string::npos)
			l.fail("a NUL byte: not a text file");
		const std::vector<std::string> w = words_of(line);
		if (w.empty())
			continue;
		if (w[0] == "strict") {
			if (w.size() != 1)
				l.fail("strict takes nothing after it");
			into.flags |= KLUMO_POLICY_F_STRICT;
			continue;
		}
		if (w[0] != "allow" && w[0] != "deny")
			l.fail("'" + w[0] + "' begins no rule (allow, deny, strict)");
		if (into.rules.size() >= KLUMO_POLICY_MAX_RULES)
			l.fail("more than " + std::to_string(KLUMO_POLICY_MAX_RULES) +
			       " rules: the policy must fit in one message");
		// Both lists grow together: origins[i] belongs to rules[i].
		into.rules.push_back(rule_of(l, w));
		into.origins.push_back(file + ":" + std::to_string(number));
	}
}

// The map sorts by bare file name, not by folder, and byte by byte: "10-a.policy" comes before
// "9-a.policy". A replaced file keeps its name's place.
std::vector<std::string> policy_files(const std::vector<std::string> &dirs) {
	std::map<std::string, std::string> by_name;  // a later folder's file wins
	for (const std::string &d : dirs) {
		DIR *dir = opendir(d.c_str());
		if (!dir) {
			if (errno == ENOENT)
				continue;
			throw Error(d, 0,
				    std::string("cannot read the folder: ") + std::strerror(errno));
		}
		while (const dirent *e = readdir(dir)) {
			const std::string name = e->d_name;
			const std::string suffix = ".policy";
			if (name.size() <= suffix.size() || name[0] == '.' ||
			    name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
				continue;
			by_name[name] = d + "/" + name;
		}
		closedir(dir);
	}
	std::vector<std::string> out;
	for (const auto &[name, path] : by_name)
		out.push_back(path);
	return out;
}

Compiled compile_dirs(const std::vector<std::string> &dirs) {
	Compiled c;
	for (const std::string &path : policy_files(dirs))
		compile_text(read_file(path), path, c);
	return c;
}

// An op other than LOAD gives the header alone, with flags and count 0, whatever `c` holds.
std::vector<uint8_t> message(const Compiled &c, uint16_t op) {
	const bool load = op == KLUMO_POLICY_OP_LOAD;
	const uint32_t count = load ? static_cast<uint32_t>(c.rules.size()) : 0u;
	const klumo_policy_hdr h{
		KLUMO_POLICY_MAGIC, KLUMO_POLICY_VERSION, op, load ? c.flags : 0u, count, 0, 0};
	std::vector<uint8_t> m(sizeof h + count * sizeof(klumo_policy_rule));
	std::memcpy(m.data(), &h, sizeof h);
	// An empty vector's data() may be null, which memcpy must not be given even for no bytes.
	if (count)
		std::memcpy(m.data() + sizeof h, c.rules.data(), count * sizeof(klumo_policy_rule));
	return m;
}

std::string rule_text(const klumo_policy_rule &r) {
	std::string s = r.effect == KLUMO_POLICY_ALLOW ? "allow " : "deny ";
	const struct {
		uint8_t bit;
		const char *name;
	} names[] = {{KLUMO_POLICY_CALL, "call"},
		     {KLUMO_POLICY_RECEIVE, "receive"},
		     {KLUMO_POLICY_SEND, "send"},
		     {KLUMO_POLICY_LOG, "log"}};
	bool first = true;
	for (const auto &n : names)
		if (r.actions & n.bit) {
			s += first ? "" : ",";
			s += n.name;
			first = false;
		}
	// A rule for log alone takes no narrower ids, so none are printed.
	if (r.actions != KLUMO_POLICY_LOG) {
		if (r.id_lo == 1 && r.id_hi == MSG_ID_WIRE_MAX)
			s += " *";
		else if (r.id_lo == r.id_hi)
			s += " " + std::to_string(r.id_lo);
		else
			s += " " + std::to_string(r.id_lo) + "-" + std::to_string(r.id_hi);
	}
	std::string note;
	switch (r.who) {
	case KLUMO_POLICY_WHO_ANY:
		s += " any";
		break;
	case KLUMO_POLICY_WHO_ADMIN:
		s += " admin";
		break;
	// The number is the rule; the name follows as a comment, and is left out when the lookup finds
	// none.
	case KLUMO_POLICY_WHO_USER: {
		s += " user " + std::to_string(r.subject);
		if (const passwd *p = getpwuid(r.subject))
			note = p->pw_name;
		break;
	}
	default: {
		s += " group " + std::to_string(r.subject);
		if (const group *g = getgrgid(r.subject))
			note = g->gr_name;
		break;
	}
	}
	return note.empty() ? s : s + "  # " + note;
}

std::string describe(uint32_t flags, const std::vector<klumo_policy_rule> &rules) {
	std::string s = (flags & KLUMO_POLICY_F_STRICT) ? "strict\n" : "";
	for (const auto &r : rules)
		s += rule_text(r) + "\n";
	return s;
}

}  // namespace klumo::policy
