#include "test_util.hpp"

#include <gtest/gtest.h>

using namespace smstest;

namespace {

// A parameter or subparameter: identifier, length, value (hex).
std::string tlv(const char *id, const std::string &value) {
  char len[3];
  // A length byte: the cast keeps the compiler sure that two digits always fit.
  std::snprintf(len, sizeof len, "%02X", static_cast<unsigned char>(value.size() / 2));
  return id + std::string(len) + value;
}

const std::string kTeleservice = tlv("00", "1002");  // 4098
// Originating address "123" as DTMF: DIGIT_MODE 0, NUMBER_MODE 0, NUM_FIELDS 3, 1 2 3.
const std::string kOrig123 = tlv("02", "00C48C");
// MESSAGE_TYPE 1 (deliver), MESSAGE_ID 0x0102, HEADER_IND 0.
const std::string kMsgId = tlv("00", "101020");
// MSG_ENCODING 2 (7-bit ASCII), NUM_FIELDS 2, "H" 1001000, "i" 1101001.
const std::string kUserHi = tlv("01", "10148D20");
// 2024-01-15 13:45:30 in BCD.
const std::string kStamp = tlv("03", "240115134530");

std::string deliver(const std::string &bearer, const std::string &addr = kOrig123) {
  return "00" + kTeleservice + addr + tlv("08", bearer);
}

struct Decoded {
  const char *name;
  std::string hex;
  const char *sender, *date, *time, *text;
  int coding, count, index, refno;
};
// By name: gtest would otherwise print the record's raw bytes, the unused part of the
// string's buffer among them.
void PrintTo(const Decoded &d, std::ostream *os) { *os << d.name; }

// Messages assembled by hand from the fields of C.S0015 (bit layouts in the comments).
const Decoded kDecoded[] = {
    {"deliver_ascii", deliver(kMsgId + kUserHi + kStamp), "123", "24/01/15", "13:45:30", "Hi", 2, 1,
     1, 0x0102},
    // Parameters in another order, an unknown one (bearer reply option 06) in between.
    {"any_order",
     "00" + tlv("08", kStamp + kUserHi + kMsgId) + tlv("06", "04") + kOrig123 + kTeleservice, "123",
     "24/01/15", "13:45:30", "Hi", 2, 1, 1, 0x0102},
    // DIGIT_MODE 1, NUMBER_MODE 0, NUMBER_TYPE 1 (international), NUMBER_PLAN 1, four ASCII
    // digits.
    {"international_sender", deliver(kMsgId + kUserHi, tlv("02", "88821899199A00")), "+1234", "",
     "", "Hi", 2, 1, 1, 0x0102},
    // NUMBER_MODE 1, NUMBER_TYPE 2 (e-mail), "a@b".
    {"email_sender", deliver(kMsgId + kUserHi, tlv("02", "D01B0A0310")), "a@b", "", "", "Hi", 2, 1,
     1, 0x0102},
    // Unicode (4), one field U+00E9.
    {"unicode", deliver(kMsgId + tlv("01", "20080748")), "123", "", "", "é", 4, 1, 1, 0x0102},
    // Latin-1 (8), 0xFC.
    {"latin", deliver(kMsgId + tlv("01", "400FE0")), "123", "", "", "ü", 8, 1, 1, 0x0102},
    // GSM 7-bit (9), septets 1B 65 61.
    {"gsm7", deliver(kMsgId + tlv("01", "4819BCB840")), "123", "", "", "€a", 9, 1, 1, 0x0102},
    // GSM data coding scheme (10) with MESSAGE_TYPE = DCS 08 (UCS2), one unit U+0416.
    {"gsm_dcs", deliver(kMsgId + tlv("01", "50400820B0")), "123", "", "", "Ж", 10, 1, 1, 0x0102},
    // HEADER_IND 1 (MESSAGE_ID 7); octet encoding, 8 fields: UDH 05 00 03 07 02 01, AB CD.
    {"octet_with_header", deliver(tlv("00", "100078") + tlv("01", "004028001838100D5E68")), "123",
     "", "", "abcd", 0, 2, 1, 7},
    // HEADER_IND 1; 7-bit ASCII, 9 fields: the six header octets and a fill bit take seven
    // fields (UDH 05 00 03 09 03 03), then "Hi".
    {"ascii_with_header", deliver(tlv("00", "100078") + tlv("01", "104828001848181A4690")), "123",
     "", "", "Hi", 2, 3, 3, 9},
    // Broadcast (SMS_MSG_TYPE 1): service category, no address.
    {"broadcast", "01" + tlv("01", "0001") + tlv("08", kMsgId + kUserHi), "", "", "", "Hi", 2, 1, 1,
     0x0102},
    // IS-91 (1) carries a MESSAGE_TYPE octet and is not turned into text.
    {"is91", deliver(kMsgId + tlv("01", "0800000000")), "123", "", "", "", 1, 1, 1, 0x0102},
};

class CdmaDecode : public testing::TestWithParam<Decoded> {};

TEST_P(CdmaDecode, Fields) {
  const Decoded &c = GetParam();
  CdmaInfo info = cdma_parse(from_hex(c.hex));
  ASSERT_TRUE(info) << sms_strerror(sms_last_error());
  EXPECT_STREQ(info->sender, c.sender);
  EXPECT_STREQ(info->date, c.date);
  EXPECT_STREQ(info->time, c.time);
  EXPECT_STREQ(info->text, c.text);
  EXPECT_EQ(info->coding, c.coding);
  EXPECT_EQ(info->part_count, c.count);
  EXPECT_EQ(info->part_index, c.index);
  EXPECT_EQ(info->part_refno, c.refno);
}

INSTANTIATE_TEST_SUITE_P(Cdma, CdmaDecode, testing::ValuesIn(kDecoded),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(CdmaCreate, Bytes) {
  // Point-to-point, teleservice 4098, destination "123" as DTMF; bearer data: MESSAGE_TYPE 2
  // (submit), MESSAGE_ID 5 (20 00 50), user data "Hi" in 7-bit ASCII.
  EXPECT_EQ(to_hex(cdma_create("123", "Hi", 5)),
            "0000021002"
            "040300C48C"
            "080B"
            "0003200050"
            "010410148D20");
  // International destination; flash adds the message display mode "immediate" (0F 01 00).
  EXPECT_EQ(to_hex(cdma_create("+1234", "Hi", 0x10, 1)),
            "0000021002"
            "040788821899199A00"
            "080E"
            "0003200100"
            "010410148D20"
            "0F0100");
}

TEST(CdmaRoundTrip, Codings) {
  struct {
    std::string text;
    int ucs2, coding;
  } cases[] = {
      {"Hello, world! ~`{}", 0, 2},
      {"", 0, 2},
      {"line\nbreak", 0, 2},
      {"café", 0, 4},
      {"日本語", 0, 4},
      {"\U0001F600 smile", 0, 4},
      {"plain", 1, 4},
  };
  for (const auto &c : cases) {
    for (const char *to : {"5551234", "+15551234", "*#0"}) {
      std::string pdu = cdma_create(to, c.text, 77, 0, c.ucs2);
      ASSERT_FALSE(pdu.empty()) << c.text;
      CdmaInfo info = cdma_parse(pdu);
      ASSERT_TRUE(info) << c.text;
      EXPECT_STREQ(info->sender, to);
      EXPECT_EQ(info->text, c.text);
      EXPECT_EQ(info->coding, c.coding) << c.text;
      EXPECT_EQ(info->part_refno, 77);
      EXPECT_EQ(info->part_count, 1);
    }
  }
}

TEST(CdmaCreate, Limits) {
  const std::string k = "日", smile = "\U0001F600";
  struct {
    std::string text;
    int ucs2;
    bool ok;
  } cases[] = {
      {repeat("a", 160), 0, true},      {repeat("a", 161), 0, false},
      {repeat("a", 70), 1, true},       {repeat("a", 71), 1, false},
      {repeat(k, 70), 0, true},         {repeat(k, 71), 0, false},
      {repeat(k, 68) + smile, 0, true}, {repeat(k, 69) + smile, 0, false},
  };
  for (const auto &c : cases) {
    std::string pdu = cdma_create("123", c.text, 1, 0, c.ucs2);
    EXPECT_EQ(!pdu.empty(), c.ok) << c.text.size();
    if (c.ok) {
      CdmaInfo info = cdma_parse(pdu);
      ASSERT_TRUE(info);
      EXPECT_EQ(info->text, c.text);
    } else {
      EXPECT_EQ(pdu, "");  // the out-pointer is NULL
      EXPECT_EQ(sms_last_error(), SMS_E_TOO_LONG);
    }
  }
}

TEST(CdmaCreate, RefusesBadInput) {
  struct {
    const char *to, *text;
    int error;
  } cases[] = {
      {"", "x", SMS_E_ADDRESS},    {"+", "x", SMS_E_ADDRESS},
      {"12a", "x", SMS_E_ADDRESS}, {"123456789012345678901234567890123", "x", SMS_E_ADDRESS},
      {"123", "\xff", SMS_E_TEXT}, {"123", "\xe6\x97", SMS_E_TEXT},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(cdma_create(c.to, c.text), "") << c.to;
    EXPECT_EQ(sms_last_error(), c.error) << c.to;
  }
  EXPECT_FALSE(cdma_create("12345678901234567890123456789012", "x").empty());
  EXPECT_EQ(sms_cdma_create("1", "x", 0, 0, 0, nullptr), 0);
  EXPECT_EQ(sms_last_error(), SMS_E_ARGUMENT);
}

TEST(CdmaMalformed, Table) {
  struct {
    const char *name;
    std::string hex;
    int error;
  } cases[] = {
      {"empty", "", SMS_E_EMPTY},
      {"acknowledge", "02" + kTeleservice, SMS_E_TYPE},
      {"unknown type", "05", SMS_E_TYPE},
      {"parameter past end", "00" + kTeleservice + "0805000310", SMS_E_TRUNCATED},
      {"parameter without length", "0000", SMS_E_TRUNCATED},
      {"subparameter past end", deliver(kMsgId + "0109"), SMS_E_TRUNCATED},
      {"no bearer data", "00" + kTeleservice + kOrig123, SMS_E_NO_TEXT},
      {"no user data", deliver(kMsgId + kStamp), SMS_E_NO_TEXT},
      {"fields past user data", deliver(kMsgId + tlv("01", "1024")), SMS_E_TRUNCATED},
      {"user data cut", deliver(kMsgId + tlv("01", "10")), SMS_E_TRUNCATED},
      {"address fields past end", deliver(kMsgId + kUserHi, tlv("02", "00C4")), SMS_E_TRUNCATED},
      {"address cut", deliver(kMsgId + kUserHi, tlv("02", "80")), SMS_E_TRUNCATED},
      // HEADER_IND set, octet encoding, 2 fields: UDHL 05 cannot fit.
      {"header past fields", deliver(tlv("00", "100078") + tlv("01", "00102800")), SMS_E_HEADER},
      // 3 fields: UDHL 02, element 00 with length 05.
      {"element past header", deliver(tlv("00", "100078") + tlv("01", "0018100028")), SMS_E_HEADER},
  };
  for (const auto &c : cases) {
    EXPECT_FALSE(cdma_parse(from_hex(c.hex))) << c.name;
    EXPECT_EQ(sms_last_error(), c.error) << c.name;
  }
  EXPECT_EQ(cdma_pdu_parse(nullptr, 3), nullptr);
  EXPECT_EQ(sms_last_error(), SMS_E_ARGUMENT);
}

TEST(CdmaMalformed, EveryPrefixFails) {
  std::vector<std::string> valid;
  for (const auto &c : kDecoded) valid.push_back(from_hex(c.hex));
  valid.push_back(cdma_create("+15551234", "\U0001F600 flash", 3, 1));
  for (const auto &pdu : valid) {
    CdmaInfo whole = cdma_parse(pdu);
    ASSERT_TRUE(whole);
    for (size_t n = 0; n < pdu.size(); ++n) {
      CdmaInfo info = cdma_parse(pdu.substr(0, n));
      // A cut at a parameter boundary leaves a whole message without its last parameters:
      // it may decode only if the bearer data came before the cut.
      if (info) {
        EXPECT_STREQ(info->text, whole->text);
      }
    }
  }
}

}  // namespace
