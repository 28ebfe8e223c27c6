// libFuzzer target for sms_pdu_parse. The first input byte picks the form: even, the rest
// is written as hexadecimal digits (so the fuzzer explores PDU structure); odd, the rest is
// handed over as text, cut at its first NUL (so it explores the hex reading). Either way the
// text lies in a heap block that ends with its terminator, so AddressSanitizer stops any read
// past it. Every result must keep the record's promises.
#include <libsms.h>

#include "fuzz_check.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

using fuzzcheck::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  bool as_text = data[0] & 1;
  ++data, --size;
  char *hex;
  if (as_text) {
    size_t n = strnlen(reinterpret_cast<const char *>(data), size);
    hex = static_cast<char *>(std::malloc(n + 1));
    std::memcpy(hex, data, n);
    hex[n] = '\0';
  } else {
    static const char digits[] = "0123456789abcdef";
    hex = static_cast<char *>(std::malloc(2 * size + 1));
    for (size_t i = 0; i < size; ++i) {
      hex[2 * i] = digits[data[i] >> 4];
      hex[2 * i + 1] = digits[data[i] & 15];
    }
    hex[2 * size] = '\0';
  }

  sms_pdu_info info;
  std::memset(&info, 0x5A, sizeof info);
  int rc = sms_pdu_parse(&info, hex);
  std::free(hex);

  fuzzcheck::text_field(info.service_center, sizeof info.service_center, "service_center");
  fuzzcheck::text_field(info.sender, sizeof info.sender, "sender");
  fuzzcheck::text_field(info.date, sizeof info.date, "date");
  fuzzcheck::text_field(info.time, sizeof info.time, "time");
  fuzzcheck::text_field(info.text, sizeof info.text, "text");
  if (rc != SMS_OK) {
    check(rc < 0 && rc == sms_last_error(), "failure code");
    check(info.coding == -1 && !info.sender[0] && !info.text[0], "failed record not cleared");
  } else {
    check(info.coding >= 0 && info.coding <= 6, "coding");
    check(info.mti <= 1, "mti");
    check(info.part_index >= 1 && info.part_index <= info.part_count && info.part_count <= 255,
          "part fields");
    check(info.part_refno >= 0 && info.part_refno <= 0xFFFF, "part_refno");
  }
  return 0;
}
