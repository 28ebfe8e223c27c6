// State of the simulated gateway's provisioning store, shared with the control interface.
#pragma once

#include "sim_core.hpp"

#include <map>

namespace sim {

struct KvState {
  std::mutex m;
  std::map<std::string, std::map<std::string, std::string>, std::less<>> store;
};

KvState &kv_state();
void describe(Value &v, const qm_kvpair &p);
// Stores (value) or deletes (no value) a pair as a change made elsewhere would, in the
// state store too; a status.
int kv_store(std::string_view ns, std::string_view key, const std::string *value);
// Hands every update callback of ns its own heap record; call on an SDK thread. make(i)
// gives the value of the i-th of n updates, all within one pass over the registrations.
void report_kvpair(std::string_view ns, std::string_view key, long n,
                   const std::function<std::string_view(long)> &make);

}  // namespace sim
