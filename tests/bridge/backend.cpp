/*
 * The back end of the bridge tests, an MQTT client of its own:
 *   backend PORT sub FILTER COUNT MS [CLIENT-ID]     print COUNT messages
 *   backend PORT call DEVICES K ENDPOINT ID MS [PAYLOAD-BYTES] [TELEMETRY-ID]
 * `sub` prints one line a message: topic, payload (text, or hex when not
 * printable), then the user properties as key=value; with a client id its
 * session (and subscription) outlives a restart of a broker that keeps
 * sessions: it reconnects and is served what was kept for it. `call` sends
 * K calls to each device of the comma-separated list, each with a response
 * topic and correlation data of its own, waits for every answer and checks
 * it: an ok answer carries the request's payload back (the echo), an error
 * one its name. With a telemetry id it also collects PREFIX/DEVICE/msg/ID
 * from every device and checks that each sent K, numbered 1 to K in order
 * (the echo's count of requests served). Prints a summary line; exit 0
 * when every call was answered (and every telemetry message came) within
 * MS.
 */
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct State {
	std::mutex mu;
	std::condition_variable cv;
	bool connected = false;
	// sub
	long want = 0, got = 0;
	// call
	std::map<std::string, std::string> expected;  // correlation -> payload
	std::map<std::string, long> statuses;
	long answered = 0, wrong = 0;
	std::map<std::string, std::vector<uint32_t>> telemetry;
	uint32_t telemetry_id = 0;
};

std::string shown(const void *p, int n) {
	const auto *b = static_cast<const unsigned char *>(p);
	bool text = true;
	for (int i = 0; i < n; ++i)
		text = text && b[i] >= 0x20 && b[i] < 0x7f;
	if (text)
		return std::string(reinterpret_cast<const char *>(b), static_cast<size_t>(n));
	std::string hex = "0x";
	char two[3];
	for (int i = 0; i < n; ++i) {
		std::snprintf(two, sizeof two, "%02x", b[i]);
		hex += two;
	}
	return hex;
}

std::string user_props(const mosquitto_property *props) {
	std::string out;
	const mosquitto_property *p = props;
	bool first = true;
	for (;;) {
		char *k = nullptr, *v = nullptr;
		p = mosquitto_property_read_string_pair(first ? props : p, MQTT_PROP_USER_PROPERTY,
							&k, &v, !first);
		first = false;
		if (p == nullptr)
			break;
		out += std::string(" ") + k + "=" + v;
		free(k);
		free(v);
	}
	return out;
}

std::string user_prop(const mosquitto_property *props, const char *key) {
	std::string all = user_props(props) + " ";
	std::string k = std::string(" ") + key + "=";
	size_t at = all.find(k);
	if (at == std::string::npos)
		return "";
	at += k.size();
	return all.substr(at, all.find(' ', at) - at);
}

void on_connect(mosquitto *, void *obj, int rc, int, const mosquitto_property *) {
	auto *s = static_cast<State *>(obj);
	std::lock_guard<std::mutex> g(s->mu);
	s->connected = rc == 0;
	s->cv.notify_all();
}

void on_sub_message(mosquitto *, void *obj, const mosquitto_message *m,
		    const mosquitto_property *props) {
	auto *s = static_cast<State *>(obj);
	std::lock_guard<std::mutex> g(s->mu);
	if (s->got >= s->want)
		return;
	std::printf("%s %s%s\n", m->topic, shown(m->payload, m->payloadlen).c_str(),
		    user_props(props).c_str());
	std::fflush(stdout);
	if (++s->got >= s->want)
		s->cv.notify_all();
}

void on_call_message(mosquitto *, void *obj, const mosquitto_message *m,
		     const mosquitto_property *props) {
	auto *s = static_cast<State *>(obj);
	std::lock_guard<std::mutex> g(s->mu);
	std::string topic = m->topic;
	if (topic.rfind("klumo/", 0) == 0) {  // telemetry: klumo/DEVICE/msg/ID
		std::string device = topic.substr(6, topic.find('/', 6) - 6);
		uint32_t v = 0;
		if (m->payloadlen == 4)
			std::memcpy(&v, m->payload, 4);
		s->telemetry[device].push_back(v);
		s->cv.notify_all();
		return;
	}
	void *corr = nullptr;
	uint16_t len = 0;
	if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &corr, &len, false) ==
	    nullptr) {
		++s->wrong;
		std::fprintf(stderr, "backend: an answer without correlation data on %s\n",
			     m->topic);
		return;
	}
	std::string key(static_cast<char *>(corr), len);
	free(corr);
	auto it = s->expected.find(key);
	if (it == s->expected.end()) {
		++s->wrong;
		std::fprintf(stderr, "backend: an answer nobody asked for: %s\n", key.c_str());
		return;
	}
	std::string status = user_prop(props, "status");
	std::string payload(static_cast<const char *>(m->payload),
			    static_cast<size_t>(m->payloadlen));
	if (status == "ok" && payload != it->second) {
		++s->wrong;
		std::fprintf(stderr, "backend: %s answered with another payload\n", key.c_str());
	}
	if (status.empty())
		status = "none";
	++s->statuses[status];
	s->expected.erase(it);
	++s->answered;
	s->cv.notify_all();
}

mosquitto *connect_to(int port, State *s, const char *id, bool persistent) {
	mosquitto *m = mosquitto_new(id, !persistent, s);
	mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
	mosquitto_connect_v5_callback_set(m, on_connect);
	mosquitto_reconnect_delay_set(m, 1, 1, false);
	if (mosquitto_connect_bind_v5(m, "127.0.0.1", port, 30, nullptr, nullptr) !=
	    MOSQ_ERR_SUCCESS) {
		std::fprintf(stderr, "backend: cannot connect to port %d\n", port);
		std::exit(1);
	}
	mosquitto_loop_start(m);
	std::unique_lock<std::mutex> g(s->mu);
	if (!s->cv.wait_for(g, std::chrono::seconds(10), [&] { return s->connected; })) {
		std::fprintf(stderr, "backend: no CONNACK\n");
		std::exit(1);
	}
	return m;
}

int sub(int port, const char *filter, long count, int ms, const char *id) {
	State s;
	s.want = count;
	mosquitto *m = mosquitto_new(id, id == nullptr, &s);
	mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
	mosquitto_message_v5_callback_set(m, on_sub_message);
	mosquitto_connect_v5_callback_set(m, on_connect);
	mosquitto_reconnect_delay_set(m, 1, 1, false);
	// A kept session must outlive the connection: MQTT 5 ends it at once
	// unless the client asks otherwise.
	mosquitto_property *props = nullptr;
	if (id != nullptr)
		mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, 3600);
	mosquitto_connect_bind_v5(m, "127.0.0.1", port, 30, nullptr, props);
	mosquitto_property_free_all(&props);
	mosquitto_loop_start(m);
	{
		std::unique_lock<std::mutex> g(s.mu);
		if (!s.cv.wait_for(g, std::chrono::seconds(10), [&] { return s.connected; })) {
			std::fprintf(stderr, "backend: no CONNACK\n");
			return 1;
		}
	}
	mosquitto_subscribe_v5(m, nullptr, filter, 1, 0, nullptr);
	std::fprintf(stderr, "backend: subscribed\n");
	std::unique_lock<std::mutex> g(s.mu);
	bool done =
		s.cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return s.got >= s.want; });
	g.unlock();
	mosquitto_disconnect(m);
	mosquitto_loop_stop(m, false);
	return done ? 0 : 1;
}

int call(int port, const std::string &devices_csv, long k, const std::string &endpoint,
	 const std::string &id, int ms, size_t payload_bytes, uint32_t telemetry_id) {
	std::vector<std::string> devices;
	std::stringstream in(devices_csv);
	for (std::string d; std::getline(in, d, ',');)
		devices.push_back(d);
	State s;
	s.telemetry_id = telemetry_id;
	std::string me = "backend-" + std::to_string(getpid());
	mosquitto *m = connect_to(port, &s, me.c_str(), false);
	mosquitto_message_v5_callback_set(m, on_call_message);
	std::string replies = "backend/" + me + "/replies";
	mosquitto_subscribe_v5(m, nullptr, replies.c_str(), 1, 0, nullptr);
	if (telemetry_id != 0)
		mosquitto_subscribe_v5(m, nullptr,
				       ("klumo/+/msg/" + std::to_string(telemetry_id)).c_str(), 1,
				       0, nullptr);
	std::this_thread::sleep_for(std::chrono::milliseconds(200));  // SUBACKs
	const auto start = Clock::now();
	long total = 0;
	for (long i = 0; i < k; ++i)
		for (const std::string &d : devices) {
			std::string key = d + ":" + std::to_string(i);
			std::string payload =
				payload_bytes > 0 ? std::string(payload_bytes, 'x') : "req " + key;
			{
				std::lock_guard<std::mutex> g(s.mu);
				s.expected[key] = payload;
			}
			mosquitto_property *props = nullptr;
			mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC,
						      replies.c_str());
			mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA,
						      key.data(),
						      static_cast<uint16_t>(key.size()));
			std::string topic = "klumo/" + d + "/call/" + endpoint + "/" + id;
			mosquitto_publish_v5(m, nullptr, topic.c_str(),
					     static_cast<int>(payload.size()), payload.data(), 1,
					     false, props);
			mosquitto_property_free_all(&props);
			++total;
		}
	std::unique_lock<std::mutex> g(s.mu);
	auto all_in = [&] {
		if (s.answered < total)
			return false;
		if (telemetry_id == 0)
			return true;
		for (const std::string &d : devices)
			if (static_cast<long>(s.telemetry[d].size()) < k)
				return false;
		return true;
	};
	bool done = s.cv.wait_for(g, std::chrono::milliseconds(ms), all_in);
	double secs = std::chrono::duration<double>(Clock::now() - start).count();
	std::printf("calls %ld answered %ld wrong %ld seconds %.3f calls/s %.0f", total, s.answered,
		    s.wrong, secs, static_cast<double>(s.answered) / secs);
	for (const auto &[name, n] : s.statuses)
		std::printf(" %s=%ld", name.c_str(), n);
	long lost = 0, disordered = 0;
	if (telemetry_id != 0) {
		for (const std::string &d : devices) {
			const auto &v = s.telemetry[d];
			lost += k - static_cast<long>(v.size());
			for (size_t i = 0; i < v.size(); ++i)
				disordered += v[i] != i + 1;
		}
		std::printf(" telemetry-lost=%ld telemetry-disordered=%ld", lost, disordered);
	}
	std::printf("\n");
	g.unlock();
	mosquitto_disconnect(m);
	mosquitto_loop_stop(m, false);
	return done && s.wrong == 0 && lost == 0 && disordered == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
	mosquitto_lib_init();
	if (argc >= 6 && std::strcmp(argv[2], "sub") == 0)
		return sub(std::atoi(argv[1]), argv[3], std::atol(argv[4]), std::atoi(argv[5]),
			   argc > 6 ? argv[6] : nullptr);
	if (argc >= 8 && std::strcmp(argv[2], "call") == 0)
		return call(std::atoi(argv[1]), argv[3], std::atol(argv[4]), argv[5], argv[6],
			    std::atoi(argv[7]), argc > 8 ? std::strtoul(argv[8], nullptr, 10) : 0,
			    argc > 9 ? static_cast<uint32_t>(std::strtoul(argv[9], nullptr, 10))
				     : 0);
	std::fprintf(stderr,
		     "usage: backend PORT sub FILTER COUNT MS [CLIENT-ID]\n"
		     "       backend PORT call DEVICES K ENDPOINT ID MS [BYTES] [TELEMETRY-ID]\n");
	return 2;
}
