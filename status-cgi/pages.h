// The status pages: each writes one document on standard output.
#pragma once

#include "front.h"

void page_default(const query_options *options, int flags);
void page_netstats(const query_options *options, int flags);
void page_radiostats(const query_options *options, int flags);
void page_dhcpleases(const query_options *options, int flags);
void page_status(const query_options *options, int flags);
void page_allstats(const query_options *options, int flags);
void page_ethstats(const query_options *options, int flags);
void page_vexlink(const query_options *options, int flags);
void page_ptp(const query_options *options, int flags);
void page_graphs(const query_options *options, int flags);
void page_countries(const query_options *options, int flags);
void page_channels(const query_options *options, int flags);
void page_product(const query_options *options, int flags);

// The 24-byte DHCP lease record: u8 chaddr[16], u32 yiaddr and u32
// remaining (network byte order).
struct lease_record {
  unsigned char chaddr[16];
  unsigned int yiaddr;     // host order once decoded
  unsigned int remaining;  // seconds, host order once decoded
};
constexpr unsigned kLeaseRecordSize = 24;
void decode_lease(const unsigned char bytes[kLeaseRecordSize], lease_record *out);
// Writes the lease blocks of one open lease file (records until a short
// read); path is the device path shown as "file".
void print_leases(int fd, const char *path);

// The skin's title and version from the version file's text.
struct skin_info {
  std::string title;
  std::string version;
  bool have_title = false;
  bool have_version = false;
};
skin_info parse_skin_version(const std::string &text);
