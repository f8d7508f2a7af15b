// Generated configurations that mix the supplicant's keys with odd values
// (blanks, quotes, slashes, shell syntax, options, line ends): whatever the
// configuration, every profile file is made of well-formed lines, files are
// written only where the plug-in's names allow, and the start line splits
// into exactly the words of wpa_supplicant's options and the valid devices.
#include <ctype.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "supplicant_test_util.h"

namespace fs = std::filesystem;

namespace {

// Any key can get any of these. Some sit on the writer's limits: cut to 16 bits, 65536 becomes 0
// and 4294967295 becomes 65535, the value at which phase1 leaves peapver out. The value with a
// carriage return can't be quoted; as an SSID it must come out as 610d62.
const std::vector<std::string> kValues = {
    "",      " ",       "home",       "office",  "ath0",   "wlan0.1_a-b", "a b",  "\"",
    "a\"b",  "\"\"x\"", "\"q\"",      "../x",    "x/y",    "/abs",        "..",   "$(reboot)",
    "`id`",  "\\",      "a\\\"b",     "#",       "a#b",    "-P /tmp/x",   "-f",   "caf\xc3\xa9",
    "a\rb",  "WPA-PSK", "wpa2",       "peap",    "TTLS",   "mschapv2",    "CCMP", "NONE",
    "65535", "65536",   "4294967295", "-1",      "true",   "disabled",    "0",    "3",
    "6869",  "madwifi", "WEXT",       "nl80211", "ca.pem", "'",           "a'b",  "x;y",
};

// A network exists for profile_text only through ssid or ssid.hex. With each key present 30 times
// in 100, about half of the networks (0.7 * 0.7 = 0.49) have neither and must not show up in the
// file.
const std::vector<std::string> kNetworkKeys = {
    "ssid",
    "ssid.hex",
    "status",
    "scan_ssid",
    "bssid",
    "priority",
    "proto.1.name",
    "key_mgmt.1.name",
    "key_mgmt.2.name",
    "auth_alg.1.name",
    "pairwise.1.name",
    "group.1.name",
    "psk",
    "psk.hex",
    "eapol_flags",
    "eap.1.name",
    "eap.1.status",
    "identity",
    "anonymous_identity",
    "password",
    "eappsk.hex",
    "nai",
    "server_nai",
    "ca_cert",
    "client_cert",
    "private_key",
    "private_key_passwd",
    "dh_file",
    "subject_match",
    "phase1.peapver",
    "phase1.peaplabel",
    "phase1.peap_outer_success",
    "phase1.sim_min_num_chal",
    "phase2.auth",
    "phase2.autheap.1.name",
    "phase2.authpeap.1.name",
    "ca_cert2",
    "client_cert2",
    "private_key2",
    "private_key2_passwd",
    "dh_file2",
    "subject_match2",
    "wep_key0",
    "wep_key1.hex",
    "wep_tx_keyidx",
    "pin",
    "pcsc",
};

// States the name rule separately from the plug-in's own function, so a change there can't loosen
// this check as well. The cast is needed because isalnum is undefined for negative char values,
// which bytes above 127 can be.
bool valid_name(const std::string &s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

// Rejects the empty text and any sign, as the global numbers are written unsigned.
bool all_digits(const std::string &s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// A value that is either a quoted text without an inner quote or a text
// without any quote.
bool well_formed_value(const std::string &v) {
  // The first quote after the opening one must be the last character: "a"b" has its second quote
  // at index 2, not 4, and fails. A lone quote is too short for this branch and fails on the next
  // line.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.find('"', 1) == v.size() - 1;
  return v.find('"') == std::string::npos;
}

// The name N of "<prefix>N<suffix>", or "" when the text is not of that form.
std::string between(const std::string &text, const std::string &prefix, const std::string &suffix) {
  // Keeps the subtractions below from wrapping and the prefix and suffix from overlapping. An
  // empty N gives "" too, which callers treat as a mismatch.
  if (text.size() <= prefix.size() + suffix.size()) return "";
  if (text.compare(0, prefix.size(), prefix) != 0) return "";
  if (text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) return "";
  return text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
}

// Draws from the caller's generator, so each call continues one sequence. The plain % keeps that
// sequence the same with every standard library, which the library's distributions don't promise.
// Adding, removing or reordering a draw changes all later configurations.
std::string generate(std::mt19937 &rng) {
  // Returns a copy, because some callers pass a temporary list.
  auto pick = [&](const std::vector<std::string> &v) { return v[rng() % v.size()]; };
  auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
  // Names come mostly from a few that match each other.
  const std::vector<std::string> names = {"home", "office",    "a b",       "../x",
                                          "x/y",  "-P /tmp/x", "$(reboot)", "Ok_1.2-3"};
  std::ostringstream c;
  for (const char *opt : {"keys", "wait_for_interface", "timestamp", "verbose"})
    if (chance(30)) c << "wpasupplicant." << opt << "=" << pick(kValues) << "\n";
  for (int n = 1; n <= 3; ++n) {
    // Two of the five usual names, "ath 2" and "ath3;x", break the name rule, so refused devices
    // are mixed with usable ones.
    c << "wpasupplicant.device." << n
      << ".devname=" << (chance(70) ? pick({"ath0", "ath1", "ath 2", "ath3;x", "eth0"}) : pick(kValues))
      << "\n";
    if (chance(90)) c << "wpasupplicant.device." << n << ".profile=" << pick(names) << "\n";
    if (chance(40)) c << "wpasupplicant.device." << n << ".driver=" << pick(kValues) << "\n";
    if (chance(20)) c << "wpasupplicant.device." << n << ".status=" << pick(kValues) << "\n";
  }
  for (int m = 1; m <= 3; ++m) {
    const std::string p = "wpasupplicant.profile." + std::to_string(m);
    // Three of the eight names are valid. Profiles draw independently, so two of them can share a
    // name and a device can ask for one that no profile has.
    c << p << ".name=" << pick(names) << "\n";
    if (chance(15)) c << p << ".status=" << pick(kValues) << "\n";
    for (const char *g : {"eapol_version", "ap_scan", "fast_reauth", "blacklist_age"})
      if (chance(20)) c << p << "." << g << "=" << pick(kValues) << "\n";
    for (int k = 1; k <= 2; ++k)
      for (const auto &key : kNetworkKeys)
        if (chance(30)) c << p << ".network." << k << "." << key << "=" << pick(kValues) << "\n";
  }
  return c.str();
}

// Every line of a profile: the four global number lines, then network blocks
// of "key=value" lines whose values are either a quoted text without an
// inner quote or a text without any quote.
void check_profile(const std::string &path, const std::string &text) {
  SCOPED_TRACE(path + ":\n" + text);
  static const std::set<std::string> globals = {"eapol_version", "ap_scan", "fast_reauth", "blacklist_age"};
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // An ASSERT in this helper leaves only the helper; the test's loop looks for the failure itself.
  ASSERT_TRUE(text.empty() || text.back() == '\n');
  bool in_block = false;
  int global_lines = 0;
  for (const auto &l : supplicant_test::lines(text)) {
    // Tested before the split at "=", since this line holds one too and would pass for a key named
    // network.
    if (l == "network={") {
      EXPECT_FALSE(in_block);
      in_block = true;
      continue;
    }
    if (l == "}") {
      EXPECT_TRUE(in_block);
      in_block = false;
      continue;
    }
    // Splits at the first "=", as phase1 and phase2 hold more of them inside their quoted value.
    const size_t eq = l.find('=');
    ASSERT_TRUE(eq != std::string::npos && eq > 0) << "bad line: " << l;
    const std::string key = l.substr(0, eq), value = l.substr(eq + 1);
    ASSERT_EQ(key.find_first_not_of("abcdefghijklmnopqrstuvwxyz_0123456789"), std::string::npos)
        << "bad line: " << l;
    if (!in_block) {
      EXPECT_TRUE(globals.count(key) == 1) << l;
      EXPECT_TRUE(all_digits(value)) << l;
      ++global_lines;
    } else {
      EXPECT_TRUE(well_formed_value(value)) << "bad value: " << l;
    }
  }
  EXPECT_FALSE(in_block);
  // These numbers have defaults, so all four lines are due even when the configuration sets none
  // of them.
  EXPECT_EQ(global_lines, 4);
}

// The start line's argument text, split as start_daemon splits it.
void check_start_line(const std::string &script, const std::set<std::string> &profiles) {
  SCOPED_TRACE(script);
  static const std::string head =
      "plugin_start() {\n\tstart_daemon wpasupplicant /sbin/wpa_supplicant ' ' -B \"";
  static const std::string tail = "\"\n\ttrue\n}\nplugin_stop() {\n\tstop_daemon wpasupplicant \n\ttrue\n}\n";
  // Searching backwards from position 0 can match only there, which makes this a prefix test.
  ASSERT_EQ(script.rfind(head, 0), 0u);
  // Without this, a script shorter than both parts would make the lengths below wrap around.
  ASSERT_GE(script.size(), head.size() + tail.size());
  ASSERT_EQ(script.substr(script.size() - tail.size()), tail);
  const std::string args = script.substr(head.size(), script.size() - head.size() - tail.size());
  // Nothing the shell would treat within double quotes.
  EXPECT_EQ(args.find_first_of("\"\\$`"), std::string::npos);
  std::istringstream in(args);
  std::vector<std::string> w;
  for (std::string word; in >> word;) w.push_back(word);
  size_t i = 0;
  // Accepted only ahead of the first device; after a device the loop below expects -N.
  static const std::set<std::string> options = {"-K", "-w", "-t", "-qq", "-q", "-d", "-dd"};
  while (i < w.size() && options.count(w[i])) ++i;
  bool first = true;
  // The spellings are lower case, so WEXT has to arrive as wext, and nl80211 from kValues must
  // never follow -D.
  static const std::set<std::string> drivers = {"hostap",      "prism54",  "madwifi", "atmel", "wext",
                                                "ndiswrapper", "broadcom", "ipw2100", "bsd",   "ndis"};
  // Takes one device per pass. For "-i ath0 -c F -N -i ath1 -c G -D wext", i goes from 0 to 4,
  // steps over -N to 5, then to 9, and past the driver to 11, the end.
  while (i < w.size()) {
    if (!first) {
      ASSERT_EQ(w[i], "-N");
      ++i;
    }
    first = false;
    // Has to be fatal, because the next lines read up to w[i + 3].
    ASSERT_LE(i + 4, w.size());
    EXPECT_EQ(w[i], "-i");
    EXPECT_TRUE(valid_name(w[i + 1])) << w[i + 1];
    EXPECT_EQ(w[i + 2], "-c");
    // A path of another form gives "", which valid_name then rejects.
    const std::string profile = between(w[i + 3], "/etc/wpasupplicant_", ".conf");
    EXPECT_TRUE(valid_name(profile)) << w[i + 3];
    // A started device's profile exists, unless its file could not be
    // written; here every file can be.
    EXPECT_TRUE(profiles.count(profile) == 1) << w[i + 3];
    i += 4;
    if (i < w.size() && w[i] == "-D") {
      ASSERT_LT(i + 1, w.size());
      EXPECT_TRUE(drivers.count(w[i + 1]) == 1) << w[i + 1];
      i += 2;
    }
  }
}

TEST(SupplicantGenerated, AnyConfigurationGivesWellFormedFiles) {
  // The fixed seed makes a failing round come back on the next run.
  std::mt19937 rng(20261221);
  // One root serves all rounds, so each round first removes what the last one left.
  harness::StagedRoot root;
  const fs::path etc = root / "/etc";
  for (int round = 0; round < 150; ++round) {
    const std::string config = generate(rng);
    SCOPED_TRACE("configuration:\n" + config);
    // A fresh /etc for every round.
    for (const auto &e : fs::directory_iterator(etc))
      if (e.path().filename().string().rfind("wpasupplicant_", 0) == 0) fs::remove(e.path());
    // A script left from the round before would otherwise be read as this round's if the plug-in
    // wrote none.
    fs::remove(root / "/etc/sysinit/wpasupplicant.conf");
    // Taken after the cleaning: a file that is already here counts as old below, so a leftover
    // profile that got overwritten would go unchecked.
    const std::set<fs::path> before = [&] {
      std::set<fs::path> s;
      for (const auto &e : fs::recursive_directory_iterator(root.path())) s.insert(e.path());
      return s;
    }();

    supplicant_test::Run r = supplicant_test::run_plugin(root, config);
    ASSERT_EQ(r.status, 0) << r.log;

    std::set<std::string> profiles;
    for (const auto &e : fs::recursive_directory_iterator(root.path())) {
      if (before.count(e.path())) continue;
      // Cutting off the root leaves the path as the plug-in names it, with its leading slash.
      const std::string rel = e.path().string().substr(root.path().size());
      if (rel == "/etc/sysinit/wpasupplicant.conf" || rel == "/.plugin-config") continue;
      const std::string profile = between(rel, "/etc/wpasupplicant_", ".conf");
      ASSERT_NE(profile, "") << "unexpected file " << rel;
      EXPECT_TRUE(valid_name(profile)) << rel;
      // Profiles can hold passwords and keys, so only the owner may read them.
      EXPECT_EQ(supplicant_test::mode_of(root, rel), 0400);
      profiles.insert(profile);
      check_profile(rel, root.read(rel));
    }
    // Needs the complete set of profiles, so it runs after the walk over the files.
    check_start_line(root.read("/etc/sysinit/wpasupplicant.conf"), profiles);
    // Stops at the first bad round, so the output shows one configuration and not up to 150.
    if (HasFatalFailure() || HasFailure()) return;
  }
}

}  // namespace
