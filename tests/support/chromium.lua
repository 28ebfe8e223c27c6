-- Headless Chromium driven through the DevTools protocol over its pipe (fds 3 and 4,
-- messages ended by NUL), so that a spec can fill in a form and read the page while the loop
-- turns: b = chromium.open(url); b:eval(js); b:screenshot(path); b:close().
local uv = require "luv"
local loop = require "loop"
local json = require "dkjson"

local M = {}

local function sh_quote(s) return "'" .. s:gsub("'", "'\\''") .. "'" end

local function tmpdir()
  local dir = os.tmpname()
  os.remove(dir)
  assert(uv.fs_mkdir(dir, tonumber("700", 8)))
  return dir
end

-- Whether a headless Chromium starts on this machine at all.
function M.works()
  local profile = tmpdir()
  local root = io.popen("id -u"):read("*l") == "0"
  local p = io.popen("timeout 60 chromium --headless --disable-gpu --no-first-run --user-data-dir=" ..
    sh_quote(profile) .. (root and " --no-sandbox" or "") .. " --dump-dom about:blank 2>/dev/null")
  local out = p:read("*a")
  p:close()
  os.execute("rm -rf " .. sh_quote(profile))
  return out:find("<html", 1, true) ~= nil
end

local Browser = {}
Browser.__index = Browser

function Browser:send(method, params, session)
  self.next_id = self.next_id + 1
  local id = self.next_id
  self.to:write(json.encode({ id = id, method = method, params = params,
    sessionId = session }) .. "\0")
  assert(loop.run_until(function() return self.answers[id] or self.exited end, 60000),
    "Chromium did not answer " .. method)
  local a = assert(self.answers[id], "Chromium ended")
  self.answers[id] = nil
  if a.error then error(method .. ": " .. json.encode(a.error), 2) end
  return a.result
end

-- The value of a JavaScript expression in the page (promises awaited).
function Browser:eval(expression)
  local r = self:send("Runtime.evaluate",
    { expression = expression, returnByValue = true, awaitPromise = true }, self.session)
  if r.exceptionDetails then error("page: " .. json.encode(r.exceptionDetails), 2) end
  return r.result.value
end

-- Turns the loop until the expression is truthy in the page; returns its last value.
function Browser:wait_for(expression, timeout_ms)
  local value
  loop.run_until_ticking(function()
    value = self:eval(expression)
    return value and value ~= "" and value ~= json.null
  end, timeout_ms or 30000, 100)
  return value
end

local function base64_decode(s)
  local alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
  local map = {}
  for i = 1, #alphabet do map[alphabet:byte(i)] = i - 1 end
  local out, bits, n = {}, 0, 0
  for i = 1, #s do
    local v = map[s:byte(i)]
    if v then
      bits = bits * 64 + v
      n = n + 6
      if n >= 8 then
        n = n - 8
        local b = math.floor(bits / 2 ^ n)
        out[#out + 1] = string.char(b)
        bits = bits - b * 2 ^ n
      end
    end
  end
  return table.concat(out)
end

function Browser:screenshot(path)
  local r = self:send("Page.captureScreenshot", { format = "png", captureBeyondViewport = true },
    self.session)
  local f = assert(io.open(path, "wb"))
  f:write(base64_decode(r.data))
  f:close()
end

function Browser:close()
  if not self.exited then
    pcall(self.send, self, "Browser.close")
    loop.run_until(function() return self.exited end, 20000)
  end
  if not self.exited then self.proc:kill("sigkill") end
  loop.run_until(function() return self.exited end, 20000)
  self.proc:close()
  self.to:close()
  self.from:close()
  os.execute("rm -rf " .. sh_quote(self.profile))
end

-- Starts Chromium and opens url in a new page of width x height pixels.
function M.open(url, width, height)
  local b = setmetatable({ next_id = 0, answers = {}, exited = false, profile = tmpdir() }, Browser)
  b.to, b.from = uv.new_pipe(), uv.new_pipe()
  local root = io.popen("id -u"):read("*l") == "0"
  local args = { "--headless", "--disable-gpu", "--no-first-run", "--user-data-dir=" .. b.profile,
    "--remote-debugging-pipe", "--hide-scrollbars",
    string.format("--window-size=%d,%d", width or 1400, height or 1000) }
  -- Chromium refuses to run as root inside its sandbox.
  if root then args[#args + 1] = "--no-sandbox" end
  args[#args + 1] = "about:blank"
  b.proc = uv.spawn("chromium", { args = args, stdio = { nil, nil, nil, b.to, b.from } },
    function() b.exited = true end)
  assert(b.proc, "chromium cannot start")
  local buf = ""
  b.from:read_start(function(_, data)
    if not data then return end
    buf = buf .. data
    while true do
      local msg, rest = buf:match("^([^%z]*)%z(.*)$")
      if not msg then break end
      buf = rest
      local m = json.decode(msg)
      if m and m.id then b.answers[m.id] = m end
    end
  end)
  local target = b:send("Target.createTarget", { url = "about:blank" })
  b.session = b:send("Target.attachToTarget", { targetId = target.targetId, flatten = true }).sessionId
  b:send("Page.enable", nil, b.session)
  b:send("Page.navigate", { url = url }, b.session)
  return b
end

return M
