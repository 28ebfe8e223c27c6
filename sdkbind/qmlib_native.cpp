// The sdkbind module: entry, registration, status results, teardown and system control.
#include "qmlib_native.hpp"

#include <climits>
#include <cstdlib>

#include <dlfcn.h>
#include <uthash.h>

namespace {

const char *const status_names[] = {
    nullptr,
    "QM_STATUS_ERROR",
    "QM_STATUS_RESOURCE_BUSY",
    "QM_STATUS_INVALID_PARAMETER",
    "QM_STATUS_RESOURCE_UNAVAILABLE",
};

const char *const slot_kinds[] = {"bootloader", "firmware", "cust_config",
                                  "devimage",   "dev_config", "key"};

const char *const pdopts[] = {"none", "ignition", "timedwait", "igntwait", nullptr};

}  // namespace

int push_qm_status(lua_State *L, int status) {
  if (status == QM_STATUS_OK) {
    lua_pushnil(L);
    return 1;
  }
  lua_pushboolean(L, 1);
  lua_pushstring(L, status > 0 && status <= QM_STATUS_RESOURCE_UNAVAILABLE
                        ? status_names[status]
                        : "UNKNOWN_ERROR");
  return 2;
}

void free_uv_handle(uv_handle_t *handle) { free(handle); }

// ---- the crossing to Lua (qmlib_bridge.hpp) ----

namespace qm {

namespace {

// Runs the function with its arguments and turns an error into the report text, inside the
// host's protected call so that the policy sees that text. Stack: format, function, args.
int report_call(lua_State *L) {
  const char *format = static_cast<const char *>(lua_touserdata(L, 1));
  lua_remove(L, 1);
  if (lua_pcall(L, lua_gettop(L) - 1, 0, 0) != 0) {
    const char *msg = lua_tostring(L, -1);
    if (!msg) msg = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, -1));
    lua_pushfstring(L, format, msg);
    return lua_error(L);
  }
  return 0;
}

}  // namespace

void call_lua(luv_ctx_t *ctx, lua_State *L, int nargs, const char *report) {
  if (report) {
    lua_pushcfunction(L, report_call);
    lua_insert(L, -(nargs + 2));
    lua_pushlightuserdata(L, const_cast<char *>(report));
    lua_insert(L, -(nargs + 2));
    nargs += 2;
  }
  ctx->cb_pcall(L, nargs, 0, 0);
}

Wakeup *open_wakeup(lua_State *L, void *owner, uv_async_cb cb) {
  auto *w = static_cast<Wakeup *>(calloc(1, sizeof(Wakeup)));
  if (!w) return nullptr;
  if (uv_async_init(luv_loop(L), &w->async, cb) != 0) {
    free(w);
    return nullptr;
  }
  w->async.data = owner;
  w->L = luv_state(L);
  w->ctx = luv_context(L);
  return w;
}

void close_wakeup(Wakeup *w) {
  w->async.data = nullptr;
  uv_close(reinterpret_cast<uv_handle_t *>(&w->async), free_uv_handle);
}

bool is_handle(lua_State *L, int idx, const char *mt) {
  if (lua_type(L, idx) != LUA_TUSERDATA || !lua_getmetatable(L, idx)) return false;
  luaL_getmetatable(L, mt);
  bool same = lua_rawequal(L, -1, -2);
  lua_pop(L, 2);
  return same;
}

}  // namespace qm

void qmlib_register(lua_State *L, const luaL_Reg *r) {
  luaL_checkstack(L, 21, "too many upvalues");
  for (; r->name; r++) {
    lua_pushstring(L, r->name);
    lua_pushcclosure(L, r->func, 0);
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
  const char *requester = luaL_optstring(L, 1, "tarnwick");
  auto code = static_cast<uint8_t>(luaL_optinteger(L, 2, 0));
  return push_qm_status(L, qm_reset_system(code, requester));
}

static int _qm_reset_peripherals(lua_State *L) {
  return push_qm_status(L, qm_reset_peripherals());
}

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
  return push_qm_status(L, qm_system_set_timed_wakeup(static_cast<int32_t>(lua_tointeger(L, 1))));
}

// ---- provisioning key-value store ----

namespace {

struct kv_ns_entry;

// The content of a "qmkvint.proc" handle.
struct kv_listener {
  int ref;          // LUA_NOREF once stopped
  unsigned ticket;  // start order: an update reaches only listeners started before it
  kv_ns_entry *entry;  // NULL once stopped or detached by teardown
  kv_listener *next, *prev;
};

struct kv_ns_entry {
  int registered;
  int listeners;
  kv_listener *head, *tail;
  char ns[QM_KVPAIR_NAME_LEN];
  UT_hash_handle hh;
};

struct kv_event {
  qm_kvpair *update;  // handed over by the SDK; freed once its values are on the Lua stack
  kv_ns_entry *entry;
};

// A delivery walking an entry's listeners. Unlinking a listener or removing the entry fixes
// up every walk in progress, so a Lua function may stop, collect or start any listener.
struct kv_walk {
  kv_walk *up;
  kv_ns_entry *entry;  // NULL once the entry is gone
  kv_listener *next;
};

struct kv_events_state {
  qm::SharedQueue<kv_event> events;  // mutex, wake-up handle, event queue
  kv_ns_entry *table;                // namespace entries (loop thread only)
  unsigned tickets;
  kv_walk *walks;
};

kv_events_state g_pkvls;

constexpr const char *kv_mt = "qmkvint.proc";

void drop_kv_event(kv_event &ev) { free(ev.update); }

void _qm_prov_kvpair_update_cb(qm_kvpair *update, void *context) {
  if (!update) return;
  if (!context || !g_pkvls.events.push(kv_event{update, static_cast<kv_ns_entry *>(context)}))
    free(update);
}

void kv_unlink(kv_listener *h) {
  kv_ns_entry *e = h->entry;
  for (kv_walk *w = g_pkvls.walks; w; w = w->up)
    if (w->next == h) w->next = h->next;
  (h->prev ? h->prev->next : e->head) = h->next;
  (h->next ? h->next->prev : e->tail) = h->prev;
  h->next = h->prev = nullptr;
  h->entry = nullptr;
  e->listeners--;
}

void kv_remove_entry(kv_ns_entry *e) {
  if (e->registered) {
    qm_prov_kvpair_deregister_update_callback(_qm_prov_kvpair_update_cb, e, e->ns);
    e->registered = 0;
  }
  // Updates of this namespace still queued or in the batch being delivered go with it.
  g_pkvls.events.purge([e](const kv_event &ev) { return ev.entry == e; }, drop_kv_event);
  for (kv_walk *w = g_pkvls.walks; w; w = w->up)
    if (w->entry == e) {
      w->entry = nullptr;
      w->next = nullptr;
    }
  HASH_DEL(g_pkvls.table, e);
  free(e);
}

void _qm_check_destroy_kv_events() {
  if (g_pkvls.events.is_open() && !g_pkvls.table) g_pkvls.events.close(drop_kv_event);
}

// The field names of the update tables, pushed once per batch rather than interned for
// every field of every table.
int push_kv_names(lua_State *L) {
  lua_pushliteral(L, "ns");
  lua_pushliteral(L, "key");
  lua_pushliteral(L, "value");
  return 3;
}

// One update to every listener of its namespace that was started before it, in start
// order; each gets a table of its own. The field names are the three values below the top
// at entry (push_kv_names).
void deliver_kv_event(qm::Wakeup *w, const kv_event &ev) {
  lua_State *L = w->L;
  qm_kvpair *p = ev.update;
  lua_pushnstring(L, p->ns, sizeof p->ns);
  lua_pushnstring(L, p->key, sizeof p->key);
  lua_pushlstring(L, reinterpret_cast<const char *>(p->value),
                  p->len < QM_KVPAIR_VALUE_LEN ? p->len : QM_KVPAIR_VALUE_LEN);
  free(p);
  int base = lua_gettop(L) - 2;
  kv_walk walk{g_pkvls.walks, ev.entry, ev.entry->head};
  g_pkvls.walks = &walk;
  unsigned limit = g_pkvls.tickets;
  while (kv_listener *h = walk.next) {
    walk.next = h->next;
    if (h->ticket > limit) break;
    if (h->ref == LUA_NOREF) continue;
    qm::push_ref(L, h->ref);
    lua_createtable(L, 0, 3);
    for (int i = 0; i < 3; i++) {
      lua_pushvalue(L, base - 3 + i);
      lua_pushvalue(L, base + i);
      lua_rawset(L, -3);
    }
    qm::call_lua(w, 1);
  }
  g_pkvls.walks = walk.up;
  lua_settop(L, base - 1);
}

void _qm_kv_events_async_cb(uv_async_t *a) {
  g_pkvls.events.drain(a, deliver_kv_event, push_kv_names);
}

// Copies text into a 64-byte field, cut at 64 bytes.
void put_name(char (&field)[QM_KVPAIR_NAME_LEN], const char *text, size_t len) {
  memcpy(field, text, len < sizeof field ? len : sizeof field);
}

// Namespace and key from arguments 1 and 2; may raise, so pair must own nothing yet.
void read_names(lua_State *L, qm_kvpair &pair) {
  size_t ns_len, key_len;
  const char *ns = luaL_checklstring(L, 1, &ns_len);
  const char *key = luaL_checklstring(L, 2, &key_len);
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
  const char *ns = luaL_checklstring(L, 1, &ns_len);
  const char *key = luaL_checklstring(L, 2, &key_len);
  const char *value = luaL_checklstring(L, 3, &value_len);
  auto *pair = static_cast<qm_kvpair *>(calloc(1, sizeof(qm_kvpair)));
  if (!pair) return luaL_error(L, "not enough memory");
  put_name(pair->ns, ns, ns_len);
  put_name(pair->key, key, key_len);
  pair->len = static_cast<uint32_t>(value_len < QM_KVPAIR_VALUE_LEN ? value_len
                                                                     : QM_KVPAIR_VALUE_LEN);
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
  const char *ns = luaL_checkstring(L, 1);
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
  qm::unref(L, h->ref);
  kv_ns_entry *e = h->entry;
  if (!e) return 0;
  kv_unlink(h);
  if (e->listeners > 0) return 0;
  kv_remove_entry(e);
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
  luaL_argcheck(L, strlen(ns) == len, 1, "namespace must not contain NUL");

  int ref = qm::ref_function(L, 2);
  lua_pushnil(L);
  auto *h = qm::new_handle<kv_listener>(L, kv_mt, _qm_prov_kvpair_deregister_update_callback);
  h->ref = ref;

  kv_ns_entry *e = nullptr;
  HASH_FIND(hh, g_pkvls.table, ns, len, e);
  if (!e) {
    e = static_cast<kv_ns_entry *>(calloc(1, sizeof(kv_ns_entry)));
    if (!e) abort();
    memcpy(e->ns, ns, len);
    HASH_ADD_KEYPTR(hh, g_pkvls.table, e->ns, len, e);
  }
  h->entry = e;
  h->ticket = ++g_pkvls.tickets;
  h->prev = e->tail;
  (e->tail ? e->tail->next : e->head) = h;
  e->tail = h;
  e->listeners++;

  if (!g_pkvls.events.is_open() && !g_pkvls.events.open(L, _qm_kv_events_async_cb))
    return luaL_error(L, "not enough memory");
  if (e->registered) return 2;
  int status = qm_prov_kvpair_register_update_callback(_qm_prov_kvpair_update_cb, e, ns);
  if (status == QM_STATUS_OK) {
    e->registered = 1;
    return 2;
  }
  lua_settop(L, -3);
  return push_qm_status(L, status);
}

// Teardown: every entry goes; handles are detached and keep their reference until
// collected. Updates still queued are not delivered.
static void _qm_prov_kvpair_update_cleanup() {
  kv_ns_entry *e, *tmp;
  HASH_ITER(hh, g_pkvls.table, e, tmp) {
    while (kv_listener *h = e->head) kv_unlink(h);
    kv_remove_entry(e);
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

// The anchor's one byte records that teardown ran: a finaliser can also be called by hand,
// with any value, and the SDK must be de-initialised once.
static int qmlib_free(lua_State *L) {
  if (!qm::is_handle(L, 1, "qmlib.proc")) return 0;
  auto *done = static_cast<unsigned char *>(lua_touserdata(L, 1));
  if (*done) return 0;
  *done = 1;
  _qm_prov_kvpair_update_cleanup();
  qmlib_gps_free(L);
  qmlib_wlan_free(L);
  qmlib_wwan_free(L);
  qmlib_sms_free(L);
  qmlib_ui_free(L);
  qmlib_net_free(L);
  qmlib_hal_free(L);
  qmlib_upgrade_free(L);
  qmlib_device_free(L);
  qm_deinit();
  return 0;
}

// Lua unloads a C module when its state closes, before luv's loop is collected; the close
// callbacks of wake-up handles closed by the last finalisers must still find their code.
static void pin_module() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void *>(&pin_module), &info) && info.dli_fname)
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

extern "C" __attribute__((visibility("default"))) int luaopen_sdkbind(lua_State *L) {
  pin_module();
  memset(static_cast<void *>(&g_pkvls), 0, sizeof g_pkvls);
  if (qm_init("luvitririv") != QM_STATUS_OK) return luaL_error(L, "qm_init failed");

  lua_createtable(L, 0, 14);
  qmlib_register(L, R);
  qmlib_net_init(L);
  qmlib_gps_init(L);
  qmlib_wlan_init(L);
  qmlib_wwan_init(L);
  qmlib_sms_init(L);
  qmlib_ui_init(L);
  qmlib_hal_init(L);
  qmlib_upgrade_init(L);
  qmlib_device_init(L);
  qmlib_time_init(L);

  lua_pushstring(L, "gcdummy");
  *static_cast<unsigned char *>(lua_newuserdata(L, 1)) = 0;
  if (luaL_newmetatable(L, "qmlib.proc")) {
    lua_pushstring(L, "qmlib.proc");
    lua_setfield(L, -2, "__name");
  }
  lua_pushcfunction(L, qmlib_free);
  lua_setfield(L, -2, "__gc");
  lua_setmetatable(L, -2);
  lua_rawset(L, -3);
  return 1;
}
