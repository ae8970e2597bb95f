/*
 * Publishes the bound ports as an open-addressed hash table in a memfd, which the server maps
 * writable and clients get through a descriptor they cannot write through. Writers take mu_;
 * adding and removing also make seq odd for the duration of the change, so a lock-free reader can
 * tell that it overlapped one. Until open() succeeds map_ stays null and the updates do nothing.
 */
#include "port_map.h"

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace klumo::sim::server {

#ifndef F_SEAL_FUTURE_WRITE
#define F_SEAL_FUTURE_WRITE 0x0010
#endif

PortMap::~PortMap() {
	if (map_)
		munmap(map_, sizeof *map_);
	if (client_fd_ >= 0)
		close(client_fd_);
}

namespace {

// A descriptor of the same file through which nothing can write: sealed
// against writes from now on (our mapping predates the seal), or else
// opened anew read-only.
int read_only_fd(int fd, std::string *why) {
	// Seals are added all or none, so a kernel that does not know the future-write seal refuses
	// the call and the read-only reopening below takes over. The size seals keep a client from
	// truncating the file under our mapping.
	if (fcntl(fd, F_ADD_SEALS,
		  F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) == 0)
		return fcntl(fd, F_DUPFD_CLOEXEC, 0);
	const std::string self = "/proc/self/fd/" + std::to_string(fd);
	const int ro = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
	if (ro < 0)
		*why = "cannot share the port map read-only: " + std::string(std::strerror(errno));
	return ro;
}

}  // namespace

bool PortMap::open(std::string *why) {
	const int fd = memfd_create("klumo-sim-ports", MFD_CLOEXEC | MFD_ALLOW_SEALING);
	if (fd < 0) {
		*why = "memfd_create: " + std::string(std::strerror(errno));
		return false;
	}
	void *m = MAP_FAILED;
	if (ftruncate(fd, sizeof(klumo_sim_ports)) == 0)
		m = mmap(nullptr, sizeof(klumo_sim_ports), PROT_READ | PROT_WRITE, MAP_SHARED, fd,
			 0);
	if (m == MAP_FAILED) {
		*why = "cannot map the port map: " + std::string(std::strerror(errno));
		close(fd);
		return false;
	}
	// Only after the mmap above: once sealed, the file accepts no new writable shared mapping. The
	// mapping outlives the close of fd.
	const int ro = read_only_fd(fd, why);
	close(fd);
	if (ro < 0) {
		munmap(m, sizeof(klumo_sim_ports));
		return false;
	}
	map_ = static_cast<klumo_sim_ports *>(m);
	map_->slots_count = KLUMO_SIM_PORT_SLOTS;
	client_fd_ = ro;
	return true;
}

void PortMap::add(uint32_t port) {
	if (!map_)
		return;
	std::lock_guard g(mu_);
	begin();
	// Compaction runs inside the odd window because ports vanish from the table while it works.
	// With 1024 slots, say, it would take 257 released ones to trigger it.
	if (gone_ > KLUMO_SIM_PORT_SLOTS / 4)
		compact();
	put(port, KLUMO_SIM_PORT_BOUND);
	end();
}

void PortMap::set_full(uint32_t port, bool full) {
	if (!map_ || port == 0)
		return;
	std::lock_guard g(mu_);
	const uint32_t from = full ? KLUMO_SIM_PORT_BOUND : KLUMO_SIM_PORT_FULL;
	for (uint32_t i = 0, h = klumo_sim_port_hash(port); i < KLUMO_SIM_PORT_SLOTS; ++i) {
		klumo_sim_port_slot &s = map_->slots[(h + i) % KLUMO_SIM_PORT_SLOTS];
		const uint32_t st = __atomic_load_n(&s.state, __ATOMIC_RELAXED);
		if (st == KLUMO_SIM_PORT_EMPTY)
			return;
		if (st == from && __atomic_load_n(&s.port, __ATOMIC_RELAXED) == port) {
			// One store: a reader sees the port either way, never missing.
			__atomic_store_n(&s.state,
					 full ? KLUMO_SIM_PORT_FULL : KLUMO_SIM_PORT_BOUND,
					 __ATOMIC_RELEASE);
			return;
		}
	}
}

void PortMap::remove(uint32_t port) {
	if (!map_)
		return;
	std::lock_guard g(mu_);
	begin();
	for (uint32_t i = 0, h = klumo_sim_port_hash(port); i < KLUMO_SIM_PORT_SLOTS; ++i) {
		klumo_sim_port_slot &s = map_->slots[(h + i) % KLUMO_SIM_PORT_SLOTS];
		const uint32_t st = __atomic_load_n(&s.state, __ATOMIC_RELAXED);
		if (st == KLUMO_SIM_PORT_EMPTY)
			break;
		if ((st == KLUMO_SIM_PORT_BOUND || st == KLUMO_SIM_PORT_FULL) &&
		    __atomic_load_n(&s.port, __ATOMIC_RELAXED) == port) {
			// Not EMPTY, which ends a probe: if two ports hash to slot 5 and the second sits in 6,
			// emptying 5 would hide it.
			__atomic_store_n(&s.state, KLUMO_SIM_PORT_GONE, __ATOMIC_RELEASE);
			++gone_;
			break;
		}
	}
	end();
}

// The odd count goes out before any change: every change below is a release
// store, which keeps this store ahead of it.
void PortMap::begin() { __atomic_store_n(&map_->seq, map_->seq + 1, __ATOMIC_RELAXED); }
// Release makes the changes visible before the even count: seq goes 0, 1, 2 over one update.
void PortMap::end() { __atomic_store_n(&map_->seq, map_->seq + 1, __ATOMIC_RELEASE); }

// Takes the first slot not live, reusing released ones; it does not look for the port further on.
// Needs mu_ and an odd seq.
void PortMap::put(uint32_t port, uint32_t state) {
	for (uint32_t i = 0, h = klumo_sim_port_hash(port); i < KLUMO_SIM_PORT_SLOTS; ++i) {
		klumo_sim_port_slot &s = map_->slots[(h + i) % KLUMO_SIM_PORT_SLOTS];
		const uint32_t st = __atomic_load_n(&s.state, __ATOMIC_RELAXED);
		if (st == KLUMO_SIM_PORT_BOUND || st == KLUMO_SIM_PORT_FULL)
			continue;
		if (st == KLUMO_SIM_PORT_GONE)
			--gone_;
		__atomic_store_n(&s.port, port, __ATOMIC_RELEASE);
		__atomic_store_n(&s.state, state, __ATOMIC_RELEASE);
		return;
	}
}

// Released ports lengthen every probe: start the map afresh.
void PortMap::compact() {
	// Live entries are set aside until every slot is empty, or the sweep would meet those already
	// put back.
	std::vector<std::pair<uint32_t, uint32_t>> live;
	for (klumo_sim_port_slot &s : map_->slots) {
		if (s.state == KLUMO_SIM_PORT_BOUND || s.state == KLUMO_SIM_PORT_FULL)
			live.emplace_back(s.port, s.state);
		__atomic_store_n(&s.state, KLUMO_SIM_PORT_EMPTY, __ATOMIC_RELEASE);
	}
	gone_ = 0;
	for (auto [port, state] : live)
		put(port, state);
}

}  // namespace klumo::sim::server
