// The provisioning key-value store of the simulated gateway and its update callbacks.
#include "kvpair_state.hpp"
#include "store.hpp"

#include <cstdlib>

namespace sim {

// A name that fills its whole field has no terminating NUL, so strnlen stops at the field's end.
// The view points into the record and is valid only as long as the record is.
static std::string_view text(const char (&field)[QM_KVPAIR_NAME_LEN]) {
  return std::string_view(field, strnlen(field, QM_KVPAIR_NAME_LEN));
}

// A len beyond the array is cut to QM_KVPAIR_VALUE_LEN, so no read passes the record's end. The
// value is raw bytes and may contain NULs.
static std::string_view value_of(const qm_kvpair &p) {
  return std::string_view(reinterpret_cast<const char *>(p.value),
                          std::min<size_t>(p.len, QM_KVPAIR_VALUE_LEN));
}

void describe(Value &v, const qm_kvpair &p) {
  field(v, "ns", F(p.ns));
  field(v, "key", F(p.key));
  field(v, "len", I(p.len));
  field(v, "value", S(value_of(p)));
}

KvState &kv_state() {
  // Never deleted, so the store and its mutex outlive static destruction while other threads may
  // still be running.
  static KvState &s = *new KvState;
  return s;
}

static Registry<qm_prov_kvpair_update_cb> &updates() {
  static Registry<qm_prov_kvpair_update_cb> &r = *new Registry<qm_prov_kvpair_update_cb>;
  return r;
}

// A heap record as the SDK hands it over: names NUL-padded, value bytes beyond len unset.
static qm_kvpair *record(std::string_view ns, std::string_view key, std::string_view value) {
  auto *p = static_cast<qm_kvpair *>(malloc(sizeof(qm_kvpair)));
  if (!p) return nullptr;
  // This clearing is what pads the names, since the copies below add no terminator. A name of
  // QM_KVPAIR_NAME_LEN bytes or more fills its field with no NUL at all.
  memset(p, 0, offsetof(qm_kvpair, value));
  memcpy(p->ns, ns.data(), std::min<size_t>(ns.size(), QM_KVPAIR_NAME_LEN));
  memcpy(p->key, key.data(), std::min<size_t>(key.size(), QM_KVPAIR_NAME_LEN));
  // An overlong value is truncated, and len gives the truncated length.
  p->len = static_cast<uint32_t>(std::min<size_t>(value.size(), QM_KVPAIR_VALUE_LEN));
  memcpy(p->value, value.data(), p->len);
  return p;
}

void report_kvpair(std::string_view ns, std::string_view key, long n,
                   const std::function<std::string_view(long)> &make) {
  updates().fire_if([&](auto &e) { return e.sel == ns; },
                    [&](auto &e) {
                      // One listener gets all n updates before the next one starts: with n = 3 it
                      // sees i = 0, 1, 2. make(i) therefore runs again for each listener. The
                      // record is not freed here, and an update whose allocation fails is skipped.
                      for (long i = 0; i < n; i++)
                        if (qm_kvpair *p = record(ns, key, make(i))) e.fn(p, e.ctx);
                    });
}

int kv_store(std::string_view ns, std::string_view key, const std::string *value) {
  auto &s = kv_state();
  // The change locks the state's mutex itself, so a caller must not already hold it.
  return kv_write(ns, key, value, [&] {
    std::lock_guard<std::mutex> g(s.m);
    if (value) {
      s.store[std::string(ns)][std::string(key)] = *value;
      return;
    }
    auto it = s.store.find(ns);
    if (it == s.store.end()) return;
    it->second.erase(std::string(key));
    // An emptied namespace is removed as well, so deleting its last key leaves no empty inner map
    // behind.
    if (it->second.empty()) s.store.erase(it);
  });
}

// A change made through the API is reported later, from the SDK's event thread, in order.
static void report_later(std::string_view ns, std::string_view key, std::string_view value) {
  // The task owns copies of the strings, because the views may point into a caller's record that
  // is gone by the time it runs.
  post([ns = std::string(ns), key = std::string(key), value = std::string(value)] {
    report_kvpair(ns, key, 1, [&](long) { return std::string_view(value); });
  });
}

static ResetHook reset_kvpairs([] {
  auto &s = kv_state();
  std::lock_guard<std::mutex> g(s.m);
  s.store.clear();
});

}  // namespace sim

using sim::Rec;
using sim::S;

extern "C" {

int qm_prov_kvpair_get(const qm_kvpair *request, qm_kvpair **result) {
  SIM_ENTER(Rec(*request));
  if (!result) return QM_STATUS_INVALID_PARAMETER;
  SIM_STORED();
  auto &s = sim::kv_state();
  std::string value;
  bool found = false;
  {
    std::lock_guard<std::mutex> g(s.m);
    auto ns = s.store.find(sim::text(request->ns));
    if (ns != s.store.end()) {
      auto kv = ns->second.find(std::string(sim::text(request->key)));
      if (kv != ns->second.end()) {
        value = kv->second;
        found = true;
      }
    }
  }
  // A missing key still comes back as a record, empty, beside the failure.
  *result = sim::record(sim::text(request->ns), sim::text(request->key), value);
  // The same status covers two cases: with a null *result the allocation failed, with an empty
  // record the key is missing.
  if (!*result) return QM_STATUS_RESOURCE_UNAVAILABLE;
  return found ? QM_STATUS_OK : QM_STATUS_RESOURCE_UNAVAILABLE;
}

int qm_prov_kvpair_set(const qm_kvpair *pair) {
  SIM_ENTER(Rec(*pair));
  // Namespace and key must be non-empty, but an empty value is accepted and stored.
  if (!pair->ns[0] || !pair->key[0]) return QM_STATUS_INVALID_PARAMETER;
  std::string value(sim::value_of(*pair));
  // Stored before it is reported: an update a listener heard survives a crash.
  if (int status = sim::kv_store(sim::text(pair->ns), sim::text(pair->key), &value)) return status;
  sim::report_later(sim::text(pair->ns), sim::text(pair->key), value);
  return QM_STATUS_OK;
}

int qm_prov_kvpair_del(const qm_kvpair *pair) {
  SIM_ENTER(Rec(*pair));
  SIM_STORED();
  auto &s = sim::kv_state();
  {
    // The lock covers just the existence check and is released before kv_store, whose change takes
    // the same mutex.
    std::lock_guard<std::mutex> g(s.m);
    auto ns = s.store.find(sim::text(pair->ns));
    if (ns == s.store.end() || !ns->second.count(std::string(sim::text(pair->key))))
      return QM_STATUS_INVALID_PARAMETER;
  }
  if (int status = sim::kv_store(sim::text(pair->ns), sim::text(pair->key), nullptr)) return status;
  // Listeners see a deletion as a record with len 0, the same as a set to an empty value.
  sim::report_later(sim::text(pair->ns), sim::text(pair->key), {});
  return QM_STATUS_OK;
}

int qm_prov_kvpair_list(const char *ns, int *count, char **keys) {
  SIM_ENTER(S(ns));
  if (!ns || !count || !keys) return QM_STATUS_INVALID_PARAMETER;
  SIM_STORED();
  auto &s = sim::kv_state();
  std::lock_guard<std::mutex> g(s.m);
  auto it = s.store.find(std::string_view(ns));
  size_t n = it == s.store.end() ? 0 : it->second.size();
  // One block holds all keys in fixed slots, key i at i * QM_KVPAIR_NAME_LEN, zero-padded by
  // calloc and in the map's sorted order. An unknown namespace gives count 0 but still a one-slot
  // block, so a null here means a failed allocation.
  char *block = static_cast<char *>(calloc(n ? n : 1, QM_KVPAIR_NAME_LEN));
  if (!block) return QM_STATUS_RESOURCE_UNAVAILABLE;
  size_t i = 0;
  if (n)
    for (auto &kv : it->second)
      memcpy(block + QM_KVPAIR_NAME_LEN * i++, kv.first.data(),
             std::min<size_t>(kv.first.size(), QM_KVPAIR_NAME_LEN));
  *count = static_cast<int>(n);
  *keys = block;
  return QM_STATUS_OK;
}

int qm_prov_kvpair_register_update_callback(qm_prov_kvpair_update_cb callback, void *context,
                                            const char *ns) {
  SIM_ENTER(S(ns));
  if (!callback || !ns) return QM_STATUS_INVALID_PARAMETER;
  // The namespace is stored as the selector that report_kvpair compares with the changed pair's
  // namespace.
  return sim::updates().add(callback, context, ns);
}

int qm_prov_kvpair_deregister_update_callback(qm_prov_kvpair_update_cb callback, void *context,
                                              const char *ns) {
  SIM_ENTER(S(ns));
  if (!ns) return QM_STATUS_INVALID_PARAMETER;
  return sim::updates().remove(callback, context, ns);
}
}
