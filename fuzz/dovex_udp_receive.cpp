// The UDP server's receive path: any datagram, from one of two senders,
// against a small slot set. Greetings make slots (answers go to a socket
// that takes nothing); every other datagram is matched, counted or dropped.
// The slots are removed after each input, so every input starts alike.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "dovex.h"

namespace {

int setup() {
  std::freopen("/dev/null", "w", stderr);
  init_event_loop();
  dovex_slot_set_init(&dovex_slot_set);
  dovex_usock_set_init();
  // An unconnected, unbound UNIX datagram socket: sendto an inet address
  // fails at once, so nothing leaves the process.
  int sd = socket(AF_UNIX, SOCK_DGRAM, 0);
  dovex_usock_set_add(sd);
  return sd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const int sd = setup();
  if (size < 1) return 0;
  dovex_sockaddr from[2]{};
  for (int i = 0; i < 2; ++i) {
    from[i].in.sin_family = AF_INET;
    from[i].in.sin_port = htons(static_cast<uint16_t>(40000 + i));
    from[i].in.sin_addr.s_addr = htonl(0x0a000001u + static_cast<uint32_t>(i));
  }
  // The input is a list of datagrams: a length byte (whose top bit picks
  // the sender), then that many bytes.
  size_t at = 0;
  while (at < size) {
    size_t len = data[at] & 0x7f;
    int who = data[at] >> 7;
    ++at;
    if (len > size - at) len = size - at;
    std::vector<unsigned char> dgram(data + at, data + at + len);
    at += len;
    dovex_udp_server_datagram(sd, dgram.data(), static_cast<int>(dgram.size()), &from[who], sizeof from[who].in);
  }
  for (int i = 0; i < dovex_slot_set.capacity; ++i)
    if (dovex_slot *slot = dovex_slot_set_search(&dovex_slot_set, i)) dovex_udp_server_slot_kill(slot);
  return 0;
}
