/*
 * One source for a module that sits beside klumo, built two ways:
 *
 *   - as a kernel module (.ko) against klumo.ko: a Kbuild file of two lines,
 *         obj-m := mymod.o
 *         include <prefix>/share/klumo/kbuild/klumo.kbuild
 *     (the fragment adds this header's directory and klumo's Module.symvers);
 *   - as a shared object for `klumo-sim --load`, compiled with the user-space
 *     compiler against <prefix>/include.
 *
 *   #include <klumo/kmodule.h>
 *
 *   static int my_init(void) { return msg_attach_handler(100, on_100); }
 *   static void my_exit(void) { msg_detach_handler(100, on_100); }
 *   KLUMO_MODULE(my_init, my_exit, "GPL", "what the module does");
 *
 * Use only the ten exports of <klumo/msg.h> from the bus, and nothing of the
 * C library. klumo-sim refuses at load an object that calls any other
 * function of klumo's, naming it; it cannot refuse the C library, which it
 * runs on, so an object calling printf or malloc loads and runs there while
 * a kernel refuses it (modpost, or the loader's "Unknown symbol"): build the
 * .ko as well to be sure. The init function returns 0, or a negative errno
 * to refuse the load; it runs once klumo is up, and the exit function
 * before klumo goes.
 */
#ifndef KLUMO_KMODULE_H
#define KLUMO_KMODULE_H

#include <klumo/msg.h>

#ifdef __KERNEL__
#include <linux/init.h>
#include <linux/module.h>

#define KLUMO_MODULE(init_fn, exit_fn, license, description)                                       \
	static int __init klumo_kmodule_init(void) { return init_fn(); }                           \
	static void __exit klumo_kmodule_exit(void) { exit_fn(); }                                 \
	module_init(klumo_kmodule_init);                                                           \
	module_exit(klumo_kmodule_exit);                                                           \
	MODULE_LICENSE(license);                                                                   \
	MODULE_DESCRIPTION(description)
#else
#include <klumo/sim_module.h>

#define KLUMO_MODULE(init_fn, exit_fn, license, description)                                       \
	int klumo_module_init(void) { return init_fn(); }                                          \
	void klumo_module_exit(void) { exit_fn(); }                                                \
	typedef int klumo_kmodule_defined_once
#endif

#endif
