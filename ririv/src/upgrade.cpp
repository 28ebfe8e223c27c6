// Upgrade service of the simulated gateway: one session at a time, the image streamed in
// chunks and judged at stop against the format in ririv/upgrade.h; a good image goes into
// the backup firmware slot. The journal records lengths, never image contents.
#include "system_state.hpp"
#include "upgrade_state.hpp"

#include <array>

namespace sim {

static const std::array<uint32_t, 256> &crc_table() {
  static const std::array<uint32_t, 256> t = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return t;
}

uint32_t crc32(uint32_t crc, const void *data, size_t n) {
  auto &t = crc_table();
  auto *p = static_cast<const uint8_t *>(data);
  crc = ~crc;
  for (size_t i = 0; i < n; i++) crc = t[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

UpgradeState::UpgradeState() { defaults(); }

void UpgradeState::defaults() {
  open = false;
  handle = 0;
  next_handle = 1;
  reuse = 0;
  memset(header, 0, sizeof header);
  length = 0;
  crc = 0;
  payload_crc = 0;
  chunks = 0;
}

UpgradeState &upgrade_state() {
  static UpgradeState &s = *new UpgradeState;
  return s;
}

static ResetHook reset_upgrade = reset_to_defaults(upgrade_state);

static uint32_t le32(const uint8_t *p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The verdict on a complete image; on success the version and payload length.
static bool image_good(const UpgradeState &u, std::string &version, uint32_t &size) {
  if (u.length < QM_UPGRADE_HEADER_LEN) return false;
  if (memcmp(u.header, QM_UPGRADE_MAGIC, 4) != 0) return false;
  auto *v = reinterpret_cast<const char *>(u.header + 4);
  size_t vlen = strnlen(v, QM_UPGRADE_VERSION_LEN);
  if (vlen == 0) return false;
  size = le32(u.header + 20);
  if (u.length - QM_UPGRADE_HEADER_LEN != size) return false;
  if (le32(u.header + 24) != u.payload_crc) return false;
  version.assign(v, vlen);
  return true;
}

// Aborts an open session without installing anything (qm_deinit).
void upgrade_abort() {
  auto &u = upgrade_state();
  std::lock_guard<std::mutex> g(u.m);
  u.open = false;
}

static bool sdk_initialised() {
  auto &s = system_state();
  std::lock_guard<std::mutex> g(s.m);
  return s.initialised;
}

}  // namespace sim

using sim::I;

extern "C" {

int qm_upgrade_start(uint32_t *handle) {
  SIM_ENTER();
  if (!handle) return QM_STATUS_INVALID_PARAMETER;
  if (!sim::sdk_initialised()) return QM_STATUS_ERROR;
  auto &u = sim::upgrade_state();
  std::lock_guard<std::mutex> g(u.m);
  if (u.open) return QM_STATUS_RESOURCE_BUSY;
  uint32_t h = u.reuse;
  if (!h) {
    h = u.next_handle++;
    if (u.next_handle == 0) u.next_handle = 1;  // handles are never 0
  }
  uint32_t reuse = u.reuse, next = u.next_handle;
  u.defaults();
  u.reuse = reuse;
  u.next_handle = next;
  u.open = true;
  u.handle = h;
  *handle = h;
  return QM_STATUS_OK;
}

int qm_upgrade_data(uint32_t handle, const void *data, uint32_t length) {
  SIM_ENTER(I(handle), I(length));
  if (!sim::sdk_initialised()) return QM_STATUS_ERROR;
  if (length > QM_UPGRADE_CHUNK_MAX || (!data && length)) return QM_STATUS_INVALID_PARAMETER;
  auto &u = sim::upgrade_state();
  std::lock_guard<std::mutex> g(u.m);
  if (!u.open || handle != u.handle) return QM_STATUS_INVALID_PARAMETER;
  auto *p = static_cast<const uint8_t *>(data);
  uint32_t n = length;
  if (u.length < QM_UPGRADE_HEADER_LEN) {
    auto take = static_cast<uint32_t>(std::min<uint64_t>(n, QM_UPGRADE_HEADER_LEN - u.length));
    memcpy(u.header + u.length, p, take);
    u.payload_crc = sim::crc32(u.payload_crc, p + take, n - take);
  } else {
    u.payload_crc = sim::crc32(u.payload_crc, p, n);
  }
  u.crc = sim::crc32(u.crc, p, n);
  u.length += n;
  u.chunks++;
  return QM_STATUS_OK;
}

int qm_upgrade_stop(uint32_t handle) {
  SIM_ENTER(I(handle));
  if (!sim::sdk_initialised()) return QM_STATUS_ERROR;
  auto &u = sim::upgrade_state();
  std::string version;
  uint32_t size = 0;
  {
    std::lock_guard<std::mutex> g(u.m);
    if (!u.open || handle != u.handle) return QM_STATUS_INVALID_PARAMETER;
    u.open = false;
    if (!sim::image_good(u, version, size)) return QM_STATUS_ERROR;
  }
  return sim::install_firmware(version, static_cast<int32_t>(size));
}
}
