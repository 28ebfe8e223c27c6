// Port setup, modem control lines and the line monitor.
#include "ttyport.hpp"

extern "C" {
#include <luv/luv.h>
}
#include <uv.h>

#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

// Applies settings to serial ports given as open descriptors, reads and switches their modem
// lines, and watches those lines from a polling thread. Setup and line calls do their work at once
// on the calling thread; single-line calls return an error pair when the system call fails, while
// setup and setlines raise. A monitor's thread stores each changed line word under a mutex and
// wakes the libuv loop, whose async callback then calls the Lua function on the loop's thread.
// Stopping or collecting the monitor joins that thread before anything it uses is released.
int ttyport_push_lineerror(lua_State *L, int err) {
  lua_pushinteger(L, err);
  lua_pushstring(L, strerror(err));
  return 2;
}

// ---------------------------------------------------------------------------------------
// setup

namespace {

struct baud_entry {
  int baud;
  speed_t code;
};

constexpr baud_entry baud_table[] = {
    {0, B0},           {110, B110},       {150, B150},       {300, B300},
    {600, B600},       {1200, B1200},     {2400, B2400},     {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

struct iflag_entry {
  const char *key;
  tcflag_t bit;
};

constexpr iflag_entry iflag_table[] = {
    {"IGNBRK", IGNBRK}, {"BRKINT", BRKINT}, {"IGNPAR", IGNPAR}, {"PARMRK", PARMRK},
    {"INPCK", INPCK},   {"IXON", IXON},     {"IXANY", IXANY},   {"IXOFF", IXOFF},
};

void set_bits(tcflag_t &field, tcflag_t bits, bool on) {
  if (on)
    field |= bits;
  else
    field &= ~bits;
}

// Table entries that switch a bit: numbers by their integer reading, anything else by Lua
// truth (so the string "0" switches on). Returns false for nil, which leaves the bit alone.
bool read_switch(lua_State *L, int idx, bool &on) {
  // On nil the output is left unwritten, so callers may read it only after a true return.
  if (lua_isnil(L, idx)) return false;
  on = lua_type(L, idx) == LUA_TNUMBER ? ttyport_toint(L, idx) != 0 : lua_toboolean(L, idx);
  return true;
}

// Fetches a required numeric option of the table at index 2.
int number_option(lua_State *L, const char *key, const char *missing) {
  // Numeric strings pass as well, so "9600" works like 9600. The caller must already have checked
  // that argument 2 is a table.
  lua_getfield(L, 2, key);
  if (!lua_isnumber(L, -1)) luaL_argerror(L, 2, missing);
  int v = ttyport_toint(L, -1);
  lua_pop(L, 1);
  return v;
}

}  // namespace

// Everything is checked against a copy of the port's settings; only a configuration that
// passed every check is written, so a failure leaves the port as it was.
int ttyport_setup(lua_State *L) {
  int fd = ttyport_check_port(L, 1);
  struct termios t;
  if (tcgetattr(fd, &t) == -1)
    return luaL_error(L, "unable to get port settings : %s", strerror(errno));
  // Must precede every option below, because it resets character size, parity and several input
  // flags. It clears IXON but not IXOFF or CRTSCTS, so without a flowcontrol option those two stay
  // as the port had them.
  cfmakeraw(&t);
  // With CLOCAL the driver ignores the carrier line, so losing carrier does not hang up the port.
  t.c_cflag |= CLOCAL;
  // With both at 0 a read returns at once with whatever has arrived, possibly nothing. Set after
  // cfmakeraw, which may itself change VMIN.
  t.c_cc[VTIME] = 0;
  t.c_cc[VMIN] = 0;
  luaL_checktype(L, 2, LUA_TTABLE);

  int baud = number_option(L, "baud", "baud must be a number");
  const baud_entry *speed = nullptr;
  for (const auto &e : baud_table)
    if (e.baud == baud) speed = &e;
  // Only exact table rates are accepted: 9600 finds B9600, while 9601 leaves the pointer null and
  // raises.
  if (speed == nullptr) return luaL_error(L, "invalid baud rate");
  if (cfsetspeed(&t, speed->code) == -1)
    return luaL_error(L, "error setting baudrate : %s", strerror(errno));

  int databits = number_option(L, "databits", "databits must be a number");
  // The size is a multi-bit field, so the old value has to go first: CS5 is 0 on Linux, and or-ing
  // it onto the CS8 left by cfmakeraw would still mean 8 bits.
  t.c_cflag &= ~CSIZE;
  switch (databits) {
    case 5: t.c_cflag |= CS5; break;
    case 6: t.c_cflag |= CS6; break;
    case 7: t.c_cflag |= CS7; break;
    case 8: t.c_cflag |= CS8; break;
    default: return luaL_error(L, "Invalid word size %d specified.", databits);
  }

  lua_getfield(L, 2, "parity");
  // Numbers pass this test too and are then refused by the switch below. The value stays on the
  // stack until the switch is done, which keeps the text valid for the error messages.
  if (!lua_isstring(L, -1)) luaL_argerror(L, 2, "parity must be a string");
  size_t len;
  const char *parity = lua_tolstring(L, -1, &len);
  if (len == 0) return luaL_error(L, "parity must be odd, even, mark, space or none '%s'", parity);
  // Only the first letter decides, in either case. CMSPAR turns odd parity into mark and even into
  // space; cfmakeraw does not clear it, so odd and even must. For none, PARODD and CMSPAR may
  // stay, since they mean nothing without PARENB.
  switch (parity[0]) {
    case 'o':
    case 'O':
      t.c_cflag |= PARENB | PARODD;
      t.c_cflag &= ~CMSPAR;
      break;
    case 'e':
    case 'E':
      t.c_cflag |= PARENB;
      t.c_cflag &= ~(PARODD | CMSPAR);
      break;
    case 'm':
    case 'M': t.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case 's':
    case 'S':
      t.c_cflag |= PARENB | CMSPAR;
      t.c_cflag &= ~PARODD;
      break;
    case 'n':
    case 'N': t.c_cflag &= ~PARENB; break;
    default: return luaL_error(L, "Invalid parity '%s' specified.", parity);
  }
  lua_pop(L, 1);

  int stopbits = number_option(L, "stopbits", "stopbits must be a number");
  if (stopbits == 1)
    t.c_cflag &= ~CSTOPB;
  else if (stopbits == 2)
    t.c_cflag |= CSTOPB;
  else
    return luaL_error(L, "Invalid number of stop bits %d specified.", stopbits);

  // Optional: nil, a table or a boolean is passed over silently, but a string has to match one of
  // the three words in full.
  lua_getfield(L, 2, "flowcontrol");
  if (lua_isstring(L, -1)) {
    const char *flow = lua_tolstring(L, -1, &len);
    std::string_view f(flow, len);
    if (f == "none") {
      t.c_iflag &= ~(IXON | IXOFF);
      t.c_cflag &= ~CRTSCTS;
    } else if (f == "cts") {
      t.c_iflag &= ~(IXON | IXOFF);
      t.c_cflag |= CRTSCTS;
    } else if (f == "xon") {
      t.c_iflag |= IXON | IXOFF;
      t.c_cflag &= ~CRTSCTS;
    } else {
      return luaL_error(L, "Invalid value for flow control %s.", flow);
    }
  }
  lua_pop(L, 1);

  // Applied after flowcontrol, so it has the last word: "xon" together with IXOFF = false leaves
  // only IXON set.
  lua_getfield(L, 2, "iflag");
  if (lua_istable(L, -1)) {
    for (const auto &e : iflag_table) {
      lua_getfield(L, -1, e.key);
      bool on;
      if (read_switch(L, -1, on)) set_bits(t.c_iflag, e.bit, on);
      lua_pop(L, 1);
    }
  }
  lua_pop(L, 1);

  // TCSANOW applies the settings immediately, without waiting for queued output to be sent.
  if (tcsetattr(fd, TCSANOW, &t) == -1)
    return luaL_error(L, "error configuring serial port : %s", strerror(errno));
  return 0;
}

// ---------------------------------------------------------------------------------------
// Modem control lines

namespace {

// Returns two values either way: nil and 0 or 1 on success, the error number and its text on
// failure. A nil first value therefore means success.
int ttyport_get_status(lua_State *L, int mask) {
  int fd = ttyport_check_port(L, 1);
  int word;
  if (ioctl(fd, TIOCMGET, &word) == -1) return ttyport_push_lineerror(L, errno);
  lua_pushnil(L);
  lua_pushinteger(L, (word & mask) ? 1 : 0);
  return 2;
}

// Returns nothing on success and the error pair when a system call fails; a bad port or status
// argument raises instead.
int ttyport_set_status(lua_State *L, int mask) {
  int fd = ttyport_check_port(L, 1);
  int64_t state = gw::check_int64(L, 2);
  // The unsigned cast lets one comparison refuse negatives too: -1 becomes the largest value and
  // fails like 2 does.
  if (static_cast<unsigned long long>(state) > 1) luaL_argerror(L, 2, "invalid status");
  int word;
  // TIOCMSET replaces the whole word, so the other lines have to be read first and written back
  // unchanged.
  if (ioctl(fd, TIOCMGET, &word) == -1) return ttyport_push_lineerror(L, errno);
  if (state == 1)
    word |= mask;
  else
    word &= ~mask;
  if (ioctl(fd, TIOCMSET, &word) == -1) return ttyport_push_lineerror(L, errno);
  return 0;
}

struct line_key {
  const char *key;
  int mask;
};

// The keys setlines looks up; others in the caller's table, "cts" among them, are ignored.
constexpr line_key setlines_keys[] = {
    {"dtr", TIOCM_DTR}, {"dsr", TIOCM_DSR}, {"rts", TIOCM_RTS},
    {"dcd", TIOCM_CAR}, {"ri", TIOCM_RNG},
};

}  // namespace

int ttyport_get_RTS(lua_State *L) { return ttyport_get_status(L, TIOCM_RTS); }
int ttyport_get_DTR(lua_State *L) { return ttyport_get_status(L, TIOCM_DTR); }
int ttyport_get_DSR(lua_State *L) { return ttyport_get_status(L, TIOCM_DSR); }
int ttyport_get_DCD(lua_State *L) { return ttyport_get_status(L, TIOCM_CAR); }
int ttyport_get_CTS(lua_State *L) { return ttyport_get_status(L, TIOCM_CTS); }
int ttyport_get_RI(lua_State *L) { return ttyport_get_status(L, TIOCM_RNG); }
int ttyport_set_RTS(lua_State *L) { return ttyport_set_status(L, TIOCM_RTS); }
int ttyport_set_DTR(lua_State *L) { return ttyport_set_status(L, TIOCM_DTR); }
int ttyport_set_DSR(lua_State *L) { return ttyport_set_status(L, TIOCM_DSR); }
int ttyport_set_DCD(lua_State *L) { return ttyport_set_status(L, TIOCM_CAR); }
int ttyport_set_CTS(lua_State *L) { return ttyport_set_status(L, TIOCM_CTS); }
int ttyport_set_RI(lua_State *L) { return ttyport_set_status(L, TIOCM_RNG); }

// Gathers all requested switches into one word and writes it once, so the port is never asked to
// pass through a half-changed state.
int ttyport_setlines(lua_State *L) {
  int fd = ttyport_check_port(L, 1);
  luaL_checktype(L, 2, LUA_TTABLE);
  int old;
  if (ioctl(fd, TIOCMGET, &old) == -1)
    return luaL_error(L, "error getting port settings: %s", strerror(errno));
  int word = old;
  for (const auto &k : setlines_keys) {
    lua_getfield(L, 2, k.key);
    bool on;
    if (read_switch(L, -1, on)) word = on ? word | k.mask : word & ~k.mask;
    lua_pop(L, 1);
  }
  // Nothing to write if the lines already stand as asked, for example dtr = true with DTR already
  // on.
  if (word == old) return 0;
  if (ioctl(fd, TIOCMSET, &word) == -1)
    return luaL_error(L, "error setting port settings: %s", strerror(errno));
  return 0;
}

// ---------------------------------------------------------------------------------------
// Line monitor

namespace {

constexpr const char *monitor_meta = "ttyport_monitor.proc";

// The two low bits are the mode and stay fixed while the monitor runs; the others are its state. A
// failed read replaces RUNNING with ERROR, and a stop overwrites everything with STOPPED.
enum : int {
  MON_DCE = 0x01,
  MON_DTE = 0x02,
  MON_RUNNING = 0x04,
  MON_ERROR = 0x08,
  MON_STOPPED = 0x10,
};

// Both masks must hold every bit their view reports in the callback: the thread drops the rest
// before comparing, so a missing bit would always read false.
constexpr int dte_lines = TIOCM_CTS | TIOCM_CAR | TIOCM_RNG | TIOCM_DSR;
constexpr int dce_lines = TIOCM_DTR | TIOCM_CTS;
// 200 ms, or about five polls a second. A pulse that begins and ends between two polls goes
// unseen.
constexpr uint64_t poll_interval_ns = 200000000;

// The order matters: index plus one gives the mode bits, so dce is 1, dte is 2 and both is 3
// (MON_DCE | MON_DTE).
const char *const ttyport_monitor_opts[] = {"dce", "dte", "both", nullptr};

struct monitor_wakeup;

// Lives in a Lua userdata and is shared by two threads: once polling starts, lines, error, flags
// and pending are touched only under the lock, until the thread has been joined. The descriptor is
// borrowed; the monitor does not close it.
struct ttyport_monitor {
  monitor_wakeup *async;  // null once the monitor has been released
  uv_mutex_t lock;
  uv_thread_t thread;
  // Held in the globals table, so taking, fetching and releasing it must all use LUA_GLOBALSINDEX.
  int cb_ref;
  int fd;
  // Last masked word seen. It starts at 0, so the first poll reports only if some watched line is
  // on.
  int lines;
  int error;
  int flags;
  // Set by the polling thread when it stored news, cleared by the delivery: a wake-up that
  // libuv delivers after the news was already reported must not repeat it.
  int pending;
  uv_cond_t wake;  // ends the poll interval early when the monitor is stopped
  lua_State *L;    // the main state, for deliveries
};

// The monitor's wake-up, allocated apart so that it outlives the userdata until libuv has
// closed it; its data is a record that luv's uv.walk can read.
struct monitor_wakeup {
  uv_async_t async;  // first: the close callback frees the block by the handle's address
  gw::Walkable walk;
  ttyport_monitor *m;
};

using lock_guard = gw::Lock;

// Holds the lock throughout, except while waiting on the condition, so a stop can take effect only
// during that wait or before the first poll.
void ttyport_monitor_thread(void *arg) {
  auto *m = static_cast<ttyport_monitor *>(arg);
  lock_guard guard(m->lock);
  int mask = ((m->flags & MON_DTE) ? dte_lines : 0) | ((m->flags & MON_DCE) ? dce_lines : 0);
  while (m->flags & MON_RUNNING) {
    int word;
    if (ioctl(m->fd, TIOCMGET, &word) == -1) {
      m->error = errno;
      m->flags |= MON_ERROR;
      m->pending = 1;
      uv_async_send(&m->async->async);
      break;
    }
    word &= mask;
    if (word != m->lines) {
      m->lines = word;
      m->pending = 1;
      // Sends may merge into one wake-up: if a line goes on and off before the loop turns, the
      // callback runs once, with the latest word.
      uv_async_send(&m->async->async);
    }
    uint64_t deadline = uv_hrtime() + poll_interval_ns;
    // The wait may end early without a signal, so the remaining time is worked out again until the
    // deadline passes or the monitor is stopped.
    for (uint64_t now = uv_hrtime(); (m->flags & MON_RUNNING) && now < deadline; now = uv_hrtime())
      uv_cond_timedwait(&m->wake, &m->lock, deadline - now);
  }
  m->flags &= ~MON_RUNNING;
}

void ttyport_monitor_closed(uv_handle_t *h) { free(h); }

void set_line(lua_State *L, const char *key, int lines, int bit) {
  lua_pushboolean(L, (lines & bit) != 0);
  lua_setfield(L, -2, key);
}

// Runs on the loop's thread and calls the Lua function with either true and an error text, or nil
// and a table of line states.
void ttyport_monitor_cb(uv_async_t *h) {
  auto *m = reinterpret_cast<monitor_wakeup *>(h)->m;
  // The monitor was released while this wake-up was still on its way.
  if (m == nullptr) return;
  int flags, lines, error;
  {
    // The news is copied out and the lock dropped before Lua runs, because the callback may call
    // stop, which takes the same lock.
    lock_guard guard(m->lock);
    if (!(m->flags & (MON_RUNNING | MON_ERROR)) || !m->pending) return;
    m->pending = 0;
    flags = m->flags;
    lines = m->lines;
    error = m->error;
  }
  // Nothing can come after a failure: the monitor no longer keeps the loop running (stop
  // and the finaliser still release it).
  if (flags & MON_ERROR) uv_unref(reinterpret_cast<uv_handle_t *>(h));
  // The record may be released by the callback; nothing below touches it after the call.
  lua_State *L = m->L;
  lua_rawgeti(L, LUA_GLOBALSINDEX, m->cb_ref);
  if (flags & MON_ERROR) {
    lua_pushboolean(L, 1);
    lua_pushstring(L, strerror(error));
  } else {
    lua_pushnil(L);
    lua_createtable(L, 0, 6);
    if (flags & MON_DTE) {
      set_line(L, "dcd", lines, TIOCM_CAR);
      set_line(L, "cts", lines, TIOCM_CTS);
      set_line(L, "ri", lines, TIOCM_RNG);
      set_line(L, "dsr", lines, TIOCM_DSR);
    }
    if (flags & MON_DCE) {
      set_line(L, "rts", lines, TIOCM_CTS);
      set_line(L, "dtr", lines, TIOCM_DTR);
    }
  }
  luv_context(L)->cb_pcall(L, 2, 0, 0);
}

// Shared by stop and the finaliser; a second call finds the record released and does
// nothing. The thread is joined whether it is still polling or has ended after a failed
// read, so it is never left behind.
void ttyport_freestop_monitor(lua_State *L, ttyport_monitor *m) {
  if (m->async == nullptr) return;
  {
    lock_guard guard(m->lock);
    // Clearing RUNNING under the lock means the thread cannot miss the signal between testing the
    // flag and starting to wait. Dropping ERROR as well silences a report not yet delivered.
    m->flags = MON_STOPPED;
    uv_cond_signal(&m->wake);
  }
  // The lock must be free here, since the thread needs it back to leave its wait; the lock and
  // condition may be destroyed only after the join.
  uv_thread_join(&m->thread);
  luaL_unref(L, LUA_GLOBALSINDEX, m->cb_ref);
  m->cb_ref = LUA_NOREF;
  uv_cond_destroy(&m->wake);
  uv_mutex_destroy(&m->lock);
  // The userdata may be collected before libuv closes the handle, so the wake-up must stop
  // pointing at it first.
  m->async->m = nullptr;
  uv_close(reinterpret_cast<uv_handle_t *>(&m->async->async), ttyport_monitor_closed);
  m->async = nullptr;
}

int ttyport_stop_monitor(lua_State *L) {
  auto *m = static_cast<ttyport_monitor *>(luaL_checkudata(L, 1, monitor_meta));
  ttyport_freestop_monitor(L, m);
  return 0;
}

int ttyport_free_monitor(lua_State *L) {
  // Tests instead of checking, so a finaliser called with some other value returns quietly rather
  // than raising.
  auto *m = static_cast<ttyport_monitor *>(luaL_testudata(L, 1, monitor_meta));
  if (m != nullptr) ttyport_freestop_monitor(L, m);
  return 0;
}

const luaL_Reg ttyport_monitor_inst_m[] = {
    {"stop", ttyport_stop_monitor},
    {nullptr, nullptr},
};

void push_monitor_meta(lua_State *L) {
  // Filled only the first time in a state; later calls just push the existing table. It serves as
  // its own __index, which is how stop is found on a monitor.
  if (luaL_newmetatable(L, monitor_meta)) {
    lua_pushstring(L, monitor_meta);
    lua_setfield(L, -2, "__name");
    lua_pushcfunction(L, ttyport_free_monitor);
    lua_setfield(L, -2, "__gc");
    lua_pushcfunction(L, gw::handle_tostring);
    lua_setfield(L, -2, "__tostring");
    lua_pushvalue(L, -1);
    lua_setfield(L, -2, "__index");
    luaL_setfuncs(L, ttyport_monitor_inst_m, 0);
  }
}

}  // namespace

int ttyport_start_monitor(lua_State *L) {
  int fd = ttyport_check_port(L, 1);
  int mode = gw::check_option(L, 2, nullptr, ttyport_monitor_opts) + 1;
  luaL_checktype(L, 3, LUA_TFUNCTION);

  // Everything that may raise comes before the first resource outside Lua.
  gw::walk_prepare(L);
  auto *m = static_cast<ttyport_monitor *>(lua_newuserdata(L, sizeof(ttyport_monitor)));
  // Zeroed before the metatable is attached: if a later step raises, the finaliser sees a null
  // async and does nothing.
  memset(m, 0, sizeof *m);
  push_monitor_meta(L);
  lua_setmetatable(L, -2);
  lua_pushvalue(L, 3);
  int ref = luaL_ref(L, LUA_GLOBALSINDEX);

  auto *async = static_cast<monitor_wakeup *>(calloc(1, sizeof(monitor_wakeup)));
  if (async == nullptr) {
    // The finaliser skips a monitor without its async, so each failure path has to drop the
    // callback reference itself.
    luaL_unref(L, LUA_GLOBALSINDEX, ref);
    return luaL_error(L, "not enough memory");
  }
  int rc = uv_async_init(luv_loop(L), &async->async, ttyport_monitor_cb);
  if (rc != 0) {
    // A handle that failed to initialise is unknown to the loop and can be freed directly; after
    // success it must go through uv_close.
    free(async);
    luaL_unref(L, LUA_GLOBALSINDEX, ref);
    return luaL_error(L, "unable to start monitor: %s", uv_strerror(rc));
  }
  gw::make_walkable(L, reinterpret_cast<uv_handle_t *>(&async->async), &async->walk);
  async->m = m;
  uv_mutex_init(&m->lock);
  uv_cond_init(&m->wake);
  m->async = async;
  m->cb_ref = ref;
  m->fd = fd;
  // RUNNING has to be set before the thread starts, or its loop would end at once.
  m->flags = mode | MON_RUNNING;
  // The caller may be a coroutine that is gone by the time news arrives, so deliveries use the
  // main state.
  m->L = luv_state(L);

  rc = uv_thread_create(&m->thread, ttyport_monitor_thread, m);
  if (rc != 0) {
    luaL_unref(L, LUA_GLOBALSINDEX, ref);
    uv_cond_destroy(&m->wake);
    uv_mutex_destroy(&m->lock);
    async->m = nullptr;
    uv_close(reinterpret_cast<uv_handle_t *>(&async->async), ttyport_monitor_closed);
    // Keeps the finaliser from joining a thread that never started and releasing everything a
    // second time.
    m->async = nullptr;
    m->flags = MON_STOPPED;
    return luaL_error(L, "unable to start monitor: %s", uv_strerror(rc));
  }
  // The script must keep this userdata: once it is collected, the finaliser stops the monitor.
  return 1;
}
