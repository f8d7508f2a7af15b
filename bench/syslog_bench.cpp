// syslog_bench: quilld, busybox syslogd and rsyslogd each receive the same
// bounded flood of datagrams on a socket of their own and write every line
// to a file. Prints lines per second up to the last line in the file, the
// line counts (no loss) and the ratios. Never fails on time.
//
//   syslog_bench [lines, default 200000]
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Result {
  std::string name;
  bool ran = false;
  double seconds = 0;
  size_t lines = 0;
};

void put(const std::string &path, const std::string &text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

size_t count_lines(const std::string &path, const std::string &marker) {
  std::ifstream in(path);
  std::string line;
  size_t n = 0;
  while (std::getline(in, line))
    if (line.find(marker) != std::string::npos) ++n;
  return n;
}

pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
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

bool wait_for(const std::string &path, int seconds) {
  auto end = Clock::now() + std::chrono::seconds(seconds);
  struct stat st;
  while (Clock::now() < end) {
    if (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Sends the flood, then waits until the file holds every line (or a
// generous deadline passes). The time runs from the first send to the last
// line seen in the file.
Result flood(const std::string &name, const std::string &sock, const std::string &file, size_t lines) {
  Result r;
  r.name = name;
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
  if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    std::perror(("connect " + sock).c_str());
    close(fd);
    return r;
  }
  const std::string marker = "bench: flood line ";
  auto start = Clock::now();
  char buf[256];
  for (size_t i = 0; i < lines; ++i) {
    int n = std::snprintf(buf, sizeof buf, "<14>Dec 26 12:00:00 %s%zu of the benchmark", marker.c_str(), i);
    while (send(fd, buf, static_cast<size_t>(n), 0) < 0) {
      if (errno != EINTR && errno != EAGAIN && errno != ENOBUFS) break;
    }
  }
  close(fd);
  // Watch the file's size (cheap, so the watching takes little from the
  // daemon): the last line arrived when the size last changed, and nothing
  // more comes once it has stood still for two seconds. Then count.
  auto deadline = Clock::now() + std::chrono::seconds(120);
  auto last = Clock::now();
  off_t size = -1;
  while (Clock::now() < deadline) {
    struct stat st;
    off_t now = stat(file.c_str(), &st) == 0 ? st.st_size : -1;
    if (now != size) {
      size = now;
      last = Clock::now();
    } else if (Clock::now() - last > std::chrono::seconds(2)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  size_t seen = count_lines(file, marker);
  r.ran = true;
  r.lines = seen;
  r.seconds = std::chrono::duration<double>(last - start).count();
  return r;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  int st;
  waitpid(pid, &st, 0);
}

Result run_quilld(const std::string &dir, size_t lines) {
  std::string root = dir + "/quilld";
  for (const char *d : {"/dev", "/proc", "/tmp", "/var/run", "/etc"}) fs::create_directories(root + d);
  mkfifo((root + "/proc/kmsg").c_str(), 0600);
  put(root + "/etc/quilld.conf", "rotate=false\nfile.msg.level=7\n");
  pid_t pid = spawn({QUILLD_PATH, "-n"}, {"DEVICE_ROOT=" + root});
  Result r;
  r.name = "quilld";
  if (wait_for(root + "/dev/log", 10)) r = flood("quilld", root + "/dev/log", root + "/tmp/syslog", lines);
  stop(pid);
  return r;
}

Result run_busybox(const std::string &dir, size_t lines) {
  Result r;
  r.name = "busybox syslogd";
  const char *bb = "/bin/busybox";
  if (access(bb, X_OK) != 0) return r;
  std::string jail = dir + "/busybox";
  fs::create_directories(jail + "/dev");
  fs::copy_file(bb, jail + "/busybox");
  chmod((jail + "/busybox").c_str(), 0755);
  // It always binds /dev/log: inside its own root, that is the jail's.
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (chroot(jail.c_str()) != 0 || chdir("/") != 0) _exit(126);
    // Debian's build has no log rotation (and so no -s): it never rotates.
    execl("/busybox", "syslogd", "-n", "-O", "/messages", static_cast<char *>(nullptr));
    _exit(127);
  }
  if (wait_for(jail + "/dev/log", 10)) r = flood(r.name, jail + "/dev/log", jail + "/messages", lines);
  stop(pid);
  return r;
}

Result run_rsyslogd(const std::string &dir, size_t lines) {
  Result r;
  r.name = "rsyslogd";
  const char *rs = "/usr/sbin/rsyslogd";
  if (access(rs, X_OK) != 0) return r;
  std::string d = dir + "/rsyslogd";
  fs::create_directories(d);
  put(d + "/rsyslog.conf",
      "global(workDirectory=\"" + d + "\")\n"
      "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
      "input(type=\"imuxsock\" Socket=\"" + d + "/log\" RateLimit.Interval=\"0\")\n"
      "action(type=\"omfile\" file=\"" + d + "/messages\")\n");
  pid_t pid = spawn({rs, "-n", "-f", d + "/rsyslog.conf", "-i", d + "/rsyslogd.pid"}, {"PATH=/usr/sbin:/usr/bin"});
  if (wait_for(d + "/log", 10)) r = flood(r.name, d + "/log", d + "/messages", lines);
  stop(pid);
  return r;
}

void print(const Result &r, size_t lines) {
  if (!r.ran) {
    std::printf("%-16s not run (missing)\n", r.name.c_str());
    return;
  }
  std::printf("%-16s %10.0f lines/s  %zu of %zu lines%s\n", r.name.c_str(),
              r.seconds > 0 ? r.lines / r.seconds : 0.0, r.lines, lines, r.lines == lines ? "" : "  (LOST LINES)");
}

double rate(const Result &r) { return r.ran && r.seconds > 0 ? r.lines / r.seconds : 0; }

}  // namespace

int main(int argc, char **argv) {
  size_t lines = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
  if (geteuid() != 0) {
    std::printf("syslog_bench: needs root (busybox syslogd runs chrooted); nothing measured\n");
    return 0;
  }
  char tmpl[] = "/tmp/sb.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string dir = tmpl;
  signal(SIGPIPE, SIG_IGN);
  Result q = run_quilld(dir, lines);
  Result b = run_busybox(dir, lines);
  Result s = run_rsyslogd(dir, lines);
  print(q, lines);
  print(b, lines);
  print(s, lines);
  if (rate(b) > 0) std::printf("quilld / busybox syslogd: %.2fx (goal 1.5x)\n", rate(q) / rate(b));
  if (rate(s) > 0) std::printf("quilld / rsyslogd:        %.2fx (goal 1.0x)\n", rate(q) / rate(s));
  fs::remove_all(dir);
  return 0;
}
