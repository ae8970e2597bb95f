// The kernel's input path on the user-mode kernel: the module is loaded
// (klumo_init), and the input becomes netlink messages that user sockets
// send to port 0, each running klumo_nl_input on this thread: the
// binding's receive checks, the core's drain and frame checks, the
// control handlers and a handler of the kernel's own.
//
// The first byte chooses between one message of raw bytes and up to eight
// messages that the input describes field by field (fuzz.h), so that most
// of them get past the checks and announces, withdraws and queries of any
// content reach the control handlers. A platform fault can be armed too.
//
// Checked besides the sanitizers: a sound message of the watched id reaches
// the kernel's handler with its payload, on its sender's word, and nothing
// else does; the handler's answer and every other frame the kernel sends a
// user port is a sound netlink message of the bus from port 0; nothing is
// printed unless a fault was armed; after every input no memory and no
// message buffer is left. Port 5000 is one of the senders, privileged or
// not (bit 6 of the socket byte): the kernel trusts it as the log service
// exactly while its last announce came from a privileged sender since it
// took the port, and only a trusted 5000 ever gets a log record. A release
// notice sent to the kernel changes nothing in its peer table.
#include <array>
#include <map>
#include <memory>

#include <kapi.h>

#include "binding.h"
#include "context.h"
#include "fuzz.h"
#include "sim.h"

using namespace fuzz;
namespace sim = klumo::sim;

namespace {

constexpr std::array<uint32_t, 4> kPorts = {100, 4097, 0x80001000u, MSG_LOG_SERVICE_ID};
constexpr std::size_t kLogUser = 3;
const sim::Credentials kAdmin{0, true}, kNobody{65534, false};
// What the kernel should think of port 5000's owner.
bool g_log_trusted;

struct User {
	std::unique_ptr<sim::Socket> sock;
	std::vector<Bytes> got;  // frames the kernel sent this port, but queries
	std::size_t queries = 0;
};
std::array<User, kPorts.size()> g_users;

struct Call {
	Bytes payload;
	uint32_t sender;
};
std::vector<Call> g_calls;

std::size_t g_base_allocs;
std::size_t g_base_skbs;

// The kernel's handler of the watched id answers its sender.
int on_watched(msg_ctx *ctx, const void *payload, uint32_t length, uint32_t sender) {
	FUZZ_CHECK(ctx == klumo_default_ctx);
	g_calls.push_back({copy_payload(payload, length), sender});
	msg_sendto(kReplyId, payload, length, sender);
	return 0;
}

void teardown() {
	klumo_exit();
	sim::flush_workqueues();
	for (User &u : g_users)
		u.sock.reset();
}

void open_user(std::size_t i) {
	const uint32_t port = kPorts[i];
	User *u = &g_users[i];
	int err = 0;
	u->sock = sim::Socket::open(
		KLUMO_NL_PROTOCOL, port,
		// Runs on the kernel's sending thread: record, never block.
		[u](const sim::Packet &p) {
			FUZZ_CHECK(p.sender == 0 && p.group == 0);
			Bytes f = checked_outgoing(p.bytes.data(), p.bytes.size());
			// After a release the kernel asks the port who owns it now.
			if (get16(&f[16]) == MSG_ID_QUERY)
				++u->queries;
			else
				u->got.push_back(std::move(f));
			return 0;
		},
		port, &err);
	FUZZ_CHECK(u->sock && u->sock->port() == port);
}

void setup() {
	for (std::size_t i = 0; i < kPorts.size(); ++i)
		open_user(i);
	FUZZ_CHECK(klumo_init() == 0);
	FUZZ_CHECK(msg_attach_handler(kWatchedId, on_watched) == 0);
	sim::flush_workqueues();
	std::atexit(teardown);
	// The load's own announces found no listener; that is not this test's.
	sim::printk_clear();
	g_base_allocs = sim::allocations_live();
	g_base_skbs = sim::skbs_live();
}

void arm_fault(uint8_t how) {
	static constexpr sim::Fault kFaults[] = {sim::Fault::Alloc, sim::Fault::NlmsgNew,
						 sim::Fault::NlmsgPut, sim::Fault::WorkqueueQueue};
	sim::fail(kFaults[how & 3], (how >> 2) & 7);
}

void send_raw(Reader &r) {
	User &u = g_users[r.u8() % g_users.size()];
	const Bytes b = r.rest();
	const int s = u.sock->send(0, 0, b.data(), b.size());
	FUZZ_CHECK(s == 0);
}

using PeerTable = std::map<uint32_t, std::vector<uint32_t>>;

PeerTable kernel_peers() {
	PeerTable t;
	const msg_list_head *head = &klumo_default_ctx->peers;
	for (const msg_list_head *n = head->next; n != head; n = n->next) {
		const auto *p = reinterpret_cast<const msg_peer_entry *>(n);
		t[p->peer_id].assign(p->ids, p->ids + p->id_count);
	}
	return t;
}

// The binding judges port 5000 on every announce that its receive hands to
// the core whose frame verifies: the netlink header must tell the truth
// about the sender, and a corrupt frame neither grants nor ends the trust.
void note_log_service_announce(const Bytes &msg, uint32_t port, bool privileged) {
	if (msg.size() < kNlHdr)
		return;
	const uint32_t declared = get32(msg.data());
	if (declared > msg.size() - kNlHdr || get32(&msg[12]) != port ||
	    declared < MSG_FRAME_HDR_SIZE || declared > MSG_FRAME_BUF_SIZE)
		return;
	Bytes frame(msg.begin() + kNlHdr, msg.begin() + kNlHdr + declared);
	if (get16(&frame[16]) == MSG_ID_ANNOUNCE && msg_frame_verify(frame.data(), declared) == 0)
		g_log_trusted = privileged;
}

// A record pushed now reaches 5000 only while it is trusted.
void check_log_records() {
	FUZZ_CHECK((klumo_log_service_trusted() != 0) == g_log_trusted);
	std::vector<Bytes> &got = g_users[kLogUser].got;
	const std::size_t before = got.size();
	FUZZ_CHECK(msg_push_log(1, "fuzz", 0, "%s", "record") == 0);
	std::size_t records = 0;
	for (std::size_t k = before; k < got.size(); ++k)
		records += get16(&got[k][16]) == MSG_ID_LOG ? 1 : 0;
	FUZZ_CHECK(records == 0 || g_log_trusted);
	got.resize(before);
}

// One described message; checks what it did.
void send_described(Reader &r, bool faulty) {
	const uint8_t which = r.u8();
	const std::size_t i = (which & 0x7f) % g_users.size();
	// A socket closed and its port taken again: the kernel must drop the
	// old owner's peer entry, and not the new owner's.
	if (which & 0x80) {
		g_users[i].sock.reset();
		open_user(i);
	}
	if ((which & 0x80) && i == kLogUser)
		g_log_trusted = false;  // a new owner proves itself anew
	User &u = g_users[i];
	const uint32_t port = u.sock->port();
	const BusMessage m = read_message(r, port);
	const std::size_t calls = g_calls.size();
	const std::size_t got = u.got.size();
	const bool privileged = !(which & 0x40);

	// The table is read with no lock: nothing may run on it meanwhile.
	// (Without faults: a release the notifier had no memory for is kept.)
	const bool release = m.msg_id == MSG_ID_RELEASE && !faulty;
	if (release)
		sim::flush_workqueues();
	const PeerTable before = release ? kernel_peers() : PeerTable{};
	sim::set_thread_credentials(privileged ? kAdmin : kNobody);
	FUZZ_CHECK(u.sock->send(0, 0, m.bytes.data(), m.bytes.size()) == 0);
	sim::set_thread_credentials(kAdmin);
	// The kernel endpoint learns of released ports from the kernel alone:
	// a notice from user space, forged or not, changes nothing there.
	if (release) {
		sim::flush_workqueues();
		PeerTable expect = before;
		if (which & 0x80)
			expect.erase(port);  // the old owner's release, handled first
		FUZZ_CHECK(kernel_peers() == expect);
	}
	if (i == kLogUser)
		note_log_service_announce(m.bytes, port, privileged);
	check_log_records();

	const bool taken = m.sound && !m.wrong_pid && m.msg_id == kWatchedId;
	FUZZ_CHECK(g_calls.size() == calls + (taken ? 1 : 0));
	if (!taken)
		return;
	FUZZ_CHECK(g_calls.back().payload == m.payload && g_calls.back().sender == port);
	if (faulty)
		return;
	FUZZ_CHECK(u.got.size() == got + 1);
	const Bytes &answer = u.got.back();
	FUZZ_CHECK(get32(&answer[8]) == MSG_KERNEL_ID && get32(&answer[12]) == port);
	FUZZ_CHECK(get16(&answer[16]) == kReplyId);
	FUZZ_CHECK(Bytes(answer.begin() + MSG_FRAME_HDR_SIZE, answer.end() - 4) == m.payload);
}

// Every input starts from a kernel endpoint that knows no user endpoint.
void forget_peers() {
	for (const User &u : g_users)
		msg_on_withdraw(klumo_default_ctx, nullptr, 0, u.sock->port());
	msg_list_head *peers = &klumo_default_ctx->peers;
	FUZZ_CHECK(peers->next == peers);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
	static const bool ready = (setup(), true);
	(void)ready;
	Reader r(data, size);
	const uint8_t mode = r.u8();
	const bool faulty = mode & 0x40;
	if (faulty)
		arm_fault(r.u8());
	if ((mode & 0x0f) == 0) {
		send_raw(r);
	} else {
		for (int i = 0; i < 8 && !r.empty(); ++i)
			send_described(r, faulty);
	}
	sim::clear_faults();
	// A release whose work item could not be queued waits for the next
	// delivery: one message that is only a header.
	const Bytes header = nl_message({}, 0, g_users[0].sock->port());
	FUZZ_CHECK(g_users[0].sock->send(0, 0, header.data(), header.size()) == 0);
	sim::flush_workqueues();
	forget_peers();
	// Without a fault the module has nothing to complain of, but for the
	// access policy's refusals, which it logs by design.
	if (!faulty)
		for (const std::string &line : sim::printk_lines())
			FUZZ_CHECK(line.rfind("policy refused ", 0) == 0);
	sim::printk_clear();
	g_calls.clear();
	for (User &u : g_users)
		u.got.clear();
	klumo_log_service_released(MSG_LOG_SERVICE_ID);
	g_log_trusted = false;
	FUZZ_CHECK(sim::allocations_live() == g_base_allocs);
	FUZZ_CHECK(sim::skbs_live() == g_base_skbs);
	return 0;
}
