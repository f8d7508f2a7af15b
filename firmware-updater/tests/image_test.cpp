// The image checks: every result code of the header, record, trailer and
// file checks, the version rules, and what an install run extracts.
#include "flashup.h"
#include "image_builder.h"

#include "harness/harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace {

HARNESS_PROCESS_ROOT();

// All tests in this program share one staged root, so a test that changes a common file has to put
// it back.
const harness::StagedRoot &root() { return harness::process_root(); }

// The staged device runs "XS.ar7240..."; kernel is mtd1 (1 MiB), rootfs mtd2.
constexpr const char *kVersion = "XS.ar7240.v2.0.0";
// The sizes have to agree with the staged partition table, as a record that states another size is
// refused (see partition_size_differs).
constexpr uint32_t kKernelSize = 0x100000;
constexpr uint32_t kRootfsSize = 0x640000;

std::string kernel() { return fwimage::flash_record("kernel", 1, kKernelSize, std::string(3000, 'k')); }
std::string rootfs() { return fwimage::flash_record("rootfs", 2, kRootfsSize, std::string(5000, 'r')); }
std::string valid() { return fwimage::image(kVersion, {kernel(), rootfs()}); }

// The image with its trailer recomputed after fn changed it.
std::string resealed(std::function<void(std::string &)> fn) {
  // Takes off the 12-byte trailer, changes the rest and adds a fresh trailer, so that a failure
  // comes from the change itself and not from a stale trailer CRC.
  std::string body = valid();
  body.resize(body.size() - 12);
  fn(body);
  return body + fwimage::trailer(body);
}

struct FileCase {
  const char *name;
  // A function rather than the bytes, so each image is built when its test runs and not while the
  // table is set up.
  std::function<std::string()> image;
  int expected;
  const char *output;  // a line the check must print ("" for none)
};

// GoogleTest picks this up to print the parameter by its name.
void PrintTo(const FileCase &c, std::ostream *os) { *os << c.name; }

class ImageFile : public ::testing::TestWithParam<FileCase> {
 protected:
  // The options are global and a check can change them, as it does for product images, so each
  // case starts from the defaults.
  void SetUp() override { g_options = {}; }
};

TEST_P(ImageFile, ResultAndMessage) {
  const FileCase &c = GetParam();
  root().write("/tmp/flashup.bin", c.image());
  int rc = 0;
  std::string out = harness::stdout_of([&] { rc = check_image_file(kImagePath); });
  EXPECT_EQ(rc, c.expected);
  if (*c.output != '\0') {
    EXPECT_NE(out.find(c.output), std::string::npos) << out;
  }
  // A good image must pass without printing anything.
  if (c.expected == 0) {
    EXPECT_EQ(out, "");
  }
}

// Changes the rootfs record and by default recomputes its CRC, so that the changed field is what
// gets refused. Without `seal` the old CRC stays.
std::string record_with(std::function<void(std::string &)> fn, bool seal = true) {
  std::string r = rootfs();
  fn(r);
  if (seal) fwimage::seal_record(r);
  return r;
}

// In this table a bad header gives -3 whatever its fault, a bad record -1 and a bad trailer -2. An
// image without both flash partitions gives -99, an unknown magic -100, and one that ends without
// a trailer -200.
const FileCase kFileCases[] = {
    {"valid", valid, 0, ""},
    {"file_of_267_bytes", [] { return valid().substr(0, 267); }, -3, "Update file check failed (-3)"},
    {"header_magic", [] { std::string s = valid(); s[0] = 'X'; return s; }, -3, "Update file check failed (-3)"},
    {"series_differs", [] { return fwimage::image("XS.ar9999.v2", {kernel(), rootfs()}); }, -3, ""},
    {"header_signature",
     [] {
       std::string s = valid();
       // Offset 264 lies behind the header CRC at 260, which covers the first 260 bytes, so the
       // header CRC still holds and the signature word alone is wrong.
       fwimage::put32(s, 264, 1);
       return s;
     },
     -3, ""},
    {"one_flash_record", [] { return fwimage::image(kVersion, {kernel()}); }, -99,
     "Update file check failed\nNot found kernel or ramdisk partitions\n"},
    {"record_data_changed",
     [] { return resealed([](std::string &s) { s[fwimage::kHeaderSize + 56 + 10] ^= 1; }); }, -1,
     "Update file check failed (-1)"},
    {"trailer_crc_differs",
     [] {
       std::string s = valid();
       // The trailer is 12 bytes: magic, CRC and signature word. Eight from the end is therefore
       // the first byte of its CRC.
       s[s.size() - 8] ^= 1;
       return s;
     },
     -2, "Update file check failed (-2)"},
    {"record_signature",
     [] {
       return fwimage::image(kVersion, {kernel(), record_with([](std::string &r) {
                                          // The last four bytes of a record are its signature
                                          // word, which the record CRC does not cover.
                                          fwimage::put32(r, r.size() - 4, 7);
                                        })});
     },
     -1, ""},
    {"trailer_signature",
     [] {
       std::string s = valid();
       fwimage::put32(s, s.size() - 4, 1);
       return s;
     },
     -2, ""},
    {"unknown_magic",
     [] { return resealed([](std::string &s) { s += "JUNKJUNK"; }); }, -100, "magic failed in check image"},
    {"partition_size_differs",
     [] { return fwimage::image(kVersion, {kernel(), fwimage::flash_record("rootfs", 2, 0x1000, "x")}); }, -1, ""},
    {"flash_data_past_partition",
     [] {
       // Eight bytes beyond the data must fit into the partition as well: 1048569 + 8 is one more
       // than the 1048576 of the kernel partition.
       return fwimage::image(kVersion, {rootfs(), fwimage::flash_record("kernel", 1, kKernelSize,
                                                                        std::string(kKernelSize - 7, 'k'))});
     },
     -1, ""},
    {"flash_data_filling_partition",
     [] {
       // The largest data that fits: 1048568 + 8 is exactly the partition size. Together with the
       // case above this fixes the limit to the byte.
       return fwimage::image(kVersion, {rootfs(), fwimage::flash_record("kernel", 1, kKernelSize,
                                                                        std::string(kKernelSize - 8, 'k'))});
     },
     0, ""},
    {"word_40_above_1", [] { return fwimage::image(kVersion, {kernel(), record_with([](std::string &r) {
                                                                fwimage::put32(r, 40, 2);
                                                              })}); },
     -1, ""},
    {"name_not_terminated",
     [] { return fwimage::image(kVersion, {kernel(), record_with([](std::string &r) { r[35] = 'x'; })}); }, -1,
     ""},
    {"length_wraps",
     [] {
       return fwimage::image(kVersion, {kernel(), rootfs(), record_with([](std::string &r) {
                                          // With the 56-byte record header and the 8 bytes after
                                          // the data, this length would wrap to 48 in 32 bits and
                                          // look harmless. The record is not resealed, because
                                          // seal_record would use the length as an offset.
                                          fwimage::put32(r, 48, 0xFFFFFFF0U);
                                        }, false)});
     },
     -1, ""},
    {"record_past_end",
     [] {
       std::string s = fwimage::image(kVersion, {kernel(), rootfs()});
       // Drops the trailer and the last 100 bytes before it, so the rootfs record states more data
       // than the file still holds.
       return s.substr(0, s.size() - 12 - 100);
     },
     -1, ""},
    {"no_trailer", [] { std::string s = valid(); return s.substr(0, s.size() - 12); }, -200, ""},
    {"flash_after_file",
     [] { return fwimage::image(kVersion, {kernel(), fwimage::file_record("/notes", "n"), rootfs()}); }, -1, ""},
    {"file_after_flash",
     [] { return fwimage::image(kVersion, {kernel(), rootfs(), fwimage::file_record("/notes", "n")}); }, 0, ""},
    {"name_climbing_out",
     [] { return fwimage::image(kVersion, {kernel(), rootfs(), fwimage::file_record("/../etc/x", "n")}); }, -1,
     ""},
    {"name_with_two_parts",
     [] { return fwimage::image(kVersion, {kernel(), rootfs(), fwimage::file_record("/a/b", "n")}); }, -1, ""},
    {"name_dot_dot",
     [] { return fwimage::image(kVersion, {kernel(), rootfs(), fwimage::file_record("/..", "n")}); }, -1, ""},
    {"flash_name_at_other_index",
     [] { return fwimage::image(kVersion, {kernel(), rootfs(), fwimage::flash_record("kernel", 2, 0, "n")}); }, -1,
     ""},
    {"upgrade_never_flash",
     [] { return fwimage::image(kVersion, {kernel(), fwimage::flash_record("upgrade", 1, kKernelSize, "")}); }, -99,
     ""},
    {"product_image", [] { return fwimage::product_image(kVersion, "board.name=XS\n"); }, 0, ""},
    {"product_length_past_end",
     [] {
       std::string s = fwimage::product_image(kVersion, "board.name=XS\n");
       // Offset 316 is the length field of the first record: 268 bytes of header plus 48.
       fwimage::put32(s, 316, 0x7FFFFFF0U);
       return s;
     },
     -200, ""},
    {"product_length_negative",
     [] {
       std::string s = fwimage::product_image(kVersion, "board.name=XS\n");
       // The same field with the top bit set, which is -16 when read as a signed number.
       fwimage::put32(s, 316, 0xFFFFFFF0U);
       return s;
     },
     -200, ""},
    {"product_trailer_broken",
     [] {
       std::string s = fwimage::product_image(kVersion, "board.name=XS\n");
       s[s.size() - 8] ^= 1;
       return s;
     },
     -2, ""},
};

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Codes, ImageFile, ::testing::ValuesIn(kFileCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ImageFileSetup, MissingImageAndMissingDirectoryPartition) {
  ::unlink((root() / "/tmp/flashup.bin").c_str());
  EXPECT_EQ(check_image_file(kImagePath), -100);

  std::string table = root().read("/proc/mtd");
  // Cuts the table from the mtd4 line on, which takes away the partition named in the message
  // expected below.
  std::string without = table.substr(0, table.find("mtd4:"));
  root().write("/proc/mtd", without);
  root().write("/tmp/flashup.bin", valid());
  ::testing::internal::CaptureStderr();
  int rc = 0;
  std::string out = harness::stdout_of([&] { rc = check_image_file(kImagePath); });
  std::string err = ::testing::internal::GetCapturedStderr();
  // The full table goes back before the results are compared, so the tests that follow find it
  // whatever the outcome here.
  root().write("/proc/mtd", table);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, "'FIS and config' partition not found, upgrade aborted.\n");
  EXPECT_EQ(out, "");
}

// ---------------------------------------------------------------- header and version

struct HeaderCase {
  const char *name;
  std::function<void(std::string &)> change;
  int expected;
};
void PrintTo(const HeaderCase &c, std::ostream *os) { *os << c.name; }

class Header : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(Header, Code) {
  // Each case starts from a good header and changes it in memory; no image file takes part.
  std::string h = fwimage::header(kVersion);
  GetParam().change(h);
  EXPECT_EQ(check_image_header(reinterpret_cast<const unsigned char *>(h.data()), h.size()), GetParam().expected);
}

// Cases that alter a field under the CRC reseal the header, so the field itself is refused; "crc"
// leaves that out on purpose. The codes are not unique: -2 stands for an unterminated version as
// well as another series, -3 for a wrong CRC as well as another product.
const HeaderCase kHeaderCases[] = {
    {"valid", [](std::string &) {}, 0},
    {"short", [](std::string &h) { h.resize(267); }, -200},
    {"magic", [](std::string &h) { h[1] = 'x'; fwimage::seal_header(h); }, -1},
    {"version_unterminated", [](std::string &h) { h[131] = 'x'; fwimage::seal_header(h); }, -2},
    {"crc", [](std::string &h) { h[200] = 'x'; }, -3},
    {"signature", [](std::string &h) { fwimage::put32(h, 264, 9); }, -4},
    {"tag", [](std::string &h) { h[4] = 'x'; fwimage::seal_header(h); }, -5},
    {"series_differs", [](std::string &h) { h = fwimage::header("XS.ar9342.v2"); }, -2},
    {"product_differs", [](std::string &h) { h = fwimage::header("ZZ.ar7240.v2"); }, -3},
    {"no_second_dot", [](std::string &h) { h = fwimage::header("XS.ar7240"); }, -2},
    {"empty_product", [](std::string &h) { h = fwimage::header(".ar7240.v2"); }, -3},
};

INSTANTIATE_TEST_SUITE_P(Codes, Header, ::testing::ValuesIn(kHeaderCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Header, NoDeviceVersion) {
  std::string saved = root().read("/usr/lib/version");
  ::unlink((root() / "/usr/lib/version").c_str());
  std::string h = fwimage::header(kVersion);
  int rc = check_image_header(reinterpret_cast<const unsigned char *>(h.data()), h.size());
  // Restored before the comparison, since later header checks need the device's version.
  root().write("/usr/lib/version", saved);
  EXPECT_EQ(rc, -1);
}

struct ProductCase {
  const char *device;
  const char *image;
  int expected;
};
void PrintTo(const ProductCase &c, std::ostream *os) { *os << c.device << " <- " << c.image; }

class Products : public ::testing::TestWithParam<ProductCase> {};

TEST_P(Products, Compatible) {
  EXPECT_EQ(version_products_compatible(GetParam().device, GetParam().image), GetParam().expected);
}

// The compatible pairs with different suffixes are tried in both directions. "TAVO-SX" shows that
// the whole first component is compared, not just its beginning "TAVO-S". The tests are numbered
// because the version strings contain characters that test names may not have.
INSTANTIATE_TEST_SUITE_P(Pairs, Products,
                         ::testing::Values(ProductCase{"TAVO-S.a.1", "TAVO-MESH.a.2", 0},
                                           ProductCase{"TAVO-MESH.a.1", "TAVO-S.a.2", 0},
                                           ProductCase{"TAVO-BRIDGE.a.1", "ZEPA-PTP.a.2", 0},
                                           ProductCase{"ZEPA-PTP.a.1", "TAVO-BRIDGE.a.2", 0},
                                           ProductCase{"TAVO-S.a.1", "TAVO-BRIDGE.a.2", -1},
                                           ProductCase{"TAVO.a.1", "TAVO-MESH.a.2", 0},
                                           ProductCase{"XS.a.1", "XS.a.2", 0},
                                           ProductCase{"XS.a.1", "XM.a.2", -1},
                                           ProductCase{"TAVO-SX.a.1", "TAVO-MESH.a.2", -1}),
                         [](const auto &info) { return "case" + std::to_string(info.index); });

TEST(Version, ComponentsAndDeviceRead) {
  const char *start;
  size_t n;
  // The part comes back as a start and a length and not as a terminated string, hence the string
  // built from both before comparing.
  ASSERT_TRUE(version_product_part("XS.ar7240.v1", &start, &n));
  EXPECT_EQ(std::string(start, n), "XS");
  ASSERT_TRUE(version_second_part("XS.ar7240.v1", &start, &n));
  EXPECT_EQ(std::string(start, n), "ar7240");
  // The second part needs a dot behind it, and the product part below needs one too; text without
  // it is refused and not taken as a whole.
  EXPECT_FALSE(version_second_part("XS.ar7240", &start, &n));
  EXPECT_FALSE(version_product_part("nodots", &start, &n));
  char buf[129];
  EXPECT_GT(read_device_version(buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf).rfind("XS.ar7240.", 0), 0u);
}

// ---------------------------------------------------------------- extraction

class Extraction : public ::testing::Test {
 protected:
  void SetUp() override {
    g_options = {};
    // Files are extracted in an install run, so these tests turn it on; CheckOnlyExtractsNothing
    // switches it off again.
    g_options.install = true;
    for (const char *f : {"/tmp/pre-install", "/tmp/post-install", "/tmp/notes", "/tmp/x"})
      ::unlink((root() / f).c_str());
    // A directory beside /tmp that starts empty. Whatever turns up in it was written through a
    // link that leads out of /tmp.
    outside_ = root() / "/outside";
    std::filesystem::remove_all(outside_);
    std::filesystem::create_directories(outside_);
  }
  int check(const std::vector<std::string> &extra) {
    // The extra records go behind both flash records, because a flash record after a file record
    // is refused.
    std::vector<std::string> elements = {kernel(), rootfs()};
    elements.insert(elements.end(), extra.begin(), extra.end());
    root().write("/tmp/flashup.bin", fwimage::image(kVersion, elements));
    int rc = 0;
    harness::stdout_of([&] { rc = check_image_file(kImagePath); });
    return rc;
  }
  bool outside_empty() const { return std::filesystem::is_empty(outside_); }
  std::string outside_;
};

TEST_F(Extraction, FilesAndArchiveLandInTmpAfterTheWholeCheck) {
  ASSERT_EQ(check({fwimage::file_record("/notes", "plain file"),
                   fwimage::file_record("upgrade", fwimage::tar_of({{"post-install", "#!/bin/sh\n", 0755}}))}),
            0);
  EXPECT_EQ(root().read("/tmp/notes"), "plain file");
  EXPECT_EQ(root().read("/tmp/post-install"), "#!/bin/sh\n");
  EXPECT_EQ(::access((root() / "/tmp/post-install").c_str(), X_OK), 0);
  // An ordinary image leaves the write option alone, unlike the product image tested at the end.
  EXPECT_FALSE(g_options.write);
}

TEST_F(Extraction, NothingLandsWhenTheImageFailsLater) {
  std::vector<std::string> elements = {kernel(), rootfs(), fwimage::file_record("/pre-install", "#!/bin/sh\n")};
  std::string img = fwimage::image(kVersion, elements);
  // The last byte of the trailer CRC, so the fault shows only after the file record has been read.
  // Extraction must therefore wait until the whole image has passed.
  img[img.size() - 5] ^= 1;  // trailer CRC
  root().write("/tmp/flashup.bin", img);
  int rc = 0;
  harness::stdout_of([&] { rc = check_image_file(kImagePath); });
  EXPECT_EQ(rc, -2);
  EXPECT_FALSE(root().has("/tmp/pre-install"));
}

TEST_F(Extraction, CheckOnlyExtractsNothing) {
  g_options.install = false;
  g_options.check = true;
  ASSERT_EQ(check({fwimage::file_record("/notes", "n")}), 0);
  EXPECT_FALSE(root().has("/tmp/notes"));
}

TEST_F(Extraction, PlantedLinkIsReplacedNotFollowed) {
  // The link points to a file that does not exist yet; writing through it would create "victim"
  // and leave the outside directory no longer empty.
  std::filesystem::create_symlink(outside_ + "/victim", root() / "/tmp/notes");
  ASSERT_EQ(check({fwimage::file_record("/notes", "new")}), 0);
  EXPECT_TRUE(outside_empty());
  EXPECT_FALSE(std::filesystem::is_symlink(root() / "/tmp/notes"));
  EXPECT_EQ(root().read("/tmp/notes"), "new");
}

struct ArchiveCase {
  const char *name;
  std::vector<fwimage::TarEntry> entries;
  bool plant_link;  // /tmp/planted -> the outside directory
};
void PrintTo(const ArchiveCase &c, std::ostream *os) { *os << c.name; }

// Takes the setup and check() from Extraction. That class is already a test fixture, so the
// parameter comes in through WithParamInterface.
class UnsafeArchive : public Extraction, public ::testing::WithParamInterface<ArchiveCase> {};

TEST_P(UnsafeArchive, WritesNothingOutsideTmp) {
  const ArchiveCase &c = GetParam();
  if (c.plant_link) {
    std::filesystem::remove(root() / "/tmp/planted");
    std::filesystem::create_symlink(outside_, root() / "/tmp/planted");
  }
  std::vector<fwimage::TarEntry> entries = c.entries;
  // The path of the outside directory is known only at run time, so the table holds the word
  // OUTSIDE as a link target and the real path is filled in here.
  for (auto &e : entries)
    if (e.symlink && e.content == "OUTSIDE") e.content = outside_;
  // The result code is left open on purpose: what counts is where files land, not whether the
  // archive is refused.
  check({fwimage::file_record("upgrade", fwimage::tar_of(entries))});
  EXPECT_TRUE(outside_empty());
  // From /tmp the member "../x" would land at /x, and the absolute names at /x and /etc/x.
  EXPECT_FALSE(root().has("/x"));
  EXPECT_FALSE(root().has("/etc/x"));
  // SetUp does not clear this name, so the link is taken away here; removing a path that does not
  // exist is no error.
  std::filesystem::remove(root() / "/tmp/planted");
}

INSTANTIATE_TEST_SUITE_P(
    Members, UnsafeArchive,
    ::testing::Values(ArchiveCase{"dot_dot", {{"../x", "evil"}, {"../../x", "evil"}}, false},
                      ArchiveCase{"absolute", {{"/x", "evil"}, {"/etc/x", "evil"}}, false},
                      ArchiveCase{"link_out", {{"link", "OUTSIDE", 0777, true}, {"link/evil", "evil"}}, false},
                      ArchiveCase{"planted_link", {{"planted/", "", 0755}, {"planted/evil", "evil"}}, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Extraction, FailedArchiveFailsTheCheck) {
  // The text is shorter than one 512-byte tar block, so it cannot hold even a single member
  // header.
  EXPECT_EQ(check({fwimage::file_record("upgrade", "this is no tar archive at all")}), -1);
}

// The check itself changes the options here: install goes off and write comes on, so run() in the
// main program goes on to write the flash without building the miniature root.
TEST_F(Extraction, ProductImageTurnsInstallIntoWrite) {
  root().write("/tmp/flashup.bin", fwimage::product_image(kVersion, "board.name=XS\n"));
  ASSERT_EQ(check_image_file(kImagePath), 0);
  EXPECT_FALSE(g_options.install);
  EXPECT_TRUE(g_options.write);
}

}  // namespace
