// The fan-out list of a module-wide bridge's listeners, safe while it is walked.
#pragma once

#include "bridge_core.hpp"

namespace sdkb {

// ---- listener lists and their fan-out (loop thread only) ----
//
// The listeners of a module-wide bridge, in start order, each a handle whose first member
// is a ListenerLink. Adding is constant time; a fan-out visits each listener once, in
// order, in time linear in the list. The rules of a delivery, whatever the Lua calls do:
//   - a listener stopped or collected during the fan-out is not visited afterwards (its
//     unlink moves every walk in progress past it);
//   - a listener added during the fan-out is not visited by fan_out (it was started after
//     the event was taken up), and is visited last by fan_out_all (for events where a new
//     listener must hear the value that is being delivered);
//   - a list abandoned during the fan-out (its entry removed) ends every walk over it.
// The walks in progress are module-wide, so a fan-out touches its list only while visiting.
struct ListenerLink {
  ListenerLink *next, *prev;
  unsigned ticket;  // start order
  int linked;
};

struct ListenerList {
  ListenerLink *head, *tail;
  unsigned tickets;
  int count;

  // The walks in progress live in a module-wide array rather than on the C stack: a Lua
  // error (out of memory while a listener's values are pushed) can leave a walk without
  // ending it, and a stale slot is harmless where a dangling stack frame would not be.
  struct Walk {
    const ListenerList *list;
    ListenerLink *next;
    int take_new;  // fan_out_all: a listener added once the walk reached the end is next
  };
  static constexpr int max_walks = 64;
  struct Walks {
    Walk slot[max_walks];
    int depth;
  };
  static Walks &walks() {
    static Walks w;
    return w;
  }
  template <class Visit>
  static void each_walk(Visit visit) {
    Walks &ws = walks();
    for (int i = 0; i < ws.depth; i++) visit(ws.slot[i]);
  }

  bool empty() const { return head == nullptr; }

  void add(ListenerLink *l) {
    l->ticket = ++tickets;
    l->next = nullptr;
    l->prev = tail;
    (tail ? tail->next : head) = l;
    tail = l;
    l->linked = 1;
    count++;
    each_walk([&](Walk &w) {
      if (w.list == this && w.take_new && !w.next) w.next = l;
    });
  }

  void remove(ListenerLink *l) {
    if (!l->linked) return;
    each_walk([&](Walk &w) {
      if (w.next == l) w.next = l->next;
    });
    (l->prev ? l->prev->next : head) = l->next;
    (l->next ? l->next->prev : tail) = l->prev;
    l->next = l->prev = nullptr;
    l->linked = 0;
    count--;
  }

  // Ends every walk over this list (before the list goes away).
  void abandon() const {
    each_walk([&](Walk &w) {
      if (w.list == this) {
        w.next = nullptr;
        w.take_new = 0;
      }
    });
  }

  // fn(ListenerLink *) for every listener linked now, in start order.
  template <class Fn>
  void fan_out(Fn fn) {
    walk(fn, tickets, 0);
  }
  // The same, and then for every listener added before the walk ends.
  template <class Fn>
  void fan_out_all(Fn fn) {
    walk(fn, ~0u, 1);
  }

 private:
  template <class Fn>
  void walk(Fn fn, unsigned limit, int take_new) {
    Walks &ws = walks();
    // A full array can only hold walks that an error left behind: no delivery nests that deep.
    int d = ws.depth < max_walks ? ws.depth : 0;
    ws.slot[d] = Walk{this, head, take_new};
    ws.depth = d + 1;
    while (ListenerLink *l = ws.slot[d].next) {
      if (l->ticket > limit) break;
      ws.slot[d].next = l->next;
      fn(l);
    }
    ws.depth = d;  // also ends walks left behind above this one
  }
};

}  // namespace sdkb
