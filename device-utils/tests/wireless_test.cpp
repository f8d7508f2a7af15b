// Wireless and Ethernet link information: the simulated radio driver answers
// for ath0 and wifi0; plain veth links of a network namespace take the
// Ethernet path through the kernel.
#include "helm_readers.h"
#include "helm_wireless.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>


namespace {

using harness::NetNamespace;

using harness::stdout_of;

// One setting per line. Tests change a setting by appending another line with the same key, which
// counts over the earlier one.
const char *const kRadioState =
    "interfaces=ath0 wifi0\n"
    "ath0.protocol=IEEE 802.11a\n"
    "ath0.essid=north-link\n"
    "ath0.mode=Master\n"
    "ath0.frequency=5200\n"
    "ath0.ap=00:15:6D:A1:B2:C3\n"
    "ath0.bitrate=54000000\n"
    "ath0.quality=40\n"
    "ath0.level=200\n"
    "ath0.noise=161\n"
    "ath0.encode-flags=0x4001\n"
    "ath0.txpower=17\n"
    "ath0.channels=36:5180 40:5200 44:5220\n"
    "ath0.bitrates=6000000 9000000 54000000\n"
    "ath0.txpower-levels=1 10 17 23\n"
    "ath0.chaninfo=5180:0x140 5200:0x140\n"
    "ath0.chaninfo.840=5745:0x140 5765:0x1140 5785:0x140\n"
    "wifi0.wireless=no\n";

// The labels differ from the field names they end up in: "tx try tot" becomes tx_retry and "rx
// drop" becomes rx_errors.
const char *const kRemoteStats =
    "tx packets     120\n"
    "tx try tot     7\n"
    "\n"
    "rx packets     300\n"
    "rx drop        17\n";

// The RUN time is larger than 32 bits can hold, so a narrower field or conversion would show.
const char *const kStateCnt = "INIT: 10 msecs\nSCAN: 2000 msecs\nAUTH: 30 msecs\nASSOC: 40 msecs\nRUN: 123456789012 msecs\n";

// The radio belonging to wifi0 is the second one, so a reader has to search by master instead of
// taking radio.1. "abc" has no digits and counts as absent, while "12x" begins with digits and is
// read as 12.
const char *const kProduct =
    "product.name=Test radio\n"
    "product.countrycode=840\n"
    "radio.1.master=wifi1\n"
    "radio.1.antenna-gain=9\n"
    "radio.2.master=wifi0\n"
    "radio.2.antenna-gain=-3\n"
    "radio.2.txpower-offset=abc\n"
    "radio.2.frequency-offset=12x\n"
    "radio.2.ieee-band=5GHz\n"
    "radio.2.allowed-modulations=OFDM\n";

class Wireless : public ::testing::Test {
 protected:
  // Rewrites all inputs, since tests append to or delete them in the shared root. prod_spec_close
  // comes after writing /etc/product, because the store from an earlier test would otherwise still
  // answer.
  void SetUp() override {
    const harness::StagedRoot &r = test_root();
    r.write("/sim/radio/state", kRadioState);
    r.write("/sim/radio/requests", "");
    r.write("/proc/net/madwifi/ath0/vx_remote_stats", kRemoteStats);
    r.write("/proc/net/madwifi/ath0/state_cnt", kStateCnt);
    r.write("/proc/sys/net/ath0/%parent", "wifi0\n");
    r.write("/etc/product", kProduct);
    prod_spec_close();
  }
  // The ioctl socket is shared by the library calls, so it is closed to keep one test from handing
  // it to the next.
  void TearDown() override { ioctl_close(); }
};

TEST_F(Wireless, InfoOfASimulatedInterface) {
  wireless_info info;
  // Fills the record with garbage, so a field that iw_info neither reads nor clears would fail
  // below.
  std::memset(&info, 0x5A, sizeof info);
  EXPECT_EQ(iw_info(&info, "ath0"), 0);
  EXPECT_STREQ(info.ifname, "ath0");
  EXPECT_STREQ(info.vendor, "atheros");
  EXPECT_STREQ(info.protocol, "IEEE 802.11a");
  EXPECT_STREQ(info.essid, "north-link");
  // The length counts the characters of "north-link" without a terminator.
  EXPECT_EQ(info.essid_length, 10);
  EXPECT_EQ(info.essid_flags, 1);
  EXPECT_EQ(info.mode, 3);
  EXPECT_STREQ(iw_operation_mode2str(info.mode), "Master");
  const unsigned char ap[6] = {0x00, 0x15, 0x6D, 0xA1, 0xB2, 0xC3};
  EXPECT_EQ(std::memcmp(info.ap_addr.sa_data, ap, 6), 0);
  EXPECT_EQ(info.bitrate, 54000000);
  EXPECT_EQ(info.bitrates[0], 6000000);
  EXPECT_EQ(info.bitrates[2], 54000000);
  // The simulated interface has three rates; the zero after them ends the list.
  EXPECT_EQ(info.bitrates[3], 0);
  EXPECT_DOUBLE_EQ(info.frequency, 5.2e9);
  // The channel comes from the range list, where 40 is paired with 5200.
  EXPECT_EQ(info.channel, 40);
  EXPECT_EQ(info.level, 200);
  EXPECT_EQ(info.noise, 161);
  // Bit 0x4000 marks restricted mode in the wireless extensions; the low byte is the key index,
  // here 1, and does not affect the text.
  EXPECT_EQ(info.encoding_flags, 0x4001);
  EXPECT_STREQ(iw_security_mode2str(info.encoding_flags), "restricted");
  EXPECT_EQ(info.txpower, 17);
  EXPECT_EQ(info.tx_total, 120u);
  EXPECT_EQ(info.tx_retry, 7u);
  EXPECT_EQ(info.rx_total, 300u);
  EXPECT_EQ(info.rx_errors, 17u);
  EXPECT_EQ(info.init_ms, 10);
  EXPECT_EQ(info.scan_ms, 2000);
  EXPECT_EQ(info.auth_ms, 30);
  EXPECT_EQ(info.assoc_ms, 40);
  // Has to come through a 64-bit conversion.
  EXPECT_EQ(info.run_ms, 123456789012LL);
  // The radio limits of radio.2, whose master is the parent wifi0.
  EXPECT_TRUE(info.limits.antenna_gain_valid);
  EXPECT_EQ(info.limits.antenna_gain, -3);
  EXPECT_FALSE(info.limits.txpower_offset_valid);  // "abc"
  EXPECT_TRUE(info.limits.frequency_offset_valid);  // "12x": digits were read
  EXPECT_EQ(info.limits.frequency_offset, 12);
  EXPECT_STREQ(info.limits.ieee_band, "5GHz");
  EXPECT_STREQ(info.limits.allowed_modulations, "OFDM");
  // The first listed rate is 6000000, the lowest rate of a full-width 802.11a channel.
  EXPECT_STREQ(iw_bandwidth2str(&info), "full");
  EXPECT_STREQ(iw_countrycode_limits(), "840");
}

// A frequency between two channels is not rounded to the nearer one: 5210 gives 0, just like 2412,
// which is far outside the list. The call still succeeds, so 0 means unknown channel and not
// failure.
TEST_F(Wireless, TheChannelIsTheRangeEntryOfExactlyThatFrequency) {
  struct {
    const char *frequency;
    int channel;
  } cases[] = {{"5180", 36}, {"5220", 44}, {"5210", 0}, {"2412", 0}};
  for (const auto &c : cases) {
    // The appended line overrides the 5200 of the base state.
    test_root().write("/sim/radio/state", std::string(kRadioState) + "ath0.frequency=" + c.frequency + "\n");
    wireless_info info{};
    ASSERT_EQ(iw_freq_channel(&info, "ath0"), 0) << c.frequency;
    EXPECT_DOUBLE_EQ(info.frequency, std::atof(c.frequency) * 1e6);
    EXPECT_EQ(info.channel, c.channel) << c.frequency;
  }
}

// The path goes from the interface to its %parent file, and from there to the radio whose master
// has that name: wifi1 leads to radio.1 and 9, wifi7 to none. A matching radio is not enough if
// the number is unusable: "abc" has no digits, and 2147483648 is one more than a 32-bit int holds.
// In these cases the gain is 0 and not valid.
TEST_F(Wireless, RadioLimitsNeedAMasterNamingTheParent) {
  struct {
    const char *parent;  // null: no %parent file
    const char *product;
    bool gain_valid;
    int gain;
  } cases[] = {
      {"wifi0\n", kProduct, true, -3},
      {"wifi1\n", kProduct, true, 9},
      {"wifi7\n", kProduct, false, 0},
      {nullptr, kProduct, false, 0},
      {"wifi0\n", "radio.1.master=wifi0\nradio.1.antenna-gain=abc\n", false, 0},
      {"wifi0\n", "radio.3.master=wifi0\nradio.3.antenna-gain=2147483648\n", false, 0},
  };
  for (const auto &c : cases) {
    const harness::StagedRoot &r = test_root();
    if (c.parent) {
      r.write("/proc/sys/net/ath0/%parent", c.parent);
    } else {
      ::unlink((r / "/proc/sys/net/ath0/%parent").c_str());
    }
    r.write("/etc/product", c.product);
    // Without this, the product file of the case before would still be in the store.
    prod_spec_close();
    // Uninitialised, and from the second case on likely to hold old values, so iw_info must reset
    // the limits itself.
    wireless_info info;
    iw_info(&info, "ath0");
    EXPECT_EQ(info.limits.antenna_gain_valid, c.gain_valid) << (c.parent ? c.parent : "none");
    EXPECT_EQ(info.limits.antenna_gain, c.gain) << (c.parent ? c.parent : "none");
    // Compares pointers to pick the rows that use kProduct and match no radio. Its radio.2 does
    // have a band and a frequency offset, and they must not be taken over from a radio of another
    // parent.
    if (!c.gain_valid && c.product == kProduct) {
      EXPECT_EQ(info.limits.ieee_band, nullptr);
      EXPECT_FALSE(info.limits.frequency_offset_valid);
    }
  }
}

// A label without a number is an error, and the search does not go on to a later line with the
// same label: "rx drop none" fails although "rx drop 5" follows. On -1 the field keeps its value,
// here 0.
TEST_F(Wireless, CountersOfTheRemoteStatsFile) {
  struct {
    const char *file;  // null: no file
    int rc;
    uint32_t rx_errors;
  } cases[] = {
      {"rx drop 17\n", 0, 17},
      {"rx packets 4\nrx drop\n", -1, 0},
      {"rx drop none\nrx drop 5\n", -1, 0},  // only the first labelled line counts
      {"tx packets 3\n", -1, 0},
      {nullptr, -1, 0},
  };
  for (const auto &c : cases) {
    std::string path = test_root() / "/proc/net/madwifi/ath0/vx_remote_stats";
    if (c.file) {
      harness::write_file(path, c.file);
    } else {
      ::unlink(path.c_str());
    }
    wireless_info info{};
    EXPECT_EQ(iw_rx_errors(&info, "ath0"), c.rc) << (c.file ? c.file : "none");
    EXPECT_EQ(info.rx_errors, c.rx_errors);
  }
  wireless_info info{};
  EXPECT_EQ(iw_tx_total(&info, nullptr), -1);
}

// The AUTH line has no number and the last two are missing. INIT was readable, yet init_ms stays
// 0, so the five times are stored together or not at all.
TEST_F(Wireless, StateTimesNeedAllFiveFields) {
  test_root().write("/proc/net/madwifi/ath0/state_cnt", "INIT: 1 msecs\nSCAN: 2 msecs\nAUTH: x msecs\n");
  wireless_info info{};
  // iw_read_states takes the interface from the record, so ifname has to be set before the call.
  info.ifname = "ath0";
  EXPECT_EQ(iw_read_states(&info), -1);
  EXPECT_EQ(info.init_ms, 0);
  info.ifname = "ath9";
  EXPECT_EQ(iw_read_states(&info), -1);
}

TEST_F(Wireless, RangeRecordIsCopiedAtTheSizeOfTheCallersRecord) {
  // Heap record of exactly one iw_range: a longer copy would overrun it.
  auto range = std::make_unique<iw_range>();
  ASSERT_EQ(get_range_info("ath0", range.get()), 0);
  EXPECT_EQ(range->we_version_compiled, WIRELESS_EXT);
  // The three channels of the state file keep their order, so index 2 is channel 44.
  EXPECT_EQ(range->num_frequency, 3);
  EXPECT_EQ(range->freq[2].i, 44);
  EXPECT_EQ(range->num_txpower, 4);
  EXPECT_EQ(range->txpower[3], 23);
  // A null record is refused, not written to.
  EXPECT_EQ(get_range_info("ath0", nullptr), -1);
}

// Country 840 has a channel list of its own with three entries. 276 has none and gets the general
// list with two, whose second entry is 5200.
TEST_F(Wireless, ChannelInformationOfACountry) {
  alignas(4) unsigned char buf[IW_CHANINFO_SIZE];
  struct {
    uint32_t country;
    uint32_t count;
    uint16_t second_freq, second_flags;
  } cases[] = {{840, 3, 5765, 0x1140}, {276, 2, 5200, 0x140}};
  for (const auto &c : cases) {
    // A non-zero filling shows that count, frequency and flags were written by the call.
    std::memset(buf, 0xEE, sizeof buf);
    ASSERT_EQ(iw_get_channels("ath0", c.country, buf), 0);
    uint32_t count;
    uint16_t freq, flags;
    // The count lies at byte 4, and the second channel's frequency and flags at bytes 16 and 18.
    // memcpy reads them without treating the byte buffer as another type.
    std::memcpy(&count, buf + 4, 4);
    std::memcpy(&freq, buf + 16, 2);
    std::memcpy(&flags, buf + 18, 2);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(freq, c.second_freq);
    EXPECT_EQ(flags, c.second_flags);
  }
  // The simulated driver logs its requests; SetUp emptied the log, so this line comes from the
  // loop above and proves that the country code was passed on.
  EXPECT_NE(test_root().read("/sim/radio/requests").find("ath0 IEEE80211_IOCTL_GETCHANINFO 840\n"),
            std::string::npos);
}

// The fail line makes the named requests fail and leaves the others working, so iw_essid still
// succeeds.
TEST_F(Wireless, AFailingRequestLeavesItsFieldsAlone) {
  test_root().write("/sim/radio/state", std::string(kRadioState) + "ath0.fail=SIOCGIWSTATS SIOCGIWRANGE\n");
  wireless_info info{};
  info.level = 7;
  EXPECT_EQ(iw_rssi(&info, "ath0"), -1);
  EXPECT_EQ(info.level, 7);
  EXPECT_EQ(iw_freq_channel(&info, "ath0"), -1);
  // Reading the frequency is not among the failing requests, yet it stays 0: without the range for
  // the channel, neither of the two is stored.
  EXPECT_EQ(info.frequency, 0.0);
  EXPECT_EQ(iw_bitrates(&info, "ath0"), -1);
  EXPECT_EQ(iw_essid(&info, "ath0"), 0);
  // The radio device itself has no wireless extensions.
  EXPECT_EQ(iw_capable("wifi0"), 0);
  EXPECT_EQ(iw_capable("ath0"), 1);
}

TEST(WirelessText, SecurityModeBandwidthAndOperationMode) {
  // Several flags may be set at once, and the order of the checks decides: disabled (0x8000) wins
  // over restricted (0x4000), and that over open (0x2000). With a key index alone there is no
  // text.
  EXPECT_STREQ(iw_security_mode2str(0x8000 | 0x4000), "off");
  EXPECT_STREQ(iw_security_mode2str(0x4000 | 0x2000), "restricted");
  EXPECT_STREQ(iw_security_mode2str(0x2000), "open");
  EXPECT_EQ(iw_security_mode2str(0x0001), nullptr);
  // Halving the channel width halves the rates, so a lowest rate of 3000000 instead of 6000000
  // means half and 1500000 quarter. The protocol is looked at first: 802.11Ta is turbo even with
  // 3000000.
  struct {
    const char *protocol;
    int first_rate;
    const char *text;
  } cases[] = {{"IEEE 802.11a", 3000000, "half"},
               {"IEEE 802.11a", 1500000, "quarter"},
               {"IEEE 802.11Ta", 3000000, "turbo"},
               {"IEEE 802.11g", 6000000, "full"}};
  for (const auto &c : cases) {
    wireless_info info{};
    std::strcpy(info.protocol, c.protocol);
    info.bitrates[0] = c.first_rate;
    EXPECT_STREQ(iw_bandwidth2str(&info), c.text) << c.protocol << " " << c.first_rate;
  }
  EXPECT_STREQ(iw_operation_mode2str(0), "Auto");
  EXPECT_STREQ(iw_operation_mode2str(6), "Monitor");
  // Modes 0 to 6 have a name; values on either side give null, so callers must check before
  // printing.
  EXPECT_EQ(iw_operation_mode2str(7), nullptr);
  EXPECT_EQ(iw_operation_mode2str(-1), nullptr);
  iw_freq f{};
  // Wireless extensions give a frequency as mantissa and decimal exponent: 2412 times 10 to the
  // 6th is 2.412 GHz.
  f.m = 2412;
  f.e = 6;
  EXPECT_DOUBLE_EQ(iw_freq2double(&f), 2.412e9);
}

// --- plain veth links: the Ethernet path, through the kernel -------------------

class EthernetPath : public Wireless {
 protected:
  void SetUp() override {
    // Skipping returns before anything is set up, but gtest still calls TearDown, which therefore
    // has to cope with both pointers being null.
    if (!harness::can_use_netns()) GTEST_SKIP() << "needs root for netns";
    Wireless::SetUp();
    ns_ = std::make_unique<NetNamespace>();
    ns_->veth("eth0", "eth0p");
    ns_->veth("ath0", "ath0p");
    // Entered last, once both links exist; from here on the sockets of this thread see the links
    // of the namespace.
    entered_ = std::make_unique<NetNamespace::Entered>(*ns_);
  }
  // The reverse of SetUp. The ioctl socket stays tied to the namespace in which it was opened, so
  // it is closed first; then the thread leaves the namespace, and only then does the namespace
  // itself go.
  void TearDown() override {
    Wireless::TearDown();
    entered_.reset();
    ns_.reset();
  }
  std::unique_ptr<NetNamespace> ns_;
  std::unique_ptr<NetNamespace::Entered> entered_;
};

TEST_F(EthernetPath, InfoOfAPlainVethHasNoWirelessFields) {
  test_root().write("/proc/sys/net/eth0/%parent", "wifi0\n");  // not even a parent makes it a radio
  ::unlink((test_root() / "/etc/product").c_str());
  // Deleting the file is not enough, as a store already loaded would go on answering.
  prod_spec_close();
  wireless_info info;
  EXPECT_EQ(iw_info(&info, "eth0"), 0);
  EXPECT_STREQ(info.protocol, "");
  EXPECT_STREQ(info.essid, "");
  EXPECT_EQ(info.mode, 0);
  EXPECT_EQ(info.frequency, 0.0);
  EXPECT_EQ(info.channel, 0);
  EXPECT_EQ(info.bitrates[0], 0);
  EXPECT_EQ(info.txpower, 0);
  EXPECT_EQ(info.tx_total, 0u);
  EXPECT_FALSE(info.limits.antenna_gain_valid);
  EXPECT_EQ(iw_capable("eth0"), 0);
  EXPECT_EQ(eth_capable("eth0"), 1);
}

// A veth reports a fixed 10000 Mb/s and full duplex, and has a carrier only while its peer is up.
// Taking eth0p down therefore clears the link of eth0, which itself stays up.
TEST_F(EthernetPath, SpeedDuplexAndALinkThatFollowsThePeer) {
  eth_link_info e{};
  e.ifname = "eth0";
  ASSERT_EQ(eth_info(&e), 0);
  EXPECT_EQ(e.speed, 10000);
  EXPECT_EQ(e.duplex, 1);
  EXPECT_EQ(e.link, 1);
  ns_->ip({"link", "set", "eth0p", "down"});
  ASSERT_EQ(eth_info(&e), 0);
  EXPECT_EQ(e.link, 0);
}

TEST_F(EthernetPath, EthInfoOnTheRadioInterfaceFailsAndClosesTheSocket) {
  // Fetches the shared descriptor beforehand, so that the check below can tell whether the failing
  // call closed it: fcntl returns -1 on a closed descriptor.
  int fd = ioctl_socket();
  eth_link_info e{};
  e.ifname = "ath0";  // a veth in the kernel, but the radio driver answers for it
  e.speed = 3;
  EXPECT_EQ(eth_info(&e), -1);
  // As with the wireless readers, a failed request leaves the fields as they were.
  EXPECT_EQ(e.speed, 3);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(eth_capable("ath0"), 0);
  e.ifname = "nosuch0";
  EXPECT_EQ(eth_info(&e), -1);
}

}  // namespace
