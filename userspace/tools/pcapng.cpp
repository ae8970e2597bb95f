#include "pcapng.h"

#include <cstring>

#include "output.h"

namespace klumo::tools {

namespace {

void u16(std::vector<uint8_t> &b, uint16_t v) {
	b.insert(b.end(), reinterpret_cast<uint8_t *>(&v), reinterpret_cast<uint8_t *>(&v) + 2);
}
void u32(std::vector<uint8_t> &b, uint32_t v) {
	b.insert(b.end(), reinterpret_cast<uint8_t *>(&v), reinterpret_cast<uint8_t *>(&v) + 4);
}
void pad4(std::vector<uint8_t> &b) {
	while (b.size() % 4)
		b.push_back(0);
}
void option(std::vector<uint8_t> &b, uint16_t code, const void *data, uint16_t len) {
	u16(b, code);
	u16(b, len);
	const auto *p = static_cast<const uint8_t *>(data);
	b.insert(b.end(), p, p + len);
	pad4(b);
}

// A block: type, total length, body, total length again.
void block(std::FILE *f, uint32_t type, std::vector<uint8_t> body) {
	pad4(body);
	std::vector<uint8_t> b;
	const uint32_t total = static_cast<uint32_t>(body.size() + 12);
	u32(b, type);
	u32(b, total);
	b.insert(b.end(), body.begin(), body.end());
	u32(b, total);
	put_bytes(b.data(), b.size(), f);
}

}  // namespace

std::vector<uint8_t> netlink_cooked_header(uint16_t protocol, uint16_t pkttype) {
	std::vector<uint8_t> h(16, 0);
	h[0] = static_cast<uint8_t>(pkttype >> 8);
	h[1] = static_cast<uint8_t>(pkttype);
	h[2] = static_cast<uint8_t>(kArphrdNetlink >> 8);
	h[3] = static_cast<uint8_t>(kArphrdNetlink & 0xff);
	h[14] = static_cast<uint8_t>(protocol >> 8);
	h[15] = static_cast<uint8_t>(protocol);
	return h;
}

PcapngWriter::PcapngWriter(std::FILE *f, const std::string &interface_name) : f_(f) {
	std::vector<uint8_t> shb;
	u32(shb, 0x1A2B3C4D);  // byte-order magic
	u16(shb, 1);
	u16(shb, 0);
	u32(shb, 0xffffffff);  // section length unknown
	u32(shb, 0xffffffff);
	const char app[] = "klumo capture";
	option(shb, 4, app, sizeof app - 1);  // shb_userappl
	option(shb, 0, nullptr, 0);
	block(f_, 0x0A0D0D0A, shb);

	std::vector<uint8_t> idb;
	u16(idb, kLinktypeNetlink);
	u16(idb, 0);
	u32(idb, 0);  // no snap length limit
	option(idb, 2, interface_name.data(), static_cast<uint16_t>(interface_name.size()));
	const uint8_t nanoseconds = 9;
	option(idb, 9, &nanoseconds, 1);  // if_tsresol
	option(idb, 0, nullptr, 0);
	block(f_, 1, idb);
}

void PcapngWriter::packet(int64_t time_ns, const std::vector<uint8_t> &bytes,
			  const std::string &comment) {
	std::vector<uint8_t> epb;
	const uint64_t t = static_cast<uint64_t>(time_ns);
	u32(epb, 0);  // interface 0
	u32(epb, static_cast<uint32_t>(t >> 32));
	u32(epb, static_cast<uint32_t>(t));
	u32(epb, static_cast<uint32_t>(bytes.size()));
	u32(epb, static_cast<uint32_t>(bytes.size()));
	epb.insert(epb.end(), bytes.begin(), bytes.end());
	pad4(epb);
	if (!comment.empty()) {
		option(epb, 1, comment.data(), static_cast<uint16_t>(comment.size()));
		option(epb, 0, nullptr, 0);
	}
	block(f_, 6, epb);
}

}  // namespace klumo::tools
