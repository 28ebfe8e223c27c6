// Module entry of ttyport: serial ports given as open descriptors.
#include "ttyport.hpp"

namespace {

// Maps the names scripts use to the functions declared in the header; the null pair ends the list
// for luaL_setfuncs.
const luaL_Reg ttyport_f[] = {
    {"sendBreak", ttyport_sendbreak},
    {"flushRX", ttyport_flushrx},
    {"flushTX", ttyport_flushtx},
    {"flushTXRX", ttyport_flushtxrx},
    {"drainTX", ttyport_draintx},
    {"getRI", ttyport_get_RI},
    {"setRI", ttyport_set_RI},
    {"getCTS", ttyport_get_CTS},
    {"setCTS", ttyport_set_CTS},
    {"getDCD", ttyport_get_DCD},
    {"setDCD", ttyport_set_DCD},
    {"getDSR", ttyport_get_DSR},
    {"setDSR", ttyport_set_DSR},
    {"getDTR", ttyport_get_DTR},
    {"setDTR", ttyport_set_DTR},
    {"getRTS", ttyport_get_RTS},
    {"setRTS", ttyport_set_RTS},
    {"setup", ttyport_setup},
    {"monitor", ttyport_start_monitor},
    {"setlines", ttyport_setlines},
    {nullptr, nullptr},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int luaopen_ttyport(lua_State *L) {
  // Monitors and queued operations leave callbacks with libuv that may run after the state
  // has unloaded the module.
  gw::pin_module(reinterpret_cast<const void *>(&luaopen_ttyport));
  lua_createtable(L, 0, 20);
  luaL_setfuncs(L, ttyport_f, 0);
  return 1;
}
