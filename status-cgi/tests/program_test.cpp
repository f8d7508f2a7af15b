// statcgi against a staged root: run directly with a CGI environment and in
// shell mode, and served by Debian's lighttpd inside a network namespace,
// asked with curl; XML pages are checked with xmllint.
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness/harness.h"

namespace {

using harness::StagedRoot;

// Runs the installed CGI program against a staged device root and compares what it prints.
// FrontTest starts it with a hand-made CGI environment to check refusals and headers; PagesTest
// starts it in shell mode inside a network namespace to check page contents; ServedTest adds a web
// server to that set-up and sends requests with curl. Tests shape the device by writing files
// below the root before asking for a page, and session files are dated by the same monotonic clock
// the program is measured against.
long mono_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

bool wait_until(const std::function<bool()> &pred, int ms = 20000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The condition is tested before the deadline, so it is tried at least once, and a timeout is
  // reported as false rather than as a test failure.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

long mtime_of(const std::string &path) {
  struct stat st {};
  // A file that cannot be read yields -1, which fails a later comparison with a start time.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_mtime) : -1;
}

// A session file of the login side, last used `age` seconds ago on the
// monotonic clock.
void make_session(const StagedRoot &root, const std::string &name, long age) {
  harness::run({"/bin/mkdir", "-p", root / "/tmp/sessions"});
  std::string path = root / ("/tmp/sessions/" + name);
  harness::write_file(path, "user=admin\n");
  // Both access and modification time are set. A negative age dates the file ahead: -1000 gives a
  // time 1000 seconds from now.
  timespec t[2] = {{mono_now() - age, 0}, {mono_now() - age, 0}};
  // A failed ASSERT returns from this helper only; the calling test carries on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

std::unique_ptr<StagedRoot> installed_root() {
  harness::StageOptions opts;
  opts.install = true;
  auto root = std::make_unique<StagedRoot>(opts);
  // The spec names wifi0 as the master of radio 1 and leaves out min-txpower, allowed-modulations
  // and ieee-band, so the radio page has to show its fallbacks for those three.
  root->write("/etc/product",
              "product.name=XS5 Outdoor\nradio.1.master=wifi0\nradio.1.antenna-gain=16\n"
              "radio.1.txpower-offset=2\n");
  root->write("/tmp/system.cfg", "snmpd.name=tower-7\nsnmpd.location=hill\n");
  return root;
}

std::string cgi_program(const StagedRoot &root) { return root / "/usr/www/cgi-bin/statcgi"; }

harness::RunResult run_cgi(const StagedRoot &root, const std::map<std::string, std::string> &env,
                           const std::vector<std::string> &unset = {}) {
  harness::RunOptions opts;
  opts.root = &root;
  opts.env = env;
  opts.unset_env = unset;
  // CGI variables the caller did not set are removed, so values in the environment of the test run
  // cannot change the result.
  for (const char *v : {"GATEWAY_INTERFACE", "REQUEST_METHOD", "QUERY_STRING", "HTTP_COOKIE", "CONTENT_TYPE",
                        "CONTENT_LENGTH"}) {
    if (env.count(v) == 0) opts.unset_env.push_back(v);
  }
  return harness::run({cgi_program(root)}, opts);
}

harness::RunResult run_shell(const StagedRoot &root, const std::vector<std::string> &args, const std::string &netns = "") {
  harness::RunOptions opts;
  opts.root = &root;
  opts.netns = netns;
  // Without GATEWAY_INTERFACE the program takes its query from the arguments and prints no HTTP
  // headers; this is the shell mode.
  opts.unset_env = {"GATEWAY_INTERFACE"};
  std::vector<std::string> argv{cgi_program(root)};
  argv.insert(argv.end(), args.begin(), args.end());
  return harness::run(argv, opts);
}

bool well_formed(const std::string &xml, std::string *why) {
  harness::RunOptions opts;
  opts.input = xml;
  // The document goes in on standard input. Only well-formedness is checked, not a schema, and why
  // is overwritten on success too.
  harness::RunResult r = harness::run({"/usr/bin/xmllint", "--noout", "-"}, opts);
  *why = r.err;
  return r.exited && r.status == 0;
}

std::string error_reply(int code, const std::string &message) {
  // The message brings its own full stop and is used twice: "Not Found." gives the status line
  // "404 Not Found." and the body "Not Found. Aborted."
  return "Status: " + std::to_string(code) + " " + message + "\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n" +
         message + " Aborted.\n";
}

// The header block expected before each served page, blank line included, so that a body can be
// appended and the whole output compared.
const std::string kHeaders = "Cache-Control: max-age=0, must-revalidate\r\nContent-Type: text/plain\r\n\r\n";

// ---------------------------------------------------------------- the front

struct FrontCase {
  const char *name;
  std::map<std::string, std::string> env;  // on top of a valid GET
  std::vector<std::string> unset;
  int code;  // 0: served
  const char *message;
};

class FrontTest : public ::testing::TestWithParam<FrontCase> {};

TEST_P(FrontTest, ReplyByteForByte) {
  const FrontCase &c = GetParam();
  // One root serves all rows of the table, since installing it per row would only repeat work; the
  // session files are therefore dated afresh below on each run.
  static std::unique_ptr<StagedRoot> root = installed_root();
  // With the limit of 3600 seconds, 100 is accepted, 4000 is too old, and -1000 lies in the future
  // and is refused.
  make_session(*root, "SESSION-ok", 100);
  make_session(*root, "SESSION-stale", 4000);
  make_session(*root, "SESSION-ahead", -1000);
  // A directory under a session's name, for the row that demands a regular file.
  harness::run({"/bin/mkdir", "-p", *root / "/tmp/sessions/SESSION-dir"});
  std::map<std::string, std::string> env{{"GATEWAY_INTERFACE", "CGI/1.1"},
                                         {"REQUEST_METHOD", "GET"},
                                         {"QUERY_STRING", "page=nosuch"},
                                         {"HTTP_COOKIE", "SESSION=ok"}};
  // A row's values replace the valid ones first and its unset names are erased afterwards, so
  // unset wins. run_cgi then removes the erased names from the child's environment as well.
  for (const auto &[k, v] : c.env) env[k] = v;
  for (const auto &k : c.unset) env.erase(k);
  harness::RunResult r = run_cgi(*root, env);
  ASSERT_TRUE(r.exited) << r.err;
  if (c.code == 0) {
    EXPECT_EQ(r.status, 0);
    // An unknown page still counts as served: the default page names it and the exit status is 0,
    // which lets one query stand for "passed the front".
    EXPECT_EQ(r.out, kHeaders + "'nosuch' not implemented yet.\n");
  } else {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, error_reply(c.code, c.message));
  }
}

// Each refused row departs from the valid request in one respect, so the code it expects points at
// one check. The 5000-character token is longer than a file name or path can be and must end in a
// plain 401.
const FrontCase kFronts[] = {
    {"served", {}, {}, 0, ""},
    {"wrong_gateway", {{"GATEWAY_INTERFACE", "CGI/1.0"}}, {}, 500, "Internal Server Error."},
    {"post", {{"REQUEST_METHOD", "POST"}}, {}, 405, "Method Not Allowed."},
    {"get_with_body", {{"CONTENT_LENGTH", "12"}}, {}, 405, "Method Not Allowed."},
    {"get_with_type", {{"CONTENT_TYPE", "text/plain"}}, {}, 405, "Method Not Allowed."},
    {"length_zero_is_no_body", {{"CONTENT_LENGTH", "0"}}, {}, 0, ""},
    {"length_not_a_number", {{"CONTENT_LENGTH", "x"}}, {}, 405, "Method Not Allowed."},
    {"empty_query", {{"QUERY_STRING", ""}}, {}, 404, "Not Found."},
    {"no_query", {}, {"QUERY_STRING"}, 404, "Not Found."},
    {"no_cookie", {}, {"HTTP_COOKIE"}, 401, "Not authorized."},
    {"language_piece_first", {{"HTTP_COOKIE", "lang=de; SESSION=ok"}}, {}, 0, ""},
    {"no_session_piece", {{"HTTP_COOKIE", "lang=de"}}, {}, 401, "Not authorized."},
    {"unknown_session", {{"HTTP_COOKIE", "SESSION=nosuch"}}, {}, 401, "Not authorized."},
    {"stale_session", {{"HTTP_COOKIE", "SESSION=stale"}}, {}, 401, "Not authorized."},
    {"session_dated_ahead", {{"HTTP_COOKIE", "SESSION=ahead"}}, {}, 401, "Not authorized."},
    {"session_not_a_file", {{"HTTP_COOKIE", "SESSION=dir"}}, {}, 401, "Not authorized."},
    {"slash_in_token", {{"HTTP_COOKIE", "SESSION=../x"}}, {}, 401, "Not authorized."},
    {"overlong_token", {{"HTTP_COOKIE", "SESSION=" + std::string(5000, 'a')}}, {}, 401, "Not authorized."},
};

INSTANTIATE_TEST_SUITE_P(Front, FrontTest, ::testing::ValuesIn(kFronts),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Session, UseTouchesTheFileAndSlashTouchesNothing) {
  auto root = installed_root();
  // At 3000 seconds the session is old but still inside the limit, so the request is served and
  // the new time is easy to tell from the old one.
  make_session(*root, "SESSIONX-1", 3000);
  // A token holding '/' must not reach the file system: a valid file where
  // the cut name would lead stays as it is.
  harness::run({"/bin/mkdir", "-p", *root / "/tmp/sessions/SESSION-.."});
  // The file lies in a real directory called "SESSION-..", so the token "SESSION-../x" would name
  // an existing, fresh session if it were used as a path.
  make_session(*root, "SESSION-../x", 100);
  long before_x = mtime_of(*root / "/tmp/sessions/SESSION-../x");
  long start = mono_now();
  std::map<std::string, std::string> env{{"GATEWAY_INTERFACE", "CGI/1.1"},
                                         {"REQUEST_METHOD", "GET"},
                                         {"QUERY_STRING", "page=product"},
                                         {"HTTP_COOKIE", "SESSIONX=1"}};
  harness::RunResult r = run_cgi(*root, env);
  EXPECT_EQ(r.status, 0);
  // The product page is the product file copied byte for byte after the headers.
  EXPECT_EQ(r.out, kHeaders + root->read("/etc/product"));
  long touched = mtime_of(*root / "/tmp/sessions/SESSIONX-1");
  // The new time must fall between the start of the test and now on the monotonic clock; a
  // wall-clock stamp would exceed the upper bound.
  EXPECT_GE(touched, start);
  EXPECT_LE(touched, mono_now());
  env["HTTP_COOKIE"] = "SESSION=../x";
  EXPECT_EQ(run_cgi(*root, env).status, 1);
  // An unchanged time shows that the refused token was not used to touch the file.
  EXPECT_EQ(mtime_of(*root / "/tmp/sessions/SESSION-../x"), before_x);
}

// ---------------------------------------------------------------- the pages

// The device's links in a namespace of the test: eth0 and ath0 veths, the
// bridges with addresses.
class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NETNS();
    root_ = installed_root();
    ns_ = std::make_unique<harness::NetNamespace>();
    ns_->veth("eth0", "eth0peer");
    ns_->veth("ath0", "ath0peer");
    ns_->bridge("br0");
    ns_->address("br0", "192.168.77.1/24");
    ns_->bridge("br1");
    ns_->address("br1", "10.77.0.1/24");
    // ath0's flags are the veth's own here.
    std::string state = root_->read("/sim/radio/state");
    // The line has to be present in the simulated state: erase throws when find returns npos, so a
    // changed fixture shows up here at once.
    state.erase(state.find("ath0.ifflags=0x1043\n"), std::strlen("ath0.ifflags=0x1043\n"));
    root_->write("/sim/radio/state", state);
  }
  std::string page(const std::string &query) {
    // The whole query is passed as a single argument, with no shell between, so '&', ';' and '$'
    // reach the program as written.
    harness::RunResult r = run_shell(*root_, {query}, ns_->name());
    EXPECT_TRUE(r.exited && r.status == 0) << r.err;
    return r.out;
  }
  // The text of the first item with the tag.
  static std::string item(const std::string &doc, const std::string &tag) {
    // Matches the bare tag only, without attributes, and takes the first one in the document. On
    // the ptp page, for example, "ip" yields the peer's address because that element comes before
    // the local one.
    std::string open = "<" + tag + ">";
    size_t a = doc.find(open);
    // A visible marker keeps a missing element apart from an empty one.
    if (a == std::string::npos) return "(missing)";
    size_t b = doc.find("</" + tag + ">", a);
    return doc.substr(a + open.size(), b - a - open.size());
  }
  std::unique_ptr<StagedRoot> root_;
  std::unique_ptr<harness::NetNamespace> ns_;
};

TEST_F(PagesTest, ShellModeAllstats) {
  harness::RunResult r = run_shell(*root_, {}, ns_->name());
  ASSERT_EQ(r.status, 0) << r.err;
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  ASSERT_EQ(r.out.rfind("//--- allstats ---//\n<allstats>\n<netstats>\n", 0), 0u) << r.out.substr(0, 200);
  // The banner line is not XML, so it is cut off before xmllint sees the document.
  std::string doc = r.out.substr(std::strlen("//--- allstats ---//\n"));
  std::string why;
  EXPECT_TRUE(well_formed(doc, &why)) << why;
  // Each section must start after the one before it. Zero works as the start because "<allstats>"
  // precedes the first section.
  size_t last = 0;
  for (const char *part : {"<netstats>", "<status>", "<dhcpLeases>", "<radiostats>", "<ethstats>", "<vexlink>", "<ptp>",
                           "</allstats>"}) {
    size_t at = doc.find(part);
    ASSERT_NE(at, std::string::npos) << part;
    EXPECT_GT(at, last) << part;
    last = at;
  }
}

TEST_F(PagesTest, RadiostatsAndItsLimits) {
  // An interface that is not a radio gives an empty list, not an error.
  EXPECT_EQ(page("page=radiostats&devname=eth0"), "<radiostats>\n</radiostats>\n");
  std::string doc = page("page=radiostats&devname=ath0");
  EXPECT_EQ(item(doc, "name"), "ath0");
  EXPECT_EQ(item(doc, "ieeeMode"), "IEEE 802.11a");
  EXPECT_EQ(item(doc, "essid"), "device-link");
  EXPECT_EQ(item(doc, "channelFreq"), "5180000000.000000");
  EXPECT_EQ(item(doc, "signalLevel"), "-56");
  // 16 comes from radio.1 in the product file, reached through ath0's parent wifi0; the missing
  // min-txpower reads "N/A" rather than 0.
  EXPECT_EQ(item(doc, "antennaGain"), "16");
  EXPECT_EQ(item(doc, "minTxPower"), "N/A");
  EXPECT_EQ(item(doc, "modulations"), "OFDM");
  EXPECT_EQ(item(doc, "ieeeBand"), "5GHz");
  EXPECT_EQ(item(doc, "run"), "86400000");
  // The file is replaced whole, so the antenna gain disappears while a minimum power and a band
  // appear; the band from the spec must override the built-in "5GHz".
  root_->write("/etc/product", "radio.1.master=wifi0\nradio.1.min-txpower=3\nradio.1.ieee-band=2.4GHz\n");
  doc = page("page=radiostats");
  EXPECT_EQ(item(doc, "minTxPower"), "3");
  EXPECT_EQ(item(doc, "ieeeBand"), "2.4GHz");
  // Without devname the page picks the interfaces itself, and the wired one must stay out.
  EXPECT_EQ(doc.find("<name>eth0</name>"), std::string::npos);
}

TEST_F(PagesTest, LeasesStatusAndVexlink) {
  std::string record(24, '\0');
  record[0] = 0x00;
  record[1] = 0x15;
  record[2] = 0x6d;
  record[5] = 0x01;
  record[16] = static_cast<char>(192);
  record[17] = static_cast<char>(168);
  record[18] = 1;
  record[19] = 100;
  // Bytes 20 to 23 hold the remaining time in network order: 0x1c20 is 7168 + 32 = 7200.
  record[22] = 0x1c;
  record[23] = 0x20;  // 7200 s
  // Two complete 24-byte records and 7 bytes of a third; the incomplete one must not appear.
  root_->write("/etc/persistent/dhcpd.leases.br0", record + record + "partial");
  std::string doc = page("page=dhcpleases");
  EXPECT_EQ(doc,
            "<dhcpLeases>\n"
            " <lease>\n  <hwaddr>00:15:6D:00:00:01</hwaddr>\n  <ip>192.168.1.100</ip>\n  <remainingTime>7200</remainingTime>\n"
            "  <file>/etc/persistent/dhcpd.leases.br0</file>\n </lease>\n"
            " <lease>\n  <hwaddr>00:15:6D:00:00:01</hwaddr>\n  <ip>192.168.1.100</ip>\n  <remainingTime>7200</remainingTime>\n"
            "  <file>/etc/persistent/dhcpd.leases.br0</file>\n </lease>\n"
            "</dhcpLeases>\n");
  harness::run({"/bin/rm", "-rf", *root_ / "/etc/persistent"});
  // With the lease directory gone the page is empty, without even the outer element.
  EXPECT_EQ(page("page=dhcpleases"), "");

  root_->write("/proc/cpuinfo", "Processor\t: ARMv5 rev 1 (v5l)\nBogoMIPS : 300\n");
  root_->write("/proc/uptime", "12345.67 100.00\n");
  root_->write("/proc/loadavg", "0.42 0.30 0.20 1/45 812\n");
  root_->write("/proc/meminfo", "MemTotal:      29404 kB\nMemFree:        1234 kB\n");
  harness::run({"/bin/mkdir", "-p", *root_ / "/tmp/www/active"});
  // The title holds characters that XML reserves, so the status page has to escape them; item
  // returns the text undecoded, which is why the escapes are expected below.
  root_->write("/tmp/www/active/version.txt", "title=Sky & <Sea>\nversion=2.1\n");
  doc = page("page=status");
  std::string why;
  EXPECT_TRUE(well_formed(doc, &why)) << why;
  EXPECT_EQ(item(doc, "productName"), "XS5 Outdoor");
  EXPECT_EQ(item(doc, "firmwareVersion"), "XS.ar7240.v1.0.0.2612.261221.1200");
  EXPECT_EQ(item(doc, "hwRevision"), "ARMv5 rev 1 (v5l)");
  EXPECT_EQ(item(doc, "uptime"), "12345.67");
  EXPECT_EQ(item(doc, "activeSkin"), "Sky &amp; &lt;Sea&gt;");
  EXPECT_EQ(item(doc, "activeSkinVersion"), "2.1");
  // Only the first three fields of loadavg are shown, on three lines within one element.
  EXPECT_EQ(item(doc, "loadAverage"), "1 min:  0.42\n5 min:  0.30\n15 min: 0.20");
  EXPECT_EQ(item(doc, "totalMemory"), "29404");
  EXPECT_EQ(item(doc, "freeMemory"), "1234");
  EXPECT_EQ(item(doc, "lumendPresent"), "false");
  // The file's existence is the flag; its content is empty.
  root_->write("/var/run/lumend_present", "");
  EXPECT_EQ(item(page("page=status"), "lumendPresent"), "true");

  doc = page("page=vexlink");
  EXPECT_NE(doc.find("  <local name=\"tx ack\" value=\"1150\" />\n  <remote name=\"tx ack\" value=\"1149\" />\n"),
            std::string::npos);
  ::unlink((*root_ / "/proc/net/madwifi/ath0/vx_remote_stats").c_str());
  // Once the remote counters cannot be read, the local ones are dropped too and only the state
  // block with zeros is left.
  EXPECT_EQ(page("page=vexlink"),
            "<vexlink>\n <state>\n  <datarate>0</datarate>\n  <ackrate>0</ackrate>\n  <txqlenmax>0</txqlenmax>\n"
            "  <ffmaxlen>0</ffmaxlen>\n  <maxaggregation>0</maxaggregation>\n </state>\n</vexlink>\n");
}

TEST_F(PagesTest, EthstatsOfTheVeth) {
  std::string doc = page("page=ethstats");
  // The veth driver reports a fixed speed of 10000 and full duplex, so these values do not depend
  // on the host's hardware.
  EXPECT_NE(doc.find(" <interface>\n  <name>eth0</name>\n  <speed>10000</speed>\n  <duplex>full</duplex>\n"
                     "  <link>yes</link>\n </interface>\n"),
            std::string::npos)
      << doc;
  EXPECT_EQ(doc.find("<name>lo</name>"), std::string::npos);
}

TEST_F(PagesTest, ChannelsReachThePlannerAsArguments) {
  root_->add_standin("/sbin/chanplan");
  page("page=channels&cc=US&band=2.4G");
  // The country holds blanks, quotes and substitutions of shell syntax. It has to arrive as one
  // unchanged argument, which shows that no shell interprets it.
  page("page=channels&cc=A B;$(touch x)`id`&modulation=CCK&devname=ath0");
  page("page=channels&devname=../ath0");
  page("page=channels&devname=eth0");  // no parent radio
  // Four requests lead to exactly two calls: a device name with a path in it and one without a
  // parent radio start nothing. The first call also shows OFDM filled in, the second the band 5G.
  EXPECT_EQ(root_->calls("chanplan"),
            (std::vector<std::vector<std::string>>{
                {"chanplan", "-x", "-i", "wifi0", "-c", "US", "-m", "OFDM", "-b", "2.4G"},
                {"chanplan", "-x", "-i", "wifi0", "-c", "A B;$(touch x)`id`", "-m", "CCK", "-b", "5G"}}));
}

TEST_F(PagesTest, CountriesAndChannelsOfTheRealPlanner) {
  harness::RunOptions opts;
  opts.root = root_.get();
  harness::RunResult direct = harness::run({*root_ / "/sbin/chanplan", "-l"}, opts);
  ASSERT_EQ(direct.status, 0) << direct.err;
  // The planner's own output is the reference, so the page must pass it through unaltered.
  EXPECT_EQ(page("page=countries"), direct.out);
  std::string doc = page("page=channels&cc=840");
  std::string why;
  EXPECT_FALSE(doc.empty());
  EXPECT_TRUE(well_formed(doc, &why)) << why << doc;
}

TEST_F(PagesTest, PtpPeerAndInjection) {
  // The location has quotes inside its outer quotes. Only the outer pair is removed, and the inner
  // pair comes out as &quot; below.
  root_->write("/tmp/system.cfg",
               "snmpd.name=tower-7\nsnmpd.location=\"R&D <lab> \"x\"\"\ndevice.coords.longitude=24.1\n"
               "device.coords.latitude=56.9\n");
  // The appended essid is the one the radio page must show, made of characters that need escaping.
  root_->write("/sim/radio/state", root_->read("/sim/radio/state") + "ath0.essid=<&'\n");
  root_->write("/var/record/peerexec.out",
               "br1       Link encap:Ethernet  HWaddr 00:15:6D:00:00:03\n"
               "          inet addr:192.168.1.20  Bcast:192.168.1.255\n");
  std::string doc = page("page=ptp");
  std::string why;
  EXPECT_TRUE(well_formed(doc, &why)) << why << doc;
  EXPECT_EQ(item(doc, "location"), "R&amp;D &lt;lab&gt; &quot;x&quot;");
  EXPECT_EQ(item(doc, "ip"), "N/A");  // the peer's: the listing is not there yet
  // The local address is taken from br1, not from br0, which has 192.168.77.1.
  EXPECT_NE(doc.find(" <local>\n  <ip>10.77.0.1</ip>\n"), std::string::npos) << doc;
  // The first request started the fetch in the background, so the test waits for the listing
  // before it asks again.
  ASSERT_TRUE(wait_until([&] { return root_->has("/tmp/ptp/peer.ifconfig"); }));
  EXPECT_EQ(item(page("page=ptp"), "ip"), "192.168.1.20");
  // Only the first call is compared, as two ptp requests have been made by now.
  EXPECT_EQ(root_->calls("peerexec").front(), (std::vector<std::string>{"peerexec", "ifconfig"}));
  doc = page("page=radiostats");
  EXPECT_TRUE(well_formed(doc, &why)) << why << doc;
  EXPECT_EQ(item(doc, "essid"), "&lt;&amp;&apos;");
  doc = page("page=allstats");
  EXPECT_TRUE(well_formed(doc, &why)) << why;
}

TEST_F(PagesTest, GraphsAreRrdtoolsOwnFetchOutput) {
  // The real rrdtool of the host is linked into the root, so the page and the reference use the
  // same program.
  ASSERT_EQ(::symlink("/usr/bin/rrdtool", (*root_ / "/sbin/rrdtool").c_str()), 0);
  harness::run({"/bin/mkdir", "-p", *root_ / "/var/run/rrd"});
  for (const char *name : {"stats_average.rrd", "stats_last.rrd"}) {
    std::string file = *root_ / (std::string("/var/run/rrd/") + name);
    // Both databases get an AVERAGE and a LAST archive with a one-hour step and no samples; fetch
    // still prints rows for them.
    harness::RunResult r = harness::run({"/usr/bin/rrdtool", "create", file, "--step", "3600", "DS:rx:GAUGE:7200:0:U",
                                         "RRA:AVERAGE:0.5:1:48", "RRA:LAST:0.5:1:48"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Builds the expected body from ten fetches, two databases by five periods, in the order in
  // which the page must print them.
  auto reference = [&] {
    std::string out;
    for (const auto &[name, cf] : {std::pair{"stats_average.rrd", "AVERAGE"}, std::pair{"stats_last.rrd", "LAST"}}) {
      for (const char *period : {"-1h", "-1d", "-1w", "-1m", "-1y"}) {
        out += harness::run({"/usr/bin/rrdtool", "fetch", *root_ / (std::string("/var/run/rrd/") + name), cf, "-s", period})
                   .out;
      }
    }
    return out;
  };
  // Fetch output depends on the current time and may shift when an hour turns, so the reference is
  // taken on both sides of the page and either one may match.
  std::string before = reference();
  std::string doc = page("page=graphs");
  std::string after = reference();
  ASSERT_EQ(doc.rfind("# systemClock: ", 0), 0u);
  // The first line carries the clock and cannot be predicted; it is cut off before the comparison.
  std::string body = doc.substr(doc.find('\n') + 1);
  EXPECT_TRUE(body == before || body == after) << body.substr(0, 300);
  EXPECT_FALSE(body.empty());
}

// ---------------------------------------------------------------- lighttpd

// Debian's lighttpd in the test's namespace, running the installed CGI.
class ServedTest : public PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    // An early return in the base set-up leaves only that function, so a null root_ is the sign
    // that there is nothing to serve.
    if (root_ == nullptr) return;
    conf_ = *root_ / "/var/lighttpd.conf";
    const std::string dir = root_->path();
    // The empty interpreter in cgi.assign makes the server execute statcgi directly. The added
    // environment carries the staged root and its library directory to the CGI, which inherits
    // nothing else from the test's run options.
    harness::write_file(conf_,
                        "server.document-root = \"" + dir + "/usr/www\"\n"
                        "server.bind = \"127.0.0.1\"\n"
                        "server.port = 8080\n"
                        "server.errorlog = \"" + dir + "/var/log/lighttpd.log\"\n"
                        "server.modules = (\"mod_setenv\", \"mod_cgi\")\n"
                        "cgi.assign = (\"/statcgi\" => \"\")\n"
                        "setenv.add-environment = (\"DEVICE_ROOT\" => \"" + dir + "\", \"LD_LIBRARY_PATH\" => \"" +
                            dir + "/usr/lib\")\n");
    pid_ = ::fork();
    // The child makes itself leader of a new process group, so that TearDown can signal the server
    // and its CGI processes together.
    if (pid_ == 0) {
      ::setpgid(0, 0);
      // The child joins the namespace before exec, since the server must bind port 8080 on that
      // namespace's loopback. Exit codes 126 and 127 tell a failed join from a failed exec.
      int fd = ::open(("/run/netns/" + ns_->name()).c_str(), O_RDONLY);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(126);
      ::execl("/usr/sbin/lighttpd", "lighttpd", "-D", "-f", conf_.c_str(), static_cast<char *>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(pid_, 0);
    // Any HTTP answer will do, as curl without --fail exits with 0 even for a 404. On a timeout
    // the server's log is printed.
    ASSERT_TRUE(wait_until([&] { return curl({"-o", "/dev/null", "http://127.0.0.1:8080/"}).exited &&
                                        curl({"-o", "/dev/null", "http://127.0.0.1:8080/"}).status == 0; }))
        << harness::read_file(*root_ / "/var/log/lighttpd.log");
    // Matches the cookie that get sends by default.
    make_session(*root_, "SESSION-t0k3n", 10);
  }
  void TearDown() override {
    if (root_ != nullptr) root_->write("/tmp/go", "");  // a waiting peerexec ends
    // The guard matters when the set-up stopped before the fork: negating the initial -1 would aim
    // the signal at process 1.
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  harness::RunResult curl(const std::vector<std::string> &args) {
    std::vector<std::string> argv{"/usr/bin/curl", "-sS", "--max-time", "30"};
    argv.insert(argv.end(), args.begin(), args.end());
    harness::RunOptions opts;
    // The server listens on the loopback address of the namespace, which cannot be reached from
    // outside it.
    opts.netns = ns_->name();
    // Longer than curl's own 30 seconds, so that curl can report a timeout itself before the
    // harness ends it.
    opts.timeout_ms = 40000;
    return harness::run(argv, opts);
  }
  // Status code, headers and body of a request.
  struct Reply {
    int code = 0;
    std::string headers;
    std::string body;
  };
  // The session cookie is sent by default; a caller passing its own list must repeat it, and an
  // empty list sends none.
  Reply get(const std::string &query, const std::vector<std::string> &extra = {"-H", "Cookie: SESSION=t0k3n"}) {
    std::vector<std::string> args{"-i"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("http://127.0.0.1:8080/cgi-bin/statcgi" + (query.empty() ? "" : "?" + query));
    harness::RunResult r = curl(args);
    Reply reply;
    // The first blank line parts headers from body. If there is none, the whole output counts as
    // headers and the body is empty.
    size_t split = r.out.find("\r\n\r\n");
    reply.headers = r.out.substr(0, split);
    reply.body = split == std::string::npos ? "" : r.out.substr(split + 4);
    // "HTTP/1.1 405 Method Not Allowed" gives 405; the code stays 0 when no status line came back.
    std::sscanf(r.out.c_str(), "HTTP/%*s %d", &reply.code);
    return reply;
  }
  std::string conf_;
  pid_t pid_ = -1;
};

TEST_F(ServedTest, RefusalsAndHeaders) {
  Reply post = get("page=status", {"-H", "Cookie: SESSION=t0k3n", "-X", "POST", "--data", "a=1"});
  EXPECT_EQ(post.code, 405);
  EXPECT_EQ(post.body, "Method Not Allowed. Aborted.\n");
  // lighttpd itself turns a GET with a body away; the CGI's own answer to
  // one is in the front's table.
  Reply body = get("page=status", {"-H", "Cookie: SESSION=t0k3n", "-X", "GET", "--data", "a=1"});
  EXPECT_TRUE(body.code == 400 || body.code == 405) << body.code;
  EXPECT_EQ(get("").code, 404);
  // The empty list drops the cookie, and a wrong token gets the same 401 as a missing one.
  EXPECT_EQ(get("page=status", {}).code, 401);
  EXPECT_EQ(get("page=status", {"-H", "Cookie: SESSION=wrong"}).code, 401);
  Reply ok = get("page=status");
  EXPECT_EQ(ok.code, 200);
  EXPECT_NE(ok.headers.find("Cache-Control: max-age=0, must-revalidate"), std::string::npos) << ok.headers;
  EXPECT_NE(ok.headers.find("Content-Type: text/plain"), std::string::npos);
  EXPECT_EQ(ok.body.rfind("<status>\n", 0), 0u) << ok.body;
  Reply unknown = get("page=nosuch");
  EXPECT_EQ(unknown.code, 200);
  EXPECT_EQ(unknown.body, "'nosuch' not implemented yet.\n");
}

TEST_F(ServedTest, EveryXmlPageIsWellFormed) {
  // Names, location and essid are filled with markup characters, so a page that forgets to escape
  // one of them fails to parse.
  root_->write("/tmp/system.cfg", "snmpd.name=<n>\nsnmpd.location=\"R&D <lab> \"x\"\"\n");
  root_->write("/sim/radio/state", root_->read("/sim/radio/state") + "ath0.essid=<&'\n");
  for (const char *page : {"netstats", "radiostats", "dhcpleases", "status", "allstats", "ethstats", "vexlink", "ptp"}) {
    Reply r = get(std::string("page=") + page);
    ASSERT_EQ(r.code, 200) << page;
    std::string why;
    EXPECT_TRUE(well_formed(r.body, &why)) << page << ": " << why;
  }
  Reply channels = get("page=channels&cc=840");
  std::string why;
  EXPECT_TRUE(well_formed(channels.body, &why)) << why;
}

// The peer listing is fetched beside the request: the page does not wait for
// it, and it replaces the listing whole once peerexec ends.
TEST_F(ServedTest, RefreshDoesNotHoldThePage) {
  root_->write("/tmp/ptp-old", "");
  // The script prints half of its listing and then waits for /tmp/go. A page that waited for it
  // would run into curl's time limit, and a listing written in place would already be visible half
  // done.
  root_->write("/sbin/peerexec",
               "#!/bin/sh\n"
               "echo 'br0       Link encap:Ethernet'\n"
               "echo '          inet addr:10.0.0.2  Bcast:10.0.0.255'\n"
               "while [ ! -e \"$DEVICE_ROOT/tmp/go\" ]; do sleep 0.05; done\n"
               "echo 'br1       Link encap:Ethernet'\n"
               "echo '          inet addr:192.168.1.20  Bcast:192.168.1.255'\n",
               0755);
  Reply first = get("page=ptp");
  ASSERT_EQ(first.code, 200);
  EXPECT_NE(first.body.find("</ptp>"), std::string::npos);
  // The listing's path must not exist while the script is still running, which shows that partial
  // output is kept elsewhere.
  EXPECT_FALSE(root_->has("/tmp/ptp/peer.ifconfig")) << "the page came after the listing";
  root_->write("/tmp/go", "");
  ASSERT_TRUE(wait_until([&] { return root_->has("/tmp/ptp/peer.ifconfig"); }));
  EXPECT_EQ(item(get("page=ptp").body, "ip"), "192.168.1.20");
}

}  // namespace
