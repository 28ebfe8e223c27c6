local sim = require "ririv_sim"
local sdk = require "sdkbind"
local loop = require "loop"
local helpers = require "sdk_helpers"
local net = sdk.net

local pack, args_of = helpers.pack, helpers.args_of

local function deep_copy(t)
  if type(t) ~= "table" then return t end
  local c = {}
  for k, v in pairs(t) do c[k] = deep_copy(v) end
  return c
end

-- Whether fn is still held by a callback reference (references live in the globals table).
local function referenced(fn)
  for k, v in pairs(_G) do
    if type(k) == "number" and v == fn then return true end
  end
  return false
end

before_each(function() sim.reset() end)

local lan_options = {
  ip_config = { ip = "192.168.7.1", netmask = "255.255.255.0", mtu = 1500 },
  zone = "lan",
  lan = {
    dhcp_config = {
      enabled = true, ip_start = "192.168.7.100", ip_end = "192.168.7.150",
      dns1 = "192.168.7.1", dns2 = "9.9.9.9", leasetime = { unit = "day", amount = 2 },
    },
    bridge_dev_name = "br-lan",
  },
}

local wan_options = {
  ip_config = { ip = "192.0.2.20", netmask = "255.255.255.0", mtu = 1492 },
  zone = "wan",
  wan = { mode = "on-demand", data_timeout = 600, gw = "192.0.2.1", dns1 = "192.0.2.53",
          dns2 = "2001:db8::53" },
}

-- options with the changes applied: path = { "lan", "dhcp_config", "ip_start" } -> value
-- (false stands for removing the key).
local function with(base, changes)
  local t = deep_copy(base)
  for _, ch in ipairs(changes or {}) do
    local path, value = ch[1], ch[2]
    local at = t
    for i = 1, #path - 1 do at = at[path[i]] end
    if value == false then value = nil end
    at[path[#path]] = value
  end
  return t
end

describe("net sub-table", function()
  it("holds exactly its 14 functions", function()
    local names = {
      "datacounterSetEnabled", "datacounterResetStats", "datacounterGetEnabled",
      "datacounterGetStats", "registerInternetEvents", "deregisterInternetEvents",
      "interfaceSetEnabled", "getInterface", "setConfig", "getInterfaceByType",
      "getActiveWanInterface", "getInterfaceList", "connect", "disconnect",
    }
    helpers.assert_functions(net, 14, names)
  end)
end)

describe("interface queries", function()
  it("lists the gateway's interfaces as nested tables, in SDK order", function()
    local err, list = net.getInterfaceList()
    assert.is_nil(err)
    local devices = {}
    for i, t in ipairs(list) do devices[i] = t.device .. ":" .. t.type end
    assert.same({ "wwan0:wwan", "eth0:nic", "eth1:nic", "wlan0:wlanap", "br-lan:bridge",
                  "wlan1:wlan", "ipsec0:ipsec" }, devices)
    assert.same({
      device = "wwan0", type = "wwan",
      status = { enabled = true, configured = true, connected = false, can_connect = true },
      config = {
        ip_config = { ip = "10.64.12.7", netmask = "255.255.255.252", mtu = 1500 },
        zone = "wan",
        wan = { mode = "always-on", data_timeout = 0, dhcp = true, gw = "10.64.12.5",
                dns1 = "10.11.12.13", dns2 = "10.11.12.14" },
      },
    }, list[1])
    assert.same({
      device = "br-lan", type = "bridge",
      status = { enabled = true, configured = true, connected = true, can_connect = false },
      config = {
        ip_config = { ip = "192.168.1.1", netmask = "255.255.255.0", mtu = 1500 },
        zone = "lan",
        lan = {
          bridge_dev_name = "br-lan",
          dhcp_config = { enabled = true, ip_start = "192.168.1.100", ip_end = "192.168.1.199",
                          dns1 = "192.168.1.1", dns2 = "0.0.0.0",
                          leasetime = { unit = "hour", amount = 12 } },
        },
      },
    }, list[5])
    assert.is_nil(list[2].config.wan.dhcp, "eth0 is static")
    assert.equal("192.0.2.1", list[2].config.wan.gw)
  end)

  it("converts every field of odd records", function()
    local name32 = string.rep("d", 32)
    sim.configure { interfaces = {
      { device = name32, type = 6, status = 0x6,
        config = { zone = "wan", ip_config = { ip = "10.0.0.1", netmask = "255.0.0.0", mtu = -1 },
                   wan = { mode = 9, data_timeout = 7, dhcp = 0, gw = "10.0.0.254",
                           dns1 = "10.0.0.2", dns2 = "10.0.0.3" } } },
      { device = "odd", type = "nic", status = 0xfffffff0,
        config = { zone = "wan", ip_config = {}, wan = { dhcp = 2 } } },
      { device = "lan9", type = "bridge", status = 0x9,
        config = { zone = "lan", ip_config = { ip = { ipv6 = 7, bytes = "\1\2\3\4" } },
                   lan = { dhcp_config = { enabled = false, leasetime = { unit = 5, amount = 3 } },
                           bridge_dev_name = string.rep("b", 32) } } },
      { device = "nozone", config = { zone = 7, ip_config = { ip = "fe80::1" } } },
    } }
    local err, list = net.getInterfaceList()
    assert.is_nil(err)
    assert.same({
      device = name32, type = "unknown",
      status = { enabled = false, configured = true, connected = true, can_connect = false },
      config = {
        ip_config = { ip = "10.0.0.1", netmask = "255.0.0.0", mtu = -1 },
        zone = "wan",
        wan = { mode = "unknown", data_timeout = 7, gw = "10.0.0.254", dns1 = "10.0.0.2",
                dns2 = "10.0.0.3" },
      },
    }, list[1])
    assert.same({ enabled = false, configured = false, connected = false, can_connect = false },
      list[2].status, "bits above bit 3 are ignored")
    assert.is_nil(list[2].config.wan.dhcp, "dhcp other than 1 gives no key")
    assert.same({ mode = "always-on", data_timeout = 0, gw = "0.0.0.0", dns1 = "0.0.0.0",
                  dns2 = "0.0.0.0" }, list[2].config.wan)
    assert.same({
      ip_config = { ip = "102:304::", netmask = "0.0.0.0", mtu = 1500 },
      zone = "lan",
      lan = {
        bridge_dev_name = string.rep("b", 32),
        dhcp_config = { enabled = false, ip_start = "0.0.0.0", ip_end = "0.0.0.0", dns1 = "0.0.0.0",
                        dns2 = "0.0.0.0", leasetime = { unit = "unknown", amount = 3 } },
      },
    }, list[3].config)
    assert.same({ enabled = true, configured = false, connected = false, can_connect = true },
      list[3].status)
    assert.same({ ip_config = { ip = "fe80::1", netmask = "0.0.0.0", mtu = 1500 }, zone = "unknown" },
      list[4].config)
  end)

  it("gives an empty list as nil and an empty table", function()
    sim.configure { interfaces = {} }
    assert.same({ n = 2, nil, {} }, pack(net.getInterfaceList()))
    assert.same({ n = 2, nil, {} }, pack(net.getInterfaceByType("wwan")))
  end)

  it("selects interfaces by type, passing the type's position", function()
    local types = { "wwan", "nic", "wlanap", "wlan", "bridge", "ipsec" }
    for i, name in ipairs(types) do
      sim.clear_calls()
      local err, list = net.getInterfaceByType(name)
      assert.is_nil(err)
      assert.same({ { i - 1 } }, args_of("qm_net_get_interface_by_type"), name)
      assert.is_true(#list >= 1, name)
      for _, t in ipairs(list) do assert.equal(name, t.type) end
    end
    local _, nics = net.getInterfaceByType("nic")
    assert.equal(2, #nics)
  end)

  it("reads one interface by name", function()
    local err, t = net.getInterface("ipsec0")
    assert.is_nil(err)
    assert.equal("ipsec0", t.device)
    assert.same({ ip = "10.8.0.2", netmask = "255.255.255.0", mtu = 1400 }, t.config.ip_config)
    assert.same({ n = 2, true, "QM_STATUS_INVALID_PARAMETER" }, pack(net.getInterface("eth9")))
  end)

  it("raises argument errors before any SDK call", function()
    local cases = {
      { function() net.getInterfaceByType("modem") end, "invalid option 'modem'" },
      -- a name is the whole string: what follows a NUL is not ignored
      { function() net.getInterfaceByType("nic\0x") end, "invalid option 'nic'" },
      { function() net.getInterfaceByType() end, "string expected, got no value" },
      { function() net.getInterface() end, "string expected, got no value" },
      { function() net.getInterface({}) end, "string expected, got table" },
    }
    for i, case in ipairs(cases) do
      sim.clear_calls()
      local ok, err = pcall(case[1])
      assert.is_false(ok, "case " .. i)
      assert.truthy(tostring(err):find(case[2], 1, true), "case " .. i .. ": " .. tostring(err))
      assert.same({}, sim.calls(), "case " .. i)
    end
  end)

  it("returns SDK failures as status results", function()
    local cases = {
      { "qm_net_get_interface_list", net.getInterfaceList },
      { "qm_net_get_interface_by_type", function() return net.getInterfaceByType("nic") end },
      { "qm_net_get_interface", function() return net.getInterface("eth0") end },
    }
    for _, c in ipairs(cases) do
      sim.fail(c[1], 4, 1)
      assert.same({ n = 2, true, "QM_STATUS_RESOURCE_UNAVAILABLE" }, pack(c[2]()), c[1])
      sim.fail(c[1], 77, 1)
      assert.same({ n = 2, true, "UNKNOWN_ERROR" }, pack(c[2]()), c[1])
    end
  end)
end)

describe("setConfig option reading", function()
  it("raises each message before any SDK call", function()
    local W, L = wan_options, lan_options
    local cases = {
      { W, { { { "ip_config" }, false } }, "expecting table not nil for ip_config" },
      { W, { { { "ip_config" }, "x" } }, "expecting table not string for ip_config" },
      { W, { { { "ip_config", "ip" }, false } }, "expecting string not nil for ip" },
      { W, { { { "ip_config", "ip" }, 10 } }, "expecting string not number for ip" },
      { W, { { { "ip_config", "netmask" }, "255.255.255" } }, "ip address is not valid" },
      { W, { { { "ip_config", "mtu" }, "1500" } }, "expecting number not string for mtu" },
      { W, { { { "ip_config", "mtu" }, false } }, "expecting number not nil for mtu" },
      { W, { { { "zone" }, false } }, "expecting string not nil for zone" },
      { W, { { { "zone" }, 1 } }, "expecting string not number for zone" },
      { W, { { { "zone" }, "dmz" } }, "unknown zone type dmz" },
      { W, { { { "zone" }, "WAN" } }, "unknown zone type WAN" },
      { W, { { { "zone" }, "wan\0x" } }, "unknown zone type wan" },
      { L, { { { "zone" }, "lan\0bogus" } }, "unknown zone type lan" },
      -- ip_config is read in full before the zone is judged
      { W, { { { "zone" }, "dmz" }, { { "ip_config", "mtu" }, false } },
        "expecting number not nil for mtu" },
      { W, { { { "zone" }, false }, { { "ip_config", "ip" }, "10.1" } }, "ip address is not valid" },
      { W, { { { "wan" }, false } }, "expecting table not nil for wan" },
      { W, { { { "wan" }, true } }, "expecting table not boolean for wan" },
      { W, { { { "wan", "mode" }, false } }, "expecting string not nil for mode" },
      { W, { { { "wan", "mode" }, "sometimes" } }, "unknown mode sometimes" },
      { W, { { { "wan", "mode" }, "on-demand\0" } }, "unknown mode on-demand" },
      { W, { { { "wan", "data_timeout" }, false } }, "expecting number not nil for data_timeout" },
      { W, { { { "wan", "data_timeout" }, -5 } }, "data_timeout must be positive" },
      { W, { { { "wan", "gw" }, false } }, "expecting string not nil for gw" },
      { W, { { { "wan", "dns1" }, "dns.example" } }, "ip address is not valid" },
      { W, { { { "wan", "dns2" }, false } }, "expecting string not nil for dns2" },
      -- all addresses in their order
      { W, { { { "wan", "gw" }, "1.2.3" }, { { "wan", "dns1" }, false } }, "ip address is not valid" },
      { W, { { { "wan", "gw" }, false }, { { "wan", "dns1" }, "x" } }, "expecting string not nil for gw" },
      { W, { { { "wan", "mode" }, "x" }, { { "wan", "data_timeout" }, -1 } }, "unknown mode x" },
      -- a LAN table on a WAN zone is not read, and neither is a WAN table on a LAN zone
      { W, { { { "lan" }, "junk" }, { { "wan", "dns2" }, false } }, "expecting string not nil for dns2" },
      { L, { { { "wan" }, "junk" }, { { "lan" }, false } }, "expecting table not nil for lan" },
      { L, { { { "lan", "dhcp_config" }, false } }, "expecting table not nil for dhcp_config" },
      { L, { { { "lan", "dhcp_config", "ip_start" }, false } }, "expecting string not nil for ip_start" },
      { L, { { { "lan", "dhcp_config", "ip_end" }, "192.168.7" } }, "ip address is not valid" },
      { L, { { { "lan", "dhcp_config", "dns1" }, {} } }, "expecting string not table for dns1" },
      { L, { { { "lan", "dhcp_config", "dns2" }, false } }, "expecting string not nil for dns2" },
      { L, { { { "lan", "dhcp_config", "ip_start" }, "x" }, { { "lan", "dhcp_config", "dns1" }, false } },
        "ip address is not valid" },
      { L, { { { "lan", "dhcp_config", "ip_end" }, false }, { { "lan", "dhcp_config", "dns1" }, "x" } },
        "expecting string not nil for ip_end" },
      { L, { { { "lan", "dhcp_config", "leasetime" }, false } }, "expecting table not nil for leasetime" },
      { L, { { { "lan", "dhcp_config", "leasetime", "unit" }, false } }, "expecting string not nil for unit" },
      { L, { { { "lan", "dhcp_config", "leasetime", "unit" }, "week" } }, "unknown unit week" },
      { L, { { { "lan", "dhcp_config", "leasetime", "unit" }, "hour\0s" } }, "unknown unit hour" },
      { L, { { { "lan", "dhcp_config", "leasetime", "amount" }, -1 } }, "lease amount must be positive" },
      { L, { { { "lan", "dhcp_config", "leasetime", "amount" }, "2" } },
        "expecting number not string for amount" },
      { L, { { { "lan", "bridge_dev_name" }, false } }, "expecting string not nil for bridge_dev_name" },
      { L, { { { "lan", "dhcp_config", "enabled" }, false }, { { "lan", "bridge_dev_name" }, 5 } },
        "expecting string not number for bridge_dev_name" },
      { L, { { { "lan", "dhcp_config", "leasetime", "unit" }, "x" }, { { "lan", "bridge_dev_name" }, false } },
        "unknown unit x" },
      { {}, {}, "expecting table not nil for ip_config" },
    }
    for i, case in ipairs(cases) do
      sim.clear_calls()
      local options = with(case[1], case[2])
      for _, form in ipairs { "sync", "worker" } do
        local called = false
        local ok, err = pcall(net.setConfig, "eth0", options,
          form == "worker" and function() called = true end or nil)
        assert.is_false(ok, "case " .. i)
        assert.equal(case[3], err, "case " .. i .. " " .. form)
        assert.is_false(called)
      end
      assert.same({}, sim.calls(), "case " .. i .. " reached the SDK")
    end
  end)

  it("checks its two arguments first", function()
    local cases = {
      { function() net.setConfig() end, "bad argument #1 .*string expected, got no value" },
      { function() net.setConfig(nil, wan_options) end, "bad argument #1 .*string expected, got nil" },
      { function() net.setConfig("eth0") end, "bad argument #2 .*table expected, got no value" },
      { function() net.setConfig("eth0", "wan") end, "bad argument #2 .*table expected, got string" },
    }
    for i, case in ipairs(cases) do
      local ok, err = pcall(case[1])
      assert.is_false(ok, "case " .. i)
      assert.truthy(err:find(case[2]), err)
    end
    assert.same({}, sim.calls())
  end)

  it("accepts only numeric addresses, with no name lookup", function()
    local accepted = {
      { "192.168.1.1", "192.168.1.1" }, { "0.0.0.0", "0.0.0.0" },
      { "255.255.255.255", "255.255.255.255" }, { "::", "::" }, { "::1", "::1" },
      { "fe80::1", "fe80::1" }, { "2001:DB8:0:0:8:800:200C:417A", "2001:db8::8:800:200c:417a" },
      { "::ffff:192.0.2.1", "::ffff:192.0.2.1" },
    }
    for _, a in ipairs(accepted) do
      sim.clear_calls()
      assert.is_nil(net.setConfig("eth0", with(wan_options, { { { "wan", "gw" }, a[1] } })), a[1])
      assert.equal(a[2], args_of("qm_net_set_config")[1][2].wan.gw, a[1])
    end
    -- "localhost" is in every /etc/hosts: refusing it shows that no lookup took place.
    local refused = {
      "10.1", "10.0.1", "127.1", "0x7f.0.0.1", "010.0.0.1", "3232235777", "fe80::1%eth0",
      "fe80::1%1", "localhost", "gateway.example", "", " 10.0.0.1", "10.0.0.1 ", "256.1.1.1",
      "10.0.0.1/24", "10.0.0.1\0junk", "::1\0", "1:2:3:4:5:6:7:8:9",
    }
    for _, text in ipairs(refused) do
      sim.clear_calls()
      local ok, err = pcall(net.setConfig, "eth0", with(wan_options, { { { "wan", "gw" }, text } }))
      assert.is_false(ok, text)
      assert.equal("ip address is not valid", err, text)
      assert.same({}, sim.calls(), text)
    end
  end)
end)

describe("setConfig records", function()
  local function sent(options)
    sim.clear_calls()
    assert.is_nil(net.setConfig("eth0", options))
    local a = args_of("qm_net_set_config")
    assert.equal(1, #a)
    assert.equal("eth0", a[1][1])
    return a[1][2]
  end

  it("sends a LAN configuration with its DHCP server", function()
    assert.same({
      ip = "192.168.7.1", netmask = "255.255.255.0", mtu = 1500, zone = 0,
      lan = { dhcp_enabled = 1, ip_start = "192.168.7.100", ip_end = "192.168.7.150",
              dns1 = "192.168.7.1", dns2 = "9.9.9.9", lease_amount = 2, lease_unit = 2,
              bridge_dev_name = "br-lan" },
    }, sent(lan_options))
    local units = { { "minute", 0 }, { "hour", 1 }, { "day", 2 } }
    for _, u in ipairs(units) do
      local r = sent(with(lan_options, { { { "lan", "dhcp_config", "leasetime", "unit" }, u[1] },
                                         { { "lan", "dhcp_config", "leasetime", "amount" }, 0 } }))
      assert.equal(u[2], r.lan.lease_unit, u[1])
      assert.equal(0, r.lan.lease_amount)
    end
  end)

  it("leaves the DHCP fields zero when the server is off", function()
    local r = sent(with(lan_options, {
      { { "lan", "dhcp_config" }, { enabled = false, ip_start = "bogus", leasetime = "bogus" } },
      { { "lan", "bridge_dev_name" }, string.rep("n", 40) },
    }))
    assert.same({ dhcp_enabled = 0, ip_start = "0.0.0.0", ip_end = "0.0.0.0", dns1 = "0.0.0.0",
                  dns2 = "0.0.0.0", lease_amount = 0, lease_unit = 0,
                  bridge_dev_name = string.rep("n", 32) }, r.lan)
    r = sent(with(lan_options, { { { "lan", "dhcp_config" }, {} } }))
    assert.equal(0, r.lan.dhcp_enabled, "absent enabled is false")
  end)

  it("sends a WAN configuration, static or by DHCP", function()
    assert.same({
      ip = "192.0.2.20", netmask = "255.255.255.0", mtu = 1492, zone = 1,
      wan = { mode = 1, data_timeout = 600, dhcp = 0, gw = "192.0.2.1", dns1 = "192.0.2.53",
              dns2 = "2001:db8::53" },
    }, sent(wan_options))
    local r = sent(with(wan_options, { { { "wan" }, { mode = "always-on", data_timeout = 0, dhcp = true } } }))
    assert.same({ mode = 0, data_timeout = 0, dhcp = 1, gw = "0.0.0.0", dns1 = "0.0.0.0",
                  dns2 = "0.0.0.0" }, r.wan)
    r = sent(with(wan_options, { { { "wan", "dhcp" }, 0 }, { { "wan", "gw" }, false } }))
    assert.equal(1, r.wan.dhcp, "any value but nil and false is true")
  end)

  it("reads whole numbers by the integer rule", function()
    local cases = { { 2 ^ 40, 0 }, { -1, -1 }, { 2 ^ 31 - 1, 2 ^ 31 - 1 },
                    { -2 ^ 31, -2 ^ 31 }, { 2 ^ 31, 0 }, { 576, 576 } }
    for _, c in ipairs(cases) do
      local r = sent(with(wan_options, { { { "ip_config", "mtu" }, c[1] } }))
      assert.equal(c[2], r.mtu, tostring(c[1]))
    end
  end)

  it("refuses a number that is not whole, before the SDK is called", function()
    local cases = {
      { wan_options, { "ip_config", "mtu" }, 1500.5, "mtu must be a whole number" },
      { wan_options, { "ip_config", "mtu" }, 0 / 0, "mtu must be a whole number" },
      { wan_options, { "ip_config", "mtu" }, 1 / 0, "mtu must be a whole number" },
      { wan_options, { "wan", "data_timeout" }, 30.25, "data_timeout must be a whole number" },
      { wan_options, { "wan", "data_timeout" }, -0.5, "data_timeout must be a whole number" },
      { lan_options, { "lan", "dhcp_config", "leasetime", "amount" }, 2.5, "amount must be a whole number" },
    }
    for _, c in ipairs(cases) do
      sim.clear_calls()
      local ok, err = pcall(net.setConfig, "eth0", with(c[1], { { c[2], c[3] } }))
      assert.is_false(ok, c[4])
      assert.truthy(tostring(err):find(c[4], 1, true), c[4] .. ": " .. tostring(err))
      local worker_ok = pcall(net.setConfig, "eth0", with(c[1], { { c[2], c[3] } }), function() end)
      assert.is_false(worker_ok, c[4])
      assert.same({}, sim.calls(), c[4])
    end
  end)

  it("reads keys through metamethods and ignores unknown keys", function()
    local ip_config = setmetatable({}, { __index = { ip = "10.1.1.1", netmask = "255.0.0.0", mtu = 9000 } })
    local options = setmetatable({ zone = "wan", colour = "blue" }, { __index = function(_, k)
      if k == "ip_config" then return ip_config end
      if k == "wan" then return { mode = "always-on", data_timeout = 1, dhcp = true, extra = 1 } end
    end })
    local r = sent(options)
    assert.equal("10.1.1.1", r.ip)
    assert.equal(9000, r.mtu)
    assert.equal(1, r.wan.dhcp)
  end)

  it("changes what the queries return", function()
    assert.is_nil(net.setConfig("eth0", with(wan_options, { { { "wan", "dhcp" }, true } })))
    local _, t = net.getInterface("eth0")
    assert.same({ ip = "192.0.2.20", netmask = "255.255.255.0", mtu = 1492 }, t.config.ip_config)
    assert.same({ mode = "on-demand", data_timeout = 600, dhcp = true, gw = "0.0.0.0",
                  dns1 = "0.0.0.0", dns2 = "0.0.0.0" }, t.config.wan)
    assert.same({ n = 2, true, "QM_STATUS_INVALID_PARAMETER" }, pack(net.setConfig("eth7", wan_options)))
    sim.fail("qm_net_set_config", 2, 1)
    assert.same({ n = 2, true, "QM_STATUS_RESOURCE_BUSY" }, pack(net.setConfig("eth0", wan_options)))
  end)
end)

describe("interfaceSetEnabled", function()
  it("takes argument 2 by its truth value", function()
    local cases = { { true, 1 }, { "no", 1 }, { 0, 1 }, { {}, 1 }, { false, 0 }, { nil, 0 } }
    for i, c in ipairs(cases) do
      sim.clear_calls()
      assert.same({ n = 1 }, pack(net.interfaceSetEnabled("eth0", c[1])), "case " .. i)
      assert.same({ { "eth0", c[2] } }, args_of("qm_net_interface_set_enabled"), "case " .. i)
    end
    sim.clear_calls()
    net.interfaceSetEnabled("eth0")
    assert.same({ { "eth0", 0 } }, args_of("qm_net_interface_set_enabled"), "argument 2 absent")
  end)

  it("switches the interface in the queries", function()
    net.interfaceSetEnabled("wlan0", false)
    local _, t = net.getInterface("wlan0")
    assert.is_false(t.status.enabled)
    net.interfaceSetEnabled("wlan0", true)
    _, t = net.getInterface("wlan0")
    assert.is_true(t.status.enabled)
    assert.same({ n = 2, true, "QM_STATUS_INVALID_PARAMETER" }, pack(net.interfaceSetEnabled("nope", true)))
    assert.has_error(function() net.interfaceSetEnabled() end)
  end)
end)

describe("worker forms", function()
  local forms = {
    { "interfaceSetEnabled", "qm_net_interface_set_enabled",
      function(fn) return net.interfaceSetEnabled("eth0", false, fn) end },
    { "setConfig", "qm_net_set_config", function(fn) return net.setConfig("eth0", wan_options, fn) end },
  }

  for _, f in ipairs(forms) do
    it(f[1] .. " returns nothing at once and gives the status result later", function()
      local got
      local function cb(...) got = pack(...) end
      assert.same({ n = 0 }, pack(f[3](cb)))
      assert.is_nil(got, "called before the loop ran")
      assert.is_true(referenced(cb))
      assert.truthy(loop.run_until(function() return got end, 5000))
      assert.same({ n = 1 }, got)
      assert.is_false(referenced(cb), "the reference is released")
      assert.equal(1, #sim.calls(f[2]))

      got = nil
      sim.fail(f[2], 3, 1)
      f[3](function(...) got = pack(...) end)
      assert.truthy(loop.run_until(function() return got end, 5000))
      assert.same({ n = 2, true, "QM_STATUS_INVALID_PARAMETER" }, got)
    end)
  end

  it("does the work: the state changes as with the synchronous form", function()
    local results = {}
    net.interfaceSetEnabled("eth1", false, function(...) results[#results + 1] = pack(...) end)
    net.setConfig("eth0", with(wan_options, { { { "ip_config", "ip" }, "192.0.2.99" } }),
      function(...) results[#results + 1] = pack(...) end)
    assert.truthy(loop.run_until(function() return #results == 2 end, 5000))
    assert.same({ { n = 1 }, { n = 1 } }, results)
    local _, eth1 = net.getInterface("eth1")
    local _, eth0 = net.getInterface("eth0")
    assert.is_false(eth1.status.enabled)
    assert.equal("192.0.2.99", eth0.config.ip_config.ip)
  end)

  it("completes several requests in flight, each exactly once", function()
    local count, order, results = {}, {}, {}
    local n = 24
    local names = { "wwan0", "eth0", "eth1", "wlan0", "br-lan", "nosuch" }
    for i = 1, n do
      local name = names[(i - 1) % #names + 1]
      local function done(...)
        count[i] = (count[i] or 0) + 1
        order[#order + 1] = i
        results[i] = pack(...)
      end
      if i % 2 == 0 then
        net.interfaceSetEnabled(name, true, done)
      else
        net.setConfig(name, wan_options, done)
      end
    end
    assert.truthy(loop.run_until(function() return #order >= n end, 10000))
    loop.turn(3)
    assert.equal(n, #order)
    for i = 1, n do
      assert.equal(1, count[i], "request " .. i)
      local expected = i % #names == 0 and { n = 2, true, "QM_STATUS_INVALID_PARAMETER" } or { n = 1 }
      assert.same(expected, results[i], "request " .. i)
    end
  end)

  it("reports an error raised by the function through the host as \"error cb\"", function()
    local rc, out, err = loop.spawn([[
      local sdk = require "sdkbind"
      local function referenced(fn)
        for k, v in pairs(_G) do if type(k) == "number" and v == fn then return true end end
        return false
      end
      local cb
      cb = function(status)
        io.stdout:write("called ", tostring(status), " referenced ", tostring(referenced(cb)), "\n")
        io.stdout:flush()
        error("boom in the callback")
      end
      sdk.net.interfaceSetEnabled("eth0", true, cb)
    ]])
    assert.equal(1, rc)
    assert.equal("called nil referenced false\n", out)
    assert.truthy(err:find("error cb [^\n]*boom in the callback"), err)
  end)
end)

describe("connect and disconnect", function()
  it("return status results", function()
    assert.same({ n = 1 }, pack(net.connect()))
    assert.same({ n = 1 }, pack(net.disconnect()))
    sim.fail("qm_net_connect", 1, 1)
    assert.same({ n = 2, true, "QM_STATUS_ERROR" }, pack(net.connect()))
    sim.fail("qm_net_disconnect", 2, 1)
    assert.same({ n = 2, true, "QM_STATUS_RESOURCE_BUSY" }, pack(net.disconnect()))
    -- No WAN uplink that can connect.
    sim.configure { interfaces = { { device = "br0", type = "bridge", config = { zone = "lan" } } } }
    assert.same({ n = 2, true, "QM_STATUS_RESOURCE_UNAVAILABLE" }, pack(net.connect()))
  end)
end)
