// CDMA SMS transport layer messages (3GPP2 C.S0015): point-to-point creation with
// teleservice 4098, and decoding of point-to-point and broadcast messages.
#include "sms_internal.hpp"

#include <cstdlib>
#include <cstring>

namespace sms {

namespace {

// An international number of this length takes 17 + 32 * 8 = 273 bits, so 35 octets, which fits
// the addr[40] that create hands to encode_address.
constexpr size_t kMaxDigits = 32;
constexpr size_t kMaxAscii = 160;
constexpr size_t kMaxUnicode = 70;
constexpr unsigned kTeleserviceWmt = 4098;

enum Param : uint8_t {
  kTeleservice = 0x00,
  kOriginatingAddress = 0x02,
  kDestinationAddress = 0x04,
  kBearerData = 0x08,
};
enum Sub : uint8_t {
  kMessageIdentifier = 0x00,
  kUserData = 0x01,
  kTimeStamp = 0x03,
  kDisplayMode = 0x0F,
};
enum Encoding : unsigned {
  kOctet = 0,
  kIs91 = 1,
  kAscii = 2,
  kIa5 = 3,
  kUnicode = 4,
  kLatin = 8,
  kGsm7 = 9,
  kGsmDcs = 10,
};
constexpr unsigned kSubmit = 2;

// Fields of the standard are packed most significant bit first.
struct BitWriter {
  // The caller provides enough room; nothing here checks a bound. The buffer may start
  // uninitialised, because put zeroes each octet when it writes that octet's first bit.
  uint8_t *d;
  size_t pos = 0;
  void put(unsigned v, int bits) {
    for (int b = bits - 1; b >= 0; --b, ++pos) {
      if (pos % 8 == 0) d[pos / 8] = 0;
      if ((v >> b) & 1) d[pos / 8] |= static_cast<uint8_t>(0x80 >> (pos % 8));
    }
  }
  size_t octets() {
    while (pos % 8) put(0, 1);  // reserved bits up to the octet boundary
    return pos / 8;
  }
};

struct BitReader {
  // A failed get sets v to 0 and leaves pos alone. Since pos never passes bits, the unsigned
  // subtraction in get cannot wrap. Copying a reader gives a lookahead that does not move the
  // first one.
  const uint8_t *d;
  size_t bits, pos = 0;
  bool get(int n, unsigned &v) {
    v = 0;
    if (bits - pos < static_cast<size_t>(n)) return false;
    for (int k = 0; k < n; ++k, ++pos) v = (v << 1) | ((d[pos / 8] >> (7 - pos % 8)) & 1);
    return true;
  }
};

struct Span {
  // A null p means the parameter was absent; a parameter of length zero still has a non-null p.
  const uint8_t *p = nullptr;
  size_t n = 0;
};

// ---- creation ------------------------------------------------------------------------

// International numbers go as ASCII with the international number type, others as DTMF
// codes, the forms a handset uses.
int encode_address(std::string_view s, uint8_t *out) {
  // Returns the octets written, or -1 for an empty, overlong or unsupported number. "12" becomes
  // the bits 0, 0, 00000010, 0001, 0010, padded to the octets 00 84 80.
  bool intl = !s.empty() && s[0] == '+';
  if (intl) s.remove_prefix(1);
  if (s.empty() || s.size() > kMaxDigits) return -1;
  BitWriter w{out};
  if (intl) {
    w.put(1, 1);  // DIGIT_MODE: 8-bit characters
    w.put(0, 1);  // NUMBER_MODE: telephone number
    w.put(1, 3);  // NUMBER_TYPE: international
    w.put(1, 4);  // NUMBER_PLAN: telephony
  } else {
    w.put(0, 1);
    w.put(0, 1);
  }
  w.put(static_cast<unsigned>(s.size()), 8);
  for (char c : s) {
    unsigned code;
    if (c >= '1' && c <= '9')
      code = c - '0';
    else if (c == '0')
      code = 10;
    else if (c == '*')
      code = 11;
    else if (c == '#')
      code = 12;
    else
      return -1;
    // The DTMF code is worked out for international numbers too, because that lookup is also what
    // rejects characters other than digits, * and #.
    if (intl)
      w.put(static_cast<unsigned char>(c), 8);
    else
      w.put(code, 4);
  }
  return static_cast<int>(w.octets());
}

int create(std::string_view recipient, std::string_view text, uint8_t id, bool flash,
           bool force_unicode, char **pdu) {
  uint8_t addr[40];
  int addr_len = encode_address(recipient, addr);
  if (addr_len < 0) return fail(SMS_E_ADDRESS);

  // The first pass validates the text, picks the encoding and counts, since the count is written
  // ahead of the characters. One character from 0x80 up switches the whole message to Unicode,
  // where a character beyond U+FFFF costs two units.
  bool ascii = !force_unicode;
  size_t chars = 0, units = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    if (!utf8_next(text, i, cp)) return fail(SMS_E_TEXT);
    ascii = ascii && cp < 0x80;
    ++chars;
    units += cp >= 0x10000 ? 2 : 1;
  }
  if (ascii ? chars > kMaxAscii : units > kMaxUnicode) return fail(SMS_E_TOO_LONG);

  // Worst case: 5 octets of message identifier, 2 + 142 of user data and 3 of display mode make
  // 152. Both limits give the same user data size, as 160 * 7 and 70 * 16 are each 1120 bits, plus
  // 13 bits of header.
  uint8_t bearer[160];
  size_t b = 0;
  bearer[b++] = kMessageIdentifier;
  bearer[b++] = 3;
  BitWriter mid{bearer + b};
  mid.put(kSubmit, 4);
  mid.put(id, 16);
  mid.put(0, 1);  // HEADER_IND
  b += mid.octets();

  bearer[b++] = kUserData;
  // The length octet is reserved here and filled in once the padded bit field is complete.
  uint8_t *ud_len = bearer + b++;
  BitWriter ud{bearer + b};
  ud.put(ascii ? kAscii : kUnicode, 5);
  ud.put(static_cast<unsigned>(ascii ? chars : units), 8);
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    // The result needs no check, because the first pass has already accepted the same bytes.
    utf8_next(text, i, cp);
    if (ascii) {
      ud.put(cp, 7);
    } else if (cp >= 0x10000) {
      // A surrogate pair: U+1F600 less 0x10000 is 0xF600, which gives D83D and DE00.
      cp -= 0x10000;
      ud.put(0xD800 | (cp >> 10), 16);
      ud.put(0xDC00 | (cp & 0x3FF), 16);
    } else {
      ud.put(cp, 16);
    }
  }
  *ud_len = static_cast<uint8_t>(ud.octets());
  b += *ud_len;

  if (flash) {
    bearer[b++] = kDisplayMode;
    bearer[b++] = 1;
    bearer[b++] = 0x00;  // MSG_DISPLAY_MODE "immediate display"
  }

  // Message type, teleservice parameter (id, length, two octets), then the id and length octets of
  // the address and of the bearer data, each followed by its content.
  size_t len = 1 + 4 + 2 + addr_len + 2 + b;
  auto *out = static_cast<uint8_t *>(std::malloc(len));
  if (!out) return fail(SMS_E_NOMEM);
  size_t p = 0;
  out[p++] = 0x00;  // point-to-point
  out[p++] = kTeleservice;
  out[p++] = 2;
  out[p++] = kTeleserviceWmt >> 8;
  out[p++] = kTeleserviceWmt & 0xFF;
  out[p++] = kDestinationAddress;
  out[p++] = static_cast<uint8_t>(addr_len);
  std::memcpy(out + p, addr, addr_len);
  p += addr_len;
  out[p++] = kBearerData;
  out[p++] = static_cast<uint8_t>(b);
  std::memcpy(out + p, bearer, b);
  *pdu = reinterpret_cast<char *>(out);
  return static_cast<int>(len);
}

// ---- decoding ------------------------------------------------------------------------

// Splits a run of (id, length, value) parameters; false when one runs past the end.
template <typename F>
bool each_param(const uint8_t *d, size_t n, F &&f) {
  for (size_t p = 0; p < n;) {
    // The first test keeps n - p - 2 from wrapping, so a single leftover octet also fails.
    // Parameters before the bad one have already been passed to f, so a caller must drop what it
    // collected when this returns false.
    if (n - p < 2 || n - p - 2 < d[p + 1]) return false;
    f(d[p], Span{d + p + 2, d[p + 1]});
    p += 2 + d[p + 1];
  }
  return true;
}

// Reads the layout that encode_address writes, plus the variants other senders may use. Returns
// SMS_OK or an error code without calling fail; parse does that through bad.
int decode_address(Span a, char *dst, size_t cap) {
  BitReader r{a.p, a.n * 8};
  unsigned digit_mode, number_mode, type = 0, plan, count;
  if (!r.get(1, digit_mode) || !r.get(1, number_mode)) return SMS_E_TRUNCATED;
  // The number type is present only with 8-bit digits, and the plan only if NUMBER_MODE is clear
  // as well. The plan is read just to move past it.
  if (digit_mode && !r.get(3, type)) return SMS_E_TRUNCATED;
  if (digit_mode && !number_mode && !r.get(4, plan)) return SMS_E_TRUNCATED;
  if (!r.get(8, count)) return SMS_E_TRUNCATED;
  // With this length check passed, the reads in the loop cannot fail, so their results are
  // ignored.
  if (r.bits - r.pos < count * (digit_mode ? 8 : 4)) return SMS_E_TRUNCATED;
  TextOut out(dst, cap);
  bool plus = digit_mode && !number_mode && type == 1;
  for (unsigned k = 0; k < count; ++k) {
    unsigned c;
    if (!digit_mode) {
      // Indexed by the 4-bit code: 10 is '0', 11 is '*', 12 is '#'. Codes 0 and 13 to 15 have no
      // digit and show as '?'.
      static constexpr char dtmf[] = "?1234567890*#???";
      r.get(4, c);
      out.put_ascii(dtmf[c]);
      continue;
    }
    r.get(8, c);
    // Decided at the first character, so that an address already sent with a '+' does not get a
    // second one.
    if (plus) {
      if (c != '+') out.put_ascii('+');
      plus = false;
    }
    out.put_ascii(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
  }
  return SMS_OK;
}

int bits_per_field(unsigned encoding, unsigned dcs) {
  switch (encoding) {
    case kOctet:
    case 5:
    case 6:
    case 7:
    case kLatin: return 8;
    case kAscii:
    case kIa5:
    case kGsm7: return 7;
    case kUnicode: return 16;
    case kGsmDcs: {
      int gsm = 0;
      switch (dcs >> 4) {  // the DCS groups that name an alphabet
        case 0x0:
        case 0x1:
        case 0x4:
        case 0x5: gsm = (dcs >> 2) & 3; break;
        case 0xC:
        case 0xD: gsm = 0; break;
        case 0xE: gsm = 2; break;
        case 0xF: gsm = dcs & 4 ? 1 : 0; break;
        default: return 0;
      }
      return gsm == 0 ? 7 : gsm == 1 ? 8 : gsm == 2 ? 16 : 0;
    }
    default: return 0;
  }
}

struct Parsed {
  // Spans point into the caller's PDU, so nothing here is owned or freed.
  Span addr, ud, stamp;
  bool header = false;
  unsigned message_id = 0;
};

// Works from the outside in: transport parameters, bearer subparameters, then the user data bits.
// Returns a block the caller frees, or null after fail has recorded the reason.
sms_cdma_info *parse(const uint8_t *d, size_t n) {
  if (n == 0) {
    fail(SMS_E_EMPTY);
    return nullptr;
  }
  if (d[0] > 1) {  // acknowledge messages carry no text
    fail(SMS_E_TYPE);
    return nullptr;
  }
  Parsed m;
  Span orig, dest, bearer;
  // A repeated parameter replaces the earlier one. The spans are only used once the whole run has
  // proved well formed.
  bool ok = each_param(d + 1, n - 1, [&](uint8_t id, Span v) {
    if (id == kOriginatingAddress) orig = v;
    if (id == kDestinationAddress) dest = v;
    if (id == kBearerData) bearer = v;
  });
  if (!ok) {
    fail(SMS_E_TRUNCATED);
    return nullptr;
  }
  // The originating address wins; a submitted message has just a destination, which then fills
  // sender.
  m.addr = orig.p ? orig : dest;
  // Without bearer data the span is null with length 0, so the loop does nothing and the message
  // ends as SMS_E_NO_TEXT.
  ok = each_param(bearer.p, bearer.n, [&](uint8_t id, Span v) {
    if (id == kMessageIdentifier) {
      BitReader r{v.p, v.n * 8};
      unsigned type, mid, hdr;
      if (r.get(4, type) && r.get(16, mid) && r.get(1, hdr)) {
        m.message_id = mid;
        m.header = hdr;
      }
    }
    if (id == kUserData) m.ud = v;
    // A short time stamp is ignored rather than refused, and date and time stay empty.
    if (id == kTimeStamp && v.n >= 6) m.stamp = v;
  });
  if (!ok) {
    fail(SMS_E_TRUNCATED);
    return nullptr;
  }
  if (!m.ud.p) {
    fail(SMS_E_NO_TEXT);
    return nullptr;
  }

  BitReader r{m.ud.p, m.ud.n * 8};
  unsigned encoding, dcs = 0, fields;
  // These two encodings carry an extra octet between the encoding and the field count.
  if (!r.get(5, encoding) || ((encoding == kIs91 || encoding == kGsmDcs) && !r.get(8, dcs)) ||
      !r.get(8, fields)) {
    fail(SMS_E_TRUNCATED);
    return nullptr;
  }
  int bpf = bits_per_field(encoding, dcs);
  if (bpf && r.bits - r.pos < fields * bpf) {
    fail(SMS_E_TRUNCATED);
    return nullptr;
  }

  // Three bytes per field are enough: a 16-bit unit needs at most three in UTF-8, a surrogate pair
  // needs four for two fields, and a hexadecimal octet needs two. 70 fields give 211 bytes with
  // the terminator.
  size_t cap = fields * 3 + 1;
  // The zeroed block makes every string that is not filled in later an empty one.
  auto *info = static_cast<sms_cdma_info *>(std::calloc(1, sizeof(sms_cdma_info) + cap));
  if (!info) {
    fail(SMS_E_NOMEM);
    return nullptr;
  }
  // Once info is allocated, failures must leave through here so that the block is freed.
  auto bad = [&](int code) {
    std::free(info);
    fail(code);
    return nullptr;
  };
  info->coding = static_cast<int32_t>(encoding);
  info->part_count = 1;
  info->part_index = 1;
  info->part_refno = static_cast<int32_t>(m.message_id);
  if (m.addr.p) {
    int rc = decode_address(m.addr, info->sender, sizeof info->sender);
    if (rc) return bad(rc);
  }
  if (m.stamp.p) {
    uint8_t dg[6];
    // Two BCD digits per octet, high half first: 24 03 15 becomes "24/03/15".
    for (int k = 0; k < 3; ++k) dg[2 * k] = m.stamp.p[k] >> 4, dg[2 * k + 1] = m.stamp.p[k] & 15;
    stamp_text(dg, '/', info->date);
    for (int k = 0; k < 3; ++k)
      dg[2 * k] = m.stamp.p[3 + k] >> 4, dg[2 * k + 1] = m.stamp.p[3 + k] & 15;
    stamp_text(dg, ':', info->time);
  }
  if (!bpf) return info;

  // A user data header (TS 23.040) leads the fields when HEADER_IND is set; it takes whole
  // fields, the last one padded.
  size_t skip = 0;
  if (m.header) {
    // The header is read through a copy, so r stays at the first field and can later skip whole
    // fields.
    BitReader h = r;
    unsigned udhl;
    if (fields * bpf < 8 || !h.get(8, udhl)) return bad(SMS_E_HEADER);
    // A header length of 5 means 48 bits with its own length octet: 7 septets with one padding
    // bit, or 3 UTF-16 units.
    size_t hdr_bits = (udhl + 1) * 8;
    skip = (hdr_bits + bpf - 1) / bpf;
    // This also bounds the unchecked reads below, since the header now lies inside fields already
    // known to be present.
    if (skip > fields) return bad(SMS_E_HEADER);
    for (size_t k = 0; k < udhl;) {
      unsigned iei, iel, e[4] = {};
      if (udhl - k < 2) return bad(SMS_E_HEADER);
      h.get(8, iei);
      h.get(8, iel);
      if (udhl - k - 2 < iel) return bad(SMS_E_HEADER);
      for (unsigned q = 0; q < iel; ++q) {
        unsigned v;
        h.get(8, v);
        if (q < 4) e[q] = v;
      }
      // Concatenation with an 8-bit reference: 00 03 2A 02 01 is part 1 of 2 with reference 42.
      // Elements with a zero count or index, or an index above the count, are ignored and the
      // message stays a single part. Element 08 is the same with a 16-bit reference.
      if (iei == 0x00 && iel == 3 && e[1] && e[2] && e[2] <= e[1]) {
        info->part_refno = e[0];
        info->part_count = e[1];
        info->part_index = e[2];
      } else if (iei == 0x08 && iel == 4 && e[2] && e[3] && e[3] <= e[2]) {
        info->part_refno = (e[0] << 8) | e[1];
        info->part_count = e[2];
        info->part_index = e[3];
      }
      k += 2 + iel;
    }
    r.pos += skip * bpf;
  }

  TextOut out(info->text, cap);
  size_t count = fields - skip;
  // The alphabet is recovered from the width: 0 for 7-bit, 1 for 8-bit, 2 for UCS2, and -1 when no
  // data coding scheme applies.
  int gsm = encoding == kGsmDcs ? (bpf == 7 ? 0 : bpf == 8 ? 1 : 2) : -1;
  if (encoding == kGsm7 || gsm == 0) {
    // The field count was read from 8 bits, so count never exceeds 255.
    uint8_t s[255];
    for (size_t k = 0; k < count; ++k) {
      unsigned v;
      r.get(7, v);
      s[k] = static_cast<uint8_t>(v);
    }
    gsm7_decode(s, count, out);
  } else if (encoding == kUnicode || gsm == 2) {
    for (size_t k = 0; k < count; ++k) {
      unsigned u;
      r.get(16, u);
      if (u >= 0xD800 && u <= 0xDBFF && k + 1 < count) {
        // The next unit is looked at through a copy. If it is no low surrogate, r has not moved
        // and that unit is decoded in its own turn.
        BitReader peek = r;
        unsigned lo;
        peek.get(16, lo);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          r = peek;
          ++k;
          out.put(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
          continue;
        }
      }
      // Lone surrogates have no valid UTF-8 form, and a zero would end the C string early.
      out.put(u == 0 || (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
    }
  } else if (encoding == kAscii || encoding == kIa5 || encoding == kLatin) {
    for (size_t k = 0; k < count; ++k) {
      unsigned c;
      r.get(bpf, c);
      // The values of these three encodings are used directly as Unicode code points.
      out.put(c ? c : kReplacement);
    }
  } else if (encoding == kOctet || gsm == 1) {
    for (size_t k = 0; k < count; ++k) {
      unsigned c;
      r.get(8, c);
      out.put_hex(static_cast<uint8_t>(c));
    }
  }
  return info;
}

}  // namespace
}  // namespace sms

extern "C" LIBSMS_API int sms_cdma_create(const char *recipient, const char *text, uint8_t id,
                                          int flash, int force_ucs2, char **pdu) {
  if (pdu) *pdu = nullptr;
  if (!pdu || !recipient || !text) {
    sms::fail(SMS_E_ARGUMENT);
    return 0;
  }
  int rc = sms::create(recipient, text, id, flash != 0, force_ucs2 != 0, pdu);
  return rc > 0 ? rc : 0;
}

extern "C" LIBSMS_API sms_cdma_info *cdma_pdu_parse(const char *pdu, size_t length) {
  if (!pdu) {
    sms::fail(SMS_E_ARGUMENT);
    return nullptr;
  }
  return sms::parse(reinterpret_cast<const uint8_t *>(pdu), length);
}
