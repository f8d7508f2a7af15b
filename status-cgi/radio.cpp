// The radio record of the status pages.
#include "radio.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "helm_readers.h"
#include "paramdb.h"

namespace {

// Fills the radio record of one interface. The wireless half comes from a run of iw_ queries on a
// shared record; the limits come from the product spec entry whose master is the interface's
// parent radio. The record is zeroed first, so whatever cannot be read stays zero, null or marked
// invalid.
void read_int(cfg_ctx *ctx, int n, const char *key, bool *valid, int *value) {
  const char *text = cfg_get(ctx, "radio.%d.%s", n, key);
  if (text == nullptr) return;
  char *end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  // Text without leading digits or outside int leaves value and flag untouched, but trailing text
  // is accepted: "16dBm" reads as 16.
  if (end == text || errno == ERANGE || v < INT_MIN || v > INT_MAX) return;
  *value = static_cast<int>(v);
  *valid = true;
}

void read_limits(const char *ifname, radio_cgi_limits *l) {
  char parent[17];
  if (iw_parent_name(ifname, parent, sizeof parent) != 0) return;
  // Set before the spec is opened, so these defaults survive a missing context or an unlisted
  // radio.
  l->allowed_modulations = "OFDM";
  l->ieee_band = "5GHz";
  cfg_ctx *ctx = prod_spec_get_ctx();
  if (ctx == nullptr) return;
  cfg_iterator *first = cfg_create_index_iterator(ctx, "radio", "master");
  for (cfg_iterator *it = first; it != nullptr; it = it->next(it)) {
    const char *master = it->value(it);
    // The bound covers the terminator, so "wifi1" does not match "wifi10".
    if (master == nullptr || std::strncmp(master, parent, sizeof parent) != 0) continue;
    int n = it->index(it);
    read_int(ctx, n, "antenna-gain", &l->antenna_gain_valid, &l->antenna_gain);
    read_int(ctx, n, "txpower-offset", &l->txpower_offset_valid, &l->txpower_offset);
    read_int(ctx, n, "frequency-offset", &l->frequency_offset_valid, &l->frequency_offset);
    read_int(ctx, n, "min-txpower", &l->min_txpower_valid, &l->min_txpower);
    if (const char *m = cfg_get(ctx, "radio.%d.allowed-modulations", n)) l->allowed_modulations = m;
    if (const char *b = cfg_get(ctx, "radio.%d.ieee-band", n)) l->ieee_band = b;
    break;
  }
  if (first != nullptr) cfg_free_iterator(first);
}

}  // namespace

void read_radio_info(radio_info *info, const char *ifname) {
  std::memset(info, 0, sizeof *info);
  wireless_info *w = &info->wireless;
  // Must precede iw_txpower and iw_read_states, which receive only the record.
  w->ifname = ifname;
  iw_ieee_name(w, ifname);
  iw_essid(w, ifname);
  iw_operation_mode(w, ifname);
  iw_freq_channel(w, ifname);
  iw_ap_addr(w, ifname);
  iw_current_bit_rate(w, ifname);
  iw_bitrates(w, ifname);
  iw_rssi(w, ifname);
  iw_encoding_flags(w, ifname);
  iw_txpower(w);
  iw_read_states(w);
  read_limits(ifname, &info->limits);
  ioctl_close();
}
