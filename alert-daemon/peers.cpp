// The radio-link peer lists: the peer lines of the driver's remote-stats
// file, sorted, and who joined and left since the previous read.
#include "alert.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr size_t kFirstCapacity = 32;
constexpr size_t kLineMax = 256;

bool mac_less(const peer_mac &a, const peer_mac &b) { return std::strcmp(a.text, b.text) < 0; }

bool contains(const std::vector<peer_mac> &sorted, const peer_mac &p) {
  return std::binary_search(sorted.begin(), sorted.end(), p, mac_less);
}

// One line of at most kLineMax - 1 bytes into line (a longer line is cut and
// the rest of it skipped). false at the end of the file.
bool read_line(FILE *file, char *line, size_t *length) {
  size_t n = 0;
  int c;
  bool any = false;
  while ((c = std::fgetc(file)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (n < kLineMax - 1) line[n++] = static_cast<char>(c);
  }
  line[n] = '\0';
  *length = n;
  return any;
}

}  // namespace

void parse_peer_line(const char *line, size_t length, std::vector<peer_mac> &out) {
  peer_mac mac;
  std::memset(&mac, 0, sizeof mac);
  if (length >= 6 && std::strncmp(line, "Node: ", 6) == 0) {
    // "Node: %17s": blanks after the tag skipped, then up to 17 non-blanks.
    size_t i = 6;
    while (i < length && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\v' || line[i] == '\f'))
      ++i;
    size_t n = 0;
    while (i < length && n < 17 && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' && line[i] != '\v' &&
           line[i] != '\f' && line[i] != '\0')
      mac.text[n++] = line[i++];
    if (n == 0) return;
  } else if (length >= 4 && std::strncmp(line, "Peer", 4) == 0) {
    const char *eq = static_cast<const char *>(std::memchr(line, '=', length));
    if (eq == nullptr) return;
    // 17 characters from two past the '=', never beyond the line.
    size_t start = static_cast<size_t>(eq - line) + 2;
    size_t n = 0;
    while (start + n < length && n < 17 && line[start + n] != '\r' && line[start + n] != '\0') {
      mac.text[n] = line[start + n];
      ++n;
    }
    if (n == 0) return;
  } else {
    return;
  }
  out.push_back(mac);
}

void refresh_peer_lists(struct alert_context *ctx, FILE *file) {
  if (ctx->peer_capacity == 0) ctx->peer_capacity = kFirstCapacity;
  std::swap(ctx->peers_prev, ctx->peers_cur);
  ctx->peers_cur.clear();
  char line[kLineMax];
  size_t length = 0;
  bool storing = true;
  while (read_line(file, line, &length)) {
    if (!storing) continue;
    if (ctx->peers_cur.size() >= ctx->peer_capacity) {
      try {
        size_t grown = ctx->peer_capacity * 2;
        for (auto *list : {&ctx->peers_prev, &ctx->peers_cur, &ctx->peers_joined, &ctx->peers_left})
          list->reserve(grown);
        ctx->peer_capacity = grown;
      } catch (const std::bad_alloc &) {
        storing = false;
        continue;
      }
    }
    try {
      parse_peer_line(line, length, ctx->peers_cur);
    } catch (const std::bad_alloc &) {
      storing = false;
    }
  }
  std::sort(ctx->peers_cur.begin(), ctx->peers_cur.end(), mac_less);
  ctx->peers_joined.clear();
  ctx->peers_left.clear();
  for (const peer_mac &p : ctx->peers_cur)
    if (!contains(ctx->peers_prev, p)) ctx->peers_joined.push_back(p);
  for (const peer_mac &p : ctx->peers_prev)
    if (!contains(ctx->peers_cur, p)) ctx->peers_left.push_back(p);
}

