// State of the simulated gateway's upgrade service, shared with the control interface.
#pragma once

#include "sim_core.hpp"

namespace sim {

// CRC-32 (IEEE 802.3, reflected, as zlib's crc32): crc32(0, ...) starts, later calls go on.
uint32_t crc32(uint32_t crc, const void *data, size_t n);

struct UpgradeState {
  UpgradeState();
  void defaults();

  std::mutex m;
  bool open;
  uint32_t handle;       // of the open session, or of the last one once it is over
  uint32_t next_handle;  // handed out by the next start, then counted up
  uint32_t reuse;        // nonzero: every start hands out this value
  // The image of the open (or last) session, judged as it streams in: the header's bytes,
  // the running CRCs of the whole image and of the payload, the lengths.
  uint8_t header[QM_UPGRADE_HEADER_LEN];
  uint64_t length;  // bytes received
  uint32_t crc;     // of every byte received
  uint32_t payload_crc;
  uint32_t chunks;
};

UpgradeState &upgrade_state();
// Ends an open session without installing anything.
void upgrade_abort();

}  // namespace sim
