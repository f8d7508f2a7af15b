// The discovery responder beside a bare responder of its own (the same links,
// a canned answer, no per-sender limit), in network namespaces made here
// (root only). It prints, for both:
//   - info answers per second to distinct requesters, and how many were lost;
//   - under one address's flood: answers to the other requesters (none may be
//     lost) and to the flooder;
//   - peak resident memory (VmHWM) after a flood from spoofed source
//     addresses.
// and the ratios. It never fails on a figure.
//
//   discovery_bench BEACOND SOURCE_DIR
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sched.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char *kGroup = "233.187.241.1";
constexpr uint16_t kPort = 10001;
constexpr int kRequesters = 200;
// The names are built before main and before the first fork, so the forked children share the
// parent's namespaces. The program started again with --bare gets other names from its own pid,
// but does not use them.
const std::string kDev = "dbench-dev-" + std::to_string(getpid());
const std::string kReq = "dbench-req-" + std::to_string(getpid());

int sh(const std::string &cmd) { return std::system(cmd.c_str()); }

// Moves the calling process into a named network namespace, or ends it. It is called in forked
// children, which leaves the parent in the namespace it started in.
void enter(const std::string &ns) {
  int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
    std::perror("setns");
    std::exit(1);
  }
  close(fd);
}

// The last number runs from 10 to 209 for the 200 requesters. It has to stay within one byte, so
// kRequesters cannot grow past 246 without another scheme.
std::string requester_address(int i) { return "10.231.0." + std::to_string(10 + i); }

void make_links() {
  sh("ip netns add " + kDev + " && ip netns add " + kReq);
  // Both ends can be called eth0 because they live in different namespaces.
  sh("ip -n " + kDev + " link add eth0 type veth peer name eth0 netns " + kReq);
  sh("ip -n " + kDev + " link set lo up; ip -n " + kReq + " link set lo up");
  sh("ip -n " + kDev + " addr add 10.231.0.1/16 dev eth0; ip -n " + kDev + " link set eth0 up");
  std::string batch = "/tmp/dbench-" + std::to_string(getpid()) + ".ip";
  {
    // The inner block closes the stream, so the batch is fully written before ip reads it. One
    // batch run stands in for 200 starts of ip.
    std::ofstream b(batch);
    for (int i = 0; i < kRequesters; ++i) b << "addr add " << requester_address(i) << "/16 dev eth0\n";
    b << "link set eth0 up\n";
  }
  sh("ip -n " + kReq + " -batch " + batch);
  std::remove(batch.c_str());
  // The answers to spoofed senders go nowhere: a neighbour that never answers.
  sh("ip netns exec " + kDev + " sysctl -q -w net.ipv4.neigh.eth0.mcast_solicit=1 >/dev/null");
}

void remove_links() { sh("ip netns del " + kDev + " 2>/dev/null; ip netns del " + kReq + " 2>/dev/null"); }

// The bare responder: one group socket on eth0, a canned answer to every
// datagram, no checks and no limit.
[[noreturn]] void bare_responder() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kPort);
  // Bound to the group address, the socket receives datagrams sent to the group and not those sent
  // to the host's own address.
  inet_pton(AF_INET, kGroup, &sa.sin_addr);
  bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  ip_mreqn m{};
  inet_pton(AF_INET, kGroup, &m.imr_multiaddr);
  // The interface is named by index, so joining the group does not depend on a multicast route,
  // and make_links adds none.
  m.imr_ifindex = static_cast<int>(if_nametoindex("eth0"));
  setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
  unsigned char answer[50] = {0, 0};
  for (;;) {
    unsigned char buf[64];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
    if (n > 0) sendto(s, answer, sizeof answer, 0, reinterpret_cast<sockaddr *>(&from), fl);
  }
}

// Starts a program inside the device namespace and returns its pid at once, before the program is
// ready; measure waits for its first answer. The first argument must be a path, as execv does not
// search PATH.
pid_t start_in_dev(const std::vector<std::string> &argv, const std::string &root) {
  pid_t p = fork();
  if (p == 0) {
    enter(kDev);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 1);
    dup2(devnull, 2);
    setenv("DEVICE_ROOT", root.c_str(), 1);
    std::vector<char *> a;
    // The pointers refer to the strings in argv, which stay alive until execv replaces the
    // process.
    for (const auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
  }
  return p;
}

// One non-blocking socket per requester, with the index in sockets as the requester's number. It
// must be built after enter(kReq), since the addresses it binds exist in that namespace.
struct Requesters {
  std::vector<int> sockets;
  Requesters() {
    for (int i = 0; i < kRequesters; ++i) {
      int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      inet_pton(AF_INET, requester_address(i).c_str(), &sa.sin_addr);
      bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
      setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &sa.sin_addr, sizeof sa.sin_addr);
      int big = 1 << 20;
      // Asks for 1 MiB so that a burst of answers can wait in the socket until collect reads it;
      // the kernel may grant less.
      setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
      sockets.push_back(s);
    }
  }
  ~Requesters() {
    for (int s : sockets) close(s);
  }
  // Sends count requests from requester i. A full send buffer is retried at once, so the flood is
  // not thinned out on the sending side; on another error that one datagram is given up.
  void send(int i, int count = 1) {
    static const unsigned char req[4] = {0, 0, 0, 0};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    inet_pton(AF_INET, kGroup, &to.sin_addr);
    for (int k = 0; k < count; ++k)
      while (sendto(sockets[i], req, 4, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0 && errno == EAGAIN) {
      }
  }
  // Answers per requester until `expected` arrived or `ms` passed.
  std::vector<int> collect(int expected, int ms) {
    std::vector<int> got(kRequesters, 0);
    int total = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (total < expected && std::chrono::steady_clock::now() < end) {
      fd_set rs;
      FD_ZERO(&rs);
      int top = 0;
      for (int s : sockets) {
        FD_SET(s, &rs);
        top = std::max(top, s);
      }
      // Waits at most 20 ms at a time, so the deadline is checked again soon even when nothing
      // arrives.
      timeval tv{0, 20000};
      if (select(top + 1, &rs, nullptr, nullptr, &tv) <= 0) continue;
      for (int i = 0; i < kRequesters; ++i) {
        char buf[2048];
        // Empties the socket until recv would block. Answers are counted without a look at their
        // content, and the total may pass `expected` within one round.
        while (recv(sockets[i], buf, sizeof buf, 0) > 0) {
          ++got[i];
          ++total;
        }
      }
    }
    return got;
  }
};

// The child hands this struct to the parent as raw bytes through a pipe, so it must stay trivially
// copyable: no strings, vectors or pointers.
struct Figures {
  double answers_per_second = 0;
  int lost = 0;
  int others_answered = 0, others_sent = 0, flooder_answered = 0, flooder_sent = 0;
  long peak_kb = 0;
  long before_flood_kb = 0;
};

// Reads the peak resident size from /proc: a line "VmHWM: 1234 kB" gives 1234, as atol skips the
// blanks and stops at the unit. Without such a line, for instance when the process has ended, the
// result is -1.
long vm_hwm_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(in, l);)
    if (l.rfind("VmHWM:", 0) == 0) return std::atol(l.c_str() + 6);
  return -1;
}

// Datagrams to the group from spoofed senders, out of the requesters' link.
void spoofed_flood(int count) {
  int s = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  int on = 1;
  setsockopt(s, IPPROTO_IP, IP_HDRINCL, &on, sizeof on);
  unsigned idx = if_nametoindex("eth0");
  ip_mreqn m{};
  m.imr_ifindex = static_cast<int>(idx);
  setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  inet_pton(AF_INET, kGroup, &to.sin_addr);
  for (int i = 0; i < count; ++i) {
    // 20 bytes of IP header, 8 of UDP header and 4 of zero payload make 32. The kernel fills in
    // the IP checksum, and a UDP checksum of zero means "none" in IPv4.
    unsigned char pkt[32] = {};
    auto *ip = reinterpret_cast<iphdr *>(pkt);
    ip->version = 4;
    ip->ihl = 5;
    ip->tot_len = htons(32);
    ip->ttl = 1;
    ip->protocol = IPPROTO_UDP;
    // The remainder stays below 65536, so it changes the last two bytes alone. With a count of
    // 20000 no source address comes up twice.
    ip->saddr = htonl(0x0AE80000U + static_cast<uint32_t>(i % 60000));  // 10.232.x.y: nobody
    ip->daddr = to.sin_addr.s_addr;
    auto *udp = reinterpret_cast<udphdr *>(pkt + 20);
    udp->source = htons(40000);
    udp->dest = htons(kPort);
    udp->len = htons(12);
    sendto(s, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
  }
  close(s);
}

// Measures one running responder. A forked child plays the requesters, sends its figures back and
// then waits; the parent reads the responder's memory and gives the go for the spoofed flood. That
// pause is what separates the two memory readings.
Figures measure(pid_t responder) {
  Figures f;
  pid_t child;
  int pipefd[2], ready[2];
  if (pipe(pipefd) != 0 || pipe(ready) != 0) std::exit(1);
  child = fork();
  if (child == 0) {
    enter(kReq);
    Requesters r;
    // Warm-up: until the responder answers.
    for (int i = 0; i < 100; ++i) {
      r.send(0);
      auto got = r.collect(1, 100);
      if (got[0] > 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));  // the warm-up's allowance refills
    Figures out;
    // Distinct requesters: 6 waves of one request each (inside every
    // sender's burst).
    constexpr int kWaves = 6;
    auto start = std::chrono::steady_clock::now();
    int answered = 0;
    for (int w = 0; w < kWaves; ++w) {
      for (int i = 0; i < kRequesters; ++i) r.send(i);
      // A wave ends as soon as its 200 answers are in. One lost answer makes it last the full 2
      // seconds, so loss also pulls down the rate: 1199 answers in 2.1 s come to about 571 per
      // second.
      auto got = r.collect(kRequesters, 2000);
      for (int g : got) answered += g;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out.answers_per_second = answered / secs;
    out.lost = kWaves * kRequesters - answered;
    // Lets the allowance used up by the six waves refill, so that the others' single requests are
    // not held back on that account.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    // One flooder (requester 0) beside the others, one request each.
    out.flooder_sent = 2000;
    out.others_sent = kRequesters - 1;
    // The flood goes first, so the 199 other requests arrive behind it.
    r.send(0, out.flooder_sent);
    for (int i = 1; i < kRequesters; ++i) r.send(i);
    // A responder that limits the flooder does not reach 2199 answers, so this then runs its full
    // 1.5 seconds.
    auto got = r.collect(out.flooder_sent + out.others_sent, 1500);
    out.flooder_answered = got[0];
    for (int i = 1; i < kRequesters; ++i) out.others_answered += got[i];
    if (write(pipefd[1], &out, sizeof out) != sizeof out) _exit(1);
    char go;
    if (read(ready[0], &go, 1) != 1) _exit(1);
    spoofed_flood(20000);
    // Gives the responder time to work through its queue before the parent, which waits for this
    // exit, reads the peak.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    _exit(0);
  }
  // With the parent's write end closed, the read below returns early if the child dies before
  // sending its figures.
  close(pipefd[1]);
  if (read(pipefd[0], &f, sizeof f) != sizeof f) std::fprintf(stderr, "requester side failed\n");
  close(pipefd[0]);
  // VmHWM does not fall again, so this earlier reading is needed to see what the flood added. It
  // has to come after the read above, which overwrites the whole struct.
  f.before_flood_kb = vm_hwm_kb(responder);
  if (write(ready[1], "g", 1) != 1) std::fprintf(stderr, "requester side gone\n");
  close(ready[1]);
  int st;
  waitpid(child, &st, 0);
  f.peak_kb = vm_hwm_kb(responder);
  return f;
}

// The 20000 in the text repeats the count that measure passes to spoofed_flood; change both
// together.
void print(const char *name, const Figures &f) {
  std::printf(
      "%-8s info answers/s %9.0f  lost %3d | flood: others %d/%d, flooder %d/%d | peak RSS %ld kB before, %ld kB "
      "after a spoofed flood of 20000\n",
      name, f.answers_per_second, f.lost, f.others_answered, f.others_sent, f.flooder_answered, f.flooder_sent,
      f.before_flood_kb, f.peak_kb);
}

}  // namespace

int main(int argc, char **argv) {
  // Must come before the other checks: start_in_dev runs the program this way with one argument,
  // already inside the device namespace.
  if (argc == 2 && std::strcmp(argv[1], "--bare") == 0) bare_responder();
  if (argc != 3) {
    std::fprintf(stderr, "usage: discovery_bench BEACOND SOURCE_DIR\n");
    return 2;
  }
  if (geteuid() != 0) {
    std::puts("discovery_bench: needs root for network namespaces; nothing measured");
    return 0;
  }
  // A write to a pipe whose reader has gone then returns an error instead of ending the program.
  signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/dbench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string root = tmpl;
  if (sh(std::string(argv[2]) + "/scripts/stage-root " + root + " >/dev/null") != 0) return 1;
  make_links();

  // The bare responder is this program again (a fresh image, as beacond is).
  char self[4096];
  // readlink does not terminate the string, so one byte is kept back for the zero.
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return 1;
  self[len] = '\0';
  // Each side twice, alternating, the better run kept: the machine is shared.
  Figures b, o;
  for (int round = 0; round < 2; ++round) {
    pid_t bare = start_in_dev({self, "--bare"}, root);
    Figures fb = measure(bare);
    kill(bare, SIGKILL);
    // The old responder must be gone before the next one starts, because both listen to the same
    // group and port in one namespace and would both answer.
    waitpid(bare, nullptr, 0);
    // The whole struct is taken over, so loss, flood and memory figures come from the same run as
    // the best rate.
    if (fb.answers_per_second > b.answers_per_second) b = fb;

    pid_t ours = start_in_dev({argv[1], "-f"}, root);
    Figures fo = measure(ours);
    kill(ours, SIGTERM);
    waitpid(ours, nullptr, 0);
    if (fo.answers_per_second > o.answers_per_second) o = fo;
  }

  remove_links();
  sh("rm -rf " + root);
  print("bare", b);
  print("beacond", o);
  // When no run gave an answer the bare figures are still zero, and the ratios print as 0.00
  // instead of dividing by zero.
  std::printf("ratio beacond/bare: answers/s %.2f (goal >= 0.9), peak RSS %.2f (goal <= 2)\n",
              b.answers_per_second > 0 ? o.answers_per_second / b.answers_per_second : 0.0,
              b.peak_kb > 0 ? static_cast<double>(o.peak_kb) / static_cast<double>(b.peak_kb) : 0.0);
  return 0;
}
