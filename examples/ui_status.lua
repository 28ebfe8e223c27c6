-- examples/ui_status.lua: a status page and a JSON echo on the web UI, until the JSON
-- request "quit" comes.
local ui = require("sdkbind").ui
local handles = {}
local function quit()
  for _, h in ipairs(handles) do ui.deregisterCallback(h) end
  ui.deregisterPage("Status")
end
assert(not ui.registerPage("Status", "/status"))
local _, page = ui.registerGetCallback("/status", function(_, _, respond)   -- query, in_session
  respond("<!DOCTYPE html><p>All is well</p>")
end)
local _, api = ui.registerJsonCallback("/api/echo", function(body, _, respond)
  local t = require("luv").new_timer()   -- an answer may come later
  t:start(10, 0, function()
    t:close()
    respond(body)
    if body == '"quit"' then quit() end
  end)
end)
-- the echo's callback refers to handles (through quit), so both stay served until then
handles = { page, api }
-- where to look: the simulated gateway's web UI here, the gateway's own on the device
local simulated, sim = pcall(require, "ririv_sim")
local where = simulated and ("http://127.0.0.1:%d/status"):format(sim.ui_port())
  or "/status on the gateway's web UI"
print("ui_status: open " .. where .. '; the JSON request "quit" to /api/echo or Ctrl-C stops')
