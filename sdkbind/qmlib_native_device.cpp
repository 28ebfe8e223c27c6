// sdkbind "device": Device and board inventory and notifications.
#include "qmlib_native.hpp"

static const luaL_Reg R[] = {
    {nullptr, nullptr},
};

void qmlib_device_init(lua_State *L) { qmlib_add_subtable(L, "device", R, 4); }

void qmlib_device_free(lua_State *) {}
