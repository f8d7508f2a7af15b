// The process-wide interface list: filled from link and address dumps,
// looked up by name or index, formatted and dumped as XML items.
#include "helm_netlink.h"
#include "helm_wireless.h"
#include "link_deps.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <sys/socket.h>

extern "C" {
// Turns routing-netlink dumps into one process-wide list of interface records, each owning its
// addresses, then searches, formats, prints and frees them. ifi_get_all() or ifi_get_all_ip() must
// run first: the lookups and the XML dump read only what is already loaded. A filled list is a
// snapshot that stays until ifi_free_all() empties it. The head starts out pointing at itself,
// which is the empty state and also the end mark of the loops below.
DEVICE_EXPORT struct list_node interfaces = {&interfaces, &interfaces};
}

namespace {

// Highest attribute type kept. The tables are indexed by type, so they need this value plus one
// slots, and a constant below IFLA_TXQLEN would put that lookup out of bounds.
constexpr int kLinkAttrMax = 17;     // attributes of a link message taken into account
constexpr int kAddrAttrMax = 7;      // of an address message
constexpr size_t kLinkOffset = NLMSG_HDRLEN + sizeof(struct ifinfomsg);  // 32
constexpr size_t kAddrOffset = NLMSG_HDRLEN + sizeof(struct ifaddrmsg);  // 24
static_assert(kLinkOffset == 32 && kAddrOffset == 24, "route message header sizes");
// The 23 counters must lie without padding, 92 bytes in all, because they are copied whole from
// the message and later into a plain array.
static_assert(sizeof(ifi_link_stats) == IFI_STATS_COUNT * sizeof(uint32_t), "23 link counters");

// Entry i names counter i, so the order must follow the fields of ifi_link_stats.
const char *const kStatNames[IFI_STATS_COUNT] = {
    "rx_packets",        "tx_packets",        "rx_bytes",          "tx_bytes",          "rx_errors",
    "tx_errors",         "rx_dropped",        "tx_dropped",        "multicast",         "collisions",
    "rx_length_errors",  "rx_over_errors",    "rx_crc_errors",     "rx_frame_errors",   "rx_fifo_errors",
    "rx_missed_errors",  "tx_aborted_errors", "tx_carrier_errors", "tx_fifo_errors",    "tx_heartbeat_errors",
    "tx_window_errors",  "rx_compressed",     "tx_compressed"};

// At most 6 address bytes, and never more than the attribute holds.
void copy_mac(uint8_t out[6], const struct rtattr *attr) {
  int len = nla_length(attr);
  // An empty attribute leaves the zeros from ifi_alloc(). A 4-byte address fills the first four
  // bytes, and a 20-byte one is cut to its first six.
  if (len <= 0) return;
  nla_memcpy(out, attr, len < 6 ? static_cast<size_t>(len) : 6);
}

// Bytes an address of the family needs, 0 for families without a fixed size.
int address_size(int family) {
  if (family == AF_INET) return 4;
  if (family == AF_INET6) return 16;
  return 0;
}

// Returns a heap copy that the address record owns, or null. inet_ntop() reads 4 or 16 bytes
// according to the family, whatever the length of the copy.
uint8_t *copy_address(const struct rtattr *attr, int family) {
  int need = address_size(family);
  if (need != 0 && nla_length(attr) < need) return nullptr;  // too short to be printed safely
  return static_cast<uint8_t *>(nla_memdup(attr));
}

int collect_address(struct nlmsghdr *message) {
  // The length test comes before the header is read and also keeps the unsigned subtraction below
  // from wrapping.
  if (message->nlmsg_type != RTM_NEWADDR || message->nlmsg_len < kAddrOffset) return 0;
  const struct ifaddrmsg *ifa = static_cast<const struct ifaddrmsg *>(NLMSG_DATA(message));
  struct interface_record *iface = ifi_find_by_index(static_cast<int>(ifa->ifa_index));
  // The interface may have appeared after the link dump; its address has no record to join and is
  // dropped.
  if (iface == nullptr) return 0;
  struct rtattr *table[kAddrAttrMax + 1];
  nl_parse_rtattr(table, kAddrAttrMax, reinterpret_cast<struct rtattr *>(reinterpret_cast<char *>(message) + kAddrOffset),
                  static_cast<int>(message->nlmsg_len - kAddrOffset));
  if (table[IFA_LOCAL] == nullptr) table[IFA_LOCAL] = table[IFA_ADDRESS];
  // A message with only IFA_LOCAL still yields an address. When both are present IFA_ADDRESS is
  // kept, which on a point-to-point link is the peer's.
  if (table[IFA_ADDRESS] == nullptr) table[IFA_ADDRESS] = table[IFA_LOCAL];
  struct address_record *addr = ipi_alloc();
  if (addr == nullptr) return 0;
  addr->family = ifa->ifa_family;
  addr->prefixlen = ifa->ifa_prefixlen;
  if (table[IFA_ADDRESS] != nullptr) addr->address = copy_address(table[IFA_ADDRESS], ifa->ifa_family);
  if (table[IFA_BROADCAST] != nullptr) addr->broadcast = copy_address(table[IFA_BROADCAST], ifa->ifa_family);
  ifi_add_addr(iface, addr);
  return 0;
}

// The index of the radio device named in the interface's %parent file, or 0.
int parent_index(const char *name) {
  if (name == nullptr) return 0;
  char parent[IFNAMSIZ + 1];
  if (iw_parent_name(name, parent, sizeof parent) != 0 || parent[0] == '\0') return 0;
  // if_nametoindex() gives 0 for an unknown name, the same value as for no parent.
  return static_cast<int>(::if_nametoindex(parent));
}

// Links must be received to the end before addresses are requested, since collect_address() finds
// its record by index. No results are checked because a netlink failure ends the process.
void fill(bool with_addresses) {
  struct nl_handle handle;
  nl_open(&handle, NETLINK_ROUTE, 0);
  nl_dump(&handle, RTM_GETLINK);
  nl_recv(&handle, nl_collect_interface);
  if (with_addresses) {
    nl_dump(&handle, RTM_GETADDR);
    nl_recv(&handle, collect_address);
  }
  nl_close(&handle);
}

}  // namespace

extern "C" {

struct interface_record *ifi_alloc(void) {
  auto *r = static_cast<struct interface_record *>(std::calloc(1, sizeof(struct interface_record)));
  if (r == nullptr) die("out of memory, %s\n", std::strerror(errno));
  list_init(&r->link);
  // An address list must point at itself before use; the zeros from calloc() would not end the
  // loops over it.
  list_init(&r->addresses);
  return r;
}

// Unlike ifi_alloc(), returns null when memory runs out, and collect_address() then skips that one
// address.
struct address_record *ipi_alloc(void) {
  auto *r = static_cast<struct address_record *>(std::calloc(1, sizeof(struct address_record)));
  if (r != nullptr) list_init(&r->link);
  return r;
}

int nl_collect_interface(struct nlmsghdr *message) {
  if (message->nlmsg_type != RTM_NEWLINK || message->nlmsg_len < kLinkOffset) return 0;
  const struct ifinfomsg *ifi = static_cast<const struct ifinfomsg *>(NLMSG_DATA(message));
  // Not initialised here: the null tests below rely on nl_parse_rtattr() clearing the slots of
  // absent attributes.
  struct rtattr *table[kLinkAttrMax + 1];
  nl_parse_rtattr(table, kLinkAttrMax, reinterpret_cast<struct rtattr *>(reinterpret_cast<char *>(message) + kLinkOffset),
                  static_cast<int>(message->nlmsg_len - kLinkOffset));
  struct interface_record *r = ifi_alloc();
  r->index = ifi->ifi_index;
  r->type = ifi->ifi_type;
  r->flags = ifi->ifi_flags;
  if (table[IFLA_IFNAME] != nullptr) r->name = nla_strdup(table[IFLA_IFNAME]);
  if (table[IFLA_ADDRESS] != nullptr) copy_mac(r->hwaddr, table[IFLA_ADDRESS]);
  if (table[IFLA_BROADCAST] != nullptr) copy_mac(r->broadcast, table[IFLA_BROADCAST]);
  if (table[IFLA_TXQLEN] != nullptr) r->txqlen = nla_get_u32(table[IFLA_TXQLEN]);
  // Only a payload that holds all the counters is taken (newer kernels send more).
  if (table[IFLA_STATS] != nullptr && nla_length(table[IFLA_STATS]) >= static_cast<int>(sizeof(struct ifi_link_stats))) {
    r->stats = static_cast<struct ifi_link_stats *>(std::malloc(sizeof(struct ifi_link_stats)));
    // If the allocation failed, stats stays null and the dump leaves the counters out.
    if (r->stats != nullptr) nla_memcpy(r->stats, table[IFLA_STATS], sizeof(struct ifi_link_stats));
  }
  // The %parent file is read only when the kernel sent no IFLA_LINK. For example, ath0 whose file
  // names wifi0 gets the index of wifi0.
  r->link_index = table[IFLA_LINK] != nullptr ? static_cast<int>(nla_get_u32(table[IFLA_LINK])) : parent_index(r->name);
  ifi_register(r);
  return 0;
}

struct list_node *ifi_get_all(void) {
  if (list_empty(&interfaces)) fill(false);
  return &interfaces;
}

// Addresses are loaded only by the call that fills the list. After ifi_get_all() has filled it,
// ifi_free_all() must come first to get them.
struct list_node *ifi_get_all_ip(void) {
  if (list_empty(&interfaces)) fill(true);
  return &interfaces;
}

// Appending keeps the order of the kernel's dump. The list owns the record from here on.
void ifi_register(struct interface_record *record) { list_add_tail(&record->link, &interfaces); }

void ifi_add_addr(struct interface_record *record, struct address_record *address) {
  list_add_tail(&address->link, &record->addresses);
}

struct interface_record *ifi_find_by_name(const char *name) {
  if (name == nullptr) return nullptr;
  for (struct list_node *n = interfaces.next; n != &interfaces; n = n->next) {
    auto *r = list_entry(n, struct interface_record, link);
    if (r->name != nullptr && std::strcmp(r->name, name) == 0) return r;
  }
  return nullptr;
}

struct interface_record *ifi_find_by_index(int index) {
  for (struct list_node *n = interfaces.next; n != &interfaces; n = n->next) {
    auto *r = list_entry(n, struct interface_record, link);
    if (r->index == index) return r;
  }
  return nullptr;
}

void ifi_free(struct interface_record *record) {
  if (record == nullptr) return;
  struct list_node *n = record->addresses.next;
  while (n != &record->addresses) {
    // The successor is read before the node holding it is freed.
    struct list_node *next = n->next;
    auto *a = list_entry(n, struct address_record, link);
    std::free(a->address);
    std::free(a->broadcast);
    std::free(a);
    n = next;
  }
  list_init(&record->addresses);
  // Without unlinking, the neighbours would point at freed memory and the loop in ifi_free_all()
  // would never reach an empty list.
  list_del(&record->link);
  std::free(record->name);
  std::free(record->stats);
  std::free(record);
}

void ifi_free_all(void) {
  while (!list_empty(&interfaces)) ifi_free(list_entry(interfaces.next, struct interface_record, link));
}

char *ifi_mac_ntop(char *buffer, size_t size, const uint8_t *mac) {
  if (buffer == nullptr || size == 0) return buffer;
  buffer[0] = '\0';
  size_t used = 0;
  // Runs while there is room for one character and the terminator. With 18 bytes the sixth field
  // starts at offset 15, and its colon is cut off to make room for the terminator.
  for (int i = 0; i < 6 && used + 1 < size; ++i) {
    int n = std::snprintf(buffer + used, size - used, "%02X:", mac[i]);
    if (n < 0) break;
    used += static_cast<size_t>(n);
    // snprintf() returns the untruncated length, so the offset is pulled back onto the terminator.
    if (used >= size) used = size - 1;
  }
  size_t len = std::strlen(buffer);
  // A larger buffer ends in a colon after the last field, which is removed here.
  if (len > 0 && buffer[len - 1] == ':') buffer[len - 1] = '\0';
  return buffer;
}

// Null for a missing address, a family inet_ntop() does not know or a buffer that is too small;
// ifi_xml_str_item() then prints nothing.
char *ifi_ip_ntop(char *buffer, size_t size, const struct address_record *address) {
  if (address == nullptr || address->address == nullptr) return nullptr;
  if (inet_ntop(address->family, address->address, buffer, static_cast<socklen_t>(size)) == nullptr) return nullptr;
  return buffer;
}

void ifi_xml_str_item(const char *tag, const char *text) {
  if (tag != nullptr && text != nullptr) std::printf("  <%s>%s</%s>\n", tag, text, tag);
}

void ifi_xml_int_item(const char *tag, uint32_t value) { std::printf("  <%s>%u</%s>\n", tag, value, tag); }

void ifi_dump_detail(const struct interface_record *record) {
  ifi_xml_str_item("name", record->name);
  ifi_xml_str_item("status", (record->flags & IFF_UP) ? "up" : "down");
  if (record->link_index != 0) {
    const struct interface_record *master = ifi_find_by_index(record->link_index);
    if (master != nullptr) ifi_xml_str_item("master", master->name);
  }
  // Large enough for a MAC or an IPv6 text, and reused because each item is printed before the
  // next is formatted.
  char text[INET6_ADDRSTRLEN + 1];
  ifi_xml_str_item("hwaddr", ifi_mac_ntop(text, sizeof text, record->hwaddr));
  for (const struct list_node *n = record->addresses.next; n != &record->addresses; n = n->next) {
    const auto *a = list_entry(n, const struct address_record, link);
    if (a->address == nullptr) continue;
    const char *tag = a->family == AF_INET ? "ipv4" : a->family == AF_INET6 ? "ipv6" : nullptr;
    if (tag == nullptr) continue;
    ifi_xml_str_item(tag, ifi_ip_ntop(text, sizeof text, a));
  }
  if (record->stats != nullptr) {
    uint32_t counters[IFI_STATS_COUNT];
    // Copied into an array so that the counters can be walked by index alongside kStatNames.
    std::memcpy(counters, record->stats, sizeof counters);
    for (int i = 0; i < IFI_STATS_COUNT; ++i) ifi_xml_int_item(kStatNames[i], counters[i]);
  }
}

// A null name selects every record. A name that matches none still gives an empty <netstats>
// element.
void ifi_dump_all(const char *name) {
  std::printf("<netstats>\n");
  for (struct list_node *n = interfaces.next; n != &interfaces; n = n->next) {
    auto *r = list_entry(n, struct interface_record, link);
    if (name != nullptr && (r->name == nullptr || std::strcmp(r->name, name) != 0)) continue;
    std::printf(" <interface>\n");
    ifi_dump_detail(r);
    std::printf(" </interface>\n");
  }
  std::printf("</netstats>\n");
}

}  // extern "C"
