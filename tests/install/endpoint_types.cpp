/*
 * What <klumo/endpoint.hpp> lets a program write, checked by compiling
 * alone: the plain form must build, and each mistake below must not
 * (the tests define one of them).
 */
#include <klumo/endpoint.hpp>

void use(klumo::Endpoint &ep) {
#if defined(SWAPPED_IDS)
	ep.send_to(klumo::MsgId{200}, klumo::EndpointId{7}, "x");
#elif defined(BARE_MSG_ID)
	ep.send_to(klumo::EndpointId{7}, 200, "x");
#elif defined(DROPPED_SUBSCRIPTION)
	ep.on(200, [](const klumo::Message &) {});
#else
	ep.send_to(klumo::EndpointId{7}, klumo::MsgId{200}, "x");
	auto sub = ep.on(klumo::MsgId{200}, [](const klumo::Message &) {});
	(void)sub;
#endif
}
