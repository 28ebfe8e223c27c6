-- Console specs' helpers: an application in its own gwhost with the console on, and gwsim
-- run against it, both as child processes while the loop turns.
local uv = require "luv"
local loop = require "loop"

local M = {}

-- This process's environment with changes (a value false removes the variable).
function M.environment(changes)
  local f = assert(io.open("/proc/self/environ", "rb"))
  local raw = f:read("*a")
  f:close()
  local env, order = {}, {}
  for kv in raw:gmatch("([^%z]+)") do
    local k, v = kv:match("^([^=]+)=(.*)$")
    if k then
      if env[k] == nil then order[#order + 1] = k end
      env[k] = v
    end
  end
  for k, v in pairs(changes or {}) do
    if env[k] == nil then order[#order + 1] = k end
    env[k] = v
  end
  local list = {}
  for _, k in ipairs(order) do
    if env[k] then list[#list + 1] = k .. "=" .. env[k] end
  end
  return list
end

-- A private runtime folder, as $XDG_RUNTIME_DIR is: the console file goes there.
function M.runtime_dir()
  local dir = os.tmpname()
  os.remove(dir)
  assert(uv.fs_mkdir(dir, tonumber("700", 8)))
  return dir
end

function M.remove_dir(dir)
  os.execute("rm -rf '" .. dir:gsub("'", "'\\''") .. "'")
end

-- Starts gwhost with script and env changes; p.out() is what it printed so far,
-- p.exited / p.code once it ended, p.stop() ends it (SIGTERM) and waits.
function M.start(script, changes, args)
  local out, err = uv.new_pipe(), uv.new_pipe()
  local p = { text = "", errtext = "", exited = false }
  local argv = { script }
  for _, a in ipairs(args or {}) do argv[#argv + 1] = a end
  local file, all = loop.host_argv(argv)
  p.proc, p.pid = uv.spawn(file, { args = all, env = M.environment(changes), stdio = { nil, out, err } },
    function(code) p.code, p.exited = code, true end)
  assert(p.proc, "gwhost cannot start: " .. tostring(p.pid))
  out:read_start(function(_, d) if d then p.text = p.text .. d else p.out_eof = true end end)
  err:read_start(function(_, d) if d then p.errtext = p.errtext .. d else p.err_eof = true end end)
  function p.out() return p.text end
  function p.wait_for(s, ms)
    return loop.run_until(function() return p.text:find(s, 1, true) ~= nil or p.exited end, ms or 20000)
      and p.text:find(s, 1, true) ~= nil
  end
  function p.stop()
    if not p.exited then p.proc:kill("sigterm") end
    loop.run_until(function() return p.exited end, 20000)
    if not p.proc:is_closing() then p.proc:close() end
    out:close()
    err:close()
  end
  return p
end

-- The console file that the application with this pid wrote in dir: { url, token, pid }.
function M.console_file(dir, pid)
  local path = dir .. "/gwsim/" .. pid .. ".console"
  local info
  loop.run_until_ticking(function()
    local f = io.open(path)
    if not f then return false end
    info = {}
    for line in f:lines() do
      local k, v = line:match("^(%S+) (.*)$")
      if k then info[k] = v end
    end
    f:close()
    info.path = path
    return info.token ~= nil
  end, 20000, 20)
  return info
end

M.gwsim_script = "host/gwsim.lua"

-- Runs gwsim with args against the consoles of dir; returns exit code, stdout, stderr.
function M.gwsim(dir, args, changes)
  changes = changes or {}
  changes.XDG_RUNTIME_DIR = dir
  changes.RIRIV_SIM_CONSOLE = false
  local p = M.start(M.gwsim_script, changes, args)
  assert(loop.run_until(function() return p.exited and p.out_eof and p.err_eof end, 60000),
    "gwsim did not end")
  p.stop()
  return p.code, p.text, p.errtext
end

return M
