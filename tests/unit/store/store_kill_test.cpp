// Kill test of the state store: a child stores key-value pairs (1 to 4096 bytes) and the
// NTP server as fast as it can, reporting each acknowledged change on a pipe, and is killed
// with SIGKILL at a random moment; over and over on the same store. After each kill the
// store must open and hold every acknowledged change, whole; at most the one change in
// flight at the kill may be there too.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "ririv.h"
#include "ririv/kvpair.h"
#include "ririv/time.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uint32_t keys = 32;
constexpr uint32_t kind_kv = 0, kind_ntp = 1, kind_failed = 9;

struct Ack {
  uint32_t seq;
  uint32_t kind;
};

uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

bool is_ntp(uint32_t seq) { return seq % 8 == 0; }
std::string key_of(uint32_t seq) { return "k" + std::to_string(seq % keys); }
std::string ntp_of(uint32_t seq) { return "ntp" + std::to_string(seq) + ".example.org"; }

// Every change's value is its own: a torn or mixed value matches no sequence number.
std::string value_of(uint32_t seq) {
  uint64_t h = mix(seq);
  std::string v(1 + h % QM_KVPAIR_VALUE_LEN, '\0');
  for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<char>(mix(h + i / 8) >> (i % 8 * 8));
  return v;
}

[[noreturn]] void child(const std::string &path, uint32_t seq, int fd) {
  setenv("RIRIV_SIM_STATE", path.c_str(), 1);
  for (;; seq++) {
    int status;
    if (is_ntp(seq)) {
      status = qm_system_set_ntp_server(ntp_of(seq).c_str());
    } else {
      qm_kvpair p{};
      memcpy(p.ns, "kill", 4);
      std::string k = key_of(seq), v = value_of(seq);
      memcpy(p.key, k.data(), k.size());
      p.len = static_cast<uint32_t>(v.size());
      memcpy(p.value, v.data(), v.size());
      status = qm_prov_kvpair_set(&p);
    }
    Ack a{seq, status == QM_STATUS_OK ? (is_ntp(seq) ? kind_ntp : kind_kv) : kind_failed};
    if (write(fd, &a, sizeof a) != sizeof a || status != QM_STATUS_OK) _exit(3);
  }
}

// What the store must hold: per key the last acknowledged change, and the NTP server's.
struct Model {
  std::map<std::string, uint32_t> kv;
  std::optional<uint32_t> ntp;
};

// Checks the file with SQLite itself; takes the change in flight into the model when it
// turns out to have been stored.
void check_store(const std::string &path, Model &m, uint32_t in_flight) {
  sqlite3 *db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr));
  std::unique_ptr<sqlite3, int (*)(sqlite3 *)> hold(db, sqlite3_close);
  sqlite3_stmt *q = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &q, nullptr));
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(q));
  EXPECT_STREQ("ok", reinterpret_cast<const char *>(sqlite3_column_text(q, 0)));
  sqlite3_finalize(q);

  std::map<std::string, std::string> kv;
  ASSERT_EQ(SQLITE_OK,
            sqlite3_prepare_v2(db, "SELECT key, value FROM kv WHERE ns = 'kill'", -1, &q, nullptr));
  while (sqlite3_step(q) == SQLITE_ROW)
    kv[reinterpret_cast<const char *>(sqlite3_column_text(q, 0))] = std::string(
        static_cast<const char *>(sqlite3_column_blob(q, 1)), sqlite3_column_bytes(q, 1));
  sqlite3_finalize(q);
  for (uint32_t k = 0; k < keys; k++) {
    std::string key = "k" + std::to_string(k);
    auto want = m.kv.find(key);
    auto got = kv.find(key);
    bool flight = !is_ntp(in_flight) && key_of(in_flight) == key;
    if (got == kv.end()) {
      EXPECT_TRUE(want == m.kv.end()) << key << ": acknowledged change " << want->second << " lost";
      continue;
    }
    if (flight && got->second == value_of(in_flight)) {
      m.kv[key] = in_flight;
      continue;
    }
    ASSERT_TRUE(want != m.kv.end()) << key << ": stored, never acknowledged";
    EXPECT_TRUE(got->second == value_of(want->second))
        << key << ": holds " << got->second.size() << " bytes that are not change " << want->second
        << "'s " << value_of(want->second).size();
  }

  ASSERT_EQ(SQLITE_OK,
            sqlite3_prepare_v2(
                db, "SELECT value FROM settings WHERE area = 'time' AND name = 'ntp_server'", -1,
                &q, nullptr));
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(q)) << "the store has no NTP server row";
  std::string ntp = reinterpret_cast<const char *>(sqlite3_column_text(q, 0));
  sqlite3_finalize(q);
  if (is_ntp(in_flight) && ntp == ntp_of(in_flight)) {
    m.ntp = in_flight;
  } else if (m.ntp) {
    EXPECT_EQ(ntp_of(*m.ntp), ntp);
  }
}

TEST(StoreKill, EveryAcknowledgedChangeSurvivesSigkill) {
  const char *env = getenv("GW_KILL_ROUNDS");
  int rounds = env && *env ? atoi(env) : 200;
  const char *seed_env = getenv("GW_KILL_SEED");
  unsigned seed = seed_env && *seed_env ? static_cast<unsigned>(strtoul(seed_env, nullptr, 10))
                                        : std::random_device{}();
  std::printf("kill test: %d rounds, seed %u (GW_KILL_SEED repeats it)\n", rounds, seed);
  std::mt19937 rng(seed);

  char dir[] = "/tmp/store-kill-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  std::string path = std::string(dir) + "/gw.db";
  Model m;
  uint32_t seq = 1;
  long acked_total = 0;
  for (int round = 0; round < rounds && !HasFailure(); round++) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      child(path, seq, fds[1]);
    }
    close(fds[1]);
    // Killed after a random number of acknowledgements and a random moment after it.
    long target = std::uniform_int_distribution<long>(1, 64)(rng);
    auto spin = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 2000)(rng));
    long seen = 0;
    uint32_t last = seq - 1;
    bool killed = false, failed = false;
    Ack a;
    for (;;) {
      if (!killed && seen >= target) {
        auto until = std::chrono::steady_clock::now() + spin;
        while (std::chrono::steady_clock::now() < until) {}
        kill(pid, SIGKILL);
        killed = true;
      }
      ssize_t n = read(fds[0], &a, sizeof a);
      if (n != sizeof a) break;
      seen++;
      if (a.kind == kind_failed) failed = true;
      if (a.kind == kind_kv) m.kv[key_of(a.seq)] = a.seq;
      if (a.kind == kind_ntp) m.ntp = a.seq;
      last = a.seq;
    }
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_FALSE(failed) << "round " << round << ": change " << last
                         << " failed; the store did not open or write (see stderr)";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "round " << round;
    acked_total += seen;
    check_store(path, m, last + 1);
    // Numbers never repeat, so that a value tells which change made it.
    seq = last + 2;
  }

  // The simulator's own loader reads back what the file holds.
  setenv("RIRIV_SIM_STATE", path.c_str(), 1);
  for (auto &[key, s] : m.kv) {
    qm_kvpair req{}, *res = nullptr;
    memcpy(req.ns, "kill", 4);
    memcpy(req.key, key.data(), key.size());
    ASSERT_EQ(QM_STATUS_OK, qm_prov_kvpair_get(&req, &res)) << key;
    EXPECT_TRUE(std::string(reinterpret_cast<char *>(res->value), res->len) == value_of(s)) << key;
    free(res);
  }
  if (m.ntp) {
    char *server = nullptr;
    ASSERT_EQ(QM_STATUS_OK, qm_system_get_ntp_server(&server));
    EXPECT_EQ(ntp_of(*m.ntp), server);
    free(server);
  }
  qm_deinit();
  std::printf("kill test: %ld acknowledged changes over %d kills\n", acked_total, rounds);
  std::system((std::string("rm -rf ") + dir).c_str());
}

}  // namespace
