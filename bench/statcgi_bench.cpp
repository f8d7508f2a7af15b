// Status page figures: requests of page=allstats per second through
// lighttpd, for statcgi and for a shell CGI that only copies the same
// document, and their ratio (above 1: statcgi answers faster).
//   statcgi_bench [requests]
// Stages a device root with the built tree, serves both CGIs from one
// lighttpd on a free loopback port and asks with libcurl over one
// connection. Nothing here fails on time.
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

// The explicit chmod makes the final mode independent of the umask. It follows the write, whose
// temporary stream has already closed the file.
void write_all(const std::string &path, const std::string &text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

int run(const std::string &command) { return std::system(command.c_str()); }

// Binds to port 0 so that the kernel picks a free TCP port, then closes the socket so that
// lighttpd can bind that port.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Counts the body bytes and drops them. It must return exactly size * n, because libcurl takes any
// other value as a write error and aborts the transfer.
size_t sink(char *, size_t size, size_t n, void *user) {
  *static_cast<size_t *>(user) += size * n;
  return size * n;
}

// Requests per second of n GETs of the URL over one connection.
double rate(CURL *curl, const std::string &url, int n, size_t *bytes) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The cookie belongs to the session file SESSION-bench that main creates before the server
  // starts.
  curl_easy_setopt(curl, CURLOPT_COOKIE, "SESSION=bench");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, sink);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, bytes);
  // These five requests open the connection and load the CGI once outside the timed span. Their
  // bytes are counted too, hence the reset to zero that follows.
  for (int i = 0; i < 5; ++i) curl_easy_perform(curl);  // warm up
  *bytes = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) curl_easy_perform(curl);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return n / seconds;
}

}  // namespace

int main(int argc, char **argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 200;
  char dir[] = "/tmp/statbenchXXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  std::string root = dir;
  // DEVICE_BINARY_DIR is joined to its neighbours by the compiler, so it must be defined as a
  // string literal.
  if (run(std::string(DEVICE_SOURCE_DIR) + "/scripts/stage-root " + root + " --install " DEVICE_BINARY_DIR " >/dev/null") != 0)
    return 1;
  write_all(root + "/tmp/system.cfg", "snmpd.name=bench\nsnmpd.location=lab\n");
  ::mkdir((root + "/tmp/sessions").c_str(), 0755);
  std::string session = root + "/tmp/sessions/SESSION-bench";
  write_all(session, "");
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Both file times are set from the monotonic clock and not from the calendar. On Linux with an
  // uptime of 5000 s the file is dated 5000 s after the epoch, in 1970.
  timespec times[2] = {{now.tv_sec, 0}, {now.tv_sec, 0}};
  ::utimensat(AT_FDCWD, session.c_str(), times, 0);

  // The shell CGI copies the document statcgi serves.
  std::string doc = root + "/var/allstats.txt";
  // Runs statcgi once without the server, using the same two environment variables that lighttpd
  // later passes to the CGIs.
  run("DEVICE_ROOT=" + root + " LD_LIBRARY_PATH=" + root + "/usr/lib " + root +
      "/usr/www/cgi-bin/statcgi page=allstats >" + doc + " 2>/dev/null");
  // The doubled backslashes leave the escapes for the shell's printf, which ends the header with
  // an empty line before cat sends the document.
  write_all(root + "/usr/www/cgi-bin/copy.sh",
            "printf 'Cache-Control: max-age=0, must-revalidate\\r\\nContent-Type: text/plain\\r\\n\\r\\n'\ncat " + doc + "\n",
            0755);

  int port = free_port();
  std::string conf = root + "/var/lighttpd.conf";
  // An empty interpreter in cgi.assign makes lighttpd execute statcgi directly, while .sh files
  // are handed to /bin/sh.
  write_all(conf, "server.document-root = \"" + root + "/usr/www\"\nserver.bind = \"127.0.0.1\"\nserver.port = " +
                      std::to_string(port) + "\nserver.errorlog = \"" + root + "/var/log/lighttpd.log\"\n" +
                      "server.modules = (\"mod_setenv\", \"mod_cgi\")\n" +
                      "cgi.assign = (\"/statcgi\" => \"\", \".sh\" => \"/bin/sh\")\n" +
                      "setenv.add-environment = (\"DEVICE_ROOT\" => \"" + root + "\", \"LD_LIBRARY_PATH\" => \"" + root +
                      "/usr/lib\")\n");
  pid_t server = ::fork();
  // The -D option keeps lighttpd in the foreground, so this pid is the server itself and the
  // SIGTERM at the end reaches it.
  if (server == 0) {
    ::execl("/usr/sbin/lighttpd", "lighttpd", "-D", "-f", conf.c_str(), static_cast<char *>(nullptr));
    ::_exit(127);
  }
  // A fixed pause that gives lighttpd time to bind its port before the first request.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL *curl = curl_easy_init();
  std::string base = "http://127.0.0.1:" + std::to_string(port) + "/cgi-bin/";
  size_t ours_bytes = 0, shell_bytes = 0;
  // Both runs share one curl handle and one host, so the connection can be kept from the first run
  // to the second.
  double ours = rate(curl, base + "statcgi?page=allstats", n, &ours_bytes);
  double shell = rate(curl, base + "copy.sh?page=allstats", n, &shell_bytes);
  curl_easy_cleanup(curl);
  curl_global_cleanup();

  std::printf("page=allstats through lighttpd, %d requests each\n", n);
  // The total is divided by the request count, giving the mean body size; headers do not pass
  // through sink.
  std::printf("  statcgi        %8.1f requests/s (%zu bytes per reply)\n", ours, ours_bytes / static_cast<size_t>(n));
  std::printf("  shell CGI copy %8.1f requests/s (%zu bytes per reply)\n", shell, shell_bytes / static_cast<size_t>(n));
  // For example, 300 requests/s against 150 prints a ratio of 2.00.
  std::printf("  ratio          %8.2f (goal: at least 1.0)\n", ours / shell);

  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  // Comes after waitpid, so the server no longer writes its log into the tree being removed.
  run("rm -rf " + root);
  return 0;
}
