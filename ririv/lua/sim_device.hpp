// Reading a device table of the control interface, shared by emit and burst.
#pragma once

#include <lua.hpp>

#include "ririv.h"

namespace simlua {

// { friendly_name, device_name, device_type, location, status } as the binding lists it
// (kind and status name arrays, location name), or with raw integer codes.
qm_device read_device(lua_State *L, int idx);
// An event given by name ("ARRIVED", ...) or as a raw code.
int read_device_event(lua_State *L, int idx);

}  // namespace simlua
