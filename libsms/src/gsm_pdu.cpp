// GSM/UMTS SMS PDUs (TS 23.040): SMS-SUBMIT creation, SMS-DELIVER and SMS-SUBMIT decoding.
#include "sms_internal.hpp"

#include <cstdlib>
#include <cstring>

namespace sms {

namespace {

constexpr size_t kMaxDigits = 20;  // 10 octets of address value
constexpr size_t kMaxPdu =
    12 + 164;  // the largest SMS-SUBMIT or SMS-DELIVER made here, with its centre
// The most a decodable PDU can use: centre field, first octet, TP-MR, a 22-digit address,
// TP-PID, TP-DCS, a 7-octet validity period or time stamp, TP-UDL and 255 octets of data.
constexpr size_t kMaxParsed = 13 + 1 + 1 + 13 + 2 + 7 + 1 + 255;

// ---- creation ------------------------------------------------------------------------

// Address value in semi-octets: 0-9 * # a b c, filled with F.
int encode_digits(std::string_view digits, uint8_t *out) {
  size_t n = 0;
  for (char c : digits) {
    uint8_t v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c == '*')
      v = 10;
    else if (c == '#')
      v = 11;
    else if (c >= 'a' && c <= 'c')
      v = 12 + (c - 'a');
    else if (c >= 'A' && c <= 'C')
      v = 12 + (c - 'A');
    else
      return -1;
    if (n % 2 == 0)
      out[n / 2] = 0xF0 | v;
    else
      out[n / 2] = (out[n / 2] & 0x0F) | (v << 4);
    ++n;
  }
  return static_cast<int>((n + 1) / 2);
}

struct Number {
  std::string_view digits;
  uint8_t type;
};

bool split_number(std::string_view s, Number &num) {
  num.type = 0x81;
  if (!s.empty() && s[0] == '+') {
    num.type = 0x91;
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > kMaxDigits) return false;
  num.digits = s;
  return true;
}

// TP-DA: length in digits, type, value.
int encode_address(std::string_view s, uint8_t *out) {
  Number num;
  if (!split_number(s, num)) return -1;
  int octets = encode_digits(num.digits, out + 2);
  if (octets < 0) return -1;
  out[0] = static_cast<uint8_t>(num.digits.size());
  out[1] = num.type;
  return octets + 2;
}

// Service centre field: length in octets (type included), type, value; 00 for the default.
int encode_smsc(const char *smsc, uint8_t *out) {
  if (!smsc || !*smsc) {
    out[0] = 0;
    return 1;
  }
  Number num;
  if (!split_number(smsc, num)) return -1;
  int octets = encode_digits(num.digits, out + 2);
  if (octets < 0) return -1;
  out[0] = static_cast<uint8_t>(octets + 1);
  out[1] = num.type;
  return octets + 2;
}

enum class Coding { gsm7, data8, ucs2 };

struct Limits {
  size_t single, part;
};
constexpr Limits limits(Coding c) {
  switch (c) {
    case Coding::gsm7: return {160, 153};
    case Coding::data8: return {140, 134};
    case Coding::ucs2: return {70, 67};
  }
  return {0, 0};
}

// Walks the payload one character (or octet) at a time, giving the units each takes in the
// chosen coding; the units of one character always go into the same part.
struct Units {
  std::string_view s;
  Coding coding;
  size_t i = 0;
  uint16_t u[2] = {0, 0};
  int n = 0;

  bool next() {
    if (i >= s.size()) return false;
    if (coding == Coding::data8) {
      u[0] = static_cast<uint8_t>(s[i++]);
      n = 1;
      return true;
    }
    char32_t cp = 0;
    utf8_next(s, i, cp);  // validated before
    if (coding == Coding::gsm7) {
      uint8_t sp[2];
      n = unicode_to_gsm7(cp, sp);
      u[0] = sp[0];
      u[1] = sp[1];
    } else if (cp >= 0x10000) {
      cp -= 0x10000;
      u[0] = static_cast<uint16_t>(0xD800 | (cp >> 10));
      u[1] = static_cast<uint16_t>(0xDC00 | (cp & 0x3FF));
      n = 2;
    } else {
      u[0] = static_cast<uint16_t>(cp);
      n = 1;
    }
    return true;
  }
};

uint8_t dcs_of(Coding c, bool flash) {
  uint8_t dcs = c == Coding::gsm7 ? 0x00 : c == Coding::data8 ? 0x04 : 0x08;
  return flash ? dcs | 0x10 : dcs;  // class 0
}

// The civil date of a count of days since 1970-01-01 (proleptic Gregorian calendar), without
// time_t, which is 32 bits on the target.
void civil_from_days(int64_t z, int &y, int &m, int &d) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

// TP-SCTS: yy MM dd hh mm ss and a zero time zone, each as two swapped semi-octets.
void put_stamp(uint8_t *out, int64_t unix_seconds) {
  int64_t days = unix_seconds / 86400, secs = unix_seconds % 86400;
  if (secs < 0) secs += 86400, days -= 1;
  int y, m, d;
  civil_from_days(days, y, m, d);
  const int v[7] = {((y % 100) + 100) % 100,
                    m,
                    d,
                    static_cast<int>(secs / 3600),
                    static_cast<int>(secs / 60 % 60),
                    static_cast<int>(secs % 60),
                    0};
  for (int k = 0; k < 7; ++k) out[k] = static_cast<uint8_t>((v[k] % 10) << 4 | v[k] / 10);
}

// Builds one SMS-SUBMIT (or SMS-DELIVER) into out and returns its length.
size_t build_message(uint8_t *out, const uint8_t *sca, size_t sca_len, const uint8_t *da,
                     size_t da_len, Coding coding, bool flash, const uint16_t *units, size_t n,
                     int parts, int index, uint8_t ref, const Deliver &deliver) {
  size_t p = 0;
  std::memcpy(out, sca, sca_len);
  p += sca_len;
  bool udh = parts > 1;
  if (deliver.on) {
    out[p++] = udh ? 0x44 : 0x04;  // SMS-DELIVER, no more messages waiting
  } else {
    out[p++] = udh ? 0x41 : 0x01;  // SMS-SUBMIT, no validity period
    out[p++] = 0x00;               // TP-MR: the modem assigns it
  }
  std::memcpy(out + p, da, da_len);
  p += da_len;
  out[p++] = 0x00;  // TP-PID
  out[p++] = dcs_of(coding, flash);
  if (deliver.on) {
    put_stamp(out + p, deliver.stamp);
    p += 7;
  }
  uint8_t *udl = out + p++;
  uint8_t *ud = out + p;
  size_t hdr = 0;
  if (udh) {
    const uint8_t h[6] = {
        5, 0x00, 3, ref, static_cast<uint8_t>(parts), static_cast<uint8_t>(index)};
    std::memcpy(ud, h, sizeof h);
    hdr = sizeof h;
  }
  if (coding == Coding::gsm7) {
    size_t skip = (hdr * 8 + 6) / 7;  // header and its fill bits, in septets
    size_t total = skip + n;
    size_t octets = septets_to_octets(total);
    std::memset(ud + hdr, 0, octets - hdr);
    for (size_t k = 0; k < n; ++k) pack_septet(ud, skip + k, static_cast<uint8_t>(units[k]));
    *udl = static_cast<uint8_t>(total);
    return p + octets;
  }
  size_t q = hdr;
  for (size_t k = 0; k < n; ++k) {
    if (coding == Coding::ucs2) ud[q++] = static_cast<uint8_t>(units[k] >> 8);
    ud[q++] = static_cast<uint8_t>(units[k]);
  }
  *udl = static_cast<uint8_t>(q);
  return p + q;
}

// ---- decoding ------------------------------------------------------------------------

struct Reader {
  const uint8_t *d;
  size_t n, p = 0;
  bool take(size_t k, const uint8_t *&out) {
    if (n - p < k) return false;
    out = d + p;
    p += k;
    return true;
  }
  bool byte(uint8_t &v) {
    const uint8_t *q;
    if (!take(1, q)) return false;
    v = *q;
    return true;
  }
};

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void digits_text(const uint8_t *v, size_t ndigits, bool plus, TextOut &out) {
  static constexpr char sym[] = "0123456789*#abc";
  if (plus && ndigits) out.put_ascii('+');
  for (size_t k = 0; k < ndigits; ++k) {
    uint8_t nib = k % 2 ? v[k / 2] >> 4 : v[k / 2] & 0x0F;
    if (nib == 0x0F) break;  // filler
    out.put_ascii(sym[nib]);
  }
}

// TP-OA / TP-DA. Alphanumeric addresses are packed GSM 7-bit text.
int read_address(Reader &r, char *dst, size_t cap) {
  uint8_t len, type;
  const uint8_t *v;
  if (!r.byte(len) || !r.byte(type)) return SMS_E_TRUNCATED;
  if (len > kMaxDigits + 2) return SMS_E_LENGTH;  // room for 12 alphanumeric septets
  if (!r.take((len + 1) / 2, v)) return SMS_E_TRUNCATED;
  TextOut out(dst, cap);
  if (((type >> 4) & 7) == 5) {
    uint8_t septets[12];
    size_t count = len * 4 / 7;
    for (size_t k = 0; k < count; ++k) septets[k] = unpack_septet(v, k);
    gsm7_decode(septets, count, out);
  } else {
    digits_text(v, len, ((type >> 4) & 7) == 1, out);
  }
  return SMS_OK;
}

int read_smsc(Reader &r, char *dst, size_t cap) {
  uint8_t len, type;
  const uint8_t *v;
  if (!r.byte(len)) return SMS_E_TRUNCATED;
  if (len == 0) return SMS_OK;
  if (len > 12) return SMS_E_LENGTH;
  if (!r.byte(type) || !r.take(len - 1, v)) return SMS_E_TRUNCATED;
  TextOut out(dst, cap);
  digits_text(v, (len - 1) * 2, ((type >> 4) & 7) == 1, out);
  return SMS_OK;
}

// TS 23.038 clause 4: the coding value of the header's numbering.
int coding_of(uint8_t dcs) {
  switch (dcs >> 4) {
    case 0x0:
    case 0x1:
    case 0x2:
    case 0x3:  // general data coding
    case 0x4:
    case 0x5:
    case 0x6:
    case 0x7:  // marked for automatic deletion
      if (dcs & 0x20) return 3;
      switch ((dcs >> 2) & 3) {
        case 0: return 0;
        case 1: return 1;
        case 2: return 2;
        default: return 4;
      }
    case 0x8:
    case 0x9:
    case 0xA:
    case 0xB: return 5;
    case 0xC:
    case 0xD: return 0;  // message waiting, 7-bit
    case 0xE: return 2;  // message waiting, UCS2
    default: return dcs & 0x04 ? 1 : 0;
  }
}

int decode_user_data(Reader &r, uint8_t first, uint8_t dcs, sms_pdu_info *info) {
  uint8_t udl;
  if (!r.byte(udl)) return SMS_E_TRUNCATED;
  int coding = coding_of(dcs);
  // Reserved codings are read as the default alphabet, as a receiver is told to assume.
  bool septets = coding == 0 || coding == 4 || coding == 5;
  size_t octets = septets ? septets_to_octets(udl) : udl;
  const uint8_t *ud;
  if (!r.take(octets, ud)) return SMS_E_TRUNCATED;

  size_t hdr = 0;
  info->part_count = 1;
  info->part_index = 1;
  if (first & 0x40) {
    if (octets == 0) return SMS_E_HEADER;
    size_t udhl = ud[0];
    hdr = udhl + 1;
    if (hdr > octets) return SMS_E_HEADER;
    for (size_t k = 1; k < hdr;) {
      if (hdr - k < 2) return SMS_E_HEADER;
      uint8_t iei = ud[k], iel = ud[k + 1];
      const uint8_t *e = ud + k + 2;
      if (hdr - k - 2 < iel) return SMS_E_HEADER;
      // A concatenation element with a zero count or an index beyond it is ignored.
      if (iei == 0x00 && iel == 3 && e[1] && e[2] && e[2] <= e[1]) {
        info->part_refno = e[0];
        info->part_count = e[1];
        info->part_index = e[2];
      } else if (iei == 0x08 && iel == 4 && e[2] && e[3] && e[3] <= e[2]) {
        info->part_refno = (e[0] << 8) | e[1];
        info->part_count = e[2];
        info->part_index = e[3];
      } else if ((iei == 0x24 || iei == 0x25) && septets) {
        if (coding == 0) coding = 6;
      }
      k += 2 + iel;
    }
  }
  info->coding = coding;

  TextOut out(info->text, sizeof info->text);
  if (septets) {
    size_t skip = (hdr * 8 + 6) / 7;
    if (skip > udl) return SMS_E_HEADER;
    uint8_t s[255];
    size_t count = udl - skip;
    for (size_t k = 0; k < count; ++k) s[k] = unpack_septet(ud, skip + k);
    gsm7_decode(s, count, out);
  } else if (coding == 1) {
    for (size_t k = hdr; k < octets; ++k) out.put_hex(ud[k]);
  } else if (coding == 2) {
    for (size_t k = hdr; k < octets; k += 2) {
      if (k + 1 == octets) {  // an odd octet left over
        out.put(kReplacement);
        break;
      }
      char32_t u = (ud[k] << 8) | ud[k + 1];
      if (u >= 0xD800 && u <= 0xDBFF && k + 3 < octets) {
        char32_t lo = (ud[k + 2] << 8) | ud[k + 3];
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          out.put(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
          k += 2;
          continue;
        }
      }
      // A lone surrogate, or a NUL that would end the string early.
      out.put(u == 0 || (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
    }
  }
  return SMS_OK;
}

void scts_text(const uint8_t *v, sms_pdu_info *info) {
  // Semi-octets with the first digit in the low nibble.
  uint8_t d[6];
  for (int k = 0; k < 3; ++k) d[2 * k] = v[k] & 15, d[2 * k + 1] = v[k] >> 4;
  stamp_text(d, '/', info->date);
  for (int k = 0; k < 3; ++k) d[2 * k] = v[3 + k] & 15, d[2 * k + 1] = v[3 + k] >> 4;
  stamp_text(d, ':', info->time);
}

int parse(sms_pdu_info *info, const char *hex) {
  size_t hexlen = std::strlen(hex);
  if (hexlen == 0) return SMS_E_EMPTY;
  if (hexlen % 2) return SMS_E_HEX;
  uint8_t buf[kMaxParsed];
  size_t n = 0;
  for (size_t k = 0; k < hexlen; k += 2) {
    int hi = hexval(hex[k]), lo = hexval(hex[k + 1]);
    if (hi < 0 || lo < 0) return SMS_E_HEX;
    // Octets past the largest PDU cannot belong to it; they are checked but not kept.
    if (n < sizeof buf) buf[n++] = static_cast<uint8_t>(hi << 4 | lo);
  }
  Reader r{buf, n};
  int rc = read_smsc(r, info->service_center, sizeof info->service_center);
  if (rc) return rc;
  uint8_t first, pid, dcs, skip;
  const uint8_t *v;
  if (!r.byte(first)) return SMS_E_TRUNCATED;
  info->mti = first & 3;
  if (info->mti == 0) {  // SMS-DELIVER
    if ((rc = read_address(r, info->sender, sizeof info->sender))) return rc;
    if (!r.byte(pid) || !r.byte(dcs) || !r.take(7, v)) return SMS_E_TRUNCATED;
    scts_text(v, info);
  } else if (info->mti == 1) {                  // SMS-SUBMIT
    if (!r.byte(skip)) return SMS_E_TRUNCATED;  // TP-MR
    if ((rc = read_address(r, info->sender, sizeof info->sender))) return rc;
    if (!r.byte(pid) || !r.byte(dcs)) return SMS_E_TRUNCATED;
    switch ((first >> 3) & 3) {  // TP-VPF
      case 2:
        if (!r.take(1, v)) return SMS_E_TRUNCATED;
        break;
      case 1:
      case 3:
        if (!r.take(7, v)) return SMS_E_TRUNCATED;
        break;
      default: break;
    }
  } else {
    return SMS_E_TYPE;
  }
  info->tp_pid = pid;
  return decode_user_data(r, first, dcs, info);
}

}  // namespace

sms_pdu_list *gsm_create(std::string_view address, std::string_view payload, const char *smsc,
                         uint8_t id, bool flash, Alphabet alphabet, Deliver deliver) {
  uint8_t sca[12], da[12];
  int sca_len = encode_smsc(smsc, sca);
  int da_len = encode_address(address, da);
  if (sca_len < 0 || da_len < 0) {
    fail(SMS_E_ADDRESS);
    return nullptr;
  }

  // One pass validates the text and fills parts greedily in both codings that it may end
  // up in; the units of one character always go into the same part.
  struct Count {
    size_t total = 0, parts = 1, fill = 0;
    void add(size_t n, size_t part) {
      total += n;
      if (fill + n > part) {
        ++parts;
        fill = 0;
      }
      fill += n;
    }
  } in_septets, in_units;
  Coding coding = Coding::data8;
  if (alphabet == Alphabet::data8) {
    in_units.total = payload.size();
    in_units.parts = payload.empty() ? 1 : (payload.size() + 133) / 134;
  } else {
    bool gsm = alphabet == Alphabet::automatic;
    for (size_t i = 0; i < payload.size();) {
      char32_t cp;
      if (!utf8_next(payload, i, cp)) {
        fail(SMS_E_TEXT);
        return nullptr;
      }
      if (gsm) {
        uint8_t sp[2];
        int n = unicode_to_gsm7(cp, sp);
        gsm = n > 0;
        in_septets.add(n, limits(Coding::gsm7).part);
      }
      in_units.add(cp >= 0x10000 ? 2 : 1, limits(Coding::ucs2).part);
    }
    coding = gsm ? Coding::gsm7 : Coding::ucs2;
  }
  Limits lim = limits(coding);
  const Count &count = coding == Coding::gsm7 ? in_septets : in_units;
  size_t total = count.total, parts = count.parts;
  if (total <= lim.single) parts = 1;
  if (parts > 255) {
    fail(SMS_E_TOO_LONG);
    return nullptr;
  }

  auto *list =
      static_cast<sms_pdu_list *>(std::calloc(1, sizeof(sms_pdu_list) + parts * sizeof(sms_pdu)));
  if (!list) {
    fail(SMS_E_NOMEM);
    return nullptr;
  }
  size_t cap = parts == 1 ? lim.single : lim.part;
  uint16_t units[160];
  size_t n = 0;
  int index = 0;
  auto emit = [&]() {
    uint8_t pdu[kMaxPdu];
    size_t len = build_message(pdu, sca, sca_len, da, da_len, coding, flash, units, n,
                               static_cast<int>(parts), index + 1, id, deliver);
    auto *bytes = static_cast<unsigned char *>(std::malloc(len));
    if (!bytes) return false;
    std::memcpy(bytes, pdu, len);
    list->pdu[index].length = static_cast<int32_t>(len);
    list->pdu[index].data = bytes;
    list->count = ++index;
    n = 0;
    return true;
  };
  bool ok = true;
  for (Units it{payload, coding}; ok && it.next();) {
    if (n + it.n > cap) ok = emit();
    for (int k = 0; k < it.n; ++k) units[n++] = it.u[k];
  }
  if (ok && (n > 0 || index == 0)) ok = emit();
  if (!ok) {
    for (int k = 0; k < list->count; ++k) std::free(list->pdu[k].data);
    std::free(list);
    fail(SMS_E_NOMEM);
    return nullptr;
  }
  return list;
}

}  // namespace sms

extern "C" LIBSMS_API sms_pdu_list *sms_pdu_create(const char *recipient, const char *text,
                                                   const char *smsc, uint8_t id, int flash,
                                                   int force_ucs2) {
  if (!recipient || !text) {
    sms::fail(SMS_E_ARGUMENT);
    return nullptr;
  }
  return sms::gsm_create(recipient, text, smsc, id, flash != 0,
                         force_ucs2 ? sms::Alphabet::ucs2 : sms::Alphabet::automatic);
}

extern "C" LIBSMS_API sms_pdu_list *sms_deliver_create(const char *sender, const char *text,
                                                       const char *smsc, uint8_t id, int flash,
                                                       int force_ucs2, int64_t stamp) {
  if (!sender || !text) {
    sms::fail(SMS_E_ARGUMENT);
    return nullptr;
  }
  return sms::gsm_create(sender, text, smsc, id, flash != 0,
                         force_ucs2 ? sms::Alphabet::ucs2 : sms::Alphabet::automatic,
                         sms::Deliver{true, stamp});
}

extern "C" LIBSMS_API int sms_pdu_parse(sms_pdu_info *info, const char *hex) {
  if (!info) return sms::fail(SMS_E_ARGUMENT);
  std::memset(info, 0, sizeof *info);
  int rc = hex ? sms::parse(info, hex) : SMS_E_ARGUMENT;
  if (rc != SMS_OK) {
    std::memset(info, 0, sizeof *info);
    info->coding = -1;
    return sms::fail(rc);
  }
  return SMS_OK;
}
