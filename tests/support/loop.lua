-- Loop helpers for specs: turn the real libuv loop until a condition holds, never sleep.
local uv = require "luv"

local M = {}

-- Turns the loop until pred() is true or timeout_ms passes; returns pred()'s last value.
function M.run_until(pred, timeout_ms)
  local expired = false
  local timer = uv.new_timer()
  -- The loop's clock is only refreshed when it turns: after a slow stretch (a long spec
  -- step, a collection at every call) a timer armed from it would expire at once.
  uv.update_time()
  timer:start(timeout_ms or 5000, 0, function() expired = true end)
  local ok = pred()
  while not ok and not expired do
    uv.run("once")
    ok = pred()
  end
  timer:close()
  uv.run("nowait") -- let the close finish, so no handle is half closed when the state ends
  return ok
end

-- As run_until, with a timer ticking every tick_ms to wake the loop, for conditions that no
-- handle reports (bytes arriving on a pty, another thread's progress).
function M.run_until_ticking(pred, timeout_ms, tick_ms)
  local tick = uv.new_timer()
  uv.update_time()
  tick:start(tick_ms, tick_ms, function() end)
  local ok = M.run_until(pred, timeout_ms)
  tick:close()
  return ok
end

-- Runs whatever is ready now, without blocking.
function M.turn(n)
  for _ = 1, n or 1 do uv.run("nowait") end
end

-- Turns the loop for a while and returns; for checking that something does NOT happen.
function M.run_for(ms)
  local done = false
  local timer = uv.new_timer()
  uv.update_time()
  timer:start(ms, 0, function() done = true end)
  while not done do uv.run("once") end
  timer:close()
  uv.run("nowait")
end

-- True under the gcstress preset (a full collection at every call and return): specs that
-- depend on how long a stretch of Lua takes give themselves room, or a smaller load.
M.gcstress = os.getenv("GW_GCSTRESS") == "1"
-- True when this process runs under memcheck (the valgrind preset), which maps its preload
-- library into it: every thread runs many times slower, one at a time, and the allocator is
-- memcheck's own.
M.memcheck = (function()
  local f = io.open("/proc/self/maps")
  if not f then return false end
  local maps = f:read("*a")
  f:close()
  return maps:find("vgpreload_memcheck", 1, true) ~= nil
end)()

-- The build folder (bin/, lib/) that the running gwhost belongs to.
M.build_dir = os.getenv("GW_BUILD_DIR") or arg[-1]:match("^(.*)/bin/[^/]+$") or "build/default"
M.gwhost = arg[-1]
-- In a cross build the host is a target program: it runs through the emulator's wrapper,
-- as CTest runs it (GW_EMULATOR, empty natively).
M.emulator = os.getenv("GW_EMULATOR") or ""
if M.emulator == "" then M.emulator = nil end

-- The shell words that start a gwhost process.
function M.host_command()
  if M.emulator then return string.format("%q %q", M.emulator, M.gwhost) end
  return string.format("%q", M.gwhost)
end

-- The program and arguments that start a gwhost process with args, for uv.spawn.
function M.host_argv(args)
  if not M.emulator then return M.gwhost, args end
  local all = { M.gwhost }
  for i = 1, #args do all[i + 1] = args[i] end
  return M.emulator, all
end

local function slurp(path)
  local f = io.open(path, "rb")
  if not f then return "" end
  local s = f:read("*a")
  f:close()
  os.remove(path)
  return s
end

-- Runs a Lua script file in a fresh gwhost process; returns exit code, stdout, stderr.
-- env is a table of extra environment variables; timeout_s, when given, stops a process whose
-- loop never ends (exit code 124) instead of hanging the spec.
function M.run_script(path, env, timeout_s)
  local out, err = os.tmpname(), os.tmpname()
  local prefix = ""
  for k, v in pairs(env or {}) do
    prefix = prefix .. string.format("%s=%q ", k, v)
  end
  if timeout_s then prefix = prefix .. string.format("timeout %d ", timeout_s) end
  local cmd = string.format("%s%s %q >%q 2>%q", prefix, M.host_command(), path, out, err)
  local ok, _, rc = os.execute(cmd)
  -- LuaJIT's os.execute gives the raw wait status
  if type(ok) == "number" then rc = ok >= 256 and math.floor(ok / 256) or ok end
  return rc, slurp(out), slurp(err)
end

-- Runs a Lua chunk in a fresh gwhost process, as run_script does a file.
function M.spawn(code, env, timeout_s)
  local script = os.tmpname()
  local f = assert(io.open(script, "w"))
  f:write(code)
  f:close()
  local rc, out, err = M.run_script(script, env, timeout_s)
  os.remove(script)
  return rc, out, err
end

return M
