// A program linked with libhelm, for the link functions as a device program
// gets them: its own ioctl entry point, where the simulated radio answers.
//
//   link_probe iw IFNAME     the wireless information, one "field=value" a line
//   link_probe eth IFNAME    speed, duplex and link
//   link_probe xml [NAME]    the interface list with addresses as XML
#include "helm.h"

#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
  if (argc >= 3 && std::strcmp(argv[1], "iw") == 0) {
    wireless_info info;
    iw_info(&info, argv[2]);
    std::printf("protocol=%s\nessid=%s\nmode=%s\nfrequency=%.0f\nchannel=%d\nlevel=%u\ntxpower=%d\n"
                "security=%s\nbandwidth=%s\ntx_total=%u\nrun_ms=%lld\n",
                info.protocol, info.essid, iw_operation_mode2str(info.mode), info.frequency, info.channel,
                info.level, info.txpower, iw_security_mode2str(info.encoding_flags), iw_bandwidth2str(&info),
                info.tx_total, static_cast<long long>(info.run_ms));
    if (info.limits.antenna_gain_valid) std::printf("antenna_gain=%d\n", info.limits.antenna_gain);
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "eth") == 0) {
    eth_link_info e{};
    e.ifname = argv[2];
    if (eth_info(&e) != 0) return 1;
    std::printf("speed=%u duplex=%u link=%u\n", e.speed, e.duplex, e.link);
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "xml") == 0) {
    ifi_get_all_ip();
    ifi_dump_all(argc >= 3 ? argv[2] : nullptr);
    ifi_free_all();
    return 0;
  }
  std::fprintf(stderr, "usage: link_probe iw IFNAME | eth IFNAME | xml [NAME]\n");
  return 2;
}
