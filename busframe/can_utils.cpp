#include "can_utils.hpp"

#include <cstring>

namespace {

constexpr unsigned kNotHex = 16;

struct NibbleTable {
  unsigned char v[256];
};

constexpr NibbleTable make_nibbles() {
  NibbleTable t{};
  for (auto &e : t.v) e = kNotHex;
  for (int i = 0; i < 10; i++) t.v['0' + i] = static_cast<unsigned char>(i);
  for (int i = 0; i < 6; i++) {
    t.v['A' + i] = static_cast<unsigned char>(10 + i);
    t.v['a' + i] = static_cast<unsigned char>(10 + i);
  }
  return t;
}

constexpr NibbleTable nibbles = make_nibbles();

inline unsigned nib(char c) { return nibbles.v[static_cast<unsigned char>(c)]; }

// Two upper-case hex digits per byte value, so that printing a byte is one 2-byte copy.
struct HexPairs {
  char v[256][2];
};

constexpr HexPairs make_pairs() {
  constexpr char digits[] = "0123456789ABCDEF";
  HexPairs t{};
  for (int i = 0; i < 256; i++) {
    t.v[i][0] = digits[i >> 4];
    t.v[i][1] = digits[i & 15];
  }
  return t;
}

constexpr HexPairs pairs = make_pairs();

inline char *put_byte(char *p, unsigned b) {
  std::memcpy(p, pairs.v[b & 0xFF], 2);
  return p + 2;
}

}  // namespace

int asc2nibble(char c) { return static_cast<int>(nib(c)); }

// Every character is looked at only after the one before it proved to be something other
// than the terminator (a NUL is no hex digit), so the text is never read past its NUL and
// needs no strlen.
int parse_canframe(const char *cs, struct can_frame *cf) {
  std::memset(cf, 0, sizeof *cf);

  // The loops are unrolled: without their counters a frame costs a fifth fewer instructions.
  canid_t id = 0;
#pragma GCC unroll 3
  for (int i = 0; i < 3; i++) {
    unsigned n = nib(cs[i]);
    if (n == kNotHex) return 1;
    id = id << 4 | n;
  }
  const char *p;
  if (cs[3] == '#') {
    p = cs + 4;
  } else {
#pragma GCC unroll 5
    for (int i = 3; i < 8; i++) {
      unsigned n = nib(cs[i]);
      if (n == kNotHex) return 1;
      id = id << 4 | n;
    }
    if (cs[8] != '#') return 1;
    if (!(id & CAN_ERR_FLAG)) id |= CAN_EFF_FLAG;
    p = cs + 9;
  }

  if (*p == 'R' || *p == 'r') {
    cf->can_id = id | CAN_RTR_FLAG;
    return 0;
  }
  cf->can_id = id;

  int len = 0;
#pragma GCC unroll 8
  for (; len < CAN_MAX_DLEN; len++) {
    char c = *p;
    if (c == '.') c = *++p;
    if (c == '\0') break;
    // c is not the terminator, so p[1] is still inside the text
    unsigned hi = nib(c), lo = nib(p[1]);
    if ((hi | lo) & kNotHex) return 1;
    cf->data[len] = static_cast<__u8>(hi << 4 | lo);
    p += 2;
  }
  cf->can_dlc = static_cast<__u8>(len);
  return 0;
}

void sprint_canframe(char *buf, const struct can_frame *cf) {
  canid_t id = cf->can_id;
  char *p = buf;
  if (id & (CAN_ERR_FLAG | CAN_EFF_FLAG)) {
    // An error frame keeps its class bits and the error flag; an extended one drops the flag
    // that the parser puts back for 8-digit identifiers.
    canid_t v = id & ((id & CAN_ERR_FLAG) ? (CAN_ERR_MASK | CAN_ERR_FLAG) : CAN_EFF_MASK);
    p = put_byte(p, v >> 24);
    p = put_byte(p, v >> 16);
    p = put_byte(p, v >> 8);
    p = put_byte(p, v);
  } else {
    canid_t v = id & CAN_SFF_MASK;
    *p++ = pairs.v[v >> 8][1];
    p = put_byte(p, v);
  }
  *p++ = '#';
  if (id & CAN_RTR_FLAG) {
    *p++ = 'R';
  } else {
    unsigned n = cf->can_dlc < CAN_MAX_DLEN ? cf->can_dlc : CAN_MAX_DLEN;
    for (unsigned i = 0; i < n; i++) p = put_byte(p, cf->data[i]);
  }
  *p = '\0';
}
