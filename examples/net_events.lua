-- examples/net_events.lua: follow the internet status while the WAN connects.
local net = require("sdkbind").net
local h
h = net.registerInternetEvents(function(status)
  print("internet " .. status)
  if status == "connected" then
    print("via " .. net.getActiveWanInterface().device)
    net.deregisterInternetEvents(h)   -- done; this also lets the loop end
  end
end)
net.connect()
net.interfaceSetEnabled("eth1", false, function(err, why)
  print(err and ("eth1 not disabled: " .. why) or "eth1 disabled")
end)
