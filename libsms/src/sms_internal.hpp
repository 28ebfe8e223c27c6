// Pieces shared by the GSM and CDMA codecs, and the lower-level GSM entry the public calls
// are made of (the unit tests reach 8-bit data messages through it).
#pragma once

#include "libsms.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sms {

int fail(int code);  // records code as this thread's last error and returns it

// ---- UTF-8 ----------------------------------------------------------------------------

constexpr char32_t kReplacement = 0xFFFD;

bool utf8_next_multibyte(std::string_view s, size_t &i, char32_t &cp);

// Decodes one scalar value from s at i, advancing i; returns false on invalid UTF-8
// (overlong forms, surrogates, values above U+10FFFF, a sequence cut short).
inline bool utf8_next(std::string_view s, size_t &i, char32_t &cp) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c >= 0x80) return utf8_next_multibyte(s, i, cp);
  cp = c;
  ++i;
  return true;
}

// Appends to a bounded, always terminated buffer; a character that does not fit whole is
// dropped together with everything after it.
struct TextOut {
  char *buf;
  size_t cap;  // including the terminating NUL
  size_t len = 0;
  bool full = false;

  TextOut(char *b, size_t c) : buf(b), cap(c) {
    if (cap) buf[0] = '\0';
  }
  void put(char32_t cp);
  void put_ascii(char c) { put(static_cast<unsigned char>(c)); }
  void put_hex(uint8_t byte);
};

// ---- GSM 7-bit default alphabet (TS 23.038) --------------------------------------------

constexpr uint8_t kEscape = 0x1B;

char32_t gsm7_to_unicode(uint8_t septet);      // default table
char32_t gsm7_ext_to_unicode(uint8_t septet);  // extension table, 0 when undefined
// The septets for cp: returns 1 (basic table), 2 (escape + extension) or 0 (not in the
// alphabet); out receives them.
int unicode_to_gsm7(char32_t cp, uint8_t out[2]);

// Decodes count septets (with escapes) into text.
void gsm7_decode(const uint8_t *septets, size_t count, TextOut &out);

// Septet i of a packed GSM 7-bit stream (bits i*7 .. i*7+6, least significant first).
inline uint8_t unpack_septet(const uint8_t *octets, size_t i) {
  size_t bit = i * 7, byte = bit / 8, shift = bit % 8;
  unsigned v = octets[byte] >> shift;
  if (shift > 1) v |= static_cast<unsigned>(octets[byte + 1]) << (8 - shift);
  return v & 0x7F;
}

inline void pack_septet(uint8_t *octets, size_t i, uint8_t septet) {
  size_t bit = i * 7, byte = bit / 8, shift = bit % 8;
  octets[byte] |= static_cast<uint8_t>(septet << shift);
  if (shift > 1) octets[byte + 1] |= static_cast<uint8_t>(septet >> (8 - shift));
}

constexpr size_t septets_to_octets(size_t n) { return (n * 7 + 7) / 8; }

// ---- GSM message creation --------------------------------------------------------------

enum class Alphabet { automatic, ucs2, data8 };

// An SMS-DELIVER rather than an SMS-SUBMIT: the address is then the originator's and stamp
// the service centre's time stamp (Unix seconds, written as UTC).
struct Deliver {
  bool on = false;
  int64_t stamp = 0;
};

// The general form behind sms_pdu_create and sms_deliver_create: with Alphabet::data8 the
// payload is raw octets (8-bit data, 140 per message, 134 per part); otherwise UTF-8 text.
sms_pdu_list *gsm_create(std::string_view address, std::string_view payload, const char *smsc,
                         uint8_t id, bool flash, Alphabet alphabet, Deliver deliver = {});

// ---- Time stamps -----------------------------------------------------------------------

// Writes six digits (values 0-15) as "ab/cd/ef" with sep between the pairs; a non-decimal
// digit shows as a hexadecimal one rather than being dropped.
void stamp_text(const uint8_t digits[6], char sep, char out[9]);

}  // namespace sms
