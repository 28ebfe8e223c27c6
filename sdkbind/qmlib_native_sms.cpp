// sdkbind "sms": SMS: send, receive, service centre and the PDU codec.
#include "qmlib_native.hpp"

static const luaL_Reg R[] = {
    {nullptr, nullptr},
};

void qmlib_sms_init(lua_State *L) { qmlib_add_subtable(L, "sms", R, 9); }

void qmlib_sms_free(lua_State *) {}
