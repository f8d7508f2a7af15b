// The generated profiles read by Debian's wpa_supplicant: for each sample
// configuration the plug-in writes its profile, and wpa_supplicant is started
// on it with the wired driver on a veth link inside a network namespace. It
// must read the file, bring the interface up and still be running a few
// seconds later; its debug output shows what it took from the file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "supplicant_test_util.h"

namespace {

const char kSupplicant[] = "/usr/sbin/wpa_supplicant";

// wpa_supplicant runs this long; a file it cannot read ends it at once.
constexpr int kRunMs = 2500;

// The profile as Debian's wpa_supplicant is given it. The device's
// supplicant knows the global setting blacklist_age, which every profile
// holds; Debian's 2.10 does not know it and rejects the whole file for it.
// So that one line, and nothing else, is taken out here.
std::string without_blacklist_age(const std::string &profile) {
  std::string out;
  for (const auto &line : supplicant_test::lines(profile))
    if (line.rfind("blacklist_age=", 0) != 0) out += line + "\n";
  return out;
}

struct PeerRun {
  harness::RunResult result;
  std::string profile;  // the generated profile
};

// Runs the plug-in on the configuration and wpa_supplicant on the profile
// file it wrote for the profile name (without blacklist_age when strip).
PeerRun run_peer_on(const harness::StagedRoot &root, const std::string &config, const std::string &profile,
                    bool strip = true) {
  PeerRun pr;
  supplicant_test::Run r = supplicant_test::run_plugin(root, config);
  EXPECT_EQ(r.status, 0) << r.log;
  pr.profile = root.read("/etc/wpasupplicant_" + profile + ".conf");
  const std::string given = root / "/tmp/peer.conf";
  harness::write_file(given, strip ? without_blacklist_age(pr.profile) : pr.profile, 0400);

  harness::NetNamespace ns;
  ns.veth("veth0", "veth1");
  harness::RunOptions opts;
  opts.netns = ns.name();
  opts.timeout_ms = kRunMs;
  pr.result = harness::run({kSupplicant, "-dd", "-D", "wired", "-i", "veth0", "-c", given}, opts);
  return pr;
}

// The same for a profile "p" of device veth0 made of the keys (lines
// starting with "N." stand for wpasupplicant.profile.1.network.).
PeerRun run_peer(const harness::StagedRoot &root, const std::string &keys, bool strip = true) {
  std::string config =
      "wpasupplicant.device.1.devname=veth0\nwpasupplicant.device.1.profile=p\nwpasupplicant.profile.1.name="
      "p\n";
  for (const auto &line : supplicant_test::lines(keys))
    config += (line.rfind("N.", 0) == 0 ? "wpasupplicant.profile.1.network." + line.substr(2) : line) + "\n";
  return run_peer_on(root, config, "p", strip);
}

// Still running when the time was up (the file was read and the interface
// set up), with the expected number of network blocks read.
void expect_accepted(const PeerRun &pr, int networks) {
  const std::string &out = pr.result.out;
  const std::string context = "profile:\n" + pr.profile + "\nwpa_supplicant:\n" + out + pr.result.err;
  EXPECT_TRUE(pr.result.timed_out) << context;
  EXPECT_EQ(out.find("failed to parse"), std::string::npos) << context;
  EXPECT_EQ(out.find("Failed to read or parse"), std::string::npos) << context;
  EXPECT_NE(out.find("veth0: Own MAC address"), std::string::npos) << context;
  int blocks = 0;
  for (size_t at = out.find("start of a new network block"); at != std::string::npos;
       at = out.find("start of a new network block", at + 1))
    ++blocks;
  EXPECT_EQ(blocks, networks) << context;
}

// The ascii column of wpa_supplicant's hexdump of a text field.
bool shows_text(const std::string &out, const std::string &field, const std::string &text) {
  const size_t at = out.find(field + " - hexdump_ascii(len=" + std::to_string(text.size()) + "):");
  if (at == std::string::npos) return false;
  // Texts of up to 16 bytes fit one dump line.
  const size_t eol = out.find('\n', out.find('\n', at) + 1);
  return out.substr(at, eol - at).find(text) != std::string::npos;
}

struct PeerCase {
  std::string name;
  std::string keys;
  int networks;                                            // network blocks read
  std::vector<std::pair<std::string, std::string>> texts;  // text fields as read back
  std::vector<std::string> lines;                          // further lines of its output
};

void PrintTo(const PeerCase &c, std::ostream *os) { *os << c.name; }

std::vector<PeerCase> peer_cases() {
  std::vector<PeerCase> c;
  c.push_back({"Open",
               "N.1.ssid=open-net\nN.1.key_mgmt.1.name=none\nN.1.auth_alg.1.name=OPEN\n",
               1,
               {{"ssid", "open-net"}},
               {"key_mgmt: 0x4", "auth_alg: 0x1"}});
  c.push_back(
      {"Psk",
       "N.1.ssid=home\nN.1.psk=correct horse battery\nN.1.proto.1.name=wpa2\n"
       "N.1.key_mgmt.1.name=WPA-PSK\nN.1.pairwise.1.name=CCMP\nN.1.group.1.name=ccmp\nN.1.priority=5\n"
       "N.2.ssid.hex=6f6666696365\nN.2.psk.hex="
       "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n"
       "N.2.key_mgmt.1.name=WPA-PSK\nN.2.bssid=02:00:00:00:00:01\nN.2.scan_ssid=off\n",
       2,
       {{"ssid", "home"}, {"ssid", "office"}},
       {"proto: 0x2", "key_mgmt: 0x2", "pairwise: 0x10", "group: 0x10", "priority=5 (0x5)",
        "BSSID - hexdump(len=6): 02 00 00 00 00 01",
        "PSK (ASCII passphrase) - hexdump_ascii(len=21): [REMOVED]", "PSK - hexdump(len=32): [REMOVED]"}});
  c.push_back({"EapTlsWithCertificatePaths",
               "N.1.ssid=corp\nN.1.key_mgmt.1.name=IEEE8021X\nN.1.eap.1.name=tls\nN.1.identity=bridge-20\n"
               "N.1.ca_cert=ca.pem\nN.1.client_cert=bridge.pem\nN.1.private_key=bridge.key\n"
               "N.1.private_key_passwd=key pass\nN.1.dh_file=dh.pem\nN.1.subject_match=/CN=radius\n"
               "N.1.eapol_flags=0\n",
               1,
               {{"ssid", "corp"}, {"identity", "bridge-20"}, {"subject_match", "/CN=radius"}},
               {"key_mgmt: 0x8", "eapol_flags=0 (0x0)",
                "     2f 65 74 63 2f 70 65 72 73 69 73 74 65 6e 74 2f   /etc/persistent/",
                "     63 61 5f 63 65 72 74 2f 63 61 2e 70 65 6d         ca_cert/ca.pem  ",
                "private_key_passwd - hexdump_ascii(len=8): [REMOVED]"}});
  c.push_back({"PeapWithPhase2",
               "N.1.ssid=backhaul\nN.1.key_mgmt.1.name=WPA-EAP\nN.1.proto.1.name=RSN\nN.1.eap.1.name=PEAP\n"
               "N.1.identity=user\nN.1.anonymous_identity=anon\nN.1.password=secret\nN.1.ca_cert=ca.pem\n"
               "N.1.phase1.peapver=0\nN.1.phase1.peaplabel=1\nN.1.phase2.auth=MSCHAPV2\n"
               "N.1.phase2.authpeap.1.name=gtc\n",
               1,
               {{"ssid", "backhaul"}, {"anonymous_identity", "anon"}},
               {"key_mgmt: 0x1", "password - hexdump_ascii(len=6): [REMOVED]",
                "     70 65 61 70 76 65 72 3d 30 20 70 65 61 70 6c 61   peapver=0 peapla"}});
  c.push_back(
      {"TtlsWithPhase2",
       "N.1.ssid=campus\nN.1.key_mgmt.1.name=WPA-EAP\nN.1.eap.1.name=TTLS\nN.1.identity=user\n"
       "N.1.password=secret\nN.1.ca_cert=ca.pem\nN.1.phase2.auth=pap\n"
       "N.1.phase2.autheap.1.name=MD5\nN.1.phase2.autheap.2.name=MSCHAPV2\n"
       "N.2.ssid=campus-legacy\nN.2.key_mgmt.1.name=WPA-EAP\nN.2.eap.1.name=TTLS\nN.2.eap.2.name=PEAP\n"
       "N.2.identity=user\nN.2.password=secret\nN.2.phase2.auth=MSCHAP\nN.2.phase2.autheap.1.name=GTC\n",
       2,
       {{"ssid", "campus"}, {"ssid", "campus-legacy"}},
       {"     61 75 74 68 3d 50 41 50 20 61 75 74 68 65 61 70   auth=PAP autheap"}});
  // An SSID that cannot be quoted is written in hexadecimal; an unquotable
  // password is left out (the network still reads).
  c.push_back({"UnquotableSsidAsHex",
               "N.1.ssid=\"say \"hi\"\"\nN.1.key_mgmt.1.name=WPA-EAP\nN.1.eap.1.name=PEAP\nN.1.identity=u\n"
               "N.1.password=\"bad\"\"\nN.1.phase2.auth=MSCHAPV2\n",
               1,
               {{"ssid", "say \"hi\""}, {"identity", "u"}},
               {}});
  return c;
}

class PeerTest : public ::testing::TestWithParam<PeerCase> {};

TEST_P(PeerTest, WpaSupplicantAcceptsTheProfile) {
  REQUIRE_NETNS();
  if (access(kSupplicant, X_OK) != 0) GTEST_SKIP() << "needs wpa_supplicant (package wpasupplicant)";
  const PeerCase &c = GetParam();
  harness::StagedRoot root;
  PeerRun pr = run_peer(root, c.keys);
  expect_accepted(pr, c.networks);
  const std::string &out = pr.result.out;
  const std::string context = "profile:\n" + pr.profile + "\nwpa_supplicant:\n" + out;
  for (const auto &[field, text] : c.texts)
    EXPECT_TRUE(shows_text(out, field, text)) << field << "=" << text << "\n" << context;
  const auto got = supplicant_test::lines(out);
  for (const auto &line : c.lines)
    EXPECT_TRUE(std::find(got.begin(), got.end(), line) != got.end()) << "no line: " << line << "\n"
                                                                      << context;
}

INSTANTIATE_TEST_SUITE_P(Samples, PeerTest, ::testing::ValuesIn(peer_cases()),
                         [](const auto &info) { return info.param.name; });

// The profile of the sample configuration the main job boots with, its
// device renamed to the test's link.
TEST(PeerSample, TheSampleConfigurationsProfileIsAccepted) {
  REQUIRE_NETNS();
  if (access(kSupplicant, X_OK) != 0) GTEST_SKIP() << "needs wpa_supplicant (package wpasupplicant)";
  std::string config =
      harness::read_file(harness::source_dir() + "/scripts/samples/system.d/45-supplicant.cfg");
  const std::string dev = "wpasupplicant.device.1.devname=ath0\n";
  ASSERT_NE(config.find(dev), std::string::npos);
  config.replace(config.find(dev), dev.size(), "wpasupplicant.device.1.devname=veth0\n");
  harness::StagedRoot root;
  PeerRun pr = run_peer_on(root, config, "uplink");
  expect_accepted(pr, 2);
  EXPECT_TRUE(shows_text(pr.result.out, "ssid", "backhaul")) << pr.result.out;
  EXPECT_TRUE(shows_text(pr.result.out, "ssid", "backhaul-psk")) << pr.result.out;
}

// The check above would see a rejected file: Debian's wpa_supplicant given
// the profile as written, blacklist_age included, stops at once.
TEST(PeerControl, TheUnknownBlacklistAgeLineIsWhatDebiansSupplicantRejects) {
  REQUIRE_NETNS();
  if (access(kSupplicant, X_OK) != 0) GTEST_SKIP() << "needs wpa_supplicant (package wpasupplicant)";
  harness::StagedRoot root;
  PeerRun pr = run_peer(root, "N.1.ssid=open-net\nN.1.key_mgmt.1.name=NONE\n", false);
  EXPECT_FALSE(pr.result.timed_out);
  EXPECT_TRUE(pr.result.exited);
  EXPECT_NE(pr.result.status, 0);
  EXPECT_NE(pr.result.out.find("unknown global field 'blacklist_age=3'"), std::string::npos)
      << pr.result.out << pr.result.err;
}

}  // namespace
