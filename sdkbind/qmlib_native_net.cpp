// sdkbind "net": Network interfaces: records, queries, configuration, internet status, counters.
#include "qmlib_native.hpp"

static const luaL_Reg R[] = {
    {nullptr, nullptr},
};

void qmlib_net_init(lua_State *L) { qmlib_add_subtable(L, "net", R, 14); }

void qmlib_net_free(lua_State *) {}
