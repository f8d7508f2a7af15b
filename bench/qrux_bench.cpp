// qruxd benchmarks, each beside its reference in one run:
//  - the statistics query for 100 SNMP values against Debian's snmpd, beside
//    the same GETs made with the library's synchronous call in one session;
//  - post_file of a 2 MB heartbeat over HTTPS to a local server, beside
//    `curl --data-binary @file` (time and peak memory).
// Figures only: nothing here fails on time.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agent.h"
#include "jotter.h"
#include "platform/paths.h"

namespace {

using Clock = std::chrono::steady_clock;

// Set once in main before either benchmark runs. Both build their files below this directory,
// child processes receive the same path as DEVICE_ROOT, and main removes the whole tree at the
// end.
std::string g_root;

// The stream is a temporary, so the file is flushed and closed when the statement ends. A server
// spawned right afterwards therefore reads the complete text.
void write(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

// A file that does not exist yet gives an empty string, so a wait_for condition can poll a log
// before the daemon has created it.
std::string read(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Port 0 in the zeroed address lets the kernel choose a free port, and getsockname reads back
// which one. The socket is closed before returning because the server has to bind the port itself.
// The type matters since UDP and TCP ports are separate: SOCK_DGRAM for snmpd, SOCK_STREAM for
// HTTPS.
int free_port(int type) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// argv[0] must be a full path, since execv does not search PATH. The caller owns the returned pid
// and has to reap it, through stop or wait_peak_kb.
pid_t spawn(const std::vector<std::string> &argv, const std::string &out = "/dev/null") {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char *> a;
    for (const auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    execv(a[0], a.data());
    // Reached only when execv fails. _exit keeps the child from going on with the parent's code
    // and from flushing stdio buffers copied by the fork.
    _exit(127);
  }
  return pid;
}

// Checks first and sleeps 10 ms after each miss, so the default of 30 seconds means 3000 tries.
// Time spent inside cond comes on top of that.
template <typename F>
bool wait_for(F cond, int seconds = 30) {
  for (int i = 0; i < seconds * 100; ++i) {
    if (cond()) return true;
    usleep(10000);
  }
  return false;
}

// Blocks until the process has really ended, so it no longer uses its files or port when the
// caller goes on.
void stop(pid_t pid) {
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// ---------------------------------------------------------------- statistics

void bench_statistics() {
  int port = free_port(SOCK_DGRAM);
  std::string dir = g_root + "/snmpd";
  mkdir(dir.c_str(), 0700);
  // The community name here has to match the one given to the session template below, or snmpd
  // would not answer the queries.
  write(dir + "/snmpd.conf", "agentAddress udp:127.0.0.1:" + std::to_string(port) +
                                 "\nrocommunity bench 127.0.0.1\nsysContact Me <me@example.org>\n");
  // Set before the spawn so that snmpd inherits it and keeps its persistent state in the bench
  // directory.
  setenv("SNMP_PERSISTENT_DIR", dir.c_str(), 1);
  pid_t snmpd = spawn({"/usr/sbin/snmpd", "-f", "-C", "-c", dir + "/snmpd.conf", "-Lf", dir + "/log"});
  if (!wait_for([&] { return read(dir + "/log").find("NET-SNMP version") != std::string::npos; })) {
    std::printf("statistics: snmpd did not start\n");
    stop(snmpd);
    return;
  }
  snmp_library_init("qrux-bench");
  snmp_set_output_options();

  const char *oids[] = {".1.3.6.1.2.1.1.1.0", ".1.3.6.1.2.1.1.3.0", ".1.3.6.1.2.1.1.4.0", ".1.3.6.1.2.1.1.5.0",
                        ".1.3.6.1.2.1.1.2.0"};
  const int kValues = 100, kRounds = 20;
  agent_context ctx;
  struct timeval now{};
  agent_context_init(&ctx, &now);
  // The five OIDs are used in turn, so 100 entries ask for each of them 20 times; entries 0, 5, 10
  // and so on share the first.
  for (int i = 0; i < kValues; ++i) {
    stat_entry *e = stat_alloc();
    e->id = qrux_strdup(std::to_string(i).c_str());
    e->oid = qrux_strdup(oids[i % 5]);
    list_add_tail(&e->link, &ctx.stats);
  }
  // Has to come before the rounds: the reference loop sends e->name and e->name_length, which the
  // loop above does not fill in.
  resolve_requested_stats(&ctx);
  ctx.snmp_template = snmp_session_template_new("bench");
  // The old peer name is freed and replaced by a strdup copy, so the template still holds a heap
  // string when it is released at the end.
  std::free(ctx.snmp_template->peername);
  ctx.snmp_template->peername = strdup(("127.0.0.1:" + std::to_string(port)).c_str());
  ctx.snmp_enabled = 1;
  std::string optional = platform::path(QRUX_OPTIONAL_FILE);

  // Rounds alternate between the two, so neither profits from the agent
  // having warmed up for the other.
  double ours = 0, reference = 0;
  for (int r = 0; r < kRounds; ++r) {
    auto t = Clock::now();
    qrux_statistics_query(&ctx);
    unlink(optional.c_str());
    // Each round adds a twentieth of its time, so the sum after 20 rounds is already the mean. The
    // unlink above falls inside the timed span.
    ours += ms_since(t) / kRounds;

    // The reference: one session, the library's synchronous GET per value.
    t = Clock::now();
    // Opening and closing the session are part of the reference time, once per round and not once
    // per value.
    netsnmp_session *s = snmp_open(ctx.snmp_template);
    // The list is circular with ctx.stats as its head, so reaching the head again means that every
    // entry was visited.
    for (list_node *n = ctx.stats.next; n != &ctx.stats; n = n->next) {
      auto *e = list_entry(n, stat_entry, link);
      netsnmp_pdu *pdu = snmp_pdu_create(SNMP_MSG_GET);
      snmp_add_null_var(pdu, e->name, e->name_length);
      netsnmp_pdu *response = nullptr;
      // The library takes over the request pdu; only a response, if one came, is left for this
      // loop to free.
      if (snmp_synch_response(s, pdu, &response) == STAT_SUCCESS && response->variables != nullptr) {
        char value[SNMP_VALUE_TEXT_SIZE];
        // The text is thrown away, but formatting it makes the reference pay for turning each
        // value into text.
        snprint_value(value, sizeof value, response->variables->name, response->variables->name_length,
                      response->variables);
      }
      if (response != nullptr) snmp_free_pdu(response);
    }
    snmp_close(s);
    reference += ms_since(t) / kRounds;
  }
  std::printf("statistics query, %d SNMP values: qruxd %.2f ms, synchronous GETs in one session %.2f ms, ratio %.3f\n",
              kValues, ours, reference, ours / reference);
  stats_clear(&ctx);
  snmp_session_template_free(ctx.snmp_template);
  stop(snmpd);
}

// ---------------------------------------------------------------- post

// Waits for the child; its own peak resident size in kB.
long wait_peak_kb(pid_t pid, int *status = nullptr) {
  struct rusage u{};
  int st = 0;
  // wait4 reports the usage of this one child. RUSAGE_CHILDREN would give the largest of all
  // children reaped so far, so snmpd could hide the figure wanted here.
  wait4(pid, &st, 0, &u);
  if (status != nullptr) *status = st;
  return u.ru_maxrss;
}

void bench_post() {
  std::string dir = g_root + "/https";
  mkdir(dir.c_str(), 0700);
  std::string d = "'" + dir + "'";
  std::string cmd =
      "cd " + d +
      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=bench-ca 2>/dev/null"
      " && openssl req -newkey rsa:2048 -nodes -keyout s.key -out s.csr -subj /CN=s 2>/dev/null"
      " && printf 'subjectAltName=IP:127.0.0.1\\n' > s.ext"
      " && openssl x509 -req -in s.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out s.pem -days 2 -extfile s.ext"
      " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) {
    std::printf("post: certificates could not be made\n");
    return;
  }
  mkdir((g_root + "/etc/ssl").c_str(), 0755);
  mkdir((g_root + "/etc/ssl/certs").c_str(), 0755);
  // The bench CA becomes the certificate bundle of the device root; the curl command gets the same
  // CA through --cacert.
  write(g_root + "/etc/ssl/certs/ca-certificates.crt", read(dir + "/ca.pem"));
  int port = free_port(SOCK_STREAM);
  pid_t server = spawn({"/usr/bin/python3", std::string(QRUX_SOURCE_DIR) + "/management-agent/tests/mgmt_server.py", dir,
                        "127.0.0.1", std::to_string(port), dir + "/s.pem", dir + "/s.key"});
  if (!wait_for([&] { return access((dir + "/ready").c_str(), F_OK) == 0; })) {
    std::printf("post: the server did not start\n");
    stop(server);
    return;
  }
  write(dir + "/response.json", "{\"status\": 200, \"body\": \"<reply/>\"}");
  // 2 MB of heartbeat text.
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<heartbeat version=\"2\">\n";
  while (body.size() < 2 * 1024 * 1024) body += "\t\t<alarm id=\"5\" threshold=\"-70\" value=\"-75\" timestamp=\"1\"/>\n";
  body += "</heartbeat>\n";
  write(platform::path(QRUX_HEARTBEAT_FILE), body);
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/hb";
  const int kRounds = 10;

  // Ours in a child of its own, so its peak memory is its own.
  auto t = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    curl_global_init(CURL_GLOBAL_ALL);
    agent_context ctx;
    struct timeval now{};
    agent_context_init(&ctx, &now);
    ctx.curl = curl_easy_init();
    ctx.multi = curl_multi_init();
    ctx.heartbeat_url = strdup(url.c_str());
    ctx.connection_timeout = 60;
    ctx.connect_timeout = 40;
    int failures = 0;
    // Counts failed posts. At most 10 can fail, which fits an exit status, so 2 failures reach the
    // parent as status 2.
    for (int r = 0; r < kRounds; ++r) failures += post_file(&ctx, QRUX_HEARTBEAT_FILE) != 0;
    _exit(failures);
  }
  int status = 0;
  long ours_kb = wait_peak_kb(pid, &status);
  // The span includes the fork and the libcurl setup, spread over ten posts, whereas the reference
  // below starts a new process for every post.
  double ours = ms_since(t) / kRounds;

  long curl_kb = 0;
  t = Clock::now();
  for (int r = 0; r < kRounds; ++r) {
    pid_t c = spawn({"/usr/bin/curl", "-s", "-o", "/dev/null", "--cacert", dir + "/ca.pem", "-A", "qrux-agent/1.0",
                     "--data-binary", "@" + platform::path(QRUX_HEARTBEAT_FILE), url});
    long kb = wait_peak_kb(c);
    // Keeps the largest peak of the ten curl processes.
    if (kb > curl_kb) curl_kb = kb;
  }
  double reference = ms_since(t) / kRounds;
  std::printf("post_file of %zu bytes over HTTPS: qruxd %.2f ms (%s), curl --data-binary %.2f ms, ratio %.3f\n",
              body.size(), ours, WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "all posted" : "some failed",
              reference, ours / reference);
  std::printf("peak memory: qruxd (%d posts in one process) %ld kB, curl (one post) %ld kB\n", kRounds, ours_kb,
              curl_kb);
  stop(server);
}

}  // namespace

int main() {
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/qb.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  g_root = tmpl;
  setenv("DEVICE_ROOT", g_root.c_str(), 1);
  // Parents come before their children because mkdir creates one level at a time.
  for (const char *d : {"/tmp", "/tmp/qrux", "/etc", "/etc/snmp", "/var", "/var/lib", "/var/lib/snmp"})
    mkdir((g_root + d).c_str(), 0755);
  write(g_root + "/etc/snmp/snmp.conf", "mibs :\n");
  set_level(0);
  // Writing to a connection the peer has closed then fails with EPIPE instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  bench_statistics();
  bench_post();
  std::string rm = "rm -rf '" + g_root + "'";
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
