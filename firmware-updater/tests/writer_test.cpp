// The flash writer on the simulated flash: pieces and dots, the bytes that
// reach a partition, the boot loader's directory checksum, locks, and the
// order of records in the write walk.
#include "flashup.h"
#include "image_builder.h"

#include "harness/harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

// Writes pieces, directory entries and whole images to a simulated flash and compares the
// resulting bytes, printed text and return codes. The tests share one staged root, whose files
// stand for the block devices, the partition table and the lock state. The Writer fixture saves
// the table and the directory partition and puts them back, while bytes written to other
// partitions stay for later tests. Helpers read a partition back from its file, so a check sees
// what reached the device.
HARNESS_PROCESS_ROOT();

const harness::StagedRoot &root() { return harness::process_root(); }

constexpr const char *kVersion = "XS.ar7240.v2.0.0";
constexpr uint32_t kKernelSize = 0x100000;
constexpr uint32_t kRootfsSize = 0x640000;

// Bytes past the end of the device file stay zero in the result, because the string is filled
// first and a short read leaves the rest alone.
std::string partition(int index, size_t from, size_t n) {
  std::ifstream in(root() / ("/dev/mtdblock" + std::to_string(index)), std::ios::binary);
  in.seekg(static_cast<std::streamoff>(from));
  std::string s(n, '\0');
  in.read(s.data(), static_cast<std::streamsize>(n));
  return s;
}

std::string fis_entry(int i, size_t offset = 0) { return partition(4, offset + i * 256u, 256); }

// The i / 251 term keeps 128 KiB pieces apart. Since i * 7 repeats after 256 bytes, offsets 0 and
// 131072 would otherwise both hold 0; with the term, byte 131072 is 522 & 0xff = 10. A piece
// written at the wrong offset therefore shows up.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

uint32_t plain_of(int index, size_t n) {
  std::string s = partition(index, 0, n);
  return crc32_plain(0, reinterpret_cast<const unsigned char *>(s.data()), s.size());
}

std::string locks(int index) {
  std::string p = root() / ("/var/flash/mtd" + std::to_string(index) + ".locks");
  return harness::exists(p) ? harness::read_file(p) : "";
}

class Writer : public ::testing::Test {
 protected:
  // Every test starts from the staged table and directory partition.
  void SetUp() override {
    table_ = root().read("/proc/mtd");
    fis_ = root().read("/dev/mtdblock4");
    g_options = {};
  }
  void TearDown() override {
    root().write("/proc/mtd", table_);
    // The file is cut to zero first because opening it with in and out does not truncate; a
    // directory partition enlarged by a test would keep its tail.
    std::filesystem::resize_file(root() / "/dev/mtdblock4", 0);
    std::ofstream(root() / "/dev/mtdblock4", std::ios::binary | std::ios::in | std::ios::out) << fis_;
  }
  std::string table_, fis_;
};

TEST(Crc32Plain, KnownValues) {
  // zlib's crc32 gives 0xCBF43926 for these digits because it inverts before and after, so the two
  // functions cannot replace one another.
  const unsigned char digits[] = "123456789";
  EXPECT_EQ(crc32_plain(0, digits, 9), 0x2DFD2D88U);  // no initial or final inversion
  EXPECT_EQ(crc32_plain(0, digits, 0), 0U);
}

struct PieceCase {
  uint32_t length;
  int pieces;
};
// Lets a failing case print its length; without it GoogleTest dumps the struct's raw bytes.
void PrintTo(const PieceCase &c, std::ostream *os) { *os << c.length; }

class Pieces : public Writer, public ::testing::WithParamInterface<PieceCase> {};

TEST_P(Pieces, OneDotPerPieceAndEveryByteOnFlash) {
  const PieceCase &c = GetParam();
  std::string data = pattern(c.length);
  int rc = -1;
  std::string out = harness::stdout_of([&] {
    rc = write_partition(reinterpret_cast<const unsigned char *>(data.data()), c.length, 2, "rootfs");
  });
  EXPECT_EQ(rc, 0);
  char line[64];
  // The checksum covers the whole 0x640000-byte partition, not just the bytes written, since it
  // spans the data length held in the directory entry.
  std::snprintf(line, sizeof line, "Updating checksum for <rootfs>: %lx\n",
                static_cast<unsigned long>(plain_of(2, kRootfsSize)));
  EXPECT_EQ(out, std::string(static_cast<size_t>(c.pieces), '.') + "\n" + line);
  EXPECT_EQ(partition(2, 0, c.length), data);
}

// 262144 is exactly two pieces of 131072, one byte more costs a third piece, and 300 fits in one.
INSTANTIATE_TEST_SUITE_P(Lengths, Pieces,
                         ::testing::Values(PieceCase{262144, 2}, PieceCase{262145, 3}, PieceCase{300, 1}),
                         [](const auto &info) { return "bytes" + std::to_string(info.param.length); });

TEST_F(Writer, DirectoryChecksumStoredInTheEntryOfAnyCase) {
  // The staged directory names the kernel "kernel"; make it "KERNEL".
  std::string entry = fis_entry(1);
  ASSERT_EQ(entry.substr(0, 6), "kernel");
  std::fstream f(root() / "/dev/mtdblock4", std::ios::in | std::ios::out | std::ios::binary);
  // Entries are 256 bytes long, so offset 256 is the name field of entry 1.
  f.seekp(256);
  f.write("KERNEL", 6);
  f.close();
  std::string data = pattern(5000);
  harness::stdout_of([&] {
    EXPECT_EQ(write_partition(reinterpret_cast<const unsigned char *>(data.data()), 5000, 1, "kernel"), 0);
  });
  EXPECT_EQ(fwimage::get32(fis_entry(1), 252), plain_of(1, kKernelSize));
  EXPECT_EQ(fwimage::get32(fis_entry(2), 252), 0u);  // the others are untouched
}

TEST_F(Writer, DirectoryOffsetFollowsThePartitionSize) {
  // 131073 bytes or more: the directory is at 131072.
  std::string big = table_;
  big.replace(big.find("mtd4: 00020000"), 14, "mtd4: 00040000");
  root().write("/proc/mtd", big);
  std::filesystem::resize_file(root() / "/dev/mtdblock4", 0x40000);
  std::string dir = partition(4, 0, 2048);
  {
    std::fstream f(root() / "/dev/mtdblock4", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(131072);
    f.write(dir.data(), 2048);
    f.seekp(0);
    // Offset 0 is filled with 0xff, which the search skips as empty entries, so finding the kernel
    // proves that offset 131072 was used.
    f.write(std::string(2048, '\xff').data(), 2048);
  }
  std::string data = pattern(100);
  harness::stdout_of([&] {
    EXPECT_EQ(update_fis_checksum(1, "kernel"), 0);
  });
  EXPECT_EQ(fwimage::get32(fis_entry(1, 131072), 252), plain_of(1, kKernelSize));
}

TEST_F(Writer, NameMissingFromTheDirectoryWarnsAndTheWriteCounts) {
  std::string data = pattern(10);
  int rc = -1;
  std::string out = harness::stdout_of([&] {
    rc = write_partition(reinterpret_cast<const unsigned char *>(data.data()), 10, 5, "EEPROM");
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, ".\n[EEPROM]: not found in FIS directory.\nWarning: unable to update RedBoot image checksum.\n");
  EXPECT_EQ(partition(5, 0, 10), data);
}

TEST_F(Writer, DataLengthOutsideThePartitionWarns) {
  // Zero and one byte more than the partition are the nearest values on either side of the
  // accepted range, 1 to 0x100000.
  for (uint32_t bad : {0u, kKernelSize + 1}) {
    std::fstream f(root() / "/dev/mtdblock4", std::ios::in | std::ios::out | std::ios::binary);
    std::string word(4, '\0');
    fwimage::put32(word, 0, bad);
    f.seekp(256 + 32);
    f.write(word.data(), 4);
    f.close();
    std::string out = harness::stdout_of([&] { EXPECT_EQ(update_fis_checksum(1, "kernel"), -102); });
    EXPECT_NE(out.find("does not fit its partition"), std::string::npos) << out;
  }
}

TEST_F(Writer, LockedPartitionIsWrittenAndLockedAgain) {
  flash_lock(1, 1);
  ASSERT_NE(locks(1), "");
  std::string data = pattern(70000);
  harness::stdout_of([&] {
    EXPECT_EQ(write_partition(reinterpret_cast<const unsigned char *>(data.data()), 70000, 1, "kernel"), 0);
  });
  EXPECT_EQ(partition(1, 0, 70000), data);
  // The range is the start and length of one erase block, not the extent of the 70000 bytes
  // written.
  EXPECT_EQ(locks(1), "0x00000000 0x00010000\n");
  flash_lock(1, 0);
  EXPECT_EQ(locks(1), "");
}

TEST_F(Writer, SizeFromTheDevice) {
  EXPECT_EQ(mtd_size(1), kKernelSize);
  EXPECT_EQ(mtd_size(4), 0x20000);
  EXPECT_EQ(mtd_size(9), -1);
}

TEST_F(Writer, WalkWritesFlashRecordsWithTheirTrailingWords) {
  std::string kernel = pattern(3000), rootfs = pattern(140000);
  std::string kr = fwimage::flash_record("kernel", 1, kKernelSize, kernel);
  std::string rr = fwimage::flash_record("rootfs", 2, kRootfsSize, rootfs);
  root().write("/tmp/flashup.bin", fwimage::image(kVersion, {kr, rr}));
  ::testing::internal::CaptureStderr();
  int rc = -1;
  std::string out = harness::stdout_of([&] { rc = write_image_file(kImagePath); });
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(err, "*** Writing <kernel> to flash memory ***\n*** Writing <rootfs> to flash memory ***\n");
  // L + 8 bytes: the data, then the record's CRC and signature words.
  EXPECT_EQ(partition(1, 0, 3008), kr.substr(56, 3008));
  // 140008 bytes take two pieces, 131072 and 8936, so this comparison also covers the join between
  // them.
  EXPECT_EQ(partition(2, 0, 140008), rr.substr(56, 140008));
  EXPECT_EQ(fwimage::get32(fis_entry(2), 252), plain_of(2, kRootfsSize));
  EXPECT_EQ(out.find("failed"), std::string::npos) << out;
}

TEST_F(Writer, WalkEndsAtTheFirstFileRecord) {
  std::string img = fwimage::image(kVersion, {fwimage::flash_record("kernel", 1, kKernelSize, "K1"),
                                              fwimage::flash_record("rootfs", 2, kRootfsSize, "R1"),
                                              fwimage::file_record("upgrade", "")});
  root().write("/tmp/flashup.bin", img);
  ::testing::internal::CaptureStderr();
  // Starts at 0 because -1 is the expected result and must come from the call.
  int rc = 0;
  std::string out = harness::stdout_of([&] { rc = write_image_file(kImagePath); });
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, -1);
  EXPECT_NE(out.find("Update file write failed (-1)\n"), std::string::npos);
  // Records ahead of the refused one are already on the flash, since the walk writes as it goes.
  EXPECT_EQ(partition(1, 0, 2), "K1");
  EXPECT_EQ(partition(2, 0, 2), "R1");
}

TEST_F(Writer, BadHeaderWritesNothing) {
  std::string img = fwimage::image("XS.other.v2", {fwimage::flash_record("kernel", 1, kKernelSize, "ZZ"),
                                                   fwimage::flash_record("rootfs", 2, kRootfsSize, "ZZ")});
  root().write("/tmp/flashup.bin", img);
  std::string out = harness::stdout_of([&] { EXPECT_EQ(write_image_file(kImagePath), -3); });
  EXPECT_EQ(out, "Update file write failed (-3)\n");
  // Partition 1 keeps bytes from earlier tests, but none of them writes ZZ there, so these letters
  // could come only from this image.
  EXPECT_NE(partition(1, 0, 2), "ZZ");
}

TEST_F(Writer, ZeroLengthProductFile) {
  std::string img = fwimage::image(kVersion, {fwimage::file_record("product", "")}, true);
  root().write("/tmp/flashup.bin", img);
  // -666 comes from the length check, before the trailer is looked at or anything is unpacked.
  std::string out = harness::stdout_of([&] { EXPECT_EQ(write_image_file(kImagePath), -666); });
  EXPECT_EQ(out, "Product file size is zero!\nUpdate file write failed (-666)\n");
}

}  // namespace
