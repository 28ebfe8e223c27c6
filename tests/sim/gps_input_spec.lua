-- What sim.configure{ gps = ... } is given: track points by name or by position, replay files
-- that can be replayed, recordings passed through as they are, and speeds across the
-- antimeridian.
local sim = require "ririv_sim"
local gps = require("sdkbind").gps
local loop = require "loop"

local function write(text)
  local path = os.tmpname()
  local f = assert(io.open(path, "wb"))
  f:write(text)
  f:close()
  return path
end

local function errmsg(f, ...)
  local ok, err = pcall(f, ...)
  assert.is_false(ok)
  return tostring(err)
end

-- The stream's text once n fixes have come (the first by itself, the others asked for).
local function stream(n, until_fn)
  local got = {}
  gps.startNmeaEvents(function(t) got[#got + 1] = t end)
  sim.gps_fixes(n - 1)
  assert.truthy(loop.run_until(function() return until_fn(table.concat(got)) end, 10000))
  gps.stopNmeaEvents()
  return table.concat(got)
end

local function gga_count(text) return select(2, text:gsub("%$GPGGA,", "")) end

describe("sim.configure gps", function()
  before_each(sim.reset)
  after_each(function()
    gps.stopNmeaEvents()
    sim.reset()
  end)

  it("takes track points by name or by position, and refuses points without lat and lon", function()
    sim.configure { gps = { enabled = true, interval = 3600, track = { { 59.33, 18.07, 20 } } } }
    local text = stream(1, function(t) return gga_count(t) >= 1 end)
    assert.matches("%$GPGGA,[%d.]+,5919%.8000,N,01804%.2000,E,1,08,0%.9,20%.0,M", text)
    for _, c in ipairs {
      { { { x = 1 } }, "track point 1 needs lat and lon" },
      { { { lat = 1, lon = 2 }, { 59.33 } }, "track point 2 needs lat and lon" },
      { { { lat = "north", lon = 2 } }, "track point 1: lat must be a number" },
      { { { 91, 0 } }, "lat must be -90 to 90 and lon -180 to 180" },
    } do
      assert.truthy(errmsg(sim.configure, { gps = { track = c[1] } }):find(c[2], 1, true), c[2])
    end
  end)

  it("refuses a replay that is a folder, empty, or whose time stamps never advance", function()
    local stuck = {}
    for _ = 1, 50 do
      stuck[#stuck + 1] = "$GPGGA,120000.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n"
    end
    local empty, nonmea, still = write(""), write("hello\nworld\n"), write(table.concat(stuck))
    for _, c in ipairs {
      { "/tmp", "is not a file" },
      { "/nonexistent/track.nmea", "No such file or directory" },
      { empty, "holds no NMEA sentence" },
      { nonmea, "holds no NMEA sentence" },
      { still, "has time stamps that never advance" },
    } do
      assert.truthy(errmsg(sim.configure, { gps = { replay = c[1] } }):find(c[2], 1, true), c[1])
    end
    os.remove(empty) os.remove(nonmea) os.remove(still)
    -- and the track goes on as it was
    sim.configure { gps = { enabled = true, interval = 3600 } }
    assert.matches("5919%.4520,N", stream(1, function(t) return gga_count(t) >= 1 end))
  end)

  it("replays a recording as it is: other sentences and line endings kept", function()
    local rec = "$GPGGA,120000.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\n" ..
                "!AIVDM,1,1,,A,13aEOK?P00PD2wVMdLDRhgvL289?,0*26\n" ..
                "$GPGGA,120001.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*46\r\n" ..
                "$GPGGA,120001.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*46\n"
    local path = write(rec)
    sim.configure { gps = { enabled = true, interval = 3600, replay = path } }
    os.remove(path)
    -- three fixes: the last stamp did not advance, so it is a fix of its own
    local text = stream(3, function(t) return #t >= #rec end)
    assert.equal(rec, text)
  end)

  it("reports the short way round across the antimeridian", function()
    sim.configure { gps = { enabled = true, interval = 1, track = { { 0, 179.9999 }, { 0, -179.9999 } } } }
    local text = stream(1, function(t) return t:find("%$GPRMC,.-\r\n") ~= nil end)
    local knots = tonumber(text:match("%$GPRMC,[^,]*,A,[^,]*,[NS],[^,]*,[EW],([%d.]+),"))
    -- 0.0002 degrees of longitude at the equator: 22 m in a second, 43 knots
    assert.truthy(knots > 40 and knots < 46, knots)
  end)
end)
