// authctl's texts and readers: status codes, human-readable forms, MAC
// addresses, timeouts, client files, response text, ARP lines and DHCP
// sub-option records.
#include <cstdio>
#include <cstring>

#include "authctl.h"
#include "harness/harness.h"

#include <ostream>

namespace {

using namespace authctl;

TEST(StatusText, EveryCodeOfTheTableAndUnknown) {
  // The last two pairs cover codes outside the table, one in a gap between known codes and one
  // above them all.
  const std::pair<int, const char *> cases[] = {{0, "Invalid AAA request"},
                                                {1, "Station does not exist"},
                                                {2, "Station is already authenticated"},
                                                {10, "Operation success"},
                                                {11, "Operation failure"},
                                                {102, "Timeout occured during operation execution"},
                                                {105, "Authentication is not enabled"},
                                                {201, "Requested operation is in progress"},
                                                {255, "Internal error"},
                                                {300, "unknown"},
                                                {3, "unknown"}};
  for (const auto &[code, text] : cases) EXPECT_STREQ(status_text(code), text) << code;
}

// The formatter is part of the case, so one table serves sizes, times and rates alike.
struct HumanCase {
  const char *name;
  std::string (*fn)(uint32_t);
  uint32_t value;
  const char *text;
};
void PrintTo(const HumanCase &c, std::ostream *os) { *os << c.name; }

class HumanTable : public ::testing::TestWithParam<HumanCase> {};

TEST_P(HumanTable, Formats) { EXPECT_EQ(GetParam().fn(GetParam().value), GetParam().text); }

// The values sit on the edges between units. 1023 is still plain bytes and 1024 the first KB;
// 4294967295 is just under 4 GB and rounds up to 4.00. Rates use steps of 1024 as well, so 1000
// stays in bps, and they are rounded to whole units: 1536 is 1.5 and becomes 2 Kbps. The singular
// day is followed by two spaces, which keeps the clock in the same column as after days.
INSTANTIATE_TEST_SUITE_P(
    Forms, HumanTable,
    ::testing::Values(HumanCase{"Size1023", human_size, 1023, "1023 B"}, HumanCase{"Size1024", human_size, 1024, "1.00 KB"},
                      HumanCase{"Size1536", human_size, 1536, "1.50 KB"},
                      HumanCase{"Size1MB", human_size, 1048576, "1.00 MB"},
                      HumanCase{"Size1GB", human_size, 1073741824, "1.00 GB"},
                      HumanCase{"SizeTop", human_size, 4294967295u, "4.00 GB"},
                      HumanCase{"Time59", human_time, 59, "00:00:59"}, HumanCase{"Time3661", human_time, 3661, "01:01:01"},
                      HumanCase{"TimeOneDay", human_time, 86400, "1 day  00:00:00"},
                      HumanCase{"TimeOneDayAndMore", human_time, 90061, "1 day  01:01:01"},
                      HumanCase{"TimeTwoDays", human_time, 172800, "2 days 00:00:00"},
                      HumanCase{"Rate1000", human_rate, 1000, "1000 bps"}, HumanCase{"Rate1024", human_rate, 1024, "1 Kbps"},
                      HumanCase{"Rate1536Rounded", human_rate, 1536, "2 Kbps"},
                      HumanCase{"Rate1M", human_rate, 1048576, "1 Mbps"},
                      HumanCase{"Rate1G", human_rate, 1073741824, "1 Gbps"}),
    [](const ::testing::TestParamInfo<HumanCase> &i) { return std::string(i.param.name); });

TEST(Mac, NormalisedAndParsed) {
  EXPECT_EQ(normalise_mac("00-11-22-aa-bb-cc"), "00:11:22:AA:BB:CC");
  uint8_t m[6] = {};
  EXPECT_TRUE(parse_mac("aa-bb-cc-dd-ee-ff", m));
  EXPECT_EQ(m[0], 0xaa);
  EXPECT_EQ(m[5], 0xff);
  // One group too few, a digit too many, a letter outside hex, a digit too few, nothing at all,
  // and a string of the right 17 characters without separators.
  for (const char *bad : {"aa:bb:cc:dd:ee", "aa:bb:cc:dd:ee:fff", "gg:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:f", "",
                          "aabbccddeeff00000"}) {
    // Filled beforehand to show that a rejected address leaves the caller's first byte as it was.
    uint8_t keep[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_FALSE(parse_mac(bad, keep)) << bad;
    EXPECT_EQ(keep[0], 1) << bad;
  }
}

// The result is in milliseconds. 2147483 seconds give 2147483000, which still fits below the int
// limit of 2147483647; one second more does not. Zero is a valid timeout, so rejection is told
// apart by an empty optional.
TEST(Timeout, SecondsWhoseMillisecondsFitAnInt) {
  EXPECT_EQ(parse_timeout("5"), 5000);
  EXPECT_EQ(parse_timeout("0"), 0);
  EXPECT_EQ(parse_timeout("2147483"), 2147483000);
  for (const char *bad : {"-1", "2147484", "99999999999999999999", "1.5", "abc", "", "5s"}) {
    EXPECT_EQ(parse_timeout(bad), std::nullopt) << bad;
  }
}

TEST(InterfaceName, FitsAnIfreqAndStaysOnePathElement) {
  EXPECT_TRUE(valid_ifname("ath0"));
  // 15 characters and the terminating NUL fill the 16 bytes that Linux reserves for an interface
  // name; one more is refused.
  EXPECT_TRUE(valid_ifname("abcdefghijklmno"));
  EXPECT_FALSE(valid_ifname("abcdefghijklmnop"));
  EXPECT_FALSE(valid_ifname("../x"));
  EXPECT_FALSE(valid_ifname(""));
}

// Feeds the text to the reader through a stream in memory. The const_cast is sound because a
// stream opened for reading does not write to the buffer.
ClientRecord read_text(const std::string &text) {
  ClientRecord r;
  std::FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
  read_client_stream(f, &r);
  std::fclose(f);
  return r;
}

TEST(ClientFile, EveryKeyIsReadAndTheLaterValueWins) {
  // The order has to be that of the reader's key indices, because value[i] is compared with the
  // line written for keys[i].
  const char *keys[] = {"User-Name",           "MAC-address",        "IP-address",       "Session-Time",
                        "Session-Time-Remain", "Input-Octets",       "Input-Octets-Remain", "Output-Octets",
                        "Output-Octets-Remain", "Bandwidth-Max-Up",  "Bandwidth-Max-Down", "Idle-Time",
                        "Idle-Time-Remain",    "Interface-Name",     "Redirect-URL",     "Logoff-URL",
                        "Octets-Remain",       "Client-Port-Name"};
  std::string text;
  // The spaces around each value are there to be trimmed; the expected values have none.
  for (int i = 0; i < kClientKeys; ++i) text += std::string(keys[i]) + ":  value-" + std::to_string(i) + "  \n";
  // A line without a colon and an unknown key are passed over without disturbing the others. The
  // URL shows that a line is split at its first colon only.
  text += "no colon here\nUser-Name: later\nFoo: bar\nRedirect-URL: http://a/b?c=d:e\n";
  ClientRecord r = read_text(text);
  for (int i = 0; i < kClientKeys; ++i) {
    ASSERT_TRUE(r.value[i].has_value()) << keys[i];
    if (i != kUserName && i != kRedirectUrl) {
      EXPECT_EQ(*r.value[i], "value-" + std::to_string(i));
    }
  }
  EXPECT_EQ(*r.value[kUserName], "later");
  EXPECT_EQ(*r.value[kRedirectUrl], "http://a/b?c=d:e");
}

// A User-Name chosen by the hotspot user that runs past 1023 characters must
// not smuggle in a line of its own.
TEST(ClientFile, TheRestOfALongLineIsDropped) {
  // The name runs on without a newline, so the second MAC-address text still belongs to the
  // User-Name line, far behind the 1023rd character. If the rest of the line were read as a new
  // line, it would replace the real MAC.
  std::string text = "MAC-address: 00:11:22:33:44:55\nUser-Name: " + std::string(1100, 'u') +
                     "MAC-address: AA:BB:CC:DD:EE:FF\nIP-address: 10.0.0.9\n";
  ClientRecord r = read_text(text);
  EXPECT_EQ(*r.value[kMacAddress], "00:11:22:33:44:55");
  // The key with its colon and space takes 11 of the 1023 characters, which leaves 1012 of the
  // 1100 for the value.
  EXPECT_EQ(r.value[kUserName]->size(), 1023u - std::strlen("User-Name: "));
  EXPECT_EQ(*r.value[kIpAddress], "10.0.0.9");
}

TEST(ClientFilter, EveryGivenFilterMustMatch) {
  ClientRecord r = read_text("User-Name: alice\nMAC-address: 00:11:22:aa:bb:cc\nIP-address: 10.0.0.2\n");
  Filter f;
  // A filter with nothing set accepts any client.
  EXPECT_TRUE(f.matches(r));
  // The caller puts the filter's MAC into normal form; the record keeps its small letters and
  // still matches.
  f.mac = normalise_mac("00-11-22-AA-bb-cc");
  EXPECT_TRUE(f.matches(r));
  f.user = "alice";
  EXPECT_TRUE(f.matches(r));
  f.ip = "10.0.0.3";
  EXPECT_FALSE(f.matches(r));
  Filter dev;
  dev.ifname = "ath0";
  EXPECT_FALSE(dev.matches(r));  // no Interface-Name at all
  Filter prefix;
  // User names are compared whole, so the beginning of a name is not enough.
  prefix.user = "alic";
  EXPECT_FALSE(prefix.matches(r));
}

// Captures what print_client writes. The stream has to be closed before the string is built, since
// buf and n are only brought up to date by a flush or close; the buffer then belongs to this
// function and is freed here.
std::string print(const ClientRecord &r, const std::string &path, bool full, bool human) {
  char *buf = nullptr;
  size_t n = 0;
  std::FILE *out = open_memstream(&buf, &n);
  StatsOptions o;
  o.full = full;
  o.human = human;
  print_client(out, path, r, o);
  std::fclose(out);
  std::string s(buf, n);
  std::free(buf);
  return s;
}

TEST(StatsOutput, DefaultHumanAndFull) {
  std::string text =
      "User-Name: alice\nMAC-address: 00:11:22:33:44:55\nIP-address: 10.0.0.2\nInterface-Name: ath0\n"
      "Client-Port-Name: \nInput-Octets: 1536\nOutput-Octets: 1048576\nOctets-Remain: junk\n"
      "Session-Time: 3661\nBandwidth-Max-Up: 1536\nIdle-Time: 5x\n";
  // print_client takes a path besides the parsed record, so the same text is also put into a real
  // file.
  char path[] = "/tmp/authctl-client-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
  close(fd);
  ClientRecord r = read_text(text);
  // In the plain row a missing value appears as N/A and an unreadable one as it stands. In the
  // human-readable row after it, both turn into 0 B.
  EXPECT_EQ(print(r, path, false, false), "00:11:22:33:44:55 10.0.0.2 ath0 alice 1536/1048576 N/A/N/A/junk\n");
  EXPECT_EQ(print(r, path, false, true),
            "00:11:22:33:44:55 10.0.0.2 ath0 alice 1.50 KB / 1.00 MB 0 B / 0 B / 0 B\n");
  // The full form gives the file's text unchanged and adds an empty line. With human-readable
  // values, junk and 5x are kept as written because they are not numbers.
  EXPECT_EQ(print(r, path, true, false), text + "\n");
  EXPECT_EQ(print(r, path, true, true),
            "User-Name: alice\nMAC-address: 00:11:22:33:44:55\nIP-address: 10.0.0.2\nInterface-Name: ath0\n"
            "Client-Port-Name: \nInput-Octets: 1.50 KB\nOutput-Octets: 1.00 MB\nOctets-Remain: junk\n"
            "Session-Time: 01:01:01\nBandwidth-Max-Up: 2 Kbps\nIdle-Time: 5x\n\n");
  // A port name that is not empty takes the place of the interface name in the row. The empty one
  // in the first text did not, which is why ath0 was shown there. The 33 characters compared reach
  // just into the user name.
  ClientRecord port = read_text(text + "Client-Port-Name: eth1\n");
  EXPECT_EQ(print(port, path, false, false).substr(0, 33), "00:11:22:33:44:55 10.0.0.2 eth1 a");
  unlink(path);
}

std::string response_text(const std::string &data) {
  char *buf = nullptr;
  size_t n = 0;
  std::FILE *out = open_memstream(&buf, &n);
  print_response_text(out, reinterpret_cast<const uint8_t *>(data.data()), data.size());
  std::fclose(out);
  std::string s(buf, n);
  std::free(buf);
  return s;
}

TEST(ResponseText, LinesWithinTheData) {
  // Lengths are given explicitly so that the NULs become part of the data. Each NUL ends a line,
  // and an empty line ends the output, so the c in the next case is not printed.
  EXPECT_EQ(response_text(std::string("a\0b\0", 4)), "a\nb\n");
  EXPECT_EQ(response_text(std::string("a\0\0c\0", 5)), "a\n");
  EXPECT_EQ(response_text(std::string("abc", 3)), "abc\n");  // never past the data
  EXPECT_EQ(response_text(""), "");
}

TEST(ArpLine, SixFieldsAndTheNewline) {
  char good[] = "10.0.0.2 0x1 0x2 00:11:22:33:44:55 * br0\n";
  char *f[6];
  ASSERT_EQ(split_arp_line(good, f), 0);
  EXPECT_STREQ(f[0], "10.0.0.2");
  EXPECT_STREQ(f[3], "00:11:22:33:44:55");
  EXPECT_STREQ(f[5], "br0");
  char short_line[] = "10.0.0.2 0x1 0x2 00:11:22:33:44:55\n";
  EXPECT_EQ(split_arp_line(short_line, f), -1);
  // All six fields are present, but without the newline the line may have been cut short and is
  // refused.
  char no_newline[] = "10.0.0.2 0x1 0x2 00:11:22:33:44:55 * br0";
  EXPECT_EQ(split_arp_line(no_newline, f), -1);
}

// Runs the record reader over bytes in memory, with no MAC or address filter set.
std::string dhcp(const std::vector<uint8_t> &bytes, bool verbose = false) {
  char *buf = nullptr;
  size_t n = 0;
  std::FILE *out = open_memstream(&buf, &n);
  DhcpFilter f;
  f.verbose = verbose;
  dhcp_records(out, bytes.data(), bytes.size(), f);
  std::fclose(out);
  std::string s(buf, n);
  std::free(buf);
  return s;
}

// Puts a header in front of the data: 4 bytes of IP address, 6 of MAC and the length with its high
// byte first. For 2000 bytes the length is written as 07 D0.
std::vector<uint8_t> record(std::vector<uint8_t> data) {
  std::vector<uint8_t> r = {0xC0, 0xA8, 0x01, 0x0A, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55,
                            static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())};
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

TEST(DhcpRecords, TheFixturesOfTheFormat) {
  const std::string head = "MAC:00:11:22:33:44:55 IP:192.168.1.10\n";
  // A record of length zero is valid and gets a line of its own, unlike the one below whose data
  // cannot be parsed.
  EXPECT_EQ(dhcp(record({})), head + "\tNo Relay Agent Information\n");
  EXPECT_EQ(dhcp(record({0x01, 0x04, 0x65, 0x74, 0x68, 0x30, 0x02, 0x02, 0x41, 0x0A})), head + "\t1: eth0\n\t2: A.\n");
  // The sub-option numbered 9 is shown only in verbose mode; otherwise just the record's heading
  // line appears.
  EXPECT_EQ(dhcp(record({0x09, 0x01, 0x00})), head);
  EXPECT_EQ(dhcp(record({0x09, 0x01, 0x00}), true), head + "\t9: .\n");
  // The sub-option announces 5 bytes where only 2 follow.
  EXPECT_EQ(dhcp(record({0x01, 0x05, 0x41, 0x42})), head);  // unparseable: nothing of it
  std::vector<uint8_t> cut = record({});
  // With 11 bytes the header is one byte short, so not even the heading line is printed.
  cut.resize(11);
  EXPECT_EQ(dhcp(cut), "");
  // A record over the reader's 1024 bytes is passed over; the next is read.
  std::vector<uint8_t> big(2000, 0x41), both = record(big), next = record({0x01, 0x01, 0x7a});
  both.insert(both.end(), next.begin(), next.end());
  EXPECT_EQ(dhcp(both), head + "\t1: z\n");
}

}  // namespace
