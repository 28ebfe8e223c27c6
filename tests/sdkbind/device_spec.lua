local sim = require "ririv_sim"
local sdk = require "sdkbind"
local loop = require "loop"
local helpers = require "sdk_helpers"
local device = sdk.device

local pack, collect = helpers.pack, helpers.collect

local function count(name) return #sim.calls(name) end

-- A listener that records what it hears.
local function listen()
  local heard = {}
  local err, h = device.registerNotification(function(name, event)
    heard[#heard + 1] = { name, event }
  end)
  assert.is_nil(err)
  return h, heard
end

local handles = {}
before_each(function() sim.reset() end)
after_each(function()
  for _, h in ipairs(handles) do device.deregisterNotification(h) end
  handles = {}
  collect()
  loop.turn(2)
end)

describe("device", function()
  it("holds exactly its four functions", function()
    helpers.assert_functions(device, 4,
      { "deviceList", "boardList", "registerNotification", "deregisterNotification" })
  end)
end)

describe("device.deviceList", function()
  it("lists every location with kinds, location and status as names", function()
    local long = string.rep("d", 100)
    sim.configure { devices = {
      { friendly_name = "Card", device_name = "io0", device_type = 0x05, location = "slot1", status = 0 },
      { friendly_name = string.rep("f", 52), device_name = long, device_type = { "adc", "gpio" },
        location = "mainboard", status = { "present", "claimed" } },
      { friendly_name = "Odd", device_name = "x", device_type = 0, location = 5, status = 0x3 },
    } }
    local err, list = device.deviceList()
    assert.is_nil(err)
    assert.same({ { 7 } }, (function()
      local out = {}
      for _, c in ipairs(sim.calls("qm_device_list")) do out[#out + 1] = { unpack(c, 1, c.n) } end
      return out
    end)())
    assert.same({
      { friendly_name = "Card", device_name = "io0", device_type = { "network", "dac" },
        location = "slot1", status = {} },
      { friendly_name = string.rep("f", 52), device_name = long, device_type = { "gpio", "adc" },
        location = "mainboard", status = { "present", "claimed" } },
      -- a location code without a name leaves the key out
      { friendly_name = "Odd", device_name = "x", device_type = {}, status = { "present", "claimed" } },
    }, list)
  end)

  it("returns the status result on failure, and an empty table for no devices", function()
    sim.fail("qm_device_list", 2)
    assert.same({ n = 2, true, "QM_STATUS_RESOURCE_BUSY" }, pack(device.deviceList()))
    sim.fail("qm_device_list", nil)
    sim.configure { devices = {} }
    assert.same({ n = 2, nil, {} }, pack(device.deviceList()))
  end)
end)

describe("device.boardList", function()
  it("lists boards with bounded texts, empty when there are none, status on failure", function()
    sim.configure { boards = {
      { slot_id = 1, board_id = string.rep("b", 15), hw_ver = "1.20a" },
      { slot_id = 200, board_id = "AIO", hw_ver = "" },
    } }
    assert.same({ n = 2, nil, {
      { slot_id = 1, board_id = string.rep("b", 15), hw_ver = "1.20a" },
      { slot_id = 200, board_id = "AIO", hw_ver = "" },
    } }, pack(device.boardList()))
    sim.configure { boards = {} }
    assert.same({ n = 2, nil, {} }, pack(device.boardList()))
    sim.fail("qm_device_board_list", 7, 1)
    assert.same({ n = 2, true, "UNKNOWN_ERROR" }, pack(device.boardList()))
  end)
end)

describe("device lists", function()
  it("are empty when the SDK reports success with a count and no list", function()
    sim.configure { device_lists = "count only" }
    assert.same({ n = 2, nil, {} }, pack(device.deviceList()))
    assert.same({ n = 2, nil, {} }, pack(device.boardList()))
    sim.configure { device_lists = "whole" }
    assert.equal(4, #select(2, device.deviceList()))
    assert.equal(2, #select(2, device.boardList()))
  end)
end)

describe("device notifications", function()
  it("register with the SDK for every device and return nil and the handle", function()
    local r = pack(device.registerNotification(function() end))
    assert.equal(2, r.n)
    assert.is_nil(r[1])
    handles[#handles + 1] = r[2]
    assert.equal("device_notification.proc", getmetatable(r[2]).__name)
    local calls = sim.calls("qm_device_register_notification")
    assert.equal(1, #calls)
    assert.equal(1, calls[1][1])
  end)

  it("raise for a non-function before anything reaches the SDK", function()
    for _, bad in ipairs { "fn", 42, {} } do
      local ok, err = pcall(device.registerNotification, bad)
      assert.is_false(ok)
      assert.truthy(err:find("function expected", 1, true), err)
    end
    assert.same({}, sim.calls())
  end)

  it("deliver only the latest of several events, once, with the name cut to 32 bytes", function()
    local h, heard = listen()
    handles[#handles + 1] = h
    local long = string.rep("n", 40) .. string.rep("m", 60)
    sim.emit("device", { device_name = "first" }, "ARRIVED")
    sim.emit("device", { device_name = "eth9" }, 2)
    sim.emit("device", { device_name = "eth9" }, 3)
    sim.emit("device", { device_name = "x" }, 0)
    sim.emit("device", { device_name = long }, "REMOVED")
    assert.same({}, heard, "nothing before the loop runs")
    assert.truthy(loop.run_until(function() return #heard == 1 end, 2000))
    loop.turn(3)
    assert.same({ { string.rep("n", 32), "REMOVED" } }, heard)
  end)

  it("name every event code, unknown codes as UNKNOWN", function()
    local h, heard = listen()
    handles[#handles + 1] = h
    local cases = { { 0, "ARRIVED" }, { 1, "REMOVED" }, { 2, "CLAIMED" }, { 3, "RELEASED" },
                    { 9, "UNKNOWN" }, { -1, "UNKNOWN" } }
    for i, c in ipairs(cases) do
      sim.emit("device", { device_name = "dev" .. i }, c[1])
      assert.truthy(loop.run_until(function() return #heard == i end, 2000))
      assert.same({ "dev" .. i, c[2] }, heard[i])
    end
  end)

  it("deregister once however often stopped, and not again when collected", function()
    local h, heard = listen()
    device.deregisterNotification(h)
    device.deregisterNotification(h)
    assert.equal(1, count("qm_device_deregister_notification"))
    assert.is_false(require("luv").loop_alive(), "a stopped listener keeps the host running")
    sim.emit("device", { device_name = "late" }, 0)
    loop.run_for(20)
    assert.same({}, heard, "the SDK calls nothing after deregistration")
    h = nil
    collect()
    loop.turn(2)
    assert.equal(1, count("qm_device_deregister_notification"))
    local ok, err = pcall(device.deregisterNotification, {})
    assert.is_false(ok)
    assert.truthy(err:find("device_notification.proc", 1, true), err)
  end)

  it("deregister a live handle when it is collected", function()
    local h = listen()
    h = nil
    collect()
    loop.turn(2)
    assert.equal(1, count("qm_device_deregister_notification"))
  end)

  it("return exactly true and the status name when refused, and the handle makes no SDK call", function()
    sim.fail("qm_device_register_notification", 3, 1)
    local r = pack(device.registerNotification(function() end))
    assert.same({ n = 2, true, "QM_STATUS_INVALID_PARAMETER" }, r)
    collect()
    loop.turn(2)
    assert.equal(0, count("qm_device_deregister_notification"))
  end)

  it("stay on valid memory when the function stops and collects its own listener", function()
    local h
    local calls = 0
    local _
    _, h = device.registerNotification(function()
      calls = calls + 1
      device.deregisterNotification(h)
      h = nil
      collect()
    end)
    sim.emit("device", { device_name = "a" }, 0)
    assert.truthy(loop.run_until(function() return calls == 1 end, 2000))
    sim.emit("device", { device_name = "b" }, 0)
    loop.run_for(20)
    assert.equal(1, calls)
    assert.equal(1, count("qm_device_deregister_notification"))
  end)

  it("never deliver one stored event twice while SDK threads keep storing", function()
    -- Each event has a name of its own; a store landing between the wake-up and the copy
    -- must not make the next wake-up hand out the same slot again.
    local events = os.getenv("GW_SANITIZE") ~= "" and os.getenv("GW_SANITIZE") and 20000 or 75000
    local last, repeats, calls = nil, 0, 0
    local err, h = device.registerNotification(function(name)
      calls = calls + 1
      if name == last then repeats = repeats + 1 end
      last = name
    end)
    assert.is_nil(err)
    handles[#handles + 1] = h
    local b = sim.burst("device", { threads = 1, count = events })
    assert.truthy(loop.run_until_ticking(function() return b:done() end, 120000, 5))
    loop.turn(3)
    assert.truthy(calls > 0)
    assert.equal(0, repeats)
  end)

  it("hand each listener its own slot", function()
    local h1, heard1 = listen()
    local h2, heard2 = listen()
    handles[#handles + 1] = h1
    handles[#handles + 1] = h2
    sim.emit("device", { device_name = "both" }, 1)
    assert.truthy(loop.run_until(function() return #heard1 == 1 and #heard2 == 1 end, 2000))
    device.deregisterNotification(h1)
    sim.emit("device", { device_name = "second" }, 0)
    assert.truthy(loop.run_until(function() return #heard2 == 2 end, 2000))
    assert.same({ { "both", "REMOVED" } }, heard1)
    assert.same({ "second", "ARRIVED" }, heard2[2])
  end)
end)
