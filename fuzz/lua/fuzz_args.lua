-- Argument fuzzer of the project's Lua modules, run in gwhost:
--   gwhost fuzz/lua/fuzz_args.lua [calls [seed]]     (or FUZZ_CALLS, FUZZ_SEED)
-- Calls every function the modules register (found by walking them, and the methods of the
-- handles they return, so new functions join by themselves) with random arguments: nested
-- tables, wrong types, NaN and huge numbers, strings with NULs and of a megabyte, tables
-- whose __index/__tostring raise, yield or collect, handles of the wrong kind.
-- Checks: the process neither crashes nor trips a sanitizer; every error is a Lua error with
-- a message; a call that raises has made no SDK call (the simulated gateway's journal).
local uv = require "luv"
local sim = require "ririv_sim"

local calls = tonumber(arg[1] or os.getenv("FUZZ_CALLS") or 2000)
local seed = tonumber(arg[2] or os.getenv("FUZZ_SEED") or os.time())
math.randomseed(seed)
local random = math.random

-- ---- the functions under test ----

local targets, seen_mt = {}, {}
local function add_functions(t, prefix, seen)
  seen = seen or {}
  if seen[t] then return end
  seen[t] = true
  local keys = {}
  for k in pairs(t) do keys[#keys + 1] = k end
  table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
  for _, k in ipairs(keys) do
    local v = t[k]
    if type(v) == "function" then
      targets[#targets + 1] = { name = prefix .. tostring(k), fn = v }
    elseif type(v) == "table" then
      add_functions(v, prefix .. tostring(k) .. ".", seen)
    end
  end
end
local modules = { "sdkbind", "ttyport", "busframe", "sysconst" }
for _, m in ipairs(modules) do
  local t = require(m)
  if type(t) == "table" then add_functions(t, m .. ".") end
end

-- Methods of a handle join the first time a call returns one.
local function learn_methods(u)
  local mt = getmetatable(u)
  if type(mt) ~= "table" or seen_mt[mt] then return end
  seen_mt[mt] = true
  local name = tostring(rawget(mt, "__name") or "handle")
  local index = rawget(mt, "__index")
  if type(index) == "table" then add_functions(index, name .. ":") end
  if type(rawget(mt, "__gc")) == "function" then
    targets[#targets + 1] = { name = name .. ".__gc", fn = rawget(mt, "__gc") }
  end
end

-- ---- descriptors ----
-- ttyport and busframe take a descriptor first: a random small number could be one of the
-- loop's own, which busframe.close would close. Their first argument is one of ours or a
-- number that cannot be open.
local own_fds = {}
local function refill_fds()
  for i = 1, 3 do
    if not own_fds[i] then own_fds[i] = assert(uv.fs_open("/dev/null", "r+", 0)) end
  end
end
local function fd_arg()
  local r = random(8)
  if r <= 4 then return own_fds[random(#own_fds)] end
  -- (no 1.5 or "3": an integer argument truncates them to a descriptor that may be open)
  local odd = { -1, -2, 1e6 + random(1000), 2 ^ 31, -2 ^ 31 - 1, 2 ^ 53, 0 / 0, 1e6 + 0.5,
    "1000003", nil }
  return odd[random(#odd)]
end

-- ---- random values ----

local names = { "wlan0", "eth0", "wwan0", "br-lan", "lan", "wan", "nic", "wwan", "hour", "day",
  "minute", "always-on", "on-demand", "OPEN", "WEP", "WPA2 PSK", "dce", "dte", "both", "none",
  "ignition", "odd", "even", "cts", "xon", "+27381000015", "0123", "ns", "key", "vcan0",
  "123#DEADBEEF", "7FF#R", "1F334455#1122334455667788" }
local keys = { "smsc", "id", "flash", "force_ucs2", "ip_config", "ip", "netmask", "mtu", "zone",
  "lan", "wan", "dhcp_config", "enabled", "ip_start", "ip_end", "dns1", "dns2", "leasetime",
  "unit", "amount", "bridge_dev_name", "mode", "data_timeout", "dhcp", "gw", "type", "password",
  "baudrate", "databits", "parity", "stopbits", "flowcontrol", "can_id", "can_mask", "dtr",
  "rts", "ri", "cts", "dcd", "dsr" }
local megabyte = string.rep("\0x7", 349526)
local numbers = { 0, 1, -1, 2, 5, 6, 7, 8, 9600, 115200, 255, 256, 65535, 2 ^ 31 - 1, 2 ^ 31,
  -2 ^ 31, 2 ^ 32, 2 ^ 53, -2 ^ 63, 1e308, -1e308, math.huge, -math.huge, 0 / 0, 0.5, -0.0,
  1e-300 }

local pool = {}      -- handles and userdata from earlier results, given back anywhere
local called = {}    -- callbacks that ran, by identity
local sentinel = setmetatable({}, { __tostring = function() return "fuzz sentinel" end })
local gen

local function callback()
  local f
  local kind = random(3)
  if kind == 1 then
    f = function() called[f] = true end
  elseif kind == 2 then
    f = function() called[f] = true; collectgarbage() end
  else
    f = function(...) called[f] = true; return ... end
  end
  return f
end

-- A metamethod that misbehaves in one of the ways Lua code can.
local function nasty()
  local r = random(6)
  if r == 1 then return function() error("fuzz: raised by a metamethod") end end
  if r == 2 then return function() error(sentinel) end end
  if r == 3 then return function() return coroutine.yield() end end
  if r == 4 then return function(_, k) collectgarbage(); return gen(1, k) end end
  if r == 5 then return function() collectgarbage(); return string.rep("y", random(40)) end end
  return function(_, k) return gen(2, k) end
end

local function random_string()
  local r = random(10)
  if r <= 4 then return names[random(#names)] end
  if r == 5 then return names[random(#names)] .. "\0" .. names[random(#names)] end
  if r == 6 then return "" end
  if r == 7 and random(20) == 1 then return megabyte end
  local t = {}
  for i = 1, random(0, 40) do t[i] = string.char(random(0, 255)) end
  return table.concat(t)
end

local function random_table(depth)
  local t = {}
  for _ = 1, random(0, 6) do
    local k = random(3) == 1 and random(1, 4) or keys[random(#keys)]
    if random(8) == 1 then k = k .. "\0" end
    t[k] = gen(depth + 1, k)
  end
  if random(4) == 1 then
    local mt = {}
    if random(2) == 1 then mt.__index = nasty() end
    if random(3) == 1 then mt.__tostring = nasty() end
    if random(6) == 1 then mt.__len = nasty() end
    setmetatable(t, mt)
  end
  return t
end

function gen(depth, _)
  depth = depth or 0
  local r = random(depth > 3 and 8 or 11)
  if r == 1 then return nil end
  if r == 2 then return random(2) == 1 end
  if r == 3 then return numbers[random(#numbers)] end
  if r == 4 then return random(-3, 300) end
  if r <= 6 then return random_string() end
  if r == 7 then return callback() end
  if r == 8 then
    if #pool > 0 then return pool[random(#pool)] end
    return uv.new_timer and sentinel or nil
  end
  return random_table(depth)
end

-- ---- the run ----

local stats = { calls = 0, errors = 0, sdk_after_error = 0, bad_errors = 0 }
local failures = {}
local function fail(what)
  failures[#failures + 1] = what
  io.stderr:write("FAIL: ", what, "\n")
end

local function pack(...) return { n = select("#", ...), ... } end

local function one_call(t)
  local nargs = random(0, 5)
  local args = {}
  local fds = t.name:match("^ttyport%.") or t.name:match("^busframe%.")
  for i = 1, nargs do
    args[i] = (i == 1 and fds) and fd_arg() or gen(0)
  end
  local fns = {}
  for i = 1, nargs do if type(args[i]) == "function" then fns[#fns + 1] = args[i] end end

  sim.clear_calls()
  local r
  if random(4) == 1 then
    -- inside a coroutine, so that a yield from a metamethod has somewhere to go
    local co = coroutine.create(function() return pack(pcall(t.fn, unpack(args, 1, nargs))) end)
    local ok, res = coroutine.resume(co)
    r = ok and res or { n = 2, false, res }
    if coroutine.status(co) == "suspended" then r = { n = 2, true } end
  else
    r = pack(pcall(t.fn, unpack(args, 1, nargs)))
  end
  stats.calls = stats.calls + 1

  if not r[1] then
    stats.errors = stats.errors + 1
    local err = r[2]
    if err ~= sentinel and (type(err) ~= "string" or #err == 0) then
      stats.bad_errors = stats.bad_errors + 1
      fail(string.format("%s raised a %s without a message", t.name, type(err)))
    end
    local made = sim.calls()
    if #made > 0 then
      stats.sdk_after_error = stats.sdk_after_error + 1
      fail(string.format("%s raised (%s) after calling %s", t.name, tostring(err), made[1].name))
    end
  else
    for i = 2, r.n do
      local v = r[i]
      if type(v) == "userdata" then
        learn_methods(v)
        pool[#pool + 1] = v
      end
    end
    -- A queued request answers through its callback: wait for it, so that its SDK call is
    -- not taken for one of the next call's. A function that has never answered in five
    -- tries takes no callback of that kind, and is not waited for any more.
    if r.n == 1 and #fns > 0 and (t.answers or 0) + 5 > (t.waits or 0) then
      t.waits = (t.waits or 0) + 1
      local timer = uv.new_timer()
      local expired = false
      uv.update_time()
      timer:start(500, 0, function() expired = true end)
      local function any()
        for _, f in ipairs(fns) do if called[f] then return true end end
        return false
      end
      while not any() and not expired do uv.run("once") end
      if any() then t.answers = (t.answers or 0) + 1 end
      timer:close()
    end
  end
  if fds then
    -- a fuzzed close may have closed one of ours: forget it before its number is reused
    for i = #own_fds, 1, -1 do
      if not uv.fs_fstat(own_fds[i]) then table.remove(own_fds, i) end
    end
    refill_fds()
  end
  uv.run("nowait")
end

refill_fds()
local t0 = uv.hrtime()
for n = 1, calls do
  one_call(targets[random(#targets)])
  if n % 250 == 0 then
    -- let go of every handle: their finalisers deregister what they held
    pool = {}
    called = {}
    collectgarbage()
    collectgarbage()
    uv.run("nowait")
    sim.reset()
  end
end
pool = {}
collectgarbage()
collectgarbage()
uv.walk(function(h) if not h:is_closing() then h:close() end end)
uv.run("nowait")

local secs = (uv.hrtime() - t0) / 1e9
print(string.format("fuzz: seed %d, %d functions, %d calls in %.1f s, %d raised, "
  .. "%d errors without a message, %d raised after an SDK call",
  seed, #targets, stats.calls, secs, stats.errors, stats.bad_errors, stats.sdk_after_error))
print(string.format("fuzz: %d passed, %d failed", stats.calls - #failures, #failures))
-- An error exits 1; a normal end lets gwhost close the loop and the state as usual.
if #failures > 0 then error(string.format("fuzz: %d failures (seed %d)", #failures, seed), 0) end
