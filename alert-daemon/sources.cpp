// Where each alert kind's value comes from: the radio's counters and quality
// figures of ath0, the Ethernet link of eth0 and the radio-link peer lists.
#include "alert.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <new>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "helm_wireless.h"
#include "jotter.h"
#include "platform/paths.h"

namespace {

constexpr const char *kRadio = "ath0";
constexpr const char *kRemoteStats = "/proc/net/madwifi/ath0/vx_remote_stats";
constexpr size_t kFirstCapacity = 32;
constexpr size_t kLineMax = 256;

bool mac_less(const peer_mac &a, const peer_mac &b) { return std::strcmp(a.text, b.text) < 0; }

bool contains(const std::vector<peer_mac> &sorted, const peer_mac &p) {
  return std::binary_search(sorted.begin(), sorted.end(), p, mac_less);
}

// A rate per second over the E seconds since the snapshot; 0 when E is 0.
int64_t per_second(uint32_t diff, int64_t elapsed) {
  return elapsed > 0 ? static_cast<int64_t>(diff / static_cast<uint64_t>(elapsed)) : 0;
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

uint32_t delta(uint32_t now, uint32_t old) { return now - old; }

void take_snapshot(struct alert_context *ctx) {
  ctx->snap_time = klaxd_monotonic();
  struct wireless_info info;
  iw_info(&info, kRadio);
  ctx->snap_rx_total = info.rx_total;
  ctx->snap_rx_errors = info.rx_errors;
  ctx->snap_tx_total = info.tx_total;
  ctx->snap_tx_retry = info.tx_retry;
}

int read_ether_link(void) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_message(1, "Cannot get control socket\n");
    return -1;
  }
  struct ethtool_value value;
  std::memset(&value, 0, sizeof value);
  value.cmd = ETHTOOL_GLINK;
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::strncpy(ifr.ifr_name, "eth0", IFNAMSIZ - 1);
  ifr.ifr_data = reinterpret_cast<char *>(&value);
  int rc = ioctl(fd, SIOCETHTOOL, &ifr);
  int err = errno;
  close(fd);
  if (rc < 0) {
    if (err == EOPNOTSUPP) return -2;
    log_message(1, "Cannot get link status\n");
    return -1;
  }
  return value.data != 0 ? 1 : 0;
}

// 0 with the value stored; -1 when the source failed (the caller logs it);
// -2 when it failed in a way that is not worth a line (the Ethernet driver
// does not support the link request).
int klaxd_collect_ordinary_value(struct alert_context *ctx, struct alert_record *alert) {
  int64_t elapsed = klaxd_monotonic() - ctx->snap_time;
  struct wireless_info info;
  std::memset(&info, 0, sizeof info);
  switch (alert->kind) {
    case KIND_ETHERSTATUS: {
      int link = read_ether_link();
      if (link < 0) return link;
      alert->val_cur = link;
      return 0;
    }
    case KIND_RADIOSTATUS:
      alert->val_cur = !ctx->peers_joined.empty() ? 1 : !ctx->peers_left.empty() ? 0 : -1;
      return 0;
    case KIND_RADIOPEERCOUNT:
      alert->val_cur = static_cast<int64_t>(ctx->peers_cur.size());
      return 0;
    case KIND_RSSI:
      iw_info(&info, kRadio);
      alert->val_cur = static_cast<int64_t>(info.level) - static_cast<int64_t>(info.noise);
      return 0;
    case KIND_NOISE:
      iw_info(&info, kRadio);
      alert->val_cur = static_cast<int64_t>(info.noise) - 256;
      return 0;
    case KIND_RXDROP:
      if (iw_rx_errors(&info, kRadio) != 0) return -1;
      alert->val_cur = per_second(delta(info.rx_errors, ctx->snap_rx_errors), elapsed);
      return 0;
    case KIND_TXRETRY:
      if (iw_tx_retry(&info, kRadio) != 0) return -1;
      alert->val_cur = per_second(delta(info.tx_retry, ctx->snap_tx_retry), elapsed);
      return 0;
    case KIND_RXDROP_PCT: {
      if (iw_rx_errors(&info, kRadio) != 0 || iw_rx_total(&info, kRadio) != 0) return -1;
      if (elapsed <= 0) {
        alert->val_cur = 0;
        return 0;
      }
      uint64_t d = delta(info.rx_errors, ctx->snap_rx_errors);
      uint64_t r = delta(info.rx_total, ctx->snap_rx_total);
      alert->val_cur = r != 0 ? static_cast<int64_t>(100 * d / r) : 0;
      return 0;
    }
    case KIND_TXRETRY_PCT: {
      if (iw_tx_retry(&info, kRadio) != 0 || iw_tx_total(&info, kRadio) != 0) return -1;
      if (elapsed <= 0) {
        alert->val_cur = 0;
        return 0;
      }
      // Attempts are packets plus retries: all of them retries is 100, not 0.
      uint64_t t = delta(info.tx_retry, ctx->snap_tx_retry);
      uint64_t p = delta(info.tx_total, ctx->snap_tx_total);
      alert->val_cur = p + t != 0 ? static_cast<int64_t>(100 * t / (p + t)) : 0;
      return 0;
    }
    case KIND_FREQCHANGE: {
      iw_info(&info, kRadio);
      int64_t mhz = static_cast<int64_t>(info.frequency / 1000000.0);
      if (info.limits.frequency_offset_valid) mhz += info.limits.frequency_offset;
      alert->val_cur = mhz;
      return 0;
    }
    default:
      log_message(2, "%s: Unknown alert ID %d!", "klaxd_collect_ordinary_value", alert->kind);
      return -1;
  }
}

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

// A file that cannot be opened counts as no change: the peer list stays as
// it was and nobody joined or left, so the next readable file is compared
// with the peers last seen.
int read_remote_stats(struct alert_context *ctx) {
  std::string path = platform::path(kRemoteStats);
  FILE *file = std::fopen(path.c_str(), "re");
  if (file == nullptr) {
    ctx->peers_joined.clear();
    ctx->peers_left.clear();
    return -1;
  }
  refresh_peer_lists(ctx, file);
  std::fclose(file);
  return 0;
}
