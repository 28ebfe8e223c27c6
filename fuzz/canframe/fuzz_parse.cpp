// libFuzzer target for parse_canframe. The input, cut at its first NUL, is copied into a
// heap block that ends with the terminator, so AddressSanitizer stops any read past it.
// Each result is checked against a plain reading of the notation written for this test,
// and every frame it accepts must print as a text that parses back to the same text.
#include "can_utils.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

unsigned ref_nibble(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return 16;
}

// The notation step by step, with the length measured first.
int ref_parse(const char *cs, can_frame *cf) {
  size_t len = std::strlen(cs);
  std::memset(cf, 0, sizeof *cf);
  if (len < 4) return 1;
  size_t idx;
  int digits;
  if (cs[3] == '#') {
    digits = 3;
    idx = 4;
  } else if (len >= 9 && cs[8] == '#') {
    digits = 8;
    idx = 9;
  } else {
    return 1;
  }
  uint32_t id = 0;
  for (int i = 0; i < digits; i++) {
    unsigned n = ref_nibble(cs[i]);
    if (n > 15) return 1;
    id |= n << (4 * (digits - 1 - i));
  }
  if (digits == 8 && !(id & CAN_ERR_FLAG)) id |= CAN_EFF_FLAG;
  cf->can_id = id;
  if (cs[idx] == 'R' || cs[idx] == 'r') {
    cf->can_id |= CAN_RTR_FLAG;
    return 0;
  }
  int i = 0;
  for (; i < 8; i++) {
    if (cs[idx] == '.') idx++;
    if (idx >= len) break;
    unsigned hi = ref_nibble(cs[idx]), lo = ref_nibble(cs[idx + 1]);
    if (hi > 15 || lo > 15) return 1;
    cf->data[i] = static_cast<uint8_t>(hi << 4 | lo);
    idx += 2;
  }
  cf->can_dlc = static_cast<uint8_t>(i);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const void *nul = std::memchr(data, 0, size);
  size_t len = nul ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - data) : size;
  char *text = static_cast<char *>(std::malloc(len + 1));
  std::memcpy(text, data, len);
  text[len] = '\0';

  can_frame f, want;
  int rc = parse_canframe(text, &f);
  if (f.can_dlc > CAN_MAX_DLEN) std::abort();
  if (rc != ref_parse(text, &want)) std::abort();
  if (rc == 0) {
    if (std::memcmp(&f, &want, sizeof f) != 0) std::abort();
    char printed[CANFRAME_TEXT_MAX + 8];
    std::memset(printed, 'x', sizeof printed);
    sprint_canframe(printed, &f);
    size_t n = strnlen(printed, sizeof printed);
    if (n >= CANFRAME_TEXT_MAX) std::abort();
    can_frame again;
    if (parse_canframe(printed, &again) != 0) std::abort();
    char reprinted[CANFRAME_TEXT_MAX];
    sprint_canframe(reprinted, &again);
    if (std::strcmp(printed, reprinted) != 0) std::abort();
  }
  std::free(text);
  return 0;
}
