#include "sms_internal.hpp"

namespace sms {

namespace {
thread_local int last_error = SMS_OK;

// TS 23.038 6.2.1, the default alphabet.
constexpr char16_t kBasic[128] = {
    u'@', u'£', u'$', u'¥', u'è', u'é', u'ù', u'ì', u'ò', u'Ç',  u'\n', u'Ø', u'ø',   u'\r', u'Å',
    u'å', u'Δ', u'_', u'Φ', u'Γ', u'Λ', u'Ω', u'Π', u'Ψ', u'Σ',  u'Θ',  u'Ξ', 0x00A0, u'Æ',  u'æ',
    u'ß', u'É', u' ', u'!', u'"', u'#', u'¤', u'%', u'&', u'\'', u'(',  u')', u'*',   u'+',  u',',
    u'-', u'.', u'/', u'0', u'1', u'2', u'3', u'4', u'5', u'6',  u'7',  u'8', u'9',   u':',  u';',
    u'<', u'=', u'>', u'?', u'¡', u'A', u'B', u'C', u'D', u'E',  u'F',  u'G', u'H',   u'I',  u'J',
    u'K', u'L', u'M', u'N', u'O', u'P', u'Q', u'R', u'S', u'T',  u'U',  u'V', u'W',   u'X',  u'Y',
    u'Z', u'Ä', u'Ö', u'Ñ', u'Ü', u'§', u'¿', u'a', u'b', u'c',  u'd',  u'e', u'f',   u'g',  u'h',
    u'i', u'j', u'k', u'l', u'm', u'n', u'o', u'p', u'q', u'r',  u's',  u't', u'u',   u'v',  u'w',
    u'x', u'y', u'z', u'ä', u'ö', u'ñ', u'ü', u'à',
};
// 0x1B is the escape; the table above holds a no-break space there only as a placeholder
// that no lookup returns (gsm7_decode handles the escape before it gets here).

struct Ext {
  // The code that follows the escape, not a code that stands alone.
  uint8_t septet;
  char16_t cp;
};
// TS 23.038 6.2.1.1, the extension table (form feed included).
constexpr Ext kExtension[] = {
    {0x0A, u'\f'}, {0x14, u'^'}, {0x28, u'{'}, {0x29, u'}'}, {0x2F, u'\\'},
    {0x3C, u'['},  {0x3D, u'~'}, {0x3E, u']'}, {0x40, u'|'}, {0x65, u'€'},
};

// Reverse lookup for the characters outside ASCII's printable range; ASCII is handled by a
// direct table built at compile time.
struct Rev {
  char16_t cp;
  uint8_t septet;
};

// Maps an ASCII character to its septet. Missing characters hold -1 because 0 is a real septet,
// that of '@'. Both '[' and '`' are -1 here, but '[' is still found in the extension table.
constexpr auto make_ascii() {
  struct T {
    int8_t v[128];
  } t{};
  for (auto &x : t.v) x = -1;
  for (int s = 0; s < 128; ++s)
    if (s != kEscape && kBasic[s] < 128) t.v[kBasic[s]] = static_cast<int8_t>(s);
  return t;
}
constexpr auto kAscii = make_ascii();

// The same for the characters from 0x80 up, in order of code point as unicode_to_gsm7 needs.
// Leaving out the escape position keeps a no-break space from being encoded as a bare escape.
constexpr auto make_rev() {
  struct T {
    Rev v[40];
    int n;
  } t{};
  for (int s = 0; s < 128; ++s)
    if (s != kEscape && kBasic[s] >= 128) t.v[t.n++] = {kBasic[s], static_cast<uint8_t>(s)};
  // Sorted for binary search.
  for (int i = 1; i < t.n; ++i)
    for (int j = i; j > 0 && t.v[j - 1].cp > t.v[j].cp; --j) {
      Rev tmp = t.v[j];
      t.v[j] = t.v[j - 1];
      t.v[j - 1] = tmp;
    }
  return t;
}
constexpr auto kRev = make_rev();
static_assert(kRev.n <= 40);
}  // namespace

// Hands the code back so that a caller can record and return it in one statement.
int fail(int code) {
  last_error = code;
  return code;
}

// Decodes the sequence whose lead byte is at i. On success i moves past it; on failure i is
// unchanged, though cp may have been overwritten. C3 A9 gives 3 << 6 | 0x29, which is U+00E9.
bool utf8_next_multibyte(std::string_view s, size_t &i, char32_t &cp) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned c = at(i);
  int extra;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    extra = 1, min = 0x80, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2, min = 0x800, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3, min = 0x10000, cp = c & 0x07;
  } else {
    return false;
  }
  // The lead byte and all its continuation bytes must lie inside the view before any of them is
  // read.
  if (s.size() - i <= static_cast<size_t>(extra)) return false;
  for (int k = 1; k <= extra; ++k) {
    unsigned d = at(i + k);
    if ((d & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (d & 0x3F);
  }
  // Refuses overlong forms (C0 80 would give 0, below the minimum 0x80), surrogates and values
  // beyond Unicode.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  i += extra + 1;
  return true;
}

void TextOut::put(char32_t cp) {
  // Once one character has not fitted, all later ones are dropped, even shorter ones, so the text
  // is a clean prefix without gaps.
  if (full) return;
  char tmp[4];
  size_t n;
  if (cp < 0x80) {
    tmp[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    tmp[0] = static_cast<char>(0xC0 | (cp >> 6));
    tmp[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    tmp[0] = static_cast<char>(0xE0 | (cp >> 12));
    tmp[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    tmp[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    tmp[0] = static_cast<char>(0xF0 | (cp >> 18));
    tmp[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    tmp[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    tmp[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  // One byte stays free for the terminator, and a character is written whole or not at all. With
  // cap 10 and len 8, one more byte fits but a two-byte character does not.
  if (len + n >= cap) {
    full = true;
    return;
  }
  for (size_t k = 0; k < n; ++k) buf[len++] = tmp[k];
  buf[len] = '\0';
}

void TextOut::put_hex(uint8_t byte) {
  static constexpr char digits[] = "0123456789abcdef";
  put_ascii(digits[byte >> 4]);
  put_ascii(digits[byte & 15]);
}

char32_t gsm7_to_unicode(uint8_t septet) { return kBasic[septet & 0x7F]; }

char32_t gsm7_ext_to_unicode(uint8_t septet) {
  for (const auto &e : kExtension)
    if (e.septet == septet) return e.cp;
  // Zero can mean "not in the table" because no entry maps to U+0000.
  return 0;
}

// Returns the number of septets stored in out: 1 for a basic character, 2 for an extension
// character (the euro sign gives 1B 65), or 0 if the alphabet lacks it.
int unicode_to_gsm7(char32_t cp, uint8_t out[2]) {
  if (cp < 128) {
    if (kAscii.v[cp] >= 0) {
      out[0] = static_cast<uint8_t>(kAscii.v[cp]);
      return 1;
    }
  } else {
    int lo = 0, hi = kRev.n - 1;
    while (lo <= hi) {
      int mid = (lo + hi) / 2;
      if (kRev.v[mid].cp == cp) {
        out[0] = kRev.v[mid].septet;
        return 1;
      }
      if (kRev.v[mid].cp < cp)
        lo = mid + 1;
      else
        hi = mid - 1;
    }
  }
  // ASCII characters with no basic septet, such as '{', reach this search as well.
  for (const auto &e : kExtension)
    if (e.cp == cp) {
      out[0] = kEscape;
      out[1] = e.septet;
      return 2;
    }
  return 0;
}

void gsm7_decode(const uint8_t *septets, size_t count, TextOut &out) {
  for (size_t i = 0; i < count; ++i) {
    uint8_t s = septets[i] & 0x7F;
    if (s != kEscape) {
      out.put(gsm7_to_unicode(s));
      continue;
    }
    // An escape at the end, or escape-escape (kept for a further table), shows as a space;
    // an escape before a code the extension table lacks shows that code's basic character.
    if (i + 1 == count) {
      out.put(U' ');
      continue;
    }
    // The check above guarantees a further septet. Both are consumed: 1B 65 gives the euro sign,
    // 1B 41 gives 'A'.
    uint8_t next = septets[++i] & 0x7F;
    if (next == kEscape) {
      out.put(U' ');
    } else if (char32_t e = gsm7_ext_to_unicode(next)) {
      out.put(e);
    } else {
      out.put(gsm7_to_unicode(next));
    }
  }
}

void stamp_text(const uint8_t digits[6], char sep, char out[9]) {
  // Halves above 9 are shown as letters instead of being refused, so an octet 2A appears as "2A".
  static constexpr char hex[] = "0123456789ABCDEF";
  int k = 0;
  for (int i = 0; i < 6; ++i) {
    // Six digits, two separators and the terminator fill out[9] exactly.
    if (i == 2 || i == 4) out[k++] = sep;
    out[k++] = hex[digits[i] & 15];
  }
  out[k] = '\0';
}

}  // namespace sms

extern "C" LIBSMS_API int sms_last_error(void) { return sms::last_error; }

// The strings are constants that the caller must not free; an unknown code still gets a usable
// text.
extern "C" LIBSMS_API const char *sms_strerror(int code) {
  switch (code) {
    case SMS_OK: return "no error";
    case SMS_E_ARGUMENT: return "missing argument";
    case SMS_E_EMPTY: return "empty PDU";
    case SMS_E_HEX: return "PDU is not an even number of hexadecimal digits";
    case SMS_E_TRUNCATED: return "PDU is truncated";
    case SMS_E_LENGTH: return "length field out of range";
    case SMS_E_TYPE: return "message type not supported";
    case SMS_E_HEADER: return "malformed user data header";
    case SMS_E_NO_TEXT: return "message carries no user data";
    case SMS_E_ADDRESS: return "invalid address";
    case SMS_E_TEXT: return "text is not valid UTF-8";
    case SMS_E_TOO_LONG: return "text too long";
    case SMS_E_NOMEM: return "out of memory";
    default: return "unknown error";
  }
}
