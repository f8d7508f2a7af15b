// dovex: measures throughput, loss and reordering between two hosts.
#include <cstdio>
#include <cstdlib>

#include "dovex.h"

// Tests the integer codecs, parses the options, sets up the event loop and runs one side, client
// or server, until it returns. The random seed is stored before dovex_conf_parse, so a seed set by
// the parser wins. The client's settings are checked before they are printed and used.
int main(int argc, char **argv) {
  dovex_int_sanity();
  dovex_global.seed = real_random();
  dovex_conf_parse(argc, argv);
  std::fprintf(stderr, "dovex - network flowgauge - version %s\n", dovex_version());
  init_event_loop();
  const dovex_global_t &g = dovex_global;
  if (g.client_mode) {
    dovex_conf_client_check();
    if (g.udp_mode)
      std::fprintf(stderr, "client: udp_read=%d udp_write=%d write_floor=%d write_ceil=%d\n", g.udp_read_size,
                   g.udp_write_size, g.write_floor, g.write_ceil);
    else
      std::fprintf(stderr, "client: tcp_read=%d tcp_write=%d write_floor=%d write_ceil=%d step=%d\n",
                   g.tcp_read_size, g.tcp_write_size, g.write_floor, g.write_ceil, g.sweep_step);
    dovex_client_run();
  } else {
    std::fprintf(stderr, "server: tcp_read=%d tcp_write=%d udp_read=%d udp_write=%d\n", g.tcp_read_size,
                 g.tcp_write_size, g.udp_read_size, g.udp_write_size);
    dovex_server_run();
  }
  std::fprintf(stderr, "%s: done\n", g.prog_name);
  return 0;
}
