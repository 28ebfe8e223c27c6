-- The simulated web UI's server under load and abuse, over real TCP: held and slow
-- connections from another process, malformed and oversized requests, limits and their
-- answers, and the log-in's defences.
local uv = require "luv"
local sim = require "ririv_sim"
local sdk = require "sdkbind"
local loop = require "loop"
local http = require "http"
local helpers = require "sdk_helpers"
local ui = sdk.ui

local port = sim.ui_port()
local function url(path) return "http://127.0.0.1:" .. port .. path end

-- Instrumented or emulated runs are many times slower at everything, timing included.
local slow = (loop.memcheck and 20) or (loop.emulator and 10) or (loop.gcstress and 10) or
  ((os.getenv("GW_SANITIZE") or "") ~= "" and 4) or 1
local heavy = slow > 1

local function get(path, opts)
  local r = http.request(url(path), opts)
  assert.truthy(loop.run_until(function() return r.done end, 30000), "no answer for " .. path)
  return r
end

-- One connection: text is written at once; r.data collects what comes back, r.closed
-- tells the end.
local function raw(text, to_port)
  local r = { data = "" }
  local c = uv.new_tcp()
  r.tcp = c
  c:connect("127.0.0.1", to_port or port, function(err)
    if err then r.closed, r.err = true, err return end
    c:read_start(function(_, d)
      if d then r.data = r.data .. d else r.closed = true if not c:is_closing() then c:close() end end
    end)
    if text then c:write(text) end
  end)
  return r
end

local function raw_done(text)
  local r = raw(text)
  assert.truthy(loop.run_until(function() return r.closed end, 20000), "the connection stayed open: " .. r.data)
  return r
end

-- The status of each answer on a connection, in order.
local function statuses(data)
  local out = {}
  local at = 1
  while at <= #data do
    local code = data:match("^HTTP/1%.1 (%d%d%d)", at)
    if not code then break end
    out[#out + 1] = tonumber(code)
    local head_end = data:find("\r\n\r\n", at, true)
    if not head_end then break end
    local len = tonumber(data:sub(at, head_end):lower():match("\r\ncontent%-length: (%d+)")) or 0
    at = head_end + 4 + len
  end
  return out
end

-- Milliseconds from connecting to the whole answer of a GET of path on a new connection.
local function time_get(path)
  local t0 = uv.hrtime()
  local r = raw("GET " .. path .. " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
  assert.truthy(loop.run_until(function() return r.closed end, 30000))
  assert.matches("^HTTP/1%.1 200", r.data)
  return (uv.hrtime() - t0) / 1e6
end

local function median(xs)
  table.sort(xs)
  return xs[math.ceil(#xs / 2)]
end

local function threads()
  local n = 0
  local req = uv.fs_scandir("/proc/self/task")
  while uv.fs_scandir_next(req) do n = n + 1 end
  return n
end

-- The load script in a gwhost of its own; returns it once all its connections are in.
local function load(n, mode, ...)
  local out, stdin = uv.new_pipe(), uv.new_pipe()
  local p = { text = "", closed = 0, answers = 0 }
  local file, argv = loop.host_argv { "tests/support/ui_load.lua", tostring(port), tostring(n), mode, ... }
  p.proc = uv.spawn(file, { args = argv, stdio = { stdin, out, 2 } }, function(code) p.code = code end)
  assert.truthy(p.proc, "the load script cannot start")
  out:read_start(function(_, d)
    if not d then return end
    p.text = p.text .. d
    for c, a in p.text:gmatch("closed (%d+) answers (%d+)\n") do p.closed, p.answers = tonumber(c), tonumber(a) end
  end)
  function p.stop()
    stdin:close()
    loop.run_until(function() return p.code ~= nil end, 20000)
    if not p.code then p.proc:kill("sigkill") end
    p.proc:close()
    out:close()
  end
  local ok = loop.run_until(function() return p.text:find("ready " .. n, 1, true) or p.code end, 120000)
  if not (ok and p.text:find("ready", 1, true)) then
    p.stop()
    error("the load script did not get its connections in: " .. p.text)
  end
  return p
end

local handles = {}
local function register(kind, path, fn)
  local f = kind == "json" and ui.registerJsonCallback or ui.registerGetCallback
  local err, h = f(path, fn)
  assert.is_nil(err)
  handles[#handles + 1] = h
  return h
end

before_each(function() sim.reset() end)
after_each(function()
  for _, h in ipairs(handles) do ui.deregisterCallback(h) end
  handles = {}
  ui.deregisterSessionCallback()
  helpers.collect()
  assert.truthy(loop.run_until_ticking(function() return sim.ui_waiting() == 0 end, 10000, 5))
end)

describe("the ui server", function()
  it("holds 10 000 idle kept-alive connections without a thread each and answers a new client at once", function()
    local n = heavy and 2000 or 10000
    sim.configure { ui = { connections = n + 100, keep_alive_ms = 600000 } }
    register("get", "/fast", function(_, _, respond) respond("fast") end)
    local before = sim.ui_stats().threads
    local p = load(n, "idle")
    local ok, err = pcall(function()
      assert.is_true(sim.ui_stats().connections >= n)
      local times = {}
      for i = 1, 5 do times[i] = time_get("/fast") end
      assert.is_true(median(times) < 50 * slow, "a new client waited " .. median(times) .. " ms")
      assert.is_true(threads() < 32, threads() .. " threads")
      assert.is_true(sim.ui_stats().threads - before <= 1)
      assert.equal(0, p.closed)
    end)
    p.stop()
    assert(ok, err)
  end)

  it("answers other clients while 1000 connections trickle their heads, and ends those at the head deadline with 408", function()
    local n = heavy and 300 or 1000
    sim.configure { ui = { head_ms = 4000 * slow, keep_alive_ms = 600000, connections = 2000 } }
    register("get", "/fast", function(_, _, respond) respond("fast") end)
    local p = load(n, "slow")
    local ok, err = pcall(function()
      for _ = 1, 5 do assert.is_true(time_get("/fast") < 500 * slow) end
      assert.equal(0, p.closed) -- still within the deadline, trickling
      assert.truthy(loop.run_until(function() return p.closed == n end, 60000 * slow), p.closed .. " ended")
      assert.equal(n, p.answers)
      assert.is_true(time_get("/fast") < 500 * slow)
    end)
    p.stop()
    assert(ok, err)
    local r = raw("GET /fast HTTP/1.1\r\n")
    sim.configure { ui = { head_ms = 50 } }
    assert.truthy(loop.run_until(function() return r.closed end, 20000))
    assert.matches("^HTTP/1%.1 408", r.data)
  end)

  it("answers malformed, oversized and ranged requests as HTTP/1.1 has it", function()
    register("get", "/t", function(text, _, respond) respond("got:" .. text) end)
    register("json", "/j", function(text, _, respond) respond(text) end)
    sim.configure { ui = { head_lines = 20, head_bytes = 2048, body_bytes = 1024 } }
    local H = "Host: 127.0.0.1\r\n"
    local many = {}
    for i = 1, 25 do many[i] = "X-" .. i .. ": 1\r\n" end
    local function chunked(n)
      local body = string.rep("x", 500)
      return "POST /j HTTP/1.1\r\n" .. H .. "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" ..
        string.rep(string.format("%x\r\n%s\r\n", #body, body), n) .. "0\r\n\r\n"
    end
    local close = "Connection: close\r\n"
    local cases = {
      { "too many header lines", "GET /t HTTP/1.1\r\n" .. H .. table.concat(many) .. "\r\n", { 431 } },
      { "a head too long", "GET /t HTTP/1.1\r\n" .. H .. "X: " .. string.rep("a", 3000) .. "\r\n\r\n", { 431 } },
      { "a head far too long", "GET /t HTTP/1.1\r\n" .. H .. "X: " .. string.rep("a", 200000) .. "\r\n\r\n", nil },
      { "a header line without a colon", "GET /t HTTP/1.1\r\n" .. H .. "Nonsense\r\n\r\n", { 400 } },
      { "a Content-Length that is no number", "POST /j HTTP/1.1\r\n" .. H .. "Content-Type: application/json\r\nContent-Length: abc\r\n\r\n", { 400 } },
      { "HTTP/1.1 without Host", "GET /t HTTP/1.1\r\n\r\n", { 400 } },
      { "a sized body too long", "POST /j HTTP/1.1\r\n" .. H .. "Content-Type: application/json\r\nContent-Length: 2000\r\n\r\n" .. string.rep("x", 2000), { 413 } },
      { "a chunked body too long", chunked(5), { 413 } },
      { "a chunked body within the limit", chunked(2):gsub("\r\n\r\n", "\r\n" .. close .. "\r\n", 1), { 200 } },
      { "a POST without body or length", "POST /j HTTP/1.1\r\n" .. H .. close .. "Content-Type: application/json\r\n\r\n", { 200 } },
      { "two pipelined requests", "GET /t?1 HTTP/1.1\r\n" .. H .. "\r\nGET /t?2 HTTP/1.1\r\n" .. H .. close .. "\r\n", { 200, 200 } },
      { "a log-out without Content-Length", "POST /logout HTTP/1.1\r\n" .. H .. close .. "\r\n", { 401 } },
    }
    for _, c in ipairs(cases) do
      local r = raw_done(c[2])
      if c[3] then
        assert.same(c[3], statuses(r.data), c[1] .. ": " .. r.data:sub(1, 200))
      else
        -- refused by the reader itself: an error status, or the connection ended
        local s = statuses(r.data)[1]
        assert.is_true(s == nil or s >= 400, c[1])
      end
    end
    assert.matches("got:1.*got:2$", raw_done("GET /t?1 HTTP/1.1\r\n" .. H .. "\r\nGET /t?2 HTTP/1.1\r\n" .. H .. close .. "\r\n").data)
    -- no range requests: the whole answer, whatever Range asks for
    local ranged = raw_done("GET /t?abc HTTP/1.1\r\n" .. H .. close .. "Range: bytes=0-,0-,0-,1-2\r\n\r\n")
    assert.matches("^HTTP/1%.1 200", ranged.data)
    assert.matches("\r\n\r\ngot:abc$", ranged.data)
    assert.falsy(ranged.data:lower():find("content-range", 1, true))
    assert.falsy(ranged.data:lower():find("accept-ranges: bytes", 1, true))
  end)

  it("refuses a request with 503 when no thread can be started for it, and goes on", function()
    local kept = {}
    register("get", "/hold", function(_, _, respond) kept[#kept + 1] = respond end)
    register("get", "/t", function(_, _, respond) respond("fine") end)
    -- every thread there is busy, and a stack no address space holds: no start succeeds
    local have = sim.ui_stats().threads
    local holding = {}
    for i = 1, have do holding[i] = http.request(url("/hold")) end
    assert.truthy(loop.run_until_ticking(function() return #kept == have end, 20000, 5))
    sim.configure { ui = { stack_kb = jit.arch == "arm" and 3670016 or 1073741824 } }
    local before = sim.ui_stats().thread_failures
    local r = get("/t")
    assert.equal(503, r.status)
    assert.equal(before + 1, sim.ui_stats().thread_failures)
    sim.configure { ui = { stack_kb = 256 } }
    assert.equal("fine", get("/t").body)
    for _, k in ipairs(kept) do k("done") end
    assert.truthy(loop.run_until(function()
      for _, h in ipairs(holding) do if not h.done then return false end end
      return true
    end, 20000))
  end)

  it("refuses requests past the waiting and connection limits with 503", function()
    local kept = {}
    register("get", "/hold", function(_, _, respond) kept[#kept + 1] = respond end)
    sim.configure { ui = { waiting = 2 } }
    local a, b = http.request(url("/hold")), http.request(url("/hold"))
    assert.truthy(loop.run_until_ticking(function() return #kept == 2 end, 20000, 5))
    local c = get("/hold")
    assert.equal(503, c.status)
    for _, k in ipairs(kept) do k("done") end
    assert.truthy(loop.run_until(function() return a.done and b.done end, 20000))
    assert.same({ 200, 200 }, { a.status, b.status })
    assert.is_true(sim.ui_stats().busy >= 1)

    sim.configure { ui = { connections = 2, keep_alive_ms = 600000 } }
    local held = {}
    for i = 1, 2 do
      held[i] = raw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
      assert.truthy(loop.run_until(function() return held[i].data:find("\r\n\r\n", 1, true) end, 20000))
    end
    local over = raw_done("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    assert.same({ 503 }, statuses(over.data))
    for i = 1, 2 do held[i].tcp:close() end
    assert.truthy(loop.run_until_ticking(function() return sim.ui_stats().connections == 0 end, 20000, 5))
    assert.equal(200, get("/").status)
  end)

  -- More clients at once than the server takes events in one go, each one request after
  -- another: an answer whose wake-up was taken with a whole batch of events must still go
  -- out, though nothing else comes. The load client (bench/ui) gives up after 10 s without
  -- an answer.
  it("answers every request of a few hundred clients asking at once", function()
    local n, count = heavy and 160 or 256, heavy and 5 or 400
    sim.configure { ui = { connections = n + 100, keep_alive_ms = 600000, waiting = 1024 } }
    register("get", "/busy", function(_, _, respond) respond("ok") end)
    local client = os.getenv("GW_BUILD_DIR") .. "/bin/ui_bench_client"
    local args = { tostring(port), "/busy", tostring(n), tostring(count) }
    local file = client
    if loop.emulator then
      file = loop.emulator
      table.insert(args, 1, client)
    end
    local out, err = uv.new_pipe(), uv.new_pipe()
    local text, errs, code = "", "", nil
    local proc = uv.spawn(file, { args = args, stdio = { nil, out, err } }, function(c) code = c end)
    assert.truthy(proc, "the load client cannot start")
    out:read_start(function(_, d) if d then text = text .. d end end)
    err:read_start(function(_, d) if d then errs = errs .. d end end)
    assert.truthy(loop.run_until(function() return code ~= nil end, 300000))
    proc:close()
    out:close()
    err:close()
    assert.equal(0, code, errs)
    assert.matches("^%S+ %S+ %S+ 0\n$", text)
  end)
end)

describe("the ui log-in", function()
  local function login(body, opts)
    opts = opts or {}
    opts.method, opts.body, opts.type = "POST", body, opts.type or "application/x-www-form-urlencoded"
    return get(opts.path or "/login", opts)
  end

  it("slows guessing down per address after the free tries, counting failures and refusals", function()
    sim.configure { ui = { user = "u", password = "p", login_tries = 3, login_delay_ms = 300000 } }
    for _ = 1, 3 do assert.equal(403, login("user=u&password=guess").status) end
    local r = login("user=u&password=p") -- even the right one waits its turn
    assert.equal(429, r.status)
    assert.matches("^%d+$", r.headers["retry-after"])
    assert.same({ 3, 1 }, { sim.ui_stats().login_failed, sim.ui_stats().login_throttled })
    -- once the wait is over the right password gets in, and the count starts again
    sim.configure { ui = { login_delay_ms = 1 } }
    sim.reset()
    sim.configure { ui = { user = "u", password = "p", login_tries = 1, login_delay_ms = 50 } }
    assert.equal(403, login("user=u&password=guess").status)
    assert.truthy(loop.run_until_ticking(function() return login("user=u&password=p").status == 200 end, 20000, 20))
    assert.equal(1, sim.ui_stats().login_failed)
  end)

  it("refuses credentials in the query, another Host and a cross-origin POST", function()
    sim.configure { ui = { user = "u", password = "p" } }
    local H = "Host: 127.0.0.1:" .. port .. "\r\n"
    local function post(head, body)
      return statuses(raw_done("POST /login HTTP/1.1\r\n" .. head .. "Connection: close\r\n" ..
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " .. #body .. "\r\n\r\n" .. body).data)[1]
    end
    assert.equal(403, post(H, ""))
    assert.equal(403, statuses(raw_done("POST /login?user=u&password=p HTTP/1.1\r\n" .. H ..
      "Connection: close\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 0\r\n\r\n").data)[1])
    assert.equal(421, post("Host: evil.example:" .. port .. "\r\n", "user=u&password=p"))
    assert.equal(421, post("Host: 127.0.0.1:1\r\n", "user=u&password=p"))
    assert.equal(200, post("Host: localhost:" .. port .. "\r\n", "user=u&password=p"))
    assert.equal(421, post("Host: gw.example\r\n", "user=u&password=p"))
    sim.configure { ui = { hosts = { "gw.example" } } }
    assert.equal(200, post("Host: GW.example\r\n", "user=u&password=p"))
    assert.equal(421, post("Host: localhost:" .. port .. "\r\n", "user=u&password=p"))
    assert.equal(403, post(H .. "Origin: http://evil.example\r\n", "user=u&password=p"))
    assert.equal(403, post(H .. "Origin: null\r\n", "user=u&password=p"))
    assert.equal(200, post(H .. "Origin: http://127.0.0.1:" .. port .. "\r\n", "user=u&password=p"))
  end)

  it("keeps at most the configured sessions, dropping the longest idle", function()
    sim.configure { ui = { user = "u", password = "p", sessions = 2 } }
    local events = {}
    ui.registerSessionCallback(function(s, kind) events[#events + 1] = { s, kind } end)
    local jars = {}
    for i = 1, 3 do
      jars[i] = os.tmpname()
      assert.equal(200, login("user=u&password=p", { cookies = jars[i] }).status)
    end
    assert.truthy(loop.run_until(function() return #events == 4 end, 5000))
    local purged = {}
    for _, e in ipairs(events) do if e[2] == "SESSION_PURGE" then purged[#purged + 1] = e[1] end end
    assert.same({ events[1][1] }, purged)
    assert.equal(401, get("/logout", { method = "POST", cookies = jars[1] }).status)
    assert.equal(204, get("/logout", { method = "POST", cookies = jars[2] }).status)
    for _, j in ipairs(jars) do os.remove(j) end
  end)

  it("labels its form and sends a browser to the front page; JSON clients get JSON", function()
    sim.configure { ui = { user = "u", password = "p" } }
    local form = get("/login").body
    assert.truthy(form:find('<label for="user">', 1, true))
    assert.truthy(form:find('<label for="password">', 1, true))
    assert.truthy(form:find('id="password" name="password" type="password"', 1, true))
    local browser = raw_done("POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" ..
      "Accept: text/html,application/xhtml+xml\r\nContent-Type: application/x-www-form-urlencoded\r\n" ..
      "Content-Length: 17\r\n\r\nuser=u&password=p").data
    assert.matches("^HTTP/1%.1 303", browser)
    assert.matches("\r\nLocation: /\r\n", browser)
    assert.matches("\r\nSet%-Cookie: gwsession=%x+", browser)
    assert.matches('^{"session":%d+}$', login("user=u&password=p").body)
  end)
end)

describe("the ui front page", function()
  it("links only paths of this UI", function()
    local cases = {
      { "/status", true }, { "/a/b?x=1#y", true }, { "/%7Euser", true },
      { "//evil.example/x", false }, { "/\\evil.example/x", false }, { "/\t/evil.example", false },
      { "/", false }, { "http://evil.example/", false }, { "javascript:alert(1)", false },
      { "/a b", false }, { "", false },
    }
    for i, c in ipairs(cases) do assert.is_nil(ui.registerPage("P" .. i, c[1])) end
    local body = get("/").body
    for i, c in ipairs(cases) do
      local linked = body:find('">P' .. i .. "</a>", 1, true) ~= nil
      assert.equal(c[2], linked, c[1])
      assert.truthy(body:find("P" .. i, 1, true), c[1])
    end
    for i in ipairs(cases) do ui.deregisterPage("P" .. i) end
  end)

  it("moves to another port and frees the old one at once", function()
    register("get", "/here", function(_, _, respond) respond("here") end)
    local probe = uv.new_tcp()
    assert(probe:bind("127.0.0.1", 0))
    local free = probe:getsockname().port
    probe:close()
    loop.turn(1)
    local old = port
    local before = threads()
    sim.configure { ui = { port = free } }
    port = free
    assert.equal("here", get("/here").body)
    -- the old server's polling thread goes too, not at shutdown
    assert.truthy(loop.run_until_ticking(function() return threads() <= before end, 20000, 10),
      threads() .. " threads, " .. before .. " before")
    local again = uv.new_tcp()
    local bound = again:bind("127.0.0.1", old) and again:listen(1, function() end)
    again:close()
    loop.turn(1)
    assert.truthy(bound, "the old port is still taken")
  end)
end)
