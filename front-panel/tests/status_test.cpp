// The daemon's own status readers and the control message, on one staged
// root for the process.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "control.h"
#include "harness/harness.h"
#include "status.h"

// Stages files under one process-wide root and checks what the status readers make of them, then
// checks the binary control message from both sides, parsing and building. The Ethernet query is
// tried on a veth pair in a network namespace. Staged files outlive the test that wrote them, so
// tests unlink or rewrite the paths they depend on. The product offsets are also cached in the
// process, and the test that reads them resets the cache before and after.
HARNESS_PROCESS_ROOT();

namespace {

const harness::StagedRoot &root() { return harness::process_root(); }

struct VersionCase {
  const char *name;
  const char *line;  // null: no version file
  const char *result;  // null: null result
};

class VersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionTest, ShortForm) {
  const VersionCase &c = GetParam();
  ::unlink((root() / "/usr/lib/version").c_str());
  if (c.line != nullptr) root().write("/usr/lib/version", c.line);
  // The trailing blanks show that the buffer is trimmed even when the line holds no version: the
  // case without a v expects "before".
  char buffer[32] = "before  ";
  char *r = read_firmware_version(buffer, sizeof buffer);
  if (c.result == nullptr) {
    EXPECT_EQ(r, nullptr);
  } else {
    ASSERT_EQ(r, buffer);
    EXPECT_STREQ(buffer, c.result);
  }
}

// The short form runs from the v to the dot after the second number, or to the line's end:
// "v5.10.2.1234" gives "v5.10". An empty file gives null, just as a missing one does.
const VersionCase kVersions[] = {
    {"three_parts", "XS.ar7240.v5.3.2.1234.100101.1200\n", "v5.3"},
    {"two_digit_minor", "XS.ar7240.v5.10.2.1234\n", "v5.10"},
    {"staged_line", "XS.ar7240.v1.0.0.2612.261221.1200\n", "v1.0"},
    {"no_dot_after", "XS.v5.3\n", "v5.3"},
    {"without_v_keeps_buffer", "XS.ar7240.5.3\n", "before"},
    {"empty_file", "", nullptr},
    {"missing_file", nullptr, nullptr},
};

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Firmware, VersionTest, ::testing::ValuesIn(kVersions),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Firmware, CutToTheBuffer) {
  root().write("/usr/lib/version", "XS.ar7240.v5.10.2\n");
  // Room for three characters and the NUL, so "v5.10" is cut to "v5.".
  char buffer[4];
  ASSERT_NE(read_firmware_version(buffer, sizeof buffer), nullptr);
  EXPECT_STREQ(buffer, "v5.");
}

TEST(Product, NameFromEitherFile) {
  char buffer[32];
  root().write("/etc/product", "product.model=XS5\nproduct.name=XS5 Outdoor  \n");
  std::strcpy(buffer, "N/A");
  EXPECT_STREQ(read_product_name(buffer, sizeof buffer), "XS5 Outdoor");
  root().write("/etc/product", "product.name = Spaced\n");
  EXPECT_STREQ(read_product_name(buffer, sizeof buffer), "Spaced");
  // With a file but no name key, the caller's text stays as the default, trimmed: "kept " becomes
  // "kept".
  root().write("/etc/product", "product.model=XS5\n");
  std::strcpy(buffer, "kept ");
  EXPECT_STREQ(read_product_name(buffer, sizeof buffer), "kept");
  ::unlink((root() / "/etc/product").c_str());
  // Null needs both product files to be absent, so this must run before the fallback file is
  // written.
  EXPECT_EQ(read_product_name(buffer, sizeof buffer), nullptr);
  root().write("/usr/lib/product", "product.name=Fallback\n");
  EXPECT_STREQ(read_product_name(buffer, sizeof buffer), "Fallback");
  ::unlink((root() / "/usr/lib/product").c_str());
  root().write("/etc/product", "product.name=" + std::string(100, 'n') + "\n");
  EXPECT_EQ(std::strlen(read_product_name(buffer, sizeof buffer)), sizeof buffer - 1);
}

TEST(Load, AverageAndMemory) {
  ::unlink((root() / "/proc/loadavg").c_str());
  EXPECT_EQ(read_load_average(), 0.0f);
  root().write("/proc/loadavg", "0.42 0.30 0.20 1/45 812\n");
  EXPECT_FLOAT_EQ(read_load_average(), 0.42f);

  meminfo_record mem;
  // The comment and the blank line must not stop the reader; values are kept as text without the
  // unit.
  root().write("/proc/meminfo", "# comment: 1 kB\n\nMemTotal:      29404 kB\nMemFree:        1234 kB\nBuffers: 9 kB\n");
  read_meminfo(&mem);
  EXPECT_STREQ(mem.total, "29404");
  EXPECT_STREQ(mem.free, "1234");
  ::unlink((root() / "/proc/meminfo").c_str());
  read_meminfo(&mem);
  // The record still held "1234" from the read before, so a missing file must clear it.
  EXPECT_STREQ(mem.free, "");
}

TEST(Product, OffsetsAreKeptOnceRead) {
  reset_product_offsets();
  ::unlink((root() / "/etc/product").c_str());
  // The 0 for a missing file is not kept: the next call reads -20 from the new file.
  EXPECT_EQ(frequency_offset(), 0);
  root().write("/etc/product", "radio.1.frequency-offset=-20\nradio.1.txpower-offset=3\n");
  EXPECT_EQ(frequency_offset(), -20);
  EXPECT_EQ(txpower_offset(), 3);
  root().write("/etc/product", "radio.1.frequency-offset=7\n");
  // The file now says 7, but the value read first stays until a reset.
  EXPECT_EQ(frequency_offset(), -20);
  reset_product_offsets();
}

TEST(Bridge, VlanOfTheFirstTaggedPort) {
  std::string brif = root() / "/sys/class/net/br1/brif";
  ASSERT_EQ(harness::run({"/bin/rm", "-rf", root() / "/sys"}).status, 0);
  EXPECT_EQ(read_vlan_id(), 0);
  ASSERT_EQ(harness::run({"/bin/mkdir", "-p", brif}).status, 0);
  // In the third case eth0.7 is created first, yet 200 is expected: ath0.200 comes first in name
  // order.
  struct {
    std::vector<std::string> ports;
    int vlan;
  } cases[] = {{{"ath0", "eth0.100"}, 100}, {{"ath0", "eth0"}, 0}, {{"eth0.7", "ath0.200", "eth1.0"}, 200}, {{}, 0}};
  for (const auto &c : cases) {
    // The star stands outside the quotes so that the shell expands it; -f keeps the status 0 when
    // the directory is already empty.
    ASSERT_EQ(harness::run({"/bin/sh", "-c", "rm -rf '" + brif + "'/*"}).status, 0);
    for (const auto &p : c.ports) harness::write_file(brif + "/" + p, "");
    EXPECT_EQ(read_vlan_id(), c.vlan) << c.ports.size();
  }
}

TEST(Dhcp, OnlyALivePositivePidCounts) {
  // The child is waited for, because a zombie would still hold its pid. That leaves a positive
  // number whose process has ended.
  pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  // To kill(), 0 and -1 stand for groups of processes, so a probe with them could succeed with no
  // client running.
  struct {
    const char *content;  // null: no pid file
    bool running;
  } cases[] = {{nullptr, false}, {"-1\n", false}, {"0\n", false}, {"junk\n", false}, {"", false}};
  for (const auto &c : cases) {
    ::unlink((root() / "/var/run/udhcpc.br0.pid").c_str());
    if (c.content != nullptr) root().write("/var/run/udhcpc.br0.pid", c.content);
    EXPECT_EQ(dhcp_client_running("br0"), c.running) << (c.content ? c.content : "(none)");
  }
  root().write("/var/run/udhcpc.br0.pid", std::to_string(ended) + "\n");
  EXPECT_FALSE(dhcp_client_running("br0"));
  // The test's own pid is certainly alive.
  root().write("/var/run/udhcpc.br1.pid", std::to_string(::getpid()) + "\n");
  EXPECT_TRUE(dhcp_client_running("br1"));
}

// ---------------------------------------------------------------- control

std::string message(uint32_t magic, uint32_t mode, uint32_t pin_len, const std::string &pin = "") {
  // Three 32-bit words in host byte order, then the PIN bytes as given. Nothing is checked, so
  // malformed messages can be built too.
  std::string m(12, '\0');
  std::memcpy(m.data(), &magic, 4);
  std::memcpy(m.data() + 4, &mode, 4);
  std::memcpy(m.data() + 8, &pin_len, 4);
  return m + pin;
}

struct ControlCase {
  const char *name;
  // A std::string with its own length, since the messages contain NUL bytes.
  std::string bytes;
  bool accepted;
  int mode;
  const char *pin;  // null: no PIN
};

class ControlTest : public ::testing::TestWithParam<ControlCase> {};

TEST_P(ControlTest, AcceptsOnlyWellFormedMessages) {
  const ControlCase &c = GetParam();
  control_request request;
  const char *reason = "";
  bool ok = parse_control_request(reinterpret_cast<const uint8_t *>(c.bytes.data()), c.bytes.size(), &request, &reason);
  EXPECT_EQ(ok, c.accepted) << reason;
  // The request's fields are compared only after acceptance.
  if (!ok) return;
  EXPECT_EQ(request.mode, c.mode);
  EXPECT_EQ(request.has_pin, c.pin != nullptr);
  if (c.pin != nullptr) {
    EXPECT_STREQ(request.pin, c.pin);
  }
}

// A PIN takes five bytes, four digits and a NUL, hence the explicit length 5. Passing plain "1234"
// gives 16 bytes instead of 17 and is refused. Five zero bytes with length 0 are accepted as no
// PIN.
const ControlCase kControls[] = {
    {"ready", message(kRequestMagic, 4, 0), true, 4, nullptr},
    {"ready_with_pin", message(kRequestMagic, 4, 4, std::string("1234", 5)), true, 4, "1234"},
    {"boot_with_zero_pin", message(kRequestMagic, 1, 0, std::string(5, '\0')), true, 1, nullptr},
    {"asleep", message(kRequestMagic, 5, 0), true, 5, nullptr},
    {"exit", message(kRequestMagic, 6, 0), true, 6, nullptr},
    {"empty", "", false, 0, nullptr},
    {"short", message(kRequestMagic, 4, 0).substr(0, 11), false, 0, nullptr},
    {"wrong_magic", message(0x12345678, 4, 0), false, 0, nullptr},
    {"mode_zero", message(kRequestMagic, 0, 0), false, 0, nullptr},
    {"mode_seven", message(kRequestMagic, 7, 0), false, 0, nullptr},
    {"pin_len_three", message(kRequestMagic, 4, 3, "123"), false, 0, nullptr},
    {"pin_cut_short", message(kRequestMagic, 4, 4, "1234"), false, 0, nullptr},
    {"pin_with_letter", message(kRequestMagic, 4, 4, std::string("12a4", 5)), false, 0, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Control, ControlTest, ::testing::ValuesIn(kControls),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Control, ClientMessageLayout) {
  uint8_t out[kRequestPinSize];
  EXPECT_EQ(build_control_request(out, 4, true, true, "4321"), 17u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 17), message(kRequestMagic, 4, 4, std::string("4321", 5)));
  // With the last flag false the PIN argument is not sent: the length is 0 and the five bytes are
  // zero, but the size stays 12 + 5 = 17.
  EXPECT_EQ(build_control_request(out, 1, true, false, "4321"), 17u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 17), message(kRequestMagic, 1, 0, std::string(5, '\0')));
  EXPECT_EQ(build_control_request(out, 4, false, false, ""), 12u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 12), message(kRequestMagic, 4, 0));
}

}  // namespace

namespace {

TEST(Ethernet, LinkOfAVethInANamespace) {
  REQUIRE_NETNS();
  harness::NetNamespace ns;
  ns.veth("eth0", "eth0peer");
  harness::NetNamespace::Entered inside(ns);
  panel_eth_link_info info{};
  info.ifname = "eth0";
  ASSERT_EQ(eth_info(&info), 0);
  // The veth driver reports a fixed 10000 Mb/s, full duplex, without autonegotiation, so the
  // values do not depend on the machine's hardware.
  EXPECT_EQ(info.speed, 10000);
  EXPECT_EQ(info.duplex, 1);
  EXPECT_EQ(info.link, 1);
  EXPECT_EQ(info.autoneg, 0);
  info.ifname = "nosuch0";
  EXPECT_EQ(eth_info(&info), -1);
}

}  // namespace
