-- The "ui" sub-table over real HTTP: curl in other processes talks to the simulated web UI,
-- whose server threads wait for the Lua handlers' answers.
local uv = require "luv"
local sim = require "ririv_sim"
local sdk = require "sdkbind"
local loop = require "loop"
local http = require "http"
local helpers = require "sdk_helpers"
local ui = sdk.ui

local pack, collect = helpers.pack, helpers.collect

local port = sim.ui_port()
local function url(path) return "http://127.0.0.1:" .. port .. path end

local function wait_done(rs, ms)
  return loop.run_until(function()
    for _, r in ipairs(rs) do if not r.done then return false end end
    return true
  end, ms or 20000)
end

local function get(path, opts)
  local r = http.request(url(path), opts)
  assert.truthy(wait_done({ r }), "no answer for " .. path)
  return r
end

local function post_json(path, body, opts)
  opts = opts or {}
  opts.method, opts.body, opts.type = "POST", body, opts.type or "application/json"
  return get(path, opts)
end

-- No SDK thread is still waiting for an answer.
local function settled()
  return loop.run_until_ticking(function() return sim.ui_waiting() == 0 end, 10000, 5)
end

-- Waits without turning the loop, so that requests stay queued, not handed to Lua.
local function spin_until(pred, ms)
  local deadline = uv.hrtime() + (ms or 10000) * 1e6
  while not pred() do
    if uv.hrtime() > deadline then return false end
  end
  return true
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
  collect()
  assert.truthy(settled(), "a request was left waiting")
  loop.turn(2)
end)

describe("ui", function()
  it("holds exactly its seven functions", function()
    helpers.assert_functions(ui, 7, { "registerSessionCallback", "deregisterSessionCallback",
      "registerJsonCallback", "registerGetCallback", "deregisterCallback", "registerPage",
      "deregisterPage" })
  end)
end)

describe("ui URL handlers", function()
  it("answer GET with the query and POST with the JSON body, each with its content type", function()
    local seen = {}
    register("get", "/api/get", function(text, flag, respond)
      seen[#seen + 1] = { "get", text, flag }
      respond("q=" .. text)
    end)
    register("json", "/api/json", function(text, flag, respond)
      seen[#seen + 1] = { "json", text, flag }
      respond('{"got":' .. text .. "}")
    end)
    local g = get("/api/get?a=1&b=%20x")
    assert.equal(200, g.status)
    assert.equal("q=a=1&b=%20x", g.body)
    assert.equal("text/plain; charset=utf-8", g.type)
    local j = post_json("/api/json", '{"n":[1,2]}')
    assert.equal(200, j.status)
    assert.equal('{"got":{"n":[1,2]}}', j.body)
    assert.equal("application/json", j.type)
    assert.same({ { "get", "a=1&b=%20x", false }, { "json", '{"n":[1,2]}', false } }, seen)
    -- a path without a handler, a JSON URL by GET and a body that is not JSON find nothing
    assert.equal(404, get("/api/none").status)
    assert.equal(404, get("/api/json").status)
    assert.equal(415, post_json("/api/json", "a=1", { type = "application/x-www-form-urlencoded" }).status)
    assert.equal(2, #seen)
    assert.same({ { "/api/get" }, { "/api/json" } }, (function()
      local out = {}
      for _, c in ipairs(sim.calls()) do
        if c.name:match("^qm_ui_register_") then out[#out + 1] = { unpack(c, 1, c.n) } end
      end
      return out
    end)())
  end)

  it("answers with what respond was given first; a table, nil or nothing is no answer", function()
    local cases = {
      { "/once", function(r) r("first") r("second") end, 200, "first" },
      { "/number", function(r) r(42) end, 200, "42" },
      { "/empty", function(r) r("") end, 200, "" },
      { "/nul", function(r) r("cut\0here") end, 200, "cut" }, -- the answer is a C string
      { "/table", function(r) r({}) r("late") end, 404 },
      { "/nil", function(r) r(nil) end, 404 },
      { "/none", function(r) r() end, 404 },
    }
    for _, c in ipairs(cases) do
      register("get", c[1], function(_, _, respond) c[2](respond) end)
    end
    for _, c in ipairs(cases) do
      local r = get(c[1])
      assert.equal(c[3], r.status, c[1])
      if c[4] then assert.equal(c[4], r.body, c[1]) end
    end
  end)

  it("keep the serving thread waiting until an answer comes later from a timer", function()
    local timer = uv.new_timer()
    register("json", "/later", function(text, _, respond)
      timer:start(30, 0, function() respond("later:" .. text) end)
    end)
    local r = sim.ui_request("/later", "7", 0, "json")
    assert.truthy(loop.run_until(function() return timer:is_active() end, 5000))
    assert.is_false(r:done())
    assert.equal(1, sim.ui_waiting())
    assert.truthy(loop.run_until_ticking(function() return r:done() end, 5000, 5))
    assert.equal("later:7", r:answer())
    -- over HTTP the same
    local h = post_json("/later", "8")
    assert.equal("later:8", h.body)
    timer:close()
  end)

  it("hand requests over in arrival order, each with its own respond", function()
    local got = {}
    register("get", "/order", function(text, flag, respond) got[#got + 1] = { text, flag, respond } end)
    local rs = {}
    for i = 1, 3 do
      rs[i] = sim.ui_request("/order", tostring(i), i % 2)
      assert.truthy(loop.run_until_ticking(function() return #got == i end, 5000, 5))
    end
    assert.same({ { "1", true }, { "2", false }, { "3", true } },
      { { got[1][1], got[1][2] }, { got[2][1], got[2][2] }, { got[3][1], got[3][2] } })
    got[3][3]("c")
    got[1][3]("a")
    got[2][3]("b")
    assert.truthy(loop.run_until_ticking(function() return rs[1]:done() and rs[2]:done() and rs[3]:done() end, 5000, 5))
    assert.same({ "a", "b", "c" }, { rs[1]:answer(), rs[2]:answer(), rs[3]:answer() })
  end)

  it("may call other ui functions while the request waits", function()
    local h
    h = register("get", "/busy", function(_, _, respond)
      assert.is_nil(ui.registerPage("Busy", "/busy"))
      ui.deregisterCallback(h)
      assert.is_nil(ui.deregisterPage("Busy"))
      respond("fine")
    end)
    assert.equal("fine", get("/busy").body)
    assert.equal(404, get("/busy").status)
  end)

  it("answer with nothing a request whose respond is collected unused", function()
    local called = 0
    register("get", "/dropped", function() called = called + 1 end)
    local r = http.request(url("/dropped"))
    assert.truthy(loop.run_until_ticking(function() return called == 1 end, 5000, 5))
    collect()
    assert.truthy(wait_done({ r }))
    assert.equal(404, r.status)
    assert.equal(0, sim.ui_waiting())
  end)

  it("answer with nothing the requests queued when the listener is collected", function()
    local called = 0
    local h = register("get", "/gone", function() called = called + 1 end)
    handles = {}
    local rs = {}
    for i = 1, 3 do rs[i] = http.request(url("/gone?" .. i)) end
    -- the loop does not turn: the requests wait in the listener's queue
    assert.truthy(spin_until(function() return sim.ui_waiting() == 3 end))
    h = nil
    collect()
    assert.truthy(wait_done(rs))
    for i = 1, 3 do assert.equal(404, rs[i].status) end
    assert.equal(0, called)
    assert.equal(0, sim.ui_waiting())
    assert.equal(1, #sim.calls("qm_ui_deregister_get_callback"))
    assert.equal(404, get("/gone").status)
  end)

  it("hand on the request being handed out when the listener is finalised meanwhile", function()
    -- The first call lets go of the handle and arms the collector so that the very next
    -- allocation (the second request's respond state) runs a whole cycle, finaliser included.
    local holder, answered = {}, {}
    local pause, stepmul
    holder[1] = register("get", "/midway", function(text, _, respond)
      answered[#answered + 1] = text
      respond("ok " .. text)
      if holder[1] then
        holder[1] = nil
        pause, stepmul = collectgarbage("setpause", 0), collectgarbage("setstepmul", 1000000)
        collectgarbage("restart")
      end
    end)
    handles = {}
    local rs = {}
    for i = 1, 4 do
      rs[i] = sim.ui_request("/midway", tostring(i), 0)
      assert.truthy(spin_until(function() return sim.ui_waiting() == i end))
    end
    local ok = loop.run_until_ticking(function()
      for _, r in ipairs(rs) do if not r:done() then return false end end
      return true
    end, 10000, 5)
    collectgarbage("setpause", pause or 200)
    collectgarbage("setstepmul", stepmul or 200)
    assert.truthy(ok, "a request was left waiting")
    -- gcstress collects as the first call returns, before the second is taken
    local handed = loop.gcstress and 1 or 2
    assert.equal(handed, #answered)
    for i = 1, 4 do
      if i <= handed then
        assert.same({ n = 1, "ok " .. i }, pack(rs[i]:answer()))
      else
        assert.same({ n = 0 }, pack(rs[i]:answer()))
      end
    end
    assert.equal(1, #sim.calls("qm_ui_deregister_get_callback"))
  end)

  it("stop with deregisterCallback once; requests then find nothing", function()
    local h = register("get", "/stop", function(_, _, respond) respond("x") end)
    assert.equal("x", get("/stop").body)
    assert.equal(0, pack(ui.deregisterCallback(h)).n)
    ui.deregisterCallback(h)
    assert.same({ { "/stop" } }, helpers.args_of("qm_ui_deregister_get_callback"))
    assert.equal(404, get("/stop").status)
    handles = {}
    h = nil
    collect()
    assert.equal(1, #sim.calls("qm_ui_deregister_get_callback"))
  end)

  it("refuse a second registration of a URL, which leaves the first one serving", function()
    register("get", "/one", function(_, _, respond) respond("first") end)
    local res = pack(ui.registerGetCallback("/one", function(_, _, respond) respond("second") end))
    assert.same({ n = 2, true, "QM_STATUS_RESOURCE_BUSY" }, res)
    collect() -- the refused handle's finaliser must not withdraw the first registration
    assert.equal(0, #sim.calls("qm_ui_deregister_get_callback"))
    assert.equal("first", get("/one").body)
    -- the same path as a JSON URL is another registration
    register("json", "/one", function(_, _, respond) respond("[]") end)
    assert.equal("[]", post_json("/one", "{}").body)
  end)

  it("return the SDK's refusal as the status result, without a handle", function()
    sim.fail("qm_ui_register_json_callback", 4, 1)
    assert.same({ n = 2, true, "QM_STATUS_RESOURCE_UNAVAILABLE" },
      pack(ui.registerJsonCallback("/x", function() end)))
  end)

  it("check their arguments before anything is made, and reference the handler itself", function()
    local cases = {
      { function() ui.registerGetCallback() end, "bad argument #1 to '.-' %(string expected, got no value%)" },
      { function() ui.registerJsonCallback("/x", 42) end, "bad argument #2 to '.-' %(function expected, got number%)" },
      { function() ui.deregisterCallback({}) end, "bad argument #1 to '.-' %(ui_url_listener.proc expected, got table%)" },
      { function() ui.registerPage("a") end, "bad argument #2 to '.-' %(string expected, got no value%)" },
      { function() ui.registerSessionCallback() end, "bad argument #1 to '.-' %(function expected, got no value%)" },
    }
    for _, c in ipairs(cases) do
      local ok, err = pcall(c[1])
      assert.is_false(ok)
      assert.matches(c[2], err)
    end
    assert.equal(0, #sim.calls())
    -- a value after the handler is not what gets called (it is the deadline)
    local err, h = ui.registerGetCallback("/extra", function(_, _, respond) respond("handler") end, 60000)
    assert.is_nil(err)
    handles[#handles + 1] = h
    assert.equal("handler", get("/extra").body)
  end)

  it("leave foreign values alone in their finalisers, and run once", function()
    local h = register("get", "/fin", function() end)
    local gc = getmetatable(h).__gc
    gc({})
    gc(sdk.gcdummy)
    gc(h)
    gc(h)
    assert.equal(1, #sim.calls("qm_ui_deregister_get_callback"))
    handles = {}
  end)

  it("answer with nothing once the deadline passes, and a late respond does nothing", function()
    -- long enough for the loop to take the request first, even on slow runs
    local deadline = (loop.memcheck or loop.gcstress or loop.emulator) and 2000 or 300
    local kept = {}
    local err, h = ui.registerGetCallback("/late", function(text, _, respond) kept[#kept + 1] = { text, respond } end, deadline)
    assert.is_nil(err)
    handles[#handles + 1] = h
    local r = http.request(url("/late?1"))
    assert.truthy(loop.run_until_ticking(function() return #kept == 1 end, 20000, 5))
    assert.truthy(wait_done({ r }))
    assert.equal(404, r.status)
    assert.equal(1, #kept)
    assert.equal(0, sim.ui_waiting())
    kept[1][2]("too late")
    -- a handler that returns without respond, JSON too
    err, h = ui.registerJsonCallback("/forgot", function() end, deadline)
    handles[#handles + 1] = h
    assert.equal(404, post_json("/forgot", "{}").status)
    -- one that expires while queued is never handed to Lua
    local q = sim.ui_request("/late", "2", 0)
    assert.truthy(spin_until(function() return q:done() end))
    assert.same({ n = 0 }, pack(q:answer()))
    loop.turn(3)
    assert.equal(1, #kept)
    -- 0 waits for ever
    local waiting = {}
    err, h = ui.registerGetCallback("/patient", function(_, _, respond) waiting[#waiting + 1] = respond end, 0)
    handles[#handles + 1] = h
    local p = sim.ui_request("/patient", "", 0)
    assert.truthy(loop.run_until_ticking(function() return #waiting == 1 end, 5000, 5))
    loop.run_for(300)
    assert.is_false(p:done())
    waiting[1]("at last")
    assert.truthy(loop.run_until_ticking(function() return p:done() end, 5000, 5))
    assert.equal("at last", p:answer())
    for _, bad in ipairs { -1, "soon" } do
      local ok, msg = pcall(ui.registerGetCallback, "/bad", function() end, bad)
      assert.is_false(ok)
      assert.matches("bad argument #3", msg)
    end
  end)

  it("give 200 concurrent requests each its own answer", function()
    local waiting = {}
    register("get", "/many", function(text, _, respond)
      waiting[#waiting + 1] = { text, respond }
      if #waiting == 200 then
        -- every request is waiting at once; answer them in a shuffled order
        for i = #waiting, 2, -1 do
          local j = math.random(i)
          waiting[i], waiting[j] = waiting[j], waiting[i]
        end
        for _, w in ipairs(waiting) do w[2]("answer " .. w[1]) end
      end
    end)
    local urls = {}
    for i = 1, 200 do urls[i] = url("/many?" .. i) end
    local r = http.parallel(urls, 60)
    assert.truthy(wait_done({ r }, 60000))
    assert.equal(200, #waiting)
    for i = 1, 200 do
      assert.equal(200, r.codes[i], urls[i])
      assert.equal("answer " .. i, r.bodies[i])
    end
  end)
end)

describe("ui pages", function()
  it("are listed on the front page, titles escaped, and served as HTML", function()
    assert.is_nil(ui.registerPage("Status & <more>", "/status"))
    assert.is_nil(ui.registerPage("Elsewhere", "javascript:alert(1)"))
    assert.same({ n = 2, true, "QM_STATUS_RESOURCE_BUSY" }, pack(ui.registerPage("Elsewhere", "/x")))
    register("get", "/status", function(_, _, respond) respond("<p>fine</p>") end)
    local front = get("/")
    assert.equal(200, front.status)
    assert.truthy(front.body:find('<a href="/status">Status &amp; &lt;more&gt;</a>', 1, true), front.body)
    assert.falsy(front.body:find("javascript:", 1, true))
    local page = get("/status")
    assert.equal("text/html; charset=utf-8", page.type)
    assert.equal("<p>fine</p>", page.body)
    assert.is_nil(ui.deregisterPage("Status & <more>"))
    assert.is_nil(ui.deregisterPage("Elsewhere"))
    assert.same({ n = 2, true, "QM_STATUS_INVALID_PARAMETER" }, pack(ui.deregisterPage("Elsewhere")))
    assert.falsy(get("/").body:find("Status", 1, true))
  end)
end)

describe("ui settings", function()
  it("move the server to a configured port at once, keeping the URLs", function()
    register("get", "/moved", function(_, _, respond) respond("here") end)
    local probe = uv.new_tcp()
    assert(probe:bind("127.0.0.1", 0))
    local free = probe:getsockname().port
    probe:close()
    loop.turn(1)
    local old = port
    sim.configure { ui = { port = free } }
    assert.equal(free, sim.ui_port())
    port = free
    assert.equal("here", get("/moved").body)
    local gone = http.request("http://127.0.0.1:" .. old .. "/moved")
    assert.truthy(wait_done({ gone }))
    assert.equal(0, gone.status) -- nobody listens there any more
  end)

  it("refuse a port out of range", function()
    assert.has_error(function() sim.configure { ui = { port = 70000 } } end,
      "configure: ui port must be 0 to 65535")
  end)
end)

describe("ui bad HTTP", function()
  local function raw(text)
    local r = { data = "" }
    local c = uv.new_tcp()
    c:connect("127.0.0.1", port, function(err)
      assert.is_nil(err)
      c:read_start(function(_, d)
        if d then r.data = r.data .. d else r.closed = true c:close() end
      end)
      if text then c:write(text) end
    end)
    r.tcp = c
    return r
  end

  it("gets the library's error answers and holds up no other request", function()
    register("get", "/ok", function(_, _, respond) respond("ok") end)
    local slow = raw("GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n") -- never finishes its headers
    local bad = raw("NOT HTTP AT ALL\r\n\r\n")
    assert.truthy(loop.run_until(function() return bad.data:find("\r\n\r\n", 1, true) end, 5000))
    assert.matches("^HTTP/1.1 400", bad.data)
    local big = post_json("/ok", '"' .. string.rep("x", 70 * 1024) .. '"')
    assert.equal(413, big.status)
    assert.equal("ok", get("/ok").body)
    assert.equal("", slow.data)
    slow.tcp:close()
    if not bad.closed then bad.tcp:close() end
  end)
end)

describe("ui sessions", function()
  local jar
  before_each(function() jar = os.tmpname() end)
  after_each(function() os.remove(jar) end)

  local function login(user, password)
    return get("/login", { method = "POST", cookies = jar,
      body = "user=" .. user .. "&password=" .. password, type = "application/x-www-form-urlencoded" })
  end

  it("are made by log-in and ended by log-out; the flag tells a valid session", function()
    sim.configure { ui = { user = "admin", password = "s3cret pass" } }
    local events = {}
    assert.same({ n = 1 }, pack(ui.registerSessionCallback(function(s, kind) events[#events + 1] = { s, kind } end)))
    local flags = {}
    register("get", "/who", function(_, flag, respond) flags[#flags + 1] = flag respond("x") end)
    assert.equal(403, login("admin", "wrong").status)
    assert.equal(403, login("admi", "s3cret%20pass").status)
    local ok = login("admin", "s3cret%20pass")
    assert.equal(200, ok.status)
    local cookie = ok.headers["set-cookie"]
    assert.matches("^gwsession=%x+; Path=/; HttpOnly; SameSite=Strict$", cookie)
    assert.equal(64, #cookie:match("^gwsession=(%x+)"))
    get("/who", { cookies = jar })
    get("/who")
    assert.truthy(loop.run_until(function() return #events == 1 end, 5000))
    local id = events[1][1]
    assert.same({ { id, "SESSION_ADD" } }, events)
    assert.equal(204, get("/logout", { method = "POST", body = "", cookies = jar }).status)
    assert.truthy(loop.run_until(function() return #events == 2 end, 5000))
    assert.same({ id, "SESSION_DEL" }, events[2])
    get("/who", { cookies = jar })
    assert.same({ true, false, false }, flags)
    -- the journal never holds the password
    for _, c in ipairs(sim.calls()) do
      for i = 1, c.n do assert.are_not.equal("s3cret pass", c[i]) end
    end
  end)

  it("cannot be made while no credentials are set", function()
    sim.configure { ui = { user = "", password = "" } }
    assert.equal(403, login("", "").status)
  end)

  it("are purged when idle", function()
    sim.configure { ui = { user = "u", password = "p", session_idle_ms = 50 } }
    local events = {}
    ui.registerSessionCallback(function(s, kind) events[#events + 1] = { s, kind } end)
    assert.equal(200, login("u", "p").status)
    assert.truthy(loop.run_until(function() return #events == 2 end, 5000))
    assert.same({ "SESSION_ADD", "SESSION_PURGE" }, { events[1][2], events[2][2] })
    assert.equal(events[1][1], events[2][1])
  end)

  it("go to the function registered last; other kinds reach it as nil", function()
    local f, g = {}, {}
    assert.same({ n = 1 }, pack(ui.registerSessionCallback(function(s, k) f[#f + 1] = { s, k } end)))
    sim.emit("session", 1, 0)
    assert.truthy(loop.run_until(function() return #f == 1 end, 5000))
    assert.equal(0, pack(ui.registerSessionCallback(function(s, k) g[#g + 1] = { s, k or "nil" } end)).n)
    for _, kind in ipairs { 1, 2, 7, -1 } do sim.emit("session", 5, kind) end
    assert.truthy(loop.run_until(function() return #g == 4 end, 5000))
    assert.same({ { 1, "SESSION_ADD" } }, f)
    assert.same({ { 5, "SESSION_DEL" }, { 5, "SESSION_PURGE" }, { 5, "nil" }, { 5, "nil" } }, g)
    assert.equal(1, #sim.calls("qm_ui_register_session_callback"))
    ui.deregisterSessionCallback()
    ui.deregisterSessionCallback()
    assert.equal(1, #sim.calls("qm_ui_deregister_session_callback"))
    sim.emit("session", 6, 0)
    loop.turn(3)
    assert.equal(4, #g)
  end)

  it("keep running when the module is opened again", function()
    local got = {}
    ui.registerSessionCallback(function(_, k) got[#got + 1] = k end)
    package.loaded.sdkbind = nil
    local ok, err = pcall(require, "sdkbind")
    package.loaded.sdkbind = sdk
    assert.is_false(ok)
    assert.matches("sdkbind is already open in this Lua state", err)
    sim.emit("session", 3, 1)
    assert.truthy(loop.run_until(function() return #got == 1 end, 5000))
    assert.equal("SESSION_DEL", got[1])
  end)

  it("return the SDK's refusal of the session function, which then is not kept", function()
    sim.fail("qm_ui_register_session_callback", 1, 1)
    assert.same({ n = 2, true, "QM_STATUS_ERROR" }, pack(ui.registerSessionCallback(function() end)))
    assert.same({ n = 1 }, pack(ui.registerSessionCallback(function() end)))
    assert.equal(2, #sim.calls("qm_ui_register_session_callback"))
  end)
end)

describe("ui teardown", function()
  it("answers every request with nothing when the state closes, and the process ends", function()
    -- The child serves; 50 curls wait on it, handed to Lua and never answered.
    local child = [[
      local uv = require "luv"
      local sdk = require "sdkbind"
      local sim = require "ririv_sim"
      local kept = {}
      -- a global: the chunk's locals are gone once it has run, and the handle with them
      _G.h = select(2, sdk.ui.registerGetCallback("/hang", function(_, _, respond) kept[#kept + 1] = respond end))
      print(sim.ui_port())
      io.stdout:flush()
      local t = uv.new_timer()
      t:start(5, 5, function()
        if #kept == 50 then
          io.stderr:write("waiting ", sim.ui_waiting(), "\n")
          t:close()
          uv.stop() -- the host then closes the state with every request handed out
        end
      end)
    ]]
    local script = os.tmpname()
    local f = assert(io.open(script, "w"))
    f:write(child)
    f:close()
    local out, err = uv.new_pipe(), uv.new_pipe()
    local text, errs, exit_code = "", "", nil
    local file, argv = loop.host_argv { script }
    local proc = uv.spawn(file, { args = argv, stdio = { nil, out, err } },
      function(code) exit_code = code end)
    out:read_start(function(_, d) if d then text = text .. d end end)
    err:read_start(function(_, d) if d then errs = errs .. d end end)
    assert.truthy(loop.run_until(function() return text:find("\n") end, 10000))
    local child_port = tonumber(text:match("^(%d+)"))
    -- One curl for all 50 connections: 50 processes forked at once from a busy host take
    -- longer to start than the whole teardown.
    local urls = {}
    for i = 1, 50 do urls[i] = "http://127.0.0.1:" .. child_port .. "/hang?" .. i end
    local all = http.parallel(urls, 60)
    local ended = loop.run_until(function() return exit_code ~= nil and all.done end, 60000)
    if not ended then proc:kill("sigkill") end
    proc:close()
    out:close()
    err:close()
    os.remove(script)
    assert.truthy(ended, "the child did not end by itself: " .. errs)
    assert.equal(0, exit_code, errs)
    assert.matches("waiting 50", errs)
    for i = 1, 50 do assert.equal(404, all.codes[i], "request " .. i) end
  end)

  it("ends a kept-alive connection rather than waiting it out when the state closes", function()
    -- Keep-alive longer than the budget: the child only ends in time if the server lets go.
    local child = [[
      local uv = require "luv"
      local sdk = require "sdkbind"
      local sim = require "ririv_sim"
      local served = false
      _G.h = select(2, sdk.ui.registerGetCallback("/t", function(_, _, respond)
        respond("x")
        served = true
      end))
      print(sim.ui_port())
      io.stdout:flush()
      local t = uv.new_timer()
      t:start(5, 5, function()
        if served and sim.ui_waiting() == 0 then
          t:close()
          uv.stop()
        end
      end)
    ]]
    local script = os.tmpname()
    local f = assert(io.open(script, "w"))
    f:write(child)
    f:close()
    local out = uv.new_pipe()
    local text, exit_code = "", nil
    uv.os_setenv("RIRIV_UI_KEEP_ALIVE_S", "600")
    local file, argv = loop.host_argv { script }
    local proc = uv.spawn(file, { args = argv, stdio = { nil, out, 2 } },
      function(code) exit_code = code end)
    uv.os_unsetenv("RIRIV_UI_KEEP_ALIVE_S")
    out:read_start(function(_, d) if d then text = text .. d end end)
    assert.truthy(loop.run_until(function() return text:find("\n") end, 10000))
    local child_port = tonumber(text:match("^(%d+)"))
    local conn, got, eof = uv.new_tcp(), "", false
    conn:connect("127.0.0.1", child_port, function(e)
      assert(not e, e)
      conn:write("GET /t HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
      conn:read_start(function(_, d) if d then got = got .. d else eof = true end end)
    end)
    local ended = loop.run_until(function() return exit_code ~= nil and eof end, 30000)
    if not ended then proc:kill("sigkill") end
    proc:close()
    out:close()
    conn:close()
    os.remove(script)
    assert.truthy(ended, "the child did not end while the connection stayed open")
    assert.equal(0, exit_code)
    assert.matches("^HTTP/1%.1 200", got)
    assert.matches("\r\n\r\nx$", got)
  end)

  it("answers with nothing when the module table goes, before qm_deinit", function()
    local rc, lines, out = helpers.journal_of([[
      local uv = require "luv"
      local sim = require "ririv_sim"
      local sdk = require "sdkbind"
      local kept = {}
      _G.h = select(2, sdk.ui.registerGetCallback("/t", function(_, _, respond) kept[#kept + 1] = respond end))
      local rs = { sim.ui_request("/t", "a", 0), sim.ui_request("/t", "b", 0) }
      local t = uv.new_timer()
      t:start(5, 5, function()
        if #kept == 2 then
          t:close()
          sdk = nil
          package.loaded.sdkbind = nil
          collectgarbage() collectgarbage()
          local waiting = sim.ui_waiting()
          local check = uv.new_timer()
          check:start(5, 5, function()
            if rs[1]:done() and rs[2]:done() then
              check:close()
              print("waiting", waiting, rs[1]:answer() == nil, rs[2]:answer() == nil)
              kept[1]("too late")
              _G.h = nil
              collectgarbage() collectgarbage()
            end
          end)
        end
      end)
    ]], nil, 20)
    assert.equal(0, rc)
    assert.equal("waiting\t0\ttrue\ttrue\n", out)
    local names = {}
    for _, l in ipairs(lines) do names[#names + 1] = l:match("^(%S+)") end
    -- teardown withdrew the live handle; its finaliser later makes no SDK call
    assert.same({ "qm_init", "qm_ui_register_get_callback", "qm_ui_deregister_get_callback", "qm_deinit" }, names)
  end)
end)
