// require "ririv_sim": reset, fail, calls, clear_calls, configure, emit and what the
// areas add.
#include "sim_console.hpp"
#include "sim_lua.hpp"
#include "sim_control.hpp"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace simlua {
namespace {

// One table per kind of registration: an emit handler has the type of a plain function,
// and must not become a function of the module (nor a function an event).
enum Kind { ConfigureKind, EmitKind, FunctionKind };
// The map is a function-local static, built on first use, so static registration objects in other
// files can fill it in whatever order their constructors run.
template <Kind K, class Fn>
std::map<std::string, Fn, std::less<>> &table() {
  static std::map<std::string, Fn, std::less<>> t;
  return t;
}
auto &configure_table() { return table<ConfigureKind, ConfigureFn>(); }
auto &emit_table() { return table<EmitKind, EmitFn>(); }
auto &function_table() { return table<FunctionKind, lua_CFunction>(); }

// Leaves exactly one value on the stack, calling itself for nested fields. A nil field of a record
// leaves no key; a nil in a list leaves a hole at its index.
void push_value(lua_State *L, const sim::Value &v) {
  switch (v.kind) {
    case sim::Value::Nil: lua_pushnil(L); break;
    case sim::Value::Int: gw::push_int64(L, v.i); break;
    case sim::Value::Bool: lua_pushboolean(L, v.i != 0); break;
    case sim::Value::Str: lua_pushlstring(L, v.s.data(), v.s.size()); break;
    case sim::Value::Record:
      lua_createtable(L, 0, static_cast<int>(v.fields.size()));
      for (auto &[k, f] : v.fields) {
        push_value(L, f);
        lua_setfield(L, -2, k.c_str());
      }
      break;
    case sim::Value::List: {
      lua_createtable(L, static_cast<int>(v.fields.size()), 0);
      int i = 0;
      for (auto &kv : v.fields) {
        push_value(L, kv.second);
        lua_rawseti(L, -2, ++i);
      }
      break;
    }
  }
}

// Every function of the module runs through here: what a reader threw is raised as a Lua
// error once the frames that threw it, and their C++ objects, are gone.
int guarded(lua_State *L) {
  auto fn = reinterpret_cast<lua_CFunction>(lua_touserdata(L, lua_upvalueindex(1)));
  // Copied out of the handler, so that luaL_error's jump leaves from a frame with no live
  // exception.
  Raise r;
  try {
    return fn(L);
  } catch (const Raise &e) {
    r = e;
  }
  // An arg of 0 means that the error belongs to no single argument.
  if (r.arg != 0) return luaL_argerror(L, r.arg, r.msg);
  return luaL_error(L, "%s", r.msg);
}

// The function travels as light userdata in upvalue 1, where guarded looks for it.
void push_guarded(lua_State *L, lua_CFunction fn) {
  lua_pushlightuserdata(L, reinterpret_cast<void *>(fn));
  lua_pushcclosure(L, guarded, 1);
}

int l_reset(lua_State *) {
  ririv_sim_reset();
  return 0;
}

// check_status returns a name's index as the status, so the order here must follow the status
// codes. The nullptr ends the list.
constexpr const char *kStatusNames[] = {
    "QM_STATUS_OK",
    "QM_STATUS_ERROR",
    "QM_STATUS_RESOURCE_BUSY",
    "QM_STATUS_INVALID_PARAMETER",
    "QM_STATUS_RESOURCE_UNAVAILABLE",
    nullptr,
};

// True when the SDK library exports a function of that name: a misspelt name would
// otherwise arm a fault that no call ever meets.
bool is_sdk_function(const char *name) {
  // dlsym also searches the libraries that the SDK depends on, so without the prefix test a name
  // such as "malloc" would pass.
  if (std::strncmp(name, "qm_", 3) != 0) return false;
  // Looked up once: dladdr names the file that holds ririv_sim_reset, and RTLD_NOLOAD gives a
  // handle to the copy already loaded instead of loading one.
  static void *sdk = [] {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void *>(&ririv_sim_reset), &info) || !info.dli_fname)
      return static_cast<void *>(nullptr);
    return dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  }();
  return sdk && dlsym(sdk, name) != nullptr;
}

// A status by name (one of kStatusNames) or as any integer code.
int check_status(lua_State *L, int idx) {
  // The exact type is tested, so the string "1" is looked up as a name and not converted to a
  // number.
  if (lua_type(L, idx) == LUA_TSTRING) {
    size_t len;
    const char *s = lua_tolstring(L, idx, &len);
    int i = gw::find_option(s, len, kStatusNames);
    if (i >= 0) return i;
    return luaL_argerror(
        L, idx,
        lua_pushfstring(L,
                        "unknown status '%s' (expected a number or "
                        "QM_STATUS_ERROR, QM_STATUS_RESOURCE_BUSY, QM_STATUS_INVALID_PARAMETER, "
                        "QM_STATUS_RESOURCE_UNAVAILABLE, QM_STATUS_OK)",
                        s));
  }
  if (lua_type(L, idx) != LUA_TNUMBER)
    return luaL_argerror(L, idx,
                         lua_pushfstring(L,
                                         "status expected (a number or a status "
                                         "name such as \"QM_STATUS_ERROR\"), got %s",
                                         luaL_typename(L, idx)));
  // A status word such as 0xFFFFFFFF names the status -1, as the SDK's int holds it.
  return static_cast<int>(gw::check_int64(L, idx));
}

// fail(name, status [, count]); fail(name, nil) clears.
int l_fail(lua_State *L) {
  const char *name = luaL_checkstring(L, 1);
  if (!is_sdk_function(name))
    return luaL_argerror(L, 1, lua_pushfstring(L, "'%s' is not a function of the SDK", name));
  if (lua_isnoneornil(L, 2)) {
    ririv_sim_fail_clear(name);
    return 0;
  }
  int status = check_status(L, 2);
  // Left out, the count is -1: every call fails until the fault is cleared. For example,
  // ("qm_wwan_get_imsi", "QM_STATUS_ERROR", 2) makes the next two calls return 1.
  auto count = static_cast<int>(gw::opt_int64(L, 3, -1));
  if (count == 0) return luaL_argerror(L, 3, "count must not be 0");
  ririv_sim_fail(name, status, count);
  return 0;
}

// Returns an array of the journalled calls, or only those of the function named in argument 1. n
// advances on matches alone, so the filtered array has no gaps.
int l_calls(lua_State *L) {
  const char *only = luaL_optstring(L, 1, nullptr);
  auto calls = ctl::calls();
  lua_newtable(L);
  int n = 0;
  for (auto &c : calls) {
    if (only && c.name != only) continue;
    lua_createtable(L, static_cast<int>(c.args.size()), 2);
    int i = 0;
    for (auto &a : c.args) {
      push_value(L, a);
      lua_rawseti(L, -2, ++i);
    }
    // Nil arguments leave holes that the # operator cannot count reliably, so the number is
    // stored: arguments nil and 5 give {[2]=5, n=2}.
    lua_pushinteger(L, i);
    lua_setfield(L, -2, "n");
    lua_pushlstring(L, c.name.data(), c.name.size());
    lua_setfield(L, -2, "name");
    lua_rawseti(L, -2, ++n);
  }
  return 1;
}

int l_clear_calls(lua_State *) {
  ririv_sim_clear_calls();
  return 0;
}

int l_configure(lua_State *L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  // Check every key first, so that an unknown area changes nothing.
  lua_pushnil(L);
  while (lua_next(L, 1)) {
    // Drops the value and keeps the key on top, where the next lua_next needs it.
    lua_pop(L, 1);
    // The type is tested before lua_tostring, which would turn a number key into a string in place
    // and confuse lua_next.
    if (lua_type(L, -1) != LUA_TSTRING) return luaL_error(L, "configure: keys must be area names");
    if (!configure_table().count(lua_tostring(L, -1)))
      return luaL_error(L, "configure: unknown area '%s'", lua_tostring(L, -1));
  }
  lua_pushnil(L);
  while (lua_next(L, 1)) {
    // The first pass proved that the area exists, so find cannot miss. The handler gets the
    // absolute index of the area's value and must leave the stack level, or the pop below would
    // lose the key.
    configure_table().find(lua_tostring(L, -2))->second(L, lua_gettop(L));
    lua_pop(L, 1);
  }
  // What a configure changed is what the gateway now keeps.
  ctl::persist_all();
  return 0;
}

int l_emit(lua_State *L) {
  const char *event = luaL_checkstring(L, 1);
  auto it = emit_table().find(std::string_view(event));
  if (it == emit_table().end()) return luaL_error(L, "emit: unknown event '%s'", event);
  // The handler sees the whole stack: the event name at 1, its own arguments from 2 on. Its return
  // value is the number of Lua results.
  return it->second(L);
}

}  // namespace

// These constructors run for static objects, as with burst in sim_burst.cpp. A second registration
// under the same key replaces the first.
Configure::Configure(const char *key, ConfigureFn fn) { configure_table()[key] = fn; }
Emit::Emit(const char *event, EmitFn fn) { emit_table()[event] = fn; }
Function::Function(const char *name, lua_CFunction fn) { function_table()[name] = fn; }

// Throws instead of calling luaL_error, whose longjmp could skip the destructors of the caller's
// C++ objects; guarded raises the Lua error later. The text is formatted into the exception
// itself, cut to the size of msg, so it outlives the strings it was made from.
void fail(const char *fmt, ...) {
  Raise r{};
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(r.msg, sizeof r.msg, fmt, ap);
  va_end(ap);
  throw r;
}

void arg_fail(int arg, const char *fmt, ...) {
  Raise r{};
  r.arg = arg;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(r.msg, sizeof r.msg, fmt, ap);
  va_end(ap);
  throw r;
}

namespace {
[[noreturn]] void type_fail(lua_State *L, int idx, const char *expected) {
  arg_fail(idx, "%s expected, got %s", expected, luaL_typename(L, idx));
}
}  // namespace

void check_type(lua_State *L, int idx, int type) {
  if (lua_type(L, idx) != type) type_fail(L, idx, lua_typename(L, type));
}

// Numbers pass too: lua_tolstring converts them to strings in place on the stack. The pointer
// holds only while the value stays referenced in Lua.
const char *check_string(lua_State *L, int idx, size_t *len) {
  const char *s = lua_tolstring(L, idx, len);
  if (!s) type_fail(L, idx, "string");
  return s;
}

lua_Number check_number(lua_State *L, int idx) {
  lua_Number n = lua_tonumber(L, idx);
  // lua_tonumber gives 0 for anything that is not a number, so only a 0 needs the second test to
  // tell a real zero from a failure.
  if (n == 0 && !lua_isnumber(L, idx)) type_fail(L, idx, "number");
  return n;
}

// Handing over check_string and a wrapper of arg_fail makes bad input throw here as in the other
// readers.
int check_option(lua_State *L, int idx, const char *def, const char *const list[]) {
  return gw::read_option(L, idx, def, list, check_string,
                         [](int i, const char *fmt, const char *name) { arg_fail(i, fmt, name); });
}

std::string opt_string(lua_State *L, int idx, const char *key, std::string_view def) {
  lua_getfield(L, idx, key);
  std::string s(def);
  if (!lua_isnil(L, -1)) {
    size_t n;
    const char *p = lua_tolstring(L, -1, &n);
    if (!p) fail("configure: field '%s' must be a string", key);
    // Copied before the pop, after which Lua may collect the string. The explicit length keeps
    // embedded zero bytes.
    s.assign(p, n);
  }
  lua_pop(L, 1);
  return s;
}

long long opt_int(lua_State *L, int idx, const char *key, long long def) {
  lua_getfield(L, idx, key);
  long long v = def;
  if (!lua_isnil(L, -1)) {
    // lua_isnumber also accepts strings that convert, such as "12".
    if (!lua_isnumber(L, -1)) fail("configure: field '%s' must be a number", key);
    v = gw::to_int64(L, -1);
  }
  lua_pop(L, 1);
  return v;
}

bool opt_bool(lua_State *L, int idx, const char *key, bool def) {
  lua_getfield(L, idx, key);
  // Only nil takes the default, so an explicit false overrides a default of true. By Lua's rules 0
  // counts as true.
  bool v = lua_isnil(L, -1) ? def : lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);
  return v;
}

// A number is taken as the code itself; a string gives its index in names, so with {"off", "on"}
// the name "on" yields 1. An absent field yields def.
int opt_enum(lua_State *L, int idx, const char *key, const char *const *names, int def) {
  lua_getfield(L, idx, key);
  int v = def;
  if (lua_type(L, -1) == LUA_TNUMBER) {
    v = static_cast<int>(gw::to_int64(L, -1));
  } else if (lua_type(L, -1) == LUA_TSTRING) {
    size_t len;
    const char *s = lua_tolstring(L, -1, &len);
    v = gw::find_option(s, len, names);
    if (v < 0) fail("configure: field '%s' has no value '%s'", key, s);
  } else if (!lua_isnil(L, -1)) {
    fail("configure: field '%s' must be a name or a code", key);
  }
  lua_pop(L, 1);
  return v;
}

}  // namespace simlua

// require finds this function by its name, luaopen_ plus the module's name, so it must be
// exported. It builds the module table from the core list and the registered functions, each
// wrapped by push_guarded.
extern "C" __attribute__((visibility("default"))) int luaopen_ririv_sim(lua_State *L) {
  static const luaL_Reg core[] = {
      {"reset", simlua::l_reset},
      {"fail", simlua::l_fail},
      {"calls", simlua::l_calls},
      {"clear_calls", simlua::l_clear_calls},
      {"configure", simlua::l_configure},
      {"emit", simlua::l_emit},
      {nullptr, nullptr},
  };
  lua_newtable(L);
  for (const luaL_Reg *r = core; r->name; r++) {
    simlua::push_guarded(L, r->func);
    lua_setfield(L, -2, r->name);
  }
  // Set after the core functions, so a registered function of the same name would replace a core
  // one.
  for (auto &[name, fn] : simlua::function_table()) {
    simlua::push_guarded(L, fn);
    lua_setfield(L, -2, name.c_str());
  }
  // Called with the module table on top of the stack, which must be there again afterwards for the
  // return to hand it to require.
  simlua::console_open(L);
  return 1;
}
