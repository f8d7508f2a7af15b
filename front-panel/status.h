// Status sources of the front-panel screens that only the daemon reads: the
// Ethernet link, the short firmware version, product name, load, memory,
// the product's radio offsets, the bridge's VLAN and the DHCP client. The
// radio-link readers and the peer listing are shared (radio_link.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/export.h"

// The device utility library's Ethernet link record with one more byte after
// link: the autonegotiation flag.
struct panel_eth_link_info {
  const char *ifname;
  uint16_t speed;  // Mb/s
  uint8_t duplex;  // 0 half, 1 full
  uint8_t link;
  uint8_t autoneg;
};

struct meminfo_record {
  char total[4096];
  char free[4096];
};

extern "C" {
// Exported by the program under the device utility library's names, so that
// they take the place of the library's versions inside the daemon.
DEVICE_EXPORT int eth_info(struct panel_eth_link_info *record);
DEVICE_EXPORT char *read_firmware_version(char *buffer, size_t size);
}

char *read_product_name(char *buffer, size_t size);
float read_load_average();
void read_meminfo(meminfo_record *record);
int frequency_offset();
int txpower_offset();
// Forgets the cached offsets (tests).
void reset_product_offsets();
int read_vlan_id();
bool dhcp_client_running(const char *bridge);
