-- A first gateway application: who am I, what firmware do I run, and a few OS constants.
-- Runs on the simulated gateway with `gwhost examples/demo.lua`.
local sdk = require "sdkbind"
local const = require "sysconst"

local err, serial = sdk.getSerialNumber()
print("serial number: " .. (err and ("unavailable (" .. serial .. ")") or serial))

local slots
err, slots = sdk.getSlotList()
if err then
  print("firmware slots: unavailable (" .. slots .. ")")
else
  print("firmware slots:")
  for i, s in ipairs(slots) do
    print(string.format("  %d. %-11s %-8s %10d bytes  uid %s%s", i, s.type, s.version, s.size,
      s.uid, s.active and "  (active)" or ""))
  end
end

print(string.format("constants: AF_INET6=%d O_CREAT=%d EAGAIN=%d SIGTERM=%d",
  const.net.AF_INET6, const.file.O_CREAT, const.error.EAGAIN, const.sig.SIGTERM))

-- Devices and expansion boards.
local devices
err, devices = sdk.device.deviceList()
if not err then
  print("devices:")
  for _, d in ipairs(devices) do
    print(string.format("  %-12s %-10s %-9s %s", d.device_name, table.concat(d.device_type, ","),
      d.location or "?", table.concat(d.status, ",")))
  end
end

-- Provisioning: watch a namespace, then change a key; the update arrives on the loop.
local watch
err, watch = sdk.kvpairStartEvents("demo", function(u)
  print(string.format("provisioning update: %s/%s = %q", u.ns, u.key, u.value))
  sdk.kvpairStopEvents(watch)
end)
if err then print("provisioning updates: unavailable (" .. watch .. ")") end
sdk.kvpairSet("demo", "greeting", "hello from the gateway")

-- SMS: build the PDUs of a message and read the first one back.
local pdus = sdk.sms.pduCreate("+46708251358", "Grüße vom Gateway, 20 °C")
local perr, msg = sdk.sms.pduParse(pdus[1])
if not perr then
  print(string.format("sms: %d part(s) to %s, coding %d: %s", #pdus, msg.sender, msg.coding,
    msg.text))
end

-- Network: list the interfaces, connect the WAN and follow the internet status.
dofile((arg[0]:match("^(.*)/[^/]*$") or ".") .. "/net_status.lua")
