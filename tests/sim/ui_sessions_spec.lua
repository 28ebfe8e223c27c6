-- The web UI's sessions as the control interface sees and makes them: opened and closed as a
-- log-in and a log-out do, reported to the application, listed without their cookies.
local sim = require "ririv_sim"
local sdk = require "sdkbind"
local loop = require "loop"
local http = require "http"

local function keys(t)
  local list = {}
  for k in pairs(t) do list[#list + 1] = k end
  table.sort(list)
  return list
end

local function ids(list)
  local out = {}
  for i, e in ipairs(list) do out[i] = e.session end
  return out
end

describe("the web UI's sessions through the control interface", function()
  local events
  before_each(function()
    sim.reset()
    events = {}
    sdk.ui.registerSessionCallback(function(s, kind) events[#events + 1] = { s, kind } end)
  end)
  after_each(function()
    sdk.ui.deregisterSessionCallback()
    sim.reset()
  end)

  it("are opened and closed as a log-in and a log-out, and reported to the application", function()
    sim.configure { ui = { user = "", password = "" } }
    local anonymous = sim.ui_open_session()
    assert.same({ "idle_ms", "session" }, keys(sim.ui_sessions()[1]))
    assert.is_true(sim.ui_close_session(anonymous))

    sim.configure { ui = { user = "admin", password = "pw" } }
    local id = sim.ui_open_session()
    assert.are_not.equal(anonymous, id)
    local list = sim.ui_sessions()
    assert.same({ id }, ids(list))
    assert.same({ "idle_ms", "session", "user" }, keys(list[1]))
    assert.equal("admin", list[1].user)
    assert.is_true(list[1].idle_ms >= 0)
    assert.is_true(sim.ui_close_session(id))
    assert.same({}, sim.ui_sessions())
    assert.is_false(sim.ui_close_session(id))
    assert.truthy(loop.run_until(function() return #events == 4 end, 5000))
    assert.same({ { anonymous, "SESSION_ADD" }, { anonymous, "SESSION_DEL" },
      { id, "SESSION_ADD" }, { id, "SESSION_DEL" } }, events)
  end)

  it("list log-ins over HTTP without their cookie, and drop the longest idle past the limit", function()
    sim.configure { ui = { user = "u", password = "p", sessions = 2 } }
    local r = http.request("http://127.0.0.1:" .. sim.ui_port() .. "/login",
      { method = "POST", body = "user=u&password=p", type = "application/x-www-form-urlencoded" })
    assert.truthy(loop.run_until(function() return r.done end, 30000))
    assert.equal(200, r.status)
    local logged = tonumber(r.body:match('^{"session":(%d+)}$'))
    local cookie = (r.headers["set-cookie"] or ""):match("gwsession=(%x+)")
    assert.truthy(logged and cookie, r.body)
    local opened = sim.ui_open_session()
    local list = sim.ui_sessions()
    assert.same({ logged, opened }, ids(list))
    for _, e in ipairs(list) do
      assert.equal("u", e.user)
      for _, v in pairs(e) do assert.are_not.equal(cookie, v) end
    end
    assert.same(list[1].session, sim.snapshot().ui.sessions[1].session)

    local third = sim.ui_open_session()
    assert.same({ opened, third }, ids(sim.ui_sessions()))
    assert.truthy(loop.run_until(function() return #events == 4 end, 5000))
    assert.same({ logged, "SESSION_PURGE" }, events[3])
    assert.same({ third, "SESSION_ADD" }, events[4])
  end)
end)
