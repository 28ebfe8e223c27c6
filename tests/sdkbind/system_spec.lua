local sim = require "ririv_sim"
local sdk = require "sdkbind"
local loop = require "loop"
local helpers = require "sdk_helpers"
local pack, args_of, journal_of = helpers.pack, helpers.args_of, helpers.journal_of

before_each(function() sim.reset() end)

describe("module table", function()
  local top = {
    "getSerialNumber", "getSlotList", "resetSystem", "resetPeripherals", "provCheckUpdate",
    "provSetAutomatic", "kvpairGet", "kvpairSet", "kvpairDel", "kvpairList",
    "kvpairStartEvents", "kvpairStopEvents", "systemPowerDown", "systemSetTimedWakeup",
  }
  local areas = { "net", "gps", "wlan", "wwan", "sms", "ui", "hal", "upgrade", "device", "time" }

  it("holds the top-level functions, the ten areas and the teardown anchor, nothing else", function()
    local known = { gcdummy = "userdata" }
    for _, name in ipairs(top) do known[name] = "function" end
    for _, name in ipairs(areas) do known[name] = "table" end
    for k, v in pairs(sdk) do
      assert.equal(known[k], type(v), "unexpected " .. tostring(k))
    end
    for _, name in ipairs(areas) do assert.is_table(sdk[name], name) end
    for _, name in ipairs(top) do assert.is_function(sdk[name], name) end
  end)

  it("anchors teardown in a qmlib.proc userdata", function()
    local mt = getmetatable(sdk.gcdummy)
    assert.equal("qmlib.proc", mt.__name)
    assert.is_function(mt.__gc)
    assert.equal(mt, debug.getregistry()["qmlib.proc"])
  end)
end)

describe("system control", function()
  it("passes each call's arguments to the SDK", function()
    local cases = {
      { function() return sdk.resetSystem() end, "qm_reset_system", { 0, "tarnwick" } },
      { function() return sdk.resetSystem("ops", 257) end, "qm_reset_system", { 1, "ops" } },
      { function() return sdk.resetSystem("ops", 300) end, "qm_reset_system", { 44, "ops" } },
      -- codes beyond the target's 31-bit Lua integers keep their low byte too
      { function() return sdk.resetSystem("ops", 2 ^ 31 + 5) end, "qm_reset_system", { 5, "ops" } },
      { function() return sdk.resetSystem("ops", 2 ^ 32 + 7) end, "qm_reset_system", { 7, "ops" } },
      { function() return sdk.resetSystem("ops", 2 ^ 40 + 300) end, "qm_reset_system", { 44, "ops" } },
      { function() return sdk.resetPeripherals() end, "qm_reset_peripherals", {} },
      { function() return sdk.provCheckUpdate(true) end, "qm_prov_check_update", { 1 } },
      { function() return sdk.provCheckUpdate(false) end, "qm_prov_check_update", { 0 } },
      { function() return sdk.provCheckUpdate() end, "qm_prov_check_update", { 0 } },
      { function() return sdk.provCheckUpdate("yes") end, "qm_prov_check_update", { 0 } },
      { function() return sdk.provCheckUpdate(1) end, "qm_prov_check_update", { 0 } },
      { function() return sdk.provSetAutomatic(true) end, "qm_prov_set_automatic", { 1 } },
      { function() return sdk.provSetAutomatic(false) end, "qm_prov_set_automatic", { 0 } },
      { function() return sdk.systemPowerDown() end, "qm_system_power_down", { 0 } },
      { function() return sdk.systemPowerDown("ignition") end, "qm_system_power_down", { 1 } },
      { function() return sdk.systemPowerDown("timedwait") end, "qm_system_power_down", { 2 } },
      { function() return sdk.systemPowerDown("igntwait") end, "qm_system_power_down", { 3 } },
      { function() return sdk.systemSetTimedWakeup(0) end, "qm_system_set_timed_wakeup", { 0 } },
      { function() return sdk.systemSetTimedWakeup(3600) end, "qm_system_set_timed_wakeup", { 3600 } },
    }
    for i, case in ipairs(cases) do
      sim.clear_calls()
      local r = pack(case[1]())
      assert.same({ n = 1 }, r, "case " .. i .. " returns exactly nil")
      assert.same({ case[3] }, args_of(case[2]), "case " .. i)
      assert.equal(1, #sim.calls(), "case " .. i .. " makes one SDK call")
    end
  end)

  it("raises argument errors before any SDK call", function()
    local cases = {
      { function() sdk.provSetAutomatic(1) end, "arg #1 must be a boolean" },
      { function() sdk.provSetAutomatic() end, "arg #1 must be a boolean" },
      { function() sdk.provSetAutomatic("true") end, "arg #1 must be a boolean" },
      { function() sdk.systemSetTimedWakeup(-1) end, "argument must be a positive number" },
      { function() sdk.systemSetTimedWakeup() end, "number expected, got no value" },
      { function() sdk.systemSetTimedWakeup("soon") end, "number expected, got string" },
      { function() sdk.systemPowerDown("off") end, "invalid option 'off'" },
      { function() sdk.systemPowerDown("ignition\0x") end, "invalid option 'ignition'" },
      { function() sdk.resetSystem({}) end, "string expected, got table" },
      { function() sdk.resetSystem("x", "y") end, "number expected, got string" },
    }
    for i, case in ipairs(cases) do
      sim.clear_calls()
      local ok, err = pcall(case[1])
      assert.is_false(ok, "case " .. i)
      assert.truthy(tostring(err):find(case[2], 1, true), "case " .. i .. ": " .. tostring(err))
      assert.same({}, sim.calls(), "case " .. i .. " reached the SDK")
    end
  end)

  it("turns SDK failures into status results of the right shape", function()
    local calls = {
      { "qm_get_serial_number", sdk.getSerialNumber },
      { "qm_get_slot_list", sdk.getSlotList },
      { "qm_reset_system", sdk.resetSystem },
      { "qm_reset_peripherals", sdk.resetPeripherals },
      { "qm_prov_check_update", sdk.provCheckUpdate },
      { "qm_prov_set_automatic", function() return sdk.provSetAutomatic(true) end },
      { "qm_system_power_down", sdk.systemPowerDown },
      { "qm_system_set_timed_wakeup", function() return sdk.systemSetTimedWakeup(5) end },
    }
    local statuses = {
      { 1, "QM_STATUS_ERROR" }, { 2, "QM_STATUS_RESOURCE_BUSY" },
      { 3, "QM_STATUS_INVALID_PARAMETER" }, { 4, "QM_STATUS_RESOURCE_UNAVAILABLE" },
      { 9, "UNKNOWN_ERROR" }, { -1, "UNKNOWN_ERROR" },
      -- status words beyond 2^31 name the int the SDK returns: their low 32 bits
      { 2 ^ 32 + 3, "QM_STATUS_INVALID_PARAMETER" }, { 2 ^ 33 + 2, "QM_STATUS_RESOURCE_BUSY" },
      { 0xFFFFFFFF, "UNKNOWN_ERROR" },
    }
    for _, c in ipairs(calls) do
      for _, s in ipairs(statuses) do
        sim.fail(c[1], s[1], 1)
        assert.same({ n = 2, true, s[2] }, pack(c[2]()), c[1] .. " " .. s[1])
      end
    end
  end)

  it("reads the serial number", function()
    assert.same({ n = 2, nil, "GW7200-2611-004817" }, pack(sdk.getSerialNumber()))
    sim.configure { serial_number = "SN-1" }
    assert.same({ n = 2, nil, "SN-1" }, pack(sdk.getSerialNumber()))
    sim.configure { serial_number = false }
    assert.same({ n = 2 }, pack(sdk.getSerialNumber()))
  end)

  it("reads the slot list in SDK order", function()
    local err, slots = sdk.getSlotList()
    assert.is_nil(err)
    assert.equal(3, #slots)
    assert.same({ type = "firmware", active = true, size = 29360128, version = "5.3.0", uid = "fw-a" },
      slots[2])

    local full = string.rep("v", 32)
    sim.configure { slots = {
      { type = 9, active = false, size = -5, version = full, uid = string.rep("u", 68) },
      { type = "key", active = true, size = 16, version = "1", uid = "k" },
      { type = "cust_config", version = "c" }, { type = 0 }, { type = 3 }, { type = 4 },
    } }
    err, slots = sdk.getSlotList()
    assert.is_nil(err)
    assert.same({ type = "unknown", active = false, size = -5, version = full,
                  uid = string.rep("u", 68) }, slots[1])
    local kinds = {}
    for i, s in ipairs(slots) do kinds[i] = s.type end
    assert.same({ "unknown", "key", "cust_config", "bootloader", "devimage", "dev_config" }, kinds)

    sim.configure { slots = {} }
    assert.same({ n = 2, nil, {} }, pack(sdk.getSlotList()))
  end)
end)

describe("lifetime", function()
  it("initialises once and de-initialises last when the state closes", function()
    local rc, lines, _, err = journal_of([[
      local sdk = require "sdkbind"
      assert(sdk.getSerialNumber() == nil)
    ]])
    assert.equal(0, rc, err)
    assert.same({ 'qm_init "luvitririv"', "qm_get_serial_number", "qm_deinit" }, lines)
  end)

  it("tears down when the anchor is collected, and only once", function()
    local rc, lines, _, err = journal_of([[
      local sdk = require "sdkbind"
      sdk.gcdummy = nil
      collectgarbage() collectgarbage()
      io.stdout:write("collected\n")
    ]])
    assert.equal(0, rc, err)
    assert.same({ 'qm_init "luvitririv"', "qm_deinit" }, lines)
  end)

  it("tears down once when the anchor's finaliser is also called by hand, with any value", function()
    local rc, lines, _, err = journal_of([[
      local sdk = require "sdkbind"
      local gc = getmetatable(sdk.gcdummy).__gc
      gc(42)
      gc(newproxy(true))
      gc(sdk.gcdummy)
      gc(sdk.gcdummy)
    ]])
    assert.equal(0, rc, err)
    assert.same({ 'qm_init "luvitririv"', "qm_deinit" }, lines)
  end)

  it("fails the require when the SDK does not initialise", function()
    local rc, out, err = loop.spawn([[
      local sim = require "ririv_sim"
      sim.fail("qm_init", 1, 1)
      local ok, msg = pcall(require, "sdkbind")
      print(ok, msg)
      print(#sim.calls("qm_deinit"))
    ]])
    assert.equal(0, rc, err)
    assert.equal("false\tqm_init failed\n0\n", out)
  end)
end)
