// authctl run on a staged root: the command line, the statistics command over
// client-file trees, and the DHCP command over dump files.
#include <sys/stat.h>

#include "harness/harness.h"

#include <ostream>

namespace {

// Runs the tool on the given root without a network namespace, since no case here has to find a
// station in the kernel's tables.
harness::RunResult authctl(const harness::StagedRoot &root, std::vector<std::string> words) {
  words.insert(words.begin(), harness::built("authctl"));
  harness::RunOptions o;
  o.root = &root;
  return harness::run(words, o);
}

// Ends without a newline because the two places that print it differ: without any words it goes to
// standard error with two newlines, for help to standard output with one.
const char *kUsage =
    "Usage: authctl [OPTIONS] { COMMAND | help }\n\nwhere OPTIONS  := { -v | -V }\n"
    "      COMMAND  := { statistics | stats | login | logout | dhcp }";

// One command line and what it has to produce. Output is compared only as far as the expected text
// reaches, so a field left empty in the table checks nothing of that stream.
struct DispatchCase {
  const char *name;
  std::vector<std::string> words;
  int status;
  std::string out;  // expected standard output (prefix)
  std::string err;  // expected in standard error
};
void PrintTo(const DispatchCase &c, std::ostream *os) { *os << c.name; }

class Dispatch : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(Dispatch, WordsInTurn) {
  const DispatchCase &c = GetParam();
  // Each case gets a new root on which no client directory or dump file has been made, so stats
  // fails in opendir and dhcp cannot open its file.
  harness::StagedRoot root;
  harness::RunResult r = authctl(root, c.words);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << r.out;
  EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
}

// The first cases fix how words are worked through. An unknown word is reported and the next one
// tried: bogus stats goes on to stats and ends in its 255, while frob alone runs out of words and
// ends in 0. The option -V ends the run with 0 before login is looked at. A prefix such as stat is
// not taken for the command.
INSTANTIATE_TEST_SUITE_P(
    Words, Dispatch,
    ::testing::Values(
        DispatchCase{"NoWords", {}, 255, "", std::string(kUsage) + "\n\n"},
        DispatchCase{"Help", {"help"}, 255, std::string(kUsage) + "\n", ""},
        DispatchCase{"VersionBeforeLogin", {"-V", "login", "ip", "1.2.3.4"}, 0, "authctl version: 1.00\n", ""},
        DispatchCase{"InvalidThenStats", {"bogus", "stats"}, 255, "Invalid command 'bogus', try 'authctl help'\n.",
                     "opendir"},
        DispatchCase{"WordsRunOut", {"-v", "frob"}, 0, "Invalid command 'frob', try 'authctl help'\n.", ""},
        DispatchCase{"PrefixIsNoCommand", {"stat"}, 0, "Invalid command 'stat'", ""},
        DispatchCase{"IncompleteLine", {"login", "mac"}, 255, "", "Command line is not complete. Try option \"help\"\n"},
        DispatchCase{"LoginUsage", {"login"}, 255, "Usage: authctl login [OPTIONS] { PARAMS | help }\n", ""},
        DispatchCase{"LogoutHelp", {"logout", "help"}, 255, "Usage: authctl logout { FILTER | help }\n", ""},
        DispatchCase{"StatsHelp", {"stats", "help"}, 255, "Usage: authctl <stats | statistics> [ OPTIONS ]", ""},
        DispatchCase{"DhcpHelp", {"dhcp", "help"}, 255, "Usage: authctl dhcp [OPTIONS] { PARAMS | help }\n", ""},
        DispatchCase{"LoginBadWord", {"login", "frob"}, 255,
                     "Invalid parameter 'frob', try 'authctl login help' instead.\n", ""},
        DispatchCase{"LoginNegativeTimeout", {"login", "-t", "-1", "ip", "1.2.3.4"}, 255,
                     "Invalid parameter '-1', try 'authctl login help' instead.\n", ""},
        DispatchCase{"LoginHugeTimeout", {"login", "-t", "9999999999", "ip", "1.2.3.4"}, 255,
                     "Invalid parameter '9999999999'", ""},
        DispatchCase{"LoginLongInterface", {"login", "dev", "abcdefghijklmnopq", "mac", "00:11:22:33:44:55"}, 255,
                     "Invalid parameter 'abcdefghijklmnopq'", ""},
        DispatchCase{"LoginSlashInterface", {"login", "dev", "../x", "mac", "00:11:22:33:44:55"}, 255,
                     "Invalid parameter '../x'", ""},
        DispatchCase{"StatsBadWord", {"stats", "-X"}, 255,
                     "Invalid parameter '-X', try 'authctl stats help' instead.\n", ""},
        DispatchCase{"DhcpBadMac", {"dhcp", "mac", "zz"}, 255, "", "Invalid MAC address 'zz' supplied, aborted.\n"},
        DispatchCase{"DhcpBadIp", {"dhcp", "ip", "1.2.3.x"}, 255, "", "Invalid IP address '1.2.3.x' supplied, aborted.\n"},
        DispatchCase{"DhcpMissingFile", {"dhcp", "dev", "ath0"}, 255, "", "Cannot open '"},
        DispatchCase{"DhcpSlashInterface", {"dhcp", "dev", "../../etc"}, 255, "Invalid parameter '../../etc'", ""}),
    [](const ::testing::TestParamInfo<DispatchCase> &i) { return std::string(i.param.name); });

// A complete client file with fixed octet counts, which the expected rows show as 100/200 1/2/3.
// Further lines passed in extra are appended as they are and need their own newlines.
std::string client(const std::string &user, const std::string &mac, const std::string &ip, const std::string &dev,
                   const std::string &extra = "") {
  return "User-Name: " + user + "\nMAC-address: " + mac + "\nIP-address: " + ip + "\nInterface-Name: " + dev +
         "\nInput-Octets: 100\nOutput-Octets: 200\nInput-Octets-Remain: 1\nOutput-Octets-Remain: 2\n"
         "Octets-Remain: 3\n" + extra;
}

const char *kHeader = "MAC   IP   INTERFACE USERNAME   INPUT/OUTPUT   REMAINING IN/OUT/TOTAL\n";

class Stats : public ::testing::Test {
 protected:
  // mkdir creates one level at a time, so the parent has to come first.
  void SetUp() override {
    dir_ = "/tmp/admitd/clients";
    ::mkdir((root_ / "/tmp/admitd").c_str(), 0755);
    ::mkdir((root_ / dir_).c_str(), 0755);
  }
  // Writes a file below the client directory and creates the directories leading to it.
  void add(const std::string &rel, const std::string &content) {
    std::string full = root_ / (dir_ + "/" + rel);
    // The search starts behind the slash that follows the client directory, so only levels below
    // it are made: a/b/c3 creates a and then a/b. For a level that already exists mkdir fails
    // without consequence, which lets several files share a directory.
    for (size_t pos = full.find('/', (root_ / dir_).size() + 1); pos != std::string::npos; pos = full.find('/', pos + 1)) {
      ::mkdir(full.substr(0, pos).c_str(), 0755);
    }
    harness::write_file(full, content);
  }
  harness::StagedRoot root_;
  std::string dir_;
};

TEST_F(Stats, TreeToDepthTwoWithFilters) {
  add("c1", client("alice", "00:11:22:33:44:01", "10.0.0.1", "ath0"));
  add("a/c2", client("bob", "00:11:22:33:44:02", "10.0.0.2", "ath1"));
  add("a/b/c3", client("carol", "00:11:22:aa:bb:cc", "10.0.0.3", "ath0", "Foo: bar\n"));
  add("a/b/c/c4", client("dave", "00:11:22:33:44:04", "10.0.0.4", "ath0"));  // depth 3: not listed
  // With -H the heading is left out. The rows are searched for one by one because their order
  // depends on the directory walk.
  harness::RunResult all = authctl(root_, {"stats", "-H"});
  EXPECT_EQ(all.status, 0);
  EXPECT_NE(all.out.find("00:11:22:33:44:01 10.0.0.1 ath0 alice 100/200 1/2/3\n"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("bob"), std::string::npos);
  EXPECT_NE(all.out.find("carol"), std::string::npos);
  EXPECT_EQ(all.out.find("dave"), std::string::npos);
  EXPECT_EQ(all.out.find("MAC   IP"), std::string::npos);
  // An unknown key is reported on standard error and does not keep carol's row from being printed.
  EXPECT_NE(all.err.find("ignoring unknown key: 'Foo', value: 'bar'"), std::string::npos) << all.err;

  // The filter matches whatever separators are typed, but the row shows the address as the file
  // spells it, here in small letters.
  harness::RunResult mac = authctl(root_, {"statistics", "mac", "00-11-22-aa-bb-cc"});
  EXPECT_EQ(mac.status, 0);
  EXPECT_EQ(mac.out, std::string(kHeader) + "00:11:22:aa:bb:cc 10.0.0.3 ath0 carol 100/200 1/2/3\n");

  // Alice exists and so does a client on ath1, but no single file meets both conditions, so
  // nothing is selected and the result is 255.
  harness::RunResult two = authctl(root_, {"stats", "-H", "user", "alice", "dev", "ath1"});
  EXPECT_EQ(two.status, 255);
  EXPECT_EQ(two.out, "");

  harness::RunResult one = authctl(root_, {"stats", "username", "bob", "device", "ath1", "ip", "10.0.0.2"});
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(one.out, std::string(kHeader) + "00:11:22:33:44:02 10.0.0.2 ath1 bob 100/200 1/2/3\n");
}

// Two ways of finding nothing, both ending in 255. Without any client file not even the heading is
// printed; with files of which none matches, the heading stands alone.
TEST_F(Stats, HeaderOnlyAndNothing) {
  harness::RunResult none = authctl(root_, {"stats"});
  EXPECT_EQ(none.status, 255);
  EXPECT_EQ(none.out, "");
  add("c1", client("alice", "00:11:22:33:44:01", "10.0.0.1", "ath0"));
  harness::RunResult miss = authctl(root_, {"stats", "user", "zoe"});
  EXPECT_EQ(miss.status, 255);
  EXPECT_EQ(miss.out, kHeader);
}

TEST_F(Stats, FullAndHumanReadable) {
  // 90061 seconds are 86400 + 3600 + 60 + 1, hence 1 day and 01:01:01.
  add("c1", client("alice", "00:11:22:33:44:01", "10.0.0.1", "ath0", "Session-Time: 90061\n"));
  harness::RunResult r = authctl(root_, {"stats", "-F", "-R"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "User-Name: alice\nMAC-address: 00:11:22:33:44:01\nIP-address: 10.0.0.1\nInterface-Name: ath0\n"
            "Input-Octets: 100 B\nOutput-Octets: 200 B\nInput-Octets-Remain: 1 B\nOutput-Octets-Remain: 2 B\n"
            "Octets-Remain: 3 B\nSession-Time: 1 day  01:01:01\n\n");
  // Without -F the row has no column for the session time, and -R changes only how the octets are
  // written.
  harness::RunResult h = authctl(root_, {"stats", "-R", "-H"});
  EXPECT_EQ(h.out, "00:11:22:33:44:01 10.0.0.1 ath0 alice 100 B / 200 B 1 B / 2 B / 3 B\n");
}

TEST(Dhcp, EveryDumpFileOfTheDirectory) {
  harness::StagedRoot root;
  ::mkdir((root / "/tmp/admitd").c_str(), 0755);
  // Built with explicit lengths because the record contains NUL bytes. The 12 byte header holds
  // the address, the MAC and the length 0x000A; the 10 bytes after it are two sub-options of 6 and
  // 4 bytes. The literals are split because the e of eth0 would otherwise be read as a further
  // digit of the hex escape before it.
  std::string rec = std::string("\xC0\xA8\x01\x0A\x00\x11\x22\x33\x44\x55\x00\x0A", 12) +
                    std::string("\x01\x04" "eth0" "\x02\x02" "A\n", 10);
  harness::write_file(root / "/tmp/admitd/nas.ath0.suboptions.dump", rec);
  harness::write_file(root / "/tmp/admitd/nas.ath0.ctrl.dump", rec);  // another name: skipped
  // One byte short of a header: the file adds no output and no error, and the exit status stays 0.
  harness::write_file(root / "/tmp/admitd/nas.ath1.suboptions.dump", rec.substr(0, 11));
  harness::RunResult r = authctl(root, {"dhcp"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The newline inside the second sub-option is printed as a dot, so data from a dump cannot break
  // the line.
  EXPECT_EQ(r.out, "MAC:00:11:22:33:44:55 IP:192.168.1.10\n\t1: eth0\n\t2: A.\n");
  EXPECT_EQ(r.err, "");
  // A filter that matches no record is still a success here, whereas stats ends in 255 for the
  // same situation.
  harness::RunResult other = authctl(root, {"dhcp", "dev", "ath0", "mac", "00:11:22:33:44:56"});
  EXPECT_EQ(other.status, 0);
  EXPECT_EQ(other.out, "");
  // Options are accepted after the parameters too, and device is another word for dev.
  harness::RunResult ip = authctl(root, {"dhcp", "device", "ath0", "ip", "192.168.1.10", "-v"});
  EXPECT_EQ(ip.out, "MAC:00:11:22:33:44:55 IP:192.168.1.10\n\t1: eth0\n\t2: A.\n");
}

}  // namespace
