// The 18-byte header that opens every datagram of the UDP mode, written and
// read field by field in network byte order.
#include <cstdio>
#include <cstdlib>

#include "dovex.h"

void dovex_udp_hdr_write(const dovex_udp_hdr *hdr, unsigned char *buf, size_t size) {
  if (size < static_cast<size_t>(UDP_HEADER_LEN)) {
    std::fprintf(stderr, "%s: assertion failed: size >= UDP_HEADER_LEN\n", dovex_global.prog_name);
    std::abort();
  }
  buf[0] = hdr->version;
  dovex_uint16_write(buf + 1, hdr->dst_slot);
  dovex_uint16_write(buf + 3, hdr->src_slot);
  buf[5] = hdr->type;
  dovex_uint64_write(buf + 6, hdr->seq);
  dovex_uint32_write(buf + 14, hdr->seed);
}

int dovex_udp_hdr_parse(dovex_udp_hdr *hdr, const unsigned char *buf, size_t len) {
  if (len < static_cast<size_t>(UDP_HEADER_LEN)) return -1;
  hdr->version = buf[0];
  hdr->dst_slot = dovex_uint16_read(buf + 1);
  hdr->src_slot = dovex_uint16_read(buf + 3);
  hdr->type = buf[5];
  hdr->seq = dovex_uint64_read(buf + 6);
  hdr->seed = dovex_uint32_read(buf + 14);
  return 0;
}
