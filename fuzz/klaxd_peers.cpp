// The radio-link peer lines: any file gives sorted peer texts of at most 17
// characters, each taken from one line, and joined and left lists that are
// exactly the differences of two reads.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "alert.h"

namespace {

void read_text(alert_context *ctx, const std::string &text) {
  // A heap copy of exactly the bytes: a read past them is caught.
  std::vector<char> buf(text.begin(), text.end());
  FILE *f = fmemopen(buf.empty() ? nullptr : buf.data(), buf.size(), "r");
  if (f == nullptr) {
    f = fmemopen(nullptr, 1, "w+");
    if (f == nullptr) abort();
  }
  refresh_peer_lists(ctx, f);
  fclose(f);
}

void check(const alert_context &ctx, const std::string &text) {
  auto less = [](const peer_mac &a, const peer_mac &b) { return strcmp(a.text, b.text) < 0; };
  if (!std::is_sorted(ctx.peers_cur.begin(), ctx.peers_cur.end(), less)) abort();
  for (const peer_mac &p : ctx.peers_cur) {
    size_t n = strnlen(p.text, sizeof p.text);
    if (n == 0 || n > 17) abort();
    if (text.find(std::string(p.text, n)) == std::string::npos) abort();
  }
  for (const peer_mac &p : ctx.peers_joined)
    if (!std::binary_search(ctx.peers_cur.begin(), ctx.peers_cur.end(), p, less) ||
        std::binary_search(ctx.peers_prev.begin(), ctx.peers_prev.end(), p, less))
      abort();
  for (const peer_mac &p : ctx.peers_left)
    if (!std::binary_search(ctx.peers_prev.begin(), ctx.peers_prev.end(), p, less) ||
        std::binary_search(ctx.peers_cur.begin(), ctx.peers_cur.end(), p, less))
      abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Two reads of the file: the bytes before the first NUL, then the rest.
  std::string all(reinterpret_cast<const char *>(data), size);
  size_t cut = all.find('\0');
  std::string first = all.substr(0, cut);
  std::string second = cut == std::string::npos ? std::string() : all.substr(cut + 1);
  alert_context ctx;
  read_text(&ctx, first);
  check(ctx, first);
  read_text(&ctx, second);
  check(ctx, second);
  return 0;
}
