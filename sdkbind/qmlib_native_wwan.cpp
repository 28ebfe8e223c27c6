// sdkbind "wwan": Cellular modem: identity, status, registration, APN, SIM.
#include "qmlib_native.hpp"

static const luaL_Reg R[] = {
    {nullptr, nullptr},
};

void qmlib_wwan_init(lua_State *L) { qmlib_add_subtable(L, "wwan", R, 19); }

void qmlib_wwan_free(lua_State *) {}
