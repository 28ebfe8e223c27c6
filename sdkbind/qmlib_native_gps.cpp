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
  gw::ListNode link;  // the chain, oldest first
  int total;
  char data[nmea_buffer_size];  // not terminated
};

// The buffer chain, guarded by the bridge's lock.
struct nmea_chain {
  gw::ListNode buffers;  // zero-filled until first used
  int count;
};

// What SDK threads touch (the lock, the chain, the closed flag) is a static bridge whose
// Core lives for the process, so that a chunk callback still running when the stream stops
// finds it closed rather than a destroyed lock. Zero-filled is stopped, and opening the
// module again leaves it as it is.
sdkb::StaticBridge<nmea_chain> nmea_cb;
int nmea_ref = LUA_NOREF;  // loop thread only; LUA_NOREF while stopped

gw::ListNode &buffers(nmea_chain &c) {
  if (!c.buffers.next) gw::list_init(c.buffers);
  return c.buffers;
}
nmea_buffer *buffer_of(gw::ListNode *n) {
  return n ? gw::list_entry<nmea_buffer, offsetof(nmea_buffer, link)>(n) : nullptr;
}

void delete_all_buffers(nmea_chain &c) {
  while (nmea_buffer *b = buffer_of(gw::list_first(buffers(c)))) {
    gw::list_remove(b->link);
    free(b);
  }
  c.count = 0;
}

// Appends a fresh buffer at the tail; under the lock.
nmea_buffer *append_buffer(nmea_chain &c) {
  auto *b = static_cast<nmea_buffer *>(calloc(1, sizeof(nmea_buffer)));
  if (!b) abort();
  gw::list_insert_tail(buffers(c), b->link);
  c.count++;
  return b;
}

// Under the lock: true when old text had to make room.
bool append_chunk(nmea_chain &c, const char *chunk, size_t len) {
  bool lost = false;
  nmea_buffer *target;
  nmea_buffer *last = buffer_of(gw::list_last(buffers(c)));
  if (!last) {
    target = append_buffer(c);
  } else if (last->total + static_cast<int>(len) < nmea_buffer_size) {
    target = last;
  } else if (c.count < nmea_buffer_max) {
    target = append_buffer(c);
  } else {
    // The oldest buffer becomes the newest. Only text that is really lost is reported: the
    // emptied buffer a delivery leaves behind may be the one reused.
    target = buffer_of(gw::list_first(buffers(c)));
    lost = target->total > 0;
    target->total = 0;
    gw::list_remove(target->link);
    gw::list_insert_tail(buffers(c), target->link);
  }
  memcpy(target->data + target->total, chunk, len);
  target->total += static_cast<int>(len);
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
  // A stream stopped while this call was on its way takes nothing.
  nmea_cb.store([&](nmea_chain &c) { lost = append_chunk(c, chunk, len); });
  // Written outside the lock, so that a slow standard error never holds up the loop.
  if (lost)
    fprintf(stderr,
            "ERROR - received nmea data has exceeded buffer space %d - dropping old data!\n",
            nmea_buffer_size * nmea_buffer_max);
}

void _qm_nmea_dequeue(sdkb::Wakeup *w, sdkb::Core *core) {
  char text[nmea_buffer_size * nmea_buffer_max];
  size_t n = 0;
  // Copied out under the lock and pushed after it: pushing may raise.
  sdkb::StaticBridge<nmea_chain>::of(core)->take([&](nmea_chain &c) {
    nmea_buffer *last = buffer_of(gw::list_last(buffers(c)));
    while (nmea_buffer *b = buffer_of(gw::list_first(buffers(c)))) {
      memcpy(text + n, b->data, static_cast<size_t>(b->total));
      n += static_cast<size_t>(b->total);
      if (b == last) {
        // The last one stays, empty, for the next chunks.
        b->total = 0;
        break;
      }
      gw::list_remove(b->link);
      free(b);
      c.count--;
    }
  });
  if (nmea_ref == LUA_NOREF) return;
  sdkb::push_ref(w->L, nmea_ref);
  lua_pushlstring(w->L, text, n);
  sdkb::call_lua(w, 1);
}

void stop_stream(lua_State *L) {
  if (nmea_ref == LUA_NOREF) return;
  // Not under the lock: the SDK may wait for a chunk callback still running, which may be
  // waiting for the lock.
  qm_gps_deregister_nmea_callback(_qm_nmea_callback, nullptr);
  nmea_cb.close(delete_all_buffers);
  sdkb::unref(L, nmea_ref);
}

int _qm_gps_register_nmea_callback(lua_State *L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  if (nmea_ref != LUA_NOREF) {
    int ref = sdkb::ref_function(L, 1);
    sdkb::unref(L, nmea_ref);
    nmea_ref = ref;
    return 0;
  }
  int ref = sdkb::ref_function(L, 1);  // may raise: before anything is held
  if (!nmea_cb.open(L, _qm_nmea_dequeue)) {
    sdkb::unref(L, ref);
    return luaL_error(L, "not enough memory");
  }
  nmea_ref = ref;
  int status = qm_gps_register_nmea_callback(_qm_nmea_callback, nullptr);
  if (status != QM_STATUS_OK) {
    nmea_cb.close(delete_all_buffers);
    sdkb::unref(L, nmea_ref);
  }
  return push_qm_status(L, status);
}

int _qm_gps_deregister_nmea_callback(lua_State *L) {
  stop_stream(L);
  return 0;
}

// An integer argument that the SDK's int holds; beyond it the SDK would see another value.
int check_int(lua_State *L, int idx) {
  int64_t v = gw::check_int64(L, idx);
  lua_Number n = lua_tonumber(L, idx);
  luaL_argcheck(L, n > INT_MIN - 1.0 && n < INT_MAX + 1.0, idx, "value out of range");
  return static_cast<int>(v);
}

int _qm_gps_set_enabled(lua_State *L) {
  return push_qm_status(L, qm_gps_set_enabled(check_int(L, 1)));
}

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
