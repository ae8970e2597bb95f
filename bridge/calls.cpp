/*
 * Keeps the held calls in one list in order of arrival, and each leaves it once. A call goes in
 * through add(), is handed out by take_ready(), which leaves its entry behind marked sent, and
 * goes out through answer(), refused(), remove(), expire() or drain(). Nothing here locks.
 */
#include "calls.h"

#include <climits>

namespace klumo::bridge {

bool Calls::add(PendingCall c) {
	if (calls_.size() >= bound_)
		return false;
	calls_.push_back(std::move(c));
	return true;
}

bool Calls::key_busy(uint32_t endpoint, uint32_t reply) const {
	for (const PendingCall &c : calls_)
		if (c.sent && c.call.endpoint == endpoint && c.call.reply == reply)
			return true;
	return false;
}

std::vector<PendingCall> Calls::take_ready() {
	std::vector<PendingCall> out;
	for (PendingCall &c : calls_) {
		// Calls marked earlier in this same pass count as busy too: of two new calls for endpoint
		// 5 and reply 210, only the first goes out.
		if (c.sent || key_busy(c.call.endpoint, c.call.reply))
			continue;
		c.sent = true;
		PendingCall copy = c;
		// The entry stays to be matched with its answer, so only the payload moves; topic and
		// correlation are kept in both.
		copy.payload = std::move(c.payload);
		c.payload.clear();
		out.push_back(std::move(copy));
	}
	return out;
}

std::optional<PendingCall> Calls::answer(uint32_t sender, uint32_t reply) {
	for (auto it = calls_.begin(); it != calls_.end(); ++it)
		if (it->sent && it->call.endpoint == sender && it->call.reply == reply) {
			PendingCall c = std::move(*it);
			calls_.erase(it);
			return c;
		}
	return std::nullopt;
}

std::optional<PendingCall> Calls::remove(uint64_t seq) {
	for (auto it = calls_.begin(); it != calls_.end(); ++it)
		if (it->seq == seq) {
			PendingCall c = std::move(*it);
			calls_.erase(it);
			return c;
		}
	return std::nullopt;
}

std::optional<PendingCall> Calls::refused(uint32_t endpoint, uint32_t id) {
	for (auto it = calls_.begin(); it != calls_.end(); ++it)
		if (it->sent && it->call.endpoint == endpoint && it->call.id == id) {
			PendingCall c = std::move(*it);
			calls_.erase(it);
			return c;
		}
	return std::nullopt;
}

std::vector<PendingCall> Calls::expire(int64_t now_ms) {
	std::vector<PendingCall> out;
	for (auto it = calls_.begin(); it != calls_.end();) {
		// Unsent calls expire too, and a deadline equal to now_ms counts as past.
		if (it->deadline_ms <= now_ms) {
			out.push_back(std::move(*it));
			it = calls_.erase(it);
		} else {
			++it;
		}
	}
	return out;
}

std::vector<PendingCall> Calls::drain() {
	std::vector<PendingCall> out(std::make_move_iterator(calls_.begin()),
				     std::make_move_iterator(calls_.end()));
	calls_.clear();
	return out;
}

int64_t Calls::next_deadline() const {
	int64_t d = INT64_MAX;
	for (const PendingCall &c : calls_)
		d = c.deadline_ms < d ? c.deadline_ms : d;
	return d;
}

}  // namespace klumo::bridge
