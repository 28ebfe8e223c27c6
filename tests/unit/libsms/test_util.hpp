/*
 * Turns the C interface of libsms into helpers that take and return C++ values, so that tests can
 * compare strings and vectors. The creating helpers copy what the library allocated and free it
 * before returning, while cdma_parse hands its record on under an owner that frees it. PDUs travel
 * as hex text in create and parse, but as raw bytes in the cdma_ helpers.
 */
#pragma once

#include <libsms.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace smstest {

inline std::string to_hex(const unsigned char *p, size_t n) {
  static const char d[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
inline std::string to_hex(const std::string &b) {
  return to_hex(reinterpret_cast<const unsigned char *>(b.data()), b.size());
}

inline std::string from_hex(const std::string &h) {
  std::string b;
  // Stops before an odd last digit: "ABC" gives the single byte 0xAB.
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    b += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return b;
}

struct FreeDeleter {
  void operator()(void *p) const { std::free(p); }
};

// Takes ownership of a list and returns its PDUs as hex text.
inline std::vector<std::string> take(sms_pdu_list *list) {
  std::vector<std::string> out;
  if (!list) return out;
  for (int i = 0; i < list->count; ++i) {
    out.push_back(to_hex(list->pdu[i].data, list->pdu[i].length));
    // Each PDU has its own block, to be freed while the list that points to it still exists.
    std::free(list->pdu[i].data);
  }
  std::free(list);
  return out;
}

inline std::vector<std::string> create(const char *to, const std::string &text,
                                       const char *smsc = nullptr, uint8_t id = 0, int flash = 0,
                                       int ucs2 = 0) {
  return take(sms_pdu_create(to, text.c_str(), smsc, id, flash, ucs2));
}

inline sms_pdu_info parse(const std::string &hex, int *rc = nullptr) {
  sms_pdu_info info;
  int r = sms_pdu_parse(&info, hex.c_str());
  if (rc) *rc = r;
  return info;
}

using CdmaInfo = std::unique_ptr<sms_cdma_info, FreeDeleter>;

inline CdmaInfo cdma_parse(const std::string &bytes) {
  return CdmaInfo(cdma_pdu_parse(bytes.data(), bytes.size()));
}

inline std::string cdma_create(const char *to, const std::string &text, uint8_t id = 0,
                               int flash = 0, int ucs2 = 0) {
  // Starts at a non-null dummy, so that the "<non-null>" result below shows a failed call that
  // left the pointer uncleared.
  char *pdu = reinterpret_cast<char *>(1);
  int n = sms_cdma_create(to, text.c_str(), id, flash, ucs2, &pdu);
  if (n <= 0) return pdu ? "<non-null>" : "";
  std::string s(pdu, n);
  std::free(pdu);
  return s;
}

inline std::string repeat(const std::string &s, size_t n) {
  std::string r;
  for (size_t i = 0; i < n; ++i) r += s;
  return r;
}

}  // namespace smstest
