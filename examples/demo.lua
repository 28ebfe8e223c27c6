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
