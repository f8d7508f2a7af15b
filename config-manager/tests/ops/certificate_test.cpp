// Installing the device certificate from the boot partition's factory record
// or the firmware's default certificate.
#include "certificate.h"
#include "jotter.h"
#include "ops_root.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace {

using ops_test::root;

// Fixed device path, always read and written below the staged root, so the host's own file of that
// name is not involved.
constexpr const char *kTarget = "/etc/persistent/private_key/srv_cnt.p12";
constexpr const char *kDefault = TESSERA_DEFAULT_CERT;

// The tests put their boot partition into /dev/mtdblock2, which is the mtd2 row here. Row number,
// row name and those writes have to stay in step, because a table without this row leads to the
// default certificate.
const char *kProcMtd =
    "dev:    size   erasesize  name\n"
    "mtd0: 00040000 00010000 \"RedBoot\"\n"
    "mtd1: 00300000 00010000 \"rootfs\"\n"
    "mtd2: 00010000 00010000 \"FIS and config\"\n"
    "mtd3: 00060000 00010000 \"cfg\"\n";

// Most significant byte first, whatever the host's byte order: 29 becomes 00 00 00 1d. The braces
// build the string from a list of four characters, so zero bytes are kept and the result is four
// bytes long for any value.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Covers the data alone, not the three header fields in front of it.
uint32_t crc_of(const std::string &s) {
  return static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef *>(s.data()), static_cast<uInt>(s.size())));
}

// The boot partition with a factory record at offset 4096.
std::string boot_partition(const std::string &record) {
  // A record with 29 data bytes takes 41 bytes and so ends at 4137; the rest is filled with 0xff
  // up to 65536, the 0x10000 bytes that the mtd2 row gives as its size.
  std::string p(4096, '\xff');
  p += record;
  p.resize(65536, '\xff');
  return p;
}

// The header is 12 bytes: length, magic and CRC. They are passed in separately from the data so
// that a case can make one of them disagree with it.
std::string record(const std::string &data, uint32_t length, uint32_t magic, uint32_t crc) {
  return be32(length) + be32(magic) + be32(crc) + data;
}

// 29 bytes long. The WrongCrc case spells this length out in its expected log text, so the two
// change together.
const std::string kFactory = "factory certificate bytes \x01\x02\x03";

// lstat reports on a symbolic link itself instead of its target. The mask drops the file type and
// keeps the permission, set-id and sticky bits.
mode_t mode_of(const std::string &fixed) {
  struct stat st{};
  ::lstat((root() / fixed).c_str(), &st);
  return st.st_mode & 07777;
}

class Certificate : public ::testing::Test {
 protected:
  // All tests of the process share one root. An installed file left by an earlier test would be
  // kept by the next install, and some tests replace /proc/mtd, so both are reset here.
  // /dev/mtdblock2 is not reset: a test that depends on its content writes it first.
  void SetUp() override {
    root();
    ops_test::remove_fixed(kTarget);
    root().write("/proc/mtd", kProcMtd);
  }
};

TEST_F(Certificate, FactoryRecordInstalled) {
  root().write("/dev/mtdblock2", boot_partition(record(kFactory, kFactory.size(), 0x12345678, crc_of(kFactory))));
  testing::internal::CaptureStderr();
  EXPECT_EQ(install_device_certificate(), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Writing certificate info.\n"), std::string::npos) << err;
  EXPECT_EQ(root().read(kTarget), kFactory);
  EXPECT_EQ(mode_of(kTarget), 0600u);
}

TEST_F(Certificate, RecordFillingTheWholeSpanAccepted) {
  // 4084 data bytes and the 12 header bytes fill 4096 exactly. The LengthBeyondTheSpan case below
  // claims one byte more and is refused.
  std::string data(4096 - 12, 'c');
  root().write("/dev/mtdblock2", boot_partition(record(data, data.size(), 0x12345678, crc_of(data))));
  EXPECT_EQ(install_device_certificate(), 0);
  EXPECT_EQ(root().read(kTarget), data);
}

struct BadRecord {
  const char *name;
  std::string partition;
  const char *bytes_read;  // as the first log line names them
  const char *info;        // the second log line, or null when not logged
};

class BadFactoryRecord : public Certificate, public ::testing::WithParamInterface<BadRecord> {};

TEST_P(BadFactoryRecord, DefaultInstalledWithBothLines) {
  const BadRecord &c = GetParam();
  root().write("/dev/mtdblock2", c.partition);
  // Level 4 applies to the captured call only. It goes back to 3 before the expectations, so a
  // failing case does not leave later tests at the higher level.
  set_level(4);
  testing::internal::CaptureStderr();
  // A bad record is not an error to the caller: falling back to the default still returns 0.
  EXPECT_EQ(install_device_certificate(), 0);
  std::string err = testing::internal::GetCapturedStderr();
  set_level(3);
  EXPECT_NE(err.find(std::string("Could not find Certificate data in boot block [") + c.bytes_read + "]\n"),
            std::string::npos)
      << err;
  // Only the two partitions that end before a full 12-byte header have a null here; without a
  // header there are no fields to log.
  if (c.info != nullptr) EXPECT_NE(err.find(c.info), std::string::npos) << err;
  else EXPECT_EQ(err.find("Got Sertificate info"), std::string::npos) << err;
  EXPECT_EQ(root().read(kTarget), root().read(kDefault));
}

// Each case breaks one thing. 4096 - 11 is 4085, which with the header makes 4097, one more than
// the span. 0xffffffff plus 12 wraps to 11 in 32 bits, so a bounds check done by such an addition
// would let it pass. EmptyRecord has the right magic, and 0 is the CRC of no bytes, so its length
// alone must rule it out. ShortPartition leaves 2 bytes after offset 4096 and
// PartitionEndsAtTheRecord none.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadFactoryRecord,
    ::testing::Values(
        BadRecord{"WrongCrc", boot_partition(record(kFactory, kFactory.size(), 0x12345678, 77)), "4096",
                  "Got Sertificate info:\n\tLen: 29\n\tMagic: 305419896\n\tCRC: 77\n"},
        BadRecord{"WrongMagic", boot_partition(record(kFactory, kFactory.size(), 0x12345679, crc_of(kFactory))), "4096",
                  "\tMagic: 305419897\n"},
        BadRecord{"LengthBeyondTheSpan", boot_partition(record(kFactory, 4096 - 11, 0x12345678, crc_of(kFactory))),
                  "4096", "\tLen: 4085\n"},
        BadRecord{"HugeLength", boot_partition(record(kFactory, 0xffffffffu, 0x12345678, crc_of(kFactory))), "4096",
                  "\tLen: 4294967295\n"},
        BadRecord{"EmptyRecord", boot_partition(record("", 0, 0x12345678, 0)), "4096", "\tLen: 0\n"},
        BadRecord{"ShortPartition", std::string(4096, '\xff') + std::string(2, '\0'), "2", nullptr},
        BadRecord{"PartitionEndsAtTheRecord", std::string(4096, '\xff'), "0", nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Certificate, NoBootPartitionGivesTheDefault) {
  // The shared root may still hold a valid /dev/mtdblock2 from an earlier test; without its row in
  // the table it must not be used.
  root().write("/proc/mtd", "dev:    size   erasesize  name\nmtd0: 00040000 00010000 \"RedBoot\"\n");
  EXPECT_EQ(install_device_certificate(), 0);
  EXPECT_EQ(root().read(kTarget), root().read(kDefault));
}

TEST_F(Certificate, DefaultIsAnUnencryptedPkcs12) {
  root().write("/proc/mtd", "dev:    size   erasesize  name\n");
  ASSERT_EQ(install_device_certificate(), 0);
  // Runs the openssl program of the build machine on the installed file; with -noout only its exit
  // status and error text matter.
  auto r = harness::run({"/usr/bin/openssl", "pkcs12", "-in", root() / kTarget, "-noout", "-passin", "pass:"});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Certificate, ExistingNonEmptyFileLeftAlone) {
  root().write("/dev/mtdblock2", boot_partition(record(kFactory, kFactory.size(), 0x12345678, crc_of(kFactory))));
  root().write(kTarget, "installed earlier", 0644);
  // A usable factory record is present, yet neither the content nor the 0644 mode of the existing
  // file may change.
  EXPECT_EQ(install_device_certificate(), 0);
  EXPECT_EQ(root().read(kTarget), "installed earlier");
  EXPECT_EQ(mode_of(kTarget), 0644u);
}

TEST_F(Certificate, ExistingEmptyFileReplacedAndItsModeFixed) {
  root().write("/dev/mtdblock2", boot_partition(record(kFactory, kFactory.size(), 0x12345678, crc_of(kFactory))));
  // An empty file counts as not installed. It already exists with mode 0666, so a mode given only
  // at creation would not bring it to 0600.
  root().write(kTarget, "", 0666);
  EXPECT_EQ(install_device_certificate(), 0);
  EXPECT_EQ(root().read(kTarget), kFactory);
  EXPECT_EQ(mode_of(kTarget), 0600u);
}

TEST_F(Certificate, SymbolicLinkAtTheTargetNotFollowed) {
  root().write("/dev/mtdblock2", boot_partition(record(kFactory, kFactory.size(), 0x12345678, crc_of(kFactory))));
  std::string victim = ops_test::scratch_dir() + "/victim";
  // The victim is empty on purpose: seen through the link, it would look like the empty target
  // that the test above expects to be replaced.
  harness::write_file(victim, "");
  ::mkdir((root() / "/etc/persistent/private_key").c_str(), 0700);
  ASSERT_EQ(::symlink(victim.c_str(), (root() / kTarget).c_str()), 0);
  EXPECT_EQ(install_device_certificate(), -1);
  EXPECT_EQ(harness::read_file(victim), "");
}

TEST_F(Certificate, NothingToInstallFails) {
  root().write("/proc/mtd", "dev:    size   erasesize  name\n");
  // The default certificate belongs to the shared root, so it is kept here and put back before the
  // last expectation; other tests compare against it.
  std::string saved = root().read(kDefault);
  ops_test::remove_fixed(kDefault);
  EXPECT_EQ(install_device_certificate(), -1);
  root().write(kDefault, saved);
  EXPECT_FALSE(root().has(kTarget));
}

}  // namespace
