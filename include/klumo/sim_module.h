/*
 * Kernel-side code for the user-mode kernel. klumo-sim --load FILE.so loads
 * a shared object as another kernel module would be loaded beside klumo: the
 * object calls the ten exports of <klumo/msg.h>, which the daemon provides.
 *
 *   klumo_module_init   called once, after klumo's own load has succeeded
 *                       and before any user endpoint is served. Returns 0,
 *                       or non-zero to refuse the load (the daemon stops).
 *   klumo_module_exit   optional; called once at shutdown, after every
 *                       user endpoint is gone and before klumo unloads.
 *                       Detach the handlers the object attached here.
 *
 * <klumo/kmodule.h> writes both for a module whose same source also builds
 * as a .ko against klumo.ko. The object sees the ten exports and nothing else
 * of klumo or the daemon: one that needs more is refused at load.
 *
 * Handlers run on the daemon's threads (one per user connection, and the
 * kernel's work queue), in process context as in the kernel: they may call
 * the exports but must not block for long.
 */
#ifndef KLUMO_SIM_MODULE_H
#define KLUMO_SIM_MODULE_H

#include <klumo/msg.h>

#ifdef __cplusplus
extern "C" {
#endif

int klumo_module_init(void);
void klumo_module_exit(void);

#ifdef __cplusplus
}
#endif

#endif
