// The configuration file: one setting a line, `key value...`, `#` to the
// end of a line a comment. Every key is known and every value checked, so
// that a typing error is found by `--check`, not by a device in the field.
#include "config.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <klumo/msg.h>

namespace klumo::bridge {

bool Config::exported(uint32_t id) const {
	return std::find(exports.begin(), exports.end(), id) != exports.end();
}

// The pointer goes into `commands`, so it holds only while that list is unchanged. Null when no
// command has this id.
const Command *Config::command(uint32_t id) const {
	for (const Command &c : commands)
		if (c.id == id)
			return &c;
	return nullptr;
}

namespace {

struct Line {
	int number;
	std::vector<std::string> words;
};

// A decimal number without sign, spaces or leading zeros, within [lo, hi].
bool number(const std::string &s, uint64_t lo, uint64_t hi, uint64_t *out) {
	// Ten digits hold UINT32_MAX (4294967295) and cannot overflow v; the range check after the
	// loop does the rest. "0" passes, "007" does not.
	if (s.empty() || s.size() > 10 || (s.size() > 1 && s[0] == '0'))
		return false;
	uint64_t v = 0;
	for (char c : s) {
		if (c < '0' || c > '9')
			return false;
		v = v * 10 + static_cast<unsigned>(c - '0');
	}
	if (v < lo || v > hi)
		return false;
	*out = v;
	return true;
}

// Ids a bus endpoint may publish and send to another: the public ones.
bool public_id(uint64_t id) { return id >= MSG_ID_PUBLIC_MIN && id <= MSG_ID_PUBLIC_MAX; }

// A topic level of our own: no wildcard, no separator, not empty.
bool plain_level(const std::string &s) {
	// The cast matters: where char is signed, UTF-8 bytes from 0x80 up are negative and would
	// count as control characters.
	return !s.empty() && s.find_first_of("/+#") == std::string::npos &&
	       std::none_of(s.begin(), s.end(),
			    [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// Splits at '/' and asks plain_level() of each part: "a/b" passes, "/a" and "a//b" fail on an
// empty level.
bool plain_prefix(const std::string &s) {
	if (s.empty())
		return false;
	std::stringstream in(s);
	std::string level;
	size_t levels = 0;
	while (std::getline(in, level, '/')) {
		if (!plain_level(level))
			return false;
		++levels;
	}
	// getline gives no empty last level for "a/", so the trailing slash is looked for by itself.
	return levels > 0 && s.back() != '/';
}

// Fills the Config it is given in place: line() once for each line that has words, then finish()
// once for the rules that span settings. The Config must outlive it and may be half filled after
// an error; parse_config() then drops it.
class Parser {
public:
	explicit Parser(Config &c) : c_(c) {}
	// An empty string when the line is good.
	std::string line(const Line &l);
	std::string finish();

private:
	std::string ids(const std::vector<std::string> &w, std::vector<uint32_t> &out);
	std::string command(const std::vector<std::string> &w);
	Config &c_;
	// Keys met so far, except `export` and `command`, which may repeat.
	std::vector<std::string> seen_;
};

// Adds the ids from w[1] onwards to `out`, each once, in the order of the file. Ids from earlier
// `export` lines are not added again either, as `out` is the whole list.
std::string Parser::ids(const std::vector<std::string> &w, std::vector<uint32_t> &out) {
	for (size_t i = 1; i < w.size(); ++i) {
		// A single id is a range from itself to itself: "200" gives 200 to 200, "300-310" eleven
		// ids. "-5" and "1-2-3" fail in number(), the first on an empty part, the second on its
		// other dash.
		std::string a = w[i], b = w[i];
		if (size_t dash = w[i].find('-'); dash != std::string::npos) {
			a = w[i].substr(0, dash);
			b = w[i].substr(dash + 1);
		}
		uint64_t lo, hi;
		if (!number(a, 0, UINT32_MAX, &lo) || !number(b, 0, UINT32_MAX, &hi) || lo > hi)
			return "'" + w[i] + "' is not an id or a range of ids (200, 300-310)";
		if (!public_id(lo) || !public_id(hi))
			return "'" + w[i] + "': only public ids (33 to 12288) cross the bridge";
		// The whole range is tested, not just its ends: 33-40 is refused because 34 lies within.
		if (lo <= MSG_ID_LOG && MSG_ID_LOG <= hi)
			return "'" + w[i] + "' holds 34, the log records: say `log yes` for them";
		// Both ends count, so 100-4195 is the 4096 ids still allowed and 100-4196 is one too many.
		if (hi - lo >= 4096)
			return "'" + w[i] + "': a range of at most 4096 ids";
		for (uint64_t id = lo; id <= hi; ++id)
			if (std::find(out.begin(), out.end(), id) == out.end())
				out.push_back(static_cast<uint32_t>(id));
	}
	return w.size() < 2 ? "`export` wants at least one id" : "";
}

// command ID reply ID|none [timeout MS] [to EP[,EP...]]
std::string Parser::command(const std::vector<std::string> &w) {
	Command cmd;
	uint64_t v;
	if (w.size() < 4 || w[2] != "reply")
		return "a command reads `command ID reply ID|none [timeout MS] [to EP,...]`";
	if (!number(w[1], 0, UINT32_MAX, &v) || !public_id(v) || v == MSG_ID_LOG)
		return "command '" + w[1] + "': a public id (33 to 12288, not 34)";
	cmd.id = static_cast<uint32_t>(v);
	// One command per id: Config::command() returns the first match, so a second would never be
	// found.
	if (c_.command(cmd.id) != nullptr)
		return "command " + w[1] + " is named twice";
	// `none` leaves cmd.reply at 0. No public id is 0, so the value is free to mean that no reply
	// is awaited.
	if (w[3] != "none") {
		if (!number(w[3], 0, UINT32_MAX, &v) || !public_id(v) || v == MSG_ID_LOG)
			return "reply '" + w[3] + "': a public id (33 to 12288, not 34), or none";
		cmd.reply = static_cast<uint32_t>(v);
	}
	// Options come as pairs of name and value, in either order. A second `timeout` replaces the
	// first; a second `to` adds to it.
	for (size_t i = 4; i < w.size(); i += 2) {
		if (i + 1 >= w.size())
			return "`" + w[i] + "` wants a value";
		if (w[i] == "timeout") {
			if (!number(w[i + 1], 1, 600000, &v))
				return "timeout '" + w[i + 1] + "': 1 to 600000 ms";
			cmd.timeout_ms = static_cast<uint32_t>(v);
		} else if (w[i] == "to") {
			std::stringstream in(w[i + 1]);
			std::string ep;
			while (std::getline(in, ep, ',')) {
				if (!number(ep, 0, UINT32_MAX, &v))
					return "endpoint '" + ep + "' is not an endpoint id";
				cmd.to.push_back(static_cast<uint32_t>(v));
			}
			if (cmd.to.empty())
				return "`to` wants endpoint ids";
		} else {
			return "unknown command option '" + w[i] + "' (timeout, to)";
		}
	}
	c_.commands.push_back(cmd);
	return "";
}

// Chooses by the first word, which is there because parse_config() skips lines without words. The
// order of the steps counts: `export`, `command` and `reconnect` take other numbers of words, so
// they are done before one() demands exactly one value.
std::string Parser::line(const Line &l) {
	const auto &w = l.words;
	const std::string &key = w[0];
	auto one = [&]() -> std::string {
		return w.size() == 2 ? "" : "`" + key + "` wants one value";
	};
	// Keys that take lists may come again; the rest once.
	if (key != "export" && key != "command") {
		if (std::find(seen_.begin(), seen_.end(), key) != seen_.end())
			return "`" + key + "` is set twice";
		seen_.push_back(key);
	}
	uint64_t v;
	std::string err;
	if (key == "export")
		return ids(w, c_.exports);
	if (key == "command")
		return command(w);
	// MIN equal to MAX is allowed and makes the wait between attempts constant.
	if (key == "reconnect") {
		uint64_t lo, hi;
		if (w.size() != 3 || !number(w[1], 1, 3600, &lo) || !number(w[2], 1, 3600, &hi) ||
		    lo > hi)
			return "reconnect wants MIN MAX, in seconds (1 to 3600, MIN <= MAX)";
		c_.reconnect_min_s = static_cast<int>(lo);
		c_.reconnect_max_s = static_cast<int>(hi);
		return "";
	}
	if (!(err = one()).empty())
		return err;
	const std::string &val = w[1];
	if (key == "host") {
		c_.host = val;
	} else if (key == "port") {
		if (!number(val, 1, 65535, &v))
			return "port '" + val + "': 1 to 65535";
		c_.port = static_cast<int>(v);
	} else if (key == "protocol") {
		if (val == "5")
			c_.protocol = Protocol::v5;
		else if (val == "3.1.1")
			c_.protocol = Protocol::v311;
		else if (val == "auto")
			c_.protocol = Protocol::automatic;
		else
			return "protocol '" + val + "': 5, 3.1.1 or auto";
	} else if (key == "keepalive") {
		if (!number(val, 5, 65535, &v))
			return "keepalive '" + val + "': 5 to 65535 s";
		c_.keepalive_s = static_cast<int>(v);
	} else if (key == "client-id") {
		if (val.size() > 128)
			return "client-id: at most 128 bytes";
		c_.client_id = val;
	} else if (key == "ca") {
		c_.ca = val;
	} else if (key == "cert") {
		c_.cert = val;
	} else if (key == "key") {
		c_.key = val;
	} else if (key == "credentials") {
		c_.credentials = val;
	} else if (key == "prefix") {
		if (!plain_prefix(val))
			return "prefix '" + val + "': topic levels without + # or empty levels";
		c_.prefix = val;
	} else if (key == "device") {
		if (!plain_level(val))
			return "device '" + val + "': one topic level, without / + #";
		c_.device = val;
	} else if (key == "log") {
		if (val != "yes" && val != "no")
			return "log '" + val + "': yes or no";
		c_.log = val == "yes";
	} else if (key == "qos") {
		if (!number(val, 0, 1, &v))
			return "qos '" + val + "': 0 or 1";
		c_.qos = static_cast<int>(v);
	} else if (key == "queue") {
		if (!number(val, 1, 1000000, &v))
			return "queue '" + val + "': 1 to 1000000 messages";
		c_.queue = static_cast<uint32_t>(v);
	} else if (key == "window") {
		if (!number(val, 1, 65535, &v))
			return "window '" + val + "': 1 to 65535 messages";
		c_.window = static_cast<uint32_t>(v);
	} else if (key == "pending") {
		if (!number(val, 1, 65535, &v))
			return "pending '" + val + "': 1 to 65535 calls";
		c_.pending = static_cast<uint32_t>(v);
	} else if (key == "envelope") {
		if (val == "raw")
			c_.envelope = Envelope::raw;
		else if (val == "json")
			c_.envelope = Envelope::json;
		else
			return "envelope '" + val + "': raw or json";
	} else if (key == "endpoint") {
		if (!number(val, 0, UINT32_MAX, &v))
			return "endpoint '" + val + "' is not an endpoint id";
		c_.endpoint = static_cast<uint32_t>(v);
	} else {
		return "unknown setting '" + key + "'";
	}
	return "";
}

// Rules that need the whole file, so the order of its lines does not matter to them. These errors
// carry no line number.
std::string Parser::finish() {
	if (c_.exports.empty() && !c_.log && c_.commands.empty())
		return "nothing to bridge: name ids with `export`, `log yes` or `command`";
	if (!c_.cert.empty() != !c_.key.empty())
		return "`cert` and `key` go together";
	// tls() goes by `ca` alone, so without it the certificate would be left unused on a plain
	// connection.
	if (!c_.cert.empty() && c_.ca.empty())
		return "a client certificate wants `ca` too (TLS)";
	return "";
}

}  // namespace

// Stops at the first bad line, so one error is reported at a time and no half-read Config comes
// out.
ParseResult parse_config(const std::string &text) {
	Config c;
	Parser p(c);
	std::stringstream in(text);
	std::string raw;
	int n = 0;
	while (std::getline(in, raw)) {
		// Counted before anything is skipped, so that blank and comment lines do not shift the
		// number in an error.
		++n;
		// Cut wherever the '#' stands, inside quotes as well: no value can hold one.
		if (size_t hash = raw.find('#'); hash != std::string::npos)
			raw.erase(hash);
		Line l{n, {}};
		std::stringstream words(raw);
		for (std::string w; words >> w;)
			l.words.push_back(w);
		if (l.words.empty())
			continue;
		if (std::string err = p.line(l); !err.empty())
			return {std::nullopt, "line " + std::to_string(n) + ": " + err};
	}
	if (std::string err = p.finish(); !err.empty())
		return {std::nullopt, err};
	return {c, ""};
}

ParseResult load_config(const std::string &path) {
	std::ifstream f(path);
	if (!f)
		return {std::nullopt, path + ": " + std::strerror(errno)};
	std::stringstream s;
	s << f.rdbuf();
	ParseResult r = parse_config(s.str());
	if (!r.config)
		r.error = path + ": " + r.error;
	return r;
}

}  // namespace klumo::bridge
