// Reset mode: for a few seconds after start, an ICMP echo request of the
// reset length sent to this device starts the factory reset.
#include "beacond.h"

#include "platform/paths.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if_arp.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Accepts IPv4 ICMP echo requests of the reset length that are not a later
// fragment; delivers their first 96 bytes.
sock_filter kResetFilter[] = {
    BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 12),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, 0, 10),
    BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 23),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_ICMP, 0, 8),
    BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 20),
    BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x1fff, 6, 0),
    BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 14),
    BPF_STMT(BPF_LD | BPF_B | BPF_IND, 14),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 8, 0, 3),
    BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 16),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kResetLength, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, 96),
    BPF_STMT(BPF_RET | BPF_K, 0),
};
static_assert(sizeof kResetFilter / sizeof kResetFilter[0] == 13);

const char kBanner[] = "\n\n\n\t\tResetting to factory defaults...\n\n\n";
static_assert(sizeof kBanner - 1 == 40);

}  // namespace

int open_reset_socket() {
  int s = ::socket(PF_PACKET, SOCK_RAW, htons(ETH_P_IP));
  if (s < 0) {
    syslog(LOG_ERR, "Failed to create socket: %s\n", std::strerror(errno));
    return -1;
  }
  set_cloexec(s);
  sock_fprog prog{static_cast<unsigned short>(sizeof kResetFilter / sizeof kResetFilter[0]), kResetFilter};
  if (::setsockopt(s, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0) {
    syslog(LOG_ERR, "Failed to attach filter: %s\n", std::strerror(errno));
    ::close(s);
    return -1;
  }
  return s;
}

bool reset_frame_accepted(int packet_type, int hardware_type, const unsigned char *frame, size_t length) {
  // Only a frame for this device itself: not one to a broadcast or multicast
  // address (which would reset every device of the segment), nor another
  // host's frame seen by a promiscuous link, nor a frame of a link that is
  // not Ethernet.
  if (packet_type != PACKET_HOST || hardware_type != ARPHRD_ETHER) return false;
  if (length < ETH_HLEN) return false;
  static const unsigned char broadcast[ETH_ALEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  return std::memcmp(frame, broadcast, ETH_ALEN) != 0;
}

int check_reset_packet(responder_context *ctx) {
  static unsigned char frame[65536];
  sockaddr_ll from{};
  socklen_t from_length = sizeof from;
  ssize_t n;
  do {
    n = ::recvfrom(ctx->current_socket, frame, sizeof frame, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from),
                   &from_length);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    syslog(LOG_ERR, "Failed to receive message: %s\n", std::strerror(errno));
    return static_cast<int>(n);
  }
  if (!reset_frame_accepted(from.sll_pkttype, from.sll_hatype, frame, static_cast<size_t>(n))) return 0;
  ssize_t w = ::write(2, kBanner, sizeof kBanner - 1);
  (void)w;
  std::fflush(stdout);
  int rc = std::system(platform::path("/sbin/factory_wipe").c_str());
  (void)rc;
  ::sleep(1);
  return 0;
}
