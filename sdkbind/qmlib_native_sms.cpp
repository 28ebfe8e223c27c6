// sdkbind "sms": SMS: send, receive, service centre and the PDU codec.
#include "qmlib_native.hpp"

#include <libsms.h>

#include <cstdint>
#include <cstdlib>

namespace {

constexpr const char *sms_mt = "qmsms.proc";

// ---- send ----

struct send_req {
  sdkb::WorkHead head;
  char *name;
  size_t length;  // at most 65535, checked before the request is made
  void *pdu;
  static constexpr bool ordered = true;
  static int work(send_req *r) {
    return qm_sms_send(r->name, static_cast<uint16_t>(r->length), r->pdu);
  }
  static void release(send_req *r) { free(r->pdu); }
};

// ---- receive: a queue in the handle, linking the callback's own copies ----

struct sms_rx_elem {
  sms_rx_elem *next;
  char name[33];
  size_t length;
  char data[];
};

// The handle keeps, beside its bridge, the whole device name the registration was made with,
// so that the deregistration names it too.
struct sms_receiver {
  using Container = sdkb::LinkedQueue<sms_rx_elem>;
  sdkb::Bridge bridge;
  int device_ref;
  const char *device;
};

void drop_elem(sms_rx_elem *e) { free(e); }

int push_elem(lua_State *L, sms_rx_elem *e) {
  lua_pushnstring(L, e->name, sizeof e->name);
  lua_pushlstring(L, e->data, e->length);
  free(e);
  return 2;
}

// The SDK's arguments are checked rather than trusted: a negative length, data missing
// for a nonzero length or no context is no message; the name is kept to 32 characters.
void _qm_sms_receive_cb(const char *name, int length, const void *pdu, void *context) {
  if (!context || length < 0 || (!pdu && length > 0)) return;
  size_t n = static_cast<size_t>(length);
  auto *e = static_cast<sms_rx_elem *>(malloc(sizeof(sms_rx_elem) + n));
  if (!e) return;
  size_t name_len = name ? strnlen(name, 32) : 0;
  memset(e->name, 0, sizeof e->name);
  if (name_len) memcpy(e->name, name, name_len);
  e->length = n;
  if (n) memcpy(e->data, pdu, n);
  if (!sdkb::queue_listener_push<sms_rx_elem>(context, e)) free(e);
}

bool queue_empty(sms_receiver *h) {
  sdkb::Lock g(h->bridge.core->mutex);
  return sdkb::container(h).idle();
}

// A stopped receiver holds the loop open only until what was queued before the stop has
// been delivered.
void release_when_drained(sms_receiver *h) {
  if (!h->bridge.registered && h->bridge.core && queue_empty(h)) sdkb::release_loop(h->bridge);
}

void _qm_sms_receive_dequeue(sdkb::Wakeup *w, sdkb::Core *c) {
  sdkb::queue_deliver<sms_rx_elem, push_elem, drop_elem>(w, c);
  if (auto *h = static_cast<sms_receiver *>(c->owner)) release_when_drained(h);
}

int deregister_sms(sms_receiver *h) {
  return qm_sms_deregister_new_sms(h->device, _qm_sms_receive_cb, sdkb::sdk_context(h));
}

void drop_queue(sms_receiver *h) { sdkb::container(h).clear(drop_elem); }

int _qm_sms_receive_free(lua_State *L) {
  if (!sdkb::is_handle(L, 1, sms_mt)) return 0;
  auto *h = static_cast<sms_receiver *>(lua_touserdata(L, 1));
  sdkb::finalise_listener<sms_receiver, deregister_sms, drop_queue>(L, sms_mt);
  if (h->device_ref != LUA_NOREF) {
    sdkb::unref(L, h->device_ref);
    h->device = nullptr;
  }
  return 0;
}

}  // namespace

static int _qm_sms_send(lua_State *L) {
  const char *device = check_name(L, 1, "device name");
  size_t length;
  const char *pdu = luaL_checklstring(L, 2, &length);
  luaL_checktype(L, 3, LUA_TFUNCTION);
  // The SDK takes a 16-bit length: a longer PDU would go out cut.
  if (length > 65535) return luaL_argerror(L, 2, "PDU longer than 65535 bytes");
  auto *r = sdkb::new_named_request<send_req>(L, 3, device);
  r->pdu = malloc(length ? length : 1);
  if (!r->pdu) {
    sdkb::release_request(L, r);
    return luaL_error(L, "not enough memory");
  }
  memcpy(r->pdu, pdu, length);
  r->length = length;
  return sdkb::queue_request(L, r, sdkb::required_fn);
}

static int _qm_sms_receive(lua_State *L) {
  check_name(L, 1, "device name");
  luaL_checktype(L, 2, LUA_TFUNCTION);
  auto *h =
      sdkb::new_listener<sms_receiver>(L, 2, sms_mt, _qm_sms_receive_free, _qm_sms_receive_dequeue);
  h->device_ref = LUA_NOREF;
  h->device = lua_tostring(L, 1);
  h->device_ref = sdkb::ref_function(L, 1);  // keeps the name's text alive with the handle
  return sdkb::listener_result(
      L, h->bridge, qm_sms_register_new_sms(h->device, _qm_sms_receive_cb, sdkb::sdk_context(h)));
}

static int _qm_sms_stop_receive(lua_State *L) {
  auto *h = static_cast<sms_receiver *>(luaL_checkudata(L, 1, sms_mt));
  if (h->bridge.registered) {
    deregister_sms(h);
    h->bridge.registered = 0;
    release_when_drained(h);
  }
  return 0;
}

static int _qm_sms_get_smsc(lua_State *L) {
  const char *device = check_name(L, 1, "device name");
  char *smsc = nullptr;
  int status = qm_sms_get_smsc(device, &smsc);
  int n;
  if (status == QM_STATUS_OK) {
    lua_pushnil(L);
    lua_pushstring(L, smsc);
    n = 2;
  } else {
    n = push_qm_status(L, status);
  }
  free(smsc);
  return n;
}

static int _qm_sms_set_smsc(lua_State *L) {
  const char *device = check_name(L, 1, "device name");
  const char *smsc = check_name(L, 2, "smsc");
  return push_qm_status(L, qm_sms_set_smsc(device, smsc));
}

// ---- PDU codec ----

// Reference numbers of messages created without an "id", one sequence per kind of message.
static uint8_t id_pdu;
static uint8_t id_cdma;

// Pushes the option under key when it is set; nil counts as absent, any other type than
// the required one raises.
static bool _sms_option(lua_State *L, int opts, const char *key, int type) {
  lua_getfield(L, opts, key);
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    return false;
  }
  if (lua_type(L, -1) != type)
    luaL_error(L, "option table key %s is expected to be a %s", key, lua_typename(L, type));
  return true;
}

// The codec takes C strings: a string holding a NUL would reach it cut short.
static bool _sms_whole(const char *s, size_t len) { return strlen(s) == len; }

struct sms_options {
  const char *smsc;
  size_t smsc_len;
  uint8_t id;
  int flash;
  int force_ucs2;
};

// Only a table on top of the stack is an options table. An absent "id" takes the counter's
// value as soon as it is read, so a later bad option still uses the value up.
static sms_options _sms_read_options(lua_State *L, bool with_smsc, uint8_t &counter) {
  sms_options o{nullptr, 0, 0, 0, 0};
  int opts = lua_gettop(L);
  if (!lua_istable(L, opts)) {
    o.id = counter++;
    return o;
  }
  // The text stays on the stack until the codec has returned: an __index function may
  // have made it, and nothing else need hold it while later options run Lua code.
  if (with_smsc && _sms_option(L, opts, "smsc", LUA_TSTRING))
    o.smsc = lua_tolstring(L, -1, &o.smsc_len);
  if (_sms_option(L, opts, "id", LUA_TNUMBER)) {
    o.id = static_cast<uint8_t>(exact_int32(L, -1) & 0xFF);
    lua_pop(L, 1);
  } else {
    o.id = counter++;
  }
  if (_sms_option(L, opts, "flash", LUA_TNUMBER)) {
    o.flash = exact_int32(L, -1);
    lua_pop(L, 1);
  }
  if (_sms_option(L, opts, "force_ucs2", LUA_TNUMBER)) {
    o.force_ucs2 = exact_int32(L, -1);
    lua_pop(L, 1);
  }
  return o;
}

static int _sms_cdma_create(lua_State *L) {
  size_t first_len, second_len;
  const char *first = luaL_checklstring(L, 1, &first_len);
  const char *second = luaL_checklstring(L, 2, &second_len);
  sms_options o = _sms_read_options(L, false, id_cdma);
  if (!_sms_whole(first, first_len) || !_sms_whole(second, second_len)) return 0;
  char *pdu = nullptr;
  int length = sms_cdma_create(first, second, o.id, o.flash, o.force_ucs2, &pdu);
  if (length <= 0) {
    free(pdu);
    return 0;
  }
  lua_pushlstring(L, pdu, static_cast<size_t>(length));
  free(pdu);
  return 1;
}

static int _sms_pdu_create(lua_State *L) {
  size_t first_len, second_len;
  const char *first = luaL_checklstring(L, 1, &first_len);
  const char *second = luaL_checklstring(L, 2, &second_len);
  sms_options o = _sms_read_options(L, true, id_pdu);
  if (!_sms_whole(first, first_len) || !_sms_whole(second, second_len) ||
      (o.smsc && !_sms_whole(o.smsc, o.smsc_len)))
    return 0;
  sms_pdu_list *list = sms_pdu_create(first, second, o.smsc, o.id, o.flash, o.force_ucs2);
  if (!list) return 0;
  lua_createtable(L, list->count, 0);
  for (int i = 0; i < list->count; ++i) {
    const sms_pdu &p = list->pdu[i];
    lua_pushlstring(L, reinterpret_cast<const char *>(p.data),
                    p.length > 0 ? static_cast<size_t>(p.length) : 0);
    lua_rawseti(L, -2, i + 1);
    free(p.data);
  }
  free(list);
  return 1;
}

// A PDU the codec cannot read is reported like an unsupported one, with the reason.
static int _sms_push_undecodable(lua_State *L, const char *kind, int code) {
  lua_pushboolean(L, 1);
  lua_pushfstring(L, "cannot decode %s: %s", kind, sms_strerror(code));
  return 2;
}

static int _sms_cdma_parse(lua_State *L) {
  size_t length;
  const char *pdu = luaL_checklstring(L, 1, &length);
  sms_cdma_info *info = cdma_pdu_parse(pdu, length);
  if (!info) return _sms_push_undecodable(L, "CDMA PDU", sms_last_error());
  if (info->coding != 2) {
    int coding = info->coding;
    free(info);
    lua_pushboolean(L, 1);
    lua_pushfstring(L, "unsupported alphabet or class %d", coding);
    return 2;
  }
  lua_pushnil(L);
  lua_createtable(L, 0, 8);
  set_nstring(L, "sender", info->sender, sizeof info->sender);
  set_nstring(L, "date", info->date, sizeof info->date);
  set_nstring(L, "time", info->time, sizeof info->time);
  lua_pushstring(L, info->text);
  lua_setfield(L, -2, "text");
  set_integer(L, "part_count", info->part_count);
  set_integer(L, "part_index", info->part_index);
  set_integer(L, "part_refno", info->part_refno);
  set_integer(L, "coding", info->coding);
  free(info);
  return 2;
}

static int _sms_pdu_parse(lua_State *L) {
  static const char digits[] = "0123456789abcdef";
  size_t length;
  const auto *pdu = reinterpret_cast<const unsigned char *>(luaL_checklstring(L, 1, &length));
  char *hex = static_cast<char *>(malloc(2 * length + 1));
  if (!hex) return luaL_error(L, "not enough memory");
  for (size_t i = 0; i < length; ++i) {
    hex[2 * i] = digits[pdu[i] >> 4];
    hex[2 * i + 1] = digits[pdu[i] & 15];
  }
  hex[2 * length] = '\0';
  sms_pdu_info info;
  int rc = sms_pdu_parse(&info, hex);
  free(hex);
  if (rc != SMS_OK) return _sms_push_undecodable(L, "PDU", rc);
  if (info.coding >= 3 && info.coding <= 6) {
    lua_pushboolean(L, 1);
    lua_pushnstring(L, info.sender, sizeof info.sender);
    lua_pushfstring(L, "unsupported alphabet or class %d from %s", static_cast<int>(info.coding),
                    lua_tostring(L, -1));
    lua_remove(L, -2);
    return 2;
  }
  lua_pushnil(L);
  lua_createtable(L, 0, 11);
  set_nstring(L, "service_center", info.service_center, sizeof info.service_center);
  set_nstring(L, "sender", info.sender, sizeof info.sender);
  set_nstring(L, "date", info.date, sizeof info.date);
  set_nstring(L, "time", info.time, sizeof info.time);
  set_nstring(L, "text", info.text, sizeof info.text);
  set_integer(L, "part_count", info.part_count);
  set_integer(L, "part_index", info.part_index);
  set_integer(L, "part_refno", info.part_refno);
  set_integer(L, "mti", info.mti);
  set_integer(L, "tp_pid", info.tp_pid);
  set_integer(L, "coding", info.coding);
  return 2;
}

static const luaL_Reg R[] = {
    {"send", _qm_sms_send},
    {"receive", _qm_sms_receive},
    {"stopReceive", _qm_sms_stop_receive},
    {"cdmaCreate", _sms_cdma_create},
    {"pduCreate", _sms_pdu_create},
    {"cdmaParse", _sms_cdma_parse},
    {"pduParse", _sms_pdu_parse},
    {"setSmsc", _qm_sms_set_smsc},
    {"getSmsc", _qm_sms_get_smsc},
    {nullptr, nullptr},
};

void qmlib_sms_init(lua_State *L) { qmlib_add_subtable(L, "sms", R, 9); }

void qmlib_sms_free(lua_State *L) {
  sdkb::withdraw_listeners<sms_receiver, deregister_sms, drop_queue>(L, sms_mt);
}
