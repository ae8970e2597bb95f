// SPDX-License-Identifier: GPL-2.0
/*
 * The module's face to the kernel: entry points, module information and
 * the export table. The functions themselves are the binding's C++ (with C
 * linkage); module_init needs a function of this file, hence the two thin
 * wrappers.
 */
#include <linux/module.h>
#include <linux/init.h>
#include <linux/errno.h>
#include <linux/moduleparam.h>

#include <klumo/msg.h>
#include "binding.h"

static int __init klumo_module_init(void) {
	/* The binding answers 0 or -1; the loader wants an errno. */
	return klumo_init() == 0 ? 0 : -EIO;
}

static void __exit klumo_module_exit(void) { klumo_exit(); }

/* Who may receive the kernel's log records as endpoint 5000, besides a
 * process with CAP_NET_ADMIN: one more user, or everybody. */
module_param_named(log_service_uid, klumo_log_service_uid, int, 0444);
MODULE_PARM_DESC(log_service_uid, "uid that may also be the log service (endpoint 5000); -1: none");
module_param_named(log_service_any, klumo_log_service_any, bool, 0444);
MODULE_PARM_DESC(log_service_any, "let any process be the log service");

module_init(klumo_module_init);
module_exit(klumo_module_exit);

MODULE_DESCRIPTION("klumo");
MODULE_LICENSE("GPL");

/* Plain exports: modules of any licence may use the bus. */
EXPORT_SYMBOL(msg_attach_handler);
EXPORT_SYMBOL(msg_detach_handler);
EXPORT_SYMBOL(msg_get_fd);
EXPORT_SYMBOL(msg_recv_handler);
EXPORT_SYMBOL(msg_send);
EXPORT_SYMBOL(msg_sendto);
EXPORT_SYMBOL(msg_push_log);
EXPORT_SYMBOL(msg_debug);
EXPORT_SYMBOL(k_time);
EXPORT_SYMBOL(k_localtime);
