// CAN frame text notation: 123#DEADBEEF, 12345678#11.22, 123#R.
#pragma once

#include <linux/can.h>

// Value 0..15 of a hex digit; 16 for any other character.
int asc2nibble(char c);

// Fills *cf from the NUL-terminated text cs. Returns 0 for a valid frame text, 1 otherwise.
// *cf is cleared first in every case; after a failure its contents mean nothing.
int parse_canframe(const char *cs, struct can_frame *cf);

// Longest text sprint_canframe writes, terminator included: 8 + 1 + 16 + 1.
inline constexpr int CANFRAME_TEXT_MAX = 26;

// Writes the text of *cf into buf (at least CANFRAME_TEXT_MAX bytes), NUL-terminated.
void sprint_canframe(char *buf, const struct can_frame *cf);
