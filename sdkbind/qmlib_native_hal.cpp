// sdkbind "hal": Serial port hardware mode.
#include "qmlib_native.hpp"

// Positions are the option indices; the SDK's mode is the index plus one.
static const char *const port_types[] = {"rs232", "rs485", nullptr};
static const char *const port_options[] = {"none", "terminate", nullptr};

// serialSetConfig(port [, type [, option]]) -> nil, reopen | true, status name
static int _qm_hal_serial_set_config(lua_State *L) {
  const char *port = check_name(L, 1, "port name");
  int type = check_option(L, 2, "rs232", port_types);
  int option = check_option(L, 3, "none", port_options);
  qm_serial_config config{};
  config.mode = type == 1 ? QM_SERIAL_RS485 : QM_SERIAL_RS232;
  config.termination = type == 1 && option == 1 ? 1 : 0;
  uint32_t answer = 0;
  int status = qm_hal_serial_set_config(port, &config, &answer);
  if (status != QM_STATUS_OK) return push_qm_status(L, status);
  lua_pushnil(L);
  lua_pushboolean(L, answer != 0);
  return 2;
}

static const luaL_Reg R[] = {
    {"serialSetConfig", _qm_hal_serial_set_config},
    {nullptr, nullptr},
};

void qmlib_hal_init(lua_State *L) { qmlib_add_subtable(L, "hal", R, 1); }

void qmlib_hal_free(lua_State *) {}
