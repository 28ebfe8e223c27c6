// sdkbind "upgrade": Firmware upgrade sessions.
#include "qmlib_native.hpp"

static const luaL_Reg R[] = {
    {nullptr, nullptr},
};

void qmlib_upgrade_init(lua_State *L) { qmlib_add_subtable(L, "upgrade", R, 3); }

void qmlib_upgrade_free(lua_State *) {}
