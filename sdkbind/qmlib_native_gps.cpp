// sdkbind "gps": GPS receiver and its NMEA stream.
//
// The stream is one bridge for the whole process: the SDK hands text chunks to
// _qm_nmea_callback on its own thread, which appends them to a chain of at most ten
// 512-byte buffers; the loop thread delivers everything gathered as one string.
#include "qmlib_native.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int nmea_buffer_size = 512;
constexpr int nmea_buffer_max = 10;

struct nmea_buffer {
  nmea_buffer *next;  // NULL for the last
  nmea_buffer *prev;  // for the head: the last
  int total;
  char data[nmea_buffer_size];  // not terminated
};

struct nmea_stream {
  // Made once and kept for the life of the process: an SDK callback may still be running
  // when the stream stops, and must then find a lock, not a destroyed one.
  uv_mutex_t lock;
  int lock_made;
  qm::Wakeup *async;  // NULL while stopped; guarded by lock
  int cb_ref;         // LUA_NOREF while stopped (loop thread only)
  lua_State *owner;   // the main state of the Lua state that started the stream
  nmea_buffer *head;  // guarded by lock
  int count;
};

// Stopped until started; a module opened again (another Lua state, or a second require)
// finds a running stream as it is.
nmea_stream nmea_cb = {{}, 0, nullptr, LUA_NOREF, nullptr, nullptr, 0};

void delete_all_buffers() {
  nmea_buffer *b = nmea_cb.head;
  while (b) {
    nmea_buffer *next = b->next;
    free(b);
    b = next;
  }
  nmea_cb.head = nullptr;
  nmea_cb.count = 0;
}

// Appends a fresh buffer at the tail; under the lock.
nmea_buffer *append_buffer() {
  auto *b = static_cast<nmea_buffer *>(calloc(1, sizeof(nmea_buffer)));
  if (!b) abort();
  if (nmea_buffer *head = nmea_cb.head) {
    b->prev = head->prev;
    head->prev->next = b;
    head->prev = b;
  } else {
    b->prev = b;
    nmea_cb.head = b;
  }
  nmea_cb.count++;
  return b;
}

// Under the lock, with a stream open: true when old text had to make room.
bool append_chunk(const char *chunk, size_t len) {
  bool lost = false;
  nmea_buffer *target;
  nmea_buffer *last = nmea_cb.head ? nmea_cb.head->prev : nullptr;
  if (!last) {
    target = append_buffer();
  } else if (last->total + static_cast<int>(len) < nmea_buffer_size) {
    target = last;
  } else if (nmea_cb.count < nmea_buffer_max) {
    target = append_buffer();
  } else {
    // The oldest buffer becomes the newest. Only text that is really lost is reported: the
    // emptied buffer a delivery leaves behind may be the one reused.
    target = nmea_cb.head;
    lost = target->total > 0;
    target->total = 0;
    nmea_buffer *second = target->next;
    last->next = target;  // target->prev is already the last
    target->next = nullptr;
    second->prev = target;
    nmea_cb.head = second;
  }
  memcpy(target->data + target->total, chunk, len);
  target->total += static_cast<int>(len);
  uv_async_send(&nmea_cb.async->async);
  return lost;
}

void _qm_nmea_callback(const char *chunk, void *) {
  if (!chunk) return;
  size_t len = strlen(chunk);
  if (len > nmea_buffer_size) {
    fprintf(stderr, "ERROR - dropped nmea chunk that exceed buffer length (sz %d)!\n",
            len > INT_MAX ? INT_MAX : static_cast<int>(len));
    return;
  }
  bool lost = false;
  {
    qm::Lock g(nmea_cb.lock);
    if (!nmea_cb.async) return;  // stopped while this call was on its way
    lost = append_chunk(chunk, len);
  }
  // Written outside the lock, so that a slow standard error never holds up the loop.
  if (lost)
    fprintf(stderr,
            "ERROR - received nmea data has exceeded buffer space %d - dropping old data!\n",
            nmea_buffer_size * nmea_buffer_max);
}

void _qm_nmea_dequeue(uv_async_t *a) {
  if (a->data != &nmea_cb) return;
  char text[nmea_buffer_size * nmea_buffer_max];
  size_t n = 0;
  {
    // Copied out under the lock and pushed after it: pushing may raise.
    qm::Lock g(nmea_cb.lock);
    nmea_buffer *b = nmea_cb.head;
    while (b) {
      memcpy(text + n, b->data, static_cast<size_t>(b->total));
      n += static_cast<size_t>(b->total);
      nmea_buffer *next = b->next;
      if (!next) break;
      free(b);
      nmea_cb.count--;
      b = next;
    }
    if (b) {
      // The last one stays, empty, for the next chunks.
      b->total = 0;
      b->prev = b;
      nmea_cb.head = b;
    }
  }
  if (nmea_cb.cb_ref == LUA_NOREF) return;
  qm::Wakeup *w = qm::wakeup_of(a);
  qm::push_ref(w->L, nmea_cb.cb_ref);
  lua_pushlstring(w->L, text, n);
  qm::call_lua(w, 1);
}

bool owned_here(lua_State *L) { return nmea_cb.owner == luv_state(L); }

void stop_stream(lua_State *L) {
  if (nmea_cb.cb_ref == LUA_NOREF || !owned_here(L)) return;
  // Not under the lock: the SDK waits for a chunk callback still running, which may be
  // waiting for the lock.
  qm_gps_deregister_nmea_callback(_qm_nmea_callback, nullptr);
  qm::Wakeup *w;
  {
    qm::Lock g(nmea_cb.lock);
    w = nmea_cb.async;
    nmea_cb.async = nullptr;
    delete_all_buffers();
  }
  qm::close_wakeup(w);
  qm::unref(L, nmea_cb.cb_ref);
  nmea_cb.owner = nullptr;
}

int _qm_gps_register_nmea_callback(lua_State *L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  if (nmea_cb.cb_ref != LUA_NOREF) {
    // The stream belongs to the Lua state that started it; its references mean nothing
    // in another one.
    if (!owned_here(L)) return push_qm_status(L, QM_STATUS_RESOURCE_BUSY);
    int ref = qm::ref_function(L, 1);
    qm::unref(L, nmea_cb.cb_ref);
    nmea_cb.cb_ref = ref;
    return 0;
  }
  if (!nmea_cb.lock_made) {
    uv_mutex_init(&nmea_cb.lock);
    nmea_cb.lock_made = 1;
  }
  int ref = qm::ref_function(L, 1);  // may raise: before anything is held
  qm::Wakeup *w = qm::open_wakeup(L, &nmea_cb, _qm_nmea_dequeue);
  if (!w) {
    qm::unref(L, ref);
    return luaL_error(L, "not enough memory");
  }
  {
    qm::Lock g(nmea_cb.lock);
    nmea_cb.async = w;
  }
  nmea_cb.cb_ref = ref;
  nmea_cb.owner = luv_state(L);
  int status = qm_gps_register_nmea_callback(_qm_nmea_callback, nullptr);
  if (status != QM_STATUS_OK) {
    {
      qm::Lock g(nmea_cb.lock);
      nmea_cb.async = nullptr;
      delete_all_buffers();
    }
    qm::close_wakeup(w);
    qm::unref(L, nmea_cb.cb_ref);
    nmea_cb.owner = nullptr;
  }
  return push_qm_status(L, status);
}

int _qm_gps_deregister_nmea_callback(lua_State *L) {
  stop_stream(L);
  return 0;
}

// An integer argument that the SDK's int holds; beyond it the SDK would see another value.
int check_int(lua_State *L, int idx) {
  lua_Integer v = luaL_checkinteger(L, idx);
  lua_Number n = lua_tonumber(L, idx);
  luaL_argcheck(L, n > INT_MIN - 1.0 && n < INT_MAX + 1.0, idx, "value out of range");
  return static_cast<int>(v);
}

int _qm_gps_set_enabled(lua_State *L) { return push_qm_status(L, qm_gps_set_enabled(check_int(L, 1))); }

int _qm_gps_set_reporting_interval(lua_State *L) {
  int interval = check_int(L, 1);
  if (interval <= 0) return luaL_error(L, "argument must be a positive number");
  return push_qm_status(L, qm_gps_set_reporting_interval(interval));
}

int _qm_gps_get_status(lua_State *L) {
  qm_gps_status *record = nullptr;
  int status = qm_gps_get_status(&record);
  if (status != QM_STATUS_OK || !record) {
    // A record handed over with a failure is freed all the same; success without one is
    // the SDK's fault and reported as an error rather than read.
    free(record);
    return push_qm_status(L, status != QM_STATUS_OK ? status : QM_STATUS_ERROR);
  }
  uint8_t flags = record->flags;
  int32_t interval = record->interval;
  free(record);
  lua_pushnil(L);
  lua_createtable(L, 0, 3);
  lua_pushboolean(L, flags & QM_GPS_PRESENT);
  lua_setfield(L, -2, "present");
  lua_pushboolean(L, flags & QM_GPS_ENABLED);
  lua_setfield(L, -2, "enabled");
  set_integer(L, "interval", interval);
  return 2;
}

const luaL_Reg R[] = {
    {"startNmeaEvents", _qm_gps_register_nmea_callback},
    {"stopNmeaEvents", _qm_gps_deregister_nmea_callback},
    {"setEnabled", _qm_gps_set_enabled},
    {"setReportingInterval", _qm_gps_set_reporting_interval},
    {"getStatus", _qm_gps_get_status},
    {nullptr, nullptr},
};

}  // namespace

void qmlib_gps_init(lua_State *L) { qmlib_add_subtable(L, "gps", R, 5); }

void qmlib_gps_free(lua_State *L) { stop_stream(L); }
