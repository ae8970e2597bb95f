// The bus wire as a user-space endpoint sees it, written independently of
// the core so that the tests check the module against the format itself:
// one netlink message of protocol 30 per frame, nlmsg_len = frame length
// alone, nlmsg_pid = the sender's port; frame = 20-byte header, payload,
// CRC-32/BZIP2 trailer over the whole frame with the trailer zeroed.
#ifndef KLUMO_VMTEST_WIRE_H
#define KLUMO_VMTEST_WIRE_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace wire {

constexpr uint32_t kMagic = 0x20180921u;
constexpr uint16_t kVersion = 1;
constexpr uint32_t kHdr = 20;
constexpr uint32_t kOverhead = 24;
constexpr int kProtocol = 30;
constexpr uint32_t kNlHdr = 16;

uint32_t crc32(const void *data, size_t length);

// A complete frame; payload_len is taken from the payload's size.
std::vector<uint8_t> frame(uint32_t src, uint32_t dst, uint32_t msg_id, const void *payload,
			   size_t length);
std::vector<uint8_t> frame_words(uint32_t src, uint32_t dst, uint32_t msg_id,
				 const std::vector<uint32_t> &words);
// Recomputes the trailer after a test has changed the frame.
void reseal(std::vector<uint8_t> &f);

// What one received netlink message held.
struct Msg {
	uint32_t nl_bytes = 0;  // bytes the socket handed over
	uint32_t nlmsg_len = 0;
	uint16_t nlmsg_type = 0;
	uint16_t nlmsg_flags = 0;
	uint32_t nlmsg_seq = 0;
	uint32_t nlmsg_pid = 0;
	uint32_t from_port = 0;  // the socket address the kernel reported
	uint32_t magic = 0, src = 0, dst = 0;
	uint16_t version = 0, msg_id = 0, payload_len = 0;
	std::vector<uint8_t> payload;
	bool crc_ok = false;
	std::string problem;  // empty when the message is a sound bus message

	uint32_t word(size_t i) const;
	size_t words() const { return payload.size() / 4; }
};

// One endpoint: a netlink socket of protocol 30.
class Endpoint {
public:
	// port 0: the kernel picks one. groups: multicast groups (bit n-1 = n).
	bool open(uint32_t port = 0, uint32_t groups = 0x7);
	void close();
	// A socket of the protocol opened elsewhere (passed over), bound to port.
	void adopt(int fd, uint32_t port) {
		close();
		fd_ = fd;
		port_ = port;
	}
	~Endpoint() { close(); }
	uint32_t port() const { return port_; }
	int fd() const { return fd_; }

	// A frame from this endpoint to dst (0: the kernel endpoint).
	int send(uint32_t msg_id, const std::vector<uint32_t> &words, uint32_t dst = 0);
	int send_bytes(uint32_t msg_id, const void *p, size_t n, uint32_t dst = 0);
	// Anything at all, as one netlink datagram to the kernel: the caller
	// forges the header. Returns sendto's result (or -errno).
	int send_raw(const void *p, size_t n);
	// The next message within timeout_ms, or false.
	bool recv(Msg &m, int timeout_ms);
	// The oldest message of msg_id, from those set aside or within
	// timeout_ms; others met on the way are set aside in `skipped`.
	bool expect(uint16_t msg_id, Msg &m, int timeout_ms);
	// Everything set aside and already queued, oldest first, without
	// waiting.
	std::vector<Msg> drain();
	std::vector<Msg> skipped;

private:
	int fd_ = -1;
	uint32_t port_ = 0;
};

std::vector<uint8_t> netlink(const std::vector<uint8_t> &frame, uint32_t pid,
			     uint32_t nlmsg_len_override = 0, bool use_override = false);

}  // namespace wire

#endif
