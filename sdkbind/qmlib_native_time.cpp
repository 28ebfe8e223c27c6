// sdkbind "time": Date, time and NTP.
#include "qmlib_native.hpp"

static const luaL_Reg R[] = {
    {nullptr, nullptr},
};

void qmlib_time_init(lua_State *L) { qmlib_add_subtable(L, "time", R, 7); }

void qmlib_time_free(lua_State *) {}
