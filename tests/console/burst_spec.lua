-- The console in this very process while the application is busy: SDK threads deliver a
-- burst of updates whose handler calls the SDK (each call a journal entry), a stream
-- follows the journal and many requests arrive at once; then the console stops while the
-- stream is still open. Run under the asan and tsan presets, this is where they look.
local uv = require "luv"
local loop = require "loop"
local sim = require "ririv_sim"
local sdk = require "sdkbind"

-- curl in the background; r.done, r.out once it has ended.
local function curl(args)
  local out = uv.new_pipe()
  local r = { out = "", done = false }
  local proc
  proc = uv.spawn("curl", { args = args, stdio = { nil, out, nil } }, function(code)
    r.code = code
    proc:close()
  end)
  assert(proc, "curl cannot start")
  out:read_start(function(_, d)
    if d then
      r.out = r.out .. d
    else
      out:close()
      r.done = true
    end
  end)
  return r
end

describe("the console's journal", function()
  it("numbers the calls across a clear and never shows a password", function()
    local json = require "dkjson"
    sim.reset()
    sim.configure { console = { port = 0 } }
    local info = assert(sim.console())
    local f = assert(io.open(info.file))
    local auth = "Authorization: Bearer " .. f:read("*a"):match("token (%x+)")
    f:close()
    local function ask(path, body)
      local args = { "-s", "-H", auth }
      if body then
        for _, a in ipairs { "-X", "POST", "--data-binary", body } do args[#args + 1] = a end
      end
      args[#args + 1] = info.url .. path
      local r = curl(args)
      assert.is_true(loop.run_until(function() return r.done end, 30000))
      return json.decode(r.out)
    end

    sdk.getSerialNumber()
    sdk.wwan.setAPN("wwan0", { apn = "internet", usr = "me", pwd = "s3cret", auth = "chap" })
    local page = ask("/api/journal")
    assert.equal(2, #page.calls)
    -- numbers count the process's calls, the cleared ones too
    assert.equal(page.calls[1].seq + 1, page.calls[2].seq)
    assert.equal(page.calls[2].seq + 1, page.next)
    assert.equal("qm_wwan_set_network_settings", page.calls[2].name)
    local apn = page.calls[2].args[2]
    assert.equal("***", apn.pwd)
    assert.equal("me", apn.usr)
    -- the same through calls, which in Lua would give the password
    local listed = ask("/api/calls", '["qm_wwan_set_network_settings"]').results[1]
    assert.equal("***", listed[1].args[2].pwd)
    assert.equal("s3cret", sim.calls("qm_wwan_set_network_settings")[1][2].pwd)

    -- a reader that had read up to next goes on after a clear without losing or repeating
    ask("/api/clear_calls", "[]")
    sdk.getSerialNumber()
    local after = ask("/api/journal?since=" .. page.next)
    assert.equal(1, #after.calls)
    assert.equal(page.next, after.calls[1].seq)
    assert.equal("qm_get_serial_number", after.calls[1].name)
    assert.equal(page.next + 1, after.next)

    -- it is not stopped through itself, which would cut the request that asks for it
    local answer = ask("/api/configure", '[{"console":false}]')
    assert.equal("configure: the console is not changed through itself", answer.error)
    assert.truthy(sim.console())
    sim.configure { console = false }
    assert.is_nil(sim.console())
    assert.is_nil(io.open(info.file))
  end)
end)

describe("the console under load", function()
  it("serves requests and its journal stream while a burst runs, then stops cleanly", function()
    sim.reset()
    sim.configure { console = { port = 0 } }
    local info = assert(sim.console())
    local f = assert(io.open(info.file))
    local token = f:read("*a"):match("token (%x+)")
    f:close()
    local auth = "Authorization: Bearer " .. token

    local heard = 0
    local _, watch = sdk.kvpairStartEvents("burst", function()
      heard = heard + 1
      sdk.getSerialNumber()
    end)
    local stream = curl { "-s", "-N", "-H", auth, "--max-time", "120", info.url .. "/api/journal/stream" }

    local per = loop.memcheck and 50 or 500
    local b = sim.burst("kvpair", { ns = "burst", threads = 4, count = per })
    local args = { "-s", "--parallel", "--parallel-max", "16", "--max-time", "120" }
    local groups = {
      { "-X", "POST", "--data-binary", '["kvpair","burst","console","x"]', info.url .. "/api/emit", 20 },
      { "-X", "POST", "--data-binary", "[]", info.url .. "/api/snapshot", 20 },
      { "-X", "GET", info.url .. "/api/journal?since=0&name=qm_get_serial_number", 10 },
      { "-X", "POST", "--data-binary", '["qm_get_serial_number"]', info.url .. "/api/calls", 10 },
    }
    for g, group in ipairs(groups) do
      if g > 1 then args[#args + 1] = "--next" end
      for _, a in ipairs { "-s", "-H", auth, "-o", "/dev/null", "-w", "%{http_code}\n" } do args[#args + 1] = a end
      for i = 1, #group - 2 do args[#args + 1] = group[i] end
      for _ = 1, group[#group] do args[#args + 1] = group[#group - 1] end
    end
    local requests = curl(args)

    local total = 4 * per + 20
    assert.is_true(loop.run_until(function() return b:done() and requests.done and heard >= total end, 120000),
      string.format("heard %d of %d", heard, total))
    local codes = {}
    for c in requests.out:gmatch("(%d+)\n") do codes[#codes + 1] = c end
    assert.equal(60, #codes)
    for _, c in ipairs(codes) do assert.equal("200", c) end
    -- the stream saw the handler's calls as they were made
    assert.is_true(loop.run_until(function()
      local n = 0
      for _ in stream.out:gmatch("event: call\n") do n = n + 1 end
      return n >= total
    end, 60000))

    -- stopping ends the open stream, takes the file away and closes the port
    sim.configure { console = false }
    assert.is_nil(sim.console())
    assert.is_true(loop.run_until(function() return stream.done end, 30000))
    assert.is_nil(io.open(info.file))
    local refused = curl { "-s", "-o", "/dev/null", "-w", "%{http_code}", info.url .. "/api/state" }
    assert.is_true(loop.run_until(function() return refused.done end, 30000))
    assert.equal("000", refused.out)
    sdk.kvpairStopEvents(watch)
  end)
end)
