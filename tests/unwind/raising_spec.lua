-- Calls that raise, repeated: on the target a Lua error is a longjmp that skips the
-- destructors of C++ frames, so whatever a module builds or holds while it raises would leak
-- or stay locked. Each raising call runs many times; the C heap must stay flat and the
-- next valid call must work (a lock left held would hang it).
local ffi = require "ffi"
local sim = require "ririv_sim"
local sdk = require "sdkbind"
local tp = require "ttyport"
local busframe = require "busframe"

ffi.cdef [[
struct gw_mallinfo2 {
  size_t arena, ordblks, smblks, hblks, hblkhd, usmblks, fsmblks, uordblks, fordblks, keepcost;
};
struct gw_mallinfo2 mallinfo2(void);
int posix_openpt(int flags);
int close(int fd);
]]
local O_RDWR, O_NOCTTY = 2, 0x100

local sanitized = (os.getenv("GW_SANITIZE") or "") ~= ""
-- memcheck, too, replaces the allocator (mallinfo2 then reports nothing) and checks leaks
-- itself.
local memcheck = require("loop").memcheck
local emulated = (os.getenv("GW_EMULATOR") or "") ~= ""
-- The target's build (emulated) is where Lua errors skip destructors: 100000 rounds there.
-- Elsewhere destructors run and fewer rounds keep the suite quick; the sanitizers check
-- leaks and locks themselves, at a fraction of the speed.
local ROUNDS = emulated and 100000 or (sanitized or memcheck) and 1000 or 10000
-- Far below what a leak of one small block per call (tens of bytes) would add up to.
local SLACK = 256 * 1024

-- Bytes of the C heap in use; nil where the allocator does not say (the sanitizers').
local function heap_in_use()
  local n = tonumber(ffi.C.mallinfo2().uordblks)
  if n == 0 then return nil end
  return n
end

-- A valid first record then a bad one, so that the readers hold what they built so far.
local dev = { friendly_name = "Card", device_name = "io0", device_type = { "gpio" } }
local control = {
  { "configure devices", sim.configure, { devices = { dev, { device_type = { "nosuch" } } } } },
  { "configure boards", sim.configure, { boards = { { slot_id = 1 }, 5 } } },
  { "configure kvpairs", sim.configure, { kvpairs = { ns = { k = "v", j = {} } } } },
  { "configure interfaces", sim.configure,
    { interfaces = { { device = "eth0", config = { ip_config = { ip = "192.0.2.1" } } },
                     { device = "eth1", config = { ip_config = { ip = "not an address" } } } } } },
  { "configure datacounters", sim.configure,
    { datacounters = { eth0 = { rx_bytes = 2 ^ 40 }, eth1 = 5 } } },
  { "configure internet", sim.configure, { internet = "sideways" } },
  { "configure call_latency_ms", sim.configure, { call_latency_ms = "soon" } },
  { "configure serial_number", sim.configure, { serial_number = {} } },
  { "configure slots", sim.configure, { slots = { { version = "1.0" }, { type = "nosuch" } } } },
  { "configure wlan", sim.configure,
    { wlan = { ap = { wlan0 = { ssid = "a", auth = { type = "nosuch" } } } } } },
  { "configure serial", sim.configure, { serial = { ttyS0 = { type = "rs232" }, ttyS1 = 5 } } },
  { "configure upgrade", sim.configure, { upgrade = { reuse = "x" } } },
  { "configure deregistration", sim.configure, { deregistration = "sometimes" } },
  { "configure gps", sim.configure, { gps = { interval = 0, replay = false } } },
  { "configure gps track", sim.configure, { gps = { track = { { lat = 1 }, 5 } } } },
  { "configure time", sim.configure, { time = { ntp_server = "pool", ntp_timeout_ms = 0 } } },
  { "configure clock", sim.configure, { clock = { system = "noon" } } },
  { "configure modem", sim.configure, { modem = { device = "wwan0", reg = 5 } } },
  { "configure unknown area", sim.configure, { nosuch = 1 } },
  { "emit device", sim.emit, "device", dev },
  { "emit kvpair", sim.emit, "kvpair", "ns", {} },
  { "emit internet", sim.emit, "internet", {} },
  { "emit ntp", sim.emit, "ntp", 1, "x" },
  { "emit nmea", sim.emit, "nmea", {} },
  { "emit regstate", sim.emit, "regstate", "wwan0", 5 },
  { "emit sms", sim.emit, "sms", "wwan0", {} },
  { "emit unknown", sim.emit, "nosuch" },
  { "burst threads", sim.burst, "kvpair", { threads = 0, ns = "n" } },
  { "burst event", sim.burst, "nosuch", {} },
  { "burst kvpair ns", sim.burst, "kvpair", { key = "k" } },
  { "burst device", sim.burst, "device", { device = { device_type = 7.5, location = {} } } },
  { "fail count", sim.fail, "qm_init", 1, 0 },
  { "stall", sim.stall, "x" },
  { "crc32", sim.crc32, {} },
  { "gps_fixes", sim.gps_fixes, -1 },
  { "clock", sim.clock, "sundial" },
}

local pty
local modules = {
  { "resetSystem", sdk.resetSystem, {} },
  { "systemPowerDown", sdk.systemPowerDown, "off" },
  { "systemSetTimedWakeup", sdk.systemSetTimedWakeup, -1 },
  { "provSetAutomatic", sdk.provSetAutomatic, 1 },
  { "kvpairStartEvents", sdk.kvpairStartEvents, string.rep("n", 64), function() end },
  { "kvpairSet", sdk.kvpairSet, "ns", {} },
  { "net.getInterfaceByType", sdk.net.getInterfaceByType, "modem" },
  { "net.setConfig", sdk.net.setConfig, "eth0", "wan" },
  { "wlan.setAuthParams", sdk.wlan.setAuthParams, "wlan0", { type = "WPA3" } },
  { "wlan.setChannel", sdk.wlan.setChannel, "wlan0", "six" },
  { "device.registerNotification", sdk.device.registerNotification, "f" },
  { "ttyport.setup", function(o) return tp.setup(pty, o) end, { baud = "fast" } },
  { "ttyport.monitor", function(...) return tp.monitor(pty, ...) end, "DTE", print },
  { "ttyport.sendBreak", function(d) return tp.sendBreak(pty, d) end, print },
  { "ttyport.setlines", function(t) return tp.setlines(pty, t) end, 1 },
  { "ttyport.setDTR", function(v) return tp.setDTR(pty, v) end, 2 },
  { "busframe.filter", busframe.filter, -1, { { id = 1, mask = 2 }, { mask = 1 } } },
  { "busframe.close", busframe.close, "x" },
}

-- What a working control module and SDK answer afterwards.
local function still_working()
  sim.configure { devices = { dev }, serial_number = "SN-9", kvpairs = { ns = { k = "v" } },
                  call_latency_ms = 0 }
  local err, serial = sdk.getSerialNumber()
  assert.is_nil(err)
  assert.equal("SN-9", serial)
  local _, list = sdk.device.deviceList()
  assert.equal("io0", list[1].device_name)
  local _, value = sdk.kvpairGet("ns", "k")
  assert.equal("v", value)
  sim.emit("kvpair", "ns", "k", "w")
  assert.equal("w", select(2, sdk.kvpairGet("ns", "k")))
  local b = sim.burst("kvpair", { ns = "ns", count = 3 })
  b:wait()
  assert.is_true(b:done())
end

-- Each case raises every time, with a message; the heap grows no more than the slack.
local function run_cases(cases)
  for _, c in ipairs(cases) do
    local fn = c[2]
    local ok, err = pcall(fn, unpack(c, 3))
    assert.is_false(ok, c[1])
    assert.is_string(err, c[1])
  end
  collectgarbage()
  local before = heap_in_use()
  for _, c in ipairs(cases) do
    local fn, a, b, d = c[2], c[3], c[4], c[5]
    local t0 = os.clock()
    for _ = 1, ROUNDS do
      if pcall(fn, a, b, d) then error(c[1] .. " did not raise") end
    end
    if os.getenv("GW_TIMES") then print(c[1], os.clock() - t0) end
    collectgarbage()
    local now = heap_in_use()
    if before and now then
      assert(now - before < SLACK,
        string.format("%s: the C heap grew by %d bytes over %d calls", c[1], now - before, ROUNDS))
    end
  end
  return before
end

describe("raising calls", function()
  before_each(function() sim.reset() end)
  after_each(function()
    if pty then ffi.C.close(pty) end
    pty = nil
    sim.reset()
  end)

  it("of the control module leak nothing and leave nothing locked", function()
    run_cases(control)
    still_working()
  end)

  it("of every module's argument checks leak nothing and leave nothing locked", function()
    -- the master side of a pseudo-terminal is a terminal enough for the line calls
    pty = ffi.C.posix_openpt(O_RDWR + O_NOCTTY)
    assert.is_true(pty >= 0)
    run_cases(modules)
    still_working()
    assert.equal(0, select("#", tp.setup(pty, { baud = 9600, databits = 8, parity = "none",
                                                stopbits = 1 })))
  end)

  it("are measured: the allocator reports the heap (or a sanitizer checks it)", function()
    assert.is_true(sanitized or memcheck or heap_in_use() ~= nil)
  end)
end)
