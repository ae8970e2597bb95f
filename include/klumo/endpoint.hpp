/*
 * A thin C++ layer over libklumo: an endpoint that closes itself, and
 * handlers as callables.
 *
 *   klumo::Endpoint ep(klumo::kAutoId);
 *   if (!ep) { perror("klumo"); return 1; }
 *   auto sub = ep.on(200, [](klumo::Message m) { ... });
 *   ep.send(200, "hi", 2);
 *   ep.send_to(klumo::EndpointId{0}, klumo::MsgId{100}, "hello");
 *   while (ep.poll(1000) >= 0) {}
 *
 * A Subscription detaches its handler when it goes away (or on reset()),
 * so on() must not be called for its effect alone; it must not outlive its
 * Endpoint. Handlers run on the thread that dispatches and must not throw.
 *
 * Needs C++17 or later.
 */
#ifndef KLUMO_ENDPOINT_HPP
#define KLUMO_ENDPOINT_HPP

#include <klumo/klumo.h>

#if __cplusplus < 201703L
#error "<klumo/endpoint.hpp> needs C++17 or later (-std=c++17); C programs use <klumo/klumo.h>"
#endif

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

namespace klumo {

inline constexpr uint32_t kAutoId = KLUMO_ID_AUTO;

/* An endpoint's id and a message's id as types of their own: send_to with
 * the two swapped, or with a bare number for either, does not compile.
 *   ep.send_to(klumo::EndpointId{7}, klumo::MsgId{200}, "hi"); */
enum class EndpointId : uint32_t {};
enum class MsgId : uint32_t {};

/* One received message; `payload` is valid only during the handler call. */
struct Message {
	uint32_t id;
	uint32_t sender;
	const void *payload;
	uint32_t length;

	std::string_view text() const { return {static_cast<const char *>(payload), length}; }
};

using Handler = std::function<void(const Message &)>;

class Subscription {
public:
	Subscription() = default;
	Subscription(const Subscription &) = delete;
	Subscription &operator=(const Subscription &) = delete;
	Subscription(Subscription &&o) noexcept
	    : ctx_(std::exchange(o.ctx_, nullptr)), id_(o.id_), fn_(std::exchange(o.fn_, nullptr)) {
	}
	Subscription &operator=(Subscription &&o) noexcept {
		if (this != &o) {
			reset();
			ctx_ = std::exchange(o.ctx_, nullptr);
			id_ = o.id_;
			fn_ = std::exchange(o.fn_, nullptr);
		}
		return *this;
	}
	~Subscription() { reset(); }

	explicit operator bool() const { return fn_ != nullptr; }

	/* Detaches; the handler is destroyed once no call of it runs. */
	void reset() {
		if (fn_ != nullptr)
			klumo_detach(ctx_, id_, &Subscription::call, fn_);
		ctx_ = nullptr;
		fn_ = nullptr;
	}

	/* Keeps the handler attached for the endpoint's life. */
	void release() {
		ctx_ = nullptr;
		fn_ = nullptr;
	}

private:
	friend class Endpoint;
	Subscription(msg_ctx *ctx, uint32_t id, Handler *fn) : ctx_(ctx), id_(id), fn_(fn) {}

	static void call(void *arg, msg_ctx *, uint32_t id, const void *payload, uint32_t length,
			 uint32_t sender) noexcept {
		(*static_cast<Handler *>(arg))(Message{id, sender, payload, length});
	}
	static void destroy(void *arg) noexcept { delete static_cast<Handler *>(arg); }

	msg_ctx *ctx_ = nullptr;
	uint32_t id_ = 0;
	Handler *fn_ = nullptr;
};

class Endpoint {
public:
	/* Opens at once; test with operator bool (errno tells why not). */
	explicit Endpoint(uint32_t id = kAutoId) : ctx_(klumo_open(id)) {}
	Endpoint(const Endpoint &) = delete;
	Endpoint &operator=(const Endpoint &) = delete;
	Endpoint(Endpoint &&o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}
	Endpoint &operator=(Endpoint &&o) noexcept {
		if (this != &o) {
			close();
			ctx_ = std::exchange(o.ctx_, nullptr);
		}
		return *this;
	}
	~Endpoint() { close(); }

	explicit operator bool() const { return ctx_ != nullptr; }
	msg_ctx *get() const { return ctx_; }
	uint32_t id() const { return klumo_id(ctx_); }
	int fd() const { return klumo_fd(ctx_); }
	const char *backend() const { return klumo_backend(ctx_); }

	/* Subscriptions of this endpoint must be gone or released first. */
	void close() {
		klumo_close(ctx_);
		ctx_ = nullptr;
	}

	/* Attaches a handler for msg_id and announces it. An empty
	 * Subscription means refused (see klumo_attach). Dropping the result
	 * detaches the handler at once. */
	[[nodiscard]] Subscription on(uint32_t msg_id, Handler handler) {
		if (ctx_ == nullptr || !handler)
			return {};
		auto *fn = new Handler(std::move(handler));
		if (klumo_attach(ctx_, msg_id, &Subscription::call, fn, &Subscription::destroy) !=
		    0) {
			delete fn;
			return {};
		}
		return Subscription(ctx_, msg_id, fn);
	}
	[[nodiscard]] Subscription on(MsgId msg_id, Handler handler) {
		return on(static_cast<uint32_t>(msg_id), std::move(handler));
	}

	/* Publish to every endpoint that handles msg_id. */
	int send(uint32_t msg_id, const void *payload, uint32_t length) {
		return msg_ctx_send(ctx_, msg_id, payload, length);
	}
	int send(uint32_t msg_id, std::string_view text) {
		return send(msg_id, text.data(), static_cast<uint32_t>(text.size()));
	}
	int send(MsgId msg_id, const void *payload, uint32_t length) {
		return send(static_cast<uint32_t>(msg_id), payload, length);
	}
	int send(MsgId msg_id, std::string_view text) {
		return send(static_cast<uint32_t>(msg_id), text);
	}
	/* Publish, and learn how many endpoints took it (klumo_publish). */
	int publish(uint32_t msg_id, const void *payload, uint32_t length, uint32_t *reached) {
		return klumo_publish(ctx_, msg_id, payload, length, reached);
	}
	int publish(uint32_t msg_id, std::string_view text, uint32_t *reached) {
		return publish(msg_id, text.data(), static_cast<uint32_t>(text.size()), reached);
	}
	/* Dispatch until some peer handles msg_id (klumo_wait_handler). */
	int wait_handler(uint32_t msg_id, int timeout_ms) {
		return klumo_wait_handler(ctx_, msg_id, timeout_ms);
	}
	/* Send to one endpoint. */
	int send_to(uint32_t dst, uint32_t msg_id, const void *payload, uint32_t length) {
		return msg_ctx_sendto(ctx_, msg_id, payload, length, dst);
	}
	int send_to(uint32_t dst, uint32_t msg_id, std::string_view text) {
		return send_to(dst, msg_id, text.data(), static_cast<uint32_t>(text.size()));
	}
	/* The same, in the form a swap cannot pass. */
	int send_to(EndpointId dst, MsgId msg_id, const void *payload, uint32_t length) {
		return msg_ctx_sendto(ctx_, static_cast<uint32_t>(msg_id), payload, length,
				      static_cast<uint32_t>(dst));
	}
	int send_to(EndpointId dst, MsgId msg_id, std::string_view text) {
		return send_to(dst, msg_id, text.data(), static_cast<uint32_t>(text.size()));
	}

	int dispatch() { return klumo_dispatch(ctx_); }
	int poll(int timeout_ms) { return klumo_poll(ctx_, timeout_ms); }

private:
	msg_ctx *ctx_;
};

}  // namespace klumo

#endif
