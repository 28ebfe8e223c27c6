-- The web UI demo in a real browser: headless Chromium loads the status page, whose script
-- fetches the JSON that Lua answers (the modem part after a worker request); the page must
-- then show those values.
local uv = require "luv"
local loop = require "loop"
local http = require "http"

local function sh_quote(s) return "'" .. s:gsub("'", "'\\''") .. "'" end

local profile = os.tmpname()
os.remove(profile)

-- Chromium refuses to run as root inside its sandbox.
local function chromium(args)
  local root = io.popen("id -u"):read("*l") == "0"
  local cmd = "timeout 60 chromium --headless --disable-gpu --no-first-run --user-data-dir=" ..
    sh_quote(profile) .. (root and " --no-sandbox " or " ") .. args .. " 2>/dev/null"
  local p = io.popen(cmd)
  local out = p:read("*a")
  local ok = p:close()
  return out, ok
end

local function browser_works()
  local out = chromium("--dump-dom about:blank")
  return out:find("<html", 1, true) ~= nil
end

-- Starts the demo in its own gwhost; returns the process, its base URL and a stop function.
local function start_demo()
  local out = uv.new_pipe()
  local text, exited = "", false
  local proc = uv.spawn(loop.gwhost, { args = { "examples/demo_ui.lua" }, stdio = { nil, out, 2 } },
    function() exited = true end)
  out:read_start(function(_, d) if d then text = text .. d end end)
  assert.truthy(loop.run_until(function() return text:find("\n") or exited end, 15000))
  local base = text:match("Web UI: (http://127%.0%.0%.1:%d+)/status")
  assert.truthy(base, "the demo printed no URL: " .. text)
  return base, function()
    if not exited then proc:kill("sigterm") end
    loop.run_until(function() return exited end, 10000)
    proc:close()
    out:close()
  end
end

describe("the web UI demo in headless Chromium", function()
  it("shows the serial number, interfaces and internet status that Lua answered", function()
    if not browser_works() then
      io.stderr:write("SKIPPED: headless Chromium cannot start on this machine\n")
      pending("headless Chromium cannot start")
      return
    end
    local base, stop = start_demo()
    -- the browser blocks while it runs: the demo serves from its own process
    local dom = chromium("--virtual-time-budget=5000 --dump-dom " .. base .. "/status")
    local front = chromium("--dump-dom " .. base .. "/")
    -- what Lua answers, asked directly
    local api = http.request(base .. "/api/status", { method = "POST", body = "{}", type = "application/json" })
    assert.truthy(loop.run_until(function() return api.done end, 20000))
    assert.equal(200, api.status)
    local serial = api.body:match('"serial_number":"([^"]+)"')
    local internet = api.body:match('"internet":"([^"]+)"')
    stop()
    os.execute("rm -rf " .. sh_quote(profile))
    assert.truthy(serial and internet, api.body)
    assert.truthy(dom:find('<b id="serial">' .. serial .. "</b>", 1, true), dom)
    assert.truthy(dom:find('<b id="internet">' .. internet .. "</b>", 1, true), dom)
    local device, network, state = api.body:match('"cellular":{"device":"([^"]+)","network":"([^"]*)","rssi":%-?%d+,"state":"([^"]+)"}')
    assert.truthy(device, api.body)
    -- the signal varies between readings; the rest must be what Lua answered
    assert.truthy(dom:find('<b id="cellular">' .. device .. " " .. state .. " on " .. network .. ", signal -", 1, true), dom)
    local rows = 0
    for address, name, kind in api.body:gmatch('"address":"([^"]*)","connected":%a+,"device":"([^"]+)","type":"([^"]+)"') do
      rows = rows + 1
      assert.truthy(dom:find("<td>" .. name .. "</td><td>" .. kind .. "</td><td>" .. address .. "</td>", 1, true),
        "no row for " .. name)
    end
    assert.truthy(rows >= 3, api.body)
    assert.truthy(front:find('<a href="/status">Gateway status</a>', 1, true), front)
  end)
end)
