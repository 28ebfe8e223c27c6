// One intrusive list for the plain linked-list cases, in the manner of libuv's queue.h: a
// circular doubly-linked list whose head is a node of its own, linking to itself when empty;
// each element holds a ListNode member and is found from it with list_entry. Constant-time
// insertion at either end, removal and moving a whole list. No lock: the owner guards it.
#pragma once

#include <cstddef>

namespace gw {

struct ListNode {
  ListNode *next, *prev;  // both null: on no list
};

inline void list_init(ListNode &h) { h.next = h.prev = &h; }
inline bool list_empty(const ListNode &h) { return h.next == &h; }
inline bool list_linked(const ListNode &n) { return n.next != nullptr; }
inline ListNode *list_first(ListNode &h) { return list_empty(h) ? nullptr : h.next; }
inline ListNode *list_last(ListNode &h) { return list_empty(h) ? nullptr : h.prev; }

inline void list_insert_tail(ListNode &h, ListNode &n) {
  n.next = &h;
  n.prev = h.prev;
  h.prev->next = &n;
  h.prev = &n;
}
inline void list_insert_head(ListNode &h, ListNode &n) {
  n.next = h.next;
  n.prev = &h;
  h.next->prev = &n;
  h.next = &n;
}
// Unlinks n from its list; n is then on none.
inline void list_remove(ListNode &n) {
  n.prev->next = n.next;
  n.next->prev = n.prev;
  n.next = n.prev = nullptr;
}
// Moves every element of from to the empty (or uninitialised) head to; from is left empty.
inline void list_move(ListNode &from, ListNode &to) {
  if (list_empty(from)) {
    list_init(to);
    return;
  }
  to.next = from.next;
  to.prev = from.prev;
  to.next->prev = &to;
  to.prev->next = &to;
  list_init(from);
}

// Appends every element of from to the tail of to; from is left empty.
inline void list_append(ListNode &to, ListNode &from) {
  if (list_empty(from)) return;
  from.next->prev = to.prev;
  to.prev->next = from.next;
  from.prev->next = &to;
  to.prev = from.prev;
  list_init(from);
}

// The element of type T whose ListNode member at Offset (offsetof(T, member)) is n.
template <class T, size_t Offset>
T *list_entry(ListNode *n) {
  return reinterpret_cast<T *>(reinterpret_cast<unsigned char *>(n) - Offset);
}

}  // namespace gw
