-- examples/first/app.lua: a first application. It says where it runs, then listens to the
-- provisioning namespace "app": each "question" set there gets an "answer", and "stop" ends it.
local sdk = require "sdkbind"
local check = require "sdkcheck"   -- reads sdkbind's results: never assert() them

local M = {}

function M.start()
  print("running on " .. (check.must(sdk.getSerialNumber()) or "a gateway without a serial"))
  local app = {}
  -- the listener lives as long as its handle: app holds it, and the callback holds app
  app.listener = check.must(sdk.kvpairStartEvents("app", function(change)
    if change.key == "question" and change.value ~= "" then
      check.must(sdk.kvpairSet("app", "answer", "you asked: " .. change.value))
      print("answered " .. change.value)
    elseif change.key == "stop" then
      sdk.kvpairStopEvents(app.listener)   -- nothing left to do: the loop, and gwhost, end
      app.stopped = true
      print("stopped")
    end
  end))
  return app
end

-- Run as a script (gwhost examples/first/app.lua) it starts and asks itself, as provisioning
-- would; required by its spec it only gives M.
if ... ~= "app" then
  M.start()
  check.must(sdk.kvpairSet("app", "question", "are you there?"))
  check.must(sdk.kvpairSet("app", "stop", "now"))
end
return M
