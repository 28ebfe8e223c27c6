#include "sms_internal.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <cstring>

using namespace smstest;

namespace {

// Destination +46708251358, the number of the classic examples.
const std::string kDa = "0B916407281553F8";
// 24/12/31 23:59:58, zone 0.
const std::string kScts = "42211332958500";

struct Decoded {
  const char *name;
  std::string hex;
  const char *smsc, *sender, *date, *time, *text;
  // An unsplit message has count 1, index 1 and refno 0. The mti is 0 for deliver and 1 for
  // submit.
  int mti, pid, coding, count, index, refno;
};
// By name: gtest would otherwise print the record's raw bytes, the unused part of the
// string's buffer among them.
void PrintTo(const Decoded &d, std::ostream *os) { *os << d.name; }

// PDUs decoded by hand from TS 23.040 (field by field in the comments).
const Decoded kDecoded[] = {
    // The classic SMS-DELIVER: centre +27381000015, sender 27838890001 (TON 4), 7-bit,
    // time stamp 99-03-29 15:16:59, "hellohello" in 10 septets.
    {"deliver_7bit", "07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC37",
     "+27381000015", "27838890001", "99/03/29", "15:16:59", "hellohello", 0, 0, 0, 1, 1, 0},
    // The classic SMS-SUBMIT: default centre, TP-VPF relative (first octet 11, VP AA).
    {"submit_vp_relative", "0011000B916407281553F80000AA0AE8329BFD4697D9EC37", "", "+46708251358",
     "", "", "hellohello", 1, 0, 0, 1, 1, 0},
    // SMS-SUBMIT with an absolute validity period (VPF 3, seven octets) and TP-PID 0x41.
    {"submit_vp_absolute", "0019000B916407281553F84100" + kScts + "0AE8329BFD4697D9EC37", "",
     "+46708251358", "", "", "hellohello", 1, 0x41, 0, 1, 1, 0},
    // UCS2 (DCS 08): U+041F U+0440 U+0438 U+0432 U+0435 U+0442.
    {"deliver_ucs2", "0004" + kDa + "0008" + kScts + "0C041F04400438043204350442", "",
     "+46708251358", "24/12/31", "23:59:58", "Привет", 0, 0, 2, 1, 1, 0},
    // UCS2 with a surrogate pair D83D DE00 (U+1F600) and a lone high surrogate.
    {"deliver_surrogates", "0004" + kDa + "0008" + kScts + "060041D83DDE00", "", "+46708251358",
     "24/12/31", "23:59:58", "A\U0001F600", 0, 0, 2, 1, 1, 0},
    {"deliver_lone_surrogate", "0004" + kDa + "0008" + kScts + "04D83D0041", "", "+46708251358",
     "24/12/31", "23:59:58", "\uFFFDA", 0, 0, 2, 1, 1, 0},
    // Alphanumeric sender (TON 5): 7 semi-octets of packed "Test" (D4 F2 9C 0E); text "Hi"
    // (C8 34).
    {"alphanumeric_sender", "000407D0D4F29C0E0000" + kScts + "02C834", "", "Test", "24/12/31",
     "23:59:58", "Hi", 0, 0, 0, 1, 1, 0},
    // Concatenation with a 16-bit reference: UDH 06 | 08 04 1234 03 02, seven octets that take
    // exactly eight septets (no fill bits), then "ab" (61 31); UDL 10 septets.
    {"concat_16bit_ref", "004407D0D4F29C0E0000" + kScts + "0A060804123403026131", "", "Test",
     "24/12/31", "23:59:58", "ab", 0, 0, 0, 3, 2, 0x1234},
    // 7-bit with an escape: "€" is 1B 65, then "e": septets 1B 65 65 -> 9B 72 19.
    {"deliver_escape", "0004" + kDa + "0000" + kScts + "039B7219", "", "+46708251358", "24/12/31",
     "23:59:58", "€e", 0, 0, 0, 1, 1, 0},
    // 8-bit data (DCS 04) comes out as hexadecimal text.
    {"deliver_8bit", "0004" + kDa + "0004" + kScts + "0400FF7F80", "", "+46708251358", "24/12/31",
     "23:59:58", "00ff7f80", 0, 0, 1, 1, 1, 0},
    // National language locking shift (IEI 25): UDH 03 25 01 01 = 32 bits, 3 fill bits, then
    // septet 41 "A" at bit 35 (08 02); UDL 6 septets.
    {"national_shift", "0044" + kDa + "0000" + kScts + "06032501010802", "", "+46708251358",
     "24/12/31", "23:59:58", "A", 0, 0, 6, 1, 1, 0},
    // Centre +4915200000, sender +491701234567, zone octet 8A dropped. UDH 0B | 00 03 AA 03 02
    // | 05 04 0B84 23F0 (application port): twelve octets, so two fill bits before septet 14;
    // then the extension table in 19 septets; UDL 33.
    {"deliver_two_elements_extension",
     "06919451020000440C9194711032547600004220928003518A21"
     "0B0003AA030205040B8423F06CCA1B1E7EE3DBA036A9CD6BD3DB503640",
     "+4915200000", "+491701234567", "24/02/29", "08:30:15", "€[x]{}\\~^|", 0, 0, 0, 3, 2, 0xAA},
    // A concatenation element whose index exceeds its count is ignored.
    {"concat_bad_index", "0044" + kDa + "0004" + kScts + "07050003070203AA", "", "+46708251358",
     "24/12/31", "23:59:58", "aa", 0, 0, 1, 1, 1, 0},
};

class Decode : public testing::TestWithParam<Decoded> {};

TEST_P(Decode, Fields) {
  const Decoded &c = GetParam();
  // Hex digits are accepted in either case, so each PDU is parsed as written and again in lower
  // case with the same expectations.
  for (bool lower : {false, true}) {
    std::string hex = c.hex;
    if (lower)
      for (auto &ch : hex) ch = static_cast<char>(std::tolower(ch));
    int rc;
    sms_pdu_info info = parse(hex, &rc);
    ASSERT_EQ(rc, SMS_OK) << sms_strerror(rc);
    EXPECT_STREQ(info.service_center, c.smsc);
    EXPECT_STREQ(info.sender, c.sender);
    EXPECT_STREQ(info.date, c.date);
    EXPECT_STREQ(info.time, c.time);
    EXPECT_STREQ(info.text, c.text);
    EXPECT_EQ(info.mti, c.mti);
    EXPECT_EQ(info.tp_pid, c.pid);
    EXPECT_EQ(info.coding, c.coding);
    EXPECT_EQ(info.part_count, c.count);
    EXPECT_EQ(info.part_index, c.index);
    EXPECT_EQ(info.part_refno, c.refno);
  }
}

// The row's name becomes part of the test name, so names must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Gsm, Decode, testing::ValuesIn(kDecoded),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(GsmDecode, CodingFromDcs) {
  // For 00, 04, 08 and 0C, bits 2 and 3 select coding 0, 1, 2 or 4. Bit 5 takes precedence, so 20
  // and 28 both give 3. In the F0 group bit 2 alone decides: F3 gives 0, while F4 and F7 give 1.
  struct {
    const char *dcs;
    int coding;
  } cases[] = {
      {"00", 0}, {"10", 0}, {"04", 1}, {"08", 2}, {"18", 2}, {"20", 3}, {"28", 3},
      {"0C", 4}, {"4C", 4}, {"40", 0}, {"48", 2}, {"80", 5}, {"B4", 5}, {"C0", 0},
      {"D8", 0}, {"E0", 2}, {"F0", 0}, {"F4", 1}, {"F7", 1}, {"F3", 0},
  };
  for (const auto &c : cases) {
    int rc;
    // The final 00 is a user data length of zero, so only the coding octet differs between rows
    // and no text has to be decoded.
    sms_pdu_info info = parse("0004" + kDa + "00" + c.dcs + kScts + "00", &rc);
    EXPECT_EQ(rc, SMS_OK) << c.dcs;
    EXPECT_EQ(info.coding, c.coding) << c.dcs;
  }
}

TEST(GsmCreate, ClassicSubmitBytes) {
  EXPECT_EQ(create("+46708251358", "hellohello"),
            std::vector<std::string>{"0001000B916407281553F800000AE8329BFD4697D9EC37"});
  // National number (type 81), service centre field given in full.
  EXPECT_EQ(create("0123", "", "+27381000015"),
            std::vector<std::string>{"07917283010010F5010004811032000000"});
  EXPECT_EQ(create("12345", "", "0123"), std::vector<std::string>{"03811032010005812143F5000000"});
  // Centre +31624000000 and every extension character: 21 septets, each escape pair whole.
  EXPECT_EQ(create("+31641600986", "Hi €[]{}\\~^|", "+31624000000"),
            std::vector<std::string>{"07911326040000F001000B911346610089F6000015C8346853DEF036BE0D"
                                     "6A93DABC36BD0D650304"});
}

TEST(GsmCreate, DataCodingScheme) {
  struct {
    const char *text;
    int flash, ucs2;
    const char *dcs;
  } cases[] = {
      {"abc", 0, 0, "00"}, {"abc", 1, 0, "10"},  {"abc", 0, 1, "08"},
      {"abc", 1, 1, "18"}, {"日本", 0, 0, "08"}, {"日本", 1, 0, "18"},
  };
  const std::string head = "0001000B916407281553F800";
  for (const auto &c : cases) {
    auto pdus = create("+46708251358", c.text, nullptr, 0, c.flash, c.ucs2);
    ASSERT_EQ(pdus.size(), 1u);
    EXPECT_EQ(pdus[0].substr(0, head.size() + 2), head + c.dcs) << c.text;
  }
}

TEST(GsmCreate, SecondPartCarriesHeaderAndFillBit) {
  // 161 septets: 153 + 8. The second part: UDHI set, UDH 05 00 03 42 02 02, one fill bit,
  // eight "a" from bit 49; UDL 7 + 8 = 15 septets.
  auto pdus = create("+46708251358", repeat("a", 161), nullptr, 0x42);
  // A message holds 140 octets, or 160 septets. The six header octets and the fill bit use up
  // seven septets, which leaves 153 for each part.
  ASSERT_EQ(pdus.size(), 2u);
  // The fill bit shows in the first text octet: "a" is 61, shifted left by one it is C2.
  EXPECT_EQ(pdus[1], "0041000B916407281553F800000F050003420202C2E170381C0E8701");
}

// Parses every part of a message and checks the concatenation fields; returns the texts.
std::vector<std::string> parts_of(const std::vector<std::string> &pdus, int coding, int ref) {
  std::vector<std::string> texts;
  for (size_t i = 0; i < pdus.size(); ++i) {
    int rc;
    sms_pdu_info info = parse(pdus[i], &rc);
    // These checks are EXPECT because ASSERT macros need a function that returns void.
    EXPECT_EQ(rc, SMS_OK) << sms_strerror(rc);
    EXPECT_EQ(info.mti, 1);
    // The number is fixed here, so callers must create their PDUs for this destination.
    EXPECT_STREQ(info.sender, "+46708251358");
    EXPECT_EQ(info.coding, coding);
    EXPECT_EQ(info.part_count, static_cast<int>(pdus.size()));
    EXPECT_EQ(info.part_index, static_cast<int>(i + 1));
    // A single PDU carries no concatenation element, so its reference reads back as 0 even when
    // the caller passed one.
    EXPECT_EQ(info.part_refno, pdus.size() > 1 ? ref : 0);
    texts.push_back(info.text);
  }
  return texts;
}

// Joins without a separator. As each part was decoded on its own, the result matches the original
// only if no character was cut between two parts.
std::string join(const std::vector<std::string> &v) {
  std::string s;
  for (const auto &x : v) s += x;
  return s;
}

TEST(GsmRoundTrip, EveryCoding) {
  // One character outside the GSM alphabet moves the whole text to coding 2, such as the ï in
  // "naïve" or a backtick. The ucs2 flag does the same for text that would have fitted coding 0.
  struct {
    std::string text;
    int ucs2;
    int coding;
  } cases[] = {
      {"hello", 0, 0},
      {"", 0, 0},
      {"€[]{}|~^\\\f and @£$¥èéùìòÇØøÅå", 0, 0},
      {"ΔΦΓΛΩΠΨΣΘΞ ÆæßÉ ¤¡ÄÖÑÜ§¿äöñüà _\r\n", 0, 0},
      {"naïve", 0, 2},
      {"日本語のテキスト", 0, 2},
      {"emoji \U0001F600 and \U0001F680", 0, 2},
      {"`backtick`", 0, 2},
      {"hello", 1, 2},
      {"€ forced", 1, 2},
  };
  for (const auto &c : cases) {
    auto pdus = create("+46708251358", c.text, nullptr, 9, 0, c.ucs2);
    ASSERT_EQ(pdus.size(), 1u) << c.text;
    EXPECT_EQ(join(parts_of(pdus, c.coding, 9)), c.text);
  }
}

TEST(GsmRoundTrip, EightBitData) {
  std::string bytes, hex;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  hex = to_hex(bytes);
  for (auto &ch : hex) ch = static_cast<char>(std::tolower(ch));
  auto pdus = take(sms::gsm_create("+46708251358", bytes, nullptr, 3, false, sms::Alphabet::data8));
  ASSERT_EQ(pdus.size(), 2u);  // 134 + 122 octets
  auto texts = parts_of(pdus, 1, 3);
  EXPECT_EQ(texts[0].size(), 2u * 134);
  EXPECT_EQ(join(texts), hex);
  auto one =
      take(sms::gsm_create("1", bytes.substr(0, 140), nullptr, 0, false, sms::Alphabet::data8));
  EXPECT_EQ(one.size(), 1u);
}

TEST(GsmRoundTrip, PartBoundaries) {
  const std::string e = "€", a = "a", k = "日", smile = "\U0001F600";
  struct {
    const char *name;
    std::string text;
    int coding;
    std::vector<std::string> parts;
  } cases[] = {
      {"160 septets", repeat(a, 160), 0, {repeat(a, 160)}},
      {"161 septets", repeat(a, 161), 0, {repeat(a, 153), repeat(a, 8)}},
      {"escape ends at 160", repeat(a, 158) + e, 0, {repeat(a, 158) + e}},
      {"escape makes 161", repeat(a, 159) + e, 0, {repeat(a, 153), repeat(a, 6) + e}},
      {"escape across 153",
       repeat(a, 152) + e + repeat(a, 10),
       0,
       {repeat(a, 152), e + repeat(a, 10)}},
      {"escape at 153", repeat(a, 151) + e + repeat(a, 10), 0, {repeat(a, 151) + e, repeat(a, 10)}},
      {"70 units", repeat(k, 70), 2, {repeat(k, 70)}},
      {"71 units", repeat(k, 71), 2, {repeat(k, 67), repeat(k, 4)}},
      {"pair ends at 70", repeat(k, 68) + smile, 2, {repeat(k, 68) + smile}},
      {"pair makes 71", repeat(k, 69) + smile, 2, {repeat(k, 67), repeat(k, 2) + smile}},
      {"pair across 67",
       repeat(k, 66) + smile + repeat(k, 5),
       2,
       {repeat(k, 66), smile + repeat(k, 5)}},
      {"three parts", repeat(k, 67 * 3), 2, {repeat(k, 67), repeat(k, 67), repeat(k, 67)}},
  };
  for (const auto &c : cases) {
    auto pdus = create("+46708251358", c.text, nullptr, 200);
    EXPECT_EQ(parts_of(pdus, c.coding, 200), c.parts) << c.name;
  }
}

TEST(GsmCreate, PartLimit) {
  // The part count is a single octet, so 255 parts is the ceiling: 153 * 255 = 39015 septets. One
  // more would need part 256.
  EXPECT_EQ(create("1", repeat("a", 153 * 255)).size(), 255u);
  EXPECT_TRUE(create("1", repeat("a", 153 * 255 + 1)).empty());
  EXPECT_EQ(sms_last_error(), SMS_E_TOO_LONG);
}

TEST(GsmCreate, RefusesBadInput) {
  // The refused number has 21 digits; 20 is the limit accepted below. The bad texts are, in order,
  // a byte that never occurs in UTF-8, a sequence cut short, an overlong form, an encoded
  // surrogate and a code point above U+10FFFF.
  struct {
    const char *to, *text, *smsc;
    int error;
  } cases[] = {
      {"", "x", nullptr, SMS_E_ADDRESS},
      {"+", "x", nullptr, SMS_E_ADDRESS},
      {"12x4", "x", nullptr, SMS_E_ADDRESS},
      {"+1 234", "x", nullptr, SMS_E_ADDRESS},
      {"123456789012345678901", "x", nullptr, SMS_E_ADDRESS},
      {"123", "x", "+12y", SMS_E_ADDRESS},
      {"123", "x", "+", SMS_E_ADDRESS},
      {"123", "\xff", nullptr, SMS_E_TEXT},
      {"123", "ab\xc3", nullptr, SMS_E_TEXT},
      {"123", "\xc0\xaf", nullptr, SMS_E_TEXT},
      {"123", "\xed\xa0\x80", nullptr, SMS_E_TEXT},
      {"123", "\xf4\x90\x80\x80", nullptr, SMS_E_TEXT},
      {nullptr, "x", nullptr, SMS_E_ARGUMENT},
      {"123", nullptr, nullptr, SMS_E_ARGUMENT},
  };
  for (const auto &c : cases) {
    // The C function is called directly so that the null pointers in the last rows reach it.
    EXPECT_EQ(sms_pdu_create(c.to, c.text, c.smsc, 0, 0, 0), nullptr) << (c.to ? c.to : "null");
    EXPECT_EQ(sms_last_error(), c.error) << (c.to ? c.to : "null");
  }
  // The accepted extremes.
  EXPECT_EQ(create("+12345678901234567890", "x").size(), 1u);
  // Star, hash and the letters a to c in either case count as address digits, unlike the x in
  // "12x4".
  EXPECT_EQ(create("*#abcABC", "x").size(), 1u);
}

// The state a failed parse must leave behind. Coding is -1 because 0 is a real coding, and a part
// count of 0 cannot be confused with a whole message, which has 1.
void expect_cleared(const sms_pdu_info &info) {
  EXPECT_STREQ(info.service_center, "");
  EXPECT_STREQ(info.sender, "");
  EXPECT_STREQ(info.date, "");
  EXPECT_STREQ(info.time, "");
  EXPECT_STREQ(info.text, "");
  EXPECT_EQ(info.coding, -1);
  EXPECT_EQ(info.part_count, 0);
}

TEST(GsmMalformed, Table) {
  // A valid deliver message up to its user data length, so that rows can append just the damaged
  // end.
  const std::string head = "0004" + kDa + "0000" + kScts;
  // The rows for overlong addresses do supply all their octets, so the error is the length and not
  // truncation. In "udl past data" ten septets need nine octets and only eight follow. In "header
  // beyond septets" the header takes three octets, 24 bits, which occupy four septets while the
  // length says three.
  struct {
    const char *name;
    std::string hex;
    int error;
  } cases[] = {
      {"empty", "", SMS_E_EMPTY},
      {"one digit", "0", SMS_E_HEX},
      {"odd digits", "000", SMS_E_HEX},
      {"not hex", "zz", SMS_E_HEX},
      {"hex then junk", head + "00 ", SMS_E_HEX},
      {"centre only", "0791", SMS_E_TRUNCATED},
      {"centre too long", "0D91" + repeat("11", 12) + "04" + kDa, SMS_E_LENGTH},
      {"address too long", "000430D0" + repeat("11", 24), SMS_E_LENGTH},
      {"status report", "0006", SMS_E_TYPE},
      {"reserved type", "0003", SMS_E_TYPE},
      {"udl past data", head + "0AE8329BFD4697D9EC", SMS_E_TRUNCATED},
      {"ucs2 udl past data", "0004" + kDa + "0008" + kScts + "04D83D00", SMS_E_TRUNCATED},
      {"udhi without data", "0044" + kDa + "0004" + kScts + "00", SMS_E_HEADER},
      {"udhl past data", "0044" + kDa + "0004" + kScts + "0306000102", SMS_E_HEADER},
      {"element past header", "0044" + kDa + "0004" + kScts + "0403000401", SMS_E_HEADER},
      {"element cut short", "0044" + kDa + "0004" + kScts + "03020001", SMS_E_HEADER},
      {"header beyond septets", "0044" + kDa + "0000" + kScts + "03020000", SMS_E_HEADER},
  };
  for (const auto &c : cases) {
    sms_pdu_info info;
    // Filled with junk first, so the empty fields found afterwards must have been written by the
    // parser.
    std::memset(&info, 'x', sizeof info);
    int rc = sms_pdu_parse(&info, c.hex.c_str());
    EXPECT_EQ(rc, c.error) << c.name;
    EXPECT_EQ(sms_last_error(), c.error) << c.name;
    expect_cleared(info);
  }
  EXPECT_EQ(sms_pdu_parse(nullptr, "00"), SMS_E_ARGUMENT);
  sms_pdu_info info;
  EXPECT_EQ(sms_pdu_parse(&info, nullptr), SMS_E_ARGUMENT);
  // The result was never initialised here, so a null text must still clear it.
  expect_cleared(info);
}

TEST(GsmMalformed, EveryPrefixFailsCleanly) {
  std::vector<std::string> valid;
  for (const auto &c : kDecoded) valid.push_back(c.hex);
  for (const auto &p : create("+46708251358", repeat("日", 71), "+27381000015", 5))
    valid.push_back(p);
  for (const auto &hex : valid) {
    for (size_t n = 0; n < hex.size(); ++n) {
      int rc;
      sms_pdu_info info = parse(hex.substr(0, n), &rc);
      EXPECT_LT(rc, 0) << hex.substr(0, n);
      if (rc >= 0) break;
      expect_cleared(info);
    }
    // Octets after the user data are not part of the message and are ignored.
    int rc;
    parse(hex + "00", &rc);
    EXPECT_EQ(rc, SMS_OK) << hex;
  }
}

TEST(GsmAlphabet, TablesAreInverse) {
  for (int s = 0; s < 128; ++s) {
    // The escape only introduces a second septet and has no character of its own to map back.
    if (s == sms::kEscape) continue;
    uint8_t out[2];
    // The return value is the number of septets written: 1 for the basic table, 2 for an escape
    // pair, 0 when the character has no place in either.
    ASSERT_EQ(sms::unicode_to_gsm7(sms::gsm7_to_unicode(s), out), 1) << s;
    EXPECT_EQ(out[0], s);
  }
  int ext = 0;
  for (int s = 0; s < 128; ++s) {
    char32_t cp = sms::gsm7_ext_to_unicode(s);
    // Zero marks a septet without an extension character.
    if (!cp) continue;
    ++ext;
    uint8_t out[2];
    ASSERT_EQ(sms::unicode_to_gsm7(cp, out), 2) << s;
    EXPECT_EQ(out[0], sms::kEscape);
    EXPECT_EQ(out[1], s);
  }
  // The ten are the euro sign, both square brackets, both braces, backslash, tilde, caret, bar and
  // form feed.
  EXPECT_EQ(ext, 10);
  uint8_t out[2];
  EXPECT_EQ(sms::unicode_to_gsm7(U'`', out), 0);
  // A no-break space is not replaced by an ordinary space; it counts as unknown.
  EXPECT_EQ(sms::unicode_to_gsm7(0x00A0, out), 0);
}

TEST(GsmAlphabet, EscapeOddities) {
  // septets: 1B 1B (escape-escape), 1B 41 (no extension: "A"), 1B at the end.
  struct {
    // A doubled escape is used up as a pair and gives one space, as does an escape with nothing
    // after it. An escape before a septet without an extension is dropped, and the septet is read
    // from the basic table.
    std::vector<uint8_t> septets;
    const char *text;
  } cases[] = {
      {{0x1B, 0x1B, 0x41}, " A"},
      {{0x1B, 0x41}, "A"},
      {{0x41, 0x1B}, "A "},
      {{0x1B, 0x3C, 0x1B, 0x3E}, "[]"},
  };
  for (const auto &c : cases) {
    char buf[16];
    sms::TextOut out(buf, sizeof buf);
    sms::gsm7_decode(c.septets.data(), c.septets.size(), out);
    EXPECT_STREQ(buf, c.text);
  }
}

TEST(TextOut, NeverSplitsACharacter) {
  char buf[4];
  sms::TextOut out(buf, sizeof buf);
  out.put(U'a');
  out.put(U'€');  // three bytes do not fit after "a" with the terminator
  // This letter would fit, as "ab" and the terminator need three of the four bytes. It is still
  // dropped: once a character has been refused nothing more is added, so the result stays a prefix
  // of the text.
  out.put(U'b');
  EXPECT_STREQ(buf, "a");
}

}  // namespace

namespace {

// The data coding scheme octet of a PDU-mode SMS-DELIVER given as hex.
int deliver_dcs(const std::string &hex) {
  size_t p = 2 + 2 * std::stoi(hex.substr(0, 2), nullptr, 16);  // the centre field
  p += 2;                                                       // first octet
  int digits = std::stoi(hex.substr(p, 2), nullptr, 16);
  p += 4 + 2 * ((digits + 1) / 2) + 2;  // length, type, digits, TP-PID
  return std::stoi(hex.substr(p, 2), nullptr, 16);
}

std::vector<std::string> deliver(const char *from, const std::string &text, const char *smsc,
                                 uint8_t id, int flash, int ucs2, int64_t stamp) {
  return take(sms_deliver_create(from, text.c_str(), smsc, id, flash, ucs2, stamp));
}

}  // namespace

TEST(GsmDeliver, ClassicBytes) {
  // 2024-12-31 23:59:58 UTC, the stamp of the hand-decoded cases above.
  EXPECT_EQ(deliver("+46708251358", "hellohello", nullptr, 0, 0, 0, 1735689598),
            std::vector<std::string>{"0004" + kDa + "0000" + kScts + "0AE8329BFD4697D9EC37"});
}

// What sms_deliver_create makes, read back by the decoder: sender, centre, stamp, coding,
// class, parts and text.
TEST(GsmDeliver, DecodedByTheParser) {
  struct {
    const char *name, *from, *smsc;
    std::string text;
    int flash, ucs2;
    int64_t stamp;
    const char *date, *time;
    int coding, dcs;
    size_t parts;
  } cases[] = {
      {"7-bit", "+4917612345678", "+46708990000", "STATUS", 0, 0, 1735689598, "24/12/31",
       "23:59:58", 0, 0x00, 1},
      {"7-bit with escapes", "12345", nullptr, "€[x]", 0, 0, 0, "70/01/01", "00:00:00", 0, 0x00, 1},
      {"UCS2", "+4917612345678", nullptr, "Grüße, Привет \U0001F600", 0, 0, 951782400, "00/02/29",
       "00:00:00", 2, 0x08, 1},
      {"forced UCS2", "+4917612345678", nullptr, "plain", 0, 1, -1, "69/12/31", "23:59:59", 2, 0x08,
       1},
      {"three parts", "+4917612345678", nullptr, repeat("0123456789", 40), 0, 0, 1735689598,
       "24/12/31", "23:59:58", 0, 0x00, 3},
      {"three UCS2 parts", "+4917612345678", nullptr, repeat("日本", 80), 0, 0, 1735689598,
       "24/12/31", "23:59:58", 2, 0x08, 3},
      {"class 0", "+4917612345678", nullptr, "flash!", 1, 0, 1735689598, "24/12/31", "23:59:58", 0,
       0x10, 1},
      {"class 0 UCS2", "+4917612345678", nullptr, "ﬂash", 1, 0, 1735689598, "24/12/31", "23:59:58",
       2, 0x18, 1},
  };
  for (const auto &c : cases) {
    auto pdus = deliver(c.from, c.text, c.smsc, 0x5A, c.flash, c.ucs2, c.stamp);
    ASSERT_EQ(pdus.size(), c.parts) << c.name;
    std::string text;
    for (size_t i = 0; i < pdus.size(); ++i) {
      int rc;
      sms_pdu_info info = parse(pdus[i], &rc);
      ASSERT_EQ(rc, SMS_OK) << c.name << ": " << sms_strerror(rc);
      EXPECT_EQ(info.mti, 0) << c.name;
      EXPECT_STREQ(info.sender, c.from) << c.name;
      EXPECT_STREQ(info.service_center, c.smsc ? c.smsc : "") << c.name;
      EXPECT_STREQ(info.date, c.date) << c.name;
      EXPECT_STREQ(info.time, c.time) << c.name;
      EXPECT_EQ(info.coding, c.coding) << c.name;
      EXPECT_EQ(deliver_dcs(pdus[i]), c.dcs) << c.name;
      EXPECT_EQ(info.part_count, static_cast<int>(c.parts)) << c.name;
      EXPECT_EQ(info.part_index, static_cast<int>(i + 1)) << c.name;
      EXPECT_EQ(info.part_refno, c.parts > 1 ? 0x5A : 0) << c.name;
      text += info.text;
    }
    EXPECT_EQ(text, c.text) << c.name;
  }
}

TEST(GsmDeliver, RefusesWhatSubmitRefuses) {
  EXPECT_TRUE(deliver("not a number", "x", nullptr, 0, 0, 0, 0).empty());
  EXPECT_EQ(sms_last_error(), SMS_E_ADDRESS);
  EXPECT_TRUE(deliver("+4917612345678", "\xff", nullptr, 0, 0, 0, 0).empty());
  EXPECT_EQ(sms_last_error(), SMS_E_TEXT);
  EXPECT_EQ(sms_deliver_create(nullptr, "x", nullptr, 0, 0, 0, 0), nullptr);
  EXPECT_EQ(sms_last_error(), SMS_E_ARGUMENT);
}
