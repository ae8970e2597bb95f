/*
 * The real bus: an AF_NETLINK socket of the module's protocol. The kernel
 * stamps the sender's port on every message it delivers; that stamp, never
 * the header's nlmsg_pid, names the sender.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <klumo/msg.h>

#include "socket.h"
#include "testing.h"
#include "wire.h"

namespace klumo::transport::netlink {

namespace {
int proto = KLUMO_NL_PROTOCOL; /* atomic */

/* Bad messages skipped in one receive before it gives up for this call;
 * bounds the work a flood of garbage can cause per call. */
constexpr int kMaxSkipped = 64;

/* Frames up to this size go out copied into one buffer with their header.
 * Counted in VMs, the copy costs less than the kernel's gathering of a
 * vector at 1 KiB (about 400 instructions a send less on x86_64 with
 * Linux 6.1, 1300 on malta with 3.10) and more at 8 KiB; the same bound
 * as the way in. */
constexpr uint32_t kCopyMax = 1280;
}  // namespace

int protocol() { return __atomic_load_n(&proto, __ATOMIC_RELAXED); }

/* SCM_CREDENTIALS, which the kernel stamps on each message to a socket
 * with SO_PASSCRED: the sending process's, 0 for the kernel's own. */
void take_credentials(Socket &s, msghdr &m) {
	s.creds_known = false;
	for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
		if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS ||
		    c->cmsg_len < CMSG_LEN(sizeof(ucred)))
			continue;
		ucred u;
		memcpy(&u, CMSG_DATA(c), sizeof u);
		s.creds[0] = static_cast<uint32_t>(u.pid);
		s.creds[1] = u.uid;
		s.creds[2] = u.gid;
		s.creds_known = true;
	}
}

int want_credentials(Socket &s) {
	const int on = 1;
	if (setsockopt(s.primary, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
		return -1;
	s.want_creds = true;
	return 0;
}

int create(Socket &s) {
	int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol());
	fd = move_high(fd);
	if (fd < 0)
		return -1;
	s.backend = Backend::netlink;
	s.primary = fd;
	return fd;
}

int bind(Socket &s, uint32_t port, uint32_t groups) {
	sockaddr_nl addr{};
	addr.nl_family = AF_NETLINK;
	addr.nl_pid = port;
	addr.nl_groups = groups;
	if (::bind(s.primary, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
		return -1;
	return 0;
}

int set_size(Socket &, int fd, int32_t size) {
	/* A floor for the receive queue; never shrink what the system gives. */
	int cur = 0;
	socklen_t len = sizeof cur;
	if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &cur, &len) != 0)
		return -1;
	if (cur >= size)
		return 0;
	return setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0 ? 0 : -1;
}

namespace {

/* Where a frame goes: a port, or the lowest group of the mask. */
sockaddr_nl address_for(uint32_t dst, uint32_t group_mask) {
	sockaddr_nl to{};
	to.nl_family = AF_NETLINK;
	if (group_mask != 0) {
		/* To the group; the kernel also hands a group message to its own
		 * socket (port 0), which is how the kernel endpoint hears it. */
		to.nl_pid = 0;
		to.nl_groups = 1u << (group_of(group_mask) - 1);
	} else {
		to.nl_pid = dst;
	}
	return to;
}

int send_whole(int fd, const void *msg, size_t total, const sockaddr_nl &to) {
	ssize_t n;
	do {
		n = ::sendto(fd, msg, total, MSG_DONTWAIT | MSG_NOSIGNAL,
			     reinterpret_cast<const sockaddr *>(&to), sizeof to);
	} while (n < 0 && errno == EINTR);
	return (n >= 0 && static_cast<size_t>(n) == total) ? 0 : -1;
}

}  // namespace

int send(int fd, const void *frame, uint32_t length, uint32_t dst, uint32_t group_mask,
	 uint32_t src) {
	wire::NlHdr hdr = wire::make_header(length, src);
	const uint32_t fill = wire::fill_for(length);
	static const uint8_t zeros[4] = {0, 0, 0, 0};
	iovec iov[3] = {
		{&hdr, sizeof hdr},
		{const_cast<void *>(frame), length},
		{const_cast<uint8_t *>(zeros), fill},
	};
	sockaddr_nl to = address_for(dst, group_mask);
	size_t total = sizeof hdr + length + fill;
	ssize_t n;
	if (length + fill <= kCopyMax) {
		/* A small frame is cheaper copied behind its header than handed
		 * to the kernel as a vector to gather. */
		alignas(4) uint8_t msg[sizeof hdr + kCopyMax];
		memcpy(msg, &hdr, sizeof hdr);
		memcpy(msg + sizeof hdr, frame, length);
		for (uint32_t i = 0; i < fill; ++i)
			msg[sizeof hdr + length + i] = 0;
		return send_whole(fd, msg, total, to);
	}
	msghdr m{};
	m.msg_name = &to;
	m.msg_namelen = sizeof to;
	m.msg_iov = iov;
	/* Most frames need no fill; an empty third element still costs the
	 * kernel a step of the copy. */
	m.msg_iovlen = fill != 0 ? 3 : 2;
	do {
		n = ::sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
	} while (n < 0 && errno == EINTR);
	return (n >= 0 && static_cast<size_t>(n) == total) ? 0 : -1;
}

int send_filled(int fd, uint32_t length, uint32_t dst, uint32_t group_mask, uint32_t src,
		int32_t (*fill)(void *frame, void *arg), void *arg) {
	/* The frame is written straight behind its header, in the message
	 * that goes out: one write of the payload, one system call, whatever
	 * the size. Up to kCopyMax on the stack, as a send copies there. */
	const uint32_t pad = wire::fill_for(length);
	const size_t total = sizeof(wire::NlHdr) + length + pad;
	alignas(8) uint8_t small[sizeof(wire::NlHdr) + kCopyMax];
	uint8_t *msg = small;
	if (length + pad > kCopyMax) {
		msg = static_cast<uint8_t *>(malloc(total));
		if (msg == nullptr) {
			errno = ENOMEM;
			return -1;
		}
	}
	const wire::NlHdr hdr = wire::make_header(length, src);
	memcpy(msg, &hdr, sizeof hdr);
	int r = fill(msg + sizeof hdr, arg);
	if (r == 0) {
		for (uint32_t i = 0; i < pad; ++i)
			msg[sizeof hdr + length + i] = 0;
		r = send_whole(fd, msg, total, address_for(dst, group_mask));
	}
	if (msg != small) {
		const int err = errno;
		free(msg);
		errno = err;
	}
	return r;
}

namespace {

/*
 * A small message comes whole through recvfrom into the staging buffer and
 * its frame is copied out, which costs the kernel much less than recvmsg's
 * header and vector. For a large frame the copy costs more than it saves;
 * a size is known only once it is in, so the previous frame's chooses.
 */
constexpr uint32_t kStageMax = 1280;

uint8_t *stage_for(Socket &s, uint32_t capacity) {
	return receive_buffer(s, sizeof(wire::NlHdr) + capacity);
}

int recv_staged(Socket &s, uint8_t *stage, int fd, void *buffer, uint32_t capacity,
		uint32_t *length, uint32_t *sender) {
	const size_t room = sizeof(wire::NlHdr) + capacity;
	for (int skipped = 0; skipped < kMaxSkipped; ++skipped) {
		sockaddr_nl from{};
		socklen_t from_len = sizeof from;
		ssize_t n = ::recvfrom(fd, stage, room, MSG_DONTWAIT | MSG_TRUNC,
				       reinterpret_cast<sockaddr *>(&from), &from_len);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return -1; /* ENOBUFS included: the caller repairs */
		}
		if (from_len < sizeof from || from.nl_family != AF_NETLINK)
			continue;
		wire::NlHdr hdr{};
		if (static_cast<size_t>(n) >= sizeof hdr)
			memcpy(&hdr, stage, sizeof hdr);
		int64_t frame_len = wire::frame_length(&hdr, static_cast<size_t>(n));
		if (frame_len < 0)
			continue;
		/* As the vector's way: the bytes behind the header, bounded by
		 * the capacity; the declared length as it is. */
		const uint32_t fl = static_cast<uint32_t>(frame_len);
		memcpy(buffer, stage + sizeof hdr, fl < capacity ? fl : capacity);
		s.rx_large = fl > kStageMax;
		*length = fl;
		*sender = from.nl_pid;
		return 0;
	}
	errno = EAGAIN;
	return -1;
}

}  // namespace

int recv(Socket &s, int fd, void *buffer, uint32_t capacity, uint32_t *length, uint32_t *sender) {
	if (!s.rx_large && !s.want_creds) {
		if (uint8_t *stage = stage_for(s, capacity))
			return recv_staged(s, stage, fd, buffer, capacity, length, sender);
	}
	for (int skipped = 0; skipped < kMaxSkipped; ++skipped) {
		wire::NlHdr hdr{};
		iovec iov[2] = {{&hdr, sizeof hdr}, {buffer, capacity}};
		sockaddr_nl from{};
		alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(ucred))];
		msghdr m{};
		m.msg_name = &from;
		m.msg_namelen = sizeof from;
		m.msg_iov = iov;
		m.msg_iovlen = 2;
		const bool creds = s.want_creds;
		if (creds) {
			m.msg_control = ctl;
			m.msg_controllen = sizeof ctl;
		}
		ssize_t n = ::recvmsg(fd, &m, MSG_DONTWAIT | MSG_TRUNC);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return -1; /* ENOBUFS included: the caller repairs */
		}
		if (m.msg_namelen < sizeof from || from.nl_family != AF_NETLINK)
			continue;
		int64_t frame_len = wire::frame_length(&hdr, static_cast<size_t>(n));
		if (frame_len < 0)
			continue;
		/* With MSG_TRUNC, n is the message's real size, which the length
		 * check needs; the bytes written to the buffer were bounded by its
		 * capacity. A declared length above the capacity is reported as
		 * it is, for the core to refuse. */
		*length = static_cast<uint32_t>(frame_len);
		*sender = from.nl_pid;
		s.rx_large = *length > kStageMax;
		if (creds)
			take_credentials(s, m);
		return 0;
	}
	errno = EAGAIN;
	return -1;
}

namespace {

/* Control data of one message, when credentials are asked for. */
struct Control {
	msghdr m;
	alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(ucred))];
};

/* One message into the stage: its real size (MSG_TRUNC), or -1 with errno;
 * *from_ok tells whether the kernel named a netlink sender. With `c`,
 * through recvmsg for its control data, left in c->m. */
ssize_t receive_message(int fd, uint8_t *stage, sockaddr_nl &from, bool *from_ok, Control *c) {
	if (c == nullptr) {
		/* recvfrom costs the kernel less than recvmsg's header. */
		socklen_t from_len = sizeof from;
		ssize_t n = ::recvfrom(fd, stage, kViewStage, MSG_DONTWAIT | MSG_TRUNC,
				       reinterpret_cast<sockaddr *>(&from), &from_len);
		*from_ok = from_len >= sizeof from && from.nl_family == AF_NETLINK;
		return n;
	}
	iovec iov = {stage, kViewStage};
	msghdr &m = c->m;
	m = msghdr{};
	m.msg_name = &from;
	m.msg_namelen = sizeof from;
	m.msg_iov = &iov;
	m.msg_iovlen = 1;
	m.msg_control = c->ctl;
	m.msg_controllen = sizeof c->ctl;
	ssize_t n = ::recvmsg(fd, &m, MSG_DONTWAIT | MSG_TRUNC);
	*from_ok = m.msg_namelen >= sizeof from && from.nl_family == AF_NETLINK;
	return n;
}

}  // namespace

int recv_view(Socket &s, int fd, const uint8_t **frame, uint32_t *length, uint32_t *sender) {
	/* Straight into the socket's buffer, header and all, where the frame
	 * stays for the core to read: no copy out, whatever the size. */
	uint8_t *stage = s.rx_stage;
	if (stage == nullptr || s.rx_stage_size < kViewStage) {
		errno = ENOMEM;
		return -1;
	}
	for (int skipped = 0; skipped < kMaxSkipped; ++skipped) {
		sockaddr_nl from;
		bool from_ok = false;
		Control control;
		const bool creds = s.want_creds;
		ssize_t n = receive_message(fd, stage, from, &from_ok, creds ? &control : nullptr);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return -1; /* ENOBUFS included: the caller repairs */
		}
		/* n is the message's real size (MSG_TRUNC): a frame declared
		 * longer than what came is dropped here, one longer than the
		 * buffer is reported as it is, for the core to refuse. A
		 * message shorter than a header leaves the stage's header
		 * unread. */
		if (!from_ok || static_cast<size_t>(n) < sizeof(wire::NlHdr))
			continue;
		wire::NlHdr hdr;
		memcpy(&hdr, stage, sizeof hdr);
		int64_t frame_len = wire::frame_length(&hdr, static_cast<size_t>(n));
		if (frame_len < 0)
			continue;
		*frame = stage + sizeof hdr;
		*length = static_cast<uint32_t>(frame_len);
		*sender = from.nl_pid;
		if (creds)
			take_credentials(s, control.m);
		return 0;
	}
	errno = EAGAIN;
	return -1;
}

}  // namespace klumo::transport::netlink

extern "C" void klumo_testing_set_netlink_protocol(int protocol) {
	__atomic_store_n(&klumo::transport::netlink::proto, protocol, __ATOMIC_RELAXED);
}
