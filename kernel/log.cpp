// Log records for the log service (message 34 to endpoint 5000) and the
// level-filtered debug entry point.
#include <stdarg.h>

#include "binding.h"
#include "context.h"
#include "kapi.h"

static_assert(sizeof(msg_log_record) == MSG_LOG_RECORD_SIZE);

namespace {

// One byte short of each field, so that the zeroed last byte always
// terminates it.
constexpr uint32_t kNameCopy = MSG_LOG_NAME_SIZE - 1;
constexpr size_t kTextLimit = MSG_LOG_TEXT_SIZE - 1;

}  // namespace

extern "C" {

uint32_t msg_log_level = 2;

int msg_set_log_level(uint32_t level) {
	if (level >= 3)
		return -1;
	__atomic_store_n(&msg_log_level, level, __ATOMIC_RELAXED);
	return 0;
}

int msg_push_log(uint32_t level, const char *name, uint32_t value, const char *format, ...) {
	msg_ctx *ctx = klumo_default();
	if (!ctx || !name || !format)
		return -1;

	msg_log_record rec;
	__builtin_memset(&rec, 0, sizeof rec);
	rec.level = level;
	rec.value = value;
	for (uint32_t i = 0; i < kNameCopy; ++i) {
		rec.name[i] = name[i];
		if (!name[i])
			break;
	}
	int32_t now;
	rec.time = k_time(&now);
	va_list args;
	va_start(args, format);
	kapi_vsnprintf(rec.text, kTextLimit, format, args);
	va_end(args);

	// Sent only while some peer has announced the log id, and only to a
	// port 5000 whose owner has proved it may read the kernel's records;
	// lost otherwise.
	if (klumo_log_service_trusted())
		msg_send_if_subscribed(ctx, msg_ctx_log_fd(ctx), MSG_ID_LOG, &rec, sizeof rec,
				       MSG_LOG_SERVICE_ID);
	return 0;
}

int msg_debug(uint32_t level, const char *name, uint32_t, const char *format, ...) {
	if (!klumo_default() || !name || !format)
		return -1;
	// The module has no debug sink: a call that passes the filter writes
	// nothing either.
	if (level < __atomic_load_n(&msg_log_level, __ATOMIC_RELAXED))
		return 0;
	return 0;
}

}  // extern "C"
