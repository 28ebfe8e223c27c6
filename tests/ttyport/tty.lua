-- Pseudo-terminals and termios through LuaJIT's FFI, and the control side of the modem-line
-- interposer (interposer/modemline.c) that the ttyport specs preload into gwhost.
local ffi = require "ffi"
local bit = require "bit"

ffi.cdef [[
typedef unsigned char cc_t;
typedef unsigned int speed_t;
typedef unsigned int tcflag_t;
struct termios {
  tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
  cc_t c_line;
  cc_t c_cc[32];
  speed_t c_ispeed, c_ospeed;
};
int tcgetattr(int fd, struct termios *t);
int tcsetattr(int fd, int action, const struct termios *t);
speed_t cfgetispeed(const struct termios *t);
speed_t cfgetospeed(const struct termios *t);
int posix_openpt(int flags);
int grantpt(int fd);
int unlockpt(int fd);
char *ptsname(int fd);
int open(const char *path, int flags, ...);
int close(int fd);
long write(int fd, const void *buf, unsigned long n);
long read(int fd, void *buf, unsigned long n);
int pipe(int fds[2]);
int ioctl(int fd, unsigned long request, ...);
char *strerror(int err);

int modemline_attach(int fd, int word);
void modemline_detach(int fd);
int modemline_set(int fd, int word);
int modemline_get(int fd);
long modemline_count(int fd, int which);
int modemline_fail(int fd, unsigned long request, int err, int count);
int modemline_written_termios(int fd, struct termios *out);
]]

local C = ffi.C
local M = {}

M.O_RDWR, M.O_NOCTTY, M.O_NONBLOCK = 2, 0x100, 0x800
M.EBADF, M.ENOTTY, M.EIO, M.EPERM = 9, 25, 5, 1
M.TIOCMGET, M.TIOCMSET, M.TCSETS = 0x5415, 0x5418, 0x5402
M.DTR, M.RTS, M.CTS, M.CAR, M.RNG, M.DSR = 0x002, 0x004, 0x020, 0x040, 0x080, 0x100
-- termios bits (Linux)
M.CSIZE, M.CS5, M.CS6, M.CS7, M.CS8 = 0x30, 0x00, 0x10, 0x20, 0x30
M.CSTOPB, M.CREAD, M.PARENB, M.PARODD, M.CLOCAL = 0x40, 0x80, 0x100, 0x200, 0x800
M.CMSPAR, M.CRTSCTS = 0x40000000, 0x80000000
M.IGNBRK, M.BRKINT, M.IGNPAR, M.PARMRK, M.INPCK = 0x1, 0x2, 0x4, 0x8, 0x10
M.IXON, M.IXANY, M.IXOFF, M.ICRNL = 0x400, 0x800, 0x1000, 0x100
M.OPOST = 0x1
M.ECHO, M.ICANON, M.ISIG = 0x8, 0x2, 0x1
M.VTIME, M.VMIN = 5, 6

function M.strerror(err) return ffi.string(C.strerror(err)) end

-- All values a call gave, trailing nils included (n counts them).
function M.pack(...) return { n = select("#", ...), ... } end

-- The error f(...) raises, without the caller's position, which LuaJIT adds to argument errors.
function M.errmsg(f, ...)
  local ok, err = pcall(f, ...)
  assert(not ok, "expected an error")
  return (tostring(err):gsub("^[^:]*:%d+: ", ""))
end

-- Opens a pseudo-terminal; returns the master and slave descriptors. Both are closed again
-- by M.close_all (call it in after_each).
local opened = {}
function M.openpty()
  local m = C.posix_openpt(bit.bor(M.O_RDWR, M.O_NOCTTY))
  assert(m >= 0, "posix_openpt failed")
  assert(C.grantpt(m) == 0 and C.unlockpt(m) == 0, "grantpt/unlockpt failed")
  local s = C.open(C.ptsname(m), bit.bor(M.O_RDWR, M.O_NOCTTY))
  assert(s >= 0, "cannot open the pty slave")
  opened[#opened + 1] = m
  opened[#opened + 1] = s
  return m, s
end

-- A pseudo-terminal whose slave side takes its modem lines from the interposer, starting as
-- word (none by default); returns the slave and the master.
function M.line_pty(word)
  local m, s = M.openpty()
  M.lines.attach(s, word)
  return s, m
end

-- Closes fd now and keeps close_all from closing the number again (it may be reused).
function M.close(fd)
  for i, v in ipairs(opened) do
    if v == fd then table.remove(opened, i) break end
  end
  C.modemline_detach(fd)
  return C.close(fd)
end

function M.close_all()
  for _, fd in ipairs(opened) do
    C.modemline_detach(fd)
    C.close(fd)
  end
  opened = {}
end

-- A descriptor that is open but not a terminal (the read end of a pipe).
function M.pipe()
  local fds = ffi.new("int[2]")
  assert(C.pipe(fds) == 0)
  opened[#opened + 1] = fds[0]
  opened[#opened + 1] = fds[1]
  return fds[0], fds[1]
end

-- A descriptor number that is not open.
function M.closed_fd()
  local r, w = M.pipe()
  M.close(w)
  M.close(r)
  return r
end

-- Bytes waiting to be read on fd.
function M.pending(fd)
  local n = ffi.new("int[1]")
  assert(C.ioctl(fd, 0x541B --[[FIONREAD]], n) == 0)
  return n[0]
end

function M.write(fd, s) return tonumber(C.write(fd, s, #s)) end

local function totable(t)
  return {
    iflag = tonumber(t.c_iflag), oflag = tonumber(t.c_oflag),
    cflag = tonumber(t.c_cflag), lflag = tonumber(t.c_lflag),
    vmin = t.c_cc[M.VMIN], vtime = t.c_cc[M.VTIME],
    speed = tonumber(C.cfgetospeed(t)), ispeed = tonumber(C.cfgetispeed(t)),
    raw = t,
  }
end

-- The port's settings as the kernel keeps them.
function M.termios(fd)
  local t = ffi.new("struct termios")
  assert(C.tcgetattr(fd, t) == 0, "tcgetattr failed")
  return totable(t)
end

-- The last settings written to an attached descriptor, as the writer passed them (the pty
-- driver rewrites CSIZE and PARENB, so those bits are checked here).
function M.written(fd)
  local t = ffi.new("struct termios")
  if C.modemline_written_termios(fd, t) ~= 0 then return nil end
  return totable(t)
end

-- Puts the port into a known cooked state unlike anything setup writes.
function M.set_cooked(fd)
  local t = ffi.new("struct termios")
  assert(C.tcgetattr(fd, t) == 0)
  t.c_iflag = bit.bor(M.ICRNL, M.IXON)
  t.c_oflag = M.OPOST
  t.c_lflag = bit.bor(M.ECHO, M.ICANON, M.ISIG)
  t.c_cflag = bit.bor(0x0d --[[B9600]], M.CS8, M.CREAD, M.CSTOPB, M.PARODD)
  t.c_cc[M.VMIN], t.c_cc[M.VTIME] = 1, 7
  assert(C.tcsetattr(fd, 0, t) == 0)
end

M.interposed = pcall(function() return C.modemline_attach end)

-- The modem-line interposer, for descriptors that a spec names.
M.lines = {
  attach = function(fd, word) assert(C.modemline_attach(fd, word or 0) == 0) end,
  set = function(fd, word) assert(C.modemline_set(fd, word) == 0) end,
  get = function(fd) return C.modemline_get(fd) end,
  reads = function(fd) return tonumber(C.modemline_count(fd, 0)) end,
  writes = function(fd) return tonumber(C.modemline_count(fd, 1)) end,
  termios_writes = function(fd) return tonumber(C.modemline_count(fd, 2)) end,
  fail = function(fd, request, err, count) assert(C.modemline_fail(fd, request, err, count or 1) == 0) end,
}

return M
