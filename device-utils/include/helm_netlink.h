// libhelm: the process-wide list of network interfaces, filled on demand from
// a routing-netlink dump of links and addresses, and the small netlink access
// layer underneath it.
//
// Every netlink failure ends the process through die() (message on standard
// error, exit status 1), as does an allocation failure in ifi_alloc(). The
// list is process-wide and unlocked: single-threaded use only.
#pragma once

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <stddef.h>
#include <stdint.h>

#include "list_node.h"
#include "platform/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------
// Netlink access

// One per fill of the list, on the caller's stack.
struct nl_handle {
  int fd;                    // the netlink socket, -1 after close
  struct sockaddr_nl local;  // the bound address, as read back
  uint32_t seq;              // sequence counter, the time of the open
  uint32_t dump;             // sequence number of the last dump request
};

// Called for every message of a dump that is neither NLMSG_DONE nor
// NLMSG_ERROR; the result is ignored.
typedef int (*nl_callback)(struct nlmsghdr *message);

// Opens a netlink socket of the protocol (0 = NETLINK_ROUTE) bound to the
// multicast groups. Returns 0; any failure ends the process.
DEVICE_EXPORT int nl_open(struct nl_handle *handle, int protocol, uint32_t groups);
// One send, repeated while interrupted. The result of send().
DEVICE_EXPORT int nl_send(struct nl_handle *handle, const void *buffer, size_t length);
// Sends the dump request for RTM_GETLINK or RTM_GETADDR. Returns 0.
DEVICE_EXPORT int nl_dump(struct nl_handle *handle, int type);
// Receives the dump, calling callback for each message, until NLMSG_DONE.
// Datagrams from anyone but the kernel are dropped. Returns 0; an error
// message from the kernel or a malformed datagram ends the process.
DEVICE_EXPORT int nl_recv(struct nl_handle *handle, nl_callback callback);
DEVICE_EXPORT void nl_close(struct nl_handle *handle);

// Fills table[0..max] with the attributes of the run [first, first + length)
// by type (later ones of a type replace earlier ones). Returns 0.
DEVICE_EXPORT int nl_parse_rtattr(struct rtattr **table, int max, struct rtattr *first, int length);
// Payload length of an attribute.
DEVICE_EXPORT int nla_length(const struct rtattr *attr);
// Copies n payload bytes into dst; returns dst.
DEVICE_EXPORT void *nla_memcpy(void *dst, const struct rtattr *attr, size_t n);
// A zeroed heap copy of the payload with one extra terminating zero byte;
// null when the payload is empty or memory runs out.
DEVICE_EXPORT void *nla_memdup(const struct rtattr *attr);
// The payload as a heap string (cut at its first zero byte).
DEVICE_EXPORT char *nla_strdup(const struct rtattr *attr);
// The payload as u32 (0 when it is shorter than 4 bytes).
DEVICE_EXPORT uint32_t nla_get_u32(const struct rtattr *attr);

// ---------------------------------------------------------------------------
// Interface list

// The kernel's link counters (IFLA_STATS), in the kernel's order.
struct ifi_link_stats {
  uint32_t rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped,
      multicast, collisions, rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors,
      rx_fifo_errors, rx_missed_errors, tx_aborted_errors, tx_carrier_errors, tx_fifo_errors,
      tx_heartbeat_errors, tx_window_errors, rx_compressed, tx_compressed;
};
#define IFI_STATS_COUNT 23

struct address_record {
  struct list_node link;   // in the interface's address list
  uint16_t family;         // AF_INET or AF_INET6 in practice
  uint32_t prefixlen;
  uint8_t *address;        // IFA_ADDRESS (or IFA_LOCAL), zero-terminated copy; or null
  uint8_t *broadcast;      // IFA_BROADCAST copy, or null
};

struct interface_record {
  struct list_node link;       // in `interfaces`
  struct list_node addresses;  // head of its address_records
  int index;
  int link_index;              // IFLA_LINK, else the index of the %parent device, else 0
  char *name;                  // IFLA_IFNAME, or null
  uint8_t hwaddr[6];
  uint8_t broadcast[6];
  uint16_t type;               // ARPHRD_*
  uint32_t txqlen;
  uint32_t flags;              // IFF_*
  struct ifi_link_stats *stats;  // or null
};

// The list; every record in it belongs to the library.
DEVICE_EXPORT extern struct list_node interfaces;

DEVICE_EXPORT struct interface_record *ifi_alloc(void);
DEVICE_EXPORT struct address_record *ipi_alloc(void);
// Callback for RTM_NEWLINK messages: appends a new record. Returns 0.
DEVICE_EXPORT int nl_collect_interface(struct nlmsghdr *message);
// Fills the list with the links (and addresses) unless it already holds
// records; returns `interfaces`.
DEVICE_EXPORT struct list_node *ifi_get_all(void);
DEVICE_EXPORT struct list_node *ifi_get_all_ip(void);
DEVICE_EXPORT void ifi_register(struct interface_record *record);
DEVICE_EXPORT void ifi_add_addr(struct interface_record *record, struct address_record *address);
DEVICE_EXPORT struct interface_record *ifi_find_by_name(const char *name);
DEVICE_EXPORT struct interface_record *ifi_find_by_index(int index);
DEVICE_EXPORT void ifi_free(struct interface_record *record);
DEVICE_EXPORT void ifi_free_all(void);
// "00:1A:2B:3C:4D:5E"; the buffer must hold 18 bytes.
DEVICE_EXPORT char *ifi_mac_ntop(char *buffer, size_t size, const uint8_t *mac);
DEVICE_EXPORT char *ifi_ip_ntop(char *buffer, size_t size, const struct address_record *address);
// XML items of one record, and the whole list (or the records of one name)
// within <netstats>, on standard output.
DEVICE_EXPORT void ifi_dump_detail(const struct interface_record *record);
DEVICE_EXPORT void ifi_dump_all(const char *name);
DEVICE_EXPORT void ifi_xml_str_item(const char *tag, const char *text);
DEVICE_EXPORT void ifi_xml_int_item(const char *tag, uint32_t value);

#ifdef __cplusplus
}
#endif
