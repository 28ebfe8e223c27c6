// sdkbind "ui": Web UI: pages, URL callbacks and sessions.
#include "qmlib_native.hpp"

static const luaL_Reg R[] = {
    {nullptr, nullptr},
};

void qmlib_ui_init(lua_State *L) { qmlib_add_subtable(L, "ui", R, 7); }

void qmlib_ui_free(lua_State *) {}
