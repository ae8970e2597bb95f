// Intrusive circular doubly linked lists with a head, one template for the
// core's three lists (handler buckets, peers, registry).
//
// Every element type starts with `next` and `prev` of type msg_list_head *,
// laid out exactly as msg_list_head. All link reads and writes go through
// msg_list_head lvalues, never through the element type, so the links are
// only ever accessed as one type.
#ifndef KLUMO_CORE_LIST_H
#define KLUMO_CORE_LIST_H

#include <stddef.h>

#include "context.h"

namespace klumo {

template <class Node> struct List {
	static_assert(offsetof(Node, next) == offsetof(msg_list_head, next));
	static_assert(offsetof(Node, prev) == offsetof(msg_list_head, prev));

	static msg_list_head *link(Node *n) { return reinterpret_cast<msg_list_head *>(n); }
	static Node *node(msg_list_head *l) { return reinterpret_cast<Node *>(l); }

	static void init(msg_list_head *head) {
		head->next = head;
		head->prev = head;
	}

	static bool empty(const msg_list_head *head) { return head->next == head; }

	// New elements go to the front, so walks meet the newest first. The
	// element is whole before the head names it: a walk without the
	// writers' lock (walk_first, walk_after) meets it complete or not at
	// all.
	static void push_front(msg_list_head *head, Node *n) {
		msg_list_head *l = link(n);
		l->next = head->next;
		l->prev = head;
		head->next->prev = l;
		__atomic_store_n(&head->next, l, __ATOMIC_RELEASE);
	}

	static void unlink(Node *n) {
		msg_list_head *l = link(n);
		__atomic_store_n(&l->prev->next, l->next, __ATOMIC_RELEASE);
		l->next->prev = l->prev;
		l->next = l;
		l->prev = l;
	}

	// As unlink, but the element keeps naming the one after it: a walk
	// without the lock that stands on it goes on from there. The element
	// must outlive every such walk.
	static void unlink_for_walkers(Node *n) {
		msg_list_head *l = link(n);
		__atomic_store_n(&l->prev->next, l->next, __ATOMIC_RELEASE);
		l->next->prev = l->prev;
	}

	static Node *first(msg_list_head *head) {
		return head->next == head ? nullptr : node(head->next);
	}

	// The element after n, or null at the end of the list.
	static Node *after(msg_list_head *head, Node *n) {
		msg_list_head *l = link(n)->next;
		return l == head ? nullptr : node(l);
	}

	// first and after for a walk that holds no lock while writers change
	// the list (push_front, unlink_for_walkers).
	static Node *walk_first(msg_list_head *head) {
		msg_list_head *l = __atomic_load_n(&head->next, __ATOMIC_ACQUIRE);
		return l == head ? nullptr : node(l);
	}
	static Node *walk_after(msg_list_head *head, Node *n) {
		msg_list_head *l = __atomic_load_n(&link(n)->next, __ATOMIC_ACQUIRE);
		return l == head ? nullptr : node(l);
	}
};

}  // namespace klumo

#endif
