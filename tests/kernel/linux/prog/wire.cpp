/*
 * Builds, sends and checks bus frames carried in netlink messages. On the way out a payload is
 * wrapped in a frame, sealed with a checksum and given a netlink header before it goes to the
 * socket; on the way in, each datagram is unpacked into a Msg whose problem text records the first
 * rule it broke. Malformed input is therefore still handed to the caller rather than dropped. An
 * endpoint must be opened or given a socket first, and messages passed over while waiting for one
 * id stay in a list that later waits search before the socket.
 */
#include "wire.h"

#include <cerrno>
#include <poll.h>
#include <time.h>
#include <sys/socket.h>
#include <unistd.h>
#include <linux/netlink.h>

namespace wire {

uint32_t crc32(const void *data, size_t length) {
	// Filled on the first call. Each entry is the remainder for one leading byte, high bit first:
	// for 1, seven shifts give 0x80000000 and the eighth yields 0x04C11DB7.
	static uint32_t table[256];
	static bool built;
	if (!built) {
		for (uint32_t i = 0; i < 256; i++) {
			uint32_t r = i << 24;
			for (int k = 0; k < 8; k++)
				r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
			table[i] = r;
		}
		built = true;
	}
	const uint8_t *p = static_cast<const uint8_t *>(data);
	uint32_t c = 0xFFFFFFFFu;
	for (size_t i = 0; i < length; i++)
		c = table[(c >> 24) ^ p[i]] ^ (c << 8);
	return ~c;
}

// memcpy keeps host byte order and allows offsets that are not aligned for the type.
static void put32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }
static void put16(uint8_t *p, uint16_t v) { std::memcpy(p, &v, 2); }
static uint32_t get32(const uint8_t *p) {
	uint32_t v;
	std::memcpy(&v, p, 4);
	return v;
}
static uint16_t get16(const uint8_t *p) {
	uint16_t v;
	std::memcpy(&v, p, 2);
	return v;
}

void reseal(std::vector<uint8_t> &f) {
	if (f.size() < kOverhead)
		return;
	uint8_t *trailer = f.data() + f.size() - 4;
	// The checksum covers its own four bytes as zero, so an old value must be cleared before
	// computing.
	put32(trailer, 0);
	put32(trailer, crc32(f.data(), f.size()));
}

std::vector<uint8_t> frame(uint32_t src, uint32_t dst, uint32_t msg_id, const void *payload,
			   size_t length) {
	// The zero fill also settles bytes 6 and 7, which nothing below writes.
	std::vector<uint8_t> f(kOverhead + length, 0);
	put32(&f[0], kMagic);
	put16(&f[4], kVersion);
	put32(&f[8], src);
	put32(&f[12], dst);
	put16(&f[16], static_cast<uint16_t>(msg_id));
	put16(&f[18], static_cast<uint16_t>(length));
	if (length)
		std::memcpy(&f[kHdr], payload, length);
	reseal(f);
	return f;
}

std::vector<uint8_t> frame_words(uint32_t src, uint32_t dst, uint32_t msg_id,
				 const std::vector<uint32_t> &words) {
	return frame(src, dst, msg_id, words.data(), words.size() * 4);
}

std::vector<uint8_t> netlink(const std::vector<uint8_t> &f, uint32_t pid, uint32_t len_override,
			     bool use_override) {
	std::vector<uint8_t> m(kNlHdr + f.size(), 0);
	// Counts the frame without the 16-byte header: an 8-byte payload makes a 32-byte frame, so 32
	// is stored in a 48-byte message. The override lets a test state a length that disagrees with
	// the bytes.
	put32(&m[0], use_override ? len_override : static_cast<uint32_t>(f.size()));
	put16(&m[4], kProtocol);
	put32(&m[12], pid);
	if (!f.empty())
		std::memcpy(&m[kNlHdr], f.data(), f.size());
	return m;
}

uint32_t Msg::word(size_t i) const {
	// A partial last word counts as absent: with 6 payload bytes, word(0) is read but word(1)
	// would need 8 and gives the marker.
	return (i + 1) * 4 <= payload.size() ? get32(&payload[i * 4]) : 0xDEADBEEFu;
}

bool Endpoint::open(uint32_t port, uint32_t groups) {
	close();
	fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, kProtocol);
	if (fd_ < 0)
		return false;
	sockaddr_nl a{};
	a.nl_family = AF_NETLINK;
	a.nl_pid = port;
	a.nl_groups = groups;
	if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
		close();
		return false;
	}
	socklen_t len = sizeof a;
	// With port 0 the number is known only after bind, and later frames carry it as their source.
	if (getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) < 0) {
		close();
		return false;
	}
	port_ = a.nl_pid;
	return true;
}

void Endpoint::close() {
	if (fd_ >= 0)
		::close(fd_);
	fd_ = -1;
	skipped.clear();
}

int Endpoint::send_raw(const void *p, size_t n) {
	sockaddr_nl to{};
	to.nl_family = AF_NETLINK;
	ssize_t r = sendto(fd_, p, n, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
	return r < 0 ? -errno : static_cast<int>(r);
}

int Endpoint::send_bytes(uint32_t msg_id, const void *p, size_t n, uint32_t dst) {
	std::vector<uint8_t> m = netlink(frame(port_, dst, msg_id, p, n), port_);
	sockaddr_nl to{};
	to.nl_family = AF_NETLINK;
	to.nl_pid = dst;
	ssize_t r =
		sendto(fd_, m.data(), m.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
	return r < 0 ? -errno : 0;
}

int Endpoint::send(uint32_t msg_id, const std::vector<uint32_t> &words, uint32_t dst) {
	return send_bytes(msg_id, words.data(), words.size() * 4, dst);
}

static void parse(Msg &m, const uint8_t *b, size_t n) {
	m.nl_bytes = static_cast<uint32_t>(n);
	if (n < kNlHdr) {
		m.problem = "shorter than a netlink header";
		return;
	}
	m.nlmsg_len = get32(b);
	m.nlmsg_type = get16(b + 4);
	m.nlmsg_flags = get16(b + 6);
	m.nlmsg_seq = get32(b + 8);
	m.nlmsg_pid = get32(b + 12);
	const uint8_t *f = b + kNlHdr;
	size_t have = n - kNlHdr;
	// Must precede the frame reads: it guarantees that the fixed fields and the trailer lie inside
	// the received bytes.
	if (m.nlmsg_len > have || m.nlmsg_len < kOverhead) {
		m.problem = "nlmsg_len " + std::to_string(m.nlmsg_len) + " with " +
			    std::to_string(have) + " bytes";
		return;
	}
	m.magic = get32(f);
	m.version = get16(f + 4);
	m.src = get32(f + 8);
	m.dst = get32(f + 12);
	m.msg_id = get16(f + 16);
	m.payload_len = get16(f + 18);
	if (m.payload_len + kOverhead != m.nlmsg_len) {
		m.problem = "payload_len does not match nlmsg_len";
		return;
	}
	m.payload.assign(f + kHdr, f + kHdr + m.payload_len);
	// Verifies on a copy, since the trailer has to be zeroed as it was when sealed.
	std::vector<uint8_t> copy(f, f + m.nlmsg_len);
	uint32_t got = get32(&copy[m.nlmsg_len - 4]);
	put32(&copy[m.nlmsg_len - 4], 0);
	m.crc_ok = crc32(copy.data(), copy.size()) == got;
	// The module's own netlink header: type 30, no flags, sequence 0, port
	// 0, padded to 4 bytes.
	if (m.magic != kMagic || m.version != kVersion)
		m.problem = "bad magic or version";
	else if (!m.crc_ok)
		m.problem = "bad checksum";
	else if (m.nlmsg_type != kProtocol || m.nlmsg_flags || m.nlmsg_seq)
		m.problem = "unexpected netlink header fields";
	else if (n != ((kNlHdr + m.nlmsg_len + 3) & ~3u))
		m.problem = "message not padded to 4 bytes (" + std::to_string(n) + ")";
}

bool Endpoint::recv(Msg &m, int timeout_ms) {
	pollfd p{fd_, POLLIN, 0};
	if (poll(&p, 1, timeout_ms) <= 0)
		return false;
	// Shared by all endpoints; parse copies the payload out, so a Msg never points into it.
	static uint8_t buf[65536];
	sockaddr_nl from{};
	socklen_t fl = sizeof from;
	ssize_t n = recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT,
			     reinterpret_cast<sockaddr *>(&from), &fl);
	if (n < 0)
		return false;
	// Clears fields and problem text left from an earlier use, as when drain reuses one Msg.
	m = Msg{};
	m.from_port = from.nl_pid;
	parse(m, buf, static_cast<size_t>(n));
	return true;
}

// Monotonic, so setting the wall clock cannot move a deadline.
static long now_ms() {
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

bool Endpoint::expect(uint16_t msg_id, Msg &m, int timeout_ms) {
	for (auto it = skipped.begin(); it != skipped.end(); ++it)
		if (it->problem.empty() && it->msg_id == msg_id) {
			m = *it;
			skipped.erase(it);
			return true;
		}
	long deadline = now_ms() + timeout_ms;
	for (;;) {
		// Recomputed each round so that unrelated messages don't extend the wait. Once time is up
		// the timeout is 0, which still takes messages already queued.
		long left = deadline - now_ms();
		Msg got;
		if (!recv(got, left > 0 ? static_cast<int>(left) : 0))
			return false;
		if (got.problem.empty() && got.msg_id == msg_id) {
			m = got;
			return true;
		}
		// Malformed messages are kept here too, and drain returns them.
		skipped.push_back(got);
	}
}

std::vector<Msg> Endpoint::drain() {
	std::vector<Msg> out;
	// Empties the list while putting its older messages ahead of those still in the socket.
	out.swap(skipped);
	Msg m;
	while (recv(m, 0))
		out.push_back(m);
	return out;
}

}  // namespace wire
