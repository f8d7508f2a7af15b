// admitd-standin: plays the AAA daemon's control sockets for tests.
//
//   admitd-standin SCRIPT INTERFACE...
//
// Listens on /tmp/admitd/nas.<interface>.ctrl (under the staged root) for
// each interface, records every request in /tmp/admitd/requests.log (kind,
// id, interface, MAC, user name, password) and answers from SCRIPT, one line
// per MAC ("default" for every other MAC):
//   <MAC> status <code> [<line>|<line>...]
//   <MAC> fault short|overlong|nonul|wrongid|silence|late
// Without a line for the MAC the answer is status 1. When every socket is
// listening it creates /tmp/admitd/standin.ready. On SIGTERM it removes its
// sockets and ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gatelink_frame.h"
#include "platform/paths.h"

namespace {

// Answers login and logout requests from a script, in one thread around a single poll loop. main
// loads the script into a map keyed by MAC text, opens the listeners and then announces that it is
// ready. Each round sends the delayed answers that are due, accepts new connections, reads one
// packet from each connection with an event, logs it and answers it, and closes ended connections
// last. The signal handler sets this flag, which the loop tests once a round.
volatile sig_atomic_t g_stop = 0;
void on_term(int) { g_stop = 1; }

// As default-constructed this is the answer for a MAC the script does not cover: status 1 with no
// data.
struct Answer {
  bool fault = false;
  std::string kind;  // fault kind
  unsigned status = 1;
  std::string data;  // NUL-terminated lines
};

struct Listener {
  int fd;
  std::string ifname, path;
};

struct Connection {
  int fd;
  std::string ifname;
};

// An answer held back until due. It names its connection by descriptor alone, so it must be
// dropped when that descriptor is closed.
struct Late {
  int fd;
  std::string frame;
  std::chrono::steady_clock::time_point due;
};

std::string mac_text(const uint8_t m[6]) {
  // Six pairs of digits and five colons make 17 characters, plus the NUL. The digits are upper
  // case and the script lookup is exact, so script lines need upper-case MACs too.
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
  return buf;
}

// A file that cannot be opened gives an empty map, so each MAC then gets status 1. A later line
// for the same MAC replaces the earlier one.
std::map<std::string, Answer> load(const char *path) {
  std::map<std::string, Answer> script;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string mac, what;
    if (!(words >> mac >> what) || mac[0] == '#') continue;
    Answer a;
    if (what == "fault") {
      a.fault = true;
      words >> a.kind;
    } else {
      words >> a.status;
      std::string rest;
      std::getline(words, rest);
      size_t start = rest.find_first_not_of(' ');
      rest = start == std::string::npos ? "" : rest.substr(start);
      // For "a|b" the first pass takes "a" and moves pos to 2, the second takes "b" and moves pos
      // to 4, past the size 3. The <= lets "a|" yield a second, empty line; an empty rest yields
      // no data at all.
      for (size_t pos = 0; !rest.empty() && pos <= rest.size();) {
        size_t bar = rest.find('|', pos);
        if (bar == std::string::npos) bar = rest.size();
        a.data += rest.substr(pos, bar - pos);
        a.data.push_back('\0');
        pos = bar + 1;
      }
    }
    script[mac] = a;
  }
  return script;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SCRIPT INTERFACE...\n", argv[0]);
    return 2;
  }
  std::map<std::string, Answer> script = load(argv[1]);
  struct sigaction sa {};
  sa.sa_handler = on_term;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string dir = platform::path("/tmp/admitd");
  ::mkdir(dir.c_str(), 0755);
  std::vector<Listener> listeners;
  for (int i = 2; i < argc; ++i) {
    // A socket file left by an earlier run would make bind fail, so the path is unlinked first.
    Listener l{::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0), argv[i],
               platform::path(std::string("/tmp/admitd/nas.") + argv[i] + ".ctrl")};
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (l.path.size() >= sizeof a.sun_path) return 1;
    std::memcpy(a.sun_path, l.path.c_str(), l.path.size() + 1);
    ::unlink(l.path.c_str());
    if (::bind(l.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(l.fd, 16) != 0) {
      std::perror("admitd-standin: bind");
      return 1;
    }
    listeners.push_back(l);
  }
  std::FILE *log = std::fopen((dir + "/requests.log").c_str(), "a");
  if (log == nullptr) return 1;
  // Created after the sockets listen and the log is open, so whoever waits for this file can
  // connect at once.
  std::fclose(std::fopen((dir + "/standin.ready").c_str(), "w"));

  std::vector<Connection> conns;
  std::vector<Late> late;
  while (!g_stop) {
    std::vector<pollfd> fds;
    // Listeners come first and connections after them, so entry i belongs to connection i -
    // listeners.size() below.
    for (const auto &l : listeners) fds.push_back({l.fd, POLLIN, 0});
    for (const auto &c : conns) fds.push_back({c.fd, POLLIN, 0});
    // Waiting answers need a short tick, so they leave about 20 ms after they are due at most when
    // the loop is idle. Otherwise 500 ms bounds how long a signal that arrives just before poll
    // goes unnoticed.
    int timeout = late.empty() ? 500 : 20;
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    auto now = std::chrono::steady_clock::now();
    for (auto it = late.begin(); it != late.end();) {
      if (it->due <= now) {
        ::send(it->fd, it->frame.data(), it->frame.size(), MSG_NOSIGNAL);
        it = late.erase(it);
      } else {
        ++it;
      }
    }
    for (size_t i = 0; i < listeners.size(); ++i) {
      if (fds[i].revents & POLLIN) {
        int fd = ::accept4(listeners[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) conns.push_back({fd, listeners[i].ifname});
      }
    }
    std::vector<int> closed;
    // Connections accepted just above sit at the end of conns and have no entry in fds; the bound
    // fds.size() leaves them for the next round.
    for (size_t i = listeners.size(); i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Connection &c = conns[i - listeners.size()];
      // The largest request the library builds is 14 + 1024 + 1024 = 2062 bytes, so it fits in one
      // recv.
      uint8_t buf[4096];
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n <= 0) {
        // Erasing here would shift conns against fds, so closing waits until the loop is done.
        closed.push_back(c.fd);
        continue;
      }
      gatelink::Request r;
      if (!gatelink::parse_request(buf, static_cast<size_t>(n), &r)) {
        std::fprintf(log, "malformed request of %zd bytes on %s\n", n, c.ifname.c_str());
        std::fflush(log);
        continue;
      }
      std::string mac = mac_text(r.mac);
      if (r.kind == gatelink::kLogin) {
        std::fprintf(log, "login id=%u if=%s mac=%s user=%s password=%s\n", r.id, c.ifname.c_str(), mac.c_str(),
                     r.user.c_str(), r.password.c_str());
      } else {
        std::fprintf(log, "logout id=%u if=%s mac=%s\n", r.id, c.ifname.c_str(), mac.c_str());
      }
      // Flushed per request so a test can read the log while this program still runs.
      std::fflush(log);
      Answer a;
      if (auto it = script.find(mac); it != script.end()) a = it->second;
      else if (auto d = script.find("default"); d != script.end()) a = d->second;
      std::string frame = gatelink::response(r.id, a.status, a.data);
      if (a.fault) {
        // Each fault aims at one check in check_response. Four bytes are less than the header;
        // "overlong" announces 3 data bytes but is cut to 7 bytes in all, so it holds 1; "nonul"
        // ends in a letter; "wrongid" adds 1 to the id, wrapping from 255 to 0.
        if (a.kind == "short") frame = frame.substr(0, 4);
        else if (a.kind == "overlong") frame = gatelink::response(r.id, 10, std::string("ok\0", 3)).substr(0, 7);
        else if (a.kind == "nonul") frame = gatelink::response(r.id, 10, "no-terminator");
        else if (a.kind == "wrongid") frame = gatelink::response(static_cast<uint8_t>(r.id + 1), 10, std::string("x\0", 2));
        else if (a.kind == "silence") continue;
        else if (a.kind == "late") {
          // Queued rather than slept on, so other connections are still served during the 2.5
          // seconds.
          late.push_back({c.fd, gatelink::response(r.id, 10, std::string("late\0", 5)),
                          now + std::chrono::milliseconds(2500)});
          continue;
        }
      }
      ::send(c.fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    }
    for (int fd : closed) {
      for (auto it = conns.begin(); it != conns.end(); ++it) {
        if (it->fd == fd) {
          conns.erase(it);
          break;
        }
      }
      // Without this a delayed answer could reach a later client, because accept may hand out the
      // same descriptor number again.
      for (auto it = late.begin(); it != late.end();) it = it->fd == fd ? late.erase(it) : it + 1;
      ::close(fd);
    }
  }
  for (const auto &l : listeners) {
    ::close(l.fd);
    ::unlink(l.path.c_str());
  }
  for (const auto &c : conns) ::close(c.fd);
  std::fclose(log);
  ::unlink((dir + "/standin.ready").c_str());
  return 0;
}
