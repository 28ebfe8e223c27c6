// The floor of the state store benchmark: the rows that kvpairSet stores, written by bare
// SQLite into a table of the same shape, with the same settings (write-ahead log, full
// synchronous commits, one commit per row), nothing else.
//   floor.insert(path, ns, key_count, values) -> nanoseconds for #values inserts
#include <lua.hpp>
#include <sqlite3.h>

#include <chrono>
#include <string>

namespace {

int fail(lua_State *L, sqlite3 *db) {
  lua_pushstring(L, sqlite3_errmsg(db));
  sqlite3_close(db);
  return lua_error(L);
}

int l_insert(lua_State *L) {
  const char *path = luaL_checkstring(L, 1);
  size_t ns_len;
  const char *ns = luaL_checklstring(L, 2, &ns_len);
  int keys = static_cast<int>(luaL_checkinteger(L, 3));
  luaL_checktype(L, 4, LUA_TTABLE);
  int n = static_cast<int>(lua_objlen(L, 4));
  sqlite3 *db = nullptr;
  if (sqlite3_open(path, &db) != SQLITE_OK) return fail(L, db);
  const char *setup =
      "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;"
      "CREATE TABLE kv(ns TEXT NOT NULL, key TEXT NOT NULL, value BLOB NOT NULL,"
      " PRIMARY KEY(ns, key)) WITHOUT ROWID;";
  if (sqlite3_exec(db, setup, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(L, db);
  sqlite3_stmt *q = nullptr;
  if (sqlite3_prepare_v2(db,
                         "INSERT INTO kv(ns, key, value) VALUES(?, ?, ?)"
                         " ON CONFLICT(ns, key) DO UPDATE SET value = excluded.value",
                         -1, &q, nullptr) != SQLITE_OK)
    return fail(L, db);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 1; i <= n; i++) {
    lua_rawgeti(L, 4, i);
    size_t len;
    const char *v = lua_tolstring(L, -1, &len);
    std::string key = "k" + std::to_string(i % keys);
    sqlite3_bind_text(q, 1, ns, static_cast<int>(ns_len), SQLITE_TRANSIENT);
    sqlite3_bind_text(q, 2, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(q, 3, v, static_cast<int>(len), SQLITE_TRANSIENT);
    int rc = sqlite3_step(q);
    sqlite3_reset(q);
    lua_pop(L, 1);
    if (rc != SQLITE_DONE) {
      sqlite3_finalize(q);
      return fail(L, db);
    }
  }
  auto t1 = std::chrono::steady_clock::now();
  sqlite3_finalize(q);
  sqlite3_close(db);
  lua_pushnumber(L, static_cast<double>(
                        std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
  return 1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int luaopen_bench_store_floor(lua_State *L) {
  static const luaL_Reg fns[] = {{"insert", l_insert}, {nullptr, nullptr}};
  lua_newtable(L);
  luaL_register(L, nullptr, fns);
  return 1;
}
