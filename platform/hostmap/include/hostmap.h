// libhostmap: where a connected client sits, from the kernel's tables.
//
// retrieve_client_info takes a zeroed client_info whose peer address and
// length are filled (as accept() returned them) and fills the name of the
// interface the client is reached on, the bridge port behind it (empty when
// the interface is no bridge) and the client's MAC address, from the routing
// table, the neighbour table and the bridge forwarding database of the
// calling process's network namespace (rtnetlink). A client on one of the
// host's own addresses is on "lo", with no bridge port and a zero MAC.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The record the redirector exchanges with this library: 172 bytes.
struct client_info {
  unsigned char addr[128];  // the peer address, zero-filled after its length
  uint32_t addr_len;        // length of that address, host order
  char ifname[16];          // interface the client is on, NUL-terminated
  char brport[16];          // bridge port the client is on, empty when none
  uint8_t mac[6];           // the client's MAC address
  uint8_t zero[2];
};

#ifdef __cplusplus
static_assert(sizeof(client_info) == 172, "client_info is 172 bytes");
static_assert(offsetof(client_info, addr_len) == 128, "address length at 128");
static_assert(offsetof(client_info, ifname) == 132, "interface name at 132");
static_assert(offsetof(client_info, brport) == 148, "bridge port at 148");
static_assert(offsetof(client_info, mac) == 164, "MAC at 164");
static_assert(offsetof(client_info, zero) == 170, "padding at 170");
#endif

// 0 when the record was filled; negative when the client cannot be placed
// (bad address, no route, no neighbour entry, netlink failure).
int retrieve_client_info(struct client_info *info);

#ifdef __cplusplus
}
#endif
