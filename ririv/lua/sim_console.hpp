// The console endpoint of the control module (sim_console.cpp).
#pragma once

#include <lua.hpp>

#include <cstddef>

namespace simlua {

// Called with the new module table on top: keeps it for the console's actions, and starts
// the console when RIRIV_SIM_CONSOLE asks for it (raises when it cannot start).
void console_open(lua_State *L);

// The page's files, compiled in from ririv/console/; the list ends with a null path.
struct ConsoleFile {
  const char *path, *type;
  const unsigned char *data;
  size_t size;
};
const ConsoleFile *console_files();

}  // namespace simlua
