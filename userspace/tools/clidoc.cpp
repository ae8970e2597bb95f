#include "clidoc.h"

#include <cstdio>
#include <set>

namespace klumo::tools {

namespace {

std::string roff(const std::string &s) {
	std::string o;
	bool line_start = true;
	for (char c : s) {
		if (line_start && (c == '.' || c == '\''))
			o += "\\&";
		if (c == '\\')
			o += "\\e";
		else if (c == '-')
			o += "\\-";
		else
			o += c;
		line_start = c == '\n';
	}
	return o;
}

std::string option_label(const CLI::Option *o) {
	std::string names = o->get_name(false, true);
	std::string type = o->get_type_name();
	type = type.substr(0, type.find(':'));  // the name, not the checks after it
	if (o->get_type_size() != 0 && !type.empty())
		names += " " + type;
	return names;
}

bool shown(const CLI::Option *o) { return !o->get_group().empty(); }

void options_section(std::string &out, const CLI::App &app) {
	for (const CLI::Option *o : app.get_options(shown)) {
		if (o->get_positional())
			continue;
		out += ".TP\n\\fB" + roff(option_label(o)) + "\\fR\n" + roff(o->get_description()) +
		       "\n";
	}
}

std::string positionals(const CLI::App &app) {
	std::string s;
	for (const CLI::Option *o : app.get_options(shown)) {
		if (!o->get_positional())
			continue;
		std::string n = o->get_name();
		if (o->get_items_expected_max() > 1)
			n += "...";
		s += o->get_required() ? " " + n : " [" + n + "]";
	}
	return s;
}

}  // namespace

std::string man_page(const CLI::App &app, const std::string &date, const std::string &extra,
		     int section) {
	const std::string name = app.get_name();
	const char *title = section == 8 ? "System Administration" : "User Commands";
	std::string out = ".TH " + roff(name) + " " + std::to_string(section) + " \"" + date +
			  "\" \"klumo\" \"" + title + "\"\n";
	out += ".SH NAME\n" + roff(name) + " \\- " + roff(app.get_description()) + "\n";
	out += ".SH SYNOPSIS\n";
	auto subs = app.get_subcommands([](const CLI::App *a) { return !a->get_group().empty(); });
	if (subs.empty())
		out += "\\fB" + roff(name) + "\\fR [\\fIOPTIONS\\fR]" + roff(positionals(app)) +
		       "\n";
	for (const CLI::App *s : subs)
		out += ".br\n\\fB" + roff(name) + " " + roff(s->get_name()) +
		       "\\fR [\\fIOPTIONS\\fR]" + roff(positionals(*s)) + "\n";
	out += ".SH OPTIONS\n";
	options_section(out, app);
	if (!subs.empty()) {
		out += ".SH COMMANDS\n";
		for (const CLI::App *s : subs) {
			out += ".SS " + roff(s->get_name() + positionals(*s)) + "\n" +
			       roff(s->get_description()) + "\n";
			for (const CLI::Option *o : s->get_options(shown))
				if (o->get_positional())
					out += ".TP\n\\fI" + roff(o->get_name()) + "\\fR\n" +
					       roff(o->get_description()) + "\n";
			options_section(out, *s);
			if (!s->get_footer().empty())
				out += ".PP\n" + roff(s->get_footer()) + "\n";
		}
	}
	if (!app.get_footer().empty())
		out += ".SH NOTES\n" + roff(app.get_footer()) + "\n";
	return out + extra;
}

std::string bash_completion(const CLI::App &app, const std::map<std::string, std::string> &values) {
	const std::string name = app.get_name();
	std::string fn = "_";
	for (char c : name)
		fn += (c == '-') ? '_' : c;
	// A subcommand's words add to the program's: what both have (--help)
	// is offered once.
	std::set<std::string> top;
	auto words = [&](const CLI::App &a, bool is_top) {
		std::string w;
		auto add = [&](const std::string &word) {
			if (is_top)
				top.insert(word);
			else if (top.count(word))
				return;
			w += " " + word;
		};
		for (const CLI::Option *o : a.get_options(shown)) {
			if (o->get_positional())
				continue;
			for (const std::string &l : o->get_lnames())
				add("--" + l);
			for (const std::string &s : o->get_snames())
				add("-" + s);
		}
		return w;
	};
	auto type_of = [](const CLI::Option *o) {
		std::string t = o->get_type_name();
		return t.substr(0, t.find(':'));
	};
	// Options whose value is asked of the bus, by the word before it.
	std::string by_option;
	auto options_of = [&](const CLI::App &a) {
		for (const CLI::Option *o : a.get_options(shown)) {
			const auto v = values.find(type_of(o));
			if (o->get_positional() || v == values.end())
				continue;
			std::string pat;
			for (const std::string &l : o->get_lnames())
				pat += (pat.empty() ? "--" : "|--") + l;
			for (const std::string &s : o->get_snames())
				pat += (pat.empty() ? "-" : "|-") + s;
			if (by_option.find("\t" + pat + ")") == std::string::npos)
				by_option += "\t" + pat + ") COMPREPLY=($(compgen -W \"$(" +
					     v->second + ")\" -- \"$cur\")); return 0;;\n";
		}
	};
	const std::string top_words = words(app, true);
	options_of(app);
	for (const CLI::App *s : app.get_subcommands({}))
		options_of(*s);
	std::string out = "# bash completion for " + name + "\n" + fn + "() {\n";
	out += "\tlocal cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} cmd= i\n";
	if (!by_option.empty())
		out += "\tcase $prev in\n" + by_option + "\tesac\n";
	auto subs = app.get_subcommands([](const CLI::App *a) { return !a->get_group().empty(); });
	std::string names;
	for (const CLI::App *s : subs)
		names += " " + s->get_name();
	out += "\tfor ((i = 1; i < COMP_CWORD; i++)); do\n\t\tcase ${COMP_WORDS[i]} in\n";
	if (!subs.empty()) {
		std::string pat = names.substr(1);
		for (char &c : pat)
			if (c == ' ')
				c = '|';
		out += "\t\t" + pat + ") cmd=${COMP_WORDS[i]}; break;;\n";
	}
	out += "\t\tesac\n\tdone\n";
	out += "\tlocal words=\"" + top_words.substr(top_words.empty() ? 0 : 1) + "\"\n";
	out += "\tcase $cmd in\n";
	for (const CLI::App *s : subs) {
		// A positional the bus can name (ENDPOINT, ID): asked for
		// unless an option is being typed.
		std::string asked;
		for (const CLI::Option *o : s->get_options(shown)) {
			const auto v = values.find(type_of(o));
			if (o->get_positional() && v != values.end()) {
				asked = "; [[ $cur == -* ]] || words=\"$words $(" + v->second +
					")\"";
				break;
			}
		}
		out += "\t" + s->get_name() + ") words=\"$words" + words(*s, false) + "\"" + asked +
		       ";;\n";
	}
	out += "\t'') words=\"$words" + names + "\";;\n\tesac\n";
	out += "\tCOMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n";
	out += "\t[ ${#COMPREPLY[@]} -eq 0 ] && COMPREPLY=($(compgen -f -- \"$cur\"))\n";
	out += "\treturn 0\n}\ncomplete -F " + fn + " " + name + "\n";
	return out;
}

void add_doc_switches(CLI::App &app, bool *man, bool *completion) {
	app.add_flag("--man", *man, "print the manual page")->group("");
	app.add_flag("--bash-completion", *completion, "print the bash completion script")
		->group("");
}

int print_doc(const CLI::App &app, bool man, const std::string &extra, int section,
	      const std::map<std::string, std::string> &values) {
	const std::string text =
		man ? man_page(app, "2026", extra, section) : bash_completion(app, values);
	std::fputs(text.c_str(), stdout);
	return std::fflush(stdout) == 0 ? 0 : 1;
}

int parse_or_exit(CLI::App &app, int argc, char **argv) {
	try {
		app.parse(argc, argv);
		return -1;
	} catch (const CLI::CallForHelp &e) {
		return app.exit(e);
	} catch (const CLI::CallForAllHelp &e) {
		return app.exit(e);
	} catch (const CLI::CallForVersion &e) {
		return app.exit(e);
	} catch (const CLI::ParseError &e) {
		std::fprintf(stderr, "%s: %s\nRun with --help for more information.\n",
			     app.get_name().c_str(), e.what());
		return 2;
	}
}

}  // namespace klumo::tools
