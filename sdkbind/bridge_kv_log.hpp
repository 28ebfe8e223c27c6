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
  kv_block *next;
  size_t used;  // bytes of records written
  static constexpr size_t capacity = 64 * 1024 - 2 * sizeof(void *) - 16;
  alignas(8) char data[capacity];
  kv_record *at(size_t pos) { return reinterpret_cast<kv_record *>(data + pos); }
};
static_assert(kv_record::size_for(2 * QM_KVPAIR_NAME_LEN + QM_KVPAIR_VALUE_LEN) <=
              kv_block::capacity);

struct kv_log {
  sdkb::Core core;
  int made, open_;
  kv_block *head, *tail;  // pending
  kv_block *spare;        // spent blocks for the SDK side to reuse
  int spares;
  static constexpr int max_spares = 8;
  kv_block *batch;  // detached, loop thread only: delivered from batch_pos on
  size_t batch_pos;
  int draining;  // drains in progress: the batch's blocks are theirs to free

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
    kv_block *pending, *spent;
    {
      sdkb::Lock g(core.mutex);
      core.closed = 1;
      pending = head;
      spent = spare;
      head = tail = spare = nullptr;
      spares = 0;
    }
    sdkb::free_chain(pending);
    sdkb::free_chain(spent);
    if (draining) {
      // A record being delivered may lie in the batch: its records are dropped, and the
      // drain frees the blocks as it passes them.
      drop_all(batch, batch_pos);
    } else {
      sdkb::free_chain(batch);
      batch = nullptr;
      batch_pos = 0;
    }
    sdkb::release_hold();
  }

  template <class Pred> static void drop_if(kv_block *b, size_t pos, Pred pred) {
    for (; b; b = b->next, pos = 0)
      for (; pos < b->used; pos += b->at(pos)->size())
        if (pred(b->at(pos)->token)) b->at(pos)->token = 0;
  }
  static void drop_all(kv_block *b, size_t pos) {
    drop_if(b, pos, [](uintptr_t) { return true; });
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
    if (!tail || tail->used + need > kv_block::capacity) {
      kv_block *b = spare;
      if (b) {
        spare = b->next;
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
      b->next = nullptr;
      b->used = 0;
      (tail ? tail->next : head) = b;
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
    drop_if(batch, batch_pos, of_e);
    if (!made) return;
    sdkb::Lock g(core.mutex);
    drop_if(head, 0, of_e);
  }

  // Loop thread: a spent block back to the SDK side, or freed when enough are kept.
  void give_back(kv_block *b) {
    {
      sdkb::Lock g(core.mutex);
      if (!core.closed && spares < max_spares) {
        b->next = spare;
        spare = b;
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
  template <class Deliver, class Begin> void drain(uv_async_t *a, Deliver deliver, Begin begin) {
    sdkb::Wakeup *w = sdkb::wakeup_of(a);
    if (!open_) return;
    int shared = begin(w->L);
    draining++;
    {
      sdkb::Lock g(core.mutex);
      if (head) {
        if (batch) {
          kv_block *last = batch;
          while (last->next) last = last->next;
          last->next = head;
        } else {
          batch = head;
          batch_pos = 0;
        }
        head = tail = nullptr;
      }
      core.pending = 0;
    }
    while (kv_block *b = batch) {
      if (batch_pos >= b->used) {
        batch = b->next;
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
      sdkb::free_chain(batch);
      batch = nullptr;
      batch_pos = 0;
    }
    lua_pop(w->L, shared);
  }
};

}  // namespace sdkb
