// sdkbind "hal": Serial port hardware mode.
#include "qmlib_native.hpp"

static const luaL_Reg R[] = {
    {nullptr, nullptr},
};

void qmlib_hal_init(lua_State *L) { qmlib_add_subtable(L, "hal", R, 1); }

void qmlib_hal_free(lua_State *) {}
