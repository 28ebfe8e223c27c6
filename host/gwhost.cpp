// gwhost: a small host for gateway applications, as the gateway's runtime is one:
// LuaJIT with luv preloaded and one libuv loop. It runs a script, then the loop until
// nothing is active, then closes the Lua state so that modules tear down.
#include <lua.hpp>
#include <luajit.h>
extern "C" {
#include <luv/luv.h>
}
#include <uv.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <poll.h>
#include <unistd.h>

#include "gwcommon.hpp"

#ifndef GW_LUV_VERSION
#define GW_LUV_VERSION "unknown"
#endif
#ifndef GW_VERSION
#define GW_VERSION "unknown"
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' runtime guesses the bounds of a dynamically loaded module's thread-local
// block from the 16 bytes before it when the block starts 16 bytes into a page; in a block
// from its own allocator those bytes are its chunk header. Rarely (where the block lands),
// the leak check at exit then scans from a small address and crashes, or ThreadSanitizer
// resets the shadow of a wrong range. The modules' thread-locals keep nothing alive alone
// and their threads are joined before the check: they need no tracking. ASAN_OPTIONS and
// TSAN_OPTIONS still override this.
#if defined(__SANITIZE_ADDRESS__)
extern "C" __attribute__((visibility("default"), used)) const char *__asan_default_options() {
  return "intercept_tls_get_addr=0";
}
#else
extern "C" __attribute__((visibility("default"), used)) const char *__tsan_default_options() {
  return "intercept_tls_get_addr=0";
}
#endif
#endif

namespace {

// Every report of an error that ends the host starts so, from the script or a callback.
constexpr const char *kReport = "Uncaught Error: ";

lua_State *main_state;
uv_signal_t sig_int, sig_term;
gw::Walkable walk_int, walk_term;  // what uv.walk sees of them
// Set by a signal or by the script's os.exit; the first request gives the exit status.
bool stopping;
int stop_code;
int stop_signal;  // the signal that asked the host to stop, or 0
bool closing;     // the state is being closed
bool last_turn;   // the turn that finishes closes before the state closes: no Lua runs
int traceback_ref = LUA_NOREF;  // the message handler, made once: callbacks run per event

int traceback(lua_State *L) {
  const char *msg = lua_tostring(L, 1);
  if (msg == nullptr) {
    if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING) return 1;
    msg = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
  }
  lua_getglobal(L, "debug");
  lua_getfield(L, -1, "traceback");
  lua_pushstring(L, msg);
  lua_pushinteger(L, 2);
  lua_call(L, 2, 1);
  return 1;
}

void print_report(lua_State *L) {
  const char *msg = lua_tostring(L, -1);
  std::fprintf(stderr, "%s%s\n", kReport, msg ? msg : "(error object is not a string)");
  std::fflush(stderr);
}

int report(lua_State *L, int status) {
  if (status != 0) {
    // An error raised because the host was asked to stop is no error of the script.
    if (!stopping) print_report(L);
    lua_pop(L, 1);
  }
  return status;
}

void push_traceback(lua_State *L) {
  if (traceback_ref == LUA_NOREF) {
    lua_pushcfunction(L, traceback);
    traceback_ref = luaL_ref(L, LUA_REGISTRYINDEX);
  }
  lua_rawgeti(L, LUA_REGISTRYINDEX, traceback_ref);
}

int pcall_traced(lua_State *L, int nargs, int nres) {
  int base = lua_gettop(L) - nargs;
  push_traceback(L);
  lua_insert(L, base);
  int status = lua_pcall(L, nargs, nres, base);
  lua_remove(L, base);
  return status;
}

// Raised into whatever Lua code runs next, so that a script turning the loop itself
// returns to the host too.
void stop_hook(lua_State *L, lua_Debug *) {
  lua_sethook(L, nullptr, 0, 0);
  if (stop_signal) luaL_error(L, "interrupted by signal %d", stop_signal);
  luaL_error(L, "exiting with status %d", stop_code);
}

// The last turn runs no Lua: callbacks a module protects itself (its own pcall) fail at once.
void last_turn_hook(lua_State *L, lua_Debug *) { luaL_error(L, "the state is closing"); }

// Stops the loop and unwinds whatever Lua code runs, up to the host, which then closes the
// state: closing it here could free memory that a module's delivery below is using.
void request_stop(uv_loop_t *loop, int code) {
  if (!stopping) {
    stopping = true;
    stop_code = code;
  }
  uv_stop(loop);
  if (!closing) lua_sethook(main_state, stop_hook, LUA_MASKCALL | LUA_MASKRET | LUA_MASKCOUNT, 1);
}

// os.exit([code [, close]]): code as in Lua (true or none 0, false 1, or a number). The
// state is closed unless close is false, as the host closes it on any other way out.
int host_exit(lua_State *L) {
  int code;
  if (lua_type(L, 1) == LUA_TBOOLEAN)
    code = lua_toboolean(L, 1) ? EXIT_SUCCESS : EXIT_FAILURE;
  else
    code = static_cast<int>(luaL_optinteger(L, 1, EXIT_SUCCESS));
  if (lua_type(L, 2) == LUA_TBOOLEAN && !lua_toboolean(L, 2)) {
    std::fflush(nullptr);
    std::exit(code);
  }
  request_stop(luv_loop(L), code);
  return luaL_error(L, "exiting with status %d", code);
}

// The host's policy for errors in callbacks run by the loop (luv's own and the modules'):
// the same report as a script error, then the host ends with the same code. The state is
// left open: its owner is somewhere below on this stack, inside the loop.
int callback_pcall(lua_State *L, int nargs, int nres, int flags) {
  int base = lua_gettop(L) - nargs;
  if (last_turn) {
    // The last turn before the state closes only finishes what is closing: no Lua runs.
    lua_settop(L, base - 1);
    if (nres == LUA_MULTRET) return 0;
    for (int i = 0; i < nres; i++) lua_pushnil(L);
    return nres;
  }
  int handler = 0;
  if ((flags & (LUVF_CALLBACK_NOTRACEBACK | LUVF_CALLBACK_NOERRMSG)) == 0) {
    push_traceback(L);
    lua_insert(L, base);
    handler = base;
  }
  int status = lua_pcall(L, nargs, nres, handler);
  if (handler) lua_remove(L, handler);
  if (status == 0) return nres == LUA_MULTRET ? lua_gettop(L) - base + 1 : nres;
  if (stopping) {
    // Stopping: callbacks still due in this turn of the loop are cut short quietly, and
    // the next Lua code is interrupted again until control is back with the host.
    lua_pop(L, 1);
    lua_sethook(main_state, stop_hook, LUA_MASKCALL | LUA_MASKRET | LUA_MASKCOUNT, 1);
    return -status;
  }
  if ((flags & LUVF_CALLBACK_NOERRMSG) == 0) print_report(L);
  if ((flags & LUVF_CALLBACK_NOEXIT) == 0) {
    std::fflush(nullptr);
    // No exit handlers: SDK threads may still be running against static state.
    _exit(1);
  }
  lua_pop(L, 1);
  return -status;
}

void on_signal(uv_signal_t *h, int signum) {
  if (!stopping) stop_signal = signum;
  request_stop(h->loop, 128 + signum);
}

// ThreadSanitizer (as shipped with GCC 12) makes a thread's signal state at the thread's
// first blocking call, without guarding against a signal that arrives meanwhile: that
// signal is queued in a state that is then overwritten, so it is lost and the host never
// ends. A poll that returns at once makes the loop thread's state before any signal can
// reach a handler.
void prepare_signal_delivery() {
#if defined(__SANITIZE_THREAD__)
  poll(nullptr, 0, 0);
#endif
}

// The handlers do not keep the loop alive, are left alone by a script's uv.walk, and are
// closed before the state closes so that luv's teardown never meets them.
void watch_signals(lua_State *L, uv_loop_t *loop) {
  prepare_signal_delivery();
  gw::walk_prepare(L);
  uv_signal_init(loop, &sig_int);
  uv_signal_init(loop, &sig_term);
  gw::make_walkable(L, reinterpret_cast<uv_handle_t *>(&sig_int), &walk_int);
  gw::make_walkable(L, reinterpret_cast<uv_handle_t *>(&sig_term), &walk_term);
  uv_signal_start(&sig_int, on_signal, SIGINT);
  uv_signal_start(&sig_term, on_signal, SIGTERM);
  uv_unref(reinterpret_cast<uv_handle_t *>(&sig_int));
  uv_unref(reinterpret_cast<uv_handle_t *>(&sig_term));
}

void unwatch_signals() {
  uv_close(reinterpret_cast<uv_handle_t *>(&sig_int), nullptr);
  uv_close(reinterpret_cast<uv_handle_t *>(&sig_term), nullptr);
}

// Closes the state (modules tear down) and gives the exit code: 128 + the signal when one
// asked the host to stop.
int finish(lua_State *L, int code) {
  lua_sethook(L, nullptr, 0, 0);
  unwatch_signals();
  closing = true;
  // A handle closed by the script whose close is still due would be freed by its finaliser
  // while still on the loop's lists (a script that closes handles and then ends with an
  // error or os.exit, before the loop turned): one turn finishes those closes first. A stop
  // still asked for (os.exit, a signal) ends the first run before it turns, and is spent.
  last_turn = true;
  lua_sethook(L, last_turn_hook, LUA_MASKCALL, 0);
  uv_run(luv_loop(L), UV_RUN_NOWAIT);
  uv_run(luv_loop(L), UV_RUN_NOWAIT);
  lua_sethook(L, nullptr, 0, 0);
  last_turn = false;
  lua_close(L);
  std::fflush(nullptr);
  return stopping ? stop_code : code;
}

// The folder above the host's own binary: a build folder, an installed tree or a rocks tree.
std::string tree_path() {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  exe[n] = '\0';
  std::string dir(exe);
  dir.erase(dir.rfind('/'));
  return dir.substr(0, dir.rfind('/'));
}

// Set in the host's own environment before any state opens its libraries, so that every
// state (luv threads' too) finds the modules. An existing value keeps its entries first; one
// that names ours already (a gwhost started by another) is left as it is.
void add_env_path(const char *env, const std::string &ours) {
  const char *old = std::getenv(env);
  if (old && std::strstr(old, ours.c_str())) return;
  std::string path = old ? std::string(old) + ";" + ours : ours + ";;";
  setenv(env, path.c_str(), 1);
}

// The native modules in ../lib (a build folder), then ../lib/lua/5.1 (an installed or rocks
// tree); the Lua modules (sdkcheck, gwtest's helpers, a rock's own) in ../share/lua/5.1.
void set_module_path() {
  std::string tree = tree_path();
  if (tree.empty()) return;
  add_env_path("LUA_CPATH", tree + "/lib/?.so;" + tree + "/lib/lua/5.1/?.so");
  std::string share = tree + "/share/lua/5.1";
  add_env_path("LUA_PATH", share + "/?.lua;" + share + "/?/init.lua");
}

// arg as luajit sets it: arg[0] the script, arg[1..] its arguments, arg[-1] the host.
void set_args(lua_State *L, int argc, char **argv) {
  lua_createtable(L, argc - 2, 2);
  for (int i = 0; i < argc; i++) {
    lua_pushstring(L, argv[i]);
    lua_rawseti(L, -2, i - 1);
  }
  lua_setglobal(L, "arg");
}

constexpr const char *kUsage =
    "usage: gwhost script.lua [args...]\n"
    "       gwhost --version | -v\n"
    "       gwhost --help | -h\n";

constexpr const char *kHelp =
    "Runs a Lua application as the gateway's runtime does: LuaJIT with luv, one libuv loop.\n"
    "The script runs first, then the loop until nothing is active; then the Lua state closes\n"
    "so that the modules tear down.\n"
    "\n"
    "  script.lua   the application; arg[0] is its path, arg[1..] and ... its arguments\n"
    "  --version    the versions of gwhost, LuaJIT, libuv and luv\n"
    "  --help       this text\n"
    "\n"
    "Modules are found on LUA_CPATH (kept first), then in ../lib and ../lib/lua/5.1 beside\n"
    "the gwhost binary; Lua modules on LUA_PATH (kept first), then in ../share/lua/5.1.\n"
    "\n"
    "Exit status: 0 when the loop ran out of work; 1 after an error in the script or in a\n"
    "callback (message and traceback on stderr); 130 on SIGINT and 143 on SIGTERM, after the\n"
    "loop stopped and the state closed; 2 for a wrong command line. os.exit(code) also\n"
    "stops the loop and closes the state first, unless called as os.exit(code, false).\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return usage();
  if (std::strcmp(argv[1], "-v") == 0 || std::strcmp(argv[1], "--version") == 0) {
    std::printf("gwhost %s\n%s\nlibuv %s\nluv %s\n", GW_VERSION, LUAJIT_VERSION,
                uv_version_string(), GW_LUV_VERSION);
    return 0;
  }
  if (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
    std::printf("%s\n%s", kUsage, kHelp);
    return 0;
  }
  if (argv[1][0] == '-') return usage();
  // A log read through a pipe shows each line as it is written.
  setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

  set_module_path();
  lua_State *L = luaL_newstate();
  if (L == nullptr) {
    std::fprintf(stderr, "gwhost: cannot create the Lua state\n");
    return 1;
  }
  main_state = L;
  luaL_openlibs(L);

  // luv is loaded up front so that its loop exists before any module asks for it.
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "preload");
  lua_pushcfunction(L, luaopen_luv);
  lua_setfield(L, -2, "luv");
  lua_pop(L, 2);
  lua_getglobal(L, "require");
  lua_pushstring(L, "luv");
  if (report(L, pcall_traced(L, 1, 1))) return 1;
  lua_pop(L, 1);
  luv_set_callback(L, callback_pcall);
  watch_signals(L, luv_loop(L));
  lua_getglobal(L, "os");
  lua_pushcfunction(L, host_exit);
  lua_setfield(L, -2, "exit");
  lua_pop(L, 1);

  // The simulated gateway's console runs beside any application, even one that never
  // requires the control module itself.
  if (const char *console = std::getenv("RIRIV_SIM_CONSOLE"); console && *console) {
    lua_getglobal(L, "require");
    lua_pushstring(L, "ririv_sim");
    if (report(L, pcall_traced(L, 1, 0))) return finish(L, 1);
  }

  set_args(L, argc, argv);
  int status = luaL_loadfile(L, argv[1]);
  if (status == LUA_ERRFILE) {
    // A script that is not there is a wrong command line, not an error inside a script.
    const char *msg = lua_tostring(L, -1);
    const char *why = msg ? std::strstr(msg, ": ") : nullptr;
    std::fprintf(stderr, "gwhost: cannot open script %s%s\n", argv[1], why ? why : "");
    return finish(L, 1);
  }
  if (status == 0) {
    for (int i = 2; i < argc; i++) lua_pushstring(L, argv[i]);
    status = pcall_traced(L, argc - 2, 0);
  }
  if (report(L, status) || stopping) return finish(L, 1);

  lua_getglobal(L, "package");
  lua_getfield(L, -1, "loaded");
  lua_getfield(L, -1, "luv");
  lua_getfield(L, -1, "run");
  lua_replace(L, -4);
  lua_pop(L, 2);
  lua_pushstring(L, "default");
  if (report(L, pcall_traced(L, 1, 0))) return finish(L, 1);
  return finish(L, 0);
}
