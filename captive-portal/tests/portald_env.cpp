/*
 * Runs programs and clients inside network namespaces for the portal's tests. Background forks a
 * program into a namespace and appends its output to a log; a test then follows it by polling that
 * log and by reaping the process, whose exit status is kept once known. Hotspot builds the
 * interfaces those programs and clients meet on. The socket helpers enter a namespace only to
 * create a socket, because a socket stays in the namespace it was created in. Waits on logs, exits
 * and ports look again every 20 ms until a steady-clock deadline, so a change of the wall clock
 * does not disturb them.
 */
#include "portald_env.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

extern char **environ;

namespace portald_test {

using harness::NetNamespace;
using Clock = std::chrono::steady_clock;

Background::Background(const std::vector<std::string> &argv, const std::string &log_path, const Options &opts)
    : log_path_(log_path) {
  // The inherited environment goes in first and opts.env second, so a name present in both ends up
  // once, with the value from opts.
  std::map<std::string, std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto &[k, v] : opts.env) env[k] = v;
  std::vector<std::string> envs;
  for (const auto &[k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char *> cargv, cenv;
  // Only pointers go into cargv and cenv, so the strings behind them live in named locals that
  // last until execve.
  std::string argv0 = opts.argv0.empty() ? argv[0] : opts.argv0;
  cargv.push_back(argv0.data());
  for (size_t i = 1; i < argv.size(); ++i) cargv.push_back(const_cast<char *>(argv[i].c_str()));
  cargv.push_back(nullptr);
  // Taken only after envs is complete: growing the vector could move its strings and leave the
  // pointers stale.
  for (auto &e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  int nsfd = -1;
  if (!opts.netns.empty()) {
    nsfd = ::open(("/run/netns/" + opts.netns).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(nsfd, 0) << "no namespace " << opts.netns;
  }
  // O_APPEND keeps what an earlier run wrote to the same path, so log() and the counts in
  // wait_log() include that output too.
  int logfd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  EXPECT_GE(logfd, 0);
  pid_ = ::fork();
  // The child leads a process group of its own, so the destructor's kill of -pid_ also reaches
  // processes it has spawned that stayed in the group.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(logfd, 1);
    ::dup2(logfd, 2);
    // 126 tells a failed namespace switch from 127, a failed exec; both come back as ordinary exit
    // statuses. _exit leaves the parent's exit handlers and its copied stdio buffers alone.
    if (nsfd >= 0 && ::setns(nsfd, CLONE_NEWNET) != 0) _exit(126);
    if (opts.nofile > 0) {
      struct rlimit rl = {static_cast<rlim_t>(opts.nofile), static_cast<rlim_t>(opts.nofile)};
      ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(argv[0].c_str(), cargv.data(), cenv.data());
    _exit(127);
  }
  // The child has its own copies of both descriptors, so the parent can drop these at once.
  if (nsfd >= 0) ::close(nsfd);
  if (logfd >= 0) ::close(logfd);
}

Background::~Background() {
  // running() reaps a program that has already ended, so no signal goes to a process number that
  // may have been reused. The second kill covers a child that has not yet reached setpgid, when
  // the group does not exist. The blocking waitpid leaves no zombie.
  if (pid_ > 0 && status_ == -1 && running()) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string Background::log() const { return harness::exists(log_path_) ? harness::read_file(log_path_) : ""; }

bool Background::wait_log(const std::string &text, int n, int timeout_ms) const {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < deadline) {
    if (count(log(), text) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A last look, for text that arrived during the final sleep; it is also the only look when the
  // timeout is 0.
  return count(log(), text) >= n;
}

// Also does the reaping: waitpid hands out an exit status once, so it is stored in status_, where
// -1 means not reaped yet. Later calls answer from that field.
bool Background::running() {
  if (pid_ <= 0 || status_ != -1) return false;
  int st = 0;
  pid_t w = ::waitpid(pid_, &st, WNOHANG);
  if (w == pid_) {
    // Death by a signal is reported the way shells do: SIGTERM, 15, gives 143 and SIGKILL, 9,
    // gives 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

int Background::wait_exit(int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (running() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return running() ? -1 : status_;
}

int Background::stop(int timeout_ms) {
  // Signals the program alone, not its group. A program that has already ended gets no signal, and
  // its stored status is returned.
  if (running()) ::kill(pid_, SIGTERM);
  return wait_exit(timeout_ms);
}

int count(const std::string &s, const std::string &text) {
  int n = 0;
  // Matches do not overlap: "aa" occurs twice in "aaaa", at 0 and 2. The search advances by the
  // length of text, so text must not be empty.
  for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + text.size())) ++n;
  return n;
}

// A link has to exist before it is enslaved or given an address, which fixes the order here. ath0
// gets no address because it is a bridge port; the client reaches the device at br0's 10.50.0.1.
Hotspot::Hotspot() {
  device.bridge("br0");
  device.veth("ath0", "cl0", &client);
  device.enslave("ath0", "br0");
  device.address("br0", "10.50.0.1/24");
  client.mac("cl0", kClientMac);
  client.address("cl0", "10.50.0.2/24");
  device.veth("eth1", "eth1peer");
  device.address("eth1", "192.0.2.1/24");
  device.veth("up0", "up1", &upstream);
  device.address("up0", "10.60.0.1/24");
  upstream.address("up1", "10.60.0.2/24");
}

// The login URL's line is closed here, so extra begins on a fresh line and must bring the line
// ends between its own entries.
std::string nas_info(const std::string &login_url, const std::string &extra) {
  return "aaa.1.devname=br0\n"
         "aaa.nas.1.devname=ath0\n"
         "aaa.nas.1.ip=10.50.0.1\n"
         "aaa.nas.1.identifier=hotspot-1\n"
         "aaa.nas.1.auth.status=enabled\n"
         "aaa.nas.1.auth.1.type=uam\n"
         "aaa.uam.1.loginurl=" +
         login_url + "\n" + extra;
}

std::string admitd_conf() { return "aaa.1.devname=br0\naaa.1.wan.1.devname=eth1\n"; }

namespace {
// ASSERT_TRUE needs a void function and returns only from this one: the failure is recorded with
// openssl's error output, but the caller carries on with its next step.
void openssl(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  harness::RunOptions o;
  o.timeout_ms = 60000;
  harness::RunResult r = harness::run(argv, o);
  ASSERT_TRUE(r.exited && r.status == 0) << r.err;
}
}  // namespace

void make_pem(const std::string &dir) {
  // -subj and -batch keep openssl from asking questions, and -nodes leaves the key without a
  // passphrase.
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           dir + "/key.pem", "-out", dir + "/cert.pem", "-days", "30", "-subj", "/CN=device", "-batch"});
}

void make_certificate(const std::string &path) {
  // For "/a/b/c.p12" this is "/a/b". mkdir creates just that last level, so the levels above must
  // exist; a directory already there is fine. key.pem and cert.pem stay in it beside the result.
  std::string dir = path.substr(0, path.rfind('/'));
  ::mkdir(dir.c_str(), 0700);
  make_pem(dir);
  openssl({"pkcs12", "-export", "-inkey", dir + "/key.pem", "-in", dir + "/cert.pem", "-out", path, "-keypbe",
           "NONE", "-certpbe", "NONE", "-nomac", "-passout", "pass:"});
}

int connect_from(const NetNamespace &from, const std::string &addr, int port, int local_port) {
  int fd;
  {
    // The thread is back in its own namespace when this scope ends, while bind and connect below
    // still act in the socket's namespace.
    NetNamespace::Entered in(from);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // SO_REUSEADDR lets a test use the same fixed port again while an earlier connection from it is
  // still in TIME_WAIT.
  if (local_port != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(local_port));
    if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr.c_str(), &sin.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool wait_port(const NetNamespace &from, const std::string &addr, int port, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // Each probe is a full connection, so the server sees one extra client that closes without
  // sending anything.
  while (Clock::now() < deadline) {
    int fd = connect_from(from, addr, port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string exchange(const NetNamespace &from, const std::string &addr, int port,
                     const std::vector<std::string> &segments, int local_port, int rcvbuf) {
  int fd;
  // A small receive buffer must be set before connecting.
  if (rcvbuf > 0) {
    NetNamespace::Entered in(from);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &sin.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
      ::close(fd);
      return "<no connection>";
    }
  } else {
    fd = connect_from(from, addr, port, local_port);
    if (fd < 0) return "<no connection>";
  }
  for (size_t i = 0; i < segments.size(); ++i) {
    // The pause gives the peer time to read one segment before the next arrives; sent back to
    // back, they could be merged into one read.
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));  // separate segments
    ::send(fd, segments[i].data(), segments[i].size(), MSG_NOSIGNAL);
  }
  std::string out;
  auto deadline = Clock::now() + std::chrono::seconds(20);
  char buf[4096];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // A quiet 200 ms returns to the loop condition, so the deadline holds even when the peer
    // neither sends nor closes.
    if (::poll(&p, 1, 200) <= 0) continue;
    // Small reads with a pause after each drain the buffer slowly, so a large response backs up on
    // the sender's side.
    ssize_t n = ::recv(fd, buf, rcvbuf > 0 ? 256 : sizeof buf, 0);
    // A close and an error such as a reset both end the reading, and what has arrived so far is
    // still returned.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (rcvbuf > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::close(fd);
  return out;
}

harness::RunResult curl(const Hotspot &net, const std::vector<std::string> &args) {
  std::vector<std::string> argv = {"/usr/bin/curl", "-s", "--max-time", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  harness::RunOptions o;
  o.netns = net.client.name();
  // Longer than curl's own 20 seconds, so a stalled transfer normally ends with curl's timeout
  // status rather than being cut off by the harness.
  o.timeout_ms = 30000;
  return harness::run(argv, o);
}

}  // namespace portald_test
