// bench_upgrade_floor.data(chunk, count) -> ns: the floor of upgrade.data, a session opened
// with qm_upgrade_start and count bare qm_upgrade_data calls with the chunk's bytes, timed
// from the first call to the last; then the session is stopped. Raises when the SDK refuses
// a call, so that a figure never comes from calls that did nothing.
#include <lua.hpp>

#include <cstdint>
#include <time.h>

#include "ririv.h"

namespace {

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

int l_data(lua_State *L) {
  size_t len;
  const char *chunk = luaL_checklstring(L, 1, &len);
  long count = static_cast<long>(luaL_checkinteger(L, 2));
  if (len > QM_UPGRADE_CHUNK_MAX)
    return luaL_error(L, "chunk larger than %d bytes", QM_UPGRADE_CHUNK_MAX);
  uint32_t h = 0;
  int status = qm_upgrade_start(&h);
  if (status != QM_STATUS_OK) return luaL_error(L, "qm_upgrade_start: %d", status);
  uint64_t t0 = now_ns();
  for (long i = 0; i < count && status == QM_STATUS_OK; i++)
    status = qm_upgrade_data(h, chunk, static_cast<uint32_t>(len));
  uint64_t t = now_ns() - t0;
  qm_upgrade_stop(h);
  if (status != QM_STATUS_OK) return luaL_error(L, "qm_upgrade_data: %d", status);
  lua_pushnumber(L, static_cast<lua_Number>(t));
  return 1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int luaopen_bench_upgrade_floor(lua_State *L) {
  lua_newtable(L);
  lua_pushcfunction(L, l_data);
  lua_setfield(L, -2, "data");
  return 1;
}
