/*
 * pcapng output with the netlink link type: each packet is the 16-byte
 * cooked header that captures of netlink carry (ARPHRD_NETLINK and the
 * protocol number, big-endian), then the netlink message, exactly the bytes
 * a capture on an nlmon device holds.
 */
#ifndef KLUMO_TOOLS_PCAPNG_H
#define KLUMO_TOOLS_PCAPNG_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace klumo::tools {

inline constexpr uint16_t kLinktypeNetlink = 253;
inline constexpr uint16_t kArphrdNetlink = 824;

// The cooked header for a message of netlink `protocol`.
std::vector<uint8_t> netlink_cooked_header(uint16_t protocol, uint16_t pkttype = 0);

class PcapngWriter {
public:
	// Writes the section header and one interface (nanosecond stamps).
	// Throws OutputClosed when `f` fails.
	explicit PcapngWriter(std::FILE *f, const std::string &interface_name);
	// One packet: its bytes (cooked header included) and its time.
	void packet(int64_t time_ns, const std::vector<uint8_t> &bytes,
		    const std::string &comment = "");

private:
	std::FILE *f_;
};

}  // namespace klumo::tools

#endif
