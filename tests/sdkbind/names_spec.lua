-- Texts that name something for the SDK reach it as C strings: one holding a NUL would
-- arrive cut ("wwan0\0junk" as "wwan0"), so it is refused before any SDK call.
local sim = require "ririv_sim"
local sdk = require "sdkbind"
local helpers = require "sdk_helpers"
local net, wlan, wwan, sms, ui, time = sdk.net, sdk.wlan, sdk.wwan, sdk.sms, sdk.ui, sdk.time

local function fn() end

local wan = {
  ip_config = { ip = "192.0.2.20", netmask = "255.255.255.0", mtu = 1500 },
  zone = "wan",
  wan = { mode = "always-on", data_timeout = 0, dhcp = true },
}

before_each(function() sim.reset() end)
after_each(function() helpers.collect() end)

describe("a name holding a NUL", function()
  -- { label, call, argument number, what the message names }
  local cases = {
    { "kvpairSet ns", function() sdk.kvpairSet("app\0x", "k", "v") end, 1, "namespace" },
    { "kvpairSet key", function() sdk.kvpairSet("app", "k\0y", "v") end, 2, "key" },
    { "kvpairGet ns", function() sdk.kvpairGet("app\0x", "k") end, 1, "namespace" },
    { "kvpairGet key", function() sdk.kvpairGet("app", "k\0y") end, 2, "key" },
    { "kvpairDel ns", function() sdk.kvpairDel("app\0x", "k") end, 1, "namespace" },
    { "kvpairDel key", function() sdk.kvpairDel("app", "k\0y") end, 2, "key" },
    { "kvpairList", function() sdk.kvpairList("app\0x") end, 1, "namespace" },
    { "kvpairStartEvents", function() sdk.kvpairStartEvents("app\0x", fn) end, 1, "namespace" },
    { "resetSystem", function() sdk.resetSystem("me\0x") end, 1, "requester" },
    { "getImei", function() wwan.getImei("wwan0\0junk") end, 1, "device name" },
    { "getImsi", function() wwan.getImsi("wwan0\0junk") end, 1, "device name" },
    { "getIccid", function() wwan.getIccid("wwan0\0junk") end, 1, "device name" },
    { "getMeid", function() wwan.getMeid("wwan0\0junk") end, 1, "device name" },
    { "getSerial", function() wwan.getSerial("wwan0\0junk") end, 1, "device name" },
    { "getPhoneNumber", function() wwan.getPhoneNumber("wwan0\0junk") end, 1, "device name" },
    { "getMode", function() wwan.getMode("wwan0\0junk") end, 1, "device name" },
    { "getSignalStrength", function() wwan.getSignalStrength("wwan0\0junk", fn) end, 1, "device name" },
    { "getRegState", function() wwan.getRegState("wwan0\0junk") end, 1, "device name" },
    { "getRegState worker", function() wwan.getRegState("wwan0\0junk", fn) end, 1, "device name" },
    { "getNwSelectionMode", function() wwan.getNwSelectionMode("wwan0\0junk", fn) end, 1, "device name" },
    { "getBSLocationInfo", function() wwan.getBSLocationInfo("wwan0\0junk") end, 1, "device name" },
    { "getAPN", function() wwan.getAPN("wwan0\0junk", fn) end, 1, "device name" },
    { "setAPN", function() wwan.setAPN("wwan0\0junk", { apn = "x" }) end, 1, "device name" },
    { "registerRegStateNotification", function() wwan.registerRegStateNotification("wwan0\0junk", fn) end, 1, "device name" },
    { "sms.send", function() sms.send("wwan0\0junk", "pdu", fn) end, 1, "device name" },
    { "sms.receive", function() sms.receive("wwan0\0junk", fn) end, 1, "device name" },
    { "sms.getSmsc", function() sms.getSmsc("wwan0\0junk") end, 1, "device name" },
    { "sms.setSmsc device", function() sms.setSmsc("wwan0\0junk", "+4670000000") end, 1, "device name" },
    { "sms.setSmsc smsc", function() sms.setSmsc("wwan0", "+46700\0x") end, 2, "smsc" },
    { "net.getInterface", function() net.getInterface("eth0\0x") end, 1, "interface name" },
    { "net.setConfig", function() net.setConfig("eth0\0x", wan) end, 1, "interface name" },
    { "net.setConfig worker", function() net.setConfig("eth0\0x", wan, fn) end, 1, "interface name" },
    { "net.interfaceSetEnabled worker", function() net.interfaceSetEnabled("eth0\0x", true, fn) end, 1, "interface name" },
    { "net.datacounterSetEnabled", function() net.datacounterSetEnabled("eth0\0x", true) end, 1, "interface name" },
    { "net.datacounterResetStats", function() net.datacounterResetStats("eth0\0x") end, 1, "interface name" },
    { "net.datacounterGetEnabled", function() net.datacounterGetEnabled("eth0\0x") end, 1, "interface name" },
    { "net.datacounterGetStats", function() net.datacounterGetStats("eth0\0x") end, 1, "interface name" },
    { "wlan.getConnectedNetwork", function() wlan.getConnectedNetwork("wlan1\0x") end, 1, "interface name" },
    { "wlan.setSSID name", function() wlan.setSSID("wlan0\0x", "Depot", 0, fn) end, 1, "interface name" },
    { "wlan.setSSID ssid", function() wlan.setSSID("wlan0", "Depot\0x", 0) end, 2, "ssid" },
    { "wlan.getSSID", function() wlan.getSSID("wlan0\0x", fn) end, 1, "interface name" },
    { "wlan.setChannel", function() wlan.setChannel("wlan0\0x", 6) end, 1, "interface name" },
    { "wlan.getChannel", function() wlan.getChannel("wlan0\0x") end, 1, "interface name" },
    { "wlan.setAuthParams", function() wlan.setAuthParams("wlan0\0x", {}, fn) end, 1, "interface name" },
    { "wlan.getAuthParams", function() wlan.getAuthParams("wlan0\0x") end, 1, "interface name" },
    { "hal.serialSetConfig", function() sdk.hal.serialSetConfig("/dev/ttyS1\0x") end, 1, "port name" },
    { "time.systemSetNTPServer", function() time.systemSetNTPServer("pool.ntp.org\0x") end, 1, "server name" },
    { "ui.registerGetCallback", function() ui.registerGetCallback("/a\0b", fn) end, 1, "url" },
    { "ui.registerJsonCallback", function() ui.registerJsonCallback("/a\0b", fn) end, 1, "url" },
    { "ui.registerPage title", function() ui.registerPage("Status\0x", "/status") end, 1, "title" },
    { "ui.registerPage url", function() ui.registerPage("Status", "/status\0x") end, 2, "url" },
    { "ui.deregisterPage", function() ui.deregisterPage("Status\0x") end, 1, "title" },
  }

  it("raises an argument error naming the argument, before any SDK call", function()
    for _, c in ipairs(cases) do
      sim.clear_calls()
      local ok, err = pcall(c[2])
      assert.is_false(ok, c[1])
      local want = ("bad argument #%d to '[^']*' %%(%s holds a NUL%%)"):format(c[3], c[4])
      assert.truthy(tostring(err):find(want), c[1] .. ": " .. tostring(err))
      assert.same({}, sim.calls(), c[1])
    end
  end)

  it("in a LAN bridge's device name is refused too", function()
    local lan = {
      ip_config = { ip = "192.168.7.1", netmask = "255.255.255.0", mtu = 1500 },
      zone = "lan",
      lan = { dhcp_config = { enabled = false }, bridge_dev_name = "br-lan\0x" },
    }
    sim.clear_calls()
    local ok, err = pcall(net.setConfig, "eth1", lan)
    assert.is_false(ok)
    assert.truthy(tostring(err):find("bridge_dev_name holds a NUL", 1, true), err)
    assert.same({}, sim.calls())
  end)
end)
