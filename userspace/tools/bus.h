/*
 * The bus as the tools reach it: which bus the environment names, a probe
 * socket that asks the endpoints for their ids and sends frames of its own
 * without being an endpoint, and the taps that see every frame (klumo-sim's
 * tap, or an nlmon device on a real kernel).
 */
#ifndef KLUMO_TOOLS_BUS_H
#define KLUMO_TOOLS_BUS_H

#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace klumo::tools {

// A mistake in the command line or the environment: exit status 2.
struct UsageError {
	std::string message;
};
// The bus failed or went away: exit status 1.
struct BusError {
	std::string message;
};

extern volatile sig_atomic_t g_stop;  // set by SIGINT and SIGTERM

// Which bus the environment names: libklumo's own choice.
struct BusTarget {
	bool sim = false;       // klumo-sim rather than the kernel
	bool fallback = false;  // the sim only because its default socket is there
	std::string sim_path;
	// Not empty: the default socket is not the user's own, and why; the
	// library refuses it, and so does every command.
	std::string refusal;
	std::string describe() const;  // "klumo-sim at PATH" or "netlink protocol 30 (the kernel)"
	std::string next_step(int err) const;  // what to do about a failure
	std::string refused() const;           // "not using BUS: WHY (NEXT STEP)"
};
// Throws UsageError for a KLUMO_BACKEND other than netlink or sim.
BusTarget bus_target();
// "cannot WHAT on BUS: ERROR (NEXT STEP)"
std::string bus_failure(const std::string &what, int err);

// Waits until `fd` is readable, `ms` passes (-1: no limit) or a signal
// stops the command. 1 readable, 0 not, -1 hung up (the far end is gone).
int wait_readable(int fd, int ms);

// A socket of the bus that is no endpoint: it never announces, and answers
// nothing; it hears announces and withdraws, asks for the endpoints' ids and
// sends frames of its own.
class Probe {
public:
	// Binds `port` (0: one picked from the process id, as libklumo does)
	// with the groups of `groups` (by default announces, withdraws and the
	// kernel's notices of ports gone). Throws BusError.
	explicit Probe(uint32_t port = 0, uint32_t groups = 0xb);
	~Probe();
	Probe(const Probe &) = delete;
	Probe &operator=(const Probe &) = delete;

	uint32_t port() const { return port_; }
	// Asks every endpoint for its public ids. Throws BusError.
	void query();
	// Takes in what arrives within `ms` (0: only what is pending). False
	// when nothing came. Throws BusError when the bus goes away.
	bool pump(int ms);
	// The endpoints heard from, with their public ids, sorted, each once.
	const std::map<uint32_t, std::vector<uint32_t>> &peers() const { return peers_; }
	// Endpoints heard from at all, announces with no public id included.
	bool heard(uint32_t endpoint) const { return heard_.count(endpoint) != 0; }
	// The process and user that sent an endpoint's last announce, -1 where
	// the bus does not say (netlink and klumo-sim do, for user senders).
	struct Creds {
		int64_t pid = -1;
		int64_t uid = -1;
	};
	Creds creds(uint32_t endpoint) const;
	// Sends one frame to one endpoint: 0 or an errno.
	int send_to(uint32_t dst, uint32_t msg_id, const std::vector<uint8_t> &payload);
	// The descriptor to poll, and one pending frame as it came: false when
	// none is pending. Throws BusError when the bus goes away.
	int fd() const { return handle_; }
	bool recv_frame(std::vector<uint8_t> *frame, uint32_t *sender);

private:
	void take(const uint8_t *frame, uint32_t len, uint32_t sender, const Creds &c);
	Creds last_creds() const;
	BusTarget target_;
	int handle_ = -1;
	uint32_t port_ = 0;
	std::map<uint32_t, std::vector<uint32_t>> peers_;
	std::map<uint32_t, bool> heard_;
	std::map<uint32_t, Creds> creds_;
	std::vector<uint8_t> buf_;
};

// One message that crossed the bus, as a tap saw it.
struct TapEvent {
	int64_t time_ns = 0;
	bool routed = false;  // the tap knows sender and receiver (klumo-sim)
	uint32_t sender = 0;  // ports, when routed
	uint32_t dest = 0;
	uint32_t group = 0;
	int32_t status = 0;            // 0: the receiver took it; else -errno
	uint32_t dropped = 0;          // records the tap lost just before this one
	uint16_t protocol = 30;        // the netlink protocol it crossed
	std::vector<uint8_t> message;  // the netlink message: 16-byte header, frame
};

class TapSource {
public:
	virtual ~TapSource() = default;
	virtual int fd() const = 0;
	// The next event if one is pending. Throws BusError when the source is
	// gone (klumo-sim stopped).
	virtual bool next(TapEvent *e) = 0;
	virtual std::string name() const = 0;
};

// klumo-sim's tap on the socket of `target`. Throws BusError.
std::unique_ptr<TapSource> open_sim_tap(const BusTarget &target);
// Packets of protocol 30 on an nlmon device, or of every protocol. Throws
// BusError.
std::unique_ptr<TapSource> open_nlmon(const std::string &interface, bool every_protocol = false);

}  // namespace klumo::tools

#endif
