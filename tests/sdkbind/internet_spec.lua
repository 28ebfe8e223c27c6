local sim = require "ririv_sim"
local sdk = require "sdkbind"
local loop = require "loop"
local helpers = require "sdk_helpers"
local uv = require "luv"
local net = sdk.net

local pack = helpers.pack

-- A listener that records what it hears.
local function listener()
  local heard = {}
  local h = net.registerInternetEvents(function(name) heard[#heard + 1] = name end)
  return h, heard
end

local function settle()
  -- Lets every wake-up already sent be delivered.
  loop.turn(3)
end

local handles = {}
local function track(h) handles[#handles + 1] = h return h end

before_each(function() sim.reset() end)
after_each(function()
  for _, h in ipairs(handles) do net.deregisterInternetEvents(h) end
  handles = {}
  settle()
end)

describe("internet status events", function()
  it("raise before any registration, and for a non-function, before the SDK is asked", function()
    local ok, err = pcall(net.getActiveWanInterface)
    assert.is_false(ok)
    assert.equal("registerInternetEvents not yet called", err)
    ok, err = pcall(net.registerInternetEvents, "fn")
    assert.is_false(ok)
    assert.truthy(err:find("function expected, got string", 1, true), err)
    ok = pcall(net.registerInternetEvents)
    assert.is_false(ok)
    assert.same({}, sim.calls())
  end)

  it("give the first listener the current status on the next loop turn, without an SDK event", function()
    sim.configure { internet = "on-demand" }
    local h, heard = listener()
    track(h)
    assert.same({}, heard, "not called inside the registration")
    assert.same({ "qm_net_get_internet_status", "qm_net_register_internet_events" },
      { sim.calls()[1].name, sim.calls()[2].name })
    assert.truthy(loop.run_until(function() return #heard == 1 end, 2000))
    assert.same({ "on-demand" }, heard)
    settle()
    assert.same({ "on-demand" }, heard)
    assert.same({ n = 0 }, pack(net.getActiveWanInterface()), "not connected")
  end)

  it("give a second listener the current status once, and not the first again", function()
    local h1, heard1 = listener()
    track(h1)
    assert.truthy(loop.run_until(function() return #heard1 == 1 end, 2000))
    sim.clear_calls()
    local h2, heard2 = listener()
    track(h2)
    assert.same({}, sim.calls(), "one SDK registration for all listeners")
    assert.truthy(loop.run_until(function() return #heard2 == 1 end, 2000))
    settle()
    assert.same({ "disconnected" }, heard1)
    assert.same({ "disconnected" }, heard2)
  end)

  it("never follow a queued value with a stale one when a listener joins", function()
    local h1, heard1 = listener()
    track(h1)
    assert.truthy(loop.run_until(function() return #heard1 == 1 end, 2000))
    sim.emit("internet", "connected")
    local h2, heard2 = listener()
    track(h2)
    assert.truthy(loop.run_until(function() return #heard2 == 1 end, 2000))
    settle()
    assert.same({ "disconnected", "connected" }, heard1)
    assert.same({ "connected" }, heard2)
    assert.equal("wwan0", net.getActiveWanInterface().device)
  end)

  it("deliver every queued value in order, skipping only repeats per listener", function()
    local h, heard = listener()
    track(h)
    assert.truthy(loop.run_until(function() return #heard == 1 end, 2000))
    for _, v in ipairs { 2, 3, 3, 1, 7, 4, 0, 0 } do sim.emit("internet", v) end
    assert.truthy(loop.run_until(function() return #heard == 7 end, 2000))
    settle()
    assert.same({ "disconnected", "connecting", "connected", "unknown", "unknown", "on-demand",
                  "disconnected" }, heard)
  end)

  it("follow connect through connecting to connected, and disconnect back", function()
    local h, heard = listener()
    track(h)
    assert.is_nil(net.connect())
    assert.truthy(loop.run_until(function() return heard[#heard] == "connected" end, 5000))
    assert.same({ "disconnected", "connecting", "connected" }, heard)
    local wan = net.getActiveWanInterface()
    assert.equal("wwan0", wan.device)
    assert.is_true(wan.status.connected)
    assert.is_nil(net.disconnect())
    assert.truthy(loop.run_until(function() return #heard == 4 end, 5000))
    assert.equal("disconnected", heard[4])
    assert.same({ n = 0 }, pack(net.getActiveWanInterface()))
  end)

  it("keep the active WAN interface as it was at the connected event", function()
    local h, heard = listener()
    track(h)
    sim.configure { interfaces = {
      { device = "br0", type = "bridge", status = 0xf, config = { zone = "lan" } },
      { device = "eth2", type = "nic", status = 0x1, config = { zone = "wan" } },
      { device = "eth0", type = "nic", status = 0xf,
        config = { zone = "wan", ip_config = { ip = "192.0.2.10", netmask = "255.255.255.0" },
                   wan = { gw = "192.0.2.1" } } },
      { device = "wwan0", type = "wwan", status = 0xf, config = { zone = "wan" } },
    } }
    sim.emit("internet", "connected")
    assert.truthy(loop.run_until(function() return heard[#heard] == "connected" end, 2000))
    local wan = net.getActiveWanInterface()
    assert.equal("eth0", wan.device, "the first configured WAN-zone interface")
    assert.equal("192.0.2.1", wan.config.wan.gw)

    net.setConfig("eth0", { ip_config = { ip = "192.0.2.77", netmask = "255.255.255.0", mtu = 1500 },
                            zone = "wan", wan = { mode = "always-on", data_timeout = 0, dhcp = true } })
    assert.equal("192.0.2.10", net.getActiveWanInterface().config.ip_config.ip)

    -- A second connected event with no configured WAN interface keeps the record.
    sim.configure { interfaces = {} }
    sim.emit("internet", 3)
    settle()
    assert.equal("eth0", net.getActiveWanInterface().device)
    assert.equal(2, #heard, "a repeated value is not delivered again")

    -- A failed interface list drops the record; listeners still hear the event.
    sim.emit("internet", 2)
    sim.fail("qm_net_get_interface_list", 1, 1)
    sim.emit("internet", 3)
    assert.truthy(loop.run_until(function() return #heard == 4 end, 2000))
    assert.equal("connected", heard[4])
    assert.same({ n = 0 }, pack(net.getActiveWanInterface()))
  end)

  it("withdraw the SDK registration with the last listener, once", function()
    local h1, heard1 = listener()
    local h2 = listener()
    assert.truthy(loop.run_until(function() return #heard1 == 1 end, 2000))
    sim.clear_calls()
    assert.same({ n = 0 }, pack(net.deregisterInternetEvents(h1)))
    assert.same({ n = 0 }, pack(net.deregisterInternetEvents(h1)))
    assert.same({}, sim.calls(), "a listener remains")
    sim.emit("internet", 2)
    settle()
    assert.same({ "disconnected" }, heard1, "a deregistered listener hears nothing")
    net.deregisterInternetEvents(h2)
    net.deregisterInternetEvents(h2)
    assert.equal(1, #sim.calls("qm_net_deregister_internet_events"))
    local ok, err = pcall(net.getActiveWanInterface)
    assert.is_false(ok)
    assert.equal("registerInternetEvents not yet called", err)
    assert.has_error(function() net.deregisterInternetEvents({}) end)
  end)

  it("give the handle, then true and the status name, when the SDK refuses; the next registration tries again",
     function()
    sim.fail("qm_net_register_internet_events", 1, 1)
    local heard = {}
    local r = pack(net.registerInternetEvents(function(name) heard[#heard + 1] = name end))
    track(r[1])
    assert.equal(3, r.n)
    assert.equal("userdata", type(r[1]))
    assert.same({ true, "QM_STATUS_ERROR" }, { r[2], r[3] })
    local h2, heard2 = listener()
    track(h2)
    assert.equal(2, #sim.calls("qm_net_register_internet_events"))
    assert.truthy(loop.run_until(function() return #heard2 == 1 end, 2000))
    -- Both listeners follow the registration that the SDK took.
    sim.emit("internet", 2)
    assert.truthy(loop.run_until(function() return #heard2 == 2 and heard[#heard] == "connecting" end, 2000))
    assert.same({ "disconnected", "connecting" }, heard2)
  end)

  it("forget the active WAN interface of an earlier registration", function()
    local h, heard = listener()
    sim.emit("internet", "connected")
    assert.truthy(loop.run_until(function() return heard[#heard] == "connected" end, 2000))
    assert.equal("wwan0", net.getActiveWanInterface().device)
    net.deregisterInternetEvents(h)
    -- The connection went away while nobody was listening.
    sim.configure { internet = "disconnected" }
    local h2, heard2 = listener()
    track(h2)
    assert.same({ n = 0 }, pack(net.getActiveWanInterface()), "before the status is delivered")
    assert.truthy(loop.run_until(function() return #heard2 == 1 end, 2000))
    assert.same({ n = 0 }, pack(net.getActiveWanInterface()))
  end)

  it("drop values still queued when the last listener goes; a new first listener starts afresh", function()
    local h, heard = listener()
    sim.emit("internet", 2)
    sim.emit("internet", 4)
    net.deregisterInternetEvents(h)
    settle()
    assert.same({}, heard)
    sim.configure { internet = "connected" }
    local h2, heard2 = listener()
    track(h2)
    assert.truthy(loop.run_until(function() return #heard2 == 1 end, 2000))
    settle()
    assert.same({ "connected" }, heard2)
    assert.same({}, heard)
    assert.equal(2, #sim.calls("qm_net_register_internet_events"))
  end)

  it("survive listeners that come and go during a delivery", function()
    local log = {}
    local late, h2
    local h1 = track(net.registerInternetEvents(function(name)
      log[#log + 1] = "1:" .. name
      if name == "connecting" then
        net.deregisterInternetEvents(h2)
        late = track(net.registerInternetEvents(function(n) log[#log + 1] = "3:" .. n end))
      end
    end))
    h2 = net.registerInternetEvents(function(name) log[#log + 1] = "2:" .. name end)
    assert.truthy(loop.run_until(function() return #log == 2 end, 2000))
    sim.emit("internet", 2)
    sim.emit("internet", 3)
    assert.truthy(loop.run_until(function() return #log >= 5 end, 2000))
    settle()
    assert.same({ "1:disconnected", "2:disconnected", "1:connecting", "3:connecting", "1:connected",
                  "3:connected" }, log)
    assert.is_userdata(late)
    assert.is_userdata(h1)
  end)

  it("deregister a collected handle, and use the qmnetint.proc metatable", function()
    local h = net.registerInternetEvents(function() end)
    local mt = getmetatable(h)
    assert.equal("qmnetint.proc", mt.__name)
    assert.equal(mt, debug.getregistry()["qmnetint.proc"])
    assert.is_function(mt.__gc)
    h = nil
    collectgarbage()
    collectgarbage()
    assert.equal(1, #sim.calls("qm_net_deregister_internet_events"))
    assert.has_error(net.getActiveWanInterface)
  end)
end)

describe("data counters", function()
  it("read and set the enabled flag strictly", function()
    assert.same({ n = 2, nil, 1 }, pack(net.datacounterGetEnabled("wwan0")))
    assert.same({ n = 2, nil, 0 }, pack(net.datacounterGetEnabled("eth0")))
    local cases = { { true, 1 }, { false, 0 }, { 1, 0 }, { "true", 0 }, { nil, 0 } }
    for _, c in ipairs(cases) do
      sim.clear_calls()
      assert.same({ n = 1 }, pack(net.datacounterSetEnabled("eth0", c[1])))
      local call = sim.calls("qm_net_datacounter_set_enabled")[1]
      assert.same({ "eth0", c[2] }, { call[1], call[2] }, tostring(c[1]))
      assert.same({ n = 2, nil, c[2] }, pack(net.datacounterGetEnabled("eth0")))
    end
  end)

  it("count while connected, per interface, and reset", function()
    local zero = { rx_packets = 0, rx_bytes = 0, tx_packets = 0, tx_bytes = 0 }
    assert.same({ n = 2, nil, zero }, pack(net.datacounterGetStats("wwan0")), "not connected")
    local h, heard = listener()
    track(h)
    net.connect()
    assert.truthy(loop.run_until(function() return heard[#heard] == "connected" end, 5000))
    -- Traffic accrues with time, which wakes no loop: a ticking timer lets it be looked at.
    local tick = uv.new_timer()
    tick:start(1, 1, function() end)
    local counting = loop.run_until(function()
      local _, s = net.datacounterGetStats("wwan0")
      return s.rx_bytes > 0 and s.tx_packets > 0
    end, 5000)
    tick:close()
    assert.truthy(counting)
    assert.same({ n = 2, nil, zero }, pack(net.datacounterGetStats("eth0")), "not the uplink")
    net.disconnect()
    local _, a = net.datacounterGetStats("wwan0")
    local _, b = net.datacounterGetStats("wwan0")
    assert.same(a, b, "stopped with the connection")
    assert.same({ n = 1 }, pack(net.datacounterResetStats("wwan0")))
    assert.same({ n = 2, nil, zero }, pack(net.datacounterGetStats("wwan0")))
  end)

  it("give large counters as numbers and failures as status results", function()
    sim.configure { datacounters = { eth0 = { rx_bytes = 2 ^ 40, tx_bytes = 2 ^ 60 } } }
    local _, s = net.datacounterGetStats("eth0")
    assert.equal(2 ^ 40, s.rx_bytes)
    assert.equal(2 ^ 60, s.tx_bytes)
    assert.same({ n = 2, true, "QM_STATUS_INVALID_PARAMETER" }, pack(net.datacounterGetStats("eth9")))
    local fns = {
      { "qm_net_datacounter_set_enabled", function() return net.datacounterSetEnabled("eth0", true) end },
      { "qm_net_datacounter_reset_stats", function() return net.datacounterResetStats("eth0") end },
      { "qm_net_datacounter_get_enabled", function() return net.datacounterGetEnabled("eth0") end },
      { "qm_net_datacounter_get_stats", function() return net.datacounterGetStats("eth0") end },
    }
    for _, f in ipairs(fns) do
      sim.fail(f[1], 1, 1)
      assert.same({ n = 2, true, "QM_STATUS_ERROR" }, pack(f[2]()), f[1])
    end
    for _, name in ipairs { "datacounterSetEnabled", "datacounterResetStats", "datacounterGetEnabled",
                            "datacounterGetStats" } do
      sim.clear_calls()
      assert.is_false(pcall(net[name]), name)
      assert.same({}, sim.calls(), name)
    end
  end)
end)

describe("examples/net_status.lua", function()
  it("lists the interfaces, follows the connection and ends by itself", function()
    local f = assert(io.open("examples/net_status.lua"))
    local code = f:read("*a")
    f:close()
    local rc, out, err = loop.spawn(code)
    assert.equal(0, rc, err)
    assert.truthy(out:find("\nwwan0 +wwan +wan +10.64.12.7"), out)
    assert.truthy(out:find("internet: disconnected\ninternet: connecting\ninternet: connected\n" ..
      "uplink wwan0 .*traffic on wwan0: .*internet: disconnected\ndone\n$"), out)
  end)
end)
