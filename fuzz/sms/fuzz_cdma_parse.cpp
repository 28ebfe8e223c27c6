// libFuzzer target for cdma_pdu_parse: the input as raw bytes in a heap block of exactly its
// size. Every record it returns must keep the record's promises.
#include <libsms.h>

#include "fuzz_check.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

using fuzzcheck::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  char *pdu = static_cast<char *>(std::malloc(size ? size : 1));
  std::memcpy(pdu, data, size);
  sms_cdma_info *info = cdma_pdu_parse(pdu, size);
  std::free(pdu);
  if (!info) {
    check(sms_last_error() < 0, "failure without a code");
    return 0;
  }
  fuzzcheck::text_field(info->sender, sizeof info->sender, "sender");
  fuzzcheck::text_field(info->date, sizeof info->date, "date");
  fuzzcheck::text_field(info->time, sizeof info->time, "time");
  // The text is terminated inside the block; a read past it is AddressSanitizer's to catch.
  fuzzcheck::text_field(info->text, std::strlen(info->text) + 1, "text");
  check(info->coding >= 0 && info->coding < 32, "coding");
  check(info->part_index >= 1 && info->part_index <= info->part_count && info->part_count <= 255,
        "part fields");
  std::free(info);
  return 0;
}
