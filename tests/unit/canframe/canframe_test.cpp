#include "can_utils.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// Renders a frame for failure messages. The loop stops at 8 whatever can_dlc says, because the
// data array has 8 bytes and a broken frame may claim more.
std::string hex(const can_frame &f) {
  char b[64];
  std::string s;
  std::snprintf(b, sizeof b, "id=%08X dlc=%u data=", f.can_id, f.can_dlc);
  s = b;
  for (int i = 0; i < f.can_dlc && i < 8; i++) {
    std::snprintf(b, sizeof b, "%02X", f.data[i]);
    s += b;
  }
  return s;
}

// When ok is false, id and data are not looked at. Otherwise id is the full can_id with its flag
// bits, and the size of data is also the expected can_dlc.
struct ParseCase {
  const char *text;
  bool ok;
  canid_t id;
  std::vector<uint8_t> data;
};

const ParseCase kParse[] = {
    {"123#", true, 0x123, {}},
    {"000#", true, 0x000, {}},
    {"123#DEADBEEF", true, 0x123, {0xDE, 0xAD, 0xBE, 0xEF}},
    {"123#R", true, 0x40000123, {}},
    {"123#r", true, 0x40000123, {}},
    {"123#R99", true, 0x40000123, {}},
    {"123#Rubbish", true, 0x40000123, {}},
    {"12345678#11", true, 0x92345678, {0x11}},
    {"00000123#", true, 0x80000123, {}},
    {"1FFFFFFF#R", true, 0xDFFFFFFF, {}},
    {"20000004#00", true, 0x20000004, {0x00}},
    {"A0000000#", true, 0xA0000000, {}},
    {"60000000#R", true, 0x60000000, {}},
    {"123#11.22.33", true, 0x123, {0x11, 0x22, 0x33}},
    {"123#112233", true, 0x123, {0x11, 0x22, 0x33}},
    {"123#1122.33", true, 0x123, {0x11, 0x22, 0x33}},
    {"123#.11", true, 0x123, {0x11}},
    {"123#11.", true, 0x123, {0x11}},
    {"123#.", true, 0x123, {}},
    {"123#00112233445566778899", true, 0x123, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}},
    {"123#00.11.22.33.44.55.66.77", true, 0x123, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}},
    {"123#0011223344556677.zz", true, 0x123, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}},
    {"FFF#00", true, 0xFFF, {0x00}},
    {"1ab#ff", true, 0x1AB, {0xFF}},
    {"abcdef01#aBcD", true, 0xABCDEF01, {0xAB, 0xCD}},
    // malformed
    {"", false, 0, {}},
    {"1", false, 0, {}},
    {"12#", false, 0, {}},
    {"123", false, 0, {}},
    {"1234#", false, 0, {}},
    {"1234567#", false, 0, {}},
    {"12345678", false, 0, {}},
    {"123456789#", false, 0, {}},
    {"#123", false, 0, {}},
    {"G23#", false, 0, {}},
    {"12g#", false, 0, {}},
    {"1234567G#11", false, 0, {}},
    {" 123#11", false, 0, {}},
    {"123#11..22", false, 0, {}},
    {"123#..", false, 0, {}},
    {"123#112", false, 0, {}},
    {"123#1", false, 0, {}},
    {"123#1G", false, 0, {}},
    {"123#G1", false, 0, {}},
    {"123# R", false, 0, {}},
    {"123#11 ", false, 0, {}},
    {"123#-1", false, 0, {}},
    {"123:11", false, 0, {}},
};

TEST(ParseCanframe, Table) {
  for (const auto &c : kParse) {
    SCOPED_TRACE(c.text);
    can_frame f;
    // Starts from a non-zero pattern, so that a byte the parser leaves unwritten makes the memcmp
    // below fail.
    std::memset(&f, 0xAA, sizeof f);
    int rc = parse_canframe(c.text, &f);
    EXPECT_EQ(rc, c.ok ? 0 : 1);
    if (!c.ok) continue;
    EXPECT_EQ(f.can_id, c.id);
    // Must be an ASSERT: the next line reads can_dlc bytes from f.data, and a wrong length could
    // run past the array.
    ASSERT_EQ(f.can_dlc, c.data.size());
    EXPECT_EQ(std::vector<uint8_t>(f.data, f.data + f.can_dlc), c.data);
    // cleared first: padding and unused data bytes hold no stale contents
    can_frame want{};
    want.can_id = c.id;
    want.can_dlc = static_cast<__u8>(c.data.size());
    std::copy(c.data.begin(), c.data.end(), want.data);
    EXPECT_EQ(std::memcmp(&f, &want, sizeof f), 0) << hex(f);
  }
}

// Each text, and every prefix of it, placed so that its terminator is the last readable
// byte before an inaccessible page: reading past the NUL would fault.
TEST(ParseCanframe, NeverReadsPastTerminator) {
  const long page = sysconf(_SC_PAGESIZE);
  auto *mem = static_cast<char *>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(mem, MAP_FAILED);
  // The second page becomes inaccessible, so the last byte of the first page is the last one that
  // may be read.
  ASSERT_EQ(mprotect(mem + page, page, PROT_NONE), 0);
  for (const auto &c : kParse) {
    std::string text = c.text;
    for (size_t n = 0; n <= text.size(); n++) {
      // Leaves room for n characters and the NUL. With n = 3 the text starts at mem + page - 4 and
      // its NUL lands on mem + page - 1.
      char *at = mem + page - (n + 1);
      std::memcpy(at, text.data(), n);
      at[n] = '\0';
      can_frame f;
      parse_canframe(at, &f);
      // The return value is ignored because many prefixes are malformed. The length is checked
      // either way, so even a refused text has to leave a can_dlc of at most 8 in the frame, which
      // starts uninitialised.
      EXPECT_LE(f.can_dlc, 8);
    }
  }
  munmap(mem, 2 * page);
}

// A negative dlc means the size of data. An explicit one lets the length disagree with the bytes,
// such as 15 with eight bytes or 1 with three. The copy is unchecked, so data must hold at most 8
// bytes.
can_frame frame(canid_t id, std::vector<uint8_t> data, int dlc = -1) {
  can_frame f{};
  f.can_id = id;
  f.can_dlc = static_cast<__u8>(dlc < 0 ? data.size() : dlc);
  std::copy(data.begin(), data.end(), f.data);
  return f;
}

struct PrintCase {
  can_frame frame;
  const char *text;
};

TEST(SprintCanframe, Table) {
  const PrintCase cases[] = {
      {frame(0x123, {0xDE, 0xAD}), "123#DEAD"},
      {frame(0x000, {}), "000#"},
      {frame(0xFFF, {0x00}), "7FF#00"},
      {frame(0x12345, {0xab}), "345#AB"},
      {frame(CAN_EFF_FLAG | 0x123, {}), "00000123#"},
      {frame(CAN_EFF_FLAG | CAN_RTR_FLAG | 0x123, {}), "00000123#R"},
      {frame(CAN_RTR_FLAG | 0x123, {1, 2, 3}), "123#R"},
      {frame(CAN_EFF_FLAG | 0xFFFFFFFF, {}), "3FFFFFFF#R"},
      {frame(CAN_EFF_FLAG | 0x3FFFFFFF, {}), "3FFFFFFF#"},
      {frame(CAN_ERR_FLAG | 0x4, {0, 0, 0, 0, 0, 0, 0, 0}), "20000004#0000000000000000"},
      {frame(CAN_EFF_FLAG | CAN_EFF_MASK, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       "1FFFFFFF#FFFFFFFFFFFFFFFF"},
      {frame(0x7FF, {0x0f, 0xf0, 0x5a, 0xa5, 0x01, 0x10, 0x99, 0xCD}, 15), "7FF#0FF05AA5011099CD"},
      {frame(0x100, {0x12, 0x34, 0x56}, 1), "100#12"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    char buf[64];
    std::memset(buf, 'x', sizeof buf);
    sprint_canframe(buf, &c.frame);
    EXPECT_STREQ(buf, c.text);
    EXPECT_LT(std::strlen(buf), static_cast<size_t>(CANFRAME_TEXT_MAX));
    for (size_t i = std::strlen(buf) + 1; i < sizeof buf; i++) ASSERT_EQ(buf[i], 'x');
  }
}

TEST(Asc2nibble, EveryCharacter) {
  for (int c = 0; c < 256; c++) {
    // 16 is one above the largest nibble and marks a character that is not a hex digit.
    int want = 16;
    if (c >= '0' && c <= '9') want = c - '0';
    if (c >= 'A' && c <= 'F') want = c - 'A' + 10;
    if (c >= 'a' && c <= 'f') want = c - 'a' + 10;
    EXPECT_EQ(asc2nibble(static_cast<char>(c)), want) << "character " << c;
  }
}

// Frames of the kinds the kernel delivers: printing and parsing back gives the same frame.
TEST(Canframe, RoundTrip) {
  // A fixed seed gives the same frames in each run, so a failure can be repeated.
  std::mt19937 rng(20240601);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  int kinds[5] = {};
  for (int i = 0; i < 50000; i++) {
    int kind = i % 5;
    can_frame f{};
    switch (kind) {
      case 0: f.can_id = pick(CAN_SFF_MASK + 1); break;
      case 1: f.can_id = CAN_EFF_FLAG | (rng() & CAN_EFF_MASK); break;
      case 2: f.can_id = CAN_RTR_FLAG | pick(CAN_SFF_MASK + 1); break;
      case 3: f.can_id = CAN_RTR_FLAG | CAN_EFF_FLAG | (rng() & CAN_EFF_MASK); break;
      case 4: f.can_id = CAN_ERR_FLAG | (rng() & CAN_ERR_MASK); break;
    }
    // Remote frames keep length 0 and zero data, since their text ends in R and has no place for
    // either.
    if (!(f.can_id & CAN_RTR_FLAG)) {
      f.can_dlc = static_cast<__u8>(pick(9));
      // Bytes beyond can_dlc stay zero from f{}; the parser clears them as well, and the memcmp
      // depends on that.
      for (int b = 0; b < f.can_dlc; b++) f.data[b] = static_cast<__u8>(rng());
    }
    char text[CANFRAME_TEXT_MAX];
    sprint_canframe(text, &f);
    can_frame back;
    ASSERT_EQ(parse_canframe(text, &back), 0) << text;
    ASSERT_EQ(std::memcmp(&back, &f, sizeof f), 0) << text << ": " << hex(f) << " / " << hex(back);
    // A remote frame's text has no data part, so it counts as longest whatever its id.
    kinds[kind] += f.can_dlc == 8 || (f.can_id & CAN_RTR_FLAG);
  }
  for (int k : kinds) EXPECT_GT(k, 0);  // every kind met its longest form
}

}  // namespace
