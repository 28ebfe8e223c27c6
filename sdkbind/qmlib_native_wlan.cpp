// sdkbind "wlan": Wireless LAN: access point and station.
#include "qmlib_native.hpp"

static const luaL_Reg R[] = {
    {nullptr, nullptr},
};

void qmlib_wlan_init(lua_State *L) { qmlib_add_subtable(L, "wlan", R, 6); }

void qmlib_wlan_free(lua_State *) {}
