-- Lists the gateway's network interfaces, connects the WAN and prints the internet status
-- as it changes; once connected it shows the uplink and its traffic, disconnects, and ends
-- when the connection is down again (or after 30 seconds without getting there).
-- Run: gwhost examples/net_status.lua
local uv = require "luv"
local sdk = require "sdkbind"
local net = sdk.net

local function flags(status)
  local on = {}
  for _, k in ipairs { "enabled", "configured", "connected", "can_connect" } do
    if status[k] then on[#on + 1] = k end
  end
  return table.concat(on, ",")
end

local err, list = net.getInterfaceList()
if err then error("cannot list the interfaces: " .. tostring(list)) end
print(string.format("%-10s %-7s %-5s %-16s %s", "device", "type", "zone", "address", "status"))
for _, i in ipairs(list) do
  local ip = i.config.ip_config
  print(string.format("%-10s %-7s %-5s %-16s %s", i.device, i.type, i.config.zone,
    ip.ip or "?", flags(i.status)))
end

local listener, deadline
local was_connected = false

local function finish(why)
  if why then print(why) end
  if listener then net.deregisterInternetEvents(listener) listener = nil end
  if deadline then deadline:close() deadline = nil end
end

local function show_uplink()
  local wan = net.getActiveWanInterface()
  if not wan then return end
  print(string.format("uplink %s (%s), address %s, gateway %s", wan.device, wan.type,
    wan.config.ip_config.ip or "?", wan.config.wan and wan.config.wan.gw or "?"))
  -- Let some traffic pass, then read the counters and go offline.
  local t = uv.new_timer()
  t:start(200, 0, function()
    t:close()
    local e, stats = net.datacounterGetStats(wan.device)
    if not e then
      print(string.format("traffic on %s: %d bytes in (%d packets), %d bytes out (%d packets)",
        wan.device, stats.rx_bytes, stats.rx_packets, stats.tx_bytes, stats.tx_packets))
    end
    local derr, name = net.disconnect()
    if derr then finish("disconnect failed: " .. name) end
  end)
end

listener = net.registerInternetEvents(function(status)
  print("internet: " .. status)
  if status == "connected" then
    was_connected = true
    show_uplink()
  elseif status == "disconnected" and was_connected then
    finish("done")
  end
end)

local cerr, cname = net.connect()
if cerr then
  finish("connect failed: " .. cname)
else
  deadline = uv.new_timer()
  deadline:start(30000, 0, function() finish("no connection within 30 seconds") end)
end
