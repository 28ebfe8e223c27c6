-- busframe on real SocketCAN interfaces. Needs root and a kernel with can-raw, vcan and
-- vxcan (tests.cmake runs it inside the CAN virtual machine). A vxcan pair stands for a bus
-- with another node on it: what one end sends arrives at the other, whatever the sender's
-- loopback setting, while sockets on the same end see each other's frames only through
-- the loopback that open switches off.
local ffi = require "ffi"
local uv = require "luv"
local loop = require "loop"
local busframe = require "busframe"

ffi.cdef [[ int fcntl(int fd, int cmd, ...); ]]
local F_SETFL, O_NONBLOCK = 4, 0x800

local NEAR, FAR = "bf0", "busframe_peer15" -- the second name has the full 15 characters
-- Emulated: everything is slower than on real hardware.
local WAIT_MS = 30000

local function sh(cmd)
  local rc = os.execute(cmd)
  assert(rc == 0 or rc == true, cmd)
end

local function pack(...) return { n = select("#", ...), ... } end

local function open(name)
  local s = busframe.open(name)
  assert(s >= 0, "open " .. name)
  return s
end

local function nonblocking(s)
  assert(ffi.C.fcntl(s, F_SETFL, ffi.new("int", O_NONBLOCK)) == 0)
end

-- Waits for the next frame on s with a poll handle, as an application does; gives the
-- results of the read that found it.
local function receive(s)
  local got
  local poll = uv.new_poll(s)
  poll:start("r", function()
    local r = pack(busframe.read(s))
    if r[1] > 0 then
      got = r
      poll:stop()
    end
  end)
  loop.run_until(function() return got end, WAIT_MS)
  poll:close()
  assert(got, "no frame arrived")
  return got
end

local function nothing_queued(s)
  nonblocking(s)
  return busframe.read(s) == -1
end

local function sends(s, text)
  assert.are.equal(0, select("#", busframe.write(s, text)))
end

describe("busframe on SocketCAN", function()
  local near, opened

  setup(function()
    sh("ip link add " .. NEAR .. " type vxcan peer name " .. FAR)
    sh("ip link set " .. NEAR .. " up && ip link set " .. FAR .. " up")
  end)

  teardown(function() os.execute("ip link del " .. NEAR) end)

  before_each(function()
    opened = {}
    near = open(NEAR)
    opened[1] = near
  end)

  after_each(function()
    for _, s in ipairs(opened) do busframe.close(s) end
    -- run the close callbacks of the poll handles and timers now: a failing spec exits
    -- while closing the Lua state, and luv must not call into it then
    loop.turn()
  end)

  local function open_far()
    local s = open(FAR)
    opened[#opened + 1] = s
    return s
  end

  it("open gives a descriptor for an interface, and -1 and why for a name that names none", function()
    for _, name in ipairs { "vcan0", FAR } do
      local s = busframe.open(name)
      assert.is_true(s >= 0, name)
      busframe.close(s)
    end
    -- the first 15 characters of the 16-character name do name an interface
    for _, c in ipairs {
      { "nosuchcan0", "no interface 'nosuchcan0': No such device (ip link lists them)" },
      { FAR .. "x", "interface name '" .. FAR .. "x' is longer than 15 characters" },
      { string.rep("v", 300), "interface name '" .. string.rep("v", 300) .. "' is longer than 15 characters" },
      { "vcan0\0", "interface name holds a NUL character" },
      { "lo", "cannot bind to interface 'lo': No such device (is it a CAN interface?)" },
    } do
      assert.are.same({ n = 2, -1, c[2] }, pack(busframe.open(c[1])), c[1])
    end
  end)

  it("write sends standard, extended and remote frames that read receives on the other node", function()
    local far = open_far()
    local cases = {
      { "123#DEADBEEF", "123#DEADBEEF" },
      { "000#", "000#" },
      { "7ff#11.22.33", "7FF#112233" },
      { "12345678#0102030405060708", "12345678#0102030405060708" },
      { "00000001#", "00000001#" },
      { "123#R", "123#R" },
      { "1abcdef0#r", "1ABCDEF0#R" },
    }
    for _, c in ipairs(cases) do
      sends(near, c[1])
      assert.are.same({ n = 2, 16, c[2] }, receive(far), c[1])
    end
    sends(far, "321#CAFE")
    assert.are.same({ n = 2, 16, "321#CAFE" }, receive(near))
  end)

  it("a frame written through one socket is not looped back to another on the same interface", function()
    local neighbour = open(NEAR)
    opened[#opened + 1] = neighbour
    local far = open_far()
    sends(near, "111#01")
    assert.are.equal("111#01", receive(far)[2], "the frame went out on the bus")
    sends(far, "222#02")
    assert.are.equal("222#02", receive(neighbour)[2])
    assert.is_true(nothing_queued(neighbour))
  end)

  it("a filter passes frames that fit id and mask, its inverse those that do not", function()
    local cases = {
      { { id = 0x123, mask = 0x7FF }, "123#02" },
      { { id = 0x123, mask = 0x7FF, invert = true }, "124#01" },
      { { id = 0x123, mask = 0x7FF, invert = 1 }, "123#02" },
      { { id = 0x120, mask = 0x7F0 }, "124#01" },
    }
    for i, c in ipairs(cases) do
      local s = open_far()
      busframe.filter(s, { c[1] })
      sends(near, "124#01")
      sends(near, "123#02")
      sends(near, "321#00")
      assert.are.equal(c[2], receive(s)[2], "case " .. i)
    end
  end)

  it("filter(s), filter(s, {}) and a table without filter tables let nothing through", function()
    local silent = {}
    for i, args in ipairs { {}, { {} }, { { 5, "x", true } } } do
      silent[i] = open_far()
      assert.are.equal(0, select("#", busframe.filter(silent[i], unpack(args))))
    end
    local plain = open_far()
    sends(near, "123#01")
    -- every socket on the interface is offered a frame at the same time
    assert.are.equal("123#01", receive(plain)[2])
    for i, s in ipairs(silent) do assert.is_true(nothing_queued(s), "case " .. i) end
  end)

  it("a filter table without a numeric id or mask raises and installs nothing", function()
    local s = open_far()
    busframe.filter(s, { { id = 0x123, mask = 0x7FF } })
    local ok, err = pcall(busframe.filter, s, { { mask = 1 } })
    assert.are.same({ false, "id 1 must be a number" }, { ok, err })
    ok, err = pcall(busframe.filter, s, { 5, { id = 1 } })
    assert.are.same({ false, "mask 1 must be a number" }, { ok, err })
    sends(near, "124#01")
    sends(near, "123#02")
    assert.are.equal("123#02", receive(s)[2])
  end)

  it("installs the first 20 of 25 filters", function()
    local s = open_far()
    local filters = {}
    for i = 1, 25 do filters[i] = { id = 0x100 + i, mask = 0x7FF } end
    busframe.filter(s, filters)
    sends(near, "115#21")
    sends(near, "119#25")
    sends(near, "114#20")
    sends(near, "101#01")
    assert.are.equal("114#20", receive(s)[2])
    assert.are.equal("101#01", receive(s)[2])
  end)

  it("read on a non-blocking socket with nothing queued returns -1 alone", function()
    nonblocking(near)
    assert.are.same({ n = 1, -1 }, pack(busframe.read(near)))
  end)

  it("write on an interface that is down returns -1 and the reason", function()
    sh("ip link set " .. NEAR .. " down")
    finally(function() sh("ip link set " .. NEAR .. " up") end)
    assert.are.same({ n = 2, -1, "Network is down" }, pack(busframe.write(near, "123#01")))
  end)
end)
