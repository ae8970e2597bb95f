/*
 * libklumo's transport table: the core's twelve operations over a socket of
 * the bus (real netlink or klumo-sim), and locks over pthreads.
 */
#include <errno.h>
#include <stdio.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "core/context.h"
#include "core/transport.h"
#include "locks.h"
#include "socket.h"

namespace klumo::transport {
namespace {

/*
 * The core opens an endpoint's three handles in a row on the creating
 * thread. The first open of a triple creates the socket; the next two are
 * descriptors of the same socket, so every handle sends as the same port.
 * A failure starts the next open afresh.
 */
thread_local Socket *creating; /* a reference of its own */
thread_local int creating_step = 0;

void reset_triple() {
	if (creating != nullptr)
		socket_unref(creating);
	creating = nullptr;
	creating_step = 0;
}

}  // namespace

void start_new_socket() { reset_triple(); }

namespace {

int32_t op_open() {
	if (creating_step == 0 || creating == nullptr) {
		reset_triple();
		SocketRef s = SocketRef::adopt(socket_new());
		/* The receive buffer now, so that no receive fails for want of
		 * it later. */
		if (!s || !reserve_receive(*s)) {
			note_creation_error(ENOMEM);
			return -1;
		}
		Choice c = choose_backend();
		if (c.refusal[0] != '\0') {
			fprintf(stderr, "klumo: not using %s: %s\n", c.sim_path, c.refusal);
			note_creation_error(EPERM);
			return -1;
		}
		int fd = c.backend == Backend::sim ? sim::create(*s, c.sim_path)
						   : netlink::create(*s);
		if (fd < 0 && c.fallback && (errno == ECONNREFUSED || errno == ENOENT)) {
			/* A socket file left by a daemon that is gone. */
			s = SocketRef::adopt(socket_new());
			if (!s || !reserve_receive(*s)) {
				note_creation_error(ENOMEM);
				return -1;
			}
			fd = netlink::create(*s);
		}
		if (fd < 0) {
			note_creation_error(errno);
			return -1;
		}
		if (table_add(fd, s) != 0) {
			note_creation_error(ENOMEM);
			::close(fd);
			return -1;
		}
		creating = s.release();
		creating_step = 1;
		return fd;
	}
	int fd = fcntl(creating->primary, F_DUPFD_CLOEXEC, 3);
	socket_ref(creating);
	SocketRef cur = SocketRef::adopt(creating);
	if (fd < 0 || table_add(fd, cur) != 0) {
		note_creation_error(fd < 0 ? errno : ENOMEM);
		if (fd >= 0)
			::close(fd);
		reset_triple();
		return -1;
	}
	if (++creating_step == 3)
		reset_triple();
	return fd;
}

int32_t op_prepare(int32_t handle) {
	if (!table_find(handle))
		return -1;
	int fl = fcntl(handle, F_GETFL);
	if (fl < 0 || fcntl(handle, F_SETFL, fl | O_NONBLOCK) != 0)
		return -1;
	return fcntl(handle, F_SETFD, FD_CLOEXEC) == 0 ? 0 : -1;
}

int32_t op_set_size(int32_t handle, int32_t size) {
	SocketRef s = table_find(handle);
	if (!s || size < 0)
		return -1;
	return s->backend == Backend::sim ? sim::set_size(*s, size)
					  : netlink::set_size(*s, handle, size);
}

int32_t op_set_value(int32_t handle, int32_t) {
	/* The value has no meaning for these sockets. */
	return table_find(handle) ? 0 : -1;
}

int32_t op_bind(int32_t handle, uint32_t id, uint32_t group_mask) {
	SocketRef s = table_find(handle);
	if (!s) {
		note_creation_error(EBADF);
		return -1;
	}
	/* Port 0 would be the kernel's, or ask for a port picked behind the
	 * core's back; an id is the program's choice or the library's. */
	if (id == MSG_KERNEL_ID || s->bound) {
		note_creation_error(EINVAL);
		errno = EINVAL;
		return -1;
	}
	int r = s->backend == Backend::sim ? sim::bind(*s, id, group_mask)
					   : netlink::bind(*s, id, group_mask);
	if (r != 0) {
		note_creation_error(errno);
		return -1;
	}
	s->port = id;
	s->bound = true;
	return 0;
}

/* The socket a send goes out on, or null with errno set. An unbound socket
 * would get a port from the kernel on its first send: a sender nobody asked
 * for. */
Socket *sending_socket(int32_t handle, SocketRef &hold) {
	Socket *s = socket_for(handle, hold);
	if (s == nullptr) {
		errno = EINVAL;
		return nullptr;
	}
	if (!s->bound) {
		errno = ENOTCONN;
		return nullptr;
	}
	return s;
}

int32_t op_send(int32_t handle, const void *frame, uint32_t length, uint32_t dst_id,
		uint32_t group_mask, uint32_t src_id) {
	if (frame == nullptr || length > MSG_FRAME_BUF_SIZE) {
		errno = EINVAL;
		return -1;
	}
	/* A netlink send needs the descriptor alone. */
	if (netlink_ready(handle))
		return netlink::send(handle, frame, length, dst_id, group_mask, src_id);
	SocketRef hold;
	Socket *s = sending_socket(handle, hold);
	if (s == nullptr)
		return -1;
	if (s->backend == Backend::sim)
		return sim::send(*s, frame, length, dst_id, group_mask, src_id);
	note_netlink_ready(handle, s);
	return netlink::send(handle, frame, length, dst_id, group_mask, src_id);
}

/*
 * One frame past the socket's policy, by `one` (a backend's receive, which
 * sets *frame to where the frame is and returns 0, or -1 with errno).
 * Each backend reports an overrun once, as netlink's receive does
 * (ENOBUFS); what is still queued is good. Frames the socket's policy
 * refuses are dropped here, a bounded number per call, like the backends'
 * own bad messages.
 */
template <typename Receive>
int32_t recv_admitted(Socket &s, uint32_t capacity, uint32_t *length_out, uint32_t *sender_out,
		      Receive one) {
	int overruns = 0;
	for (int refused = 0; refused < 64;) {
		uint8_t *frame = nullptr;
		int r = one(&frame);
		if (r == 0) {
			const uint32_t held = *length_out < capacity ? *length_out : capacity;
			if (s.policy.load() != nullptr && !admitted(s, frame, held, *sender_out)) {
				++refused;
				continue;
			}
			s.last_sender = *sender_out;
			s.last_frame = frame;
			if (s.on_refused != nullptr)
				tell_refused(s, frame, held, *sender_out);
			return 0;
		}
		if (errno != ENOBUFS)
			return r;
		s.overrun = true;
		if (overruns++ == 4)
			return r;
	}
	errno = EAGAIN;
	return -1;
}

/* The frame written by `fill` straight into the message the backend sends. */
int32_t op_send_filled(int32_t handle, uint32_t length, uint32_t dst_id, uint32_t group_mask,
		       uint32_t src_id, int32_t (*fill)(void *frame, void *arg), void *arg) {
	if (fill == nullptr || length > MSG_FRAME_BUF_SIZE) {
		errno = EINVAL;
		return -1;
	}
	if (netlink_ready(handle))
		return netlink::send_filled(handle, length, dst_id, group_mask, src_id, fill, arg);
	SocketRef hold;
	Socket *s = sending_socket(handle, hold);
	if (s == nullptr)
		return -1;
	if (s->backend == Backend::netlink) {
		note_netlink_ready(handle, s);
		return netlink::send_filled(handle, length, dst_id, group_mask, src_id, fill, arg);
	}
	/* klumo-sim's send copies the frame into its own request. */
	alignas(8) uint8_t small[512];
	uint8_t *frame = small;
	if (length > sizeof small) {
		frame = static_cast<uint8_t *>(malloc(length));
		if (frame == nullptr) {
			errno = ENOMEM;
			return -1;
		}
	}
	int32_t r = fill(frame, arg);
	if (r == 0)
		r = sim::send(*s, frame, length, dst_id, group_mask, src_id);
	if (frame != small) {
		const int err = errno;
		free(frame);
		errno = err;
	}
	return r;
}

int32_t op_recv(int32_t handle, void *buffer, uint32_t capacity, uint32_t *length_out,
		uint32_t *sender_out) {
	if (buffer == nullptr || length_out == nullptr || sender_out == nullptr)
		return -1;
	SocketRef hold;
	Socket *s = socket_for(handle, hold);
	if (s == nullptr || !s->bound)
		return -1;
	return recv_admitted(*s, capacity, length_out, sender_out, [&](uint8_t **frame) {
		*frame = static_cast<uint8_t *>(buffer);
		return s->backend == Backend::sim
			       ? sim::recv(*s, handle, buffer, capacity, length_out, sender_out)
			       : netlink::recv(*s, handle, buffer, capacity, length_out,
					       sender_out);
	});
}

/* As op_recv, but the frame stays in the socket's receive buffer: the
 * core reads it there, with no copy on the way. */
int32_t op_recv_view(int32_t handle, const void **frame_out, uint32_t *length_out,
		     uint32_t *sender_out) {
	if (frame_out == nullptr || length_out == nullptr || sender_out == nullptr)
		return -1;
	SocketRef hold;
	Socket *s = socket_for(handle, hold);
	if (s == nullptr || !s->bound)
		return -1;
	return recv_admitted(*s, MSG_FRAME_BUF_SIZE, length_out, sender_out, [&](uint8_t **frame) {
		if (s->backend == Backend::netlink) {
			const uint8_t *at = nullptr;
			int r = netlink::recv_view(*s, handle, &at, length_out, sender_out);
			*frame = const_cast<uint8_t *>(at);
			*frame_out = at;
			return r;
		}
		if (!reserve_receive(*s)) {
			errno = ENOMEM;
			return -1;
		}
		*frame = s->rx_stage;
		*frame_out = s->rx_stage;
		return sim::recv(*s, handle, s->rx_stage, MSG_FRAME_BUF_SIZE, length_out,
				 sender_out);
	});
}

int32_t op_close(int32_t handle) {
	SocketRef s = table_remove(handle);
	if (!s)
		return -1;
	forget_dispatching(handle);
	::close(handle);
	/* The socket itself (and a sim connection with it) goes with the last
	 * handle that refers to it. */
	return 0;
}

}  // namespace
}  // namespace klumo::transport

extern "C" const struct msg_transport_ops msg_transport = {
	klumo::transport::op_open,
	klumo::transport::op_prepare,
	klumo::transport::op_set_size,
	klumo::transport::op_set_value,
	klumo::transport::op_bind,
	klumo::transport::op_send,
	klumo::transport::op_recv,
	klumo::transport::op_close,
	klumo::locks::init,
	klumo::locks::destroy,
	klumo::locks::lock,
	klumo::locks::unlock,
	klumo::transport::op_recv_view,
	klumo::transport::op_send_filled,
};
