// The console: a small HTTP/JSON endpoint on loopback that drives the simulated gateway from
// outside the application, with the calls of ririv_sim by their own names.
//
//   RIRIV_SIM_CONSOLE=127.0.0.1:PORT (read when the module is loaded), or
//   sim.configure{ console = { port = n [, address = "127.0.0.1"] } }, console = false stops;
//   sim.console() gives { url, port, file } while it runs, else nil.
//
// A request is parsed and its token checked on a server thread, then handed to the loop
// thread, where the ririv_sim function of that name runs with the JSON arguments; the answer
// goes back to the server thread. The journal is read on the server threads directly.
#include "sim_console.hpp"
#include "sim_control.hpp"
#include "sim_lua.hpp"

#include "gwcommon.hpp"
#include "libsms.h"

#include <microhttpd.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

using json = nlohmann::json;

namespace simlua {
namespace {

// Registry key under which console_open keeps the module table; job_call looks functions up there,
// so an action needs no global name.
constexpr const char *module_key = "ririv_sim.console.module";
// Registry key of the userdata whose __gc runs anchor_gc. The value kept there is the userdata
// itself, not its metatable.
constexpr const char *anchor_mt = "ririv_sim.console";
constexpr const char *cookie_name = "gwsim_token";
// 1048576 bytes, the limit that the 413 answer in handle words as 1 MiB; change both together.
constexpr size_t max_body = 1 << 20;
// Bounds both directions: parse_args applies it to request bodies and lua_json to results.
constexpr int max_depth = 32;
constexpr int answer_wait_s = 30;
constexpr int keepalive_ms = 5000;

// One action waiting for the loop thread; shared, as a server thread that gave up waiting
// lets go of it before the loop does.
struct Job {
  std::string name;
  // A discarded value stands for an empty body, that is a call without arguments; a JSON null is
  // one nil argument.
  json args;
  // Set under Console::m after status and answer are filled in, so a waiter that sees it true may
  // read both.
  bool done = false;
  int status = 500;
  std::string answer;
};

struct Console;

// The wake-up handle lives apart from the console: its close callback comes after the
// console is gone.
struct Wake {
  // Must stay the first member: on_wake and free_wake cast the libuv handle pointer straight to
  // Wake.
  uv_async_t async;
  gw::Walkable walk;
  // Null once the console has stopped; a wake-up that still arrives then does nothing.
  Console *console;
};

// Made and deleted on the loop thread. Server threads reach it through the pointer given to
// MHD_start_daemon, so the token and the wake handle are set before the daemon starts, and the
// daemon is stopped before the deletion.
struct Console {
  lua_State *L = nullptr;  // the main state, whose loop runs the actions
  MHD_Daemon *daemon = nullptr;
  Wake *wake = nullptr;
  std::string token, url, file;
  int port = 0;
  // Guards the queue and the done flag of the jobs; stopping is also set under it.
  std::mutex m;
  std::condition_variable answered;
  std::deque<std::shared_ptr<Job>> queue;
  // Atomic because stream_read looks at it without taking the mutex.
  std::atomic<bool> stopping{false};
  unsigned generation = 0;
};

// The one console of the process. It has no lock: server threads use the pointer they were given
// instead of this one.
Console *g_console = nullptr;
unsigned g_generation = 0;
bool g_in_action = false;  // the loop thread runs an action that came through the console

// Whether the console of that generation still runs: an action may stop it (configure{
// console = false } sent through the console itself), and a new one may take its place.
bool still_running(unsigned generation) { return g_console && g_console->generation == generation; }

struct Endpoint {
  bool ipv6 = false;
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  std::string host;  // as written in URLs
};

// "HOST:PORT", "[::1]:PORT" or "PORT"; the host must be a loopback address.
bool parse_endpoint(const std::string &text, int port_default, Endpoint &e, std::string &err) {
  std::string host = "127.0.0.1", port;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos) return err = "'" + text + "' lacks its ']'", false;
    // For "[::1]:8080" close is 4, so the host is the 3 characters "::1" and the port is "8080".
    // With nothing after the bracket the port stays empty and port_default holds.
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return err = "'" + text + "' is not [address]:port", false;
      port = text.substr(close + 2);
    }
  } else if (size_t colon = text.rfind(':'); colon != std::string::npos) {
    // Splitting at the last colon means an IPv6 address needs its brackets: a bare "::1" would
    // become host ":" and port "1", and is refused below.
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  } else if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
    port = text;
  } else if (!text.empty()) {
    host = text;
  }
  long p = port_default;
  if (!port.empty()) {
    char *end = nullptr;
    errno = 0;
    p = std::strtol(port.c_str(), &end, 10);
    // strtol alone would take leading blanks or a sign, so the text must also be digits only. That
    // keeps p from being negative; "70000" parses but is over the range.
    if (errno || *end || port.find_first_not_of("0123456789") != std::string::npos || p > 65535)
      return err = "'" + port + "' is not a port (0 to 65535)", false;
  }
  // inet_pton reads numeric addresses only and resolves no names, so this one name is translated
  // by hand.
  if (host == "localhost") host = "127.0.0.1";
  if (inet_pton(AF_INET, host.c_str(), &e.v4.sin_addr) == 1) {
    if ((ntohl(e.v4.sin_addr.s_addr) >> 24) != 127)
      return err = "the console listens on loopback only, not on " + host, false;
    e.v4.sin_family = AF_INET;
    e.v4.sin_port = htons(static_cast<uint16_t>(p));
    e.host = host;
  } else if (inet_pton(AF_INET6, host.c_str(), &e.v6.sin6_addr) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&e.v6.sin6_addr))
      return err = "the console listens on loopback only, not on " + host, false;
    e.ipv6 = true;
    e.v6.sin6_family = AF_INET6;
    e.v6.sin6_port = htons(static_cast<uint16_t>(p));
    // A URL needs the brackets around an IPv6 address, or its colons would run into the port.
    e.host = "[" + host + "]";
  } else {
    return err = "'" + host + "' is not a loopback address", false;
  }
  return true;
}

bool make_token(std::string &token) {
  unsigned char raw[32];
  size_t got = 0;
  // getrandom may give fewer bytes than asked for or be interrupted by a signal, so the loop goes
  // on until all 32 are there.
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  static const char hex[] = "0123456789abcdef";
  token.clear();
  // Two digits a byte, high half first: 0xA7 becomes "a7", and the 32 bytes make 64 characters.
  // Plain hex needs no quoting in the cookie, the URL or the console file.
  for (unsigned char b : raw) {
    token += hex[b >> 4];
    token += hex[b & 15];
  }
  return true;
}

// Every byte is looked at whatever the first difference, so that the time taken tells
// nothing of how much of a guess was right.
bool token_matches(const Console &c, const char *given) {
  if (!given) return false;
  size_t n = std::strlen(given);
  if (n != c.token.size()) return false;
  unsigned char diff = 0;
  // Differing bits gather in diff, so a single mismatch at any place leaves it nonzero.
  for (size_t i = 0; i < n; i++) diff |= static_cast<unsigned char>(given[i] ^ c.token[i]);
  return diff == 0;
}

// $XDG_RUNTIME_DIR/gwsim, else /tmp/gwsim-UID: a folder of ours that nobody else can enter.
bool runtime_dir(std::string &dir, std::string &err) {
  const char *xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && *xdg == '/')
    dir = std::string(xdg) + "/gwsim";
  else
    dir = "/tmp/gwsim-" + std::to_string(getuid());
  // A folder left from an earlier run is no error here; the checks below decide whether it can be
  // used.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return err = "cannot make " + dir + ": " + std::strerror(errno), false;
  struct stat st;
  // lstat does not follow a symbolic link, so a link in the folder's place fails S_ISDIR. The mode
  // test refuses any right for group or others: 0755 & 077 leaves 055, 0700 leaves 0.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
      (st.st_mode & 077) != 0)
    return err = dir + " is not a folder of this user's alone (mode 0700)", false;
  return true;
}

// The file that tells gwsim where the console is: written whole under another name, then
// renamed, so that a reader never sees half of it.
bool write_console_file(Console &c, std::string &err) {
  std::string dir;
  if (!runtime_dir(dir, err)) return false;
  // The process id in the name lets several programs of one user each have a console. The name is
  // stored before the file exists; stop_console removes it on failure as well.
  c.file = dir + "/" + std::to_string(getpid()) + ".console";
  std::string tmp = c.file + ".new";
  // A leftover of an interrupted write would make O_EXCL fail below.
  unlink(tmp.c_str());
  // Mode 0600, as the token is written into the file.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return err = "cannot write " + tmp + ": " + std::strerror(errno), false;
  std::string text =
      "url " + c.url + "\ntoken " + c.token + "\npid " + std::to_string(getpid()) + "\n";
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close stands first in the condition so that it runs even when the write failed; its own error
  // counts as a failed write too.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), c.file.c_str()) != 0) {
    err = "cannot write " + c.file + ": " + std::strerror(errno);
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

// --- answers ------------------------------------------------------------------------------

MHD_Result send(MHD_Connection *conn, int status, const std::string &body, const char *type,
                const char *extra_name = nullptr, const char *extra_value = nullptr) {
  // The body is copied because MHD sends it after this function has returned, when the caller's
  // string may be gone.
  MHD_Response *r = MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()),
                                                    MHD_RESPMEM_MUST_COPY);
  if (!r) return MHD_NO;
  MHD_add_response_header(r, "Content-Type", type);
  MHD_add_response_header(r, "Cache-Control", "no-store");
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  if (extra_name) MHD_add_response_header(r, extra_name, extra_value);
  MHD_Result ret = MHD_queue_response(conn, static_cast<unsigned>(status), r);
  // Drops only the reference held here; a queued response lives on until the connection has sent
  // it.
  MHD_destroy_response(r);
  return ret;
}

MHD_Result send_json(MHD_Connection *conn, int status, const json &j) {
  // Lua strings and journal values can hold any bytes. With the replace handler, invalid UTF-8
  // comes out as U+FFFD, where the default handler would throw.
  return send(conn, status, j.dump(-1, ' ', false, json::error_handler_t::replace),
              "application/json");
}

MHD_Result send_error(MHD_Connection *conn, int status, const std::string &msg) {
  return send_json(conn, status, json{{"error", msg}});
}

// --- the journal --------------------------------------------------------------------------

std::string hex_of(const std::string &s) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : s) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// Valid UTF-8 without control characters but tab and line ends: text a person can read.
bool is_text(const std::string &s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) return false;
      i++;
      continue;
    }
    // The first byte tells how many continuation bytes follow: 0xC3 wants one, 0xE2 two, 0xF0
    // three. A stray continuation byte, 0xC0, 0xC1 or anything above 0xF4 gives 0 and is refused.
    size_t more = c >= 0xC2 && c <= 0xDF   ? 1
                  : c >= 0xE0 && c <= 0xEF ? 2
                  : c >= 0xF0 && c <= 0xF4 ? 3
                                           : 0;
    // The character must be complete within the string: with 0xE2 and one byte after it, n - i is
    // 2 and more is 2, so the text is refused before anything past its end is read.
    if (!more || n - i <= more) return false;
    for (size_t k = 1; k <= more; k++)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += more + 1;
  }
  return true;
}

json value_json(const sim::Value &v) {
  // Tested before the kind, so a secret record or list is masked as a whole and its fields are
  // never visited.
  if (v.secret) return "***";
  switch (v.kind) {
    case sim::Value::Nil: return nullptr;
    case sim::Value::Int: return v.i;
    case sim::Value::Bool: return v.i != 0;
    case sim::Value::Str:
      if (is_text(v.s)) return v.s;
      // Bytes that are not text travel as an object, so a reader can tell them from a string that
      // merely looks like hex.
      return json{{"bytes", hex_of(v.s)}};
    case sim::Value::Record: {
      json o = json::object();
      for (auto &[k, f] : v.fields) o[k] = value_json(f);
      return o;
    }
    case sim::Value::List: {
      json a = json::array();
      // A list keeps the order of its fields and drops their keys.
      for (auto &kv : v.fields) a.push_back(value_json(kv.second));
      return a;
    }
  }
  return nullptr;
}

json call_json(uint64_t seq, const sim::Call &c) {
  json args = json::array();
  for (auto &a : c.args) args.push_back(value_json(a));
  json entry{{"seq", seq}, {"name", c.name}, {"args", args}};
  // A message the application sends, as text: what a person watching the journal wants.
  if (c.name == "qm_sms_send" && c.args.size() == 3 && c.args[2].kind == sim::Value::Str) {
    sms_pdu_info info{};
    // The parser takes hex digits, so the raw bytes are converted first. If it fails, the entry
    // simply goes out without "sms".
    if (sms_pdu_parse(&info, hex_of(c.args[2].s).c_str()) == SMS_OK)
      entry["sms"] = json{{"to", info.sender},
                          {"text", info.text},
                          {"part", info.part_index},
                          {"parts", info.part_count}};
  }
  return entry;
}

json journal_json(uint64_t since, const std::string &only, uint64_t *next) {
  // A wait of 0 and no stop flag: this takes what the journal has now, while stream_read passes a
  // real wait.
  auto page = ctl::calls_since(since, 0, nullptr);
  json list = json::array();
  // Numbering starts at the page's own first entry, not at since, so seq matches the calls really
  // returned.
  uint64_t seq = page.first;
  for (auto &c : page.calls) {
    if (only.empty() || c.name == only) list.push_back(call_json(seq, c));
    // Counted for filtered entries as well. With first 5 and three calls of which one matches,
    // next is 8, and the following request does not see the other two again.
    seq++;
  }
  *next = seq;
  return list;
}

// The state of one open stream between calls of stream_read. It belongs to the MHD response, which
// frees it through stream_free.
struct Stream {
  Console *c;
  uint64_t next;
  std::string only;
  std::string buf;
  // How much of buf has been handed out; at buf.size() the next call fetches more.
  size_t off = 0;
};

// Blocks until there is something to send: entries, a keep-alive comment that also finds
// out a reader that has gone, or the end when the console stops.
ssize_t stream_read(void *cls, uint64_t, char *out, size_t max) {
  auto *s = static_cast<Stream *>(cls);
  // Repeats when a page held only calls that the name filter drops: buf is still empty then, so it
  // waits again from the advanced next.
  while (s->off >= s->buf.size()) {
    s->buf.clear();
    s->off = 0;
    if (s->c->stopping) return MHD_CONTENT_READER_END_OF_STREAM;
    auto page = ctl::calls_since(s->next, keepalive_ms, &s->c->stopping);
    // Read again after the wait, since the console may have begun to stop during it.
    if (s->c->stopping) return MHD_CONTENT_READER_END_OF_STREAM;
    if (page.calls.empty()) {
      // A line that starts with a colon is a comment in the event-stream format, so browsers
      // ignore it.
      s->buf = ": keep-alive\n\n";
      break;
    }
    uint64_t seq = page.first;
    for (auto &c : page.calls) {
      if (s->only.empty() || c.name == s->only)
        s->buf += "id: " + std::to_string(seq) + "\nevent: call\ndata: " +
                  call_json(seq, c).dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
      seq++;
    }
    s->next = seq;
  }
  // MHD may offer less room than is buffered: 2500 bytes with max 1000 go out as 1000, 1000 and
  // 500 over three calls.
  size_t n = std::min(max, s->buf.size() - s->off);
  std::memcpy(out, s->buf.data() + s->off, n);
  s->off += n;
  return static_cast<ssize_t>(n);
}

void stream_free(void *cls) { delete static_cast<Stream *>(cls); }

uint64_t query_u64(MHD_Connection *conn, const char *name, uint64_t def) {
  const char *v = MHD_lookup_connection_value(conn, MHD_GET_ARGUMENT_KIND, name);
  if (!v || !*v) return def;
  char *end = nullptr;
  unsigned long long n = std::strtoull(v, &end, 10);
  // A value with anything after its digits counts as absent: "12x" gives def, not 12.
  return *end ? def : static_cast<uint64_t>(n);
}

std::string query_str(MHD_Connection *conn, const char *name) {
  const char *v = MHD_lookup_connection_value(conn, MHD_GET_ARGUMENT_KIND, name);
  return v ? v : "";
}

MHD_Result serve_stream(Console &c, MHD_Connection *conn) {
  // Last-Event-ID: a browser that reconnects goes on after what it had.
  uint64_t since = query_u64(conn, "since", 0);
  if (const char *last = MHD_lookup_connection_value(conn, MHD_HEADER_KIND, "Last-Event-ID"))
    since = std::strtoull(last, nullptr, 10) + 1;
  auto *s = new Stream{&c, since, query_str(conn, "name"), {}, 0};
  MHD_Response *r =
      MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024, stream_read, s, stream_free);
  if (!r) {
    // Without a response nobody would call stream_free. Once the response exists it owns s, and
    // destroying it frees s even when queueing failed.
    delete s;
    return MHD_NO;
  }
  MHD_add_response_header(r, "Content-Type", "text/event-stream");
  MHD_add_response_header(r, "Cache-Control", "no-store");
  MHD_Result ret = MHD_queue_response(conn, MHD_HTTP_OK, r);
  MHD_destroy_response(r);
  return ret;
}

// --- actions on the loop thread -----------------------------------------------------------

struct Unrepresentable {
  // The rest of the sentence "gave ..., which JSON cannot carry" that job_call builds.
  std::string what;
};

json lua_json(lua_State *L, int idx, int depth) {
  switch (lua_type(L, idx)) {
    case LUA_TNIL: return nullptr;
    case LUA_TBOOLEAN: return lua_toboolean(L, idx) != 0;
    case LUA_TNUMBER: {
      double n = lua_tonumber(L, idx);
      // JSON has no infinity or NaN, so these become null.
      if (!std::isfinite(n)) return nullptr;
      // Below 2^53 a double holds every integer exactly, so 3.0 is written as 3; larger values and
      // fractions stay floating point.
      if (n == std::floor(n) && std::fabs(n) < 9007199254740992.0) return static_cast<int64_t>(n);
      return n;
    }
    case LUA_TSTRING: {
      size_t len;
      const char *s = lua_tolstring(L, idx, &len);
      return std::string(s, len);
    }
    case LUA_TTABLE: break;
    default: throw Unrepresentable{lua_typename(L, lua_type(L, idx))};
  }
  // This also ends the walk of a table that contains itself, which would otherwise recurse without
  // end.
  if (depth > max_depth) throw Unrepresentable{"a table nested too deep"};
  // The pushes below move the top, so a relative index would soon point elsewhere. With 5 values
  // on the stack, -1 becomes 5.
  if (idx < 0) idx = lua_gettop(L) + idx + 1;
  // A first pass decides between array and object: an array needs exactly the keys 1 to n. {10,
  // 20} gives [10,20], while {10, 20, x=1} or a table with a hole becomes an object with the keys
  // "1", "2" and so on. An empty table gives [].
  size_t n = lua_objlen(L, idx), count = 0;
  bool array = true;
  lua_pushnil(L);
  while (lua_next(L, idx)) {
    count++;
    if (lua_type(L, -2) != LUA_TNUMBER) {
      array = false;
    } else {
      double k = lua_tonumber(L, -2);
      if (k != std::floor(k) || k < 1 || k > static_cast<double>(n)) array = false;
    }
    lua_pop(L, 1);
  }
  if (array && count == n) {
    json a = json::array();
    for (size_t i = 1; i <= n; i++) {
      lua_rawgeti(L, idx, static_cast<int>(i));
      a.push_back(lua_json(L, -1, depth + 1));
      lua_pop(L, 1);
    }
    return a;
  }
  json o = json::object();
  lua_pushnil(L);
  while (lua_next(L, idx)) {
    std::string key;
    if (lua_type(L, -2) == LUA_TSTRING) {
      size_t len;
      const char *k = lua_tolstring(L, -2, &len);
      key.assign(k, len);
    } else if (lua_type(L, -2) == LUA_TNUMBER) {
      lua_pushvalue(L, -2);  // a number key is turned into text on a copy, not in place
      key = lua_tostring(L, -1);
      lua_pop(L, 1);
    } else {
      // Keys other than strings and numbers, such as booleans or tables, have no JSON form, and
      // their entries are left out. The value is popped, while the key stays for lua_next.
      lua_pop(L, 1);
      continue;
    }
    o[key] = lua_json(L, -1, depth + 1);
    lua_pop(L, 1);
  }
  return o;
}

// Leaves exactly one value on the stack, which the array and object branches rely on. The
// recursion is bounded because parse_args has limited the nesting.
void push_json(lua_State *L, const json &j) {
  switch (j.type()) {
    case json::value_t::null: lua_pushnil(L); break;
    case json::value_t::boolean: lua_pushboolean(L, j.get<bool>()); break;
    case json::value_t::number_integer: gw::push_int64(L, j.get<int64_t>()); break;
    case json::value_t::number_unsigned:
      // The parser gives non-negative integers this type, so 5 comes here and -5 takes the branch
      // above. Above 2^53 a double rounds the value.
      lua_pushnumber(L, static_cast<lua_Number>(j.get<uint64_t>()));
      break;
    case json::value_t::number_float: lua_pushnumber(L, j.get<double>()); break;
    case json::value_t::string: {
      auto &s = j.get_ref<const std::string &>();
      lua_pushlstring(L, s.data(), s.size());
      break;
    }
    case json::value_t::array: {
      lua_createtable(L, static_cast<int>(j.size()), 0);
      int i = 0;
      for (auto &e : j) {
        push_json(L, e);
        // A null element stores nil and so leaves a hole, but the later elements keep their
        // positions.
        lua_rawseti(L, -2, ++i);
      }
      break;
    }
    case json::value_t::object:
      lua_createtable(L, 0, static_cast<int>(j.size()));
      for (auto it = j.begin(); it != j.end(); ++it) {
        lua_pushlstring(L, it.key().data(), it.key().size());
        push_json(L, it.value());
        lua_rawset(L, -3);
      }
      break;
    default: lua_pushnil(L); break;
  }
}

// Runs under lua_pcall with the job as its light userdata: the function of that name, then
// its results as a JSON array.
int job_call(lua_State *L) {
  auto *job = static_cast<Job *>(lua_touserdata(L, 1));
  // Clears the job pointer, so that the module is at index 1 and the function at index 2 below.
  lua_settop(L, 0);
  lua_getfield(L, LUA_REGISTRYINDEX, module_key);
  if (!lua_istable(L, 1)) {
    // The default of 500 is replaced on each early return: 503 without the module, 404 without the
    // function.
    job->status = 503;
    job->answer = json{{"error", "the ririv_sim module is gone"}}.dump();
    return 0;
  }
  lua_getfield(L, 1, job->name.c_str());
  if (!lua_isfunction(L, 2)) {
    job->status = 404;
    job->answer = json{{"error", "ririv_sim has no function '" + job->name + "'"}}.dump();
    return 0;
  }
  int nargs = 0;
  if (job->args.is_array()) {
    luaL_checkstack(L, static_cast<int>(job->args.size()) + 4, "too many arguments");
    // Each array element is one argument: [1,"a"] calls f(1, "a"), and a single list argument has
    // to be wrapped as [[1,2]]. Any other JSON value is passed below as the only argument.
    for (auto &a : job->args) push_json(L, a), nargs++;
  } else if (!job->args.is_discarded()) {
    push_json(L, job->args);
    nargs = 1;
  }
  // An error in the function leaves job_call here and is caught by the lua_pcall in run_job.
  lua_call(L, nargs, LUA_MULTRET);
  int top = lua_gettop(L);
  try {
    json results = json::array();
    // The results take the place of the function at index 2, with the module still below them. A
    // function that returns nothing gives an empty array.
    for (int i = 2; i <= top; i++) results.push_back(lua_json(L, i, 0));
    job->answer = json{{"results", results}}.dump(-1, ' ', false, json::error_handler_t::replace);
    job->status = 200;
  } catch (const Unrepresentable &u) {
    job->status = 500;
    job->answer =
        json{{"error", "'" + job->name + "' gave " + u.what + ", which JSON cannot carry"}}.dump();
  }
  return 0;
}

// Leaves the Lua stack as it found it and fills in status and answer whether the action succeeds
// or raises an error.
void run_job(lua_State *L, Job &job) {
  int top = lua_gettop(L);
  lua_pushcfunction(L, job_call);
  lua_pushlightuserdata(L, &job);
  g_in_action = true;
  int status = lua_pcall(L, 1, 0, 0);
  // Reset before the status is looked at, so a failed action does not leave configure refused
  // afterwards.
  g_in_action = false;
  if (status != 0) {
    const char *msg = lua_tostring(L, -1);
    // An error value that is neither a string nor a number has no text, and lua_tostring gives
    // null.
    std::string text = msg ? msg : "error";
    // Called by name, the function has none in Lua's message: it gets its own back.
    if (size_t at = text.find(" to '?'"); at != std::string::npos)
      text.replace(at, 7, " to '" + job.name + "'");
    job.status = 400;
    job.answer = json{{"error", text}}.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  lua_settop(L, top);
}

void on_wake(uv_async_t *a) {
  Console *c = reinterpret_cast<Wake *>(a)->console;
  if (!c) return;
  std::deque<std::shared_ptr<Job>> jobs;
  {
    std::lock_guard<std::mutex> g(c->m);
    // libuv may merge several sends into one wake-up, so the whole queue is taken at once. The
    // actions then run without the lock, and server threads can queue more meanwhile.
    jobs.swap(c->queue);
  }
  // Copied because c may be deleted by the time run_job returns; still_running then compares the
  // copy without touching c.
  unsigned generation = c->generation;
  for (auto &job : jobs) {
    if (!still_running(generation)) return;
    run_job(c->L, *job);
    // Returns before c is used again. Waiting server threads were already released by
    // stop_console, and the remaining jobs go with the local queue.
    if (!still_running(generation)) return;
    {
      std::lock_guard<std::mutex> g(c->m);
      job->done = true;
    }
    // All waiters share one condition variable and each checks its own job, so waking just one
    // could wake the wrong thread.
    c->answered.notify_all();
  }
}

// Server thread: hands the action to the loop and waits for its answer.
MHD_Result dispatch(Console &c, MHD_Connection *conn, std::string name, json args) {
  auto job = std::make_shared<Job>();
  job->name = std::move(name);
  job->args = std::move(args);
  {
    std::unique_lock<std::mutex> g(c.m);
    // Tested under the same mutex with which stop_console sets the flag, so no job is queued once
    // stopping is set.
    if (c.stopping) return send_error(conn, 503, "the console is stopping");
    c.queue.push_back(job);
  }
  // The handle is still open here: stop_console ends the server threads before it closes the
  // handle.
  uv_async_send(&c.wake->async);
  std::unique_lock<std::mutex> g(c.m);
  // False means the time ran out. True with an unfinished job means the console is stopping, hence
  // 503 against 504 below. After a timeout the job stays queued, and the loop may still run it
  // with nobody left to read the answer.
  bool done = c.answered.wait_for(g, std::chrono::seconds(answer_wait_s),
                                  [&] { return job->done || c.stopping; });
  if (!job->done) {
    g.unlock();
    return send_error(
        conn, done ? 503 : 504,
        done ? "the console is stopping" : "the application's loop did not run the action in time");
  }
  int status = job->status;
  std::string answer = std::move(job->answer);
  g.unlock();
  return send(conn, status, answer, "application/json");
}

// --- requests -----------------------------------------------------------------------------

struct Upload {
  std::string body;
  bool too_big = false;
};

// Actions are named in lower-case letters, digits and underscores, so an empty name or one with a
// slash ends as 404 before reaching Lua.
bool valid_name(const char *s) {
  if (!*s) return false;
  for (; *s; s++)
    if (!(std::islower(static_cast<unsigned char>(*s)) ||
          std::isdigit(static_cast<unsigned char>(*s)) || *s == '_'))
      return false;
  return true;
}

struct DepthExceeded {};

json parse_args(const std::string &body) {
  // An empty or blank body is no arguments at all, where the parser would report an error.
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return json(json::value_t::discarded);
  json::parser_callback_t limit = [](int depth, json::parse_event_t, json &) {
    // Thrown from inside the parser, so a deeply nested body is given up at the limit instead of
    // being built in full.
    if (depth > max_depth) throw DepthExceeded{};
    return true;
  };
  return json::parse(body, limit);
}

MHD_Result unauthorized(MHD_Connection *conn, bool page) {
  if (page)
    return send(conn, 401,
                "<!doctype html><title>gwsim console</title><p>This console needs its token. "
                "Open the address that <code>gwsim console</code> prints.</p>\n",
                "text/html; charset=utf-8", "WWW-Authenticate", "Bearer realm=\"gwsim\"");
  return send(conn, 401, json{{"error", "a valid token is required"}}.dump(), "application/json",
              "WWW-Authenticate", "Bearer realm=\"gwsim\"");
}

bool authorized(Console &c, MHD_Connection *conn) {
  const char *auth = MHD_lookup_connection_value(conn, MHD_HEADER_KIND, "Authorization");
  // A Bearer header decides alone: if its token is wrong, the cookie is not tried.
  if (auth && std::strncmp(auth, "Bearer ", 7) == 0) return token_matches(c, auth + 7);
  return token_matches(c, MHD_lookup_connection_value(conn, MHD_COOKIE_KIND, cookie_name));
}

// MHD calls this several times for a request: once with the headers, then for each piece of the
// body, and at last with *size at 0, when the answer is queued. The Upload in *state carries the
// body between the calls.
MHD_Result handle(void *cls, MHD_Connection *conn, const char *url, const char *method,
                  const char *, const char *data, size_t *size, void **state) {
  auto &c = *static_cast<Console *>(cls);
  bool post = std::strcmp(method, "POST") == 0;
  if (!*state) {
    *state = new Upload;
    return MHD_YES;  // headers only so far: the body, if any, comes in the next calls
  }
  auto *up = static_cast<Upload *>(*state);
  if (*size) {
    if (up->body.size() + *size > max_body)
      up->too_big = true;
    else
      up->body.append(data, *size);
    *size = 0;
    return MHD_YES;
  }
  std::string path = url;
  bool api = path.rfind("/api/", 0) == 0;

  // The page's log-in: the token from the address that gwsim prints becomes a cookie that
  // this site alone sends.
  if (path == "/" && std::strcmp(method, "GET") == 0) {
    const char *t = MHD_lookup_connection_value(conn, MHD_GET_ARGUMENT_KIND, "token");
    if (t) {
      if (!token_matches(c, t)) return unauthorized(conn, true);
      std::string cookie =
          std::string(cookie_name) + "=" + c.token + "; Path=/; HttpOnly; SameSite=Strict";
      MHD_Response *r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
      if (!r) return MHD_NO;
      MHD_add_response_header(r, "Set-Cookie", cookie.c_str());
      // The redirect to the bare path takes the token out of the browser's address bar.
      MHD_add_response_header(r, "Location", "/");
      MHD_add_response_header(r, "Cache-Control", "no-store");
      MHD_Result ret = MHD_queue_response(conn, MHD_HTTP_SEE_OTHER, r);
      MHD_destroy_response(r);
      return ret;
    }
  }
  if (!authorized(c, conn)) return unauthorized(conn, !api);
  if (up->too_big) return send_error(conn, 413, "the request body is over 1 MiB");

  if (!api) {
    if (std::strcmp(method, "GET") != 0) return send_error(conn, 405, "only GET here");
    // The table ends with an entry whose path is null. Its data is served without a copy, so it
    // must outlive the response.
    for (auto *f = console_files(); f->path; f++)
      if (path == f->path) {
        MHD_Response *r = MHD_create_response_from_buffer(
            f->size, const_cast<unsigned char *>(f->data), MHD_RESPMEM_PERSISTENT);
        if (!r) return MHD_NO;
        MHD_add_response_header(r, "Content-Type", f->type);
        MHD_add_response_header(r, "Cache-Control", "no-store");
        MHD_add_response_header(r, "Content-Security-Policy",
                                "default-src 'self'; connect-src 'self'");
        MHD_Result ret = MHD_queue_response(conn, MHD_HTTP_OK, r);
        MHD_destroy_response(r);
        return ret;
      }
    return send(conn, 404, "not found\n", "text/plain");
  }

  std::string name = path.substr(5);
  if (name == "journal/stream") {
    if (post) return send_error(conn, 405, "GET the journal stream");
    return serve_stream(c, conn);
  }
  if (name == "journal") {
    uint64_t next;
    json list = journal_json(query_u64(conn, "since", 0), query_str(conn, "name"), &next);
    return send_json(conn, 200, json{{"calls", list}, {"next", next}});
  }
  if (name == "state")
    name = "snapshot";
  else if (!post)
    return send_error(conn, 405, "POST an array of arguments to /api/" + name);
  if (!valid_name(name.c_str())) return send_error(conn, 404, "no action '" + name + "'");
  json args;
  try {
    args = post ? parse_args(up->body) : json(json::value_t::discarded);
  } catch (const DepthExceeded &) {
    return send_error(conn, 400, "the arguments are nested too deep");
  } catch (const json::exception &e) {
    return send_error(conn, 400, std::string("the body is not JSON: ") + e.what());
  }
  // The journal's passwords stay masked here, as in the journal file.
  if (name == "calls") {
    std::string only;
    if (args.is_array() && !args.empty() && args[0].is_string())
      only = args[0].get<std::string>();
    else if (args.is_array() && !args.empty() && !args[0].is_null())
      return send_error(conn, 400, "calls takes a function name or nothing");
    uint64_t next;
    json list = journal_json(0, only, &next);
    // Wrapped as a single result, the shape job_call gives. The journal is read on this thread, so
    // calls is answered even while the loop is busy.
    return send_json(conn, 200, json{{"results", json::array({list})}});
  }
  return dispatch(c, conn, std::move(name), std::move(args));
}

void completed(void *, MHD_Connection *, void **state, MHD_RequestTerminationCode) {
  // MHD calls this when a request ends, also when it was cut off, so the Upload is freed in either
  // case.
  delete static_cast<Upload *>(*state);
  *state = nullptr;
}

// --- start and stop -----------------------------------------------------------------------

void free_wake(uv_handle_t *h) { std::free(reinterpret_cast<Wake *>(h)); }

// The order matters: first release whoever waits, then end the server threads, and only then free
// what they use. It also cleans up after a start that failed halfway, which is why the daemon,
// file and wake handle are each tested.
void stop_console() {
  Console *c = g_console;
  if (!c) return;
  // Cleared first, so that still_running is false from here on.
  g_console = nullptr;
  {
    std::lock_guard<std::mutex> g(c->m);
    // Set under the mutex, or a thread in dispatch could test the flag, miss the notification and
    // sleep on until its timeout.
    c->stopping = true;
  }
  c->answered.notify_all();
  // Threads blocked in stream_read wait on the journal, not on answered, and MHD_stop_daemon waits
  // for its threads to finish.
  ctl::wake_journal_readers();
  if (c->daemon) MHD_stop_daemon(c->daemon);
  if (!c->file.empty()) unlink(c->file.c_str());
  if (c->wake) {
    c->wake->console = nullptr;
    // uv_close only starts the closing; the loop calls free_wake later, so the Wake must not be
    // freed here.
    uv_close(reinterpret_cast<uv_handle_t *>(&c->wake->async), free_wake);
  }
  delete c;
}

int anchor_gc(lua_State *L) {
  // Compares main states, so closing another Lua state leaves this console running.
  if (g_console && g_console->L == static_cast<lua_State *>(lua_touserdata(L, lua_upvalueindex(1))))
    stop_console();
  return 0;
}

// Loop thread. Returns an empty text, or what went wrong.
std::string start_console(lua_State *L, const std::string &where, int port) {
  if (g_console) return "the console runs already, at " + g_console->url;
  Endpoint e;
  std::string err;
  if (!parse_endpoint(where, port, e, err)) return err;
  gw::walk_prepare(L);
  lua_State *main = luv_state(L);
  // Stops the console when this state closes, before Lua unloads the module.
  lua_getfield(L, LUA_REGISTRYINDEX, anchor_mt);
  // Made once per state and kept in the registry, so a restarted console uses the same anchor and
  // it is collected only when the state closes.
  if (lua_isnil(L, -1)) {
    lua_newuserdata(L, 1);
    lua_newtable(L);
    lua_pushlightuserdata(L, main);
    lua_pushcclosure(L, anchor_gc, 1);
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    lua_setfield(L, LUA_REGISTRYINDEX, anchor_mt);
  }
  lua_pop(L, 1);
  // The loop calls free_wake some time after uv_close, so the code at that address must still be
  // loaded then.
  gw::pin_module(reinterpret_cast<const void *>(&free_wake));

  auto *c = new Console;
  c->L = main;
  c->generation = ++g_generation;
  if (!make_token(c->token)) {
    delete c;
    return std::string("no random token: ") + std::strerror(errno);
  }
  // From calloc, as free_wake uses std::free; the zeroed console pointer makes on_wake return
  // until it is set.
  auto *w = static_cast<Wake *>(std::calloc(1, sizeof(Wake)));
  if (!w || uv_async_init(luv_loop(L), &w->async, on_wake) != 0) {
    std::free(w);
    delete c;
    return "cannot make the console's wake-up handle";
  }
  gw::make_walkable(L, reinterpret_cast<uv_handle_t *>(&w->async), &w->walk);
  // Unreferenced, the handle does not keep the loop running when the application has nothing else
  // to do.
  uv_unref(reinterpret_cast<uv_handle_t *>(&w->async));
  w->console = c;
  c->wake = w;
  // Set before the daemon starts, so that the failures below can clean up through stop_console.
  g_console = c;

  // A thread per connection lets stream_read and dispatch block without holding up other requests.
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION |
                   MHD_USE_ERROR_LOG | (e.ipv6 ? MHD_USE_IPv6 : 0);
  const sockaddr *addr = e.ipv6 ? reinterpret_cast<const sockaddr *>(&e.v6)
                                : reinterpret_cast<const sockaddr *>(&e.v4);
  c->daemon =
      MHD_start_daemon(flags, 0, nullptr, nullptr, handle, c, MHD_OPTION_SOCK_ADDR, addr,
                       MHD_OPTION_NOTIFY_COMPLETED, completed, nullptr, MHD_OPTION_CONNECTION_LIMIT,
                       64u, MHD_OPTION_CONNECTION_TIMEOUT, 120u, MHD_OPTION_END);
  if (!c->daemon) {
    err = "cannot listen on " + e.host + ":" +
          std::to_string(ntohs(e.ipv6 ? e.v6.sin6_port : e.v4.sin_port)) + ": " +
          std::strerror(errno);
    stop_console();
    return err;
  }
  // With port 0 the system picks a free port, so the real one is asked for before the URL and the
  // file are written.
  const MHD_DaemonInfo *info = MHD_get_daemon_info(c->daemon, MHD_DAEMON_INFO_BIND_PORT);
  c->port = info ? info->port : 0;
  c->url = "http://" + e.host + ":" + std::to_string(c->port);
  if (!write_console_file(*c, err)) {
    stop_console();
    return err;
  }
  return {};
}

void configure_console(lua_State *L, int idx) {
  // Stopping would cut the very request that asks for it before its answer.
  if (g_in_action) fail("configure: the console is not changed through itself");
  if (lua_type(L, idx) == LUA_TBOOLEAN && !lua_toboolean(L, idx)) {
    stop_console();
    return;
  }
  check_type(L, idx, LUA_TTABLE);
  long long port = opt_int(L, idx, "port", 0);
  if (port < 0 || port > 65535) fail("configure: console port must be 0 to 65535");
  std::string address = opt_string(L, idx, "address", "127.0.0.1");
  // A running console is replaced, with a new token and perhaps a new port. If the new one fails
  // to start, none is left running.
  if (g_console) stop_console();
  std::string err = start_console(L, address, static_cast<int>(port));
  if (!err.empty()) fail("configure: console: %s", err.c_str());
}

int l_console(lua_State *L) {
  // No results, which a Lua caller reads as nil.
  if (!g_console) return 0;
  lua_createtable(L, 0, 3);
  lua_pushstring(L, g_console->url.c_str());
  lua_setfield(L, -2, "url");
  lua_pushinteger(L, g_console->port);
  lua_setfield(L, -2, "port");
  lua_pushstring(L, g_console->file.c_str());
  lua_setfield(L, -2, "file");
  return 1;
}

Configure console_key("console", configure_console);
Function console_fn("console", l_console);

}  // namespace

// Expects the module table on top of the stack and leaves it there; a copy goes into the registry.
void console_open(lua_State *L) {
  lua_pushvalue(L, -1);
  lua_setfield(L, LUA_REGISTRYINDEX, module_key);
  const char *where = std::getenv("RIRIV_SIM_CONSOLE");
  // A console already running, perhaps started from another Lua state, is left as it is.
  if (!where || !*where || g_console) return;
  // luaL_error may leave by longjmp, which skips destructors. The text is copied into this plain
  // buffer, and err is gone before the call; a longer message is cut to 399 characters.
  char msg[400];
  {
    std::string err = start_console(L, where, 0);
    if (err.empty()) return;
    std::snprintf(msg, sizeof msg, "RIRIV_SIM_CONSOLE=%s: %s", where, err.c_str());
  }
  luaL_error(L, "%s", msg);
}

}  // namespace simlua
