// The link peer's interface listing: an address found is at most 15
// characters and terminated; nothing is read past the listing.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "radio_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  std::vector<char> copy(data, data + size);
  FILE *listing = fmemopen(copy.data(), copy.size(), "r");
  if (listing == nullptr) return 0;
  char address[16];
  memset(address, 'Z', sizeof address);
  if (read_peer_ip_from(listing, address, sizeof address) == 0) {
    if (memchr(address, '\0', sizeof address) == nullptr) abort();
  }
  fclose(listing);
  return 0;
}
