/* A program that uses the installed library the way a user program would. */
#include <klumo/wktimer.h>

#include <stdio.h>

static void on_expiry(union sigval value) { (void)value; }

int main(void) {
	static int token;
	wk_timer timer;

	timer.callback = on_expiry;
	timer.arg = &token;
	if (wk_create_timer(&timer) != 0)
		return 1;
	/* Armed far ahead: only linking and the calls are under test. */
	if (wk_set_timer(&timer, 3600000000000LL, 0) != 0 || wk_stop_timer(&timer) != 0 ||
	    wk_del_timer(&timer) != 0)
		return 1;
	puts("consumer ok");
	return 0;
}
