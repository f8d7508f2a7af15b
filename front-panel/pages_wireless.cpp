// The statistics pages of the radio: the wireless link and the radio-link
// counters of both ends.
#include <string>

#include "helm_wireless.h"
#include "jotter.h"
#include "radio_link.h"
#include "screens.h"
#include "text.h"

// The product's offsets (status.cpp; status.h is not included here, as its
// Ethernet record differs from the library's of the same name).
int frequency_offset();
int txpower_offset();

namespace {

void print_at(display_context *context, int y, const std::string &text) {
  queue_print(context->queue, 0, y, 2, text.c_str());
}

// Missing radio-link values are zeros: the page shows them and goes on.
remote_link_stats link_stats() {
  remote_link_stats stats;
  if (read_remote_link_stats(&stats) != 0) log_message(2, "Unable to get vx remote stats\n");
  return stats;
}

}  // namespace

void screen_wireless_display(display_context *context) {
  log_message(4, "wi_name: %s\n", context->wireless_name);
  wireless_info info;
  iw_info(&info, context->wireless_name);
  std::string width_name = iw_bandwidth2str(&info);
  const char *width = width_name == "turbo" ? "40" : width_name == "half" ? "10" : width_name == "quarter" ? "5" : "20";
  int factor = width_name == "turbo" ? 2 : 1;
  remote_link_stats stats = link_stats();
  queue_clear(context->queue);

  std::string channel = tr("Channel");
  std::string mhz = tr("MHz");
  print_at(context, 0, tformat("%s: %4.0f / %s ", channel.c_str(), info.frequency / 1000000 + frequency_offset(), width) + mhz);

  vx_settings vx;
  int rate = read_vx_settings(&vx) == 0 && vx.datarate != 0 ? factor * vx.datarate / 1000 : factor * info.bitrate / 1000000;
  std::string data_rate = tr("Data rate");
  std::string m = tr("M");
  print_at(context, 2, tformat("%s: %d ", data_rate.c_str(), rate) + tformat("%s   ", m.c_str()));

  std::string tx_power = tr("TX power");
  int offset = txpower_offset();
  print_at(context, 4, tformat("%s: %d / %d    ", tx_power.c_str(), stats.local.tx_power + offset, stats.remote.tx_power + offset));
  std::string rssi = tr("RSSI");
  print_at(context, 6, tformat("%s: %d / %d    ", rssi.c_str(), stats.local.rssi, stats.remote.rssi));
}

void screen_radio_link_display(display_context *context) {
  remote_link_stats stats = link_stats();
  queue_clear(context->queue);
  struct {
    int y;
    const char *label;
    uint32_t local, remote;
  } rows[] = {
      {0, "Ack", stats.local.tx_ack, stats.remote.rx_ack},
      {2, "Dup", stats.local.rx_dup, stats.remote.rx_dup},
      {4, "Drop", stats.local.rx_drop, stats.remote.rx_drop},
      {6, "Timeout", stats.local.tx_timeout, stats.remote.rx_timeout},
  };
  for (const auto &row : rows) {
    std::string label = tr(row.label);
    print_at(context, row.y, tformat("%s: %ld / %ld   ", label.c_str(), static_cast<long>(row.local), static_cast<long>(row.remote)));
  }
}
