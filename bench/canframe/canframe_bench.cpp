// Frame text speed: parsing and printing a mix of frames as a CAN bus carries them, and a
// printer built on snprintf for comparison.
//   canframe_bench time                 ns/frame for each, best of several rounds
//   canframe_bench count WHAT ROUNDS    just the work, for counting instructions under callgrind
//                                       (WHAT: parse1, parse, print, snprintf)
#include "can_utils.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

const char *const kMix[] = {
    "123#DEADBEEF",               // standard, 4 bytes
    "7DF#0201050000000000",       // diagnostic request
    "7E8#03410D3200000000",       // diagnostic answer
    "18FEF100#FFFFFF0000FFFFFF",  // extended, 8 bytes
    "0CF00400#F07D7D0000000000",  // extended, 8 bytes
    "0C8#1122",                   // standard, 2 bytes
    "123#R",                      // remote
    "18DAF110#R",                 // extended remote
    "000#",                       // no data
    "20000004#0000080000000000",  // error frame
    "1ab#01.02.03",               // lower case, separators
    "321#00",                     // 1 byte
};
constexpr int kMixSize = sizeof kMix / sizeof kMix[0];

can_frame g_frames[kMixSize];
unsigned g_sink;

// The obvious printer: the notation written with snprintf.
__attribute__((noinline)) void snprintf_canframe(char *buf, const can_frame *cf) {
  int n = cf->can_dlc < 8 ? cf->can_dlc : 8;
  int off;
  if (cf->can_id & CAN_ERR_FLAG)
    off =
        std::snprintf(buf, CANFRAME_TEXT_MAX, "%08X#", cf->can_id & (CAN_ERR_MASK | CAN_ERR_FLAG));
  else if (cf->can_id & CAN_EFF_FLAG)
    off = std::snprintf(buf, CANFRAME_TEXT_MAX, "%08X#", cf->can_id & CAN_EFF_MASK);
  else
    off = std::snprintf(buf, CANFRAME_TEXT_MAX, "%03X#", cf->can_id & CAN_SFF_MASK);
  if (cf->can_id & CAN_RTR_FLAG) {
    std::snprintf(buf + off, CANFRAME_TEXT_MAX - off, "R");
    return;
  }
  for (int i = 0; i < n; i++)
    off += std::snprintf(buf + off, CANFRAME_TEXT_MAX - off, "%02X", cf->data[i]);
}

// Keeps the compiler from dropping work whose result nobody reads.
inline void keep(const void *p) { asm volatile("" : : "r"(p) : "memory"); }

void run_parse1(long rounds) {
  can_frame f;
  for (long r = 0; r < rounds; r++) {
    g_sink += parse_canframe(kMix[0], &f);
    keep(&f);
  }
}

void run_parse(long rounds) {
  can_frame f;
  for (long r = 0; r < rounds; r++)
    for (const char *t : kMix) {
      g_sink += parse_canframe(t, &f);
      keep(&f);
    }
}

template <void (*Print)(char *, const can_frame *)>
void run_print(long rounds) {
  char buf[CANFRAME_TEXT_MAX];
  for (long r = 0; r < rounds; r++)
    for (const can_frame &f : g_frames) {
      Print(buf, &f);
      keep(buf);
    }
}

double now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e9 + ts.tv_nsec;
}

// Best of several rounds: the machine is shared and noisy, the minimum is the code's cost.
double ns_per_frame(void (*fn)(long), int frames_per_round) {
  long rounds = 1000;
  for (;;) {  // grow until one measurement takes about 20 ms
    double t0 = now_ns();
    fn(rounds);
    if (now_ns() - t0 > 2e7) break;
    rounds *= 2;
  }
  double best = 1e300;
  for (int i = 0; i < 15; i++) {
    double t0 = now_ns();
    fn(rounds);
    double per = (now_ns() - t0) / (double(rounds) * frames_per_round);
    if (per < best) best = per;
  }
  return best;
}

int usage() {
  std::fprintf(stderr, "usage: canframe_bench time | count parse1|parse|print|snprintf ROUNDS\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  for (int i = 0; i < kMixSize; i++) {
    if (parse_canframe(kMix[i], &g_frames[i]) != 0) {
      std::fprintf(stderr, "canframe_bench: bad text in the mix: %s\n", kMix[i]);
      return 1;
    }
  }
  // Both printers must agree before their speed means anything.
  for (const can_frame &f : g_frames) {
    char a[CANFRAME_TEXT_MAX], b[CANFRAME_TEXT_MAX];
    sprint_canframe(a, &f);
    snprintf_canframe(b, &f);
    if (std::strcmp(a, b) != 0) {
      std::fprintf(stderr, "canframe_bench: printers differ: %s / %s\n", a, b);
      return 1;
    }
  }

  if (argc == 2 && std::strcmp(argv[1], "time") == 0) {
    double p1 = ns_per_frame(run_parse1, 1);
    double pm = ns_per_frame(run_parse, kMixSize);
    double pr = ns_per_frame(run_print<sprint_canframe>, kMixSize);
    double sn = ns_per_frame(run_print<snprintf_canframe>, kMixSize);
    std::printf("parse 123#DEADBEEF    %7.1f ns/frame\n", p1);
    std::printf("parse, mix of %d      %7.1f ns/frame\n", kMixSize, pm);
    std::printf("print, mix of %d      %7.1f ns/frame\n", kMixSize, pr);
    std::printf("snprintf print, mix   %7.1f ns/frame\n", sn);
    std::printf("print speed-up over snprintf: %.1fx\n", sn / pr);
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "count") == 0) {
    long rounds = std::atol(argv[3]);
    if (rounds <= 0) return usage();
    long frames = rounds;
    if (std::strcmp(argv[2], "parse1") == 0) {
      run_parse1(rounds);
    } else {
      frames *= kMixSize;
      if (std::strcmp(argv[2], "parse") == 0)
        run_parse(rounds);
      else if (std::strcmp(argv[2], "print") == 0)
        run_print<sprint_canframe>(rounds);
      else if (std::strcmp(argv[2], "snprintf") == 0)
        run_print<snprintf_canframe>(rounds);
      else
        return usage();
    }
    std::printf("frames=%ld\n", frames);
    return 0;
  }
  return usage();
}
