-- Follows the GPS receiver: switches it on, reads the NMEA stream, checks every sentence's
-- checksum, and prints one line per fix with time, position, speed and course from GGA and
-- RMC. Ends by itself after a number of fixes (default 5), switching the receiver off.
-- Run: gwhost examples/gps_track.lua [fixes]
-- On the simulated gateway, GPS_TIME_SCALE=n makes the receiver run n times faster.
local sdk = require "sdkbind"
local bit = require "bit"
local gps = sdk.gps

local wanted = tonumber(arg and arg[1]) or 5

local scale = tonumber(os.getenv("GPS_TIME_SCALE") or "")
if scale then
  local ok, sim = pcall(require, "ririv_sim")
  if ok then sim.configure { gps = { time_scale = scale } } end
end

-- ---- a small NMEA reader ----

local function checksum_ok(body, sum)
  local x = 0
  for i = 1, #body do x = bit.bxor(x, body:byte(i)) end
  return x == tonumber(sum, 16)
end

local function fields(body)
  local out = {}
  for f in (body .. ","):gmatch("([^,]*),") do out[#out + 1] = f end
  return out
end

-- ddmm.mmmm and a hemisphere letter as signed degrees.
local function degrees(value, hemi)
  local v = tonumber(value)
  if not v then return nil end
  local d = math.floor(v / 100)
  local deg = d + (v - d * 100) / 60
  return (hemi == "S" or hemi == "W") and -deg or deg
end

-- Reassembles sentences from chunks that may split them anywhere.
local function reader(on_sentence)
  local pending = ""
  return function(text)
    pending = pending .. text
    while true do
      local line, rest = pending:match("^([^\n]*)\n(.*)$")
      if not line then break end
      pending = rest
      line = line:gsub("\r$", "")
      local body, sum = line:match("^%$([^*]*)%*(%x%x)$")
      if body and checksum_ok(body, sum) then
        on_sentence(fields(body))
      elseif line ~= "" then
        print("skipped a damaged sentence: " .. line)
      end
    end
  end
end

-- ---- fixes ----

local fixes, fix = 0, {}

local function finish()
  gps.stopNmeaEvents()
  gps.setEnabled(0)
  print(string.format("%d fixes, done", fixes))
end

local function on_sentence(f)
  local kind = f[1]:sub(3)
  if kind == "GGA" then
    fix = { time = f[2], lat = degrees(f[3], f[4]), lon = degrees(f[5], f[6]),
      quality = tonumber(f[7]), satellites = tonumber(f[8]), alt = tonumber(f[10]) }
  elseif kind == "RMC" and fix.time == f[2] then
    fix.valid = f[3] == "A"
    fix.knots, fix.course, fix.date = tonumber(f[8]), tonumber(f[9]), f[10]
    fixes = fixes + 1
    if fix.valid and fix.lat then
      print(string.format("%s-%s-%s %s:%s:%s UTC  %9.5f %10.5f  %6.1f m  %5.1f km/h  %5.1f deg  %d sats",
        "20" .. fix.date:sub(5, 6), fix.date:sub(3, 4), fix.date:sub(1, 2),
        fix.time:sub(1, 2), fix.time:sub(3, 4), fix.time:sub(5, 6),
        fix.lat, fix.lon, fix.alt or 0, (fix.knots or 0) * 1.852, fix.course or 0,
        fix.satellites or 0))
    else
      print(fix.time .. " no fix")
    end
    if fixes >= wanted then finish() end
  end
end

local err, status = gps.getStatus()
if err then error("cannot read the GPS status: " .. tostring(status)) end
if not status.present then error("this gateway has no GPS receiver") end
local failed, why = gps.startNmeaEvents(reader(on_sentence))
if failed then error("cannot start the NMEA stream: " .. why) end
failed, why = gps.setEnabled(1)
if failed then error("cannot switch the receiver on: " .. why) end
print(string.format("GPS receiver on, one fix every %d s", status.interval))
