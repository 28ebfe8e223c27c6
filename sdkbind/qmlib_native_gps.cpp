// sdkbind "gps": GPS receiver and its NMEA stream.
#include "qmlib_native.hpp"

static const luaL_Reg R[] = {
    {nullptr, nullptr},
};

void qmlib_gps_init(lua_State *L) { qmlib_add_subtable(L, "gps", R, 5); }

void qmlib_gps_free(lua_State *) {}
