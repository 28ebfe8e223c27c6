local loop = require "loop"

local function sh(cmd)
  local p = io.popen(cmd .. " 2>&1")
  local out = p:read("*a")
  p:close()
  return out
end

describe("gwhost", function()
  it("sets arg as luajit does and passes the arguments to the script", function()
    local rc, out, err = loop.spawn([[
      print(arg[-1], select("#", ...), arg[1], arg[0] ~= nil)
    ]])
    assert.equal(0, rc, err)
    assert.equal(loop.gwhost .. "\t0\tnil\ttrue\n", out)

    local script = os.tmpname()
    local f = io.open(script, "w")
    f:write("print(arg[0] == '" .. script .. "', arg[-1], ...)")
    f:close()
    out = sh(string.format("%s %q one 'two words'", loop.host_command(), script))
    os.remove(script)
    assert.equal("true\t" .. loop.gwhost .. "\tone\ttwo words\n", out)
  end)

  it("runs the loop after the script until nothing is active", function()
    local rc, out = loop.spawn([[
      local uv = require "luv"
      local t = uv.new_timer()
      t:start(20, 0, function() print("timer") t:close() end)
      print("script done")
    ]])
    assert.equal(0, rc)
    assert.equal("script done\ntimer\n", out)
  end)

  it("exits 1 with the message and a traceback on a script error", function()
    local rc, out, err = loop.spawn([[
      local function inner() error("broken on purpose") end
      inner()
    ]])
    assert.equal(1, rc)
    assert.equal("", out)
    assert.truthy(err:find("broken on purpose", 1, true), err)
    assert.truthy(err:find("stack traceback:", 1, true), err)
    assert.truthy(err:find("in function 'inner'", 1, true), err)
  end)

  it("finds the project's modules without setup and keeps LUA_CPATH first", function()
    local rc, out = loop.spawn([[
      print(package.searchpath("sdkbind", package.cpath) ~= nil, package.cpath:match("^[^;]*"))
    ]], { LUA_CPATH = "/nowhere/?.so;;" })
    assert.equal(0, rc)
    assert.equal("true\t/nowhere/?.so\n", out)
  end)

  -- A rocks tree or an installed tree keeps its Lua modules in share/lua/5.1 beside bin.
  it("finds the Lua modules of its tree's share/lua/5.1 and keeps LUA_PATH first", function()
    local rc, out, err = loop.spawn([[
      print(package.searchpath("sdkcheck", package.path), package.path:match("^[^;]*"))
    ]], { LUA_PATH = "/nowhere/?.lua;;" })
    assert.equal(0, rc, err)
    local tree = loop.gwhost:match("^(.*)/bin/[^/]+$"):gsub("^%./", ""):gsub("^/", "")
    local want = "/" .. tree .. "/share/lua/5.1/sdkcheck.lua\t/nowhere/?.lua\n"
    assert.equal(want, out:sub(-#want))
  end)

  it("names a script it cannot open as such, not as an error inside one", function()
    local rc, out = loop.run_script("/nonexistent/app.lua")
    assert.equal(1, rc)
    assert.equal("", out)
    local _, _, err = loop.run_script("/nonexistent/app.lua")
    assert.equal("gwhost: cannot open script /nonexistent/app.lua: No such file or directory\n", err)
  end)

  it("lets the states of luv threads find the project's modules too", function()
    for _, env in ipairs { {}, { LUA_CPATH = "/nowhere/?.so;;" } } do
      local rc, out, err = loop.spawn([[
        local uv = require "luv"
        local sdk = require "sdkbind"
        uv.new_thread(function()
          print(select(2, pcall(require, "sdkbind")), type(require("sysconst")))
          print(package.cpath:match("^[^;]*"))
        end):join()
        print(package.cpath:match("^[^;]*"))
      ]], env)
      assert.equal(0, rc, err)
      -- the thread's search path is the main state's, an existing LUA_CPATH first
      local pattern = env.LUA_CPATH and "/nowhere/%?%.so" or "[^\n]+"
      assert.matches("^sdkbind is already open in another Lua state\ttable\n(" .. pattern .. ")\n%1\n$", out)
    end
  end)

  it("prints its version and those of its parts, and its help, on stdout", function()
    for _, flag in ipairs { "-v", "--version" } do
      local out = sh(string.format("%s %s", loop.host_command(), flag))
      assert.truthy(out:match("^gwhost %d+%.%d+%.%d+\nLuaJIT 2%.1[^\n]*\nlibuv 1%.%d+%.%d+\nluv 1%.%d+%.%d+\n$"), out)
    end
    for _, flag in ipairs { "-h", "--help" } do
      local out = sh(string.format("%s %s 2>/dev/null; echo rc=$?", loop.host_command(), flag))
      assert.truthy(out:find("^usage: gwhost script.lua"), out)
      assert.truthy(out:find("130 on SIGINT and 143 on SIGTERM", 1, true), out)
      assert.truthy(out:find("\nrc=0\n$"), out)
    end
  end)

  it("rejects a wrong command line with the usage on stderr and exit 2", function()
    for _, args in ipairs { "", "--nonsense", "-x app.lua" } do
      local out = sh(string.format("%s %s 2>&1 >/dev/null; echo rc=$?", loop.host_command(), args))
      assert.truthy(out:find("^usage: gwhost script.lua.*\nrc=2\n$"), args .. ": " .. out)
    end
  end)

  -- The loader's own report names the file; a module whose open function fails gives its
  -- own documented text ("qm_init failed"), and the traceback shows the require.
  it("says which file a native module that cannot load came from, and why", function()
    local dir = os.tmpname()
    os.remove(dir)
    assert(os.execute(string.format("mkdir %q && echo junk > %q/junk.so && cp %q/lib/sysconst.so %q/other.so",
      dir, dir, loop.build_dir, dir)))
    local rc, out, err = loop.spawn([[
      local sim = require "ririv_sim"
      for _, name in ipairs { "junk", "other" } do print(select(2, pcall(require, name))) end
      sim.fail("qm_init", 1)
      require "sdkbind"
    ]], { LUA_CPATH = dir .. "/?.so;;" })
    os.execute(string.format("rm -r %q", dir))
    assert.equal(1, rc)
    assert.truthy(out:find("module 'junk' from file '" .. dir .. "/junk.so':\n\t[^\n]*junk.so: [^\n]+"), out)
    local other = "module 'other' from file '" .. dir .. "/other.so':\n\t[^\n]*undefined symbol: luaopen_other"
    assert.truthy(out:find(other), out)
    assert.truthy(err:find("^Uncaught Error: qm_init failed\nstack traceback:\n.*in function 'require'"), err)
  end)
end)

-- The exit paths, with the output read through a real pipe as a supervisor or a shell
-- pipeline would. The script ends its output with a line it does not finish, which only
-- arrives when the host flushes on its way out; it writes "ready" to stderr when a signal
-- may be sent.
local uv = require "luv"

-- Returns exit code, stdout, stderr, the terminating signal and the simulated SDK's
-- journal file (one call per line). extra_env ("K=V" texts) comes before the inherited
-- environment.
local function run(code, signal, extra_env)
  local journal = os.tmpname()
  local env = { "RIRIV_SIM_JOURNAL=" .. journal, unpack(extra_env or {}) }
  for k, v in pairs(uv.os_environ()) do env[#env + 1] = k .. "=" .. v end
  local path = os.tmpname()
  local f = assert(io.open(path, "w"))
  f:write(code)
  f:close()
  local out, err = uv.new_pipe(false), uv.new_pipe(false)
  local got = { out = {}, err = {} }
  local eof, rc, termsig = 0, nil, nil
  local proc
  local file, argv = loop.host_argv { path }
  proc = uv.spawn(file, { args = argv, stdio = { nil, out, err }, env = env }, function(code_, sig)
    rc, termsig = code_, sig
    proc:close()
  end)
  assert(proc, "cannot start gwhost")
  local sent = false
  local function reader(pipe, into)
    pipe:read_start(function(e, data)
      assert(not e, e)
      if data then
        into[#into + 1] = data
        if signal and not sent and table.concat(got.err):find("ready\n") then
          sent = true
          uv.process_kill(proc, signal)
        end
      else
        eof = eof + 1
        pipe:close()
      end
    end)
  end
  reader(out, got.out)
  reader(err, got.err)
  assert.truthy(loop.run_until(function() return rc ~= nil and eof == 2 end, 20000), "gwhost did not end")
  os.remove(path)
  local jf = io.open(journal)
  local calls = jf and jf:read("*a") or ""
  if jf then jf:close() end
  os.remove(journal)
  return rc, table.concat(got.out), table.concat(got.err), termsig, calls
end

-- 2000 lines before the unfinished one: more than a pipe's buffer holds at once
local prelude = [[
  local uv = require "luv"
  for i = 1, 2000 do io.write(("line %04d of the output\n"):format(i)) end
  io.write("unfinished")
]]
local function whole(out)
  assert.equal(2000 * 24 + #"unfinished", #out)
  assert.truthy(out:find("^line 0001 of the output\n"))
  assert.truthy(out:find("line 2000 of the output\nunfinished$"))
end
-- the teardown of a module that is loaded: the SDK de-initialised when the state closes
local teardown = [[
  local sdk = require "sdkbind"
  teardown = newproxy(true)
  getmetatable(teardown).__gc = function() io.stderr:write("state closed\n") end
]]

describe("gwhost exits", function()
  it("0 when the loop runs out of work", function()
    local rc, out, err, _, calls = run(prelude .. teardown .. [[
      local t = uv.new_timer()
      t:start(5, 0, function() t:close() end)
    ]])
    assert.equal(0, rc)
    whole(out)
    assert.equal("state closed\n", err)
    assert.truthy(calls:find("qm_deinit\n$"), calls)
  end)

  local errors = {
    { "in the script", [[
      local function inner() error("broken on purpose") end
      inner()
    ]] },
    { "in a luv callback", [[
      local t = uv.new_timer()
      t:start(5, 0, function()
        local function inner() error("broken on purpose") end
        inner()
      end)
    ]] },
    { "in a module's callback", [[
      local sim = require "ririv_sim"
      sdk.device.registerNotification(function()
        local function inner() error("broken on purpose") end
        inner()
      end)
      sim.emit("device", { device_name = "eth9" }, 0)
    ]] },
  }
  for _, c in ipairs(errors) do
    it("1 with the message and a traceback of the Lua frames after an error " .. c[1], function()
      local rc, out, err = run(prelude .. teardown .. c[2])
      assert.equal(1, rc)
      whole(out)
      assert.truthy(err:find("^Uncaught Error: [^\n]*:%d+: [^\n]*broken on purpose\nstack traceback:\n"), err)
      assert.truthy(err:find("in function 'inner'", 1, true), err)
    end)
  end

  local signals = {
    { "SIGINT", "sigint", 130, "", "", "" },
    { "SIGTERM", "sigterm", 143, "", "", "" },
    { "SIGINT", "sigint", 130, ", also from a script turning the loop", "",
      "while true do uv.run('once') end" },
    -- a script that closes every handle it can walk leaves the host's watchers to it
    { "SIGTERM", "sigterm", 143, ", also after uv.walk closed every handle",
      "uv.walk(function(h) if not h:is_closing() then h:close() end end)", "" },
  }
  for _, c in ipairs(signals) do
    it(c[3] .. " on " .. c[1] .. " after the loop stopped and the state closed" .. c[4], function()
      local rc, out, err, termsig, calls = run(prelude .. teardown .. c[5] .. "\n" .. [[
        local t = uv.new_timer()
        t:start(5, 5, function() end)   -- keeps the loop busy for ever
        io.stderr:write("ready\n")
      ]] .. c[6], c[2])
      assert.equal(0, termsig)
      assert.equal(c[3], rc)
      whole(out)
      assert.equal("ready\nstate closed\n", err)
      assert.truthy(calls:find("^qm_init [^\n]*\n.*qm_deinit\n$"), calls)
    end)
  end
end)

-- os.exit ends as a signal does: the loop stops, whatever Lua code runs unwinds to the host,
-- and the state closes; also with SDK threads busy (worker requests running, a key-value
-- burst being delivered), where exit handlers once pulled the simulator's objects from
-- under them.
-- A signal may come at any moment after the handlers are in place: also while the loop
-- thread makes its first wait, right after the script (where ThreadSanitizer once lost it).
-- Rounds of a few hosts side by side, each signalled as soon as it says it is ready, put
-- some signals inside that short stretch.
describe("gwhost signalled", function()
  it("always ends, however early after the script the signal comes", function()
    local rounds, width = 15, 4
    local path = os.tmpname()
    local f = assert(io.open(path, "w"))
    f:write([[
      require("luv").new_timer():start(5, 5, function() end)
      io.stderr:write("ready\n")
    ]])
    f:close()
    local hung, wrong = 0, {}
    for _ = 1, rounds do
      local ended, procs, codes = 0, {}, {}
      for i = 1, width do
        local err = uv.new_pipe(false)
        local file, argv = loop.host_argv { path }
        local proc
        proc = uv.spawn(file, { args = argv, stdio = { nil, nil, err } }, function(code, sig)
          codes[i] = sig ~= 0 and "signal " .. sig or code
          ended = ended + 1
          proc:close()
        end)
        assert(proc, "cannot start gwhost")
        procs[i] = proc
        local sent = false
        err:read_start(function(_, data)
          if data and not sent then
            sent = true
            uv.process_kill(proc, "sigterm")
          elseif not data then
            err:close()
          end
        end)
      end
      loop.run_until(function() return ended == width end, 20000)
      hung = hung + width - ended
      for i = 1, width do
        if not codes[i] then procs[i]:kill("sigkill") end
      end
      loop.run_until(function() return ended == width end, 5000)
      for i = 1, width do
        if codes[i] ~= 143 then wrong[#wrong + 1] = tostring(codes[i]) end
      end
    end
    os.remove(path)
    assert.equal(0, hung, hung .. " of " .. rounds * width .. " hosts did not end")
    assert.same({}, wrong)
  end)
end)

describe("gwhost os.exit", function()
  local busy = [[
    local sim = require "ririv_sim"
    local heard = 0
    _, kv = sdk.kvpairStartEvents("bulk", function() heard = heard + 1 end)
    burst = sim.burst("kvpair", { ns = "bulk", threads = 4, count = 100000 })
    for i = 1, 100 do sdk.net.interfaceSetEnabled("eth0", i % 2 == 0, function() end) end
  ]]
  local cases = {
    { "in the script", 7, busy .. "os.exit(7)" },
    { "in a luv callback", 7, busy .. [[
      uv.new_timer():start(1, 0, function() os.exit(7) end)
    ]] },
    { "in a module's callback while its deliveries go on", 7, busy .. [[
      _, kv2 = sdk.kvpairStartEvents("bulk", function() if heard > 10 then os.exit(7) end end)
    ]] },
    { "in a ttyport monitor's callback", 5, [[
      local ffi = require "ffi"
      ffi.cdef "int posix_openpt(int flags);"
      local fd = ffi.C.posix_openpt(2)   -- no modem lines: the monitor's first read fails
      m = require("ttyport").monitor(fd, "dte", function() os.exit(5) end)
    ]] },
    { "in a script turning the loop", 7, busy .. [[
      uv.new_timer():start(1, 0, function() os.exit(7) end)
      while true do uv.run("once") end
    ]] },
    { "after a pcall that caught it", 4, [[
      pcall(os.exit, 4)
      io.stderr:write("not reached\n")
    ]] },
    { "with true", 0, "os.exit(true)" },
    { "with false", 1, "os.exit(false)" },
    { "without a code", 0, "os.exit()" },
    { "with close = true", 3, "os.exit(3, true)" },
  }
  for _, c in ipairs(cases) do
    it("exits " .. c[2] .. " after the state closed, " .. c[1], function()
      local rc, out, err, termsig, calls = run(prelude .. teardown .. c[3])
      assert.equal(0, termsig)
      assert.equal(c[2], rc, err)
      whole(out)
      assert.equal("state closed\n", err)
      assert.truthy(calls:find("^qm_init [^\n]*\n.*qm_deinit\n$"), calls)
    end)
  end

  it("leaves at once, with the output flushed, when asked not to close the state", function()
    -- nothing is torn down, by request: no thread or memory leak to report
    local rc, out, err, termsig, calls = run(prelude .. teardown .. busy .. "os.exit(7, false)", nil,
                                             { "TSAN_OPTIONS=report_thread_leaks=0", "ASAN_OPTIONS=detect_leaks=0" })
    assert.equal(0, termsig)
    assert.equal(7, rc, err)
    whole(out)
    assert.equal("", err)
    assert.falsy(calls:find("qm_deinit"), calls)
  end)

  -- Handles the script closed just before it ended are still closing: their finalisers must
  -- not free them while they are on the loop's lists.
  it("ends cleanly right after the script closed handles, by os.exit or by an error", function()
    for _, c in ipairs {
      { "os.exit(3)", 3 },
      { "error('boom')", 1 },
    } do
      local rc, out, err = loop.spawn([[
        local uv = require "luv"
        local t, p = uv.new_timer(), uv.new_pipe(false)
        t:start(60000, 0, function() end)
        t:close(function() print("never called") end)
        p:close()
        print("closed")
        ]] .. c[1])
      assert.equal(c[2], rc, c[1] .. ": " .. err)
      assert.equal("closed\n", out)
    end
  end)

  -- The turn that finishes those closes runs no Lua, not even a module's own protected call
  -- of a request that completed just before the end.
  it("calls no function of a request that completed just before os.exit", function()
    local rc, out, err = loop.spawn([[
      local uv = require "luv"
      local sdk = require "sdkbind"
      local sim = require "ririv_sim"
      sdk.net.interfaceSetEnabled("eth0", true, function() print("never") end)
      -- give the pool the time to complete the SDK call, so that its function is due
      local deadline = uv.hrtime() + 2e9
      while #sim.calls("qm_net_interface_set_enabled") == 0 and uv.hrtime() < deadline do end
      deadline = uv.hrtime() + 1e8
      while uv.hrtime() < deadline do end
      print("done")
      os.exit(0)
    ]])
    assert.equal(0, rc, err)
    assert.equal("done\n", out)
  end)
end)
