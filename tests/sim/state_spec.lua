-- The state store: what one process sets, the next reads back; a reset in the "exit" mode
-- ends the process like a reboot; a store that cannot be used fails clearly.
local loop = require "loop"
local uv = require "luv"

local function tmpdir()
  local path = os.tmpname()
  os.remove(path)
  assert(os.execute(string.format("mkdir -m 755 %q", path)) == 0)
  return path
end

local function rmtree(path)
  os.execute(string.format("chmod -R u+w %q 2>/dev/null; rm -rf %q", path, path))
end

local function sh(cmd)
  local p = assert(io.popen(cmd .. " 2>&1"))
  local out = p:read("*a")
  p:close()
  return out
end

local function write(path, data)
  local f = assert(io.open(path, "wb"))
  f:write(data)
  f:close()
end

local function read(path)
  local f = io.open(path, "rb")
  if not f then return nil end
  local s = f:read("*a")
  f:close()
  return s
end

-- Runs code in a fresh gwhost on the store at path.
local function run(path, code)
  return loop.spawn(code, { RIRIV_SIM_STATE = path }, 120)
end

local big = {}
for i = 0, 4095 do big[#big + 1] = string.char(i % 251) end
big = table.concat(big)

-- An image the upgrade service takes: magic, version, payload length and CRC, payload.
local install = [[
local sdk, sim = require "sdkbind", require "ririv_sim"
local function le32(n)
  return string.char(n % 256, math.floor(n / 256) % 256, math.floor(n / 65536) % 256,
    math.floor(n / 16777216) % 256)
end
local payload = string.rep("firmware", 512)
local version = "9.9.9"
local image = "RVFW" .. version .. string.rep("\0", 16 - #version) .. le32(#payload)
  .. le32(sim.crc32(payload)) .. payload
local err, h = sdk.upgrade.start()
assert(not err, h)
assert(not sdk.upgrade.data(h, image))
assert(not sdk.upgrade.stop(h))
]]

local function slot_line()
  return [[
local parts = {}
for _, s in ipairs(select(2, sdk.getSlotList())) do
  if s.type == "firmware" then parts[#parts + 1] = s.version .. (s.active and "*" or "") end
end
print("slots " .. table.concat(parts, " "))
]]
end

describe("the state store", function()
  local dir
  before_each(function() dir = tmpdir() end)
  after_each(function() rmtree(dir) end)

  it("gives the next process what this one set, and a reset that exits activates the firmware", function()
    local path = dir .. "/gw.db"
    local rc, out, err = run(path, install .. string.format([[
local big = %q
assert(not sdk.kvpairSet("app", "blob", big))
assert(not sdk.kvpairSet("app", "gone", "x"))
assert(not sdk.kvpairDel("app", "gone"))
assert(not sdk.time.systemSetNTPServer("ntp.example.org"))
assert(not sdk.wlan.setSSID("wlan0", "Yard-7", 0))
assert(not sdk.wlan.setChannel("wlan0", 11))
assert(not sdk.wlan.setAuthParams("wlan0", { type = "WPA2 PSK", password = "s3cret-pass" }))
assert(not sdk.wwan.setAPN("wwan0", { apn = "iot.example", usr = "u", pwd = "p", auth = "chap" }))
assert(not sdk.sms.setSmsc("wwan0", "+15550100"))
assert(not sdk.wwan.switchSIM("sim2"))
assert(not sdk.provSetAutomatic(true))
assert(not sdk.hal.serialSetConfig("/dev/ttyS2", "rs485", "terminate"))
assert(not sdk.net.interfaceSetEnabled("eth1", false))
]], big) .. slot_line())
    assert.are.equal(0, rc, err)
    assert.matches("slots 5.3.0%* 9.9.9\n", out)

    local check = [[
local sdk = require "sdkbind"
local function show(...) print(table.concat({ ... }, "|")) end
local _, blob = sdk.kvpairGet("app", "blob")
show("blob", #blob, blob == ]] .. string.format("%q", big) .. [[ and "same" or "differs")
show("gone", tostring(sdk.kvpairGet("app", "gone")))
show("ntp", select(2, sdk.time.systemGetNTPServer()))
local _, ssid, flag = sdk.wlan.getSSID("wlan0")
show("ssid", ssid, tostring(flag), select(2, sdk.wlan.getChannel("wlan0")))
local _, auth = sdk.wlan.getAuthParams("wlan0")
show("auth", auth.type, auth.password)
show("apn", select(2, sdk.wwan.getAPN("wwan0")), select(2, sdk.sms.getSmsc("wwan0")))
show("sim", select(2, sdk.wwan.currentSIM()))
local _, eth1 = sdk.net.getInterface("eth1")
show("eth1", tostring(eth1.status.enabled))
]] .. slot_line()
    rc, out, err = run(path, check)
    assert.are.equal(0, rc, err)
    assert.are.equal(table.concat({
      "blob|4096|same", "gone|true", "ntp|ntp.example.org", "ssid|Yard-7|0|11",
      "auth|WPA2 PSK|s3cret-pass", "apn|iot.example|+15550100", "sim|sim2|sim2", "eth1|false",
      "slots 5.3.0* 9.9.9", "" }, "\n"), out)
    local serial = sh(string.format("sqlite3 %q \"SELECT value FROM settings WHERE area = 'hal' AND name = '/dev/ttyS2.mode'\"", path))
    assert.are.equal("2\n", serial)

    -- The reset answers, the application carries on to the loop, then the process ends
    -- although a timer would keep it running.
    rc, out, err = run(path, [[
local sdk, sim = require "sdkbind", require "ririv_sim"
sim.configure { reset = "exit" }
print("reset", sdk.resetSystem("spec"))
print("answered")
keep = require("luv").new_timer()
keep:start(10, 10, function() end)
]])
    assert.are.equal(75, rc, err)
    assert.are.equal("reset\tnil\nanswered\n", out)

    rc, out, err = run(path, "local sdk = require 'sdkbind'\n" .. slot_line())
    assert.are.equal(0, rc, err)
    assert.are.equal("slots 5.3.0 9.9.9*\n", out)
  end)

  it("holds an update that a listener heard when the process is killed right then", function()
    local path = dir .. "/gw.db"
    local rc, _, err = run(path, [[
local uv, sdk = require "luv", require "sdkbind"
keep = sdk.kvpairStartEvents("app", function() uv.kill(uv.os_getpid(), "sigkill") end)
assert(not sdk.kvpairSet("app", "heard", "yes"))
]])
    assert.are.equal(137, rc, err)
    local out
    rc, out, err = run(path, "print(require('sdkbind').kvpairGet('app', 'heard'))")
    assert.are.equal(0, rc, err)
    assert.are.equal("nil\tyes\n", out)
  end)

  it("fails a change it cannot store, and leaves the state as the store holds it", function()
    local path = dir .. "/gw.db"
    local rc, _, err = run(path, [[
local sdk = require "sdkbind"
assert(not sdk.kvpairSet("app", "k", "old"))
assert(not sdk.time.systemSetNTPServer("old.example.org"))
]])
    assert.are.equal(0, rc, err)
    -- Another connection holds the write lock for as long as the next process runs.
    local ffi = require "ffi"
    ffi.cdef [[
      typedef struct sqlite3 sqlite3;
      int sqlite3_open(const char *path, sqlite3 **db);
      int sqlite3_exec(sqlite3 *db, const char *sql, void *cb, void *arg, char **err);
      int sqlite3_close(sqlite3 *db);
    ]]
    local lib = ffi.load("libsqlite3.so.0")
    local db = ffi.new("sqlite3 *[1]")
    assert.are.equal(0, lib.sqlite3_open(path, db))
    assert.are.equal(0, lib.sqlite3_exec(db[0], "BEGIN IMMEDIATE; DELETE FROM kv", nil, nil, nil))
    local out
    rc, out, err = run(path, [[
local sdk = require "sdkbind"
print(sdk.kvpairSet("app", "k", "new"))
print(sdk.kvpairGet("app", "k"))
print(sdk.time.systemSetNTPServer("new.example.org"))
print(sdk.time.systemGetNTPServer())
]])
    lib.sqlite3_exec(db[0], "ROLLBACK", nil, nil, nil)
    lib.sqlite3_close(db[0])
    assert.are.equal(0, rc, err)
    assert.are.equal("true\tQM_STATUS_ERROR\nnil\told\ntrue\tQM_STATUS_ERROR\nnil\told.example.org\n", out)
    local line = "ririv: state store " .. path .. ": cannot store the change: database is locked\n"
    assert.are.equal(line .. line, err)
  end)

  it("writes what configure and reset change once it is open, and loads over what came before", function()
    local path = dir .. "/gw.db"
    local rc, _, err = run(path, [[
local sdk, sim = require "sdkbind", require "ririv_sim"
assert(not sdk.kvpairSet("app", "a", "1"))
sim.configure { kvpairs = { app = { b = "2" } } }
]])
    assert.are.equal(0, rc, err)
    assert.are.equal("app|b|2\n", sh(string.format("sqlite3 %q 'SELECT * FROM kv'", path)))
    -- A configure before the store opens gives way to what the store holds.
    local out
    rc, out, err = run(path, [[
local sdk, sim = require "sdkbind", require "ririv_sim"
sim.configure { kvpairs = { app = { c = "3" } } }
print(select(2, sdk.kvpairGet("app", "b")), sdk.kvpairGet("app", "c"))
sim.reset()
print(sdk.kvpairGet("app", "b"))
]])
    assert.are.equal(0, rc, err)
    assert.are.equal("2\ttrue\tQM_STATUS_RESOURCE_UNAVAILABLE\ntrue\tQM_STATUS_RESOURCE_UNAVAILABLE\n", out)
    assert.are.equal("", sh(string.format("sqlite3 %q 'SELECT * FROM kv'", path)))
  end)

  it("takes its path from configure as from the environment, and adopts an empty database", function()
    local path = dir .. "/empty.db"
    sh(string.format("sqlite3 %q 'PRAGMA user_version = 0; VACUUM'", path))
    local rc, _, err = loop.spawn(string.format([[
local sim = require "ririv_sim"
sim.configure { state = %q }
local sdk = require "sdkbind"
assert(not sdk.kvpairSet("app", "k", "v"))
local ok, e = pcall(sim.configure, { state = %q })
print(e)
]], path, dir .. "/other.db"), {}, 60)
    assert.are.equal(0, rc, err)
    assert.are.equal("1\n", sh(string.format("sqlite3 %q 'PRAGMA user_version'", path)))
    assert.are.equal("app|k|v\n", sh(string.format("sqlite3 %q 'SELECT * FROM kv'", path)))
  end)

  describe("that cannot be used", function()
    -- Each case: how to make the store, the status of the first call, the reason on stderr.
    local cases = {
      { "a file that is not a store", function(p) write(p, string.rep("not a database\n", 20)) end,
        "QM_STATUS_ERROR", "not a state store %(file is not a database%)" },
      { "another program's SQLite database", function(p) sh(string.format("sqlite3 %q 'CREATE TABLE t(a)'", p)) end,
        "QM_STATUS_ERROR", "not a state store %(an SQLite database of something else%)" },
      { "a store of a newer format", function(p)
          assert(run(p, "require('sdkbind').kvpairSet('a', 'b', 'c')") == 0)
          sh(string.format("sqlite3 %q 'PRAGMA user_version = 7'", p))
        end,
        "QM_STATUS_ERROR", "format version 7 is newer than this simulator's %(1%)" },
      { "a missing folder", function() end, "QM_STATUS_RESOURCE_UNAVAILABLE", "folder .* does not exist",
        "/missing/gw.db" },
    }
    for _, c in ipairs(cases) do
      local what, make, status, reason, sub = c[1], c[2], c[3], c[4], c[5]
      it("fails on " .. what .. ", leaving the file as it was", function()
        local path = dir .. (sub or "/gw.db")
        make(path)
        local before = read(path)
        local rc, out, err = run(path, [[
local sdk = require "sdkbind"
print(sdk.kvpairGet("app", "k"))
print(sdk.kvpairSet("app", "k", "v"))
]])
        assert.are.equal(0, rc, err)
        assert.are.equal(string.format("true\t%s\ntrue\t%s\n", status, status), out)
        assert.matches("^ririv: state store " .. path:gsub("%p", "%%%0") .. ": " .. reason .. "\n$", err)
        assert.are.equal(before, read(path))
      end)
    end

    it("fails in a read-only folder", function()
      local ro = dir .. "/ro"
      assert(os.execute(string.format("mkdir -m 555 %q", ro)) == 0)
      -- The superuser writes anywhere: the process runs as nobody then.
      local as = sh("id -u") == "0\n" and "setpriv --reuid=65534 --regid=65534 --clear-groups " or ""
      local script = dir .. "/ro.lua"
      write(script, "print(require('sdkbind').wlan.setChannel('wlan0', 3))\n")
      local out = sh(string.format("RIRIV_SIM_STATE=%q timeout 60 %s%s %q", ro .. "/gw.db", as,
        loop.host_command(), script))
      assert.matches("ririv: state store " .. ro:gsub("%p", "%%%0") .. "/gw.db: folder "
        .. ro:gsub("%p", "%%%0") .. " is read%-only\n", out)
      assert.matches("true\tQM_STATUS_RESOURCE_UNAVAILABLE\n", out)
    end)

    it("fails while another live process holds it, and opens once that one has ended", function()
      local path = dir .. "/gw.db"
      local script = dir .. "/holder.lua"
      -- The holder keeps the store until its standard input closes.
      write(script, string.format("require('ririv_sim').configure { state = %q }\n", path) .. [[
local uv, sdk = require "luv", require "sdkbind"
assert(not sdk.kvpairSet("app", "k", "held"))
print("ready")
local input = uv.new_pipe(false)
input:open(0)
input:read_start(function(_, data) if not data then input:close() end end)
]])
      local stdin, stdout = uv.new_pipe(false), uv.new_pipe(false)
      local seen, exited = "", nil
      local cmd, args = loop.host_argv({ script })
      local child = uv.spawn(cmd, { args = args, stdio = { stdin, stdout, 2 } },
        function(code) exited = code end)
      stdout:read_start(function(_, data) if data then seen = seen .. data end end)
      assert.is_true(loop.run_until(function() return seen:find("ready") ~= nil end, 60000))
      local rc, out, err = run(path, "print(require('sdkbind').kvpairGet('app', 'k'))")
      assert.are.equal(0, rc, err)
      assert.are.equal("true\tQM_STATUS_RESOURCE_BUSY\n", out)
      assert.are.equal("ririv: state store " .. path .. ": in use by another process\n", err)
      stdin:close()
      assert.is_true(loop.run_until(function() return exited ~= nil end, 60000))
      stdout:close()
      child:close()
      assert.are.equal(0, exited)
      rc, out, err = run(path, "print(require('sdkbind').kvpairGet('app', 'k'))")
      assert.are.equal(0, rc, err)
      assert.are.equal("nil\theld\n", out)
    end)
  end)
end)
