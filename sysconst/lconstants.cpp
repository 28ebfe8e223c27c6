// The sysconst module: operating-system constants of the gateway's platform (Linux on
// ARM), as fixed values: the numbers are the target's, whatever the build machine has.
#include <lua.hpp>

namespace {

// Builds a Lua table of named subtables, one per group of constants, from static arrays of name
// and value pairs. luaopen_sysconst creates the outer table, has add_table fill and attach the
// groups one after another, and returns it to Lua. The arrays carry no length: add_table reads on
// until an entry whose name is null, so a new array needs that last entry too. No state is kept
// between calls, and opening the module again builds fresh tables.
struct Constant {
  const char *name;
  lua_Integer value;
};

const Constant net_constants[] = {
    {"AF_UNSPEC", 0},
    {"AF_INET", 2},
    {"AF_INET6", 10},
    {nullptr, 0},
};

const Constant file_constants[] = {
    {"O_RDONLY", 0},      {"O_WRONLY", 1},     {"O_RDWR", 2},       {"O_CREAT", 0100},
    {"O_EXCL", 0200},     {"O_NOCTTY", 0400},  {"O_TRUNC", 01000},  {"O_APPEND", 02000},
    {"O_SYNC", 010000},   {"S_IFMT", 0xF000},  {"S_IFREG", 0x8000}, {"S_IFDIR", 0x4000},
    {"S_IFCHR", 0x2000},  {"S_IFBLK", 0x6000}, {"S_IFIFO", 0x1000}, {"S_IFLNK", 0xA000},
    {"S_IFSOCK", 0xC000}, {"S_IRWXU", 0700},   {"S_IRUSR", 0400},   {"S_IWUSR", 0200},
    {"S_IXUSR", 0100},    {"S_IRWXG", 070},    {"S_IRGRP", 040},    {"S_IWGRP", 020},
    {"S_IXGRP", 010},     {"S_IRWXO", 7},      {"S_IROTH", 4},      {"S_IWOTH", 2},
    {"S_IXOTH", 1},       {nullptr, 0},
};

// Names may share a number, as EAGAIN and EWOULDBLOCK (11) or ENOTSUP and EOPNOTSUPP (95) do, so a
// number does not lead back to a single name.
const Constant error_constants[] = {
    {"E2BIG", 7},
    {"EACCES", 13},
    {"EADDRINUSE", 98},
    {"EADDRNOTAVAIL", 99},
    {"EAFNOSUPPORT", 97},
    {"EAGAIN", 11},
    {"EALREADY", 114},
    {"EBADF", 9},
    {"EBADMSG", 74},
    {"EBUSY", 16},
    {"ECANCELED", 125},
    {"ECHILD", 10},
    {"ECONNABORTED", 103},
    {"ECONNREFUSED", 111},
    {"ECONNRESET", 104},
    {"EDEADLK", 35},
    {"EDESTADDRREQ", 89},
    {"EDOM", 33},
    {"EDQUOT", 122},
    {"EEXIST", 17},
    {"EFAULT", 14},
    {"EFBIG", 27},
    {"EHOSTUNREACH", 113},
    {"EIDRM", 43},
    {"EILSEQ", 84},
    {"EINPROGRESS", 115},
    {"EINTR", 4},
    {"EINVAL", 22},
    {"EIO", 5},
    {"EISCONN", 106},
    {"EISDIR", 21},
    {"ELOOP", 40},
    {"EMFILE", 24},
    {"EMLINK", 31},
    {"EMSGSIZE", 90},
    {"EMULTIHOP", 72},
    {"ENAMETOOLONG", 36},
    {"ENETDOWN", 100},
    {"ENETRESET", 102},
    {"ENETUNREACH", 101},
    {"ENFILE", 23},
    {"ENOBUFS", 105},
    {"ENODATA", 61},
    {"ENODEV", 19},
    {"ENOENT", 2},
    {"ENOEXEC", 8},
    {"ENOLCK", 37},
    {"ENOLINK", 67},
    {"ENOMEM", 12},
    {"ENOMSG", 42},
    {"ENOPROTOOPT", 92},
    {"ENOSPC", 28},
    {"ENOSR", 63},
    {"ENOSTR", 60},
    {"ENOSYS", 38},
    {"ENOTCONN", 107},
    {"ENOTDIR", 20},
    {"ENOTEMPTY", 39},
    {"ENOTSOCK", 88},
    {"ENOTSUP", 95},
    {"ENOTTY", 25},
    {"ENXIO", 6},
    {"EOPNOTSUPP", 95},
    {"EOVERFLOW", 75},
    {"EPERM", 1},
    {"EPIPE", 32},
    {"EPROTO", 71},
    {"EPROTONOSUPPORT", 93},
    {"EPROTOTYPE", 91},
    {"ERANGE", 34},
    {"EROFS", 30},
    {"ESPIPE", 29},
    {"ESRCH", 3},
    {"ESTALE", 116},
    {"ETIME", 62},
    {"ETIMEDOUT", 110},
    {"ETXTBSY", 26},
    {"EWOULDBLOCK", 11},
    {"EXDEV", 18},
    {nullptr, 0},
};

const Constant sig_constants[] = {
    {"SIGHUP", 1},   {"SIGINT", 2},     {"SIGQUIT", 3},  {"SIGILL", 4},     {"SIGTRAP", 5},
    {"SIGABRT", 6},  {"SIGIOT", 6},     {"SIGBUS", 7},   {"SIGFPE", 8},     {"SIGKILL", 9},
    {"SIGUSR1", 10}, {"SIGSEGV", 11},   {"SIGUSR2", 12}, {"SIGPIPE", 13},   {"SIGALRM", 14},
    {"SIGTERM", 15}, {"SIGSTKFLT", 16}, {"SIGCHLD", 17}, {"SIGCONT", 18},   {"SIGSTOP", 19},
    {"SIGTSTP", 20}, {"SIGTTIN", 21},   {"SIGTTOU", 22}, {"SIGURG", 23},    {"SIGXCPU", 24},
    {"SIGXFSZ", 25}, {"SIGVTALRM", 26}, {"SIGPROF", 27}, {"SIGWINCH", 28},  {"SIGIO", 29},
    {"SIGPOLL", 29}, {"SIGPWR", 30},    {"SIGSYS", 31},  {"SIGUNUSED", 31}, {nullptr, 0},
};

// With nothing but the end entry, add_table makes an empty table, so looking up a name in it from
// Lua gives nil instead of an error.
const Constant no_constants[] = {{nullptr, 0}};

// Needs the parent table on top of the stack and leaves it there.
void add_table(lua_State *L, const char *key, const Constant *c) {
  // The end entry is not counted, so net_constants gives n = 3, the exact size to reserve.
  int n = 0;
  while (c[n].name) n++;
  lua_createtable(L, 0, n);
  for (; c->name; c++) {
    lua_pushinteger(L, c->value);
    lua_setfield(L, -2, c->name);
  }
  // The new table is on top and the parent just below it; this pops the new one.
  lua_setfield(L, -2, key);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int luaopen_sysconst(lua_State *L) {
  lua_createtable(L, 0, 6);
  add_table(L, "net", net_constants);
  add_table(L, "file", file_constants);
  add_table(L, "error", error_constants);
  add_table(L, "ws", no_constants);
  add_table(L, "sig", sig_constants);
  add_table(L, "ssl", no_constants);
  return 1;
}
