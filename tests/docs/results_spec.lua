-- The results the modules give, in their success and failure forms, fit what the editor
-- types declare: no more values than declared, a status result never gives nothing, and a
-- nil only where the declared type admits one.
package.path = "tests/docs/?.lua;" .. package.path
local cov = require "coverage"
local sdk = require "sdkbind"
local sim = require "ririv_sim"
local uv = require "luv"
local tp = require "ttyport"
require "busframe"

local function pack(...) return { n = select("#", ...), ... } end

local function admits_nil(t)
  if t == "any" or t:match("%?$") then return true end
  for term in t:gmatch("[^|]+") do
    if term:match("^%s*nil%s*$") then return true end
  end
  return false
end

local fd
local cases = {
  { "sdkbind.getSerialNumber", function() return pack(sdk.getSerialNumber()) end },
  { "sdkbind.getSerialNumber", function()
    sim.configure { serial_number = false }
    return pack(sdk.getSerialNumber())
  end },
  { "sdkbind.getSerialNumber", function()
    sim.fail("qm_get_serial_number", 1, 1)
    return pack(sdk.getSerialNumber())
  end },
  { "sdkbind.kvpairGet", function() return pack(sdk.kvpairGet("app", "missing")) end },
  { "sdkbind.kvpairSet", function() return pack(sdk.kvpairSet("app", "k", "v")) end },
  { "sdkbind.kvpairStartEvents", function()
    local r = pack(sdk.kvpairStartEvents("app", function() end))
    sdk.kvpairStopEvents(r[2])
    return r
  end },
  { "sdkbind.net.registerInternetEvents", function()
    local r = pack(sdk.net.registerInternetEvents(function() end))
    sdk.net.deregisterInternetEvents(r[1])
    return r
  end },
  { "sdkbind.net.registerInternetEvents", function()
    sim.fail("qm_net_register_internet_events", 1, 1)
    local r = pack(sdk.net.registerInternetEvents(function() end))
    sdk.net.deregisterInternetEvents(r[1])
    return r
  end },
  { "sdkbind.net.getActiveWanInterface", function()
    local h = sdk.net.registerInternetEvents(function() end)
    local r = pack(sdk.net.getActiveWanInterface())
    sdk.net.deregisterInternetEvents(h)
    return r
  end },
  { "sdkbind.wlan.getSSID", function() return pack(sdk.wlan.getSSID("wlan0")) end },
  { "sdkbind.wlan.getSSID", function()
    sim.fail("qm_wlan_ap_get_ssid", 1, 1)
    return pack(sdk.wlan.getSSID("wlan0"))
  end },
  { "sdkbind.wwan.currentSIM", function() return pack(sdk.wwan.currentSIM()) end },
  { "sdkbind.time.systemGetNTPServer", function()
    sim.configure { time = { ntp_server = false } }
    return pack(sdk.time.systemGetNTPServer())
  end },
  { "sdkbind.time.systemSetDateTime", function()
    return pack(sdk.time.systemSetDateTime(nil, { year = 2030, month = 2, day = 30, hour = 0, min = 0, sec = 0 }))
  end },
  { "sdkbind.hal.serialSetConfig", function() return pack(sdk.hal.serialSetConfig("/dev/ttyS2", "rs485")) end },
  { "sdkbind.upgrade.start", function()
    local r = pack(sdk.upgrade.start())
    sdk.upgrade.stop(r[2])
    return r
  end },
  { "sdkbind.upgrade.stop", function()
    local _, h = sdk.upgrade.start()
    return pack(sdk.upgrade.stop(h))
  end },
  { "sdkbind.upgrade.stop", function()
    local _, h = sdk.upgrade.start()
    sdk.upgrade.stop(h)
    return pack(sdk.upgrade.stop(h))   -- stale
  end },
  { "sdkbind.sms.pduCreate", function() return pack(sdk.sms.pduCreate("not a number", "x")) end },
  { "sdkbind.sms.pduParse", function() return pack(sdk.sms.pduParse("00")) end },
  { "ttyport.getRTS", function() return pack(tp.getRTS(fd)) end },
  { "busframe.open", function() return pack(busframe.open("nocan9")) end },
}

describe("the results of the modules", function()
  local types = cov.read_types(cov.type_files("types"))
  before_each(function() sim.reset() end)
  setup(function() fd = assert(uv.fs_open("/dev/null", "r", 0)) end)
  teardown(function() uv.fs_close(fd) end)

  it("fit the types' declarations in their success and failure forms", function()
    local bad = {}
    for i, c in ipairs(cases) do
      local path, r = c[1], c[2]()
      local want, rtypes = types.returns[path], types.return_types[path]
      assert.truthy(want, path .. " declares no results")
      local where = ("case %d, %s gave %d value(s)"):format(i, path, r.n)
      if r.n > want then bad[#bad + 1] = where .. ", declared " .. want end
      if rtypes[1]:find("nil|true", 1, true) and r.n == 0 then
        bad[#bad + 1] = where .. ": a status result gives at least its nil or true"
      end
      for k = 1, math.min(want, #rtypes) do
        if r[k] == nil and not admits_nil(rtypes[k]) then
          bad[#bad + 1] = ("%s: value %d is nil, declared %s"):format(where, k, rtypes[k])
        end
      end
    end
    assert.same({}, bad, "\n  " .. table.concat(bad, "\n  "))
  end)

  it("catch a value more than declared, nothing for a status and a nil the type refuses", function()
    assert.is_true(admits_nil("string?"))
    assert.is_true(admits_nil("nil|true"))
    assert.is_false(admits_nil("string"))
    assert.is_false(admits_nil("sdkbind.net.InternetListener"))
    local path = os.tmpname()
    local f = assert(io.open(path, "w"))
    f:write("---@meta\n---@return nil|true failed\n---@return string serial\nfunction m.f() end\n")
    f:close()
    local r = cov.read_types({ path })
    os.remove(path)
    assert.equal(2, r.returns["m.f"])
    assert.same({ "nil|true", "string" }, r.return_types["m.f"])
  end)
end)
