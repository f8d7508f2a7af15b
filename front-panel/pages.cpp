// The statistics pages of the wired side: Ethernet rates, the device, and
// TCP/IP addresses with the link peer's.
#include <cstdlib>
#include <cstring>
#include <string>

#include "helm_netlink.h"
#include "helm_readers.h"
#include "jotter.h"
#include "radio_link.h"
#include "screens.h"
#include "status.h"
#include "text.h"

namespace {

void print_at(display_context *context, int y, const std::string &text) {
  queue_print(context->queue, 0, y, 2, text.c_str());
}

}  // namespace

// Both rates share one unit, chosen by the larger of the two. With rx 2048 and tx 512 one division
// is enough, giving kB/s with RX 2.0 and TX 0.5.
std::string ethernet_bytes_line(uint32_t rx_rate, uint32_t tx_rate) {
  double rx = rx_rate, tx = tx_rate;
  int divisions = 0;
  // Two divisions at most, as kUnits has three entries; beyond that the number just grows, up to
  // 4096.0 MB/s for the largest 32-bit rate.
  while ((rx >= 1024 || tx >= 1024) && divisions < 2) {
    rx /= 1024;
    tx /= 1024;
    ++divisions;
  }
  static const char *const kUnits[] = {"B/s", "kB/s", "MB/s"};
  std::string unit = tr(kUnits[divisions]);
  std::string rx_label = tr("RX");
  std::string tx_label = tr("TX");
  return tformat("%s ", unit.c_str()) + tformat("%s: %3.1f ", rx_label.c_str(), rx) + tformat("%s: %3.1f", tx_label.c_str(), tx);
}

// Rates are the counter growth since the previous draw, which the item's state keeps between
// calls. The link line and the statistics fail separately: without link information the page still
// goes on to the rates. Both ways out call ifi_free_all after the last use of record.
void screen_ethernet_display(display_context *context) {
  const char *name = context->eth_name;
  queue_clear(context->queue);
  panel_eth_link_info link{};
  link.ifname = name;
  ifi_get_all_ip();
  interface_record *record = ifi_find_by_name(name);
  if (eth_info(&link) != 0) {
    print_at(context, 0, tformat("No %s info", name));
  } else {
    std::string duplex = tr(link.duplex ? "FD" : "HD");
    std::string autoneg = tr(link.autoneg ? "AUTO" : "FIXED");
    std::string state = tr(link.link ? "UP" : "DOWN");
    print_at(context, 0, tformat("%d %s ", link.speed, duplex.c_str()) + tformat("%s ", autoneg.c_str()) + state);
  }
  if (record == nullptr) {
    print_at(context, 2, tformat("No %s statistics", name));
    ifi_free_all();
    return;
  }
  // A record without statistics counts as all zeros. The copies into the state use this array's
  // size, so IFI_STATS_COUNT must not exceed the 23 counters of ethernet_screen.
  uint32_t counters[IFI_STATS_COUNT] = {};
  if (record->stats != nullptr) std::memcpy(counters, record->stats, sizeof counters);
  auto *previous = static_cast<ethernet_screen *>(context->current->state);
  // With no state on the item a zeroed local is used; its time of 0 makes every rate of this draw
  // zero.
  ethernet_screen none{};
  if (previous == nullptr) previous = &none;
  int now = display_now();
  // Time 0 means no sample yet: the current counters become the base, so the first draw after
  // entering shows zero rates, not the totals.
  if (previous->time == 0) {
    std::memcpy(previous->counters, counters, sizeof counters);
    previous->time = now;
  }
  int elapsed = now - previous->time;
  // Two draws within the same second would otherwise divide by zero.
  if (elapsed < 1) elapsed = 1;
  // Indexes in the kernel's order of the counters.
  enum { RX_PACKETS = 0, TX_PACKETS = 1, RX_BYTES = 2, TX_BYTES = 3, RX_ERRORS = 4, TX_ERRORS = 5 };
  // Unsigned subtraction stays right when a counter wraps: from 4294967290 to 10 is 16, or 4 per
  // second over 4 seconds. The division drops fractions.
  auto rate = [&](int i) { return static_cast<uint32_t>(counters[i] - previous->counters[i]) / static_cast<uint32_t>(elapsed); };
  std::string rx_label = tr("RX");
  std::string tx_label = tr("TX");
  auto rate_line = [&](const char *unit, double r, double t) {
    std::string u = tr(unit);
    return tformat("%s ", u.c_str()) + tformat("%s: %3.0f ", rx_label.c_str(), r) + tformat("%s: %3.0f", tx_label.c_str(), t);
  };
  print_at(context, 2, ethernet_bytes_line(rate(RX_BYTES), rate(TX_BYTES)));
  print_at(context, 4, rate_line("pps", rate(RX_PACKETS), rate(TX_PACKETS)));
  print_at(context, 6, rate_line("Err/s", rate(RX_ERRORS), rate(TX_ERRORS)));
  std::memcpy(previous->counters, counters, sizeof counters);
  previous->time = now;
  ifi_free_all();
}

// Each entry starts from a zeroed state, so a rate never spans the time the page was not shown.
// Leaving sets the pointer to null so that the freed block is not used again.
void screen_ethernet_enter_leave(menu_item *item, int how) {
  if (how == MENU_ENTER) {
    std::free(item->state);
    item->state = std::calloc(1, sizeof(ethernet_screen));
    if (item->state == nullptr) die("Malloc failed");
  } else if (how == MENU_LEAVE) {
    std::free(item->state);
    item->state = nullptr;
  }
}

void screen_device_display(display_context *context) {
  // Limits a line to 49 characters; the size test matters because resize alone would pad shorter
  // text with null characters.
  auto cut = [](std::string text) {
    if (text.size() > 49) text.resize(49);
    return text;
  };
  queue_clear(context->queue);
  std::string cpu = tr("CPU load");
  // The load is a fraction shown as a percentage: 0.25 prints as 25.00 %.
  print_at(context, 0, cut(tformat("%s: %3.2f %%", cpu.c_str(), 100.0 * read_load_average())));
  meminfo_record *mem = new meminfo_record;
  read_meminfo(mem);
  std::string free_memory = tr("Free memory");
  std::string k = tr("K");
  print_at(context, 2, cut(tformat("%s: %s ", free_memory.c_str(), mem->free) + k));
  delete mem;
  char product[32] = "";
  if (read_product_name(product, sizeof product) == nullptr || product[0] == '\0') std::strcpy(product, "N/A");
  std::string product_label = tr("Product");
  print_at(context, 4, cut(tformat("%s: %s", product_label.c_str(), product)));
  // The reader's result is not checked; the preset text is what prints if the buffer is left
  // untouched.
  char version[32] = "N/A";
  read_firmware_version(version, sizeof version);
  std::string version_label = tr("Version");
  print_at(context, 6, cut(tformat("%s: %s", version_label.c_str(), version)));
}

// The peer's address is read before the refresh further down, so what appears comes from a listing
// requested earlier.
void screen_tcpip_display(display_context *context) {
  ifi_get_all_ip();
  // br1 wins when it exists. br0 is taken unchecked, and if it is missing too the local address
  // stays "---".
  const char *bridge = ifi_find_by_name("br1") != nullptr ? "br1" : "br0";
  bool dhcp = dhcp_client_running(bridge);
  std::string local = "---";
  // The empty test must come first: only a list with an entry has an address_record behind next.
  // Just the first address is shown.
  if (interface_record *record = ifi_find_by_name(bridge); record != nullptr && !list_empty(&record->addresses)) {
    char text[64];
    auto *first = list_entry(record->addresses.next, address_record, link);
    if (ifi_ip_ntop(text, sizeof text, first) != nullptr) local = text;
  }
  char peer[16];
  std::string remote = read_peer_ip(peer, sizeof peer) == 0 ? peer : "---";
  queue_clear(context->queue);
  print_at(context, 0, tr(dhcp ? "DHCP client: ON" : "DHCP client: OFF"));
  std::string l = tr("L");
  print_at(context, 2, tformat("%s IP: %s", l.c_str(), local.c_str()));
  std::string r = tr("R");
  print_at(context, 4, tformat("%s IP: %s", r.c_str(), remote.c_str()));
  // For the next draw; the peer keeps its last listing when this fails.
  if (refresh_peer_ifconfig() != 0) log_message(2, "Unable to execute remote ifconfig\n");
  std::string vlan_label = tr("VLAN ID");
  int vlan = read_vlan_id();
  // A VLAN ID of 0 is treated as none.
  if (vlan != 0) {
    print_at(context, 6, tformat("%s: %d", vlan_label.c_str(), vlan));
  } else {
    print_at(context, 6, tformat("%s: ", vlan_label.c_str()) + tr("N/A"));
  }
  ifi_free_all();
}
