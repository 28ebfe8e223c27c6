-- examples/upgrade_reboot.lua [VERSION]: an upgrade that survives its reboot. Run it under
-- the supervisor, with a state store:
--   examples/supervisor.sh examples/upgrade_reboot.lua 9.9.9
-- The first run installs firmware VERSION (default 9.9.9) into the backup slot and resets
-- the gateway; the supervisor starts it again, and the second run finds VERSION active.
local sdk = require "sdkbind"
local sim = require "ririv_sim"

local want = arg[1] or "9.9.9"

local function firmware()
  local err, slots = sdk.getSlotList()
  assert(not err, slots)
  local active, backup
  for _, s in ipairs(slots) do
    if s.type == "firmware" then
      if s.active then active = s.version else backup = s.version end
    end
  end
  return active, backup
end

local active, backup = firmware()
print(string.format("running firmware %s (backup slot: %s)", active, backup))
if active == want then
  print("upgrade to " .. want .. " done")
  return
end

-- The image, built as examples/mkimage.lua does: magic, version, payload length and CRC.
local function le32(n)
  return string.char(n % 256, math.floor(n / 256) % 256, math.floor(n / 65536) % 256,
    math.floor(n / 16777216) % 256)
end
local payload = string.rep("firmware " .. want .. "\n", 2000)
local image = "RVFW" .. want .. string.rep("\0", 16 - #want) .. le32(#payload)
  .. le32(sim.crc32(payload)) .. payload

local err, h = sdk.upgrade.start()
assert(not err, h)
for i = 1, #image, 16384 do assert(not sdk.upgrade.data(h, image:sub(i, i + 16383))) end
local refused, why = sdk.upgrade.stop(h)
if refused then error("image refused: " .. why) end
print("installed " .. want .. ", resetting")
-- On the simulated gateway the reset ends the process like a reboot (exit code 75).
sim.configure { reset = "exit" }
assert(not sdk.resetSystem("upgrade_reboot"))
