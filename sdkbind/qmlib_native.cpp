// The sdkbind module: entry, registration, status results, teardown and system control.
#include "qmlib_native.hpp"

#include <atomic>
#include <climits>
#include <initializer_list>
#include <cstdlib>

#include <uthash.h>

namespace {

const char *const status_names[] = {
    nullptr,
    "QM_STATUS_ERROR",
    "QM_STATUS_RESOURCE_BUSY",
    "QM_STATUS_INVALID_PARAMETER",
    "QM_STATUS_RESOURCE_UNAVAILABLE",
};

const char *const slot_kinds[] = {"bootloader", "firmware",   "cust_config",
                                  "devimage",   "dev_config", "key"};

const char *const pdopts[] = {"none", "ignition", "timedwait", "igntwait", nullptr};

}  // namespace

int push_qm_status(lua_State *L, int status) {
  if (status == QM_STATUS_OK) {
    lua_pushnil(L);
    return 1;
  }
  lua_pushboolean(L, 1);
  lua_pushstring(L, status > 0 && status <= QM_STATUS_RESOURCE_UNAVAILABLE ? status_names[status]
                                                                           : "UNKNOWN_ERROR");
  return 2;
}

void free_uv_handle(uv_handle_t *handle) { free(handle); }

// Which opening of the module is live: 0 while it is closed. A function kept in a local
// past teardown (or from an earlier opening) raises before it can reach the SDK, which has
// been de-initialised.
static unsigned live_opening, openings;

// Every registered function runs through this gate, whose one upvalue holds the function
// and the opening it belongs to (one upvalue read per call, not two); the function itself
// is called in the same frame.
struct Gate {
  lua_CFunction func;
  unsigned opening;
};

static int gated(lua_State *L) {
  auto *g = static_cast<const Gate *>(lua_touserdata(L, lua_upvalueindex(1)));
  if (live_opening == 0 || g->opening != live_opening) return luaL_error(L, "sdkbind is closed");
  return g->func(L);
}

void qmlib_register(lua_State *L, const luaL_Reg *r) {
  luaL_checkstack(L, 21, "too many upvalues");
  for (; r->name; r++) {
    lua_pushstring(L, r->name);
    auto *g = static_cast<Gate *>(lua_newuserdata(L, sizeof(Gate)));
    g->func = r->func;
    g->opening = live_opening;
    lua_pushcclosure(L, gated, 1);
    lua_settable(L, -3);
  }
}

void qmlib_add_subtable(lua_State *L, const char *key, const luaL_Reg *r, int size_hint) {
  lua_pushstring(L, key);
  lua_createtable(L, 0, size_hint);
  qmlib_register(L, r);
  lua_rawset(L, -3);
}

// ---- system control ----

static int _qm_get_serial_number(lua_State *L) {
  char *text = nullptr;
  int status = qm_get_serial_number(&text);
  if (status != QM_STATUS_OK) return push_qm_status(L, status);
  lua_pushnil(L);
  if (text)
    lua_pushstring(L, text);
  else
    lua_pushnil(L);
  free(text);
  return 2;
}

static int _qm_get_slot_list(lua_State *L) {
  qm_slot_list *list = nullptr;
  int status = qm_get_slot_list(&list);
  if (status != QM_STATUS_OK) return push_qm_status(L, status);
  lua_pushnil(L);
  int count = list ? list->count : 0;
  lua_createtable(L, count, 0);
  for (int i = 0; i < count; i++) {
    const qm_slot &s = list->slots[i];
    lua_createtable(L, 0, 5);
    lua_pushstring(L, s.type >= 0 && s.type <= QM_SLOT_KEY ? slot_kinds[s.type] : "unknown");
    lua_setfield(L, -2, "type");
    lua_pushboolean(L, s.active != 0);
    lua_setfield(L, -2, "active");
    set_integer(L, "size", s.size);
    set_nstring(L, "version", s.version, sizeof s.version);
    set_nstring(L, "uid", s.uid, sizeof s.uid);
    lua_rawseti(L, -2, i + 1);
  }
  free(list);
  return 2;
}

static int _qm_reset_system(lua_State *L) {
  const char *requester = opt_name(L, 1, "requester", "tarnwick");
  auto code = static_cast<uint8_t>(gw::opt_int64(L, 2, 0));
  return push_qm_status(L, qm_reset_system(code, requester));
}

static int _qm_reset_peripherals(lua_State *L) { return push_qm_status(L, qm_reset_peripherals()); }

static int _qm_prov_check_update(lua_State *L) {
  uint8_t flag = lua_type(L, 1) == LUA_TBOOLEAN && lua_toboolean(L, 1) ? 1 : 0;
  return push_qm_status(L, qm_prov_check_update(flag));
}

static int _qm_prov_set_automatic(lua_State *L) {
  if (lua_type(L, 1) != LUA_TBOOLEAN) return luaL_error(L, "arg #1 must be a boolean");
  return push_qm_status(L, qm_prov_set_automatic(lua_toboolean(L, 1) ? 1 : 0));
}

static int _qm_system_power_down(lua_State *L) {
  int mode = check_option(L, 1, "none", pdopts);
  return push_qm_status(L, qm_system_power_down(mode));
}

static int _qm_system_set_timed_wakeup(lua_State *L) {
  lua_Number n = luaL_checknumber(L, 1);
  if (n < 0) return luaL_error(L, "argument must be a positive number");
  // Beyond 32 bits the SDK would see a wrapped, possibly negative, value.
  luaL_argcheck(L, n <= INT32_MAX, 1, "value out of range");
  return push_qm_status(L, qm_system_set_timed_wakeup(static_cast<int32_t>(n)));
}

// ---- provisioning key-value store ----

namespace {

struct kv_ns_entry;

// The content of a "qmkvint.proc" handle.
struct kv_listener {
  sdkb::ListenerLink link;  // first; its ticket: an update reaches only listeners started before it
  int ref;                  // LUA_NOREF once stopped
  kv_ns_entry *entry;       // NULL once stopped or detached by teardown
};

struct kv_ns_entry {
  int registered;
  sdkb::Core *core;  // from the pool: its token is the SDK's context for this namespace
  sdkb::ListenerList listeners;
  // The namespace and the last key delivered, as referenced Lua strings: updates of a
  // namespace mostly repeat them, and pushing a kept string is cheaper than interning.
  int ns_ref, key_ref;
  uint8_t key_len;
  char key[QM_KVPAIR_NAME_LEN];
  char ns[QM_KVPAIR_NAME_LEN];
  UT_hash_handle hh;
};

struct kv_events_state {
  sdkb::kv_log events;  // Core, pending updates
  kv_ns_entry *table;   // namespace entries (loop thread only)
  // The entry of the last token delivered: a backlog mostly repeats one namespace, and an
  // entry's removal forgets it.
  uintptr_t last_token;
  kv_ns_entry *last_entry;
  int caller_ref = LUA_NOREF;  // the function of kv_call_chunk (Lua kept in a C string)
};

kv_events_state g_pkvls;

constexpr const char *kv_mt = "qmkvint.proc";

// The update becomes ours (the SDK's contract): it is copied into the log and freed here,
// so that the loop thread never frees what an SDK thread's heap holds.
void _qm_prov_kvpair_update_cb(qm_kvpair *update, void *context) {
  if (!update) return;
  if (context) {
    size_t ns_len = strnlen(update->ns, sizeof update->ns);
    size_t key_len = strnlen(update->key, sizeof update->key);
    uint32_t len = update->len < QM_KVPAIR_VALUE_LEN ? update->len : QM_KVPAIR_VALUE_LEN;
    g_pkvls.events.push(reinterpret_cast<uintptr_t>(context), update, ns_len, key_len, len);
  }
  free(update);
}

void kv_unlink(kv_listener *h) {
  h->entry->listeners.remove(&h->link);
  h->entry = nullptr;
}

void *kv_context(const kv_ns_entry *e) { return reinterpret_cast<void *>(e->core->token); }

// The entry goes at once: a late or refused deregistration leaves the SDK calling with the
// entry's token, whose updates are dropped on delivery (the token names no entry any more).
void kv_remove_entry(lua_State *L, kv_ns_entry *e) {
  sdkb::unref(L, e->ns_ref);
  sdkb::unref(L, e->key_ref);
  bool kept = false;
  if (e->registered) {
    kept = qm_prov_kvpair_deregister_update_callback(_qm_prov_kvpair_update_cb, kv_context(e),
                                                     e->ns) != QM_STATUS_OK;
    e->registered = 0;
  }
  // Updates of this namespace still queued or in the batch being delivered go with it.
  g_pkvls.events.purge(e->core->token);
  e->listeners.abandon();
  HASH_DEL(g_pkvls.table, e);
  if (g_pkvls.last_entry == e) {
    g_pkvls.last_token = 0;
    g_pkvls.last_entry = nullptr;
  }
  sdkb::give_back(e->core, kept);
  free(e);
}

// The name is the binding's first design, when the log had a wake-up handle of its own to
// destroy: now it closes the log once no namespace is left (the Core stays, module-wide).
void _qm_check_destroy_kv_events() {
  if (g_pkvls.events.is_open() && !g_pkvls.table) g_pkvls.events.close();
}

// Calls a listener with its update table. Built in Lua, the table is a copy of a template
// whose keys are hashed already, which costs far less than a new table filled from C.
constexpr const char kv_call_chunk[] =
    "return function(fn, ns, key, value)\n"
    "  local t = { ns = false, key = false, value = false }\n"
    "  t.ns, t.key, t.value = ns, key, value\n"
    "  return fn(t)\n"
    "end\n";

int push_kv_caller(lua_State *L) {
  sdkb::push_ref(L, g_pkvls.caller_ref);
  return 1;
}

// One update to every listener of its namespace that was started before it, in start
// order; each gets a table of its own, made by the caller function on the top at entry
// (push_kv_caller). The last step of the delivery is Lua: kv_call_chunk, above, builds the
// update table and calls the listener.
void deliver_kv_event(sdkb::Wakeup *w, const sdkb::kv_record &r) {
  lua_State *L = w->L;
  kv_ns_entry *e = g_pkvls.last_entry;
  if (r.token != g_pkvls.last_token) {
    e = static_cast<kv_ns_entry *>(sdkb::owner_of(r.token));
    if (!e) return;
    g_pkvls.last_token = r.token;
    g_pkvls.last_entry = e;
  }
  const char *t = r.text();
  if (r.ns_len == e->hh.keylen && memcmp(t, e->ns, r.ns_len) == 0)
    sdkb::push_ref(L, e->ns_ref);
  else
    lua_pushlstring(L, t, r.ns_len);
  const char *key = t + r.ns_len;
  if (r.key_len == e->key_len && memcmp(key, e->key, r.key_len) == 0) {
    sdkb::push_ref(L, e->key_ref);
  } else {
    lua_pushlstring(L, key, r.key_len);
    lua_pushvalue(L, -1);
    sdkb::set_ref(L, e->key_ref);
    memcpy(e->key, key, r.key_len);
    e->key_len = r.key_len;
  }
  lua_pushlstring(L, key + r.key_len, r.len);
  // r is not looked at again: the calls below may drop the block it lies in
  int base = lua_gettop(L) - 2;
  e->listeners.fan_out([&](sdkb::ListenerLink *l) {
    auto *h = reinterpret_cast<kv_listener *>(l);
    if (h->ref == LUA_NOREF) return;
    lua_pushvalue(L, base - 1);
    sdkb::push_ref(L, h->ref);
    for (int i = 0; i < 3; i++) lua_pushvalue(L, base + i);
    sdkb::call_lua(w, 4);
  });
  lua_settop(L, base - 1);
}

// The log's delivery, called by the module's hub with the module's one wake-up handle (the
// name is from when the log had an async handle of its own).
void _qm_kv_events_async_cb(uv_async_t *a) {
  g_pkvls.events.drain(a, deliver_kv_event, push_kv_caller);
}

// Copies text into a 64-byte field, cut at 64 bytes.
void put_name(char (&field)[QM_KVPAIR_NAME_LEN], const char *text, size_t len) {
  memcpy(field, text, len < sizeof field ? len : sizeof field);
}

// Namespace and key from arguments 1 and 2; may raise, so pair must own nothing yet.
void read_names(lua_State *L, qm_kvpair &pair) {
  size_t ns_len, key_len;
  const char *ns = check_name(L, 1, "namespace", &ns_len);
  const char *key = check_name(L, 2, "key", &key_len);
  put_name(pair.ns, ns, ns_len);
  put_name(pair.key, key, key_len);
}

}  // namespace

static int _qm_prov_kvpair_get(lua_State *L) {
  qm_kvpair request{};
  read_names(L, request);
  qm_kvpair *result = nullptr;
  int status = qm_prov_kvpair_get(&request, &result);
  if (status != QM_STATUS_OK || !result) {
    free(result);
    return push_qm_status(L, status != QM_STATUS_OK ? status : QM_STATUS_ERROR);
  }
  lua_pushnil(L);
  lua_pushlstring(L, reinterpret_cast<const char *>(result->value),
                  result->len < QM_KVPAIR_VALUE_LEN ? result->len : QM_KVPAIR_VALUE_LEN);
  free(result);
  return 2;
}

static int _qm_prov_kvpair_set(lua_State *L) {
  size_t ns_len, key_len, value_len;
  const char *ns = check_name(L, 1, "namespace", &ns_len);
  const char *key = check_name(L, 2, "key", &key_len);
  const char *value = luaL_checklstring(L, 3, &value_len);
  auto *pair = static_cast<qm_kvpair *>(calloc(1, sizeof(qm_kvpair)));
  if (!pair) return luaL_error(L, "not enough memory");
  put_name(pair->ns, ns, ns_len);
  put_name(pair->key, key, key_len);
  pair->len =
      static_cast<uint32_t>(value_len < QM_KVPAIR_VALUE_LEN ? value_len : QM_KVPAIR_VALUE_LEN);
  memcpy(pair->value, value, pair->len);
  int status = qm_prov_kvpair_set(pair);
  free(pair);
  return push_qm_status(L, status);
}

static int _qm_prov_kvpair_del(lua_State *L) {
  qm_kvpair pair{};
  read_names(L, pair);
  return push_qm_status(L, qm_prov_kvpair_del(&pair));
}

static int _qm_prov_kvpair_list(lua_State *L) {
  const char *ns = check_name(L, 1, "namespace");
  int count = 0;
  char *keys = nullptr;
  int status = qm_prov_kvpair_list(ns, &count, &keys);
  if (status != QM_STATUS_OK) {
    free(keys);
    return push_qm_status(L, status);
  }
  if (!keys) count = 0;
  lua_pushnil(L);
  lua_createtable(L, count > 0 ? count : 0, 0);
  for (int i = 0; i < count; i++) {
    lua_pushnstring(L, keys + static_cast<size_t>(i) * QM_KVPAIR_NAME_LEN, QM_KVPAIR_NAME_LEN);
    lua_rawseti(L, -2, i + 1);
  }
  free(keys);
  return 2;
}

// kvpairStopEvents, and the finaliser of its handles.
static int _qm_prov_kvpair_deregister_update_callback(lua_State *L) {
  luaL_checktype(L, 1, LUA_TUSERDATA);
  auto *h = static_cast<kv_listener *>(luaL_checkudata(L, 1, kv_mt));
  sdkb::unref(L, h->ref);
  kv_ns_entry *e = h->entry;
  if (!e) return 0;
  kv_unlink(h);
  if (!e->listeners.empty()) return 0;
  kv_remove_entry(L, e);
  _qm_check_destroy_kv_events();
  return 0;
}

static int _qm_prov_kvpair_register_update_callback(lua_State *L) {
  lua_settop(L, 2);
  luaL_checktype(L, 1, LUA_TSTRING);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  size_t len;
  const char *ns = lua_tolstring(L, 1, &len);
  // The SDK's field holds 63 bytes and a NUL: a longer namespace, or one with a NUL in it,
  // could not be deregistered or found again by the same text.
  luaL_argcheck(L, len < QM_KVPAIR_NAME_LEN, 1, "namespace must be shorter than 64 bytes");
  check_name(L, 1, "namespace");

  int ref = sdkb::ref_function(L, 2);
  lua_pushnil(L);
  auto *h = sdkb::new_handle<kv_listener>(L, kv_mt, _qm_prov_kvpair_deregister_update_callback);
  h->ref = ref;

  kv_ns_entry *e = nullptr;
  HASH_FIND(hh, g_pkvls.table, ns, len, e);
  if (!e) {
    e = static_cast<kv_ns_entry *>(calloc(1, sizeof(kv_ns_entry)));
    if (!e || !(e->core = sdkb::take_core())) abort();
    e->core->owner = e;
    memcpy(e->ns, ns, len);
    lua_pushvalue(L, 1);
    e->ns_ref = sdkb::ref_top(L);
    lua_pushliteral(L, "");
    e->key_ref = sdkb::ref_top(L);
    HASH_ADD_KEYPTR(hh, g_pkvls.table, e->ns, len, e);
  }
  h->entry = e;
  e->listeners.add(&h->link);

  if (!g_pkvls.events.is_open() && !g_pkvls.events.open(L, _qm_kv_events_async_cb))
    return luaL_error(L, "not enough memory");
  if (e->registered) return 2;
  int status =
      qm_prov_kvpair_register_update_callback(_qm_prov_kvpair_update_cb, kv_context(e), ns);
  if (status == QM_STATUS_OK) {
    e->registered = 1;
    return 2;
  }
  // Refused: the listener hears nothing and holds neither the entry nor the loop.
  sdkb::unref(L, h->ref);
  kv_unlink(h);
  if (e->listeners.empty()) kv_remove_entry(L, e);
  _qm_check_destroy_kv_events();
  lua_settop(L, -3);
  return push_qm_status(L, status);
}

// Teardown: every entry goes; handles are detached and keep their reference until
// collected. Updates still queued are not delivered.
static void _qm_prov_kvpair_update_cleanup(lua_State *L) {
  kv_ns_entry *e, *tmp;
  HASH_ITER(hh, g_pkvls.table, e, tmp) {
    while (sdkb::ListenerLink *l = e->listeners.head) kv_unlink(reinterpret_cast<kv_listener *>(l));
    kv_remove_entry(L, e);
  }
  _qm_check_destroy_kv_events();
}

// ---- entry and teardown ----

static const luaL_Reg R[] = {
    {"getSerialNumber", _qm_get_serial_number},
    {"getSlotList", _qm_get_slot_list},
    {"resetSystem", _qm_reset_system},
    {"resetPeripherals", _qm_reset_peripherals},
    {"provCheckUpdate", _qm_prov_check_update},
    {"provSetAutomatic", _qm_prov_set_automatic},
    {"kvpairGet", _qm_prov_kvpair_get},
    {"kvpairSet", _qm_prov_kvpair_set},
    {"kvpairDel", _qm_prov_kvpair_del},
    {"kvpairList", _qm_prov_kvpair_list},
    {"kvpairStartEvents", _qm_prov_kvpair_register_update_callback},
    {"kvpairStopEvents", _qm_prov_kvpair_deregister_update_callback},
    {"systemPowerDown", _qm_system_power_down},
    {"systemSetTimedWakeup", _qm_system_set_timed_wakeup},
    {nullptr, nullptr},
};

// Key-value events are the first to go at teardown; "time" has no place in the documented
// order and goes after "device", still before qm_deinit.
static void kvpair_free(lua_State *L) {
  _qm_prov_kvpair_update_cleanup(L);
  sdkb::unref(L, g_pkvls.caller_ref);
}
static void kvpair_init(lua_State *L) {
  if (luaL_loadbuffer(L, kv_call_chunk, sizeof kv_call_chunk - 1, "=sdkbind") != 0) lua_error(L);
  lua_call(L, 0, 1);
  g_pkvls.caller_ref = sdkb::ref_top(L);
}

// The areas, in the order in which their sub-tables are added; teardown runs their free
// functions by rank.
struct Area {
  void (*init)(lua_State *L);
  void (*free)(lua_State *L);
  int teardown_rank;
};
static const Area areas[] = {
    {kvpair_init, kvpair_free, 0},
    {qmlib_net_init, qmlib_net_free, 6},
    {qmlib_gps_init, qmlib_gps_free, 1},
    {qmlib_wlan_init, qmlib_wlan_free, 2},
    {qmlib_wwan_init, qmlib_wwan_free, 3},
    {qmlib_sms_init, qmlib_sms_free, 4},
    {qmlib_ui_init, qmlib_ui_free, 5},
    {qmlib_hal_init, qmlib_hal_free, 7},
    {qmlib_upgrade_init, qmlib_upgrade_free, 8},
    {qmlib_device_init, qmlib_device_free, 9},
    {qmlib_time_init, qmlib_time_free, 10},
};
constexpr int n_areas = sizeof areas / sizeof areas[0];

// One module state per process: the SDK and the bridges are process-wide.
static uv_mutex_t open_mutex;
static uv_once_t open_once = UV_ONCE_INIT;
static lua_State *open_state;
static void init_open_mutex() { uv_mutex_init(&open_mutex); }

// The host's context of the module's state, looked up once: luv finds it by name in the
// registry, which costs more than the rest of a worker request's completion.
static luv_ctx_t *open_ctx;
luv_ctx_t *sdkb::context(lua_State *L) { return open_ctx ? open_ctx : luv_context(L); }
static int open_handler = LUA_NOREF;
int sdkb::report_handler(lua_State *L) {
  return open_handler != LUA_NOREF ? open_handler : gw::report_handler(L);
}

// The anchor's one byte records that teardown ran: a finaliser can also be called by hand,
// with any value, and the SDK must be de-initialised once.
static int qmlib_free(lua_State *L) {
  if (!sdkb::is_handle(L, 1, "qmlib.proc")) return 0;
  auto *done = static_cast<unsigned char *>(lua_touserdata(L, 1));
  if (*done) return 0;
  *done = 1;
  live_opening = 0;
  for (int rank = 0; rank < n_areas; rank++)
    for (const Area &a : areas)
      if (a.teardown_rank == rank) a.free(L);
  sdkb::stop_workers();
  qm_deinit();
  sdkb::end_bridges();
  open_ctx = nullptr;
  open_handler = LUA_NOREF;
  uv_mutex_lock(&open_mutex);
  open_state = nullptr;
  uv_mutex_unlock(&open_mutex);
  return 0;
}

extern "C" __attribute__((visibility("default"))) int luaopen_sdkbind(lua_State *L) {
  gw::pin_module(reinterpret_cast<const void *>(&luaopen_sdkbind));
  uv_once(&open_once, init_open_mutex);
  int handler = gw::report_handler(L);  // may raise: before anything is held
  uv_mutex_lock(&open_mutex);
  lua_State *owner = open_state;
  bool opened = !owner && qm_init("luvitririv") == QM_STATUS_OK;
  if (opened) open_state = luv_state(L);
  uv_mutex_unlock(&open_mutex);
  if (owner)
    return luaL_error(L, owner == luv_state(L) ? "sdkbind is already open in this Lua state"
                                               : "sdkbind is already open in another Lua state");
  if (!opened) return luaL_error(L, "qm_init failed");
  open_ctx = luv_context(L);
  open_handler = handler;
  // Wraps at 2^32 openings to 1, never to 0 (closed).
  live_opening = ++openings ? openings : ++openings;
  memset(static_cast<void *>(&g_pkvls), 0, sizeof g_pkvls);
  sdkb::start_workers();

  lua_createtable(L, 0, 14);
  qmlib_register(L, R);
  for (const Area &a : areas) a.init(L);

  lua_pushstring(L, "gcdummy");
  *static_cast<unsigned char *>(lua_newuserdata(L, 1)) = 0;
  if (luaL_newmetatable(L, "qmlib.proc")) {
    lua_pushstring(L, "qmlib.proc");
    lua_setfield(L, -2, "__name");
    lua_pushcfunction(L, gw::handle_tostring);
    lua_setfield(L, -2, "__tostring");
  }
  lua_pushcfunction(L, qmlib_free);
  lua_setfield(L, -2, "__gc");
  lua_setmetatable(L, -2);
  lua_rawset(L, -3);
  return 1;
}
