/*
 * Keeps one MQTT connection alive on a thread of its own and reports what happens on it through
 * the Events callbacks. start() sets up the client and launches run(), which connects, drives
 * mosquitto_loop() and waits longer after each failure. The on_ functions are called out of that
 * loop, so the events reach their receiver on the link's thread, while publish() may come from
 * another. The two sides meet in `stopping_`, `up_` and the eventfd `stop_fd_`; stop() uses them
 * to say goodbye and join the thread.
 */
#include "link.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <mosquitto.h>
#include <mqtt_protocol.h>

namespace klumo::bridge {

namespace {

struct Init {
	Init() { mosquitto_lib_init(); }
	~Init() { mosquitto_lib_cleanup(); }
};

}  // namespace

// The library is set up once, by the first Link made, and cleaned up at program exit. A failed
// eventfd is not reported here but by start().
Link::Link(const Config &c, std::string client_id, std::string will_topic, std::string will)
    : c_(c), client_id_(std::move(client_id)), will_topic_(std::move(will_topic)),
      will_(std::move(will)) {
	static Init init;
	stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Link::~Link() {
	// The thread must be joined before the client it loops on is destroyed and the descriptor it
	// polls is closed.
	stop();
	if (mosq_ != nullptr)
		mosquitto_destroy(mosq_);
	if (stop_fd_ >= 0)
		close(stop_fd_);
}

// Compares with the last line only: retries that fail the same way print once, but a text comes
// again after a different one.
void Link::say_once(const std::string &what) {
	if (what == last_said_)
		return;
	last_said_ = what;
	std::fprintf(stderr, "klumo-bridge: %s\n", what.c_str());
}

void Link::use_protocol(bool v5) {
	v5_ = v5;
	mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
			     v5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
	// The will goes with the CONNECT: set again for the protocol in use.
	mosquitto_will_clear(mosq_);
	mosquitto_will_set_v5(mosq_, will_topic_.c_str(), static_cast<int>(will_.size()),
			      will_.data(), 1, true, nullptr);
}

// Options, callbacks, credentials and TLS are all set before the thread starts, so run() finds the
// client complete. On failure no thread runs, and the destructor frees what was made.
bool Link::start(const Credentials *cred, Events events, std::string *error) {
	ev_ = std::move(events);
	mosq_ = mosquitto_new(client_id_.c_str(), true, this);
	if (mosq_ == nullptr || stop_fd_ < 0) {
		*error = std::string("cannot make an MQTT client: ") + std::strerror(errno);
		return false;
	}
	// Publishing comes from the bus's thread: the library wakes ours.
	mosquitto_threaded_set(mosq_, true);
	// `automatic` begins with 5 as well; on_connect() steps down if the broker refuses it.
	use_protocol(c_.protocol != Protocol::v311);
	mosquitto_connect_v5_callback_set(mosq_, on_connect);
	mosquitto_disconnect_v5_callback_set(mosq_, on_disconnect);
	mosquitto_publish_v5_callback_set(mosq_, on_publish);
	mosquitto_message_v5_callback_set(mosq_, on_message);
	if (cred != nullptr) {
		int rc = mosquitto_username_pw_set(mosq_, cred->username.c_str(),
						   cred->password.empty() ? nullptr
									  : cred->password.c_str());
		if (rc != MOSQ_ERR_SUCCESS) {
			*error = std::string("the credentials: ") + mosquitto_strerror(rc);
			return false;
		}
	}
	if (c_.tls()) {
		int rc = mosquitto_tls_set(mosq_, c_.ca.c_str(), nullptr,
					   c_.cert.empty() ? nullptr : c_.cert.c_str(),
					   c_.key.empty() ? nullptr : c_.key.c_str(), nullptr);
		if (rc != MOSQ_ERR_SUCCESS) {
			*error = "TLS (ca " + c_.ca + "): " + mosquitto_strerror(rc);
			return false;
		}
	}
	backoff_s_ = c_.reconnect_min_s;
	thread_ = std::thread([this] { run(); });
	return true;
}

// Sleeps up to ms, or until stop() writes to the eventfd. Nobody reads the eventfd, so once
// written it stays readable and later waits return at once.
bool Link::wait_stop(int ms) {
	pollfd p{stop_fd_, POLLIN, 0};
	while (poll(&p, 1, ms) < 0 && errno == EINTR) {
	}
	return stopping_.load();
}

void Link::run() {
	bool tried = false;
	while (!stopping_.load()) {
		// The first attempt gives the client its host, port and keepalive; mosquitto_reconnect()
		// then uses them again.
		int rc = tried ? mosquitto_reconnect(mosq_)
			       : mosquitto_connect_bind_v5(mosq_, c_.host.c_str(), c_.broker_port(),
							   c_.keepalive_s, nullptr, nullptr);
		tried = true;
		if (rc == MOSQ_ERR_SUCCESS) {
			while (!stopping_.load() &&
			       (rc = mosquitto_loop(mosq_, 500, 1)) == MOSQ_ERR_SUCCESS) {
			}
		}
		// Both this and on_disconnect() clear `up_` by exchange, and whichever finds it true calls
		// lost(), so one connection is not reported lost twice.
		const bool was_up = up_.exchange(false);
		// A TLS handshake may fail in the loop as well as in the connect.
		if (rc != MOSQ_ERR_SUCCESS && !was_up && !stopping_.load())
			say_once("cannot reach the broker " + c_.host + ":" +
				 std::to_string(c_.broker_port()) + " (" +
				 (rc == MOSQ_ERR_ERRNO ? std::strerror(errno)
						       : mosquitto_strerror(rc)) +
				 "); trying again, every " + std::to_string(c_.reconnect_max_s) +
				 " s at most");
		if (was_up && ev_.lost)
			ev_.lost();
		if (stopping_.load())
			break;
		// Set by the step down to 3.1.1: connects again at once and leaves the backoff as it is.
		if (retry_now_) {
			retry_now_ = false;
			continue;
		}
		if (wait_stop(backoff_s_ * 1000))
			break;
		// Doubles up to the maximum: with 1 and 30 the waits are 1, 2, 4, 8, 16, 30, 30 s.
		// on_connect() sets it back to the minimum.
		backoff_s_ =
			backoff_s_ * 2 > c_.reconnect_max_s ? c_.reconnect_max_s : backoff_s_ * 2;
	}
}

void Link::on_connect(mosquitto *, void *obj, int rc, int, const mosquitto_property *) {
	auto *l = static_cast<Link *>(obj);
	if (rc == 0) {
		l->backoff_s_ = l->c_.reconnect_min_s;
		l->up_ = true;
		l->say_once(std::string("connected to ") + l->c_.host + ":" +
			    std::to_string(l->c_.broker_port()) + " with MQTT " +
			    (l->v5_ ? "5" : "3.1.1"));
		if (l->ev_.connected)
			l->ev_.connected(l->v5_);
		return;
	}
	// A broker of MQTT 3.1.1 answers a CONNECT of 5 in its own words.
	if (l->v5_ && l->c_.protocol == Protocol::automatic &&
	    (rc == CONNACK_REFUSED_PROTOCOL_VERSION ||
	     rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION)) {
		l->say_once("the broker refuses MQTT 5: using 3.1.1");
		// This lasts: later reconnects of this Link stay with 3.1.1, as nothing sets 5 again after
		// start().
		l->use_protocol(false);
		l->retry_now_ = true;
	} else {
		l->say_once(std::string("the broker refused the connection: ") +
			    (l->v5_ ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc)));
	}
	// `up_` was not set for a refused connection, so no lost() follows.
	mosquitto_disconnect(l->mosq_);
}

void Link::on_disconnect(mosquitto *, void *obj, int rc, const mosquitto_property *) {
	auto *l = static_cast<Link *>(obj);
	if (rc != 0 && !l->stopping_.load())
		l->say_once("lost the broker; reconnecting");
	if (l->up_.exchange(false) && l->ev_.lost)
		l->ev_.lost();
}

void Link::on_publish(mosquitto *, void *obj, int mid, int, const mosquitto_property *) {
	auto *l = static_cast<Link *>(obj);
	if (l->ev_.published)
		l->ev_.published(mid);
}

void Link::on_message(mosquitto *, void *obj, const mosquitto_message *m,
		      const mosquitto_property *props) {
	auto *l = static_cast<Link *>(obj);
	Incoming in;
	in.topic = m->topic;
	// The message belongs to the library and is gone after the callback, so topic and payload are
	// copied.
	in.payload.assign(static_cast<const char *>(m->payload),
			  static_cast<size_t>(m->payloadlen));
	char *topic = nullptr;
	if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &topic, false) !=
		    nullptr &&
	    topic != nullptr) {
		in.response_topic = topic;
		// The library hands out a copy of the property, which is ours to free; the same goes for
		// the correlation data below.
		free(topic);
	}
	void *corr = nullptr;
	uint16_t len = 0;
	if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &corr, &len, false) !=
	    nullptr) {
		// Kept as a flag of its own, as correlation data may be present and yet empty.
		in.has_correlation = true;
		in.correlation.assign(static_cast<const char *>(corr), len);
		free(corr);
	}
	if (l->ev_.message)
		l->ev_.message(in);
}

// Properties exist only in MQTT 5; under 3.1.1 `props` is ignored. `mid` receives the id that
// on_publish() later reports, and as the loop runs on another thread, that report may come before
// this returns.
int Link::publish(const std::string &topic, const std::string &payload, int qos, bool retain,
		  const Properties &props, int *mid) {
	mosquitto_property *list = nullptr;
	if (v5_) {
		for (const auto &[k, v] : props.user)
			mosquitto_property_add_string_pair(&list, MQTT_PROP_USER_PROPERTY,
							   k.c_str(), v.c_str());
		if (!props.content_type.empty())
			mosquitto_property_add_string(&list, MQTT_PROP_CONTENT_TYPE,
						      props.content_type.c_str());
		// on_message() reads the length as uint16_t, so data echoed from a request fits the cast.
		if (props.correlation != nullptr)
			mosquitto_property_add_binary(
				&list, MQTT_PROP_CORRELATION_DATA, props.correlation->data(),
				static_cast<uint16_t>(props.correlation->size()));
	}
	int rc = mosquitto_publish_v5(mosq_, mid, topic.c_str(), static_cast<int>(payload.size()),
				      payload.data(), qos, retain, list);
	// The library copies the properties it sends; the list stays ours to free, whether the publish
	// worked or not.
	mosquitto_property_free_all(&list);
	return rc;
}

// The result tells only whether the request was accepted for sending; the broker's answer to it is
// not looked at.
int Link::subscribe(const std::string &filter, int qos) {
	return mosquitto_subscribe_v5(mosq_, nullptr, filter.c_str(), qos, 0, nullptr);
}

// Does nothing when no thread was started or it is already joined, so the destructor can call it
// after an explicit stop().
void Link::stop() {
	if (!thread_.joinable())
		return;
	if (up_.load()) {
		if (v5_) {
			// This reason code asks the broker to publish the will although the client leaves in
			// good order, so subscribers see the same message as after a lost connection.
			mosquitto_disconnect_v5(mosq_, MQTT_RC_DISCONNECT_WITH_WILL_MSG, nullptr);
		} else {
			// 3.1.1 has no leaving with the will: say it, then leave.
			int mid = 0;
			mosquitto_publish(mosq_, &mid, will_topic_.c_str(),
					  static_cast<int>(will_.size()), will_.data(), 1, true);
			mosquitto_disconnect(mosq_);
		}
	}
	// Set after the goodbye is handed to the library: set before, run() could leave its loop with
	// nothing sent. The write then ends a backoff wait early.
	stopping_ = true;
	uint64_t one = 1;
	ssize_t w = write(stop_fd_, &one, sizeof one);
	(void)w;
	thread_.join();
}

}  // namespace klumo::bridge
