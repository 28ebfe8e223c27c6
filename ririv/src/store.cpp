// The state store on SQLite: write-ahead log with full synchronous commits, so that a change
// is on disk (the log synced) before the call that made it returns, and a process killed at
// any instant leaves the last committed state. One process at a time holds a store: an
// advisory lock on the file, which the kernel drops with the process, however it ends.
#include "store.hpp"
#include "kvpair_state.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {
namespace {

// "RiST" in the file's header: a store is told from any other SQLite database by it.
constexpr int32_t application_id = 0x52695354;

// Each step takes a store of version i to version i + 1.
constexpr const char *migrations[] = {
    "CREATE TABLE kv(ns TEXT NOT NULL, key TEXT NOT NULL, value BLOB NOT NULL,"
    " PRIMARY KEY(ns, key)) WITHOUT ROWID;"
    "CREATE TABLE settings(area TEXT NOT NULL, name TEXT NOT NULL, value,"
    " PRIMARY KEY(area, name)) WITHOUT ROWID;",
};
static_assert(std::size(migrations) == store_format);

struct Area {
  const char *name;
  void (*save)(StoredRows &);
  void (*load)(const StoredRows &);
};

std::vector<Area> &areas() {
  static auto &a = *new std::vector<Area>;
  return a;
}

enum Phase { Unknown, Memory, Open, Closed };

struct Failure {
  int status;
  std::string why;
};

struct Store {
  std::mutex m;
  std::atomic<int> phase{Unknown};
  std::string path;
  bool path_given = false;  // by configure, over the environment
  sqlite3 *db = nullptr;
  int lock_fd = -1;
  sqlite3_stmt *put = nullptr, *del = nullptr;
  std::string reported;  // the last failure written to stderr, so that it is said once
  std::function<void()> reset_action;
};

// Never destroyed: an SDK thread may still be storing while the process exits.
Store &store() {
  static Store &s = *new Store;
  return s;
}

void report(Store &st, const std::string &why) {
  if (why == st.reported) return;
  st.reported = why;
  fprintf(stderr, "ririv: state store %s: %s\n", st.path.c_str(), why.c_str());
}

std::string db_error(sqlite3 *db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

bool exec(sqlite3 *db, const char *sql, std::string &why) {
  char *msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
  why = msg ? msg : db_error(db);
  sqlite3_free(msg);
  return false;
}

// The first column of the first row of a query, as an integer or a text.
bool query(sqlite3 *db, const char *sql, int64_t *num, std::string *text, std::string &why) {
  sqlite3_stmt *q = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &q, nullptr) != SQLITE_OK) {
    why = db_error(db);
    return false;
  }
  int rc = sqlite3_step(q);
  if (rc == SQLITE_ROW) {
    if (num) *num = sqlite3_column_int64(q, 0);
    if (text) {
      auto *t = sqlite3_column_text(q, 0);
      text->assign(t ? reinterpret_cast<const char *>(t) : "");
    }
  } else if (rc != SQLITE_DONE) {
    why = db_error(db);
  }
  sqlite3_finalize(q);
  return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

void bind_text(sqlite3_stmt *q, int i, std::string_view s) {
  sqlite3_bind_text(q, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

bool step_done(sqlite3 *db, sqlite3_stmt *q, std::string &why) {
  int rc = sqlite3_step(q);
  sqlite3_reset(q);
  sqlite3_clear_bindings(q);
  if (rc == SQLITE_DONE) return true;
  why = db_error(db);
  return false;
}

bool write_area(sqlite3 *db, const Area &a, std::string &why) {
  StoredRows rows;
  a.save(rows);
  sqlite3_stmt *del = nullptr, *ins = nullptr;
  bool ok = sqlite3_prepare_v2(db, "DELETE FROM settings WHERE area = ?", -1, &del, nullptr) ==
                SQLITE_OK &&
            sqlite3_prepare_v2(db, "INSERT INTO settings(area, name, value) VALUES(?, ?, ?)", -1,
                               &ins, nullptr) == SQLITE_OK;
  if (!ok) why = db_error(db);
  if (ok) {
    bind_text(del, 1, a.name);
    ok = step_done(db, del, why);
  }
  for (size_t i = 0; ok && i < rows.size(); i++) {
    auto &[name, v] = rows[i];
    bind_text(ins, 1, a.name);
    bind_text(ins, 2, name);
    switch (v.kind) {
      case Stored::Int: sqlite3_bind_int64(ins, 3, v.i); break;
      case Stored::Text: bind_text(ins, 3, v.s); break;
      case Stored::Blob:
        sqlite3_bind_blob(ins, 3, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT);
        break;
    }
    ok = step_done(db, ins, why);
  }
  sqlite3_finalize(del);
  sqlite3_finalize(ins);
  return ok;
}

bool write_kv_all(sqlite3 *db, std::string &why) {
  if (!exec(db, "DELETE FROM kv", why)) return false;
  sqlite3_stmt *ins = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO kv(ns, key, value) VALUES(?, ?, ?)", -1, &ins, nullptr) !=
      SQLITE_OK) {
    why = db_error(db);
    return false;
  }
  auto &kv = kv_state();
  std::lock_guard<std::mutex> g(kv.m);
  bool ok = true;
  for (auto &[ns, keys] : kv.store) {
    for (auto &[key, value] : keys) {
      bind_text(ins, 1, ns);
      bind_text(ins, 2, key);
      sqlite3_bind_blob(ins, 3, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
      if (!(ok = step_done(db, ins, why))) break;
    }
    if (!ok) break;
  }
  sqlite3_finalize(ins);
  return ok;
}

// One transaction: either all of it is stored or none.
template <class Fn>
bool transaction(sqlite3 *db, std::string &why, Fn fn) {
  if (!exec(db, "BEGIN IMMEDIATE", why)) return false;
  if (fn() && exec(db, "COMMIT", why)) return true;
  std::string ignored;
  exec(db, "ROLLBACK", ignored);
  return false;
}

bool write_all(sqlite3 *db, std::string &why) {
  if (!write_kv_all(db, why)) return false;
  for (auto &a : areas())
    if (!write_area(db, a, why)) return false;
  return true;
}

// A settings value as the store holds it.
Stored column_value(sqlite3_stmt *q, int col) {
  Stored v;
  auto n = static_cast<size_t>(sqlite3_column_bytes(q, col));
  switch (sqlite3_column_type(q, col)) {
    case SQLITE_INTEGER: return stored_int(sqlite3_column_int64(q, col));
    case SQLITE_TEXT: {
      auto *t = reinterpret_cast<const char *>(sqlite3_column_text(q, col));
      return stored_text(std::string_view(t ? t : "", n));
    }
    default: {
      auto *p = static_cast<const char *>(sqlite3_column_blob(q, col));
      v.kind = Stored::Blob;
      if (p) v.s.assign(p, n);
      return v;
    }
  }
}

// After a failed write: the area's memory goes back to what the store still holds, so that
// a setter that failed leaves nothing changed.
void restore_area(sqlite3 *db, const Area &a) {
  sqlite3_stmt *q = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT name, value FROM settings WHERE area = ?", -1, &q, nullptr) !=
      SQLITE_OK)
    return;
  bind_text(q, 1, a.name);
  StoredRows rows;
  int rc;
  while ((rc = sqlite3_step(q)) == SQLITE_ROW)
    rows.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(q, 0)),
                      column_value(q, 1));
  sqlite3_finalize(q);
  if (rc == SQLITE_DONE) a.load(rows);
}

bool load_all(sqlite3 *db, std::string &why) {
  decltype(KvState::store) kv;
  std::map<std::string, StoredRows, std::less<>> settings;
  sqlite3_stmt *q = nullptr;
  auto text = [&](int col) {
    return std::string(reinterpret_cast<const char *>(sqlite3_column_text(q, col)),
                       sqlite3_column_bytes(q, col));
  };
  auto bytes = [&](int col) {
    auto *p = static_cast<const char *>(sqlite3_column_blob(q, col));
    return std::string(p ? p : "", sqlite3_column_bytes(q, col));
  };
  int rc = sqlite3_prepare_v2(db, "SELECT ns, key, value FROM kv", -1, &q, nullptr);
  while (rc == SQLITE_OK && (rc = sqlite3_step(q)) == SQLITE_ROW) {
    rc = SQLITE_OK;
    kv[text(0)][text(1)] = bytes(2);
  }
  sqlite3_finalize(q);
  if (rc != SQLITE_DONE) {
    why = db_error(db);
    return false;
  }
  rc = sqlite3_prepare_v2(db, "SELECT area, name, value FROM settings", -1, &q, nullptr);
  while (rc == SQLITE_OK && (rc = sqlite3_step(q)) == SQLITE_ROW) {
    rc = SQLITE_OK;
    settings[text(0)].emplace_back(text(1), column_value(q, 2));
  }
  sqlite3_finalize(q);
  if (rc != SQLITE_DONE) {
    why = db_error(db);
    return false;
  }
  {
    auto &s = kv_state();
    std::lock_guard<std::mutex> g(s.m);
    s.store = std::move(kv);
  }
  for (auto &a : areas()) {
    auto it = settings.find(std::string_view(a.name));
    if (it != settings.end()) a.load(it->second);
  }
  return true;
}

void close_locked(Store &st) {
  sqlite3_finalize(st.put);
  sqlite3_finalize(st.del);
  st.put = st.del = nullptr;
  if (st.db) sqlite3_close(st.db);
  st.db = nullptr;
  // Only after SQLite let go of the file: closing any descriptor of it drops its locks.
  if (st.lock_fd >= 0) close(st.lock_fd);
  st.lock_fd = -1;
}

std::string folder_of(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Opens, checks, migrates and loads the store at st.path.
Failure open_locked(Store &st) {
  auto fail = [&](int status, std::string why) {
    close_locked(st);
    return Failure{status, std::move(why)};
  };
  std::string dir = folder_of(st.path);
  struct stat sb;
  if (stat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode))
    return fail(QM_STATUS_RESOURCE_UNAVAILABLE, "folder " + dir + " does not exist");
  if (stat(st.path.c_str(), &sb) != 0) {
    // Settings hold passwords: the store is for its owner only.
    int fd = open(st.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      int e = errno;
      if (e == EACCES || e == EROFS || e == EPERM)
        return fail(QM_STATUS_RESOURCE_UNAVAILABLE, "folder " + dir + " is read-only");
      return fail(QM_STATUS_RESOURCE_UNAVAILABLE, std::string("cannot create: ") + strerror(e));
    }
    close(fd);
  } else if (!S_ISREG(sb.st_mode)) {
    return fail(QM_STATUS_ERROR, "not a state store (not a file)");
  }
  st.lock_fd = open(st.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (st.lock_fd < 0) return fail(QM_STATUS_RESOURCE_UNAVAILABLE, strerror(errno));
  if (flock(st.lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail(QM_STATUS_RESOURCE_BUSY, "in use by another process");
    return fail(QM_STATUS_RESOURCE_UNAVAILABLE, strerror(errno));
  }
  if (sqlite3_open_v2(st.path.c_str(), &st.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK)
    return fail(QM_STATUS_RESOURCE_UNAVAILABLE, db_error(st.db));
  if (sqlite3_db_readonly(st.db, "main") == 1)
    return fail(QM_STATUS_RESOURCE_UNAVAILABLE, "the file is read-only");
  // A reader such as the sqlite3 command may hold the log for a moment.
  sqlite3_busy_timeout(st.db, 2000);

  std::string why;
  int64_t app = 0, version = 0, objects = 0;
  if (!query(st.db, "PRAGMA application_id", &app, nullptr, why) ||
      !query(st.db, "PRAGMA user_version", &version, nullptr, why) ||
      !query(st.db, "SELECT count(*) FROM sqlite_master", &objects, nullptr, why)) {
    if (sqlite3_errcode(st.db) == SQLITE_NOTADB)
      return fail(QM_STATUS_ERROR, "not a state store (" + why + ")");
    return fail(QM_STATUS_ERROR, why);
  }
  // An empty database (no tables, no marks) is adopted as a new store.
  bool empty = app == 0 && version == 0 && objects == 0;
  if (!empty && app != application_id)
    return fail(QM_STATUS_ERROR, "not a state store (an SQLite database of something else)");
  if (version > store_format)
    return fail(QM_STATUS_ERROR, "format version " + std::to_string(version) +
                                     " is newer than this simulator's (" +
                                     std::to_string(store_format) + ")");
  std::string mode;
  if (!query(st.db, "PRAGMA journal_mode = WAL", nullptr, &mode, why) || mode != "wal")
    return fail(QM_STATUS_RESOURCE_UNAVAILABLE,
                "cannot keep a write-ahead log beside it" + (why.empty() ? "" : ": " + why));
  if (!exec(st.db, "PRAGMA synchronous = FULL", why)) return fail(QM_STATUS_ERROR, why);

  // Only an older store is written at open: a current one opens while another connection
  // (the sqlite3 command) writes.
  bool migrated = version == store_format || transaction(st.db, why, [&] {
                    for (int64_t v = version; v < store_format; v++)
                      if (!exec(st.db, migrations[v], why)) return false;
                    std::string set = "PRAGMA application_id = " + std::to_string(application_id) +
                                      "; PRAGMA user_version = " + std::to_string(store_format);
                    // A new store starts from the state as it is: defaults and what was configured.
                    return exec(st.db, set.c_str(), why) && (version != 0 || write_all(st.db, why));
                  });
  if (!migrated)
    return fail(QM_STATUS_ERROR,
                "cannot migrate to version " + std::to_string(store_format) + ": " + why);
  if (version != 0 && !load_all(st.db, why)) return fail(QM_STATUS_ERROR, why);
  if (sqlite3_prepare_v2(st.db,
                         "INSERT INTO kv(ns, key, value) VALUES(?, ?, ?)"
                         " ON CONFLICT(ns, key) DO UPDATE SET value = excluded.value",
                         -1, &st.put, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(st.db, "DELETE FROM kv WHERE ns = ? AND key = ?", -1, &st.del, nullptr) !=
          SQLITE_OK)
    return fail(QM_STATUS_ERROR, db_error(st.db));
  return Failure{QM_STATUS_OK, {}};
}

// Called with st.m held: the store open, or the state in memory, or the failure's status.
int need_locked(Store &st) {
  int phase = st.phase.load();
  if (phase == Unknown && !st.path_given) {
    const char *env = getenv("RIRIV_SIM_STATE");
    if (env && *env) st.path = env;
  }
  if (phase == Unknown) {
    phase = st.path.empty() ? Memory : Closed;
    st.phase = phase;
  }
  if (phase != Closed) return QM_STATUS_OK;
  Failure f = open_locked(st);
  if (f.status != QM_STATUS_OK) {
    report(st, f.why);
    return f.status;
  }
  st.reported.clear();
  st.phase = Open;
  return QM_STATUS_OK;
}

int write_failed(Store &st, const std::string &why) {
  fprintf(stderr, "ririv: state store %s: cannot store the change: %s\n", st.path.c_str(),
          why.c_str());
  return QM_STATUS_ERROR;
}

ResetHook reset_mode([] { set_reset_action(nullptr); });

}  // namespace

StoredArea::StoredArea(const char *name, void (*save)(StoredRows &),
                       void (*load)(const StoredRows &)) {
  areas().push_back(Area{name, save, load});
}

int store_need() {
  auto &st = store();
  int phase = st.phase.load(std::memory_order_acquire);
  if (phase == Memory || phase == Open) return QM_STATUS_OK;
  std::lock_guard<std::mutex> g(st.m);
  return need_locked(st);
}

int persist(const char *name) {
  auto &st = store();
  if (st.phase.load() == Memory) return QM_STATUS_OK;
  std::lock_guard<std::mutex> g(st.m);
  if (int status = need_locked(st)) return status;
  if (!st.db) return QM_STATUS_OK;
  for (auto &a : areas()) {
    if (strcmp(a.name, name) != 0) continue;
    std::string why;
    if (!transaction(st.db, why, [&] { return write_area(st.db, a, why); })) {
      int status = write_failed(st, why);
      restore_area(st.db, a);
      return status;
    }
  }
  return QM_STATUS_OK;
}

int kv_write(std::string_view ns, std::string_view key, const std::string *value,
             const std::function<void()> &apply) {
  auto &st = store();
  if (st.phase.load() == Memory) {
    apply();
    return QM_STATUS_OK;
  }
  std::lock_guard<std::mutex> g(st.m);
  if (int status = need_locked(st)) return status;
  if (st.db) {
    sqlite3_stmt *q = value ? st.put : st.del;
    bind_text(q, 1, ns);
    bind_text(q, 2, key);
    if (value)
      sqlite3_bind_blob(q, 3, value->data(), static_cast<int>(value->size()), SQLITE_TRANSIENT);
    std::string why;
    if (!step_done(st.db, q, why)) return write_failed(st, why);
  }
  apply();
  return QM_STATUS_OK;
}

void persist_all() {
  auto &st = store();
  std::lock_guard<std::mutex> g(st.m);
  if (!st.db) return;
  std::string why;
  if (!transaction(st.db, why, [&] { return write_all(st.db, why); })) write_failed(st, why);
}

void store_close() {
  auto &st = store();
  std::lock_guard<std::mutex> g(st.m);
  if (st.phase.load() != Open) return;
  close_locked(st);
  st.phase = Closed;
}

bool store_set_path(const std::string &path, std::string &why) {
  auto &st = store();
  std::lock_guard<std::mutex> g(st.m);
  if (path.empty()) {
    // In memory from now on, with what the store held.
    if (st.phase.load() == Open) close_locked(st);
    st.path.clear();
    st.path_given = true;
    st.phase = Memory;
    return true;
  }
  if (st.phase.load() == Open) {
    if (path == st.path) return true;
    why = "the state store " + st.path + " is open already";
    return false;
  }
  st.path = path;
  st.path_given = true;
  st.reported.clear();
  st.phase = Closed;
  return true;
}

std::string store_path() {
  auto &st = store();
  std::lock_guard<std::mutex> g(st.m);
  return st.phase.load() == Memory ? std::string() : st.path;
}

void set_reset_action(std::function<void()> action) {
  auto &st = store();
  std::lock_guard<std::mutex> g(st.m);
  st.reset_action = std::move(action);
}

void after_reset() {
  std::function<void()> action;
  {
    auto &st = store();
    std::lock_guard<std::mutex> g(st.m);
    action = st.reset_action;
  }
  if (action) action();
}

}  // namespace sim
