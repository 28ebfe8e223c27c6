// Encodes and decodes three typical messages through libsms's C interface, as the Lua
// binding does (the decoder is handed hexadecimal text), and reports the time and the heap
// allocations per operation. Allocations are counted by replacing malloc and its relatives
// in this program, which the shared library's calls resolve to.
//   sms_bench        a table for people
//   sms_bench tsv    one line per message and operation: name, operation, ns/op, allocs/op
//   sms_bench pdus   the GSM messages' parts as hexadecimal text, one "name<TAB>hex" a line,
//                    for a peer codec to decode the same bytes
#include <libsms.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
// glibc's own entry points. The replacements below forward to them, since calling malloc from
// inside malloc would recurse without end.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}

// A plain counter, enough because this program starts no threads. A realloc counts as one even if
// the block grows in place, and free is not counted.
static unsigned long g_allocs;

extern "C" void *malloc(size_t n) {
  ++g_allocs;
  return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t k) {
  ++g_allocs;
  return __libc_calloc(n, k);
}
extern "C" void *realloc(void *p, size_t n) {
  ++g_allocs;
  return __libc_realloc(p, n);
}
extern "C" void free(void *p) { __libc_free(p); }

namespace {

// Volatile, so each store must happen and the results feeding it count as used.
volatile long sink;

// High nibble first, two digits a byte: 0x4F becomes "4f".
std::string hex_of(const unsigned char *p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s(2 * n, '\0');
  for (size_t i = 0; i < n; ++i) {
    s[2 * i] = d[p[i] >> 4];
    s[2 * i + 1] = d[p[i] & 15];
  }
  return s;
}

struct Message {
  const char *name;
  std::string text;
  bool cdma;
  std::vector<std::string> hex;  // GSM parts as hexadecimal text
  std::string raw;               // CDMA bytes
};

void encode(Message &m) {
  if (m.cdma) {
    char *pdu = nullptr;
    int n = sms_cdma_create("5551234567", m.text.c_str(), 7, 0, 0, &pdu);
    sink = n;
    std::free(pdu);
    return;
  }
  sms_pdu_list *list = sms_pdu_create("+46708251358", m.text.c_str(), nullptr, 7, 0, 0);
  long total = 0;
  // Each part's data is a separate heap block owned by the caller, and the pointers to it live in
  // the list, so the parts are freed before the list.
  for (int i = 0; i < list->count; ++i) {
    total += list->pdu[i].length;
    std::free(list->pdu[i].data);
  }
  std::free(list);
  sink = total;
}

// Needs hex or raw filled beforehand; main does that before the first measurement.
void decode(Message &m) {
  if (m.cdma) {
    sms_cdma_info *info = cdma_pdu_parse(m.raw.data(), m.raw.size());
    sink = info->coding;
    std::free(info);
    return;
  }
  long total = 0;
  for (const auto &h : m.hex) {
    sms_pdu_info info;
    sms_pdu_parse(&info, h.c_str());
    total += info.part_index;
  }
  sink = total;
}

bool tsv;

template <typename F>
void measure(const char *what, const Message &m, F &&op) {
  Message copy = m;
  op(copy);  // warm up
  unsigned long before = g_allocs;
  op(copy);
  unsigned long allocs = g_allocs - before;
  double best = 1e30;
  for (int round = 0; round < 7; ++round) {
    const int iters = 20000;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < iters; ++i) op(copy);
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / iters);
  }
  if (tsv)
    std::printf("%s\t%s\t%.1f\t%lu\n", m.name, what, best, allocs);
  else
    std::printf("%-28s %-12s %9.0f ns/op %4lu allocs/op\n", m.name, what, best, allocs);
}

}  // namespace

int main(int argc, char **argv) {
  const char *mode = argc > 1 ? argv[1] : "";
  if (*mode && std::strcmp(mode, "tsv") != 0 && std::strcmp(mode, "pdus") != 0) {
    std::fprintf(stderr, "usage: sms_bench [tsv|pdus]\n");
    return 2;
  }
  tsv = std::strcmp(mode, "tsv") == 0;
  std::string cyr;
  for (int i = 0; i < 200; ++i) cyr += "абвгдеж"[2 * (i % 7)], cyr += "абвгдеж"[2 * (i % 7) + 1];
  std::vector<Message> msgs = {
      {"gsm 7-bit, 160 chars", std::string(150, 'x') + "0123456789", false, {}, {}},
      {"gsm ucs2, 3 parts", cyr, false, {}, {}},
      {"cdma 7-bit ascii, 160 chars", std::string(160, 'y'), true, {}, {}},
  };
  for (auto &m : msgs) {
    if (m.cdma) {
      char *pdu = nullptr;
      int n = sms_cdma_create("5551234567", m.text.c_str(), 7, 0, 0, &pdu);
      m.raw.assign(pdu, n);
      std::free(pdu);
      continue;
    }
    sms_pdu_list *list = sms_pdu_create("+46708251358", m.text.c_str(), nullptr, 7, 0, 0);
    for (int i = 0; i < list->count; ++i) {
      m.hex.push_back(hex_of(list->pdu[i].data, list->pdu[i].length));
      std::free(list->pdu[i].data);
    }
    std::free(list);
    if (!*mode) std::printf("%-28s %zu part(s)\n", m.name, m.hex.size());
  }
  if (std::strcmp(mode, "pdus") == 0) {
    for (auto &m : msgs)
      for (auto &h : m.hex) std::printf("%s\t%s\n", m.name, h.c_str());
    return 0;
  }
  for (auto &m : msgs) {
    measure("encode", m, encode);
    measure("decode", m, decode);
    measure("encode+decode", m, [](Message &x) {
      encode(x);
      decode(x);
    });
  }
  return 0;
}
