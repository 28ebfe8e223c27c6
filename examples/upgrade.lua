-- Installs a firmware image (built with examples/mkimage.lua): streams it to the upgrade
-- service in chunks, one per loop turn so that the loop keeps serving, with a progress line
-- per chunk, then prints the service's verdict and the firmware slots.
-- Run: gwhost examples/upgrade.lua IMAGE
local uv = require "luv"

local CHUNK = 16384 -- the most one data call takes

-- Before the SDK is opened, so that leaving early leaves nothing behind.
local path = arg[1]
if not path then
  io.stderr:write("usage: upgrade.lua IMAGE\n")
  os.exit(2)
end
local file, why = io.open(path, "rb")
if not file then
  io.stderr:write("upgrade.lua: " .. why .. "\n")
  os.exit(1)
end

local sdk = require "sdkbind"
local upgrade = sdk.upgrade
local size = file:seek("end")
file:seek("set", 0)

local function show_slots()
  local err, slots = sdk.getSlotList()
  if err then
    print("slot list: " .. slots)
    return
  end
  for _, s in ipairs(slots) do
    print(string.format("slot %-11s %-10s %10d bytes%s", s.type, s.version, s.size,
      s.active and " (active)" or ""))
  end
end

local err, handle = upgrade.start()
if err then
  file:close()
  print("upgrade not started: " .. handle)
  return
end

local sent = 0
local timer = uv.new_timer()

local function finish(verdict)
  timer:close()
  file:close()
  print(verdict)
  show_slots()
end


local function step()
  local chunk = file:read(CHUNK)
  if chunk then
    local failed, status = upgrade.data(handle, chunk)
    if failed then
      upgrade.stop(handle)
      return finish("upgrade failed after " .. sent .. " bytes: " .. status)
    end
    sent = sent + #chunk
    print(string.format("upgrade: %3d%% (%d/%d bytes)", size > 0 and math.floor(sent * 100 / size) or 100,
      sent, size))
    return timer:start(0, 0, step)
  end
  local refused, verdict = upgrade.stop(handle)
  if refused then
    finish("upgrade refused: " .. verdict .. " (nothing installed)")
  else
    finish("upgrade done: image installed, active after the next reset")
  end
end

timer:start(0, 0, step)
