// Redirect responses per second of portald (lo as its NAS interface) beside
// nginx (one worker, "return 302" with a Location of the same length, access
// log off), both on loopback inside a network namespace of this process's
// own, driven by one load client that opens a new connection per request and
// keeps enough requests in flight not to be the bottleneck.
//   portald_bench [seconds per server, default 3] [requests in flight, default 64]
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Creates the missing parent directories and replaces an existing file. The temporary stream is
// closed at the end of its statement, so a server started afterwards finds the text in place.
void write_file(const std::string &path, const std::string &text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// In a new network namespace lo exists but is down, and nothing could connect over it. The current
// flags are read first and IFF_UP is added, so that the others are kept.
bool loopback_up() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok;
}

// Starts a program with exactly the given environment; nothing is inherited, so portald sees
// DEVICE_ROOT alone and nginx sees no variables. The first argument must be a path, and a failed
// execve ends the child with 127.
pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    std::vector<char *> a, e;
    for (const auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    for (const auto &s : env) e.push_back(const_cast<char *>(s.c_str()));
    e.push_back(nullptr);
    execve(a[0], a.data(), e.data());
    _exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  // kill with 0 or -1 would signal a whole group of processes, so the pid of a failed fork must
  // not get that far.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // Up to 500 waits of 10 ms give the server about 5 seconds to end by itself before SIGKILL. Both
  // ways reap the process.
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Starts a non-blocking connection and returns its socket, usually before the connection is
// complete, or -1 on failure. The caller owns the socket.
int connect_to(int port, int source) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Sources spread over 127.0.0.0/8 so that short connections never run out
  // of address and port pairs.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  // The third byte of the address is 2 + source % 250: source 0 gives 2, source 249 gives 251, and
  // source 250 starts again at 2. The port is left at 0, so the kernel picks one.
  local.sin_addr.s_addr = htonl(0x7f000000u | static_cast<uint32_t>(2 + source % 250) << 8 | 1u);
  bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EINPROGRESS is the normal result for a non-blocking socket and not a failure.
  if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// One blocking request, for checking a server and taking its answer.
std::string fetch(int port) {
  int fd = connect_to(port, 0);
  if (fd < 0) return "";
  // Clears O_NONBLOCK, so the send below waits for the connection and recv waits for data.
  fcntl(fd, F_SETFL, 0);
  // HTTP/1.0 without keep-alive makes the server close after its answer, and that close is what
  // ends the reading here and in load.
  const char req[] = "GET /bench/index.html HTTP/1.0\r\nHost: bench\r\n\r\n";
  if (send(fd, req, sizeof req - 1, MSG_NOSIGNAL) < 0) {
    close(fd);
    return "";
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

bool wait_ready(int port) {
  for (int i = 0; i < 500; ++i) {
    // A status line is enough, whatever its code. While the server is not yet listening, fetch
    // returns an empty string and the loop tries again, for about 5 seconds in all.
    if (fetch(port).rfind("HTTP/1.", 0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The state of one slot in load: its socket, or -1 when it has none, whether the request has been
// sent, and how many bytes of the answer have come in.
struct conn {
  int fd = -1;
  bool sent = false;
  size_t got = 0;
};

// Responses completed per second over the given time.
double load(int port, double seconds, int in_flight) {
  const char req[] = "GET /bench/index.html HTTP/1.0\r\nHost: bench\r\n\r\n";
  int ep = epoll_create1(EPOLL_CLOEXEC);
  // Each slot has at most one connection at a time, so this size is the limit on requests in
  // flight. It must be at least 1, as epoll_wait refuses an empty event list; main sees to that.
  std::vector<conn> conns(static_cast<size_t>(in_flight));
  int source = 0;
  auto open_slot = [&](size_t i) {
    conns[i] = conn{};
    conns[i].fd = connect_to(port, source++);
    if (conns[i].fd < 0) return;
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    // The event carries the slot number, not a pointer, so it leads to whatever connection the
    // slot holds.
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
  };
  for (size_t i = 0; i < conns.size(); ++i) open_slot(i);
  long done = 0;
  auto start = Clock::now();
  auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<epoll_event> events(static_cast<size_t>(in_flight));
  char buf[8192];
  while (Clock::now() < end) {
    int n = epoll_wait(ep, events.data(), in_flight, 100);
    for (int k = 0; k < n; ++k) {
      size_t i = events[static_cast<size_t>(k)].data.u64;
      conn &c = conns[i];
      if (c.fd < 0) continue;
      bool finished = false;
      // Writable means that the connection is established and the request can go out.
      if (!c.sent && (events[static_cast<size_t>(k)].events & EPOLLOUT)) {
        // The short request fits into a new socket's send buffer in one piece. A partial or failed
        // send ends the connection without counting it.
        if (send(c.fd, req, sizeof req - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof req - 1)) {
          c.sent = true;
          epoll_event ev{};
          // EPOLLOUT is dropped after the request. Epoll reports by level here, so an idle
          // writable socket would otherwise wake the loop again and again.
          ev.events = EPOLLIN | EPOLLRDHUP;
          ev.data.u64 = i;
          epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        } else {
          finished = true;
        }
      }
      if (c.sent && (events[static_cast<size_t>(k)].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
        for (;;) {
          ssize_t r = recv(c.fd, buf, sizeof buf, 0);
          if (r > 0) {
            c.got += static_cast<size_t>(r);
            continue;
          }
          // The server has closed the connection, which marks the end of the answer. It counts if
          // some bytes came before; a reset or another error ends the connection uncounted, and
          // EAGAIN leaves it open for the next event.
          if (r == 0) {
            finished = true;
            if (c.got > 0) ++done;
          } else if (errno != EAGAIN) {
            finished = true;
          }
          break;
        }
      }
      if (finished) {
        // Closing also takes the socket out of the epoll set. The slot is filled again at once to
        // keep the load steady; a socket appears once at most in a batch of events, so no old
        // event can reach the new connection.
        close(c.fd);
        open_slot(i);
      }
    }
  }
  // The real time is used because the last epoll_wait may run up to 100 ms past the end: 30,000
  // answers in 3.05 s are about 9836 per second. Requests still open at the end are not counted.
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  for (conn &c : conns)
    if (c.fd >= 0) close(c.fd);
  close(ep);
  return static_cast<double>(done) / elapsed;
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  int in_flight = argc > 2 ? std::atoi(argv[2]) : 64;
  // atof and atoi turn unreadable text into 0, so a bad argument falls back to the default as
  // well.
  if (seconds <= 0) seconds = 3.0;
  if (in_flight <= 0) in_flight = 64;
  signal(SIGPIPE, SIG_IGN);
  // The order matters: loopback_up must act on the new namespace, not on the machine's own. The
  // servers started later inherit that namespace, so their ports cannot clash with services on the
  // host.
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0 || !loopback_up()) {
    std::printf("portald_bench: needs root for a network namespace of its own; skipped\n");
    return 0;
  }
  if (access("/usr/sbin/nginx", X_OK) != 0) {
    std::printf("portald_bench: /usr/sbin/nginx is not installed (scripts/deps.d/captive-portal.txt); skipped\n");
    return 0;
  }
  char dir_template[] = "/tmp/portald_benchXXXXXX";
  if (mkdtemp(dir_template) == nullptr) return 1;
  const std::string dir = dir_template;

  // A staged root for portald: one NAS on lo.
  write_file(dir + "/root/tmp/admitd/stats/nas1bench.info",
             "aaa.1.devname=lo\naaa.nas.1.devname=lo\naaa.nas.1.ip=127.0.0.1\naaa.nas.1.identifier=bench\n"
             "aaa.nas.1.auth.status=enabled\naaa.nas.1.auth.1.type=uam\n"
             "aaa.uam.1.loginurl=http://192.0.2.10/login\n");
  // An empty connection table in the staged root that DEVICE_ROOT points portald to.
  write_file(dir + "/root/proc/net/ip_conntrack", "");
  pid_t portald = spawn({PORTALD_PATH}, {"DEVICE_ROOT=" + dir + "/root"});
  if (!wait_ready(38080)) {
    std::printf("portald_bench: portald did not start\n");
    stop(portald);
    fs::remove_all(dir);
    return 1;
  }
  // One full answer from portald supplies both its size for the report and the Location that nginx
  // will send.
  std::string sample = fetch(38080);
  size_t at = sample.find("Location: ");
  // "Location: " is 10 characters long, so the value runs from there to the end of the line. If
  // the header is absent, the login address from the staged settings is used.
  std::string location = at == std::string::npos ? "http://192.0.2.10/login"
                                                  : sample.substr(at + 10, sample.find("\r\n", at) - at - 10);

  // nginx with the same redirect.
  fs::create_directories(dir + "/nginx/logs");
  // "daemon off" keeps nginx in the foreground, so the pid from spawn is the master process that
  // stop has to signal. Its log, pid and temporary paths lie under the bench's own directory and
  // go away with it.
  write_file(dir + "/nginx/nginx.conf",
             "worker_processes 1;\ndaemon off;\npid " + dir + "/nginx/nginx.pid;\nerror_log " + dir +
                 "/nginx/logs/error.log;\nevents { worker_connections 4096; }\n"
                 "http {\n  access_log off;\n  client_body_temp_path " + dir + "/nginx/body;\n"
                 "  proxy_temp_path " + dir + "/nginx/proxy;\n  fastcgi_temp_path " + dir + "/nginx/fcgi;\n"
                 "  uwsgi_temp_path " + dir + "/nginx/uwsgi;\n  scgi_temp_path " + dir + "/nginx/scgi;\n"
                 "  server {\n    listen 127.0.0.1:18080;\n    location / { return 302 \"" + location +
                 "\"; }\n  }\n}\n");
  pid_t nginx = spawn({"/usr/sbin/nginx", "-p", dir + "/nginx", "-c", dir + "/nginx/nginx.conf"}, {});
  if (!wait_ready(18080)) {
    std::printf("portald_bench: nginx did not start\n");
    stop(nginx);
    stop(portald);
    fs::remove_all(dir);
    return 1;
  }
  std::string nginx_sample = fetch(18080);

  // The results of these short runs are dropped; they let both servers settle before the timed
  // ones.
  load(38080, 0.5, in_flight);  // warm-up
  load(18080, 0.5, in_flight);
  // The servers are measured one after the other with the same client and settings; while one is
  // under load the other is running but gets no requests.
  double ours = load(38080, seconds, in_flight);
  double theirs = load(18080, seconds, in_flight);
  // Both servers are stopped before the directory goes, since their files lie in it.
  stop(nginx);
  stop(portald);
  fs::remove_all(dir);

  std::printf("portald_bench: new connection per request, %d in flight, %.1f s per server\n", in_flight, seconds);
  // The whole answers are shown because the Location is the same but the other headers and the
  // body can differ in size.
  std::printf("  answer sizes: portald %zu bytes, nginx %zu bytes (Location %zu bytes each)\n", sample.size(),
              nginx_sample.size(), location.size());
  std::printf("  portald  %10.0f responses/s\n", ours);
  std::printf("  nginx    %10.0f responses/s\n", theirs);
  std::printf("  ratio    %10.2fx nginx (goal: at least 1.0x)\n", theirs > 0 ? ours / theirs : 0.0);
  return 0;
}
