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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#ifndef GW_LUV_VERSION
#define GW_LUV_VERSION "unknown"
#endif

namespace {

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

int report(lua_State *L, int status) {
  if (status != 0) {
    const char *msg = lua_tostring(L, -1);
    std::fprintf(stderr, "gwhost: %s\n", msg ? msg : "(error object is not a string)");
    std::fflush(stderr);
    lua_pop(L, 1);
  }
  return status;
}

int pcall_traced(lua_State *L, int nargs, int nres) {
  int base = lua_gettop(L) - nargs;
  lua_pushcfunction(L, traceback);
  lua_insert(L, base);
  int status = lua_pcall(L, nargs, nres, base);
  lua_remove(L, base);
  return status;
}

// The folder of the project's modules: ../lib beside the host's own binary.
std::string module_dir() {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  exe[n] = '\0';
  std::string dir(exe);
  dir.erase(dir.rfind('/'));
  return dir.substr(0, dir.rfind('/')) + "/lib";
}

// An existing LUA_CPATH keeps its entries first; the project's folder comes after them.
void set_module_path(lua_State *L) {
  std::string dir = module_dir();
  if (dir.empty()) return;
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "cpath");
  std::string cpath = lua_tostring(L, -1);
  lua_pop(L, 1);
  std::string ours = dir + "/?.so";
  cpath = std::getenv("LUA_CPATH") ? cpath + ";" + ours : ours + ";" + cpath;
  lua_pushstring(L, cpath.c_str());
  lua_setfield(L, -2, "cpath");
  lua_pop(L, 1);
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

int usage() {
  std::fprintf(stderr, "usage: gwhost script.lua [args...]\n       gwhost -v\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return usage();
  if (std::strcmp(argv[1], "-v") == 0) {
    std::printf("%s\nlibuv %s\nluv %s\n", LUAJIT_VERSION, uv_version_string(), GW_LUV_VERSION);
    return 0;
  }
  if (argv[1][0] == '-') return usage();

  lua_State *L = luaL_newstate();
  if (L == nullptr) {
    std::fprintf(stderr, "gwhost: cannot create the Lua state\n");
    return 1;
  }
  luaL_openlibs(L);
  set_module_path(L);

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

  set_args(L, argc, argv);
  int status = luaL_loadfile(L, argv[1]);
  if (status == 0) {
    for (int i = 2; i < argc; i++) lua_pushstring(L, argv[i]);
    status = pcall_traced(L, argc - 2, 0);
  }
  if (report(L, status)) {
    lua_close(L);
    return 1;
  }

  lua_getglobal(L, "package");
  lua_getfield(L, -1, "loaded");
  lua_getfield(L, -1, "luv");
  lua_getfield(L, -1, "run");
  lua_replace(L, -4);
  lua_pop(L, 2);
  lua_pushstring(L, "default");
  if (report(L, pcall_traced(L, 1, 0))) {
    lua_close(L);
    return 1;
  }
  lua_close(L);
  return 0;
}
