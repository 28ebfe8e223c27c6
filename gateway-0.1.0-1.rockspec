-- luarocks make: builds the Lua modules, gwhost and the libraries they use with CMake and
-- installs them into a rocks tree (modules on its Lua C path, gwhost in its bin).
rockspec_format = "3.0"
package = "gateway"
version = "0.1.0-1"
source = {
  url = "git+file:///dev/null",   -- built from a checkout with luarocks make
}
description = {
  summary = "Native Lua modules of a gateway's application runtime, with a host and a simulated gateway",
  detailed = [[
sdkbind (the device SDK's binding), ttyport (serial ports), busframe (SocketCAN), sysconst
(OS constants), the ririv_sim control module of the simulated SDK, and gwhost, a LuaJIT +
luv host that runs an application and then its libuv loop.
]],
}
dependencies = {
  "lua == 5.1",
}
external_dependencies = {
  LUAJIT = { header = "luajit-2.1/luajit.h" },
  LIBUV = { header = "uv.h" },
}
build = {
  type = "cmake",
  variables = {
    CMAKE_BUILD_TYPE = "Release",
    CMAKE_INSTALL_PREFIX = "$(PREFIX)",
    -- luarocks deploys what is in the rock's lib folder onto the tree's Lua C path
    GW_INSTALL_LUA_CDIR = "$(LIBDIR)",
    -- and what is in its lua folder onto the tree's Lua path (share/lua/5.1)
    GW_INSTALL_LUA_LDIR = "$(LUADIR)",
    GW_INSTALL_LIBDIR = "$(LIBDIR)",
    GW_INSTALL_BINDIR = "$(BINDIR)",
    GW_BUILD_TESTS = "OFF",
    GW_INSTALL_DEV = "OFF",
  },
}
