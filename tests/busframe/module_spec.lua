-- What busframe does without a CAN interface: the module table, the frame text both ways
-- through a pipe, and the failures of write and filter.
local ffi = require "ffi"
local busframe = require "busframe"

ffi.cdef [[
int pipe(int fds[2]);
int fcntl(int fd, int cmd, ...);
int close(int fd);
]]
local F_SETFL, O_NONBLOCK = 4, 0x800

local function pipe(nonblocking)
  local fds = ffi.new("int[2]")
  assert(ffi.C.pipe(fds) == 0)
  if nonblocking then assert(ffi.C.fcntl(fds[0], F_SETFL, ffi.new("int", O_NONBLOCK)) == 0) end
  return fds[0], fds[1]
end

local function pack(...) return { n = select("#", ...), ... } end

describe("busframe module", function()
  it("is the table of require, package.loaded and the global busframe, with five functions", function()
    assert.are.equal(busframe, _G.busframe)
    assert.are.equal(busframe, package.loaded.busframe)
    local names = {}
    for k, v in pairs(busframe) do
      assert.are.equal("function", type(v))
      names[#names + 1] = k
    end
    table.sort(names)
    assert.are.same({ "close", "filter", "open", "read", "write" }, names)
  end)

  it("write puts the frame text as a 16-byte frame and read gives 16 and its text", function()
    local r, w = pipe(true)
    local cases = {
      { "123#DEADBEEF", "123#DEADBEEF" },
      { "12345678#0102030405060708", "12345678#0102030405060708" },
      { "1ab#11.22.33", "1AB#112233" },
      { "123#r", "123#R" },
      { "20000004#00", "20000004#00" },
      { "FFF#", "7FF#" },
      { "000#0011223344556677EE", "000#0011223344556677" },
    }
    for _, c in ipairs(cases) do
      assert.are.equal(0, select("#", busframe.write(w, c[1])))
      assert.are.same({ n = 2, 16, c[2] }, pack(busframe.read(r)))
    end
    busframe.close(w)
    assert.are.same({ n = 1, 0 }, pack(busframe.read(r)), "end of file")
    busframe.close(r)
  end)

  it("write of a malformed text sends nothing and returns -1 and the reason", function()
    local r, w = pipe(true)
    for _, text in ipairs { "12#", "123#112", "123#11..22", "1234#", "", "123#11\0" .. "22", 42 } do
      assert.are.same({ n = 2, -1, "malformed frame text" }, pack(busframe.write(w, text)),
        tostring(text))
    end
    assert.are.same({ n = 1, -1 }, pack(busframe.read(r)), "nothing was written")
    assert.has_error(function() busframe.write(w, nil) end)
    assert.has_error(function() busframe.write(w, {}) end)
    assert.are.same({ n = 1, -1 }, pack(busframe.read(r)))
    busframe.close(r)
    busframe.close(w)
  end)

  it("write that the system refuses returns -1 and the system's reason", function()
    local r, w = pipe()
    busframe.close(r)
    busframe.close(w)
    assert.are.same({ n = 2, -1, "Bad file descriptor" }, pack(busframe.write(w, "123#11")))
    assert.are.same({ n = 2, -1, "Bad file descriptor" }, pack(busframe.write(-7.5, "123#11")))
    assert.are.same({ n = 1, -1 }, pack(busframe.read(w)))
  end)

  it("filter raises for a filter table without a numeric id or mask, counting filter tables", function()
    local cases = {
      { { { mask = 1 } }, "id 1 must be a number" },
      { { 5, { id = 1 } }, "mask 1 must be a number" },
      { { { id = 1, mask = 2 }, "x", { id = 3, mask = "m" } }, "mask 2 must be a number" },
      { { { id = 1, mask = 2 }, { id = true, mask = 1 } }, "id 2 must be a number" },
    }
    for _, c in ipairs(cases) do
      local ok, err = pcall(busframe.filter, -1, c[1])
      assert.is_false(ok)
      assert.are.equal(c[2], err)
    end
  end)

  it("filter looks at no more than 20 filter tables", function()
    local filters = {}
    for i = 1, 20 do filters[i] = { id = i, mask = 0x7FF } end
    filters[21] = { mask = 1 }
    assert.are.equal(0, select("#", busframe.filter(-1, filters)))
    assert.are.equal(0, select("#", busframe.filter(-1)))
    assert.has_error(function() busframe.filter("x") end)
  end)

  it("open raises for a name that is not a string and gives -1 and why for a name of no interface", function()
    assert.has_error(function() busframe.open() end)
    assert.has_error(function() busframe.open({}) end)
    assert.are.same({ n = 2, -1, "interface name '0123456789abcdef' is longer than 15 characters" },
      pack(busframe.open("0123456789abcdef")))
    assert.are.same({ n = 2, -1, "interface name holds a NUL character" }, pack(busframe.open("can0\0x")))
    -- this host may lack SocketCAN; the sockets spec sees the other reasons on a kernel with it
    local r = pack(busframe.open("nosuchcan9"))
    assert.equal(2, r.n)
    assert.equal(-1, r[1])
    assert.truthy(r[2] == "no interface 'nosuchcan9': No such device (ip link lists them)" or
      r[2]:find("^cannot create a CAN socket: .+ %(does the kernel have SocketCAN, modules can and can_raw%?%)$"), r[2])
  end)
end)
