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

// A rate per second over the E seconds since the snapshot; 0 when E is 0.
int64_t per_second(uint32_t diff, int64_t elapsed) {
  return elapsed > 0 ? static_cast<int64_t>(diff / static_cast<uint64_t>(elapsed)) : 0;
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
