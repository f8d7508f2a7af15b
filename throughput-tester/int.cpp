// Big-endian integer codecs of the UDP header, and their start-up self-test.
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "dovex.h"

// Stores unsigned 16, 32 and 64-bit numbers highest byte first and reads them back. It uses shifts
// on single bytes, so neither the host's byte order nor the alignment of the pointer matters; the
// caller's buffer must hold 2, 4 or 8 bytes. dovex_int_sanity writes and rereads sample values
// with each pair and aborts at the first one that comes back changed.
uint16_t dovex_uint16_read(const unsigned char *p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

void dovex_uint16_write(unsigned char *p, uint16_t value) {
  p[0] = static_cast<unsigned char>(value >> 8);
  p[1] = static_cast<unsigned char>(value);
}

uint32_t dovex_uint32_read(const unsigned char *p) {
  // Each byte is widened before its shift: a plain p[0] would be promoted to signed int, where
  // 0x80 and above do not fit after moving 24 bits.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void dovex_uint32_write(unsigned char *p, uint32_t value) {
  // The shifts run 24, 16, 8, 0, so 0x11223344 is stored as 11 22 33 44.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(value >> (24 - 8 * i));
}

uint64_t dovex_uint64_read(const unsigned char *p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void dovex_uint64_write(unsigned char *p, uint64_t value) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(value >> (56 - 8 * i));
}

namespace {

// Stops the program with the failed check named, in release builds too.
void sanity_fail(const char *what) {
  std::fprintf(stderr, "%s: assertion failed: %s\n", dovex_global.prog_name, what);
  std::abort();
}

void uint16_sanity() {
  unsigned char buf[2];
  // Unequal bytes reveal a reader and writer that disagree on order, since 0x1122 would come back
  // as 0x2211.
  for (uint16_t u16 : {uint16_t{0x1122}, uint16_t{0x2211}, uint16_t{0x00FF}, uint16_t{0xFF00}}) {
    dovex_uint16_write(buf, u16);
    if (!(dovex_uint16_read(buf) == u16)) sanity_fail("dovex_uint16_read(buf) == u16");
  }
}

void uint32_sanity() {
  unsigned char buf[4];
  for (uint32_t u32 : {0x11223344u, 0x44332211u, 0x00FF00FFu, 0xFF00FF00u}) {
    dovex_uint32_write(buf, u32);
    if (!(dovex_uint32_read(buf) == u32)) sanity_fail("dovex_uint32_read(buf) == u32");
  }
}

void uint64_sanity() {
  unsigned char buf[8];
  for (uint64_t u64 : {0x1122334455667788ull, 0x8877665544332211ull, 0x00FF00FF00FF00FFull,
                       0xFF00FF00FF00FF00ull}) {
    dovex_uint64_write(buf, u64);
    if (!(dovex_uint64_read(buf) == u64)) sanity_fail("dovex_uint64_read(buf) == u64");
  }
}

}  // namespace

void dovex_int_sanity() {
  uint16_sanity();
  uint32_sanity();
  uint64_sanity();
}
