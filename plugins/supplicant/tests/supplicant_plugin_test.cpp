// The supplicant plug-in as the configuration manager loads it: its record
// and exports, the profile files and the start script it writes for a
// configuration, and what it logs and leaves out.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "harness/plugin_module.h"
#include "plugin.h"
#include "supplicant_test_util.h"

namespace {

using supplicant_test::logged;
using supplicant_test::run_plugin;

// Lines starting with "P." or "D." stand for the keys of profile 1 and
// device 1.
std::string expand(const std::string &keys) {
  // Keys are rewritten line by line, so "P.network.1.ssid=x" becomes
  // "wpasupplicant.profile.1.network.1.ssid=x" and "D.devname=ath0" becomes
  // "wpasupplicant.device.1.devname=ath0".
  std::string out;
  for (const auto &line : supplicant_test::lines(keys)) {
    // rfind with position 0 is a prefix test, so a "P." later in the line, for instance inside a
    // value, is left alone. substr(2) then drops the two prefix characters.
    if (line.rfind("P.", 0) == 0)
      out += "wpasupplicant.profile.1." + line.substr(2);
    else if (line.rfind("D.", 0) == 0)
      out += "wpasupplicant.device.1." + line.substr(2);
    else
      out += line;
    // The newline is put back even if the last line came without one, so callers can append
    // further configuration text directly to the result.
    out += '\n';
  }
  return out;
}

// Device ath0 using profile "home", profile 1 named home, plus the keys.
std::string home(const std::string &keys) {
  // The keys go through expand() together with the fixed lines, so a case may mix "P.", "D." and
  // full key names.
  return expand("wpasupplicant.status=enabled\nD.devname=ath0\nD.profile=home\nP.name=home\n" + keys);
}

// What the profile starts with when the configuration sets none of these four keys. Cases that
// change one of them spell out the whole block instead.
const std::string kGlobals = "eapol_version=1\nap_scan=1\nfast_reauth=1\nblacklist_age=3\n";
// A network block is cut into these pieces at the places where optional lines go: proto, key_mgmt
// and psk come between this piece and eapol_flags, while eap, identity and the certificate lines
// come between eapol_flags and phase1. A bssid line falls inside this piece, so the case that has
// one writes the block out in full.
const std::string kScanPriority = "scan_ssid=1\npriority=0\n";
const std::string kEapolFlags = "eapol_flags=3\n";
// The space before the closing quote of phase1 belongs to the expected text, because a space
// follows each item and the files are compared byte for byte. phase2 is written even when nothing
// is set for it.
const std::string kPhases = "phase1=\"peaplabel=0 peap_outer_success=0 sim_min_num_chal=2 \"\nphase2=\"\"\n";
// The closing brace is part of this piece, so a case with lines after wep_tx_keyidx, such as pin
// and pcsc, can't use it.
const std::string kTail = "wep_tx_keyidx=0\n}\n";

// A network block with defaults only, around its ssid line.
std::string plain_network(const std::string &ssid_line) {
  // The ssid line must bring its own newline and its own quotes, since quoted text and bare
  // hexadecimal digits are both passed in here.
  return "network={\n" + ssid_line + kScanPriority + kEapolFlags + kPhases + kTail;
}

// The arguments must carry their trailing space, as in "-i ath0 -c /etc/wpasupplicant_home.conf ",
// because the script has it before the closing quote. Empty arguments give -B "" and the rest of
// the script unchanged.
std::string start_line(const std::string &args) {
  return "plugin_start() {\n\tstart_daemon wpasupplicant /sbin/wpa_supplicant ' ' -B \"" + args +
         "\"\n\ttrue\n}\nplugin_stop() {\n\tstop_daemon wpasupplicant \n\ttrue\n}\n";
}

// ------------------------------------------------------------ the record

TEST(SupplicantRecord, IsTheSupplicantPluginAndExportsOnlyGetPlugin) {
  // This is the built module itself, loaded at run time, so the record and the symbol table are
  // checked as a loading program would find them.
  const std::string module = harness::built("eapolgen.so");
  void *handle = nullptr;
  // The call hands back two things: the plug-in's record as its result, and through the second
  // argument the library handle that dlclose needs at the end.
  const plugin_record *r = harness::open_plugin(module, &handle);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->name, "wpasupplicant");
  EXPECT_STREQ(r->description, "The WPA/802.1x supplicant configuration plugin");
  EXPECT_EQ(r->priority, 190u);
  EXPECT_EQ(r->flags, 0u);
  // Both function pointers are asserted, not just expected, because init is called a few lines
  // further on and a null pointer there would crash the test program.
  ASSERT_NE(r->init, nullptr);
  ASSERT_NE(r->run, nullptr);
  // init has to succeed with a context whose member is null, so it can't depend on anything
  // reached through it.
  plugin_context ctx{nullptr};
  EXPECT_EQ(r->init(&ctx), 0);
  // The record may lie in the module's own memory, so r must not be used after this. The symbol
  // check below takes the file's path and needs no loaded module.
  dlclose(handle);

  // Comparing whole sets makes one additional exported symbol fail the test, as well as a missing
  // one. In ELF symbol versioning "@@" marks the default version, so a change of the version tag
  // fails here too.
  EXPECT_EQ(harness::exported_symbols(module), std::set<std::string>{"get_plugin@@K731_1_0"});
}

// ------------------------------------------------------------ profile files

struct ProfileCase {
  // Becomes part of the test's name, so googletest wants it unique within the suite and made of
  // letters, digits and underscores.
  std::string name;
  std::string keys;                 // added to home()
  std::string profile;              // expected /etc/wpasupplicant_home.conf
  // Checked for presence. An empty list says nothing about the log, so a case that expects a
  // message must name it here.
  std::vector<std::string> logs;    // lines the log must hold
  // Searched for as plain substrings of the whole log, which is how the cases make sure that a
  // refused secret isn't repeated in a message.
  std::vector<std::string> hidden;  // texts the log must not hold
};

// googletest finds this overload by the argument's type and uses it when it prints a parameter.
// Without it a failure would show the struct as raw bytes.
void PrintTo(const ProfileCase &c, std::ostream *os) { *os << c.name; }

// 64 hexadecimal digits stand for a 32-byte key. Such a key is expected without quotes, unlike a
// passphrase.
const char kPsk64[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The expected files are complete texts, so a change in the order, spacing or default of one line
// in the generator shows up in many cases at once.
std::vector<ProfileCase> profile_cases() {
  std::vector<ProfileCase> c;
  // List values are written with a space after each entry, so one proto gives "proto=WPA2 " with
  // the space before the newline. The passphrase is quoted and may hold spaces.
  c.push_back({"PskNetworkWithDefaults",
               "P.network.1.ssid=home\nP.network.1.psk=secret passphrase\n"
               "P.network.1.proto.1.name=WPA2\nP.network.1.key_mgmt.1.name=WPA-PSK\n",
               kGlobals + "network={\nssid=\"home\"\n" + kScanPriority +
                   "proto=WPA2 \nkey_mgmt=WPA-PSK \npsk=\"secret passphrase\"\n" + kEapolFlags + kPhases +
                   kTail,
               {},
               {}});
  // 686f6d65 is "home" in hexadecimal. It has to stay without quotes: inside quotes wpa_supplicant
  // would take the eight digits themselves as the network's name.
  c.push_back({"HexSsidOnlyIsWrittenUnquoted",
               "P.network.1.ssid.hex=686f6d65\n",
               kGlobals + plain_network("ssid=686f6d65\n"),
               {},
               {}});
  // The order is numeric, 1, 2, 3, 10, although the keys come mixed and a text sort would put 10
  // before 2. Network 3 has both forms of its name and still gives one block, with the hexadecimal
  // form winning. Network 4 is disabled and gives none.
  c.push_back({"NetworksBySsidAndHexSsidInNumberOrderEachOnce",
               "P.network.3.ssid=three\nP.network.3.ssid.hex=7468726565\n"
               "P.network.2.ssid.hex=74776f\nP.network.1.ssid=one\n"
               "P.network.10.ssid=ten\nP.network.4.ssid=four\nP.network.4.status=disabled\n",
               kGlobals + plain_network("ssid=\"one\"\n") + plain_network("ssid=74776f\n") +
                   plain_network("ssid=7468726565\n") + plain_network("ssid=\"ten\"\n"),
               {},
               {}});
  // A network counts through its ssid or ssid.hex. Here only a psk is set, so no block is written
  // and the psk doesn't reach the file, yet the file itself is still created.
  c.push_back({"NoNetworksLeavesTheGlobalLines",
               "P.network.1.psk=x\n",
               kGlobals,
               {"wpasupplicant: No networks(ssid) defined for profile 'home'."},
               {}});
  // Switches accept words, so "disabled" and "off" both come out as 0, while eapol_version and
  // blacklist_age are written as numbers.
  c.push_back(
      {"GlobalSettings",
       "P.eapol_version=2\nP.ap_scan=disabled\nP.fast_reauth=off\nP.blacklist_age=120\n"
       "P.network.1.ssid=x\n",
       "eapol_version=2\nap_scan=0\nfast_reauth=0\nblacklist_age=120\n" + plain_network("ssid=\"x\"\n"),
       {},
       {}});
  // blacklist_age is read as a 32-bit number and cut to 16 bits.
  c.push_back(
      {"BlacklistAgeAtTheTopOfSixteenBits",
       "P.blacklist_age=65535\nP.network.1.ssid=x\n",
       "eapol_version=1\nap_scan=1\nfast_reauth=1\nblacklist_age=65535\n" + plain_network("ssid=\"x\"\n"),
       {},
       {}});
  // 65536 is one above the largest 16-bit value, so its low 16 bits, and the number written, are
  // 0.
  c.push_back({"BlacklistAgeAboveSixteenBitsWraps",
               "P.blacklist_age=65536\nP.network.1.ssid=x\n",
               "eapol_version=1\nap_scan=1\nfast_reauth=1\nblacklist_age=0\n" + plain_network("ssid=\"x\"\n"),
               {},
               {}});
  // 65539 - 65536 = 3. That is also the default, so this case is to be read with the one before
  // it, where the wrapped value 0 can't be mistaken for the default.
  c.push_back({"BlacklistAgeWrapsAgainAbove",
               "P.blacklist_age=65539\nP.network.1.ssid=x\n",
               "eapol_version=1\nap_scan=1\nfast_reauth=1\nblacklist_age=3\n" + plain_network("ssid=\"x\"\n"),
               {},
               {}});
  // Of the four key_mgmt entries the first and third are written in the spelling of the supported
  // value, FOO is logged and dropped, and the disabled fourth is left out. pairwise has only the
  // unknown BAR, and then the whole line is missing instead of standing there empty.
  c.push_back(
      {"ValueListsMatchWithoutCaseAndLogUnknownValues",
       "P.network.1.ssid=x\nP.network.1.key_mgmt.1.name=wpa-psk\nP.network.1.key_mgmt.2.name=FOO\n"
       "P.network.1.key_mgmt.3.name=none\nP.network.1.key_mgmt.4.name=WPA-EAP\n"
       "P.network.1.key_mgmt.4.status=disabled\nP.network.1.pairwise.1.name=BAR\n",
       kGlobals + "network={\nssid=\"x\"\n" + kScanPriority + "key_mgmt=WPA-PSK NONE \n" + kEapolFlags +
           kPhases + kTail,
       {"wpasupplicant: Unsupported value 'FOO' for key: wpasupplicant.profile.1.network.1.key_mgmt.2.name",
        "wpasupplicant: Unsupported value 'BAR' for key: wpasupplicant.profile.1.network.1.pairwise.1.name"},
       {}});
  // Zero is a real setting and differs from "not set": peapver appears, in front of peaplabel,
  // where the default phase1 has no such item.
  c.push_back(
      {"Peapver0IsWritten",
       "P.network.1.ssid=x\nP.network.1.phase1.peapver=0\n",
       kGlobals + "network={\nssid=\"x\"\n" + kScanPriority + kEapolFlags +
           "phase1=\"peapver=0 peaplabel=0 peap_outer_success=0 sim_min_num_chal=2 \"\nphase2=\"\"\n" + kTail,
       {},
       {}});
  // peapver is read as a 32-bit number; 65535 as a 16-bit value means unset.
  c.push_back(
      {"Peapver65534IsWritten",
       "P.network.1.ssid=x\nP.network.1.phase1.peapver=65534\n",
       kGlobals + "network={\nssid=\"x\"\n" + kScanPriority + kEapolFlags +
           "phase1=\"peapver=65534 peaplabel=0 peap_outer_success=0 sim_min_num_chal=2 \"\nphase2=\"\"\n" +
           kTail,
       {},
       {}});
  // 65535 is the value that stands for unset, so the configured number disappears and the block
  // equals one made of defaults.
  c.push_back({"Peapver65535IsLeftOut",
               "P.network.1.ssid=x\nP.network.1.phase1.peapver=65535\n",
               kGlobals + plain_network("ssid=\"x\"\n"),
               {},
               {}});
  // The low 16 bits of 65536 are 0, which is a valid setting, so peapver=0 is written.
  c.push_back(
      {"Peapver65536WrapsToZero",
       "P.network.1.ssid=x\nP.network.1.phase1.peapver=65536\n",
       kGlobals + "network={\nssid=\"x\"\n" + kScanPriority + kEapolFlags +
           "phase1=\"peapver=0 peaplabel=0 peap_outer_success=0 sim_min_num_chal=2 \"\nphase2=\"\"\n" + kTail,
       {},
       {}});
  // 131071 is 2 * 65536 - 1, so its low 16 bits are 65535. The cut to 16 bits comes before the
  // check for unset, otherwise a number would be written here.
  c.push_back({"Peapver131071WrapsTo65535AndIsLeftOut",
               "P.network.1.ssid=x\nP.network.1.phase1.peapver=131071\n",
               kGlobals + plain_network("ssid=\"x\"\n"),
               {},
               {}});
  // The pin brings a pcsc line with it even if none is configured. Both stand after wep_tx_keyidx
  // and before the brace, so the end of the block is written out here in place of kTail.
  c.push_back({"PinWithoutPcscAddsAnEmptyPcsc",
               "P.network.1.ssid=x\nP.network.1.pin=1234\n",
               kGlobals + "network={\nssid=\"x\"\n" + kScanPriority + kEapolFlags + kPhases +
                   "wep_tx_keyidx=0\npin=\"1234\"\npcsc=\"\"\n}\n",
               {},
               {}});
  // With pcsc configured, its value takes the place of the empty text, and the space in it is kept
  // inside the quotes.
  c.push_back({"PinWithPcscWritesBoth",
               "P.network.1.ssid=x\nP.network.1.pin=1234\nP.network.1.pcsc=reader 0\n",
               kGlobals + "network={\nssid=\"x\"\n" + kScanPriority + kEapolFlags + kPhases +
                   "wep_tx_keyidx=0\npin=\"1234\"\npcsc=\"reader 0\"\n}\n",
               {},
               {}});
  // This case fixes the place of each line relative to the others. It also shows which of two
  // settings wins: psk.hex over psk and wep_key1.hex over wep_key1. wep_key2 isn't set and leaves
  // no line between key 1 and key 3. File names get the directory of their kind, ca_cert,
  // public_cert, private_key or dh_keys, and the second set shares these directories.
  // subject_match keeps its slashes, since it isn't a file name. A new profile line needs its
  // entry both in the keys and in the expected text.
  c.push_back({"EveryLineInItsOrder",
               "P.network.1.ssid=full\nP.network.1.scan_ssid=no\nP.network.1.bssid=00:11:22:33:44:55\n"
               "P.network.1.priority=7\nP.network.1.proto.1.name=rsn\nP.network.1.key_mgmt.1.name=WPA-EAP\n"
               "P.network.1.auth_alg.1.name=open\nP.network.1.pairwise.1.name=CCMP\n"
               "P.network.1.pairwise.2.name=tkip\nP.network.1.group.1.name=WEP104\n"
               "P.network.1.psk=not used\nP.network.1.psk.hex=" +
                   std::string(kPsk64) +
                   "\nP.network.1.eapol_flags=1\nP.network.1.eap.1.name=peap\nP.network.1.eap.2.name=TTLS\n"
                   "P.network.1.identity=user@example.net\nP.network.1.anonymous_identity=anon@example.net\n"
                   "P.network.1.password=pass word\nP.network.1.eappsk.hex=00112233\n"
                   "P.network.1.nai=nai@x\nP.network.1.server_nai=server@x\n"
                   "P.network.1.ca_cert=ca.pem\nP.network.1.client_cert=client.pem\n"
                   "P.network.1.private_key=client.key\nP.network.1.private_key_passwd=kp\n"
                   "P.network.1.dh_file=dh.pem\nP.network.1.subject_match=/C=DE/CN=radius\n"
                   "P.network.1.phase1.peapver=1\nP.network.1.phase1.peaplabel=enabled\n"
                   "P.network.1.phase1.peap_outer_success=true\nP.network.1.phase1.sim_min_num_chal=3\n"
                   "P.network.1.phase2.auth=mschapv2\nP.network.1.phase2.autheap.1.name=md5\n"
                   "P.network.1.phase2.autheap.2.name=GTC\nP.network.1.phase2.authpeap.1.name=MSCHAPV2\n"
                   "P.network.1.ca_cert2=ca2.pem\nP.network.1.client_cert2=client2.pem\n"
                   "P.network.1.private_key2=client2.key\nP.network.1.private_key2_passwd=kp2\n"
                   "P.network.1.dh_file2=dh2.pem\nP.network.1.subject_match2=inner\n"
                   "P.network.1.wep_key0=abcde\nP.network.1.wep_key1.hex=0102030405\n"
                   "P.network.1.wep_key1=not used\nP.network.1.wep_key3=fghij\nP.network.1.wep_tx_keyidx=3\n",
               kGlobals +
                   "network={\n"
                   "ssid=\"full\"\n"
                   "scan_ssid=0\n"
                   "bssid=00:11:22:33:44:55\n"
                   "priority=7\n"
                   "proto=RSN \n"
                   "key_mgmt=WPA-EAP \n"
                   "auth_alg=OPEN \n"
                   "pairwise=CCMP TKIP \n"
                   "group=WEP104 \n"
                   "psk=" +
                   std::string(kPsk64) +
                   "\n"
                   "eapol_flags=1\n"
                   "eap=PEAP TTLS \n"
                   "identity=\"user@example.net\"\n"
                   "anonymous_identity=\"anon@example.net\"\n"
                   "password=\"pass word\"\n"
                   "eappsk=00112233\n"
                   "nai=\"nai@x\"\n"
                   "server_nai=\"server@x\"\n"
                   "ca_cert=\"/etc/persistent/ca_cert/ca.pem\"\n"
                   "client_cert=\"/etc/persistent/public_cert/client.pem\"\n"
                   "private_key=\"/etc/persistent/private_key/client.key\"\n"
                   "private_key_passwd=\"kp\"\n"
                   "dh_file=\"/etc/persistent/dh_keys/dh.pem\"\n"
                   "subject_match=\"/C=DE/CN=radius\"\n"
                   "phase1=\"peapver=1 peaplabel=1 peap_outer_success=1 sim_min_num_chal=3 \"\n"
                   "phase2=\"auth=MSCHAPV2 autheap=MD5 GTC authpeap=MSCHAPV2 \"\n"
                   "ca_cert2=\"/etc/persistent/ca_cert/ca2.pem\"\n"
                   "client_cert2=\"/etc/persistent/public_cert/client2.pem\"\n"
                   "private_key2=\"/etc/persistent/private_key/client2.key\"\n"
                   "private_key2_passwd=\"kp2\"\n"
                   "dh_file2=\"/etc/persistent/dh_keys/dh2.pem\"\n"
                   "subject_match2=\"inner\"\n"
                   "wep_key0=\"abcde\"\n"
                   "wep_key1=0102030405\n"
                   "wep_key3=\"fghij\"\n"
                   "wep_tx_keyidx=3\n"
                   "}\n",
               {},
               {}});
  // The supported values differ from key to key: TTLS is accepted as an eap value in the case
  // above but refused for authpeap. With both values dropped, phase2 remains as an empty quoted
  // text.
  c.push_back(
      {"UnknownPhase2AuthIsLoggedAndLeftOut",
       "P.network.1.ssid=x\nP.network.1.phase2.auth=EAP-FOO\nP.network.1.phase2.authpeap.1.name=TTLS\n",
       kGlobals + "network={\nssid=\"x\"\n" + kScanPriority + kEapolFlags +
           "phase1=\"peaplabel=0 peap_outer_success=0 sim_min_num_chal=2 \"\nphase2=\"\"\n" + kTail,
       {"wpasupplicant: Unsupported value 'EAP-FOO' for key: wpasupplicant.profile.1.network.1.phase2.auth",
        "wpasupplicant: Unsupported value 'TTLS' for key: "
        "wpasupplicant.profile.1.network.1.phase2.authpeap.1.name"},
       {}});
  // A certificate name is joined to its directory: any "/" would lead
  // elsewhere.
  c.push_back(
      {"CertificateNamesHoldingASlashAreRefused",
       "P.network.1.ssid=x\nP.network.1.ca_cert=../../../etc/shadow\nP.network.1.client_cert=sub/c.pem\n"
       "P.network.1.private_key=/root/key.pem\nP.network.1.dh_file=..\nP.network.1.ca_cert2=ok.pem\n",
       kGlobals + "network={\nssid=\"x\"\n" + kScanPriority + kEapolFlags +
           "dh_file=\"/etc/persistent/dh_keys/..\"\n" + kPhases +
           "ca_cert2=\"/etc/persistent/ca_cert/ok.pem\"\n" + kTail,
       {"wpasupplicant: Certificate file name '../../../etc/shadow' for key: "
        "wpasupplicant.profile.1.network.1.ca_cert holds '/', line left out.",
        "wpasupplicant: Certificate file name 'sub/c.pem' for key: "
        "wpasupplicant.profile.1.network.1.client_cert holds '/', line left out.",
        "wpasupplicant: Certificate file name '/root/key.pem' for key: "
        "wpasupplicant.profile.1.network.1.private_key holds '/', line left out."},
       {}});
  // A quoted value ends at its first double quote: such a value is refused
  // (and its secret stays out of the log); an SSID is written in hex.
  c.push_back(
      {"UnquotableValuesAreRefusedAndSsidGoesHex",
       "P.network.1.ssid=\"my \"home\"\"\nP.network.1.psk=pa\"ss\nP.network.1.identity=\"user\"\"\n"
       "P.network.1.password=\"\"\"\nP.network.1.subject_match=ok\n"
       "P.network.1.pin=12\"34\nP.network.1.ca_cert=c\"a.pem\n",
       kGlobals + "network={\nssid=6d792022686f6d6522\n" + kScanPriority + kEapolFlags +
           "subject_match=\"ok\"\n" + kPhases + kTail,
       {"wpasupplicant: Value of key: wpasupplicant.profile.1.network.1.psk can't be written to the "
        "profile, line left out.",
        "wpasupplicant: Value of key: wpasupplicant.profile.1.network.1.identity can't be written to the "
        "profile, line left out.",
        "wpasupplicant: Value of key: wpasupplicant.profile.1.network.1.password can't be written to the "
        "profile, line left out.",
        "wpasupplicant: Value of key: wpasupplicant.profile.1.network.1.pin can't be written to the "
        "profile, line left out.",
        "wpasupplicant: Value of key: wpasupplicant.profile.1.network.1.ca_cert can't be written to the "
        "profile, line left out."},
       {"pa\"ss", "12\"34"}});
  // A plain value starting with a double quote would be read as a quoted
  // text without its end.
  c.push_back({"PlainValuesHoldingAQuoteAreRefused",
               "P.network.1.ssid.hex=\"\"74\"\nP.network.1.ssid=y\nP.network.1.bssid=\"a\"b\"\n",
               kGlobals + plain_network("ssid=\"y\"\n"),
               {"wpasupplicant: Value of key: wpasupplicant.profile.1.network.1.ssid.hex can't be written to the "
                "profile, line left out.",
                "wpasupplicant: Value of key: wpasupplicant.profile.1.network.1.bssid can't be written to the "
                "profile, line left out."},
               {}});
  // On its own a"b would be written as 612262, because a double quote can't stand in a quoted
  // value. The configured hexadecimal form is taken first, so that conversion doesn't happen and
  // nothing is refused.
  c.push_back({"HexSsidWinsOverAnUnquotableSsid",
               "P.network.1.ssid=a\"b\nP.network.1.ssid.hex=414243\n",
               kGlobals + plain_network("ssid=414243\n"),
               {},
               {}});
  // The bytes c3 a9 are one UTF-8 letter. Neither bytes above 7f nor a space or '#' make an SSID
  // go to hexadecimal. In the C++ literals the space after \xa9 also ends the escape, which would
  // otherwise swallow a following hexadecimal digit.
  c.push_back({"NonAsciiSsidStaysQuoted",
               "P.network.1.ssid=caf\xc3\xa9 #1\n",
               kGlobals + plain_network("ssid=\"caf\xc3\xa9 #1\"\n"),
               {},
               {}});
  return c;
}

// The fixture has no state of its own; what a case needs is in its parameter and in the root
// created by the test body.
class ProfileTest : public ::testing::TestWithParam<ProfileCase> {};

// Runs the plug-in once for each case on home() plus the case's keys, then checks the profile, the
// log and the start script of that same run.
TEST_P(ProfileTest, WritesTheProfileFile) {
  const ProfileCase &c = GetParam();
  // A new root for each case keeps a profile file left by one case from satisfying the next.
  harness::StagedRoot root;
  supplicant_test::Run r = run_plugin(root, home(c.keys));
  ASSERT_EQ(r.status, 0) << r.log;
  // Checked before the file is read, so that a missing file stops the case with the plug-in's log
  // instead of a long text difference.
  ASSERT_TRUE(root.has("/etc/wpasupplicant_home.conf")) << r.log;
  EXPECT_EQ(root.read("/etc/wpasupplicant_home.conf"), c.profile) << r.log;
  for (const auto &line : c.logs)
    EXPECT_TRUE(logged(r.log, line)) << "missing log line: " << line << "\n" << r.log;
  // The texts shown on failure are made-up test values, so printing them here gives nothing away.
  for (const auto &text : c.hidden) EXPECT_EQ(r.log.find(text), std::string::npos) << "log shows " << text;
  // The device still starts with its profile.
  EXPECT_EQ(root.read("/etc/sysinit/wpasupplicant.conf"),
            start_line("-i ath0 -c /etc/wpasupplicant_home.conf "));
}

// The lambda replaces googletest's running numbers with the case names, so one case can be picked
// with a filter such as *Peapver0IsWritten.
INSTANTIATE_TEST_SUITE_P(Profiles, ProfileTest, ::testing::ValuesIn(profile_cases()),
                         [](const auto &info) { return info.param.name; });

TEST(SupplicantFiles, ProfilesAreReadOnlyForTheOwnerAndTheScriptExecutable) {
  harness::StagedRoot root;
  // A stale link in place of the profile is replaced, its target untouched.
  root.write("/etc/target", "keep\n");
  // The link points at a file inside the staged root and exists before the plug-in runs. Writing
  // through it would change /etc/target and leave the link in place, which the last two checks
  // would both show.
  std::filesystem::create_symlink(root / "/etc/target", root / "/etc/wpasupplicant_home.conf");
  ASSERT_EQ(run_plugin(root, home("P.network.1.ssid=x\nP.network.1.psk=12345678\n")).status, 0);
  // The profile holds the passphrase in plain text, so only its owner may read it.
  EXPECT_EQ(supplicant_test::mode_of(root, "/etc/wpasupplicant_home.conf"), 0400);
  // The script is run as well as read, hence 0500 where the profile has 0400.
  EXPECT_EQ(supplicant_test::mode_of(root, "/etc/sysinit/wpasupplicant.conf"), 0500);
  // is_symlink looks at the path itself without following it, so this tells a new regular file
  // from a link that still leads somewhere.
  EXPECT_FALSE(std::filesystem::is_symlink(root / "/etc/wpasupplicant_home.conf"));
  EXPECT_EQ(root.read("/etc/target"), "keep\n");
}

TEST(SupplicantFiles, AProfileThatCannotBeWrittenStillStartsItsDevice) {
  harness::StagedRoot root;
  // A directory in the file's place makes the write fail even when the tests run as root, which
  // missing permissions would not do.
  std::filesystem::create_directories(root / "/etc/wpasupplicant_home.conf");
  supplicant_test::Run r = run_plugin(root, home("P.network.1.ssid=x\n"));
  ASSERT_EQ(r.status, 0) << r.log;
  // The start line names the profile's path although writing it failed: a device is listed because
  // its profile is configured, not because the file was written.
  EXPECT_EQ(root.read("/etc/sysinit/wpasupplicant.conf"),
            start_line("-i ath0 -c /etc/wpasupplicant_home.conf "));
}

TEST(SupplicantFiles, AScriptThatCannotBeWrittenIsNoFailure) {
  harness::StagedRoot root;
  // The same trick as above, now at the script's path, so that it is the start script that can't
  // be written.
  std::filesystem::create_directories(root / "/etc/sysinit/wpasupplicant.conf");
  supplicant_test::Run r = run_plugin(root, home("P.network.1.ssid=x\n"));
  EXPECT_EQ(r.status, 0) << r.log;
  // The failure stays limited to the script: the run reports success and the profile is there.
  EXPECT_TRUE(root.has("/etc/wpasupplicant_home.conf"));
}

// ------------------------------------------------------------ devices and the start line

struct StartCase {
  // Used as the test's name, with the same limits as in ProfileCase.
  std::string name;
  // The whole configuration. Unlike the profile cases, nothing is added to it, so devices and
  // profiles have to be spelled out here.
  std::string config;
  std::string args;                   // the unquoted argument text of the start line
  // Bare profile names, to which the test adds the directory, prefix and ending. The list must be
  // complete, because a file that isn't named here fails the case.
  std::vector<std::string> profiles;  // profile files expected under /etc
  std::vector<std::string> logs;      // lines the log must hold
};

void PrintTo(const StartCase &c, std::ostream *os) { *os << c.name; }

std::vector<StartCase> start_cases() {
  // Shared by two cases, once alone and once with global options in front, so their expected
  // device parts must stay the same.
  const std::string two =
      "wpasupplicant.device.1.devname=ath0\nwpasupplicant.device.1.profile=home\n"
      "wpasupplicant.device.2.devname=ath1\nwpasupplicant.device.2.profile=office\n"
      "wpasupplicant.device.2.driver=MadWifi\n"
      "wpasupplicant.profile.1.name=home\nwpasupplicant.profile.1.network.1.ssid=h\n"
      "wpasupplicant.profile.2.name=office\nwpasupplicant.profile.2.network.1.ssid=o\n";
  std::vector<StartCase> c;
  // From the second device on, "-N" opens a new interface section. The driver is matched without
  // regard to case and written in lower case as "-D madwifi", while the first device has no driver
  // and gets no -D.
  c.push_back(
      {"TwoDevicesWithTheirProfiles",
       two,
       "-i ath0 -c /etc/wpasupplicant_home.conf -N -i ath1 -c /etc/wpasupplicant_office.conf -D madwifi ",
       {"home", "office"},
       {}});
  // Verbosity 0 turns into -qq, and "true" is accepted for the keys switch.
  c.push_back(
      {"KeysAndQuietestVerbosity",
       "wpasupplicant.verbose=0\nwpasupplicant.keys=true\n" + expand("D.devname=ath0\nD.profile=home\n"
                                                                     "P.name=home\nP.network.1.ssid=h\n"),
       "-K -qq -i ath0 -c /etc/wpasupplicant_home.conf ",
       {"home"},
       {}});
  // The options come in a fixed order, -K, -w, -t and then the verbosity, where 4 gives -dd. They
  // aren't repeated after "-N". The switches are set with different words on purpose: on, yes and
  // 1.
  c.push_back(
      {"EveryOptionBeforeTheFirstDeviceOnly",
       "wpasupplicant.verbose=4\nwpasupplicant.keys=on\nwpasupplicant.wait_for_interface=yes\n"
       "wpasupplicant.timestamp=1\n" +
           two,
       "-K -w -t -dd -i ath0 -c /etc/wpasupplicant_home.conf -N -i ath1 -c /etc/wpasupplicant_office.conf "
       "-D madwifi ",
       {"home", "office"},
       {}});
  // Verbosity 1 gives -q. The profile has no networks, yet its file is expected, since a device
  // uses it.
  c.push_back({"VerbosityOneAndThree",
               "wpasupplicant.verbose=1\n" + expand("D.devname=ath0\nD.profile=home\nP.name=home\n"),
               "-q -i ath0 -c /etc/wpasupplicant_home.conf ",
               {"home"},
               {}});
  // Verbosity 3 gives -d. The cases that leave the key out have no verbosity option at all.
  c.push_back({"VerbosityThree",
               "wpasupplicant.verbose=3\n" + expand("D.devname=ath0\nD.profile=home\nP.name=home\n"),
               "-d -i ath0 -c /etc/wpasupplicant_home.conf ",
               {"home"},
               {}});
  // Profile 2 bears the wanted name but is disabled, so it counts as not found. Device 2 is then
  // the first one written and has no "-N": the separator depends on what is already in the line,
  // not on the device's number.
  c.push_back({"ProfileNotFoundIsLeftOut",
               "wpasupplicant.device.1.devname=ath0\nwpasupplicant.device.1.profile=missing\n"
               "wpasupplicant.device.2.devname=ath1\nwpasupplicant.device.2.profile=home\n"
               "wpasupplicant.profile.1.name=home\nwpasupplicant.profile.1.network.1.ssid=h\n"
               "wpasupplicant.profile.2.name=missing\nwpasupplicant.profile.2.status=disabled\n",
               "-i ath1 -c /etc/wpasupplicant_home.conf ",
               {"home"},
               {"wpasupplicant: Profile 'missing' for device 'ath0' not found."}});
  // A profile that no device names is reported and gets no file, although it has a valid network.
  c.push_back({"UnusedProfileGetsNoFile",
               expand("D.devname=ath0\nD.profile=home\nP.name=home\n") +
                   "wpasupplicant.profile.2.name=spare\nwpasupplicant.profile.2.network.1.ssid=s\n",
               "-i ath0 -c /etc/wpasupplicant_home.conf ",
               {"home"},
               {"wpasupplicant: Unused profile: 'spare'."}});
  // An empty name at device 2 stops the walk, so device 3 is absent from the start line even
  // though it is complete.
  c.push_back({"EmptyDevnameEndsTheDeviceWalk",
               "wpasupplicant.device.1.devname=ath0\nwpasupplicant.device.1.profile=home\n"
               "wpasupplicant.device.2.devname=\nwpasupplicant.device.2.profile=home\n"
               "wpasupplicant.device.3.devname=ath2\nwpasupplicant.device.3.profile=home\n"
               "wpasupplicant.profile.1.name=home\n",
               "-i ath0 -c /etc/wpasupplicant_home.conf ",
               {"home"},
               {}});
  // The status is looked at before the name: device 1 has an empty name too, but being disabled it
  // is passed over and the walk goes on to device 3.
  c.push_back({"DisabledDevicesDoNotEndTheWalk",
               "wpasupplicant.device.1.devname=\nwpasupplicant.device.1.status=disabled\n"
               "wpasupplicant.device.2.devname=ath1\nwpasupplicant.device.2.status=disabled\n"
               "wpasupplicant.device.2.profile=home\n"
               "wpasupplicant.device.3.devname=ath2\nwpasupplicant.device.3.profile=home\n"
               "wpasupplicant.profile.1.name=home\n",
               "-i ath2 -c /etc/wpasupplicant_home.conf ",
               {"home"},
               {}});
  // Profiles follow the same rule as devices. The empty name of profile 1 hides profile 2, so the
  // device that wants "late" is left out and the argument text is empty.
  c.push_back({"EmptyProfileNameEndsTheProfileWalk",
               "wpasupplicant.device.1.devname=ath0\nwpasupplicant.device.1.profile=late\n"
               "wpasupplicant.profile.1.name=\nwpasupplicant.profile.2.name=late\n",
               "",
               {},
               {"wpasupplicant: Profile 'late' for device 'ath0' not found."}});
  // Without a single supplicant key the script is still written, with empty arguments and both of
  // its functions.
  c.push_back({"NoDevicesStillStartsAndStops", "system.name=x\n", "", {}, {}});
  // A missing profile key and an empty one are handled alike: the device is logged and skipped.
  // Unlike an empty devname, this doesn't end the walk, so device 3 is still reached.
  c.push_back({"DeviceWithoutProfileIsLeftOut",
               "wpasupplicant.device.1.devname=ath0\nwpasupplicant.device.2.devname=ath1\n"
               "wpasupplicant.device.2.profile=\nwpasupplicant.device.3.devname=ath2\n"
               "wpasupplicant.device.3.profile=home\nwpasupplicant.profile.1.name=home\n",
               "-i ath2 -c /etc/wpasupplicant_home.conf ",
               {"home"},
               {"wpasupplicant: Device 'ath0' has no profile defined.",
                "wpasupplicant: Device 'ath1' has no profile defined."}});
  // An unsupported driver doesn't cost the device its place. It is logged and the -D option is
  // left out, so wpa_supplicant uses its own default.
  c.push_back({"UnknownDriverFallsBackToTheDefault",
               expand("D.devname=ath0\nD.profile=home\nD.driver=nl80211\nP.name=home\n"),
               "-i ath0 -c /etc/wpasupplicant_home.conf ",
               {"home"},
               {"wpasupplicant: Device 'ath0' has unsupported driver defined: 'nl80211', using default."}});
  // Names become file paths and words of wpa_supplicant's command line.
  c.push_back(
      {"DeviceAndProfileNamesOutsideTheirCharacterSetAreSkipped",
       "wpasupplicant.device.1.devname=ath0 -P /etc/passwd\nwpasupplicant.device.1.profile=home\n"
       "wpasupplicant.device.2.devname=../ath1\nwpasupplicant.device.2.profile=home\n"
       "wpasupplicant.device.3.devname=ath2\nwpasupplicant.device.3.profile=../../tmp/x\n"
       "wpasupplicant.device.4.devname=ath3\nwpasupplicant.device.4.profile=a b\n"
       "wpasupplicant.device.5.devname=wlan0.1_x-Y\nwpasupplicant.device.5.profile=Home_2.g-3\n"
       "wpasupplicant.device.6.devname=ath4\nwpasupplicant.device.6.profile=home\n"
       "wpasupplicant.profile.1.name=../../tmp/x\nwpasupplicant.profile.2.name=a b\n"
       "wpasupplicant.profile.3.name=Home_2.g-3\nwpasupplicant.profile.4.name=home\n",
       "-i wlan0.1_x-Y -c /etc/wpasupplicant_Home_2.g-3.conf -N -i ath4 -c /etc/wpasupplicant_home.conf ",
       {"Home_2.g-3", "home"},
       {"wpasupplicant: Device name 'ath0 -P /etc/passwd' is not valid, device skipped.",
        "wpasupplicant: Device name '../ath1' is not valid, device skipped.",
        "wpasupplicant: Profile name '../../tmp/x' of device 'ath2' is not valid, device skipped.",
        "wpasupplicant: Profile name 'a b' of device 'ath3' is not valid, device skipped.",
        "wpasupplicant: Profile name '../../tmp/x' is not valid, profile skipped.",
        "wpasupplicant: Profile name 'a b' is not valid, profile skipped."}});
  return c;
}

// Has no state, like ProfileTest; it exists to give the start cases a suite of their own.
class StartTest : public ::testing::TestWithParam<StartCase> {};

// Checks the exact start script and then the set of profile files found on disk, so a file that
// the start line doesn't use is noticed as well.
TEST_P(StartTest, WritesTheStartLineAndTheUsedProfiles) {
  const StartCase &c = GetParam();
  harness::StagedRoot root;
  supplicant_test::Run r = run_plugin(root, c.config);
  ASSERT_EQ(r.status, 0) << r.log;
  EXPECT_EQ(root.read("/etc/sysinit/wpasupplicant.conf"), start_line(c.args)) << r.log;
  // The walk covers the whole tree under /etc, so a profile written into a subdirectory is found
  // too. The underscore in the prefix keeps the start script, /etc/sysinit/wpasupplicant.conf, out
  // of the set.
  std::set<std::string> files;
  for (const auto &e : std::filesystem::recursive_directory_iterator(root / "/etc"))
    if (e.path().filename().string().rfind("wpasupplicant_", 0) == 0) files.insert(e.path().string());
  std::set<std::string> want;
  // The names are built as full paths below the root, the same form that the directory walk
  // yields, so the two sets can be compared as strings.
  for (const auto &p : c.profiles) want.insert(root / ("/etc/wpasupplicant_" + p + ".conf"));
  EXPECT_EQ(files, want) << r.log;
  // A file called x.conf lacks the prefix and lies outside /etc, so the walk above couldn't see
  // it. This looks for it in a tmp directory beside the staged root.
  EXPECT_FALSE(harness::exists(root.path() + "/../tmp/x.conf"));
  for (const auto &line : c.logs)
    EXPECT_TRUE(logged(r.log, line)) << "missing log line: " << line << "\n" << r.log;
}

INSTANTIATE_TEST_SUITE_P(Devices, StartTest, ::testing::ValuesIn(start_cases()),
                         [](const auto &info) { return info.param.name; });

// The argument text is limited to 8191 characters; a device that does not
// fit whole is left out, never cut inside a word.
TEST(SupplicantStartLine, DevicesBeyondTheLimitAreLeftOutWhole) {
  // The first entry is "-i dev001 -c /etc/wpasupplicant_" with 32 characters, the name with 60 and
  // ".conf " with 6, together 98. Later entries add the three characters of "-N ".
  const std::string profile(60, 'p');  // the first device adds 98 characters, every further one 101
  std::string config = "wpasupplicant.profile.1.name=" + profile + "\n";
  // 100 devices would need 98 + 99 * 101 = 10097 characters, well past the limit, so some have to
  // be left out.
  for (int n = 1; n <= 100; ++n) {
    char dev[16];
    // Three digits with leading zeros keep the device names equally long; the length calculation
    // below relies on that.
    snprintf(dev, sizeof dev, "dev%03d", n);
    config += "wpasupplicant.device." + std::to_string(n) + ".devname=" + dev + "\n";
    config += "wpasupplicant.device." + std::to_string(n) + ".profile=" + profile + "\n";
  }
  harness::StagedRoot root;
  supplicant_test::Run r = run_plugin(root, config);
  ASSERT_EQ(r.status, 0) << r.log;
  const std::string script = root.read("/etc/sysinit/wpasupplicant.conf");
  const std::string head = "plugin_start() {\n\tstart_daemon wpasupplicant /sbin/wpa_supplicant ' ' -B \"";
  // Asserted because the next line cuts the arguments out by the length of this head, which makes
  // sense only if the script begins with it.
  ASSERT_EQ(script.rfind(head, 0), 0u) << script.substr(0, 200);
  // The arguments run up to the next double quote, which is the closing one, as neither the device
  // names nor the profile name contain a quote.
  const std::string args = script.substr(head.size(), script.find('"', head.size()) - head.size());
  // One device takes 98 characters, and (8191 - 98) / 101 rounds down to 80 more, so 81 devices
  // fit.
  const size_t first = 98, more = 101, fit = 1 + (8191 - first) / more;
  // For 81 devices that is 98 + 80 * 101 = 8178. The 13 characters left over can't hold another
  // entry, and the exact length shows that no part of one was added.
  EXPECT_EQ(args.size(), first + (fit - 1) * more);
  EXPECT_LE(args.size(), 8191u);
  char last[16];
  snprintf(last, sizeof last, "dev%03zu", fit);
  const std::string tail = std::string("-N -i ") + last + " -c /etc/wpasupplicant_" + profile + ".conf ";
  // The text must end with the complete entry of dev081, including its trailing space, so the last
  // device that fits isn't cut.
  EXPECT_EQ(args.substr(args.size() - tail.size()), tail);
  char next[16];
  // dev082 is the first device without room, and the log has to name it.
  snprintf(next, sizeof next, "dev%03zu", fit + 1);
  EXPECT_TRUE(
      logged(r.log, std::string("wpasupplicant: Start line too long, device '") + next + "' left out."))
      << r.log;
}

}  // namespace
