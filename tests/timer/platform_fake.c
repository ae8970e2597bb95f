#include "platform_fake.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>

struct platform_fake fake;

void platform_fake_reset(void) {
	memset(&fake, 0, sizeof fake);
	fake.next_id = (timer_t)(uintptr_t)0x7e57;
	/* The library must look at nothing the platform did not write. */
	memset(&fake.sev, 0xa5, sizeof fake.sev);
	memset(&fake.setting, 0xa5, sizeof fake.setting);
}

int timer_create(clockid_t clock, struct sigevent *sev, timer_t *id) {
	fake.create_calls++;
	fake.clock = clock;
	if (sev != NULL)
		memcpy(&fake.sev, sev, sizeof fake.sev);
	fake.id_out = id;
	if (fake.create_result == -1) {
		/* A failing platform may leave anything behind. */
		*id = (timer_t)(uintptr_t)0xbad;
		errno = fake.error;
		return -1;
	}
	*id = fake.next_id;
	return fake.create_result;
}

int timer_settime(timer_t id, int flags, const struct itimerspec *setting,
		  struct itimerspec *old_setting) {
	fake.settime_calls++;
	fake.settime_id = id;
	fake.settime_flags = flags;
	memcpy(&fake.setting, setting, sizeof fake.setting);
	fake.old_setting = old_setting;
	if (fake.settime_result == -1)
		errno = fake.error;
	return fake.settime_result;
}

int timer_delete(timer_t id) {
	fake.delete_calls++;
	fake.delete_id = id;
	if (fake.delete_result == -1)
		errno = fake.error;
	return fake.delete_result;
}
