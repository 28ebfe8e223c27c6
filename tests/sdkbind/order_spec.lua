-- Worker requests that change one interface or device reach the SDK in the order they were
-- made; their functions are called in that order too.
local sim = require "ririv_sim"
local sdk = require "sdkbind"
local loop = require "loop"
local helpers = require "sdk_helpers"
local net, sms = sdk.net, sdk.sms

local RUNS, N = 20, 200

before_each(function()
  sim.reset()
  -- Short calls of the same length: four pool threads then race for every one of them.
  sim.configure { call_latency_ms = 1 }
end)
after_each(function()
  helpers.collect()
  loop.turn(2)
end)

-- A WAN configuration whose MTU tells the requests apart.
local function wan(mtu)
  return {
    ip_config = { ip = "192.0.2.20", netmask = "255.255.255.0", mtu = mtu },
    zone = "wan",
    wan = { mode = "always-on", data_timeout = 0, dhcp = true },
  }
end

local function sequence(n)
  local t = {}
  for i = 1, n do t[i] = i end
  return t
end

describe("ordered worker requests", function()
  it("send SMS in the order they were made, and call back in that order", function()
    local pdus = {}
    for i = 1, N do pdus[i] = sms.pduCreate("+4670000001", tostring(i))[1] end
    local index = {}
    for i, p in ipairs(pdus) do index[p] = i end
    for run = 1, RUNS do
      sim.reset()
      sim.configure { call_latency_ms = 1 }
      local heard = {}
      for i = 1, N do
        sms.send("wwan0", pdus[i], function(err, name)
          assert(err == nil, name)
          heard[#heard + 1] = i
        end)
      end
      assert.truthy(loop.run_until(function() return #heard == N end, 60000), "run " .. run)
      assert.same(sequence(N), heard, "run " .. run)
      local journal, outbox = {}, {}
      for _, c in ipairs(sim.calls("qm_sms_send")) do journal[#journal + 1] = index[c[3]] end
      for _, m in ipairs(sim.sms_outbox()) do outbox[#outbox + 1] = index[m.pdu] end
      assert.same(sequence(N), journal, "run " .. run)
      assert.same(sequence(N), outbox, "run " .. run)
    end
  end)

  it("apply setConfig and interfaceSetEnabled on one interface in the order they were made", function()
    for run = 1, RUNS do
      sim.clear_calls()
      local heard, want = {}, {}
      for i = 1, N do
        local function fn(err, name)
          assert(err == nil, name)
          heard[#heard + 1] = i
        end
        if i % 2 == 1 then
          net.setConfig("eth0", wan(1000 + i), fn)
          want[i] = { "qm_net_set_config", 1000 + i }
        else
          net.interfaceSetEnabled("eth0", i % 4 == 0, fn)
          want[i] = { "qm_net_interface_set_enabled", i % 4 == 0 and 1 or 0 }
        end
      end
      assert.truthy(loop.run_until(function() return #heard == N end, 60000), "run " .. run)
      assert.same(sequence(N), heard, "run " .. run)
      local got = {}
      for _, c in ipairs(sim.calls()) do
        if c.name == "qm_net_set_config" then
          got[#got + 1] = { c.name, c[2].mtu }
        elseif c.name == "qm_net_interface_set_enabled" then
          got[#got + 1] = { c.name, c[2] }
        end
      end
      assert.same(want, got, "run " .. run)
    end
  end)

  -- Names are told apart a word (eight bytes) at a time: some end at a word's edge, some
  -- differ only in their last byte or only past the first word.
  local name_sets = {
    { "eth0", "wlan0", "wwan0" },
    { "bridge0", "bridge00", "bridge000", "bridge0000000000", "bridge0000000001" },
  }
  for _, names in ipairs(name_sets) do
    it("keep their order per interface while requests on several interfaces are in flight ("
      .. table.concat(names, ", ") .. ")", function()
      local interfaces = {}
      for i, n in ipairs(names) do interfaces[i] = { device = n } end
      sim.configure { interfaces = interfaces }
      local heard, total = {}, 20 * #names
      for _, n in ipairs(names) do heard[n] = {} end
      for i = 1, total do
        local n = names[i % #names + 1]
        net.setConfig(n, wan(1000 + i), function() table.insert(heard[n], i) end)
      end
      assert.truthy(loop.run_until(function()
        local got = 0
        for _, n in ipairs(names) do got = got + #heard[n] end
        return got == total
      end, 60000))
      for _, n in ipairs(names) do
        local mtus = {}
        for _, c in ipairs(sim.calls("qm_net_set_config")) do
          if c[1] == n then mtus[#mtus + 1] = c[2].mtu - 1000 end
        end
        assert.equal(20, #mtus, n)
        assert.same(heard[n], mtus, n)
        for k = 2, #mtus do assert.truthy(mtus[k - 1] < mtus[k], n) end
      end
    end)
  end

  it("that wait when the module is torn down never reach the SDK", function()
    local rc, lines, out, err = helpers.journal_of([[
      local sdk = require "sdkbind"
      local pdu = sdk.sms.pduCreate("+4670000001", "x")[1]
      for _ = 1, 50 do sdk.sms.send("wwan0", pdu, function() print("never") end) end
      sdk.gcdummy = nil
      collectgarbage() collectgarbage()
      print("done")
    ]], nil, 60)
    assert.equal(0, rc, err)
    assert.equal("done\n", out)
    assert.equal("qm_deinit", lines[#lines])
    local sends = 0
    for _, l in ipairs(lines) do
      if l:match("^qm_sms_send ") then sends = sends + 1 end
    end
    -- Only the first was on the pool; the others waited behind it.
    assert.truthy(sends <= 1, table.concat(lines, "\n"))
  end)
end)
