-- examples/kvpair_watch.lua: hear a provisioning key change, then stop listening.
local sdk = require "sdkbind"
local err, watch
err, watch = sdk.kvpairStartEvents("app", function(u)
  print(u.key .. " = " .. u.value)
  sdk.kvpairStopEvents(watch)   -- refers to its handle, which keeps it from the collector
end)
if err then error("cannot watch: " .. watch) end
sdk.kvpairSet("app", "mode", "auto")   -- heard on the next loop turn
