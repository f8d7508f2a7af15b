// The AAA host on a staged root loads the built library and talks to a real
// RADIUS server (FreeRADIUS) inside a network namespace of the test's own.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "harness/harness.h"

namespace {

// Runs the aaa-host program against a live FreeRADIUS daemon and judges it by its printed results,
// its statistics and the daemon's own detail file. The fixture makes a network namespace and a
// staged root, writes the daemon's configuration and users there, and starts the daemon in that
// namespace. A test hands host() a script, which runs in the same namespace and root, so both
// sides meet on 127.0.0.1. Results are numbered from 1 in script order, and result_of() looks them
// up by that number.
const char *kSecret = "testing123";

// radiusd.conf of the fixture: PAP, CHAP and MS-CHAP (with MPPE keys) for the
// users file, accounting into a detail file, two accounting listeners, and
// every Access answer signed.
std::string server_config(const std::string &dir) {
  // The log, the pid file and the detail file all land below dir, so log, run and acct must exist
  // before the daemon starts. The ports here are the ones the scripts name: 1812 for logins, 1813
  // and 1814 for accounting.
  return "prefix = /usr\nexec_prefix = /usr\nsysconfdir = " + dir + "\nlocalstatedir = " + dir +
         "\nsbindir = /usr/sbin\nlogdir = " + dir + "/log\nraddbdir = " + dir + "\nradacctdir = " + dir +
         "/acct\nname = radiusd\nconfdir = " + dir + "\nmodconfdir = " + dir + "\nrun_dir = " + dir +
         "/run\ndb_dir = " + dir + "\nlibdir = /usr/lib/freeradius\npidfile = " + dir +
         "/run/radiusd.pid\nmax_request_time = 30\ncleanup_delay = 2\nmax_requests = 16384\n"
         "hostname_lookups = no\n"
         "log {\n destination = files\n file = " + dir + "/log/radius.log\n auth = yes\n}\n"
         "security {\n allow_core_dumps = no\n max_attributes = 200\n reject_delay = 0\n status_server = no\n}\n"
         "thread pool {\n start_servers = 4\n max_servers = 4\n min_spare_servers = 1\n max_spare_servers = 4\n"
         " max_requests_per_server = 0\n}\n"
         "client local {\n ipaddr = 127.0.0.1\n secret = " + std::string(kSecret) +
         "\n require_message_authenticator = yes\n}\n"
         "modules {\n pap {\n  normalise = yes\n }\n chap {\n }\n"
         " mschap {\n  use_mppe = yes\n  require_encryption = no\n  require_strong = no\n }\n"
         " files {\n  filename = " + dir + "/users\n }\n"
         " detail {\n  filename = " + dir + "/acct/detail\n  permissions = 0600\n }\n}\n"
         "server default {\n"
         " listen {\n  type = auth\n  ipaddr = 127.0.0.1\n  port = 1812\n }\n"
         " listen {\n  type = acct\n  ipaddr = 127.0.0.1\n  port = 1813\n }\n"
         " listen {\n  type = acct\n  ipaddr = 127.0.0.1\n  port = 1814\n }\n"
         " authorize {\n  files\n  chap\n  mschap\n  pap\n }\n"
         " authenticate {\n  Auth-Type PAP {\n   pap\n  }\n  Auth-Type CHAP {\n   chap\n  }\n"
         "  Auth-Type MS-CHAP {\n   mschap\n  }\n }\n"
         " preacct {\n }\n accounting {\n  detail\n }\n"
         " post-auth {\n  update reply {\n   &Message-Authenticator := 0x00000000000000000000000000000000\n  }\n"
         "  Post-Auth-Type REJECT {\n   update reply {\n"
         "    &Message-Authenticator := 0x00000000000000000000000000000000\n   }\n  }\n }\n}\n";
}

// pid_ is above 0 only while a daemon is there to be reaped. It starts at -1, stays -1 when fork
// fails, and goes back to -1 when start_server() has already reaped the child.
class RadiusServer : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NETNS();
    // A skip returns with ns_ and root_ still null. GoogleTest calls TearDown() all the same,
    // where resetting empty pointers does nothing.
    if (::access("/usr/sbin/freeradius", X_OK) != 0) GTEST_SKIP() << "freeradius is not installed";
    ns_ = std::make_unique<harness::NetNamespace>();
    ns_->ip({"link", "set", "lo", "up"});
    root_ = std::make_unique<harness::StagedRoot>();
    std::filesystem::copy_file(harness::built("libradwire.so.1"), *root_ / "/usr/lib/libradwire.so.1");
    // A link inside the staged root lets a test take the random source away from the host without
    // touching the machine's own.
    ASSERT_EQ(::symlink("/dev/urandom", (*root_ / "/dev/urandom").c_str()), 0);
    dir_ = root_->path() + "/radius-server";
    // The empty suffix comes first because it makes dir_ itself, which the three subdirectories
    // need.
    for (const char *sub : {"", "/log", "/run", "/acct"}) ::mkdir((dir_ + sub).c_str(), 0700);
    harness::write_file(dir_ + "/radiusd.conf", server_config(dir_));
    // The password is stored in clear text because the server has to compute the CHAP and MS-CHAP
    // responses from it.
    harness::write_file(dir_ + "/users", "alice Cleartext-Password := \"wonderland\"\n");
    start_server();
  }

  void TearDown() override {
    // Waiting for the child after the signal makes sure the daemon is gone before its files and
    // its namespace are taken away.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    root_.reset();
    ns_.reset();
  }

  void start_server() {
    // Opened in the parent, so that a missing namespace fails the test here instead of inside the
    // child.
    int nsfd = ::open(("/run/netns/" + ns_->name()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(nsfd, 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only the child changes namespace; the test process stays in its own. The child leaves
      // through _exit so that it does not run the exit handlers it inherited from the test
      // process.
      if (::setns(nsfd, CLONE_NEWNET) != 0) ::_exit(126);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl("/usr/sbin/freeradius", "freeradius", "-f", "-d", dir_.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(nsfd);
    // Ready once its log says so (bounded wait).
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      if (harness::exists(dir_ + "/log/radius.log") &&
          harness::read_file(dir_ + "/log/radius.log").find("Ready to process requests") != std::string::npos) {
        return;
      }
      int status;
      // A daemon that dies early, for example over its configuration, ends the wait at once
      // instead of after 30 seconds. This call reaps it, so pid_ is cleared to keep TearDown()
      // from signalling a number that may belong to another process by then.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        FAIL() << "the RADIUS server ended: " << harness::read_file(dir_ + "/log/radius.log");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "the RADIUS server did not become ready";
  }

  // Results and statistics come back in out and debug text in err. The script file is overwritten
  // by each call.
  harness::RunResult host(const std::string &script, bool verbose = false) {
    std::string path = dir_ + "/script";
    harness::write_file(path, script);
    std::vector<std::string> argv = {harness::built("aaa-host")};
    if (verbose) argv.push_back("-v");
    argv.push_back(path);
    harness::RunOptions opts;
    opts.root = root_.get();
    opts.netns = ns_->name();
    opts.timeout_ms = 60000;
    return harness::run(argv, opts);
  }

  std::string detail() const { return harness::read_file(dir_ + "/acct/detail"); }

  std::unique_ptr<harness::NetNamespace> ns_;
  std::unique_ptr<harness::StagedRoot> root_;
  std::string dir_;
  pid_t pid_ = -1;
};

// The rest of the line that starts with `prefix`, or "".
std::string line_after(const std::string &out, const std::string &prefix, size_t from = 0) {
  // The comparison is made only at pos, which moves from line to line, so `from` must itself be
  // the start of a line. With the prefix "result 1 ", the line "result 1 pap alice" gives "pap
  // alice".
  for (size_t pos = from; pos < out.size();) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    if (out.compare(pos, prefix.size(), prefix) == 0) return out.substr(pos + prefix.size(), end - pos - prefix.size());
    pos = end + 1;
  }
  return "";
}

std::string result_of(const std::string &out, int number) {
  // The space after the number keeps result 1 from matching the line of result 10.
  return line_after(out, "result " + std::to_string(number) + " ");
}

size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  // The search resumes one character after the last hit, so overlapping hits count: "aaa" holds
  // "aa" twice.
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// The secret is spelled out again here and has to equal kSecret, which the server's configuration
// uses.
const std::string kAuthSetup =
    "server s1 127.0.0.1 1812 testing123 2 2000\n"
    "domain corp 0 default\n"
    "auth corp s1\n";

// Each method logs in twice, first with the right password and then with a wrong one. Method i
// therefore owns results 2i+1 and 2i+2; for mschap2, i is 3 and the results are 7 and 8. Codes 2
// and 3 are RADIUS Access-Accept and Access-Reject.
TEST_F(RadiusServer, EveryMethodIsAcceptedAndAWrongPasswordRejected) {
  harness::RunResult r = host(kAuthSetup +
                              "pap alice wonderland\npap alice wrong\n"
                              "chap alice wonderland\nchap alice wrong\n"
                              "mschap1 alice wonderland\nmschap1 alice wrong\n"
                              "mschap2 alice wonderland\nmschap2 alice wrong\nstats\n",
                              true);
  ASSERT_TRUE(r.exited && r.status == 0) << r.out << r.err;
  const char *kinds[] = {"pap", "chap", "mschap1", "mschap2"};
  for (int i = 0; i < 4; ++i) {
    // An accept is compared only as a prefix, because the line may go on with key details as
    // result 7 does. The reject below must match to its end.
    EXPECT_EQ(result_of(r.out, 2 * i + 1).find(std::string(kinds[i]) + " alice outcome 1 code 2 server 127.0.0.1:1812"),
              0u)
        << r.out;
    EXPECT_EQ(result_of(r.out, 2 * i + 2), std::string(kinds[i]) + " alice outcome 1 code 3 server 127.0.0.1:1812")
        << r.out;
  }
  // The MS-CHAP v2 accept carries both MPPE keys; they decrypt to the keys
  // derived from the password and the NT response.
  EXPECT_NE(result_of(r.out, 7).find("mppe 16 16 derived"), std::string::npos) << r.out;
  // Four methods with two logins each make 8 requests, split evenly into accepts and rejects, with
  // none left pending.
  EXPECT_NE(r.out.find("radiusAuthClientAccessRequests: 8\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("radiusAuthClientAccessAccepts: 4\nradiusAuthClientAccessRejects: 4\n"), std::string::npos);
  EXPECT_NE(r.out.find("radiusAuthClientBadAuthenticators: 0\nradiusAuthClientPendingRequests: 0\n"),
            std::string::npos);
  // Debug output names neither the secret nor a password.
  EXPECT_NE(r.err.find("[radsender] Sent"), std::string::npos);
  // The check above proves that debug output was really written; without it these two would also
  // pass on empty text.
  EXPECT_EQ(r.err.find(kSecret), std::string::npos);
  EXPECT_EQ(r.err.find("wonderland"), std::string::npos);
}

// The server named silent points at port 1799, where the configuration has no listener, so
// fo-session has to move on to a1. Domain bk has two live servers, and its session must reach
// both. Code 5 is Accounting-Response.
TEST_F(RadiusServer, AccountingReachesTheServerInFailoverAndBackupMode) {
  harness::RunResult r = host(
      "server silent 127.0.0.1 1799 testing123 1 300\n"
      "server a1 127.0.0.1 1813 testing123 1 2000\n"
      "server b1 127.0.0.1 1813 testing123 1 2000\n"
      "server b2 127.0.0.1 1814 testing123 1 2000\n"
      "domain fo 0 default\n"
      "acct fo silent\nacct fo a1\n"
      "domain bk 1\n"
      "acct bk b1\nacct bk b2\n"
      "start alice@fo fo-session\n"
      "start alice@bk bk-session\n"
      "stats\n");
  ASSERT_TRUE(r.exited && r.status == 0) << r.out << r.err;
  EXPECT_EQ(result_of(r.out, 1), "start alice@fo outcome 1 code 5 server 127.0.0.1:1813") << r.out;
  // The port is cut to "181" because the answer reported may come from 1813 or from 1814.
  EXPECT_NE(result_of(r.out, 2).find("start alice@bk outcome 1 code 5 server 127.0.0.1:181"), std::string::npos)
      << r.out;
  std::string d = detail();
  EXPECT_EQ(count_of(d, "Acct-Session-Id = \"fo-session\""), 1u) << d;
  EXPECT_EQ(count_of(d, "Acct-Session-Id = \"bk-session\""), 2u) << d;  // one per backup server
  // The silent server's block shows one request, no retransmission and no response, which proves
  // it was tried before a1 answered.
  EXPECT_NE(r.out.find("radiusAccServerAddress: 127.0.0.1\nradiusAccClientServerPortNumber: 1799\n"
                       "radiusAccClientRoundTripTime: 0\nradiusAccClientRequests: 1\n"
                       "radiusAccClientRetransmissions: 0\nradiusAccClientResponses: 0\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("radiusAccClientTimeouts: 1\n"), std::string::npos);
}

TEST_F(RadiusServer, WithoutUrandomChallengesStillDifferAndLoginsWork) {
  // The link has to go before the host starts, so that its first attempt to open the device
  // already fails.
  ASSERT_EQ(::unlink((*root_ / "/dev/urandom").c_str()), 0);
  harness::RunResult r = host(kAuthSetup + "challenges\nmschap2 alice wonderland\nmschap1 alice wonderland\n");
  ASSERT_TRUE(r.exited && r.status == 0) << r.out << r.err;
  EXPECT_NE(r.err.find("Can't open /dev/urandom, will use rand()"), std::string::npos) << r.err;
  size_t first = r.out.find("challenge ");
  ASSERT_NE(first, std::string::npos) << r.out;
  std::string a = line_after(r.out, "challenge ", first);
  // The second search starts just past the newline that ends the first challenge line, so it finds
  // the next one and not the same again.
  std::string b = line_after(r.out, "challenge ", r.out.find('\n', first) + 1);
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(b.size(), 16u);
  EXPECT_NE(a, b);
  EXPECT_NE(r.out.find("mschap2 alice outcome 1 code 2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("mschap1 alice outcome 1 code 2"), std::string::npos) << r.out;
}

}  // namespace
