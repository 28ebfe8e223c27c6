-- Connections held against the web UI from a process of their own, so that the server's
-- process spends its descriptors on its own ends only. Run by gwhost:
--   ui_load.lua PORT N idle   N kept-alive connections, each answered once, then held
--   ui_load.lua PORT N slow   N connections that send a request line and then one header
--                             line every 500 ms, never ending the head
-- Prints "ready N" once all are in (idle: answered; slow: request line sent), then
-- "closed K answers A" whenever the count of connections the server ended, and of those
-- that got an HTTP answer first, changes. Ends when its stdin closes, closing everything so
-- that the host closes its state as usual (nothing left for a leak checker).
local uv = require "luv"

local port, n, mode = tonumber(arg[1]), tonumber(arg[2]), arg[3]
local conns, ready, closed, answers = {}, 0, 0, 0
local request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"

local function report() io.stdout:write("closed ", closed, " answers ", answers, "\n") io.stdout:flush() end

local function open(i)
  local c = uv.new_tcp()
  local got = ""
  conns[i] = c
  c:connect("127.0.0.1", port, function(err)
    if err then
      io.stderr:write("connect: ", err, "\n")
      os.exit(2)
    end
    c:read_start(function(_, d)
      if d then
        got = got .. d
        if mode == "idle" and got:find("\r\n\r\n", 1, true) and not conns[-i] then
          conns[-i] = true
          ready = ready + 1
          if ready == n then io.stdout:write("ready ", n, "\n") io.stdout:flush() end
        end
      else
        closed = closed + 1
        if got:find("^HTTP/1%.1 %d%d%d") then answers = answers + 1 end
        if not c:is_closing() then c:close() end
        report()
      end
    end)
    if mode == "idle" then
      c:write(request)
    else
      c:write("GET / HTTP/1.1\r\n")
      ready = ready + 1
      if ready == n then io.stdout:write("ready ", n, "\n") io.stdout:flush() end
    end
  end)
end

-- A few hundred at a time, so that the listen backlog never overflows.
local next_i = 1
local opener = uv.new_timer()
opener:start(0, 2, function()
  for _ = 1, 200 do
    if next_i > n then opener:stop() return end
    if next_i - ready > 400 then return end
    open(next_i)
    next_i = next_i + 1
  end
end)

local trickle
if mode == "slow" then
  local line = 0
  trickle = uv.new_timer()
  trickle:start(500, 500, function()
    line = line + 1
    for i = 1, n do
      local c = conns[i]
      if c and not c:is_closing() then c:write("X-Slow-" .. line .. ": 1\r\n") end
    end
  end)
end

local stdin = uv.new_pipe()
stdin:open(0)
stdin:read_start(function(_, d)
  if d then return end
  stdin:close()
  if not opener:is_closing() then opener:close() end
  if trickle then trickle:close() end
  for i = 1, n do
    local c = conns[i]
    if c and not c:is_closing() then c:close() end
  end
end)
