// libFuzzer target for the create calls: the input's first byte holds the options (bit 0
// flash, bit 1 force UCS2, the rest the reference), the remainder is the text. Whatever is
// valid UTF-8 must come back unchanged from the parts of sms_pdu_create and from
// sms_cdma_create's single message when that accepts it.
#include <libsms.h>

#include "fuzz_check.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

using fuzzcheck::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  int flash = data[0] & 1, ucs2 = (data[0] >> 1) & 1;
  uint8_t id = data[0] >> 2;
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  text = text.substr(0, text.find('\0'));

  sms_pdu_list *list =
      sms_pdu_create("+4915201234567", text.c_str(), "+491710760000", id, flash, ucs2);
  if (list) {
    std::string joined;
    for (int i = 0; i < list->count; ++i) {
      std::string hex;
      static const char d[] = "0123456789abcdef";
      for (int k = 0; k < list->pdu[i].length; ++k) {
        hex += d[list->pdu[i].data[k] >> 4];
        hex += d[list->pdu[i].data[k] & 15];
      }
      sms_pdu_info info;
      check(sms_pdu_parse(&info, hex.c_str()) == SMS_OK, "own PDU does not parse");
      check(info.part_count == list->count && info.part_index == i + 1, "part fields");
      check(list->count == 1 || info.part_refno == id, "reference");
      check(std::strcmp(info.sender, "+4915201234567") == 0, "recipient");
      check(ucs2 ? info.coding == 2 : info.coding == 0 || info.coding == 2, "coding");
      joined += info.text;
      std::free(list->pdu[i].data);
    }
    std::free(list);
    check(joined == text, "text changed on the way");
  } else {
    check(sms_last_error() == SMS_E_TEXT || sms_last_error() == SMS_E_TOO_LONG, "create failure");
  }

  char *pdu = nullptr;
  int n = sms_cdma_create("5551234", text.c_str(), id, flash, ucs2, &pdu);
  if (n > 0) {
    sms_cdma_info *info = cdma_pdu_parse(pdu, n);
    check(info != nullptr, "own CDMA message does not parse");
    check(text == info->text, "CDMA text changed on the way");
    check(info->part_refno == id, "CDMA reference");
    std::free(info);
    std::free(pdu);
  } else {
    check(pdu == nullptr, "failed CDMA create left a buffer");
  }
  return 0;
}
