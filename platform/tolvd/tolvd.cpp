// tolvd: a stand-in for the platform's remote-management daemon, for tests.
// It does only what the system's deliverables rely on:
//   - writes its pid to /var/run/tolvd.pid (removed when it stops);
//   - on SIGUSR2 (a request for a fresh heartbeat) appends a line
//     "SIGUSR2 <n>" to /var/record/tolvd.signals and rewrites
//     /tmp/last-heartbeat: with /var/record/tolvd.heartbeat when that file
//     exists, else with a small document naming the request count;
//   - receives the log daemon's alarm datagrams on /tmp/.tolv-alarms and
//     appends each, decoded, to /var/record/tolvd.alarms: a line
//     "<time> <length field> <datagram size>", then the text bytes the
//     datagram carries after its 8-byte head and a newline.
// SIGTERM or SIGINT stops it. All paths are under the staged root.
#include "platform/paths.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_requests = 0;

void on_stop(int) { g_stop = 1; }
void on_usr2(int) { g_requests = g_requests + 1; }

bool copy_into(const std::string &from, const std::string &to) {
  FILE *in = std::fopen(from.c_str(), "rb");
  if (in == nullptr) return false;
  std::string tmp = to + ".tolvd";
  FILE *out = std::fopen(tmp.c_str(), "wb");
  if (out == nullptr) {
    std::fclose(in);
    return false;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) std::fwrite(buf, 1, n, out);
  std::fclose(in);
  std::fclose(out);
  return std::rename(tmp.c_str(), to.c_str()) == 0;
}

void append(const std::string &path, const char *data, size_t n) {
  FILE *f = std::fopen(path.c_str(), "ab");
  if (f == nullptr) return;
  std::fwrite(data, 1, n, f);
  std::fclose(f);
}

// One alarm datagram: a 32-bit time and a 32-bit length (host order), then
// the text.
void record_alarm(const std::string &path, const unsigned char *d, size_t n) {
  uint32_t when = 0, len = 0;
  if (n >= 4) std::memcpy(&when, d, 4);
  if (n >= 8) std::memcpy(&len, d + 4, 4);
  std::string rec = std::to_string(when) + " " + std::to_string(len) + " " + std::to_string(n) + "\n";
  if (n > 8) rec.append(reinterpret_cast<const char *>(d) + 8, n - 8);
  rec.push_back('\n');
  append(path, rec.data(), rec.size());
}

}  // namespace

int main() {
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = on_usr2;
  sigaction(SIGUSR2, &sa, nullptr);

  const std::string pid_file = platform::path("/var/run/tolvd.pid");
  const std::string signals = platform::path("/var/record/tolvd.signals");
  const std::string heartbeat = platform::path("/tmp/last-heartbeat");
  const std::string canned = platform::path("/var/record/tolvd.heartbeat");
  const std::string alarms = platform::path("/var/record/tolvd.alarms");
  const std::string sock_path = platform::path("/tmp/.tolv-alarms");

  int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  if (sock >= 0 && sock_path.size() < sizeof un.sun_path) {
    std::memcpy(un.sun_path, sock_path.c_str(), sock_path.size() + 1);
    ::unlink(sock_path.c_str());
    if (::bind(sock, reinterpret_cast<sockaddr *>(&un), sizeof un) != 0) {
      ::close(sock);
      sock = -1;
    }
  }
  FILE *pf = std::fopen(pid_file.c_str(), "w");
  if (pf != nullptr) {
    std::fprintf(pf, "%d\n", static_cast<int>(::getpid()));
    std::fclose(pf);
  }

  int handled = 0;
  while (!g_stop) {
    while (handled < g_requests) {
      ++handled;
      char line[32];
      int n = std::snprintf(line, sizeof line, "SIGUSR2 %d\n", handled);
      if (!copy_into(canned, heartbeat)) {
        char doc[64];
        int m = std::snprintf(doc, sizeof doc, "<heartbeat request=\"%d\"/>\n", handled);
        std::string tmp = heartbeat + ".tolvd";
        FILE *f = std::fopen(tmp.c_str(), "wb");
        if (f != nullptr) {
          std::fwrite(doc, 1, static_cast<size_t>(m), f);
          std::fclose(f);
          std::rename(tmp.c_str(), heartbeat.c_str());
        }
      }
      append(signals, line, static_cast<size_t>(n));
    }
    fd_set rs;
    FD_ZERO(&rs);
    if (sock >= 0) FD_SET(sock, &rs);
    timeval tv{0, 200000};
    int r = ::select(sock + 1, &rs, nullptr, nullptr, &tv);
    if (r > 0 && sock >= 0 && FD_ISSET(sock, &rs)) {
      unsigned char buf[4096];
      ssize_t n = ::recv(sock, buf, sizeof buf, 0);
      if (n > 0) record_alarm(alarms, buf, static_cast<size_t>(n));
    }
  }
  if (sock >= 0) {
    ::close(sock);
    ::unlink(sock_path.c_str());
  }
  ::unlink(pid_file.c_str());
  return 0;
}
