// The table behind the control module's calls (sim_control.hpp).
#include "sim_control.hpp"

namespace {

const sim::Control control_table = {
#define SIM_CONTROL_ENTRY(name) &sim::name,
    SIM_CONTROL_FUNCTIONS(SIM_CONTROL_ENTRY)
#undef SIM_CONTROL_ENTRY
        & sim::NetState::settle,
    &sim::WwanState::sim,
    &sim::WwanState::registered_state,
};

}  // namespace

extern "C" const void *ririv_sim_control(unsigned version) {
  return version == sim::control_version ? &control_table : nullptr;
}
