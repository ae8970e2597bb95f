// The MQTT side's connection: libmosquitto on a thread of its own, which
// connects (MQTT 5, or 3.1.1 when the file says so or when a broker
// refuses 5), reconnects after a loss, waiting longer each time up to the
// file's bound, and calls back on that thread. Publishing may happen from
// any thread and never waits for the network.
#ifndef KLUMO_BRIDGE_LINK_H
#define KLUMO_BRIDGE_LINK_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config.h"
#include "secret.h"

struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;

namespace klumo::bridge {

struct Properties {
	std::vector<std::pair<std::string, std::string>> user;
	std::string content_type;
	const std::string *correlation = nullptr;
};

struct Incoming {
	std::string topic;
	std::string payload;
	std::string response_topic;
	std::string correlation;
	bool has_correlation = false;
};

class Link {
public:
	struct Events {
		std::function<void(bool v5)> connected;
		std::function<void()> lost;
		std::function<void(int mid)> published;
		std::function<void(const Incoming &)> message;
	};

	Link(const Config &c, std::string client_id, std::string will_topic, std::string will);
	~Link();
	Link(const Link &) = delete;
	Link &operator=(const Link &) = delete;

	// Sets up TLS and the credentials and starts the thread; false with
	// the reason in *error when the settings cannot be used.
	bool start(const Credentials *cred, Events events, std::string *error);
	// Leaves the broker: with the last will (MQTT 5), or after saying
	// `offline` on the will's topic (3.1.1); then stops the thread.
	void stop();

	// MOSQ_ERR_SUCCESS (0) when handed to the library; properties are
	// dropped under MQTT 3.1.1.
	int publish(const std::string &topic, const std::string &payload, int qos, bool retain,
		    const Properties &props, int *mid);
	int subscribe(const std::string &filter, int qos);
	bool v5() const { return v5_.load(); }

private:
	void run();
	bool wait_stop(int ms);
	static void on_connect(mosquitto *, void *, int, int, const mosquitto_property *);
	static void on_disconnect(mosquitto *, void *, int, const mosquitto_property *);
	static void on_publish(mosquitto *, void *, int, int, const mosquitto_property *);
	static void on_message(mosquitto *, void *, const mosquitto_message *,
			       const mosquitto_property *);
	void use_protocol(bool v5);
	void say_once(const std::string &what);

	const Config &c_;
	std::string client_id_, will_topic_, will_;
	mosquitto *mosq_ = nullptr;
	Events ev_;
	std::thread thread_;
	int stop_fd_ = -1;
	std::atomic<bool> stopping_{false};
	std::atomic<bool> v5_{true};
	std::atomic<bool> up_{false};
	bool retry_now_ = false;  // on the link's thread only
	int backoff_s_ = 1;
	std::string last_said_;
};

}  // namespace klumo::bridge

#endif
