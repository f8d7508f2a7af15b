// The hello line parser of the throughput tester, TCP and UDP variants: it
// never ends the process, reads nothing past the text, and a record it
// accepts comes back unchanged from its own written line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dovex.h"

namespace {

bool same(const dovex_greet_options &a, const dovex_greet_options &b) {
  return a.server_send == b.server_send && a.bit_rate == b.bit_rate && a.pkt_rate == b.pkt_rate &&
         a.stat_interval == b.stat_interval && a.test_duration == b.test_duration && a.write_delay == b.write_delay &&
         a.server_ka_send == b.server_ka_send && a.server_ka_req == b.server_ka_req &&
         a.server_ka_tmout == b.server_ka_tmout && a.server_ka_delay == b.server_ka_delay && a.seed == b.seed &&
         a.verify_data == b.verify_data && a.random_fill == b.random_fill && a.fill_byte == b.fill_byte &&
         a.pause_duration == b.pause_duration && a.sock_ka == b.sock_ka && a.nagle == b.nagle &&
         a.overhead == b.overhead && a.sweep_random == b.sweep_random && a.sweep_step == b.sweep_step &&
         a.write_floor == b.write_floor && a.write_ceil == b.write_ceil && a.partial_minmax == b.partial_minmax &&
         std::strcmp(a.password_buf, b.password_buf) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = [] { return std::freopen("/dev/null", "w", stderr) != nullptr; }();
  (void)quiet;
  if (size == 0) return 0;
  int is_tcp = data[0] & 1;
  // Exactly the text and its NUL, on the heap, so a read past it is caught.
  std::vector<char> text(data + 1, data + size);
  text.push_back('\0');
  char pw1[100], pw2[100];
  dovex_greet_options first{};
  first.password_buf = pw1;
  first.password_buf_size = sizeof pw1;
  if (dovex_parse_greetings(&first, is_tcp, text.data(), text.data() + text.size() - 1) != 0) return 0;

  char line[2048];
  int n = dovex_write_greetings(&first, line, sizeof line);
  if (n <= 0) std::abort();
  line[n - 1] = '\0';
  dovex_greet_options second{};
  second.password_buf = pw2;
  second.password_buf_size = sizeof pw2;
  if (dovex_parse_greetings(&second, is_tcp, line, line + n - 1) != 0) std::abort();
  if (!same(first, second)) std::abort();
  return 0;
}
