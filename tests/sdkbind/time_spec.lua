local sim = require "ririv_sim"
local sdk = require "sdkbind"
local loop = require "loop"
local helpers = require "sdk_helpers"
local uv = require "luv"
local time = sdk.time

local pack, args_of, collect = helpers.pack, helpers.args_of, helpers.collect

local function date(y, mo, d, h, mi, s)
  return { year = y, month = mo, day = d, hour = h, min = mi, sec = s }
end

local function unix_of(t) -- a UTC date table
  local y, m = t.year, t.month
  if m <= 2 then y = y - 1 end
  local era = math.floor(y / 400)
  local yoe = y - era * 400
  local doy = math.floor((153 * (m + (m > 2 and -3 or 9)) + 2) / 5) + t.day - 1
  local doe = yoe * 365 + math.floor(yoe / 4) - math.floor(yoe / 100) + doy
  return (era * 146097 + doe - 719468) * 86400 + t.hour * 3600 + t.min * 60 + t.sec
end

local handles = {}
local function listen()
  local heard = {}
  local err, h = time.systemSyncNTPRegisterCb(function(state) heard[#heard + 1] = state end)
  assert.is_nil(err)
  handles[#handles + 1] = h
  return h, heard
end

before_each(function() sim.reset() end)
after_each(function()
  for _, h in ipairs(handles) do time.systemSyncNTPDeregisterCb(h) end
  handles = {}
  collect()
  loop.turn(2)
end)

describe("time", function()
  it("holds exactly its seven functions", function()
    helpers.assert_functions(time, 7, { "systemSetDateTime", "systemGetDateTime",
      "systemGetNTPServer", "systemSetNTPServer", "systemSyncNTP", "systemSyncNTPRegisterCb",
      "systemSyncNTPDeregisterCb" })
  end)
end)

describe("time.systemSetDateTime", function()
  it("checks every field's type and wholeness, then every range, in order, before the SDK is asked", function()
    local good = date(2024, 5, 6, 7, 8, 9)
    local function with(over)
      local t = {}
      for k, v in pairs(good) do t[k] = v end
      for k, v in pairs(over) do t[k] = v ~= false and v or nil end
      return t
    end
    local cases = {
      { { with {} }, "number expected, got table" }, -- the selector comes first
      { { 0 }, "table expected, got no value", n = 1 },
      { { 0, "x" }, "table expected, got string" },
      { { "a", good }, "number expected, got string" },
      { { nil, with { year = false } }, "year must be a number" },
      { { nil, with { month = "x" } }, "month must be a number" },
      { { nil, with { day = {} } }, "day must be a number" },
      { { nil, with { hour = true } }, "hour must be a number" },
      { { nil, with { min = false } }, "min must be a number" },
      { { nil, with { sec = false, month = 13 } }, "sec must be a number" },
      { { nil, with { year = 1899 } }, "invalid year" },
      { { nil, with { year = 2 ^ 40 } }, "invalid year" },
      { { nil, with { year = 1899, month = 0 } }, "invalid year" },
      { { nil, with { month = 0 } }, "invalid month" },
      { { nil, with { month = 13, day = 0 } }, "invalid month" },
      { { nil, with { day = 0 } }, "invalid day" },
      { { nil, with { day = 32 } }, "invalid day" },
      { { nil, with { day = 1.5 } }, "day must be a whole number" },
      { { nil, with { hour = 7.5 } }, "hour must be a whole number" },
      { { nil, with { sec = "59.5" } }, "sec must be a whole number" },
      { { nil, with { year = 0 / 0 } }, "year must be a whole number" },
      { { nil, with { hour = 24 } }, "invalid hour" },
      { { nil, with { hour = -1 } }, "invalid hour" },
      { { nil, with { min = 60 } }, "invalid min" },
      { { nil, with { min = -1, sec = 60 } }, "invalid min" },
      { { nil, with { sec = 60 } }, "invalid sec" },
    }
    for _, c in ipairs(cases) do
      local ok, err = pcall(time.systemSetDateTime, unpack(c[1], 1, c.n or 2))
      assert.is_false(ok, c[2])
      assert.truthy(tostring(err):find(c[2], 1, true), "wanted " .. c[2] .. ", got " .. tostring(err))
    end
    assert.same({}, sim.calls("qm_system_set_date_time"))
  end)

  it("passes numeric strings; February 31 is the SDK's to refuse", function()
    assert.same({ n = 1 }, pack(time.systemSetDateTime(0,
      { year = "1900", month = "1", day = " 2", hour = "0", min = "0x10", sec = "59" })))
    assert.same({ n = 2, true, "QM_STATUS_INVALID_PARAMETER" },
      pack(time.systemSetDateTime(nil, date(2023, 2, 31, 0, 0, 0))))
    assert.same({
      { { year = 1900, month = 1, day = 2, hour = 0, min = 16, sec = 59, clock = 1 } },
      { { year = 2023, month = 2, day = 31, hour = 0, min = 0, sec = 0, clock = 1 } },
    }, args_of("qm_system_set_date_time"))
  end)

  it("leaves the days a month has to the SDK, leap years included", function()
    for _, c in ipairs {
      { 2023, 2, 29, false }, { 2024, 2, 29, true }, { 1900, 2, 29, false }, { 2000, 2, 29, true },
      { 2024, 4, 31, false }, { 2024, 12, 31, true }, { 1900, 1, 1, true },
    } do
      local want = c[4] and { n = 1 } or { n = 2, true, "QM_STATUS_INVALID_PARAMETER" }
      assert.same(want, pack(time.systemSetDateTime(0, date(c[1], c[2], c[3], 12, 0, 0))),
        table.concat(c, "-", 1, 3))
      if c[4] then
        local _, t = time.systemGetDateTime()
        assert.same({ c[1], c[2], c[3] }, { t.year, t.month, t.day })
      end
    end
  end)

  it("sets and reads back either clock; selector 0 is the SDK's 1, any other its 0", function()
    assert.is_nil(time.systemSetDateTime(nil, date(2024, 2, 29, 23, 59, 30)))
    assert.is_nil(time.systemSetDateTime(3, date(1999, 12, 31, 1, 2, 3)))
    local err, sys = time.systemGetDateTime()
    assert.is_nil(err)
    local _, rtc = time.systemGetDateTime(3)
    local _, rtc2 = time.systemGetDateTime(2 ^ 32) -- not wrapped to 0
    time.systemGetDateTime(0 / 0) -- NaN is 0
    time.systemGetDateTime(-1 / 0)
    -- the clocks run on: allow a few seconds for a slow machine
    assert.same({ 2024, 2, 29, 23, 59 }, { sys.year, sys.month, sys.day, sys.hour, sys.min })
    assert.truthy(sys.sec >= 30 and sys.sec <= 35, sys.sec)
    assert.same({ 1999, 12, 31, 1, 2 }, { rtc.year, rtc.month, rtc.day, rtc.hour, rtc.min })
    assert.truthy(rtc.sec >= 3 and rtc.sec <= 8, rtc.sec)
    assert.equal(1999, rtc2.year)
    assert.same({ { 1 }, { 0 }, { 0 }, { 1 }, { 0 } }, args_of("qm_system_get_date_time"))
    assert.same({ 1, 0 }, { args_of("qm_system_set_date_time")[1][1].clock,
      args_of("qm_system_set_date_time")[2][1].clock })
  end)

  it("reads the clocks the simulated gateway was given", function()
    sim.configure { clock = { system = 1e9, rtc = { year = 2020, month = 2, day = 29, hour = 23 } } }
    local _, t = time.systemGetDateTime()
    assert.same({ 2001, 9, 9, 1, 46 }, { t.year, t.month, t.day, t.hour, t.min })
    assert.truthy(sim.clock() - 1e9 < 5)
    local _, r = time.systemGetDateTime(1)
    assert.same({ 2020, 2, 29, 23, 0 }, { r.year, r.month, r.day, r.hour, r.min })
    assert.truthy(math.abs(sim.clock("rtc") - unix_of(date(2020, 2, 29, 23, 0, 0))) < 5)
    assert.has_error(function() sim.configure { clock = { rtc = { year = 2021, month = 2, day = 29 } } } end)
  end)

  it("stamps a message the modem receives with the simulated system time", function()
    sim.configure { clock = { system = date(2031, 5, 6, 7, 8, 9), rtc = date(2001, 1, 1, 0, 0, 0) } }
    local _, own = sdk.wwan.getPhoneNumber("wwan0")
    local heard, sent
    local _, h = sdk.sms.receive("wwan0", function(_, pdu) heard = pdu end)
    sdk.sms.send("wwan0", sdk.sms.pduCreate(own, "tick")[1], function(...) sent = pack(...) end)
    assert.truthy(loop.run_until(function() return heard and sent end, 5000))
    sdk.sms.stopReceive(h)
    local _, m = sdk.sms.pduParse(heard)
    assert.equal("31/05/06", m.date)
    assert.truthy(m.time:find("^07:08:"), m.time)
  end)

  it("gives the status result when the SDK fails", function()
    sim.fail("qm_system_set_date_time", 2)
    assert.same({ n = 2, true, "QM_STATUS_RESOURCE_BUSY" },
      pack(time.systemSetDateTime(0, date(2024, 1, 1, 0, 0, 0))))
    sim.fail("qm_system_get_date_time", 9, 1)
    assert.same({ n = 2, true, "UNKNOWN_ERROR" }, pack(time.systemGetDateTime()))
  end)
end)

describe("time NTP server", function()
  it("is none at first, then what was set; a malformed one is refused", function()
    assert.same({ n = 2 }, pack(time.systemGetNTPServer()))
    assert.same({ n = 1 }, pack(time.systemSetNTPServer("ntp.example.net:4123")))
    assert.same({ n = 2, nil, "ntp.example.net:4123" }, pack(time.systemGetNTPServer()))
    for _, bad in ipairs { "host:0", "host:65536", "host:12a", ":123", "a b", "[::1", "[::1]x" } do
      assert.same({ n = 2, true, "QM_STATUS_INVALID_PARAMETER" }, pack(time.systemSetNTPServer(bad)), bad)
    end
    assert.same({ n = 1 }, pack(time.systemSetNTPServer("[::1]:123")))
    assert.same({ n = 1 }, pack(time.systemSetNTPServer("")))
    assert.same({ n = 2 }, pack(time.systemGetNTPServer()))
    assert.has_error(function() time.systemSetNTPServer() end)
    sim.fail("qm_system_get_ntp_server", 1)
    assert.same({ n = 2, true, "QM_STATUS_ERROR" }, pack(time.systemGetNTPServer()))
  end)
end)

describe("time NTP listeners", function()
  it("get the latest state once per loop turn, each handle its own, by name", function()
    local h1, heard1 = listen()
    local _, heard2 = listen()
    sim.emit("ntp", 0, 1)
    assert.truthy(loop.run_until(function() return #heard1 == 1 and #heard2 == 1 end, 2000))
    loop.turn(3)
    assert.same({ "SYNC_FAILURE" }, heard1)
    assert.same({ "SYNC_FAILURE" }, heard2)
    sim.emit("ntp", 9)
    assert.truthy(loop.run_until(function() return #heard1 == 2 end, 2000))
    assert.equal("UNKNOWN_ERROR", heard1[2])
    time.systemSyncNTPDeregisterCb(h1)
    time.systemSyncNTPDeregisterCb(h1)
    assert.equal(1, #sim.calls("qm_system_sync_ntp_deregister_callback"))
    sim.emit("ntp", 2)
    assert.truthy(loop.run_until(function() return #heard2 == 3 end, 2000))
    assert.same({ "SYNC_FAILURE", "UNKNOWN_ERROR", "NO_SERVER_DEFINED" }, heard2)
    assert.equal(2, #heard1)
  end)

  it("check the function first, reference the checked one, and return the status on refusal", function()
    assert.has_error(function() time.systemSyncNTPRegisterCb(42) end)
    assert.same({}, sim.calls())
    local heard = {}
    local err, h = time.systemSyncNTPRegisterCb(function(s) heard[#heard + 1] = s end, 42)
    assert.is_nil(err)
    handles[#handles + 1] = h
    sim.emit("ntp", 0)
    assert.truthy(loop.run_until(function() return #heard == 1 end, 2000))
    assert.same({ "SYNCED" }, heard)

    sim.fail("qm_system_sync_ntp_register_callback", 4, 1)
    assert.same({ n = 2, true, "QM_STATUS_RESOURCE_UNAVAILABLE" },
      pack(time.systemSyncNTPRegisterCb(function() end)))
    collect()
    assert.same({}, sim.calls("qm_system_sync_ntp_deregister_callback"), "a refused handle withdraws nothing")
  end)

  it("are collected while the SDK reports to them from its own thread", function()
    -- No server: every exchange reports at once, from a thread of the SDK, racing the
    -- finaliser of the handle it reports to.
    local busy = 0
    for _ = 1, 200 do
      local err, h = time.systemSyncNTPRegisterCb(function() end)
      assert.is_nil(err)
      if time.systemSyncNTP() then busy = busy + 1 end
      if _ % 3 == 0 then loop.turn() end
      h = nil
      collect()
    end
    local _, heard = listen()
    assert.truthy(loop.run_until_ticking(function()
      return time.systemSyncNTP() == nil
    end, 5000, 5))
    assert.truthy(loop.run_until(function() return #heard >= 1 end, 5000))
    assert.equal("NO_SERVER_DEFINED", heard[1])
    assert.equal(200, #sim.calls("qm_system_sync_ntp_deregister_callback"))
    assert.truthy(busy < 200, "some exchanges ran while handles were collected")
  end)

  it("drop an outcome reported while their handle was being collected", function()
    sim.configure { deregistration = "nowait" }
    local heard = 0
    local _, h = time.systemSyncNTPRegisterCb(function() heard = heard + 1 end)
    sim.stall(1)
    assert.is_nil(time.systemSyncNTP()) -- no server: the SDK thread reports at once
    assert.truthy(loop.run_until_ticking(function() return sim.stalled() == 1 end, 10000, 5))
    h = nil
    collect()
    sim.release()
    assert.truthy(loop.run_until_ticking(function() return time.systemSyncNTP() == nil end, 5000, 5))
    loop.turn(3)
    assert.equal(0, heard)
  end)

  it("are finalised once, and the finaliser ignores other values", function()
    local err, h = time.systemSyncNTPRegisterCb(function() end)
    assert.is_nil(err)
    local gc = getmetatable(h).__gc
    assert.equal("ntp_sync_state.proc", getmetatable(h).__name)
    gc(newproxy(false))
    gc(sdk.gcdummy)
    gc(42)
    assert.same({}, sim.calls("qm_system_sync_ntp_deregister_callback"))
    gc(h)
    gc(h)
    assert.equal(1, #sim.calls("qm_system_sync_ntp_deregister_callback"))
    h = nil
    collect()
    assert.equal(1, #sim.calls("qm_system_sync_ntp_deregister_callback"))
  end)
end)

-- ---- a real SNTP exchange with a responder on 127.0.0.1 ----

local NTP_DELTA = 2208988800

local function u32(n)
  n = n % 4294967296
  return string.char(math.floor(n / 16777216) % 256, math.floor(n / 65536) % 256,
    math.floor(n / 256) % 256, n % 256)
end

-- reply(request, now_unix) gives the answer's bytes, or nil for no answer; as_other, when
-- set, answers from a second socket instead.
local function responder(reply, as_other)
  local server = uv.new_udp()
  assert(server:bind("127.0.0.1", 0))
  local other = as_other and uv.new_udp()
  if other then assert(other:bind("127.0.0.1", 0)) end
  local requests = {}
  server:recv_start(function(_, data, addr)
    if not data then return end
    requests[#requests + 1] = data
    local answer = reply(data)
    if answer then (other or server):send(answer, addr.ip, addr.port, function() end) end
  end)
  local port = server:getsockname().port
  return port, requests, function()
    server:close()
    if other then other:close() end
  end
end

-- An answer in server mode from a stratum 2 server at unix time t.
local function answer(req, t, over)
  over = over or {}
  local first = string.char(over.first or 0x24) -- LI 0, version 4, mode 4
  local stratum = string.char(over.stratum or 2)
  local origin = over.origin or req:sub(41, 48)
  local ts = u32(t + NTP_DELTA) .. u32(0)
  local transmit = over.transmit or ts
  return first .. stratum .. string.char(6, 0xec) .. u32(0) .. u32(0) .. "LOCL" .. ts
    .. origin .. ts .. transmit
end

describe("time.systemSyncNTP", function()
  local server_time = unix_of(date(2031, 5, 6, 7, 8, 9))

  local function sync_with(reply, as_other, timeout_ms)
    local port, requests, close = responder(reply, as_other)
    sim.configure { time = { ntp_timeout_ms = timeout_ms or 3000 } }
    assert.is_nil(time.systemSetNTPServer("127.0.0.1:" .. port))
    local _, heard = listen()
    local _, heard2 = listen()
    assert.same({ n = 1 }, pack(time.systemSyncNTP()))
    assert.truthy(loop.run_until(function() return #heard == 1 and #heard2 == 1 end, 10000))
    close()
    return heard[1], requests, heard2[1]
  end

  local function clock_unix()
    local err, t = time.systemGetDateTime()
    assert.is_nil(err)
    return unix_of(t)
  end

  it("sets the system clock from the server and reports SYNCED to every listener", function()
    local before_rtc = select(2, time.systemGetDateTime(1))
    -- 2040 is past the wrap of NTP's seconds in 2036
    for _, at in ipairs { server_time, unix_of(date(2040, 1, 2, 3, 4, 5)) } do
      local state, requests, state2 = sync_with(function(req) return answer(req, at) end)
      assert.equal("SYNCED", state)
      assert.equal("SYNCED", state2)
      assert.equal(1, #requests)
      local req = requests[1]
      assert.equal(48, #req)
      assert.equal(0x23, req:byte(1), "version 4, client mode")
      assert.truthy(math.abs(clock_unix() - at) <= 1, clock_unix() - at)
    end
    assert.equal(before_rtc.year, select(2, time.systemGetDateTime(1)).year, "the RTC stays")
  end)

  it("resolves a server name on the SDK thread", function()
    local port, requests, close = responder(function(req) return answer(req, server_time) end)
    assert.is_nil(time.systemSetNTPServer("localhost:" .. port))
    local _, heard = listen()
    time.systemSyncNTP()
    assert.truthy(loop.run_until(function() return #heard == 1 end, 10000))
    close()
    assert.same({ "SYNCED" }, heard)
    assert.equal(1, #requests)
    assert.truthy(math.abs(clock_unix() - server_time) <= 1)
  end)

  it("reports SYNC_FAILURE for no answer and for answers that are not valid, leaving the clock", function()
    local cases = {
      { "no answer", function() return nil end },
      { "client mode", function(req) return answer(req, server_time, { first = 0x23 }) end },
      { "zero transmit time", function(req)
        return answer(req, server_time, { transmit = string.rep("\0", 8) }) end },
      { "kiss-o'-death", function(req) return answer(req, server_time, { stratum = 0 }) end },
      { "unsynchronised server", function(req) return answer(req, server_time, { first = 0xe4 }) end },
      { "another sender", function(req) return answer(req, server_time) end, true },
      { "another request's answer", function(req)
        return answer(req, server_time, { origin = string.rep("\1", 8) }) end },
    }
    for _, c in ipairs(cases) do
      local state, _, state2 = sync_with(c[2], c[3], 300)
      assert.equal("SYNC_FAILURE", state, c[1])
      assert.equal("SYNC_FAILURE", state2, c[1])
      assert.truthy(math.abs(clock_unix() - os.time()) < 60, c[1])
    end
  end)

  it("reports NO_SERVER_DEFINED without a server, and is busy while an exchange runs", function()
    local _, heard = listen()
    local _, heard2 = listen()
    assert.same({ n = 1 }, pack(time.systemSyncNTP()))
    assert.truthy(loop.run_until(function() return #heard == 1 and #heard2 == 1 end, 5000))
    assert.same({ "NO_SERVER_DEFINED" }, heard)
    assert.same({ "NO_SERVER_DEFINED" }, heard2)

    local port, _, close = responder(function() return nil end)
    sim.configure { time = { ntp_timeout_ms = 500 } }
    time.systemSetNTPServer("127.0.0.1:" .. port)
    assert.same({ n = 1 }, pack(time.systemSyncNTP()))
    assert.same({ n = 2, true, "QM_STATUS_RESOURCE_BUSY" }, pack(time.systemSyncNTP()))
    assert.truthy(loop.run_until(function() return #heard == 2 end, 5000))
    close()
    assert.equal("SYNC_FAILURE", heard[2])
  end)
end)

describe("time teardown", function()
  it("withdraws live NTP listeners before the SDK is de-initialised", function()
    local rc, lines, out, err = helpers.journal_of([[
      local sdk = require "sdkbind"
      local err, h = sdk.time.systemSyncNTPRegisterCb(function() end)
      local err2, h2 = sdk.time.systemSyncNTPRegisterCb(function() end)
      sdk.time.systemSyncNTPDeregisterCb(h2)
      keep = { h, h2 }
      print(err, err2)
      -- a live listener keeps the loop running: end it, and the state closes
      local uv = require "luv"
      local t = uv.new_timer()
      t:start(1, 0, function() uv.stop() end)
    ]], nil, 30)
    assert.equal(0, rc, err)
    assert.equal("nil\tnil\n", out)
    local names = {}
    for _, l in ipairs(lines) do names[#names + 1] = l:match("^(%S+)") end
    assert.same({ "qm_init", "qm_system_sync_ntp_register_callback",
      "qm_system_sync_ntp_register_callback", "qm_system_sync_ntp_deregister_callback",
      "qm_system_sync_ntp_deregister_callback", "qm_deinit" }, names)
  end)
end)
