// Runs a fuzz target without libFuzzer, as a regression test: every file of
// the seed corpus, then a fixed number of inputs made from them by seeded
// pseudo-random mutation, so that every run tries the same inputs. A crash
// or a failed check leaves the input that caused it in the working
// directory, for the target's own binary to replay:
//
//   fuzz_NAME [--runs N] [--seed S] [--max-len L] PATH...
//
// A PATH is a corpus directory or one input file; with --runs 0 only the
// given inputs run.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*)(void));

namespace {

using Bytes = std::vector<uint8_t>;

// The input being run, for the crash handlers.
const uint8_t *g_data;
size_t g_size;
bool g_saved;

// Async-signal-safe: only write(2) and open(2).
void save_current_input() {
	if (g_saved || !g_data)
		return;
	g_saved = true;
	static const char kName[] = "fuzz-failure.bin";
	const int fd = open(kName, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return;
	size_t done = 0;
	while (done < g_size) {
		const ssize_t n = write(fd, g_data + done, g_size - done);
		if (n <= 0)
			break;
		done += static_cast<size_t>(n);
	}
	close(fd);
	static const char kMsg[] = "fuzz driver: the failing input is in fuzz-failure.bin\n";
	(void)!write(2, kMsg, sizeof kMsg - 1);
}

void on_signal(int sig) {
	save_current_input();
	signal(sig, SIG_DFL);
	raise(sig);
}

// splitmix64: small, and the same sequence everywhere.
struct Rng {
	uint64_t s;
	uint64_t next() {
		uint64_t z = (s += 0x9e3779b97f4a7c15ull);
		z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
		z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
		return z ^ (z >> 31);
	}
	size_t below(size_t n) { return n ? static_cast<size_t>(next() % n) : 0; }
};

// Values that sit on the edges the bus cares about.
constexpr uint32_t kInteresting[] = {0,    1,    3,    4,    15,   16,    19,     20,
				     23,   24,   25,   0x7f, 0x80, 0xff,  8191,   8192,
				     8193, 8215, 8216, 8217, 9000, 32768, 0xffff, 0x20180921};

void mutate(Bytes &b, const std::vector<Bytes> &corpus, Rng &rng, size_t max_len) {
	const size_t steps = 1 + rng.below(4);
	for (size_t i = 0; i < steps; ++i) {
		switch (rng.below(9)) {
		case 0:  // flip a bit
			if (!b.empty())
				b[rng.below(b.size())] ^= static_cast<uint8_t>(1u << rng.below(8));
			break;
		case 1:  // a random byte
			if (!b.empty())
				b[rng.below(b.size())] = static_cast<uint8_t>(rng.next());
			break;
		case 2: {  // an edge value, 1, 2 or 4 bytes wide
			if (b.empty())
				break;
			const uint32_t v = kInteresting[rng.below(std::size(kInteresting))];
			const size_t w = size_t{1} << rng.below(3);
			const size_t at = rng.below(b.size());
			std::memcpy(&b[at], &v, std::min(w, b.size() - at));
			break;
		}
		case 3: {  // insert random bytes
			const size_t at = rng.below(b.size() + 1);
			const size_t n = 1 + rng.below(8);
			Bytes ins(n);
			for (auto &c : ins)
				c = static_cast<uint8_t>(rng.next());
			b.insert(b.begin() + static_cast<long>(at), ins.begin(), ins.end());
			break;
		}
		case 4: {  // erase a range
			if (b.empty())
				break;
			const size_t at = rng.below(b.size());
			const size_t n = 1 + rng.below(std::min<size_t>(16, b.size() - at));
			b.erase(b.begin() + static_cast<long>(at),
				b.begin() + static_cast<long>(at + n));
			break;
		}
		case 5: {  // duplicate a range
			if (b.empty())
				break;
			const size_t at = rng.below(b.size());
			const size_t n = 1 + rng.below(std::min<size_t>(32, b.size() - at));
			const Bytes copy(b.begin() + static_cast<long>(at),
					 b.begin() + static_cast<long>(at + n));
			const size_t to = rng.below(b.size() + 1);
			b.insert(b.begin() + static_cast<long>(to), copy.begin(), copy.end());
			break;
		}
		case 6: {  // splice the tail of another input
			const Bytes &o = corpus[rng.below(corpus.size())];
			const size_t cut = rng.below(b.size() + 1);
			const size_t from = rng.below(o.size() + 1);
			b.resize(cut);
			b.insert(b.end(), o.begin() + static_cast<long>(from), o.end());
			break;
		}
		case 7:  // cut the tail
			b.resize(rng.below(b.size() + 1));
			break;
		default: {  // overwrite a range with another input's bytes
			const Bytes &o = corpus[rng.below(corpus.size())];
			if (b.empty() || o.empty())
				break;
			const size_t at = rng.below(b.size());
			const size_t from = rng.below(o.size());
			const size_t n =
				std::min({b.size() - at, o.size() - from, 1 + rng.below(16)});
			std::memcpy(&b[at], &o[from], n);
			break;
		}
		}
	}
	if (b.size() > max_len)
		b.resize(max_len);
}

void run_one(const Bytes &b) {
	// A private copy of exactly the input's size, as libFuzzer gives it:
	// reading past its end is an over-read the sanitizers see.
	auto *copy = static_cast<uint8_t *>(std::malloc(b.size() ? b.size() : 1));
	if (!b.empty())
		std::memcpy(copy, b.data(), b.size());
	g_data = copy;
	g_size = b.size();
	LLVMFuzzerTestOneInput(copy, b.size());
	g_data = nullptr;
	std::free(copy);
}

bool read_file(const std::filesystem::path &p, Bytes &out) {
	std::ifstream in(p, std::ios::binary);
	if (!in)
		return false;
	out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
	return true;
}

[[noreturn]] void usage(const char *argv0) {
	std::fprintf(stderr, "usage: %s [--runs N] [--seed S] [--max-len L] PATH...\n", argv0);
	std::exit(2);
}

}  // namespace

int main(int argc, char **argv) {
	unsigned long runs = 20000;
	unsigned long long seed = 1;
	size_t max_len = 16384;
	std::vector<std::filesystem::path> files;
	for (int i = 1; i < argc; ++i) {
		const std::string a = argv[i];
		auto value = [&]() -> const char * {
			if (i + 1 >= argc)
				usage(argv[0]);
			return argv[++i];
		};
		if (a == "--runs")
			runs = std::strtoul(value(), nullptr, 10);
		else if (a == "--seed")
			seed = std::strtoull(value(), nullptr, 10);
		else if (a == "--max-len")
			max_len = std::strtoul(value(), nullptr, 10);
		else if (!a.empty() && a[0] == '-')
			usage(argv[0]);
		else if (std::filesystem::is_directory(a)) {
			std::vector<std::filesystem::path> in_dir;
			for (const auto &e : std::filesystem::directory_iterator(a))
				if (e.is_regular_file())
					in_dir.push_back(e.path());
			std::sort(in_dir.begin(), in_dir.end());
			files.insert(files.end(), in_dir.begin(), in_dir.end());
		} else {
			files.emplace_back(a);
		}
	}
	if (files.empty())
		usage(argv[0]);

	std::vector<Bytes> corpus;
	for (const auto &f : files) {
		Bytes b;
		if (!read_file(f, b)) {
			std::fprintf(stderr, "%s: cannot read %s\n", argv[0], f.c_str());
			return 2;
		}
		corpus.push_back(std::move(b));
	}

	for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE})
		signal(sig, on_signal);
	if (__sanitizer_set_death_callback)
		__sanitizer_set_death_callback(save_current_input);
	if (LLVMFuzzerInitialize)
		LLVMFuzzerInitialize(&argc, &argv);

	for (const Bytes &b : corpus)
		run_one(b);
	Rng rng{seed};
	for (unsigned long i = 0; i < runs; ++i) {
		Bytes b = corpus[rng.below(corpus.size())];
		mutate(b, corpus, rng, max_len);
		run_one(b);
	}
	std::printf("%zu inputs and %lu mutations (seed %llu): no failure\n", corpus.size(), runs,
		    seed);
	return 0;
}
