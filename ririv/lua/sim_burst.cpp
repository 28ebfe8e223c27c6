// sim.burst(event, options): events from several SDK threads at once, while the caller's
// loop goes on. Returns an object b with b:done() and b:wait(); collecting it waits.
//   options: threads (1), count (events per thread, 1000), rate (events/s per thread, 0:
//   as fast as they go), stamp (false)
//   "kvpair": ns, key ("k"); each value is "<thread>:<seq>", or with stamp the monotonic
//             time in ns (the clock of uv.hrtime) when the SDK made the update; size (0)
//             pads it with dots to that many bytes
//   "device": device (a device table), event (0); the device name is "<thread>:<seq>", or
//             the stamp
//   "internet": statuses "disconnected", "connecting", "connected", "on-demand" in turn
//   "sms":    device ("wwan0"); each message's bytes are "<thread>:<seq>", or the stamp
//   "regstate": device ("wwan0"); each state is registered on LTE, its network name
//             "<thread>:<seq>", or the stamp
#include "burst.hpp"
#include "sim_control.hpp"
#include "sim_device.hpp"
#include "sim_lua.hpp"

#include <cinttypes>
#include <cstdio>
#include <memory>

namespace simlua {
namespace {

constexpr const char *burst_mt = "ririv_sim.burst";

// The text of one event: "<thread>:<seq>" or the stamp, in a per-thread buffer.
std::string_view event_text(bool stamp, int thread, long seq) {
  thread_local char buf[48];
  int n = stamp ? snprintf(buf, sizeof buf, "%" PRIu64, ctl::monotonic_ns())
                : snprintf(buf, sizeof buf, "%d:%ld", thread, seq);
  return std::string_view(buf, static_cast<size_t>(n));
}

Burst *&check_burst(lua_State *L) {
  return *static_cast<Burst **>(luaL_checkudata(L, 1, burst_mt));
}

int burst_done(lua_State *L) {
  Burst *b = check_burst(L);
  lua_pushboolean(L, !b || b->done());
  return 1;
}

int burst_wait(lua_State *L) {
  if (Burst *b = check_burst(L)) b->wait();
  return 0;
}

int burst_gc(lua_State *L) {
  Burst *&b = check_burst(L);
  delete b;
  b = nullptr;
  return 0;
}

int l_burst(lua_State *L) {
  std::string event = simlua::check_string(L, 1);
  if (lua_isnoneornil(L, 2)) {
    lua_settop(L, 1);
    lua_newtable(L);
  }
  simlua::check_type(L, 2, LUA_TTABLE);
  int threads = static_cast<int>(opt_int(L, 2, "threads", 1));
  long count = static_cast<long>(opt_int(L, 2, "count", 1000));
  lua_getfield(L, 2, "rate");
  double rate = lua_isnil(L, -1) ? 0 : simlua::check_number(L, -1);
  lua_pop(L, 1);
  bool stamp = opt_bool(L, 2, "stamp");
  if (threads < 1 || threads > 64) simlua::fail("burst: threads must be 1 to 64");
  if (count < 0) simlua::fail("burst: count must not be negative");

  Burst::Emit emit;
  if (event == "kvpair") {
    lua_getfield(L, 2, "ns");
    std::string ns = simlua::check_string(L, -1);
    lua_pop(L, 1);
    std::string key = opt_string(L, 2, "key", "k");
    long size = static_cast<long>(opt_int(L, 2, "size", 0));
    if (size < 0 || size > QM_KVPAIR_VALUE_LEN) simlua::fail("burst: size must be 0 to 4096");
    emit = [ns, key, stamp, size](int t, long first, long n) {
      ctl::report_kvpair(ns, key, n, [&](long i) {
        std::string_view text = event_text(stamp, t, first + i);
        if (size <= static_cast<long>(text.size())) return text;
        thread_local std::string padded;  // the text, then dots up to size bytes
        padded.assign(text);
        padded.resize(static_cast<size_t>(size), '.');
        return std::string_view(padded);
      });
    };
  } else if (event == "device") {
    lua_getfield(L, 2, "device");
    qm_device proto = lua_isnil(L, -1) ? qm_device{} : read_device(L, lua_gettop(L));
    lua_pop(L, 1);
    int code = static_cast<int>(opt_int(L, 2, "event", 0));
    emit = [proto, code, stamp](int t, long first, long n) {
      qm_device d = proto;
      ctl::report_devices(n, code, [&](long i) -> const qm_device & {
        sim::put(d.device_name, event_text(stamp, t, first + i));
        return d;
      });
    };
  } else if (event == "internet") {
    // Each thread's statuses go round disconnected, connecting, connected, on-demand, so
    // that consecutive statuses of one thread always differ.
    emit = [](int, long first, long n) {
      static constexpr int32_t cycle[] = {0, 2, 3, 4};
      for (long i = 0; i < n; i++) ctl::report_internet(cycle[(first + i) % 4]);
    };
  } else if (event == "sms") {
    std::string device = opt_string(L, 2, "device", "wwan0");
    emit = [device, stamp](int t, long first, long n) {
      ctl::report_sms_burst(device, n, [&](long i) { return event_text(stamp, t, first + i); });
    };
  } else if (event == "regstate") {
    std::string device = opt_string(L, 2, "device", "wwan0");
    emit = [device, stamp](int t, long first, long n) {
      qm_wwan_reg_state r{};
      r.cs_state = r.ps_state = QM_WWAN_REGISTERED;
      r.system_type = QM_WWAN_SYS_LTE;
      for (long i = 0; i < n; i++) {
        sim::put(r.network_name, event_text(stamp, t, first + i));
        ctl::report_reg_state(device, r);
      }
    };
  } else {
    simlua::fail("burst: unknown event '%s'", event.c_str());
  }

  auto **slot = static_cast<Burst **>(lua_newuserdata(L, sizeof(Burst *)));
  *slot = nullptr;
  if (luaL_newmetatable(L, burst_mt)) {
    lua_pushcfunction(L, burst_gc);
    lua_setfield(L, -2, "__gc");
    lua_newtable(L);
    lua_pushcfunction(L, burst_done);
    lua_setfield(L, -2, "done");
    lua_pushcfunction(L, burst_wait);
    lua_setfield(L, -2, "wait");
    lua_setfield(L, -2, "__index");
  }
  lua_setmetatable(L, -2);
  *slot = new Burst(threads, count, rate, std::move(emit));
  return 1;
}

Function burst("burst", l_burst);

}  // namespace
}  // namespace simlua
