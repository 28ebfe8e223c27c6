// sim.configure{ kvpairs = { [ns] = { [key] = value } } } and
// sim.emit("kvpair", ns, key [, value]): a change made elsewhere, stored and reported.
#include "sim_lua.hpp"
#include "sim_control.hpp"

namespace simlua {
namespace {

std::string check_text(lua_State *L, int idx) {
  size_t n;
  const char *s = simlua::check_string(L, idx, &n);
  return std::string(s, n);
}

// Replaces the whole store.
void configure_kvpairs(lua_State *L, int idx) {
  simlua::check_type(L, idx, LUA_TTABLE);
  decltype(sim::KvState::store) store;
  lua_pushnil(L);
  while (lua_next(L, idx)) {
    std::string ns = check_text(L, -2);
    simlua::check_type(L, -1, LUA_TTABLE);
    lua_pushnil(L);
    while (lua_next(L, -2)) {
      std::string key = check_text(L, -2);
      store[ns][key] = check_text(L, -1);
      lua_pop(L, 1);
    }
    lua_pop(L, 1);
  }
  auto &s = ctl::kv_state();
  std::lock_guard<std::mutex> g(s.m);
  s.store = std::move(store);
}

// The value nil deletes the key. The update reaches the callbacks in order with changes
// made through the API, from the SDK's event thread; emit returns once they have run.
int emit_kvpair(lua_State *L) {
  std::string ns = check_text(L, 2), key = check_text(L, 3);
  bool del = lua_isnoneornil(L, 4);
  std::string value = del ? std::string() : check_text(L, 4);
  if (ctl::kv_store(ns, key, del ? nullptr : &value) != QM_STATUS_OK)
    simlua::fail("emit: the state store refused the change (see stderr)");
  ctl::post([&] { ctl::report_kvpair(ns, key, 1, [&](long) { return std::string_view(value); }); });
  ctl::drain();
  return 0;
}

Configure kvpairs("kvpairs", configure_kvpairs);
Emit kvpair("kvpair", emit_kvpair);

}  // namespace
}  // namespace simlua
