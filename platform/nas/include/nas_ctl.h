// The NAS kernel module's control device /dev/nas: its list request and the
// layout of one list entry (the walled-garden destinations).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/ioctl.h>

#ifdef __cplusplus
extern "C" {
#endif

// Argument of NAS_GET_LIST: on entry count is the capacity of entries, on
// return the number of entries the module has (which may exceed the
// capacity; then only the capacity is filled).
struct nas_list_request {
  uint32_t count;
  struct nas_ctl_entry *entries;
};

#define NAS_GET_LIST _IOWR('y', 4, int)

// One entry, 32 bytes; addresses and ports in network order.
struct nas_ctl_entry {
  uint8_t flags;      // 1: valid entry
  char ifname[16];    // empty for any interface
  uint8_t protocol;   // IP protocol number, 0 for any
  uint8_t pad[2];
  uint32_t address;
  uint32_t mask;
  uint16_t first_port;
  uint16_t last_port;
};

#ifdef __cplusplus
static_assert(NAS_GET_LIST == 0xC0047904, "NAS_GET_LIST request number");
static_assert(sizeof(nas_ctl_entry) == 32, "entry is 32 bytes");
static_assert(offsetof(nas_ctl_entry, ifname) == 1 && offsetof(nas_ctl_entry, protocol) == 17 &&
                  offsetof(nas_ctl_entry, address) == 20 && offsetof(nas_ctl_entry, mask) == 24 &&
                  offsetof(nas_ctl_entry, first_port) == 28 && offsetof(nas_ctl_entry, last_port) == 30,
              "entry layout");
#endif

#ifdef __cplusplus
}
#endif
