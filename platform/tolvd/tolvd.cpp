// Recording stand-in for the remote-management daemon tolvd.
//
// Binds /tmp/.tolv-alarms (under the staged root) and appends every datagram
// it receives, decoded, to /var/record/tolvd.alarms: a line
// "<time> <length field> <datagram size>" and then the text bytes the
// datagram carries after its 8-byte head, followed by a newline. Each SIGUSR2
// appends "SIGUSR2" to /var/record/tolvd.signals. Writes /var/run/tolvd.pid;
// SIGTERM or SIGINT removes the socket and ends it with status 0.
#include "helm_msgsock.h"
#include "platform/paths.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/select.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_usr2 = 0;

void on_stop(int) { g_stop = 1; }
void on_usr2(int) { g_usr2 = g_usr2 + 1; }

void append(const std::string &fixed, const std::string &bytes) {
  FILE *f = std::fopen(platform::path(fixed).c_str(), "ab");
  if (f == nullptr) return;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

void record(const unsigned char *d, size_t n) {
  uint32_t when = 0, len = 0;
  if (n >= 4) std::memcpy(&when, d, 4);
  if (n >= 8) std::memcpy(&len, d + 4, 4);
  std::string rec = std::to_string(when) + " " + std::to_string(len) + " " + std::to_string(n) + "\n";
  if (n > 8) rec.append(reinterpret_cast<const char *>(d) + 8, n - 8);
  rec.push_back('\n');
  append("/var/record/tolvd.alarms", rec);
}

}  // namespace

int main() {
  struct sigaction sa{};
  sa.sa_handler = on_stop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = on_usr2;
  sigaction(SIGUSR2, &sa, nullptr);

  const char *sock = "/tmp/.tolv-alarms";
  int fd = socket_input_init(sock);
  if (fd < 0) {
    std::fprintf(stderr, "tolvd: cannot bind %s\n", sock);
    return 1;
  }
  FILE *pid = std::fopen(platform::path("/var/run/tolvd.pid").c_str(), "w");
  if (pid != nullptr) {
    std::fprintf(pid, "%d\n", static_cast<int>(getpid()));
    std::fclose(pid);
  }
  while (!g_stop) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tv{1, 0};
    int r = select(fd + 1, &set, nullptr, nullptr, &tv);
    while (g_usr2 > 0) {
      g_usr2 = g_usr2 - 1;
      append("/var/record/tolvd.signals", "SIGUSR2\n");
    }
    if (r <= 0) continue;
    unsigned char buf[4096];
    for (;;) {
      int n = socket_input_read_single(fd, buf, sizeof buf);
      if (n <= 0) break;
      record(buf, static_cast<size_t>(n));
    }
  }
  socket_input_shutdown(fd, sock);
  return 0;
}
