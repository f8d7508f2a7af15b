// authctl inside a network namespace of the test's own: the kernel's ARP and
// bridge tables locate stations, and a stand-in of the AAA daemon answers the
// login and logout requests from its script.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "authctl.h"
#include "harness/harness.h"

#include <ostream>

namespace {

const char *kBridged = "02:00:00:00:00:02";  // 10.9.0.2 behind br0 on ath0
const char *kPlain = "02:00:00:00:01:02";    // 10.9.1.2 on eth1
const char *kUnlearned = "02:00:00:00:00:03";  // 10.9.0.3 on br0, in no forwarding table

// The daemon's stand-in on the staged root, serving some interfaces.
class Standin {
 public:
  Standin(const harness::StagedRoot &root, const std::string &script, const std::vector<std::string> &ifaces)
      : root_(root) {
    ::mkdir((root / "/tmp/admitd").c_str(), 0755);
    harness::write_file(root / "/tmp/admitd/standin.script", script);
    std::vector<std::string> argv = {harness::built("admitd-standin"), root / "/tmp/admitd/standin.script"};
    argv.insert(argv.end(), ifaces.begin(), ifaces.end());
    std::string env = "DEVICE_ROOT=" + root.path();
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char *> a;
      for (auto &s : argv) a.push_back(s.data());
      a.push_back(nullptr);
      // DEVICE_ROOT is the whole environment of the child; nothing of the test's own environment
      // is passed on.
      char *envp[] = {env.data(), nullptr};
      ::execve(a[0], a.data(), envp);
      ::_exit(127);
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The steady clock keeps the limit independent of changes to the system time. A child whose
    // exec failed leaves with 127 and writes no ready file, so this loop then runs its full 20
    // seconds.
    while (!root.has("/tmp/admitd/standin.ready") && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(root.has("/tmp/admitd/standin.ready"));
  }
  ~Standin() { stop(); }
  // Returns the raw status of waitpid, not an exit code: 0 means a normal exit with code 0, while
  // death by the signal itself gives a nonzero value. A second call returns 0 without doing
  // anything, which lets a test stop the daemon itself and leave the destructor to run later.
  int stop() {
    if (pid_ <= 0) return 0;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Marks the child as reaped. Without it the destructor would signal a process id that may
    // already belong to another process.
    pid_ = -1;
    return status;
  }
  // The requests recorded, one line each.
  std::vector<std::string> requests() const {
    // The log is read afresh on each call and holds the requests of all runs so far, so tests that
    // run authctl several times compare counts and index past the earlier entries. A log not yet
    // written counts as no requests.
    std::vector<std::string> lines;
    if (!root_.has("/tmp/admitd/requests.log")) return lines;
    std::ifstream in(root_ / "/tmp/admitd/requests.log");
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

 private:
  const harness::StagedRoot &root_;
  pid_t pid_ = -1;
};

// Gives each test a fresh root and a namespace with two kinds of station: those behind br0, whose
// ports are ath0 and ath1, and one directly on eth1, which belongs to no bridge.
class Stations : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NETNS();
    ns_ = std::make_unique<harness::NetNamespace>();
    ns_->bridge("br0");
    ns_->veth("ath0", "ath0p");
    ns_->veth("ath1", "ath1p");
    ns_->veth("eth1", "eth1p");
    ns_->enslave("ath0", "br0");
    ns_->enslave("ath1", "br0");
    ns_->address("br0", "10.9.0.1/24");
    ns_->address("eth1", "10.9.1.1/24");
    // Permanent neighbour entries put the stations into the ARP table without any traffic or a
    // peer that answers.
    ns_->ip({"neigh", "add", "10.9.0.2", "lladdr", kBridged, "dev", "br0", "nud", "permanent"});
    ns_->ip({"neigh", "add", "10.9.0.3", "lladdr", kUnlearned, "dev", "br0", "nud", "permanent"});
    ns_->ip({"neigh", "add", "10.9.1.2", "lladdr", kPlain, "dev", "eth1", "nud", "permanent"});
    // Only this MAC gets a forwarding entry. The one ending in 03 has a neighbour entry on br0 but
    // no port, which is the case TheGivenInterfaceRule needs.
    bridge({"fdb", "add", kBridged, "dev", "ath0", "master", "static"});
  }
  void TearDown() override { ns_.reset(); }

  // Runs the bridge tool inside the test's namespace. The ASSERT returns from this helper alone,
  // so after a failure the caller still goes on, with the failure recorded.
  void bridge(const std::vector<std::string> &args) const {
    std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", ns_->name(), "/usr/sbin/bridge"};
    argv.insert(argv.end(), args.begin(), args.end());
    harness::RunResult r = harness::run(argv);
    ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  }

  // Runs the built tool in the test's namespace and on its staged root. The words are taken by
  // value because the program path is inserted in front of them.
  harness::RunResult authctl(std::vector<std::string> words, int timeout_ms = 30000) {
    words.insert(words.begin(), harness::built("authctl"));
    harness::RunOptions o;
    o.root = &root_;
    o.netns = ns_->name();
    o.timeout_ms = timeout_ms;
    return harness::run(words, o);
  }

  harness::StagedRoot root_;
  std::unique_ptr<harness::NetNamespace> ns_;
};

// Each line maps a station's MAC to the status the daemon answers with. The bar separates lines of
// response text: welcome|enjoy comes out of authctl as two lines.
const std::string kScript = std::string(kBridged) + " status 10 welcome|enjoy\n" + kPlain + " status 10\n" +
                            kUnlearned + " status 2\n";

TEST_F(Stations, BehindTheBridgeTheLearningPortIsTheInterface) {
  Standin daemon(root_, kScript, {"ath0", "ath1", "eth1"});
  // Only the IP is given. The ARP table yields the MAC and br0, and the bridge's forwarding table
  // then yields ath0, which is the interface the daemon has to see.
  harness::RunResult r = authctl({"-v", "login", "ip", "10.9.0.2", "user", "alice", "password", "s3cret"});
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 10) << r.err;
  EXPECT_EQ(r.out, "welcome\nenjoy\n");
  std::vector<std::string> req = daemon.requests();
  ASSERT_EQ(req.size(), 1u);
  EXPECT_NE(req[0].find("login id="), std::string::npos);
  EXPECT_NE(req[0].find(" if=ath0 mac=02:00:00:00:00:02 user=alice password=s3cret"), std::string::npos) << req[0];
  EXPECT_NE(r.err.find("'02:00:00:00:00:02' is on 'ath0' bridge port."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Received response id:"), std::string::npos);
  // The length counts a terminating byte for each line: 8 for welcome and 6 for enjoy make 14.
  EXPECT_NE(r.err.find("status: 10 - Operation success; data length: 14"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("s3cret"), std::string::npos);  // the password is never logged
  EXPECT_EQ(daemon.stop(), 0);
  EXPECT_FALSE(root_.has("/tmp/admitd/nas.ath0.ctrl"));  // the stand-in removed its sockets
}

TEST_F(Stations, APlainInterfaceIsItsOwnName) {
  Standin daemon(root_, kScript, {"ath0", "eth1"});
  // The MAC is typed with dashes but has to reach the daemon with colons. No interface is given;
  // eth1 comes from the neighbour entry and, not being a bridge, is used as it is.
  harness::RunResult r = authctl({"login", "mac", "02-00-00-00-01-02", "user", "bob", "password", "pw"});
  EXPECT_EQ(r.status, 10) << r.err;
  ASSERT_EQ(daemon.requests().size(), 1u);
  EXPECT_NE(daemon.requests()[0].find(" if=eth1 mac=02:00:00:00:01:02 user=bob password=pw"), std::string::npos);
}

TEST_F(Stations, AStationMissingFromTheTableCancelsTheLogin) {
  Standin daemon(root_, kScript, {"ath0"});
  harness::RunResult r = authctl({"-v", "login", "ip", "10.9.0.99"});
  // The tool's result of -1 is seen as 255, because an exit status keeps only the low 8 bits.
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("stderr: error #1\n"), std::string::npos);
  EXPECT_NE(r.err.find("[authctl-login] ARP parsing failed, MAC and/or interface not provided - canceling 'login'"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(daemon.requests().empty());
}

TEST_F(Stations, AHeaderOnlyTableFails) {
  // A new namespace has no neighbours, so its ARP table consists of the heading line alone. The
  // run is built by hand because the authctl helper would enter the fixture's populated namespace.
  harness::NetNamespace empty;
  harness::RunOptions o;
  o.root = &root_;
  o.netns = empty.name();
  harness::RunResult r = harness::run({harness::built("authctl"), "login", "ip", "10.9.0.2"}, o);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "stderr: error #1\n");
}

// A station on the bridge whose MAC no port learned is no candidate while an
// interface is given; with its MAC, the given interface is used.
TEST_F(Stations, TheGivenInterfaceRule) {
  Standin daemon(root_, kScript, {"ath1"});
  harness::RunResult r = authctl({"-v", "login", "mac", kUnlearned, "dev", "ath1", "user", "u", "password", "p"});
  // Status 2 is what the script assigns to this MAC, so it proves that the answer came from the
  // daemon through ath1 despite the failed port lookup.
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("cannot determine bridge port name for '02:00:00:00:00:03' MAC."), std::string::npos);
  ASSERT_EQ(daemon.requests().size(), 1u);
  EXPECT_NE(daemon.requests()[0].find(" if=ath1 mac=02:00:00:00:00:03"), std::string::npos);
  // Without an interface the bridge itself is the station's interface; it has
  // no control socket here.
  harness::RunResult br = authctl({"-v", "login", "ip", "10.9.0.3"});
  EXPECT_EQ(br.status, 255);
  EXPECT_NE(br.err.find("detected: 'br0', '10.9.0.3', '02:00:00:00:00:03'"), std::string::npos) << br.err;
  EXPECT_NE(br.err.find("Failed created aaa-ext-client."), std::string::npos);
}

TEST_F(Stations, SocketChoiceOrderAndNoSend) {
  // The station is detected on ath0 but only eth1 has a control socket, so the tool has to fall
  // back from the detected interface to the given one.
  Standin daemon(root_, kScript, {"eth1"});  // none for the detected ath0
  harness::RunResult r = authctl({"-v", "login", "ip", "10.9.0.2", "dev", "eth1", "user", "a", "password", "b"});
  EXPECT_EQ(r.status, 10) << r.err;
  size_t trying = r.err.find("trying socket " + root_.path() + "/tmp/admitd/nas.ath0.ctrl");
  size_t retry = r.err.find("retrying with socket " + root_.path() + "/tmp/admitd/nas.eth1.ctrl");
  size_t using_ = r.err.find("using " + root_.path() + "/tmp/admitd/nas.eth1.ctrl");
  // The positions are checked against npos before they are compared. As npos is the largest
  // size_t, a missing later message would otherwise satisfy the order checks.
  ASSERT_NE(trying, std::string::npos) << r.err;
  ASSERT_NE(retry, std::string::npos) << r.err;
  ASSERT_NE(using_, std::string::npos) << r.err;
  EXPECT_LT(trying, retry);
  EXPECT_LT(retry, using_);
  ASSERT_EQ(daemon.requests().size(), 1u);
  // The request names the interface whose socket was used, eth1, while the MAC is still the one
  // found through the ARP table.
  EXPECT_NE(daemon.requests()[0].find(" if=eth1 mac=02:00:00:00:00:02"), std::string::npos);

  // With -n the login ends in 255 and the log still holds just the one request of the first run.
  harness::RunResult dry = authctl({"login", "-n", "ip", "10.9.0.2", "dev", "eth1"});
  EXPECT_EQ(dry.status, 255);
  EXPECT_EQ(daemon.requests().size(), 1u);  // nothing sent
}

struct FaultCase {
  const char *name;
  const char *fault;
  const char *logged;
};
// GoogleTest finds this by argument-dependent lookup and shows the case's name in place of the raw
// bytes of the struct.
void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

class Faults : public Stations, public ::testing::WithParamInterface<FaultCase> {};

// Every broken answer is no answer: -1, a log line, nothing printed.
TEST_P(Faults, BrokenAnswersAreNoAnswer) {
  const FaultCase &c = GetParam();
  // This MAC is in neither kernel table, so the login has to name eth1 itself.
  Standin daemon(root_, std::string("02:00:00:00:00:09 fault ") + c.fault + "\n", {"eth1"});
  auto start = std::chrono::steady_clock::now();
  harness::RunResult r = authctl({"login", "-t", "1", "mac", "02:00:00:00:00:09", "dev", "eth1", "user", "u",
                                  "password", "p"});
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 255) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(c.logged), std::string::npos) << r.err;
  // The request has arrived in each case, so the failure lies in the answer and not in the
  // sending.
  EXPECT_EQ(daemon.requests().size(), 1u);
  // A silent daemon is given up on after the timeout, not waited for forever.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
}

// With -t 1 the tool waits 1000 ms, the figure in the texts of the two cases that run into the
// timeout. The lambda makes each case's name the suffix of its test.
INSTANTIATE_TEST_SUITE_P(
    Answers, Faults,
    ::testing::Values(FaultCase{"Short", "short", "shorter than its header"},
                      FaultCase{"LengthPastTheData", "overlong", "announces more data than it holds"},
                      FaultCase{"NoFinalNul", "nonul", "data does not end with a NUL"},
                      FaultCase{"WrongId", "wrongid", "answers another request"},
                      FaultCase{"Silence", "silence", "no response from the AAA daemon within 1000 ms"},
                      FaultCase{"Late", "late", "no response from the AAA daemon within 1000 ms"}),
    [](const ::testing::TestParamInfo<FaultCase> &i) { return std::string(i.param.name); });

// The password's argument is blanked once copied: the process list shows it
// no more while the tool waits for the daemon.
TEST_F(Stations, ThePasswordLeavesTheProcessList) {
  // A silent daemon keeps the tool waiting, for up to the 20 seconds given by -t, which leaves
  // time to read its argument list while it is alive.
  Standin daemon(root_, "02:00:00:00:00:09 fault silence\n", {"eth1"});
  std::string env = "DEVICE_ROOT=" + root_.path();
  std::string tool = harness::built("authctl");
  std::string netns = "/run/netns/" + ns_->name();
  // Forked here rather than started through the harness helper, because the process id is needed
  // while the tool is still running.
  pid_t pid = ::fork();
  if (pid == 0) {
    char *argv[] = {const_cast<char *>(tool.c_str()), const_cast<char *>("login"), const_cast<char *>("-t"),
                    const_cast<char *>("20"), const_cast<char *>("mac"), const_cast<char *>("02:00:00:00:00:09"),
                    const_cast<char *>("dev"), const_cast<char *>("eth1"), const_cast<char *>("password"),
                    const_cast<char *>("Hidden-Pw-42"), nullptr};
    char *envp[] = {env.data(), nullptr};
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execve(argv[0], argv, envp);
    ::_exit(127);
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A recorded request shows that the tool has parsed its arguments and sent the password. Reading
  // the argument list before that could still find the word there.
  while (daemon.requests().empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(daemon.requests().size(), 1u);
  // This has to be read before the process is killed and reaped, after which the entry under /proc
  // is gone.
  std::string cmdline = harness::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  ::kill(pid, SIGTERM);
  int status;
  ::waitpid(pid, &status, 0);
  // Finding login proves that the argument list was really read; an empty result would let the
  // password check pass for nothing.
  EXPECT_NE(cmdline.find("login"), std::string::npos);
  EXPECT_EQ(cmdline.find("Hidden-Pw-42"), std::string::npos);
  EXPECT_NE(daemon.requests()[0].find("password=Hidden-Pw-42"), std::string::npos);
}

// Returns the names in the order readdir delivers them, deliberately unsorted, since the logout
// test derives its expectation from the same order. Names beginning with a dot are left out.
std::vector<std::string> listing(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = ::opendir(dir.c_str());
  while (dirent *e = ::readdir(d)) {
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  }
  ::closedir(d);
  return names;
}

std::string client(const std::string &user, const std::string &mac, const std::string &dev) {
  return "User-Name: " + user + "\nMAC-address: " + mac + "\nIP-address: 10.0.0.1\nInterface-Name: " + dev + "\n";
}

TEST_F(Stations, LogoutStopsAtTheFirstFailure) {
  ::mkdir((root_ / "/tmp/admitd").c_str(), 0755);
  ::mkdir((root_ / "/tmp/admitd/clients").c_str(), 0755);
  const char *macs[] = {"02:00:00:00:0A:01", "02:00:00:00:0A:02", "02:00:00:00:0A:03", "02:00:00:00:0A:04"};
  for (int i = 0; i < 4; ++i) {
    // Only client1 belongs to alice; the other three are bob's. The number that ends the file name
    // is also the index into macs.
    root_.write("/tmp/admitd/clients/client" + std::to_string(i), client(i == 1 ? "alice" : "bob", macs[i], "eth1"));
  }
  // Every station is answered with 10 except the one of client2, which is refused with 11.
  Standin daemon(root_, std::string("default status 10\n") + macs[2] + " status 11\n", {"eth1"});
  harness::RunResult r = authctl({"logout", "-t", "5"});
  EXPECT_EQ(r.status, 11) << r.err;
  // The files are walked in the order the directory lists them; every client
  // up to the refused one is logged out, and those after it are left alone.
  std::vector<std::string> expected;
  for (const std::string &name : listing(root_ / "/tmp/admitd/clients")) {
    int i = name.back() - '0';
    expected.push_back(std::string("mac=") + macs[i]);
    // The refused client is added before the loop ends, because its request was sent too. If the
    // directory lists client3, client2, client0, client1, two requests are expected, for macs[3]
    // and macs[2].
    if (i == 2) break;
  }
  std::vector<std::string> req = daemon.requests();
  ASSERT_EQ(req.size(), expected.size());
  for (size_t i = 0; i < req.size(); ++i) {
    EXPECT_NE(req[i].find("logout id="), std::string::npos);
    EXPECT_NE(req[i].find(expected[i]), std::string::npos) << req[i];
  }

  // These runs need the client files to be still in place after the first logout. Both user and
  // username select alice's client1, and the MAC typed with dashes and small letters has to match
  // client3, whose file spells it with colons and capitals.
  harness::RunResult user = authctl({"logout", "user", "alice"});
  EXPECT_EQ(user.status, 10);
  harness::RunResult username = authctl({"logout", "username", "alice"});
  EXPECT_EQ(username.status, 10);
  harness::RunResult mac = authctl({"logout", "mac", "02-00-00-00-0a-04"});
  EXPECT_EQ(mac.status, 10);
  req = daemon.requests();
  // The log goes on growing, so the three new requests sit behind the expected.size() entries of
  // the first run.
  ASSERT_EQ(req.size(), expected.size() + 3);
  EXPECT_NE(req[expected.size()].find(macs[1]), std::string::npos);
  EXPECT_NE(req[expected.size() + 1].find(macs[1]), std::string::npos);
  EXPECT_NE(req[expected.size() + 2].find(macs[3]), std::string::npos);

  // Unlike login, logout with -n ends in 10, and the number of requests stays the same. A filter
  // that selects no client gives 255.
  harness::RunResult dry = authctl({"logout", "-n"});
  EXPECT_EQ(dry.status, 10);
  EXPECT_EQ(daemon.requests().size(), req.size());
  harness::RunResult none = authctl({"logout", "user", "nobody"});
  EXPECT_EQ(none.status, 255);
}

TEST_F(Stations, ThreeHundredForwardingEntriesAreAllFound) {
  std::string batch;
  std::vector<std::string> macs;
  for (int i = 0; i < 300; ++i) {
    // 17 characters of address and the terminating NUL.
    char mac[18];
    // The index is spread over the last two bytes to keep all 300 addresses distinct: 299 becomes
    // 01:2B. Odd indices go to ath1 and even ones to ath0, so a lookup that returned a
    // neighbouring entry would show the wrong port.
    std::snprintf(mac, sizeof mac, "02:10:00:00:%02X:%02X", i / 256, i % 256);
    macs.push_back(mac);
    batch += std::string("fdb add ") + mac + " dev " + (i % 2 ? "ath1" : "ath0") + " master static\n";
  }
  std::string file = root_ / "/tmp/fdb.batch";
  harness::write_file(file, batch);
  bridge({"-batch", file});
  // bridge_port is called in this process and not through the tool, so the test itself has to be
  // inside the namespace.
  harness::NetNamespace::Entered inside(*ns_);
  for (int i = 0; i < 300; ++i) {
    std::string port;
    ASSERT_EQ(authctl::bridge_port("br0", macs[i], &port), authctl::PortLookup::kFound) << macs[i];
    EXPECT_EQ(port, i % 2 ? "ath1" : "ath0") << macs[i];
  }
  // Starts non-empty to show that a failed lookup clears the port and does not leave an old name
  // behind.
  std::string port = "x";
  EXPECT_EQ(authctl::bridge_port("br0", "02:99:00:00:00:01", &port), authctl::PortLookup::kNotFound);
  EXPECT_EQ(port, "");
  // An existing interface that is no bridge and a name that does not exist give the same result,
  // which is kept apart from a MAC unknown to a real bridge.
  EXPECT_EQ(authctl::bridge_port("eth1", "02:99:00:00:00:01", &port), authctl::PortLookup::kNoBridge);
  EXPECT_EQ(authctl::bridge_port("nosuch0", "02:99:00:00:00:01", &port), authctl::PortLookup::kNoBridge);
}

}  // namespace
