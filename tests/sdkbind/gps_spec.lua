local sim = require "ririv_sim"
local sdk = require "sdkbind"
local loop = require "loop"
local helpers = require "sdk_helpers"
local bit = require "bit"
local gps = sdk.gps

local pack, args_of = helpers.pack, helpers.args_of

-- A stream function that keeps every delivery; deliveries may be "", so tests join them.
local function recorder()
  local got = {}
  return got, function(text) got[#got + 1] = text end
end

before_each(function() sim.reset() end)
after_each(function()
  gps.stopNmeaEvents()
  loop.turn(2)
end)

-- The checksum of an NMEA sentence: XOR of the bytes between "$" and "*".
local function checksum(body)
  local sum = 0
  for i = 1, #body do sum = bit.bxor(sum, body:byte(i)) end
  return string.format("%02X", sum)
end

-- Splits text into CRLF-terminated sentences; fails on anything else, or a wrong checksum.
local function sentences(text)
  local list = {}
  local pos = 1
  while pos <= #text do
    local s, e, body, sum = text:find("^%$([^*\r\n]*)%*(%x%x)\r\n", pos)
    assert(s, "not a sentence at byte " .. pos .. ": " .. text:sub(pos, pos + 80))
    assert(checksum(body) == sum, "bad checksum: " .. body .. "*" .. sum)
    list[#list + 1] = body
    pos = e + 1
  end
  return list
end

describe("gps", function()
  it("holds exactly its five functions", function()
    helpers.assert_functions(gps, 5,
      { "startNmeaEvents", "stopNmeaEvents", "setEnabled", "setReportingInterval", "getStatus" })
  end)
end)

describe("gps.startNmeaEvents", function()
  it("returns the status once, swaps the function on a second start, and stops once", function()
    assert.same({ n = 0 }, pack(gps.stopNmeaEvents()))
    assert.same({}, sim.calls(), "stopping a stream never started asks nothing")
    local f_got, f = recorder()
    local g_got, g = recorder()
    assert.same({ n = 1 }, pack(gps.startNmeaEvents(f, 42))) -- the checked argument counts
    sim.emit("nmea", "one")
    assert.truthy(loop.run_until(function() return table.concat(f_got) == "one" end, 2000))
    assert.same({ n = 0 }, pack(gps.startNmeaEvents(g)))
    sim.emit("nmea", "two")
    assert.truthy(loop.run_until(function() return table.concat(g_got) == "two" end, 2000))
    assert.equal("one", table.concat(f_got))
    assert.equal(1, #sim.calls("qm_gps_register_nmea_callback"))
    gps.stopNmeaEvents()
    gps.stopNmeaEvents()
    assert.equal(1, #sim.calls("qm_gps_deregister_nmea_callback"))
    sim.emit("nmea", "three")
    loop.turn(3)
    assert.equal("two", table.concat(g_got))
  end)

  it("raises for a non-function before the SDK is asked, and stays stopped when refused", function()
    local ok, err = pcall(gps.startNmeaEvents, "fn")
    assert.is_false(ok)
    assert.truthy(err:find("function expected, got string", 1, true), err)
    assert.same({}, sim.calls())
    sim.fail("qm_gps_register_nmea_callback", 4, 1)
    assert.same({ n = 2, true, "QM_STATUS_RESOURCE_UNAVAILABLE" }, pack(gps.startNmeaEvents(print)))
    gps.stopNmeaEvents()
    assert.same({}, sim.calls("qm_gps_deregister_nmea_callback"))
    local got, f = recorder()
    assert.same({ n = 1 }, pack(gps.startNmeaEvents(f)), "a new start registers again")
    sim.emit("nmea", "x")
    assert.truthy(loop.run_until(function() return table.concat(got) == "x" end, 2000))
  end)
end)

describe("gps buffers", function()
  -- Runs chunks (each { length, letter }) in a fresh process, all reported before the loop
  -- turns; gives the delivered text and standard error.
  local function deliver(chunks)
    local rc, out, err = loop.spawn(string.format([[
      local sdk = require "sdkbind"
      local sim = require "ririv_sim"
      local uv = require "luv"
      local got = {}
      sdk.gps.startNmeaEvents(function(t) got[#got + 1] = t end)
      for _, c in ipairs(%s) do
        if c == "turn" then uv.run("nowait") else sim.emit("nmea", string.rep(c[2], c[1])) end
      end
      uv.run("nowait")
      io.write(table.concat(got))
      sdk.gps.stopNmeaEvents()
    ]], chunks), nil, 30)
    assert.equal(0, rc, err)
    return out, err
  end
  local function rep(...)
    local parts = {}
    for _, c in ipairs { ... } do parts[#parts + 1] = string.rep(c[2], c[1]) end
    return table.concat(parts)
  end
  local drop = "ERROR - received nmea data has exceeded buffer space 5120 - dropping old data!\n"
  local nine = {}
  for i = 1, 9 do nine[i] = { 512, string.char(64 + i) } end

  it("take a 512-byte chunk and drop a 513-byte one with its message", function()
    local out, err = deliver [[{ {512, "a"}, {513, "b"}, {1, "c"} }]]
    assert.equal(rep({ 512, "a" }, { 1, "c" }), out)
    assert.equal("ERROR - dropped nmea chunk that exceed buffer length (sz 513)!\n", err)
  end)

  it("share a buffer only while the text stays below 512 bytes", function()
    -- With nine full buffers after them, a pair in one buffer fits; a pair in two buffers
    -- makes eleven, and the oldest goes.
    local cases = {
      { { 100, "x" }, { 411, "y" }, true },
      { { 100, "x" }, { 412, "y" }, false },
      { { 300, "x" }, { 300, "y" }, false },
    }
    for _, c in ipairs(cases) do
      local list = { c[1], c[2] }
      for _, n in ipairs(nine) do list[#list + 1] = n end
      local text = {}
      for _, l in ipairs(list) do text[#text + 1] = string.format("{%d,%q}", l[1], l[2]) end
      local out, err = deliver("{" .. table.concat(text, ",") .. "}")
      local tail = rep(unpack(nine))
      if c[3] then
        assert.equal(rep(c[1], c[2]) .. tail, out)
        assert.equal("", err)
      else
        assert.equal(rep(c[2]) .. tail, out)
        assert.equal(drop, err)
      end
    end
  end)

  it("drop the oldest of eleven 400-byte chunks with the 5120 message", function()
    local out, err = deliver [[(function()
      local t = {}
      for i = 1, 11 do t[i] = { 400, string.char(96 + i) } end
      return t
    end)()]]
    local want = {}
    for i = 2, 11 do want[#want + 1] = { 400, string.char(96 + i) } end
    assert.equal(rep(unpack(want)), out)
    assert.equal(drop, err)
  end)

  it("report no loss when the buffer reused is the one a delivery emptied", function()
    local out, err = deliver [[{ {10, "z"}, "turn", {512, "A"}, {512, "B"}, {512, "C"}, {512, "D"},
      {512, "E"}, {512, "F"}, {512, "G"}, {512, "H"}, {512, "I"}, {512, "J"} }]]
    assert.equal(rep({ 10, "z" }, { 512, "A" }, { 512, "B" }, { 512, "C" }, { 512, "D" },
      { 512, "E" }, { 512, "F" }, { 512, "G" }, { 512, "H" }, { 512, "I" }, { 512, "J" }), out)
    assert.equal("", err)
  end)
end)

describe("gps receiver", function()
  it("is switched, timed and read through the SDK, and refuses what it cannot do", function()
    assert.same({ n = 2, nil, { present = true, enabled = false, interval = 1 } }, pack(gps.getStatus()))
    assert.same({ n = 1 }, pack(gps.setEnabled(1.7)))
    assert.same({ n = 1 }, pack(gps.setReportingInterval(5)))
    assert.same({ n = 2, nil, { present = true, enabled = true, interval = 5 } }, pack(gps.getStatus()))
    assert.same({ n = 2, true, "QM_STATUS_INVALID_PARAMETER" }, pack(gps.setReportingInterval(3601)))
    assert.same({ n = 2, true, "QM_STATUS_INVALID_PARAMETER" }, pack(gps.setEnabled(2)))
    assert.same({ { 1 }, { 2 } }, args_of("qm_gps_set_enabled"))
    for _, c in ipairs {
      { gps.setEnabled, { true }, "number expected, got boolean" },
      { gps.setEnabled, {}, "number expected, got no value" },
      { gps.setEnabled, { 2 ^ 40 }, "value out of range" },
      { gps.setReportingInterval, { 0 }, "argument must be a positive number" },
      { gps.setReportingInterval, { -3 }, "argument must be a positive number" },
      { gps.setReportingInterval, { 2 ^ 32 }, "value out of range" },
      { gps.setReportingInterval, { "x" }, "number expected, got string" },
    } do
      local ok, err = pcall(c[1], unpack(c[2]))
      assert.is_false(ok)
      assert.truthy(err:find(c[3], 1, true), err)
    end
    assert.equal(2, #sim.calls("qm_gps_set_reporting_interval"), "none for a raising call")

    sim.configure { gps = { present = false } }
    assert.same({ n = 2, true, "QM_STATUS_RESOURCE_UNAVAILABLE" }, pack(gps.setEnabled(1)))
    assert.same({ n = 2, nil, { present = false, enabled = false, interval = 5 } }, pack(gps.getStatus()))
    -- the simulated SDK hands its record over with the failure too: freed all the same
    -- (the leak checker of the asan build would see it otherwise)
    sim.fail("qm_gps_get_status", 2, 1)
    assert.same({ n = 2, true, "QM_STATUS_RESOURCE_BUSY" }, pack(gps.getStatus()))
  end)

  it("streams fixes along the track, stamped by the simulated clock", function()
    -- relies on the loop keeping up with the stream (which drops text beyond its bound):
    -- slower fixes where every call runs a collection
    sim.configure {
      clock = { system = { year = 2030, month = 7, day = 14, hour = 9, min = 59, sec = 58 } },
      gps = { enabled = true, time_scale = loop.gcstress and 5 or 50, satellites = 5,
        track = { { lat = -33.5, lon = -70.25, alt = 520 }, { lat = -33.5, lon = -70.2499 } } },
    }
    local got, f = recorder()
    gps.startNmeaEvents(f)
    local list
    assert.truthy(loop.run_until(function()
      list = sentences(table.concat(got):match("^(.*\n)") or "")
      return #list >= 12
    end, loop.gcstress and 60000 or 5000))
    assert.equal("GPGGA,095958.00,3330.0000,S,07015.0000,W,1,05,0.9,520.0,M,25.0,M,,", list[1])
    assert.truthy(list[2]:find("^GPRMC,095958%.00,A,3330%.0000,S,07015%.0000,W,[%d.]+,90%.0,140730,,,A$"), list[2])
    assert.truthy(list[3]:find("^GPGSA,A,3,%d%d,%d%d,%d%d,%d%d,%d%d,,,,,,,,"), list[3])
    assert.truthy(list[4]:find("^GPGSV,2,1,05,"), list[4])
    assert.truthy(list[5]:find("^GPGSV,2,2,05,%d%d,%d%d,%d%d%d,%d%d$"), list[5])
    assert.truthy(list[6]:find("^GPGGA,095959%.00,3330%.0000,S,07014%.9940,W,"), list[6])
    assert.truthy(list[11]:find("^GPGGA,100000%.00,3330%.0000,S,07015%.0000,W,"), list[11])
    assert.truthy(list[12]:find(",140730,", 1, true), list[12])
  end)

  it("sends nothing while off or without a stream, and spaces fixes by the interval", function()
    sim.configure { gps = { time_scale = 100 } }
    local got, f = recorder()
    gps.startNmeaEvents(f)
    loop.run_for(100)
    assert.equal("", table.concat(got))
    gps.stopNmeaEvents()
    gps.setEnabled(1)
    loop.run_for(100)
    assert.equal(0, sim.gps_sent())
    assert.is_nil(gps.setReportingInterval(2))
    gps.startNmeaEvents(f)
    local times = {}
    assert.truthy(loop.run_until(function()
      times = {}
      for t in table.concat(got):gmatch("%$GPGGA,(%d%d%d%d%d%d)") do times[#times + 1] = t end
      return #times >= 2
    end, 5000))
    local function secs(t) return t:sub(1, 2) * 3600 + t:sub(3, 4) * 60 + t:sub(5, 6) end
    assert.equal(2, (secs(times[2]) - secs(times[1])) % 86400)
  end)

  it("replays a recorded file at its own pace, round and round", function()
    local path = os.tmpname()
    local rec = {}
    for _, t in ipairs { "120000.00", "120001.00", "120003.00" } do
      rec[#rec + 1] = "$GPGGA," .. t .. ",4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n"
      rec[#rec + 1] = "$GPRMC," .. t .. ",A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\n"
    end
    local f = io.open(path, "wb")
    f:write(table.concat(rec))
    f:close()
    sim.configure { gps = { enabled = true, time_scale = 100, replay = path } }
    os.remove(path)
    local got, fn = recorder()
    gps.startNmeaEvents(fn)
    local want = table.concat(rec)   -- as recorded, line endings and all
    assert.truthy(loop.run_until(function() return #table.concat(got) >= #want * 2 end, 5000))
    assert.equal(want .. want, table.concat(got):sub(1, #want * 2))
  end)

  it("hands over 10 000 sentences that reassemble whole, in order, none missing", function()
    -- Fixes are asked for a few at a time, each batch once the last is delivered, so that a
    -- busy machine cannot make the stream drop text (the test is about what is kept).
    sim.configure { gps = { enabled = true, interval = 3600, satellites = 12, seed = 7 } }
    -- under gcstress a sentence costs milliseconds: a smaller count within the time given
    local total = loop.gcstress and 400 or 10000
    local pending = ""
    local bodies = 0
    local last_gga, fault
    local fixes, asked = 0, 0
    -- A failure is kept for the test rather than raised into the loop.
    local function take(text)
      pending = pending .. text
      local whole = pending:match("^(.*\n)") or ""
      pending = pending:sub(#whole + 1)
      for _, body in ipairs(sentences(whole)) do
        bodies = bodies + 1
        local t = body:match("^GPGGA,(%d+)")
        if t then
          local secs = tonumber(t:sub(1, 2)) * 3600 + tonumber(t:sub(3, 4)) * 60 + tonumber(t:sub(5, 6))
          if last_gga then assert((secs - last_gga) % 86400 == 3600, "fix missing before " .. body) end
          last_gga = secs
          fixes = fixes + 1
        end
      end
    end
    gps.startNmeaEvents(function(text)
      if fault then return end
      local ok, err = pcall(take, text)
      if not ok then fault = err end
    end)
    -- ticking: the receiver's count may catch up just after the last delivery
    assert.truthy(loop.run_until_ticking(function()
      -- the first fix comes by itself; then all asked for are in and whole
      if bodies == sim.gps_sent() and fixes == 1 + asked and bodies < total then
        sim.gps_fixes(4)
        asked = asked + 4
      end
      return fault or bodies >= total
    end, 120000, 2), bodies)
    assert.is_nil(fault)
    gps.setEnabled(0)
    local sent = sim.gps_sent()
    assert.truthy(loop.run_until(function() return bodies == sent end, 5000), bodies .. " of " .. sent)
    assert.equal("", pending)
    assert.equal(sent, bodies)
  end)

  it("survives stop, restart, a refused second open and teardown while the receiver runs flat out", function()
    local rc, out, err = loop.spawn([[
      local sdk = require "sdkbind"
      local sim = require "ririv_sim"
      local uv = require "luv"
      -- the stream keeps the loop alive: turn it until enough has come
      local function until_(pred) while not pred() do uv.run("once") end end
      sim.configure { gps = { enabled = true, time_scale = 3000 } }
      local n = 0
      local function on(text)
        n = n + 1
        if n % 7 == 0 then sdk.gps.stopNmeaEvents() sdk.gps.startNmeaEvents(on) end
        if n % 5 == 0 then sdk.gps.startNmeaEvents(on) end
        if n % 11 == 0 then collectgarbage() end
      end
      sdk.gps.startNmeaEvents(on)
      until_(function() return n >= 200 end)
      -- a second open is refused and leaves the stream as it is
      package.loaded.sdkbind = nil
      local ok, why = pcall(require, "sdkbind")
      print(ok, why)
      package.loaded.sdkbind = sdk
      local before = n
      until_(function() return n >= before + 20 end)
      print("delivered", n > before)
      -- the state closes with the stream running: teardown stops it
      local t = uv.new_timer()
      t:start(5, 0, function() uv.stop() end)
    ]], nil, 60)
    assert.equal(0, rc, err:gsub("ERROR %- received nmea data[^\n]*\n", ""))
    assert.equal("false\tsdkbind is already open in this Lua state\ndelivered\ttrue\n", out)
    assert.equal("", (err:gsub("ERROR %- received nmea data has exceeded buffer space 5120 %- dropping old data!\n", "")))
  end)
end)

describe("gps teardown", function()
  it("stops a running stream before the SDK is de-initialised", function()
    local rc, lines, out, err = helpers.journal_of([[
      local sdk = require "sdkbind"
      local sim = require "ririv_sim"
      local uv = require "luv"
      sim.configure { gps = { enabled = true, time_scale = 100 } }
      local got = ""
      sdk.gps.startNmeaEvents(function(t) got = got .. t end)
      while #got == 0 do uv.run("once") end
      print("streaming")
      local t = uv.new_timer()
      t:start(1, 0, function() uv.stop() end)
    ]], nil, 30)
    assert.equal(0, rc, err)
    assert.equal("streaming\n", out)
    local names = {}
    for _, l in ipairs(lines) do names[#names + 1] = l:match("^(%S+)") end
    assert.same({ "qm_init", "qm_gps_register_nmea_callback", "qm_gps_deregister_nmea_callback",
      "qm_deinit" }, names)
  end)
end)

describe("gps chunk callback still running when the stream stops", function()
  it("finds the stream closed and drops its text; the next stream starts clean", function()
    sim.configure { deregistration = "nowait", gps = { time_scale = 100 } }
    local got, f = recorder()
    gps.startNmeaEvents(f)
    sim.stall(1)
    gps.setEnabled(1)
    assert.truthy(loop.run_until_ticking(function() return sim.stalled() == 1 end, 10000, 5))
    gps.stopNmeaEvents()
    sim.release()
    gps.setEnabled(0) -- returns once the receiver has handed its fix over
    loop.turn(3)
    assert.equal("", table.concat(got))
    local got2, f2 = recorder()
    gps.startNmeaEvents(f2)
    sim.emit("nmea", "fresh")
    assert.truthy(loop.run_until(function() return #table.concat(got2) >= 5 end, 2000))
    loop.turn(3)
    assert.equal("fresh", table.concat(got2))
  end)
end)
