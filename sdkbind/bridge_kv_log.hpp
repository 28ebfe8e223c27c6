// The key-value log: the module-wide queue (StaticQueue, bridge_queue.hpp) varied for
// records of any size, the key-value updates of every namespace waiting for the loop thread.
#pragma once

#include "bridge_core.hpp"
#include "ririv.h"

namespace sdkb {

// Updates waiting for the loop thread, as records one after the other in blocks of 64 KB,
// each record the update's namespace, key and value texts behind a small header: a backlog
// costs what its texts take (a short update about 40 bytes), the SDK's record is freed in
// its callback on the thread that allocated it, and the allocator is visited once per
// block rather than once per update. Guarded by the Core's mutex except where said.
struct kv_record {
  uintptr_t token;  // the entry's, as the SDK gave it; 0 once purged (its namespace went)
  uint32_t len;
  uint8_t ns_len, key_len;
  const char *text() const { return reinterpret_cast<const char *>(this + 1); }
  static constexpr size_t size_for(size_t text) {
    return (sizeof(kv_record) + text + 7) & ~size_t{7};
  }
  size_t size() const { return size_for(size_t{ns_len} + key_len + len); }
};

struct kv_block {
  gw::ListNode link;  // the pending, spare or detached blocks
  size_t used;        // bytes of records written
  static constexpr size_t header = (sizeof(gw::ListNode) + sizeof(size_t) + 7) & ~size_t{7};
  static constexpr size_t capacity = 64 * 1024 - header - 16;
  alignas(8) char data[capacity];
  kv_record *at(size_t pos) { return reinterpret_cast<kv_record *>(data + pos); }
};
static_assert(kv_record::size_for(2 * QM_KVPAIR_NAME_LEN + QM_KVPAIR_VALUE_LEN) <=
              kv_block::capacity);

inline kv_block *block_of(gw::ListNode *n) {
  return n ? gw::list_entry<kv_block, offsetof(kv_block, link)>(n) : nullptr;
}
inline void free_blocks(gw::ListNode &list) {
  while (kv_block *b = block_of(gw::list_first(list))) {
    gw::list_remove(b->link);
    free(b);
  }
}

struct kv_log {
  sdkb::Core core;
  int made, open_;
  gw::ListNode pending_;  // blocks with records waiting
  gw::ListNode spare_;    // spent blocks for the SDK side to reuse, the last given back first
  int spares;
  static constexpr int max_spares = 8;
  gw::ListNode batch_;  // detached, loop thread only: delivered from batch_pos on
  size_t batch_pos;
  int draining;  // drains in progress: the batch's blocks are theirs to free

  // The list heads of a zero-filled log are made empty on first use.
  static gw::ListNode &head(gw::ListNode &h) {
    if (!h.next) gw::list_init(h);
    return h;
  }
  gw::ListNode &pending() { return head(pending_); }
  gw::ListNode &spare() { return head(spare_); }
  gw::ListNode &batch() { return head(batch_); }

  bool is_open() const { return open_ != 0; }

  bool open(lua_State *L, uv_async_cb cb) {
    core.shared_cb = cb;
    core.deliver = nullptr;
    return sdkb::open_static_core(L, core, made, open_);
  }

  // Loop thread: pending and detached records are dropped, blocks freed.
  void close() {
    if (!open_) return;
    open_ = 0;
    gw::ListNode pending_blocks, spent;
    {
      sdkb::Lock g(core.mutex);
      core.closed = 1;
      gw::list_move(pending(), pending_blocks);
      gw::list_move(spare(), spent);
      spares = 0;
    }
    free_blocks(pending_blocks);
    free_blocks(spent);
    if (draining) {
      // A record being delivered may lie in the batch: its records are dropped, and the
      // drain frees the blocks as it passes them.
      drop_all(batch(), batch_pos);
    } else {
      free_blocks(batch());
      batch_pos = 0;
    }
    sdkb::release_hold();
  }

  template <class Pred>
  static void drop_if(gw::ListNode &list, size_t pos, Pred pred) {
    for (gw::ListNode *n = list.next; n != &list; n = n->next, pos = 0) {
      kv_block *b = block_of(n);
      for (; pos < b->used; pos += b->at(pos)->size())
        if (pred(b->at(pos)->token)) b->at(pos)->token = 0;
    }
  }
  static void drop_all(gw::ListNode &list, size_t pos) {
    drop_if(list, pos, [](uintptr_t) { return true; });
  }

  // SDK thread: appends the update, copied; false when closed or out of memory.
  bool push(uintptr_t token, const qm_kvpair *u, size_t ns_len, size_t key_len, uint32_t len) {
    if (!made) return false;
    size_t need = kv_record::size_for(ns_len + key_len + len);
    uv_mutex_lock(&core.mutex);
    if (core.closed) {
      uv_mutex_unlock(&core.mutex);
      return false;
    }
    kv_block *tail = block_of(gw::list_last(pending()));
    if (!tail || tail->used + need > kv_block::capacity) {
      kv_block *b = block_of(gw::list_first(spare()));
      if (b) {
        gw::list_remove(b->link);
        spares--;
      } else {
        uv_mutex_unlock(&core.mutex);
        if (!(b = static_cast<kv_block *>(malloc(sizeof(kv_block))))) return false;
        uv_mutex_lock(&core.mutex);
        if (core.closed) {
          uv_mutex_unlock(&core.mutex);
          free(b);
          return false;
        }
      }
      // (another producer may have added a block meanwhile: the rest of that one stays unused)
      b->used = 0;
      gw::list_insert_tail(pending(), b->link);
      tail = b;
    }
    kv_record *r = tail->at(tail->used);
    r->token = token;
    r->len = len;
    r->ns_len = static_cast<uint8_t>(ns_len);
    r->key_len = static_cast<uint8_t>(key_len);
    char *t = reinterpret_cast<char *>(r + 1);
    memcpy(t, u->ns, ns_len);
    memcpy(t + ns_len, u->key, key_len);
    memcpy(t + ns_len + key_len, u->value, len);
    tail->used += need;
    bool wake = sdkb::mark_pending(&core);
    uv_mutex_unlock(&core.mutex);
    if (wake) sdkb::make_ready(&core);
    return true;
  }

  // Loop thread: the records of an entry's token, pending or detached, are dropped.
  void purge(uintptr_t token) {
    auto of_e = [token](uintptr_t x) { return x == token; };
    drop_if(batch(), batch_pos, of_e);
    if (!made) return;
    sdkb::Lock g(core.mutex);
    drop_if(pending(), 0, of_e);
  }

  // Loop thread: a spent block back to the SDK side, or freed when enough are kept.
  void give_back(kv_block *b) {
    {
      sdkb::Lock g(core.mutex);
      if (!core.closed && spares < max_spares) {
        gw::list_insert_head(spare(), b->link);
        spares++;
        return;
      }
    }
    free(b);
  }

  // Loop thread: begin(L) pushes what every delivery shares (it returns how many);
  // deliver(w, record) sees each record once, in order, and must be done with it before it
  // calls Lua: a call may close the log or purge (the record's block stays until the drain
  // passes it, whatever the calls or a collection do).
  template <class Deliver, class Begin>
  void drain(uv_async_t *a, Deliver deliver, Begin begin) {
    sdkb::Wakeup *w = sdkb::wakeup_of(a);
    if (!open_) return;
    int shared = begin(w->L);
    draining++;
    {
      sdkb::Lock g(core.mutex);
      if (gw::list_empty(batch())) batch_pos = 0;
      gw::list_append(batch(), pending());
      core.pending = 0;
    }
    while (kv_block *b = block_of(gw::list_first(batch()))) {
      if (batch_pos >= b->used) {
        gw::list_remove(b->link);
        batch_pos = 0;
        give_back(b);
        continue;
      }
      kv_record *r = b->at(batch_pos);
      batch_pos += r->size();
      if (!r->token) continue;
      deliver(w, *r);
      if (!open_) break;  // closed by a listener: the rest was dropped
    }
    if (--draining == 0 && !open_) {
      free_blocks(batch());
      batch_pos = 0;
    }
    lua_pop(w->L, shared);
  }
};

}  // namespace sdkb
