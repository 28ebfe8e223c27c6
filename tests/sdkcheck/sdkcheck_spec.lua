-- sdkcheck reads sdkbind's results (nil and values, or true and a status name; a handle
-- first for registerInternetEvents) as Lua code expects, and handles say what they are.
local sdk = require "sdkbind"
local sim = require "ririv_sim"
local loop = require "loop"
local check = require "sdkcheck"
local uv = require "luv"

local function pack(...) return { n = select("#", ...), ... } end
local here = debug.getinfo(1, "S").short_src

describe("sdkcheck", function()
  before_each(function() sim.reset() end)

  it("must gives the values of a success and raises the status name at the caller's line", function()
    assert.same({ n = 1, "GW7200-2611-004817" }, pack(check.must(sdk.getSerialNumber())))
    assert.same({ n = 2, "GW7200-4817", 1 }, pack(check.must(sdk.wlan.getSSID("wlan0"))))
    assert.same({ n = 0 }, pack(check.must(sdk.kvpairSet("app", "mode", "auto"))))
    assert.same({ n = 0 }, pack(check.must()))   -- a call that gives nothing

    sim.fail("qm_prov_kvpair_set", "QM_STATUS_RESOURCE_BUSY", 1)
    local line = debug.getinfo(1, "l").currentline + 1
    local ok, err = pcall(function() check.must(sdk.kvpairSet("app", "mode", "auto")) end)
    assert.is_false(ok)
    assert.equal(("%s:%d: QM_STATUS_RESOURCE_BUSY"):format(here, line), err)
  end)

  it("ok gives true and the values, or false and the status name", function()
    assert.same({ n = 2, true, "GW7200-2611-004817" }, pack(check.ok(sdk.getSerialNumber())))
    assert.same({ n = 1, true }, pack(check.ok(sdk.kvpairSet("app", "mode", "auto"))))
    assert.same({ n = 2, false, "QM_STATUS_RESOURCE_UNAVAILABLE" }, pack(check.ok(sdk.kvpairGet("app", "none"))))
    sim.fail("qm_get_serial_number", "QM_STATUS_RESOURCE_UNAVAILABLE", 1)
    assert.same({ n = 2, false, "QM_STATUS_RESOURCE_UNAVAILABLE" }, pack(check.ok(sdk.getSerialNumber())))
  end)

  it("reads a handle-first result: the handle, or the refusal after it", function()
    local h = check.must(sdk.net.registerInternetEvents(function() end))
    assert.equal("userdata", type(h))
    sdk.net.deregisterInternetEvents(h)
    sim.fail("qm_net_register_internet_events", "QM_STATUS_ERROR", 1)
    local refused = pack(sdk.net.registerInternetEvents(function() end))
    assert.equal(3, refused.n)
    assert.same({ false, "QM_STATUS_ERROR" }, { check.ok(unpack(refused, 1, refused.n)) })
    assert.has_error(function() check.must(unpack(refused, 1, refused.n)) end)
    sdk.net.deregisterInternetEvents(refused[1])
    -- and a status-first listener gives its handle through must too
    local kv = check.must(sdk.kvpairStartEvents("app", function() end))
    assert.equal("userdata", type(kv))
    sdk.kvpairStopEvents(kv)
  end)
end)

describe("handles", function()
  it("print their kind and address", function()
    local fd = assert(uv.fs_open("/dev/null", "r", 0))
    local made = {
      { "qmkvint.proc", select(2, sdk.kvpairStartEvents("app", function() end)), sdk.kvpairStopEvents },
      { "qmnetint.proc", (sdk.net.registerInternetEvents(function() end)), sdk.net.deregisterInternetEvents },
      { "device_notification.proc", select(2, sdk.device.registerNotification(function() end)),
        sdk.device.deregisterNotification },
      { "reg_state_listener.proc", select(2, sdk.wwan.registerRegStateNotification("wwan0", function() end)),
        sdk.wwan.deregisterRegStateNotification },
      { "qmsms.proc", select(2, sdk.sms.receive("wwan0", function() end)), sdk.sms.stopReceive },
      { "ntp_sync_state.proc", select(2, sdk.time.systemSyncNTPRegisterCb(function() end)),
        sdk.time.systemSyncNTPDeregisterCb },
      { "ui_url_listener.proc", select(2, sdk.ui.registerGetCallback("/t", function() end)),
        sdk.ui.deregisterCallback },
      { "qm_upgrade_handle.proc", select(2, sdk.upgrade.start()), sdk.upgrade.stop },
      { "ttyport_monitor.proc", require("ttyport").monitor(fd, "dte", function() end),
        function(m) m:stop() end },
      { "qmlib.proc", sdk.gcdummy, function() end },
    }
    for _, c in ipairs(made) do
      assert.equal("userdata", type(c[2]), c[1])
      assert.matches("^" .. c[1]:gsub("%.", "%%.") .. ": 0x%x+$", tostring(c[2]))
      c[3](c[2])
    end
    assert.truthy(loop.run_until(function() return true end, 100))
    uv.fs_close(fd)
  end)
end)
