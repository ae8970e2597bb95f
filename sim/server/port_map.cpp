#include "port_map.h"

#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace klumo::sim::server {

PortMap::~PortMap() {
	if (map_)
		munmap(map_, sizeof *map_);
}

bool PortMap::open(const std::string &path, bool world) {
	path_ = path;
	unlink(path.c_str());
	const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
	                      world ? 0644 : 0600);
	if (fd < 0)
		return false;
	void *m = MAP_FAILED;
	if (fchmod(fd, world ? 0644 : 0600) == 0 && ftruncate(fd, sizeof(klumo_sim_ports)) == 0)
		m = mmap(nullptr, sizeof(klumo_sim_ports), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	close(fd);
	if (m == MAP_FAILED) {
		unlink(path.c_str());
		return false;
	}
	map_ = static_cast<klumo_sim_ports *>(m);
	map_->slots_count = KLUMO_SIM_PORT_SLOTS;
	return true;
}

void PortMap::close_file() {
	if (map_)
		unlink(path_.c_str());
}

void PortMap::add(uint32_t port) {
	if (!map_)
		return;
	std::lock_guard g(mu_);
	begin();
	if (gone_ > KLUMO_SIM_PORT_SLOTS / 4)
		compact();
	put(port);
	end();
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
		if (st == KLUMO_SIM_PORT_BOUND && __atomic_load_n(&s.port, __ATOMIC_RELAXED) == port) {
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
void PortMap::end() { __atomic_store_n(&map_->seq, map_->seq + 1, __ATOMIC_RELEASE); }

void PortMap::put(uint32_t port) {
	for (uint32_t i = 0, h = klumo_sim_port_hash(port); i < KLUMO_SIM_PORT_SLOTS; ++i) {
		klumo_sim_port_slot &s = map_->slots[(h + i) % KLUMO_SIM_PORT_SLOTS];
		const uint32_t st = __atomic_load_n(&s.state, __ATOMIC_RELAXED);
		if (st == KLUMO_SIM_PORT_BOUND)
			continue;
		if (st == KLUMO_SIM_PORT_GONE)
			--gone_;
		__atomic_store_n(&s.port, port, __ATOMIC_RELEASE);
		__atomic_store_n(&s.state, KLUMO_SIM_PORT_BOUND, __ATOMIC_RELEASE);
		return;
	}
}

// Released ports lengthen every probe: start the map afresh.
void PortMap::compact() {
	std::vector<uint32_t> live;
	for (klumo_sim_port_slot &s : map_->slots) {
		if (s.state == KLUMO_SIM_PORT_BOUND)
			live.push_back(s.port);
		__atomic_store_n(&s.state, KLUMO_SIM_PORT_EMPTY, __ATOMIC_RELEASE);
	}
	gone_ = 0;
	for (uint32_t p : live)
		put(p);
}

}  // namespace klumo::sim::server
