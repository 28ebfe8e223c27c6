-- The console from outside, as a developer meets it: the SMS bot example runs in its own
-- gwhost with RIRIV_SIM_CONSOLE set, and gwsim (or plain HTTP) drives it.
local uv = require "luv"
local loop = require "loop"
local console = require "console"
local json = require "dkjson"

-- The web UI's account, for the log-ins over HTTP.
local UI_USER, UI_PASSWORD = "dev", "console-spec-secret"

local function start_bot(dir, where)
  local bot = console.start("examples/console_bot.lua",
    { XDG_RUNTIME_DIR = dir, RIRIV_SIM_CONSOLE = where or "127.0.0.1:0",
      RIRIV_UI_USER = UI_USER, RIRIV_UI_PASSWORD = UI_PASSWORD })
  assert.is_true(bot.wait_for("console bot ready", 30000), bot.out() .. bot.errtext)
  bot.console = console.console_file(dir, bot.pid)
  assert.truthy(bot.console, "no console file")
  return bot
end

local function count(text, s)
  local n, at = 0, 1
  while true do
    local i = text:find(s, at, true)
    if not i then return n end
    n, at = n + 1, i + #s
  end
end

-- curl with extra headers (the shared helper sets none but Content-Type).
local function curl(args)
  local out = uv.new_pipe()
  local text, code = "", nil
  local proc = uv.spawn("curl", { args = args, stdio = { nil, out, 2 } }, function(c) code = c end)
  local eof = false
  out:read_start(function(_, d) if d then text = text .. d else eof = true end end)
  assert.is_true(loop.run_until(function() return code and eof end, 30000))
  proc:close()
  out:close()
  local head, body = text:match("^(.-)\r\n\r\n(.*)$")
  return tonumber((head or ""):match("^HTTP/1%.%d (%d+)")), body, head or ""
end

describe("the console of a running application", function()
  local dir, bot

  setup(function()
    dir = console.runtime_dir()
    bot = start_bot(dir)
  end)

  teardown(function()
    if bot then bot.stop() end
    console.remove_dir(dir)
  end)

  it("lets gwsim send an SMS, move the GPS and drop the internet, and the bot reacts", function()
    local code, out = console.gwsim(dir, { "sms", "+46700000001", "PING" })
    assert.equal(0, code)
    assert.equal("delivered from +46700000001\n", out)
    assert.is_true(bot.wait_for("sms from +46700000001: PING"), bot.out())
    assert.is_true(bot.wait_for("answered +46700000001: PONG"), bot.out())

    code, out = console.gwsim(dir, { "gps", "59.3293", "18.0686" })
    assert.equal(0, code)
    assert.equal("position 59.32930 18.06860\n", out)
    assert.is_true(bot.wait_for("position 59.3293 18.0686"), bot.out())

    assert.equal(0, (console.gwsim(dir, { "internet", "up" })))
    assert.is_true(bot.wait_for("internet connected"), bot.out())
    local drops = count(bot.out(), "internet disconnected")
    code, out = console.gwsim(dir, { "internet", "down" })
    assert.equal(0, code)
    assert.equal("internet disconnected\n", out)
    assert.is_true(loop.run_until(function()
      return count(bot.out(), "internet disconnected") > drops
    end, 20000), bot.out())

    -- its answer tells what it saw
    assert.equal(0, (console.gwsim(dir, { "sms", "+46700000001", "STATUS" })))
    assert.is_true(bot.wait_for("answered +46700000001: at 59.3293 18.0686, internet disconnected"),
      bot.out())

    -- the journal shows the answers as text
    code, out = console.gwsim(dir, { "journal", "qm_sms_send" })
    assert.equal(0, code)
    assert.truthy(out:find("-> SMS to +46700000001: PONG", 1, true), out)
    assert.truthy(out:find("-> SMS to +46700000001: at 59.3293 18.0686, internet disconnected", 1, true), out)

    -- and the state, for scripts
    code, out = console.gwsim(dir, { "--json", "state" })
    assert.equal(0, code)
    local s = json.decode(out).results[1]
    assert.equal("disconnected", s.internet)
    assert.equal(59.3293, s.gps.position.lat)
    assert.equal("wwan0", s.modem.device)
  end)

  it("carries the other actions by their ririv_sim names", function()
    local cases = {
      { { "signal", "-95" }, "signal -95 dBm\n" },
      { { "kv", "set", "app", "mode", "auto" }, "app/mode set\n" },
      { { "kv", "list", "app" }, 'app/mode = "auto"\n' },
      { { "kv", "delete", "app", "mode" }, "app/mode deleted\n" },
      { { "kv", "list", "app" }, "(no key-value pairs)\n" },
      { { "device", "add", "sensor1" }, "sensor1 arrived\n" },
      { { "ntp", "synced" }, "ntp synced\n" },
      { { "session", "open", "3" }, "session 3 opened\n" },
      { { "reg", "roaming" }, "wwan0 roaming\n" },
    }
    for _, c in ipairs(cases) do
      local code, out, err = console.gwsim(dir, c[1])
      assert.equal(0, code, table.concat(c[1], " ") .. ": " .. err)
      assert.equal(c[2], out, table.concat(c[1], " "))
    end
    local _, out = console.gwsim(dir, { "--json", "state" })
    local s = json.decode(out).results[1]
    assert.equal(-95, s.modem.rssi)
    assert.equal("roaming", s.modem.cs_state)

    -- a fault: the bot's next answer fails, the one after goes out
    assert.equal(0, (console.gwsim(dir, { "fail", "qm_sms_send", "QM_STATUS_ERROR", "1" })))
    console.gwsim(dir, { "sms", "+46700000002", "PING" })
    assert.is_true(bot.wait_for("answer to +46700000002 failed: QM_STATUS_ERROR"), bot.out())
    console.gwsim(dir, { "sms", "+46700000002", "PING" })
    assert.is_true(bot.wait_for("answered +46700000002: PONG"), bot.out())

    -- any function, with JSON arguments
    local code
    code, out = console.gwsim(dir, { "call", "clock", '"system"' })
    assert.equal(0, code)
    assert.truthy(tonumber(out), out)
  end)

  it("shows the web UI's sessions, opened by gwsim or by a log-in, never their cookie", function()
    local code, out = console.gwsim(dir, { "session", "open" })
    assert.equal(0, code)
    local opened = tonumber(out:match("^session (%d+) opened\n$"))
    assert.truthy(opened, out)

    code, out = console.gwsim(dir, { "call", "ui_port" })
    assert.equal(0, code)
    local port = assert(tonumber(out), out)
    local status, body, head = curl({ "-s", "-i", "--max-time", "20", "-d",
      "user=" .. UI_USER .. "&password=" .. UI_PASSWORD, "http://127.0.0.1:" .. port .. "/login" })
    assert.equal(200, status, head)
    local logged = json.decode(body).session
    local cookie = head:match("gwsession=(%x+)")
    assert.truthy(logged and cookie, head)

    code, out = console.gwsim(dir, { "state" })
    assert.equal(0, code)
    for _, id in ipairs({ opened, logged }) do
      assert.truthy(out:find("ui session  " .. string.format("%-4d %-12s idle ", id, UI_USER), 1, true), out)
    end
    local text
    code, text = console.gwsim(dir, { "--json", "state" })
    assert.equal(0, code)
    local sessions = {}
    for _, e in ipairs(json.decode(text).results[1].ui.sessions) do sessions[e.session] = e end
    for _, id in ipairs({ opened, logged }) do
      assert.equal(UI_USER, sessions[id].user)
      assert.is_true(sessions[id].idle_ms >= 0)
    end
    for _, secret in ipairs({ cookie, UI_PASSWORD }) do
      assert.is_nil(text:find(secret, 1, true))
      assert.is_nil(out:find(secret, 1, true))
    end

    -- closed through the console, and by a log-out over HTTP: gone from the state
    code, out = console.gwsim(dir, { "session", "close", tostring(opened) })
    assert.equal(0, code)
    assert.equal("session " .. opened .. " closed\n", out)
    status = curl({ "-s", "-i", "--max-time", "20", "-X", "POST", "-H", "Cookie: gwsession=" .. cookie,
      "http://127.0.0.1:" .. port .. "/logout" })
    assert.equal(204, status)
    code, text = console.gwsim(dir, { "--json", "state" })
    assert.equal(0, code)
    for _, e in ipairs(json.decode(text).results[1].ui.sessions) do
      assert.is_true(e.session ~= opened and e.session ~= logged, text)
    end
    local err
    code, out, err = console.gwsim(dir, { "session", "close", tostring(opened) })
    assert.equal(1, code)
    assert.truthy(err:find("no web UI session " .. opened, 1, true), err)
  end)

  it("follows the journal as it grows (gwsim journal -f)", function()
    local follow = console.start(console.gwsim_script,
      { XDG_RUNTIME_DIR = dir, RIRIV_SIM_CONSOLE = false }, { "journal", "-f", "qm_sms_send" })
    -- what was there is printed first; a new answer follows
    assert.is_true(follow.wait_for("PONG"), follow.out() .. follow.errtext)
    local before = #follow.out()
    console.gwsim(dir, { "sms", "+46700000003", "PING" })
    assert.is_true(loop.run_until(function()
      return follow.out():find("SMS to +46700000003: PONG", before, true) ~= nil
    end, 20000), follow.out())
    follow.stop()
  end)

  it("exits 2 for a wrong command line and 1 for a refused action, with a message", function()
    local cases = {
      { { "bogus" }, 2, "unknown command bogus" },
      { {}, 2, "a command is needed" },
      { { "gps", "91", "0" }, 2, "LAT -90 to 90" },
      { { "sms", "+4670" }, 2, "usage: gwsim sms FROM TEXT" },
      { { "--frobnicate", "state" }, 2, "unknown option --frobnicate" },
      { { "fail", "qm_no_such_call", "QM_STATUS_ERROR" }, 1, "'qm_no_such_call' is not a function of the SDK" },
      { { "sms", "Bank", "hello" }, 1, "invalid sender 'Bank'" },
      { { "--console", "127.0.0.1:1", "state" }, 1, "no token for the console at 127.0.0.1:1" },
    }
    for _, c in ipairs(cases) do
      local code, _, err = console.gwsim(dir, c[1])
      assert.equal(c[2], code, table.concat(c[1], " "))
      assert.truthy(err:find(c[3], 1, true), err)
    end
    local code, out = console.gwsim(dir, { "--help" })
    assert.equal(0, code)
    assert.truthy(out:find("usage: gwsim", 1, true))
    assert.truthy(out:find("Exit status", 1, true))
  end)

  it("runs as bin/gwsim from the build folder", function()
    if loop.emulator then
      pending("bin/gwsim runs the target's gwhost, which needs the emulator")
      return
    end
    local cmd = string.format("XDG_RUNTIME_DIR=%q %q/bin/gwsim state", dir, loop.build_dir)
    local h = io.popen(cmd)
    local out = h:read("*a")
    h:close()
    assert.truthy(out:find("modem       wwan0 up", 1, true), out)
  end)

  it("refuses every request without the right token (401)", function()
    local url, token = bot.console.url, bot.console.token
    local wrong = token:sub(1, -2) .. (token:sub(-1) == "0" and "1" or "0")
    local cases = {
      { "/api/state", nil, 401 },
      { "/api/state", "Bearer " .. wrong, 401 },
      { "/api/state", "Bearer " .. token:sub(1, 10), 401 },
      { "/api/state", "Basic " .. token, 401 },
      { "/api/journal", nil, 401 },
      { "/api/journal/stream", nil, 401 },
      { "/", nil, 401 },
      { "/console.js", nil, 401 },
      { "/?token=" .. wrong, nil, 401 },
      { "/api/state", "Bearer " .. token, 200 },
    }
    for _, c in ipairs(cases) do
      local args = { "-s", "-i", "--max-time", "20" }
      if c[2] then
        args[#args + 1] = "-H"
        args[#args + 1] = "Authorization: " .. c[2]
      end
      args[#args + 1] = url .. c[1]
      local status = curl(args)
      assert.equal(c[3], status, c[1] .. " " .. tostring(c[2]))
    end
    -- an action is not carried out without it
    local status = curl { "-s", "-i", "-X", "POST", "--data-binary", '["internet","connected"]',
      url .. "/api/emit" }
    assert.equal(401, status)
    -- the page's log-in turns the token into a cookie for this site alone
    local login, _, head = curl { "-s", "-i", url .. "/?token=" .. token }
    assert.equal(303, login)
    assert.truthy(head:find("Set-Cookie: gwsim_token=" .. token .. "; Path=/; HttpOnly; SameSite=Strict", 1, true), head)
    local page, body = curl { "-s", "-i", "-b", "gwsim_token=" .. token, url .. "/" }
    assert.equal(200, page)
    assert.truthy(body:find("<title>Gateway console</title>", 1, true))
  end)

  it("answers requests it cannot carry out with the reason", function()
    local auth = "Authorization: Bearer " .. bot.console.token
    local cases = {
      { "POST", "/api/no_such_function", "[]", 404, "ririv_sim has no function 'no_such_function'" },
      { "POST", "/api/emit", "[\"internet\"", 400, "the body is not JSON" },
      { "POST", "/api/emit", '["no-such-event"]', 400, "unknown event 'no-such-event'" },
      { "POST", "/api/emit", string.rep("[", 100) .. string.rep("]", 100), 400, "nested too deep" },
      { "GET", "/api/deliver", nil, 405, "POST an array of arguments" },
      { "POST", "/api/ui_request", '["/x"]', 500, "JSON cannot carry" },
      { "POST", "/api/Bad.Name", "[]", 404, "no action" },
    }
    for _, c in ipairs(cases) do
      local args = { "-s", "-i", "-X", c[1], "-H", auth }
      if c[3] then
        args[#args + 1] = "--data-binary"
        args[#args + 1] = c[3]
      end
      args[#args + 1] = bot.console.url .. c[2]
      local status, body = curl(args)
      assert.equal(c[4], status, c[2] .. " " .. tostring(c[3]))
      assert.truthy(body:find(c[5], 1, true), body)
    end
  end)

  it("listens on loopback only and keeps its token in a file of the user's alone", function()
    local port = tonumber(bot.console.url:match(":(%d+)$"))
    local listening = {}
    for _, table_ in ipairs { "/proc/net/tcp", "/proc/net/tcp6" } do
      local f = io.open(table_)
      if f then
        for line in f:lines() do
          local addr, p, state = line:match("^%s*%d+: (%x+):(%x+) %x+:%x+ (%x+)")
          if addr and tonumber(p, 16) == port and state == "0A" then listening[#listening + 1] = addr end
        end
        f:close()
      end
    end
    assert.same({ "0100007F" }, listening)
    local st = uv.fs_stat(bot.console.path)
    assert.equal(tonumber("600", 8), bit.band(st.mode, tonumber("777", 8)))
    st = uv.fs_stat(dir .. "/gwsim")
    assert.equal(tonumber("700", 8), bit.band(st.mode, tonumber("777", 8)))
  end)
end)

describe("starting the console", function()
  it("refuses an address beyond loopback, and says why", function()
    local dir = console.runtime_dir()
    for _, where in ipairs { "0.0.0.0:0", "192.0.2.1:0", "[::]:0", "example.org:0", "127.0.0.1:99999" } do
      local p = console.start("examples/console_bot.lua", { XDG_RUNTIME_DIR = dir, RIRIV_SIM_CONSOLE = where })
      assert.is_true(loop.run_until(function() return p.exited and p.err_eof end, 30000))
      p.stop()
      assert.equal(1, p.code, where)
      assert.truthy(p.errtext:find("RIRIV_SIM_CONSOLE=" .. where, 1, true), p.errtext)
      assert.falsy(p.text:find("console bot ready", 1, true))
    end
    console.remove_dir(dir)
  end)

  it("removes its file when the application ends, and gwsim then finds no console", function()
    local dir = console.runtime_dir()
    local bot = start_bot(dir)
    assert.truthy(uv.fs_stat(bot.console.path))
    bot.stop()
    assert.falsy(uv.fs_stat(bot.console.path))
    local code, _, err = console.gwsim(dir, { "state" })
    assert.equal(1, code)
    assert.truthy(err:find("no console is running", 1, true), err)
    console.remove_dir(dir)
  end)
end)
