// A link message as the interface list takes it: whatever its attributes
// say, the record holds only bytes that lay inside the message, and the
// attribute table points only at attributes wholly inside the run.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "helm_fuzz_root.h"
#include "helm_netlink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_write("/etc/fuzz-link", "", 0);  // a private root for the %parent lookups
  // A heap copy of exactly the received bytes: a read past them is caught.
  std::vector<uint8_t> buf(data, data + size);
  if (size >= sizeof(struct nlmsghdr)) {
    // The receive loop hands on only messages that fit their datagram.
    struct nlmsghdr h;
    memcpy(&h, buf.data(), sizeof h);
    h.nlmsg_len = static_cast<uint32_t>(size);
    h.nlmsg_type = RTM_NEWLINK;
    memcpy(buf.data(), &h, sizeof h);
    nl_collect_interface(reinterpret_cast<struct nlmsghdr *>(buf.data()));
    for (struct list_node *n = interfaces.next; n != &interfaces; n = n->next) {
      auto *r = list_entry(n, struct interface_record, link);
      char mac[18];
      ifi_mac_ntop(mac, sizeof mac, r->hwaddr);
      if (strlen(mac) != 17) abort();
      if (r->name != nullptr && strlen(r->name) > size) abort();
      volatile uint32_t sink = r->stats ? r->stats->tx_compressed : 0;
      (void)sink;
    }
    ifi_free_all();
  }
  struct rtattr *table[18];
  nl_parse_rtattr(table, 17, reinterpret_cast<struct rtattr *>(buf.data()), static_cast<int>(size));
  for (struct rtattr *a : table) {
    if (a == nullptr) continue;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(a);
    if (p < buf.data() || a->rta_len < 4 || p + a->rta_len > buf.data() + size) abort();
  }
  return 0;
}
