// busframe: raw SocketCAN sockets for Lua, frames as text (can_utils.hpp).
// Sockets are plain integer descriptors; the module keeps no state.
#include <lua.hpp>

#include <cerrno>
#include <cstring>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "can_utils.hpp"
#include "gw/lua_int.hpp"

namespace {

constexpr int kMaxFilters = 20;

// A descriptor outside the int range names no descriptor; -1 makes the call fail with EBADF
// instead of acting on a truncated number.
int fd_from_integer(int64_t v) { return v >= 0 && v <= 0x7FFFFFFF ? static_cast<int>(v) : -1; }

// read and write take their descriptor unchecked: a non-number is 0, fractions go toward zero.
int fd_from_number(lua_State *L, int idx) {
  lua_Number n = lua_tonumber(L, idx);
  return n > -1.0 && n < 2147483648.0 ? static_cast<int>(n) : -1;
}

// -1 and why: the socket could not be had, the name names no interface, or binding failed.
int open_failed(lua_State *L, int sock, const char *why) {
  if (sock >= 0) close(sock);
  lua_pushinteger(L, -1);
  lua_pushstring(L, why);
  return 2;
}

int busframe_open(lua_State *L) {
  size_t len;
  const char *name = luaL_checklstring(L, 1, &len);
  ifreq ifr{};
  // A name that does not fit ifr_name, or holds a NUL, names no interface; copying a cut
  // version could bind an interface the caller never named.
  if (len >= sizeof ifr.ifr_name)
    return open_failed(L, -1,
                       lua_pushfstring(L, "interface name '%s' is longer than %d characters", name,
                                       static_cast<int>(sizeof ifr.ifr_name - 1)));
  if (std::memchr(name, '\0', len) != nullptr)
    return open_failed(L, -1, "interface name holds a NUL character");
  int sock = socket(PF_CAN, SOCK_RAW, CAN_RAW);
  if (sock < 0)
    return open_failed(L, -1,
                       lua_pushfstring(L,
                                       "cannot create a CAN socket: %s (does the "
                                       "kernel have SocketCAN, modules can and can_raw?)",
                                       std::strerror(errno)));
  std::memcpy(ifr.ifr_name, name, len);
  if (ioctl(sock, SIOCGIFINDEX, &ifr) != 0)
    return open_failed(L, sock,
                       lua_pushfstring(L, "no interface '%s': %s (ip link lists them)", name,
                                       std::strerror(errno)));
  int zero = 0;
  setsockopt(sock, SOL_CAN_RAW, CAN_RAW_LOOPBACK, &zero, sizeof zero);
  sockaddr_can addr{};
  addr.can_family = AF_CAN;
  addr.can_ifindex = ifr.ifr_ifindex;
  if (bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
    return open_failed(L, sock,
                       lua_pushfstring(L,
                                       "cannot bind to interface '%s': %s (is it a "
                                       "CAN interface?)",
                                       name, std::strerror(errno)));
  lua_pushinteger(L, sock);
  return 1;
}

int busframe_close(lua_State *L) {
  close(fd_from_integer(gw::check_int64(L, 1)));
  return 0;
}

int busframe_read(lua_State *L) {
  int fd = fd_from_number(L, 1);
  can_frame frame{};
  ssize_t n = read(fd, &frame, sizeof frame);
  lua_pushinteger(L, static_cast<lua_Integer>(n));
  if (n <= 0) return 1;
  char text[256];
  sprint_canframe(text, &frame);
  lua_pushstring(L, text);
  return 2;
}

int write_failed(lua_State *L, const char *why) {
  lua_pushinteger(L, -1);
  lua_pushstring(L, why);
  return 2;
}

// Success gives no results; a text that is no frame, or a frame the kernel did not take
// whole, gives -1 and the reason, so that no frame is lost without a word.
int busframe_write(lua_State *L) {
  int fd = fd_from_number(L, 1);
  size_t len;
  const char *text = luaL_checklstring(L, 2, &len);
  can_frame frame;
  if (std::memchr(text, '\0', len) != nullptr || parse_canframe(text, &frame) != 0)
    return write_failed(L, "malformed frame text");
  ssize_t n = write(fd, &frame, sizeof frame);
  if (n < 0) return write_failed(L, std::strerror(errno));
  if (n < static_cast<ssize_t>(sizeof frame)) return write_failed(L, std::strerror(EIO));
  return 0;
}

int busframe_filter(lua_State *L) {
  int sock = fd_from_integer(gw::check_int64(L, 1));
  can_filter filters[kMaxFilters];
  int count = 0;
  if (lua_istable(L, 2)) {
    lua_pushnil(L);
    while (count < kMaxFilters && lua_next(L, 2) != 0) {
      if (lua_istable(L, -1)) {
        can_filter &f = filters[count];
        lua_getfield(L, -1, "id");
        if (!lua_isnumber(L, -1)) return luaL_error(L, "id %d must be a number", count + 1);
        f.can_id = gw::to_uint32(L, -1);
        lua_getfield(L, -2, "invert");
        if (lua_isboolean(L, -1) && lua_toboolean(L, -1)) f.can_id |= CAN_INV_FILTER;
        lua_getfield(L, -3, "mask");
        if (!lua_isnumber(L, -1)) return luaL_error(L, "mask %d must be a number", count + 1);
        f.can_mask = gw::to_uint32(L, -1);
        lua_pop(L, 3);
        count++;
      }
      lua_pop(L, 1);
    }
  }
  setsockopt(sock, SOL_CAN_RAW, CAN_RAW_FILTER, filters,
             static_cast<socklen_t>(count * sizeof(can_filter)));
  return 0;
}

const luaL_Reg busframe_f[] = {
    {"open", busframe_open},   {"close", busframe_close},   {"read", busframe_read},
    {"write", busframe_write}, {"filter", busframe_filter}, {nullptr, nullptr},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int luaopen_busframe(lua_State *L) {
  luaL_openlib(L, "busframe", busframe_f, 0);
  return 1;
}
