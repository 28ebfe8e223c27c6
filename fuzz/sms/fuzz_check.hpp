// Checks shared by the fuzz targets: what every decoded record must satisfy.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzzcheck {

[[noreturn]] inline void die(const char *what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

inline void check(bool ok, const char *what) {
  if (!ok) die(what);
}

// Terminated within its width and valid UTF-8.
inline void text_field(const char *s, size_t width, const char *what) {
  const void *nul = std::memchr(s, 0, width);
  check(nul != nullptr, what);
  size_t n = static_cast<const char *>(nul) - s;
  for (size_t i = 0; i < n;) {
    unsigned char c = s[i];
    size_t k = c < 0x80             ? 1
               : (c & 0xE0) == 0xC0 ? 2
               : (c & 0xF0) == 0xE0 ? 3
               : (c & 0xF8) == 0xF0 ? 4
                                    : 0;
    check(k && i + k <= n, what);
    for (size_t j = 1; j < k; ++j) check((s[i + j] & 0xC0) == 0x80, what);
    i += k;
  }
}

}  // namespace fuzzcheck
