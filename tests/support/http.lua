-- HTTP from another process, for specs of the web UI: curl runs while the loop turns, so the
-- Lua handlers that answer it keep running.
local uv = require "luv"

local M = {}

local function spawn(args, done)
  local out, err = {}, {}
  local stdout, stderr = uv.new_pipe(), uv.new_pipe()
  local pending = 3
  local code
  local function finish()
    pending = pending - 1
    if pending == 0 then done(code, table.concat(out), table.concat(err)) end
  end
  local proc
  proc = uv.spawn("curl", { args = args, stdio = { nil, stdout, stderr } }, function(c)
    code = c
    proc:close()
    finish()
  end)
  assert(proc, "curl cannot start")
  local function reader(pipe, into)
    pipe:read_start(function(_, data)
      if data then
        into[#into + 1] = data
      else
        pipe:close()
        finish()
      end
    end)
  end
  reader(stdout, out)
  reader(stderr, err)
end

-- Starts one request; returns r, filled in when curl ends: r.done, r.status (number, 0 when
-- there was no answer), r.body, r.type (Content-Type), r.headers (lower-case names).
-- opts: method, body, type (Content-Type of the body), cookies (a cookie jar file that is read
-- and written), timeout_s (default 20).
function M.request(url, opts)
  opts = opts or {}
  local r = { done = false }
  local args = { "-s", "-i", "--max-time", tostring(opts.timeout_s or 20) }
  if opts.method then
    args[#args + 1] = "-X"
    args[#args + 1] = opts.method
  end
  if opts.type then
    args[#args + 1] = "-H"
    args[#args + 1] = "Content-Type: " .. opts.type
  end
  if opts.body then
    args[#args + 1] = "--data-binary"
    args[#args + 1] = opts.body
  end
  if opts.cookies then
    for _, a in ipairs { "-b", opts.cookies, "-c", opts.cookies } do args[#args + 1] = a end
  end
  args[#args + 1] = url
  spawn(args, function(code, out)
    r.exit = code
    r.status = 0
    r.headers = {}
    local head, body = out:match("^(.-)\r\n\r\n(.*)$")
    if head then
      r.status = tonumber(head:match("^HTTP/1%.1 (%d+)")) or 0
      for name, value in head:gmatch("\r\n([^:\r\n]+): ([^\r\n]*)") do
        r.headers[name:lower()] = value
      end
      r.type = r.headers["content-type"]
      r.body = body
    end
    r.done = true
  end)
  return r
end

-- Many requests from one curl process at the same time (each one's body into its own file).
-- Returns r; when r.done, r.bodies[i] and r.codes[i] belong to urls[i].
function M.parallel(urls, timeout_s)
  local dir = os.tmpname()
  os.remove(dir)
  assert(uv.fs_mkdir(dir, tonumber("700", 8)))
  local args = { "-s", "--parallel", "--parallel-immediate", "--parallel-max", tostring(#urls),
                 "--max-time", tostring(timeout_s or 30), "-w", "%{http_code} %{url_effective}\n" }
  for i, url in ipairs(urls) do
    args[#args + 1] = "-o"
    args[#args + 1] = dir .. "/" .. i
    args[#args + 1] = url
  end
  local r = { done = false, bodies = {}, codes = {} }
  spawn(args, function(code, out)
    r.exit = code
    local by_url = {}
    for status, url in out:gmatch("(%d+) ([^\n]+)\n") do by_url[url] = tonumber(status) end
    for i, url in ipairs(urls) do
      r.codes[i] = by_url[url]
      local f = io.open(dir .. "/" .. i, "rb")
      if f then
        r.bodies[i] = f:read("*a")
        f:close()
        os.remove(dir .. "/" .. i)
      end
    end
    uv.fs_rmdir(dir)
    r.done = true
  end)
  return r
end

return M
