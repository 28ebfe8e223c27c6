// Record layouts of the SDK's API and the two helpers every area uses to hand results to Lua.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "qmlib_native.hpp"

namespace {

struct State {
  lua_State *L = luaL_newstate();
  ~State() { lua_close(L); }
};

TEST(Layout, SlotRecords) {
  EXPECT_EQ(sizeof(qm_slot), 112u);
  EXPECT_EQ(offsetof(qm_slot, size), 8u);
  EXPECT_EQ(offsetof(qm_slot, version), 12u);
  EXPECT_EQ(offsetof(qm_slot, uid), 44u);
  EXPECT_EQ(offsetof(qm_slot_list, slots), 4u);
}

TEST(PushQmStatus, ShapesAndNames) {
  struct Case {
    int status;
    int count;
    const char *name;
  } cases[] = {
      {0, 1, nullptr},
      {1, 2, "QM_STATUS_ERROR"},
      {2, 2, "QM_STATUS_RESOURCE_BUSY"},
      {3, 2, "QM_STATUS_INVALID_PARAMETER"},
      {4, 2, "QM_STATUS_RESOURCE_UNAVAILABLE"},
      {5, 2, "UNKNOWN_ERROR"},
      {255, 2, "UNKNOWN_ERROR"},
      {-1, 2, "UNKNOWN_ERROR"},
  };
  for (const Case &c : cases) {
    State s;
    EXPECT_EQ(push_qm_status(s.L, c.status), c.count) << c.status;
    ASSERT_EQ(lua_gettop(s.L), c.count) << c.status;
    if (c.name == nullptr) {
      EXPECT_TRUE(lua_isnil(s.L, 1));
    } else {
      EXPECT_EQ(lua_type(s.L, 1), LUA_TBOOLEAN);
      EXPECT_TRUE(lua_toboolean(s.L, 1));
      EXPECT_STREQ(lua_tostring(s.L, 2), c.name);
    }
  }
}

TEST(PushNString, StopsAtNulOrWidth) {
  State s;
  // 64 non-NUL bytes followed by a byte that must never be read as part of the field.
  char block[65];
  memset(block, 'a', 64);
  block[64] = 'X';
  lua_pushnstring(s.L, block, 64);
  size_t n;
  const char *p = lua_tolstring(s.L, -1, &n);
  EXPECT_EQ(std::string(p, n), std::string(64, 'a'));

  char empty[8] = {0, 'b', 'c'};
  lua_pushnstring(s.L, empty, sizeof empty);
  EXPECT_STREQ(lua_tostring(s.L, -1), "");

  char mid[8] = {'o', 'k', 0, 'z', 'z'};
  lua_pushnstring(s.L, mid, sizeof mid);
  EXPECT_STREQ(lua_tostring(s.L, -1), "ok");
  EXPECT_EQ(lua_gettop(s.L), 3);
}

}  // namespace
