/*
 * Tests the flash store by laying out raw part images, running the store's own read and write
 * calls, and then checking the result as decoded sets, raw bytes or log text. The fixture resets
 * the simulated flash before each test and probes it again, because the store keeps the geometry
 * found by check_device for later calls. Most write tests go through one read, replace and write
 * helper, so they also cover which part is chosen and which generation it gets. The flash image
 * under the staged root is shared state, so a test that changes the device files has to restore
 * them.
 */
#include "flash_store.h"
#include "platform/flash.h"
#include "store_fixture.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdlib>
#include <cstring>
#include <zlib.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <set>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace fixture;
using testing::HasSubstr;

namespace {

// Starts each test with two blank parts of 0x30000 bytes, erase blocks of 0x10000 bytes, no locks
// and no pending power cut.
class Store : public testing::Test {
 protected:
  void SetUp() override {
    // The table must be in place before check_device runs below, since the geometry is read from
    // it.
    mtd_table(0x60000, 0x10000);
    // -1 disarms the simulated power cut, so a count left by an earlier test cannot stop this
    // one's writes.
    platform::flash::sim::arm_power_cut(-1);
    ::unlink((root() / "/var/flash/mtd3.locks").c_str());
    check_device();
    blank();
  }
  void TearDown() override { platform::flash::sim::arm_power_cut(-1); }

  // Writes the set of `type` with new contents the way tessera does: read,
  // replace the blocks, write.
  static int rewrite(int type, const std::string &config, const char *product = nullptr,
                     const char *persist = nullptr) {
    blockset s{};
    // The result is ignored on purpose: on a blank store the read fails and the write then starts
    // from an empty set. After a good read, blocks that are not replaced below are written back as
    // they were.
    read_blockset(type, &s);
    auto give = [&](const char *name, const std::string &text) {
      blob *b = blob_new(static_cast<uint32_t>(text.size()));
      // Empty text still puts a block of size zero in the set, which differs from passing null,
      // where the block stays as read.
      if (!text.empty()) std::memcpy(b->data, text.data(), text.size());
      blockset_put(&s, name, b);
    };
    give("config", config);
    if (product) give("product", product);
    if (persist) give("persist", persist);
    int rc = write_blockset(type, &s);
    blockset_free(&s);
    return rc;
  }
};

TEST_F(Store, StagedRootHoldsTheStagedConfigurationInBothParts) {
  harness::StageOptions opts;
  opts.config = "system.name=staged\nradio.1.mode=ap\n";
  opts.product = "product.name=staged product\n";
  harness::StagedRoot fresh(opts);  // another root, read as files only
  std::string image = harness::read_file(fresh / "/dev/mtdblock3");
  // 0x60000 bytes are two parts of 0x30000, so copying the whole image to the start of part 0
  // below fills both.
  ASSERT_EQ(image.size(), 0x60000u);
  const std::string &config = *opts.config;
  const std::string &product = *opts.product;
  EXPECT_EQ(fresh.read("/usr/etc/system.cfg"), config);
  // Copy it into this process's root and read it through the store.
  put(0, bytes(image.begin(), image.end()));
  contents active = read_type(CFG_TYPE_ACTIVE), backup = read_type(CFG_TYPE_BACKUP);
  ASSERT_TRUE(active.ok);
  // Both parts hold the same text, so only the generations, 1 and 0, tell the active set from the
  // backup.
  EXPECT_EQ(active.generation, 1u);
  EXPECT_EQ(active.config, config);
  EXPECT_EQ(active.product, product);
  EXPECT_EQ(active.persist, "");
  ASSERT_TRUE(backup.ok);
  EXPECT_EQ(backup.generation, 0u);
  EXPECT_EQ(backup.config, config);
}

TEST_F(Store, GeometryComesFromTheMtdPartition) {
  struct {
    uint32_t size, erase, part, erase_out;
    // True when the size or the erase size differs from the built-in 2 * 0x30000 and 0x10000. The
    // third case differs in the erase size alone, so the message is expected although the part
    // size stays 0x30000.
    bool aligning;
  } cases[] = {{0x60000, 0x10000, 0x30000, 0x10000, false},
               {0x40000, 0x8000, 0x20000, 0x8000, true},
               {0x60000, 0x20000, 0x30000, 0x20000, true}};
  for (const auto &c : cases) {
    mtd_table(c.size, c.erase);
    testing::internal::CaptureStderr();
    check_device();
    std::string log = testing::internal::GetCapturedStderr();
    // A part is half the partition: 0x40000 gives 0x20000.
    EXPECT_EQ(cfg_part_size(), c.part);
    EXPECT_EQ(cfg_erase_size(), c.erase_out);
    char line[128];
    std::snprintf(line, sizeof line, "MTD type: 3, size: %d, eraseblock: %d\n", c.size, c.erase);
    EXPECT_THAT(log, HasSubstr(line));
    std::snprintf(line, sizeof line, "Aligning CFG_DATA_BLOCK_SIZE to %u bytes\n", c.part);
    EXPECT_EQ(log.find(line) != std::string::npos, c.aligning) << log;
    if (c.aligning) {
      std::snprintf(line, sizeof line, "cfg size: 196608 erase: 65536, mtd size %u, erase: %u\n", c.size, c.erase);
      EXPECT_THAT(log, HasSubstr(line));
    }
  }
  // With the smaller geometry sets land at the new part offset.
  mtd_table(0x40000, 0x8000);
  check_device();
  // The offset is passed explicitly because part 1 now starts at 0x20000 rather than 0x30000.
  put(1, encode(set(9, "a.b=1\n")), 0x20000);
  contents c = read_type(CFG_TYPE_ACTIVE);
  EXPECT_EQ(c.config, "a.b=1\n");
  EXPECT_EQ(c.generation, 9u);
}

TEST_F(Store, WithoutMtdTheStoreBecomesAZeroFilledRegularFile) {
  const std::string dev = root() / "/dev/mtdblock3";
  ::unlink((root() / "/dev/mtd3").c_str());
  ::unlink(dev.c_str());
  testing::internal::CaptureStderr();
  check_device();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("Device '/dev/mtdblock3' is not MTD device!\n"));
  EXPECT_THAT(log, HasSubstr("CFG device '/dev/mtdblock3' is regular file\n"));
  EXPECT_THAT(log, HasSubstr("CFG device '/dev/mtdblock3' is too small [0 bytes]. Should be at least [524288 "
                             "bytes] - trying to increase\n"));
  // This complaint is reserved for a path that is neither MTD nor a regular file, as the directory
  // case further down shows.
  EXPECT_THAT(log, testing::Not(HasSubstr("complains")));
  struct stat st;
  ASSERT_EQ(::stat(dev.c_str(), &st), 0);
  // The regular file grows to 524288 bytes (0x80000), more than the 0x60000 of the simulated
  // partition.
  EXPECT_EQ(st.st_size, 524288);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(harness::read_file(dev), std::string(524288, '\0'));

  // A short file is lengthened; what it held is kept.
  harness::write_file(dev, std::string("x.y=1\n"));
  testing::internal::CaptureStderr();
  check_device();
  log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("is too small [6 bytes]"));
  std::string after = harness::read_file(dev);
  ASSERT_EQ(after.size(), 524288u);
  EXPECT_EQ(after.substr(0, 6), "x.y=1\n");

  // A long enough file is left alone.
  testing::internal::CaptureStderr();
  check_device();
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::Not(HasSubstr("too small")));

  // Neither MTD nor a regular file.
  ::unlink(dev.c_str());
  // A directory is the simplest thing that is neither an MTD device nor a regular file.
  ASSERT_EQ(::mkdir(dev.c_str(), 0755), 0);
  testing::internal::CaptureStderr();
  check_device();
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("check_device() complains ...\n"));
  ::rmdir(dev.c_str());
  // Back to the staged layout for the cases that follow in this process.
  blank();
  // The hard link makes both device names refer to one file again, so writes through /dev/mtd3
  // show up when /dev/mtdblock3 is read.
  ASSERT_EQ(::link(dev.c_str(), (root() / "/dev/mtd3").c_str()), 0);
}

// Which part each operation uses, by the two top headers.
struct choice_case {
  const char *what;
  part p0, p1;
  int active_reads, backup_reads, write_goes;  // part index; -1: the read fails
  // Generation expected in the part named by write_goes after one rewrite of the active type.
  uint32_t written_generation;
};

class Choice : public Store, public testing::WithParamInterface<choice_case> {};

// Takes the part by value, so the damage stays in the returned copy and the generation is kept.
// That lets a case pair an insane header with the greater generation.
part bad_magic(part p) {
  p.top_magic = 0xdeadbeef;
  return p;
}
part no_name(part p) {
  p.top_name = "";
  return p;
}

// In the first case, generations 5 and 6 make part 1 active and part 0 backup; the write replaces
// the backup and gets 6 + 1 = 7. With bad magic at generation 90, the 90 is not counted: the write
// goes over the bad part 1 with 3 + 1 = 4. With both tops bad there is nothing to count from, so
// the new set gets generation 1.
INSTANTIATE_TEST_SUITE_P(
    Parts, Choice,
    testing::Values(
        choice_case{"newer part 1", set(5, "zero\n"), set(6, "one\n"), 1, 0, 0, 7},
        choice_case{"newer part 0", set(8, "zero\n"), set(2, "one\n"), 0, 1, 1, 9},
        // Equal generations: both reads take part 1; the write must not
        // overwrite it, so it goes to part 0 and becomes the newest.
        choice_case{"equal", set(4, "zero\n"), set(4, "one\n"), 1, 1, 0, 5},
        // An insane top header counts as older, whatever its generation.
        choice_case{"bad magic, greater generation", set(3, "zero\n"), bad_magic(set(90, "one\n")), 0, -1, 1, 4},
        choice_case{"unnamed top, greater generation", no_name(set(70, "zero\n")), set(1, "one\n"), 1, -1, 0, 2},
        choice_case{"both bad", bad_magic(set(3, "zero\n")), bad_magic(set(1, "one\n")), -1, -1, 1, 1}),
    [](const testing::TestParamInfo<choice_case> &i) {
      // Test names may hold only letters, digits and underscores, so "bad magic, greater
      // generation" becomes bad_magic__greater_generation. Two cases whose texts differ only in
      // punctuation would collide.
      std::string n = i.param.what;
      for (char &c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

TEST_P(Choice, ReadsAndWritesTheRightPart) {
  const choice_case &c = GetParam();
  put(0, encode(c.p0));
  put(1, encode(c.p1));
  const char *texts[] = {"zero\n", "one\n"};
  contents a = read_type(CFG_TYPE_ACTIVE);
  EXPECT_EQ(a.ok, c.active_reads >= 0);
  // The guard also keeps an index of -1 away from texts.
  if (c.active_reads >= 0) {
    EXPECT_EQ(a.config, texts[c.active_reads]);
  }
  // Reading the default type yields the same set as the active type, also when that read fails and
  // both texts are empty.
  contents d = read_type(CFG_TYPE_DEFAULT);
  EXPECT_EQ(d.config, a.config);
  contents b = read_type(CFG_TYPE_BACKUP);
  EXPECT_EQ(b.ok, c.backup_reads >= 0);
  if (c.backup_reads >= 0) {
    EXPECT_EQ(b.config, texts[c.backup_reads]);
  }

  ASSERT_EQ(rewrite(CFG_TYPE_ACTIVE, "new\n"), 0);
  // Reads the part by index, bypassing the choice by generation, so a write to the wrong part
  // cannot go unnoticed.
  contents written = read_index(c.write_goes);
  ASSERT_TRUE(written.ok);
  EXPECT_EQ(written.config, "new\n");
  EXPECT_EQ(written.generation, c.written_generation);
  contents now = read_type(CFG_TYPE_ACTIVE);
  EXPECT_EQ(now.config, "new\n");
  if (c.active_reads >= 0) {
    // The set that was active is now the backup, untouched.
    contents old = read_type(CFG_TYPE_BACKUP);
    EXPECT_EQ(old.config, texts[c.active_reads]);
  }
}

// Editing the backup must not promote it: part 0 keeps generation 5, still below part 1's 6, so
// the active set stays the same. The product survives because rewrite was given none and writes
// back the one it read.
TEST_F(Store, BackupWriteGoesBackToItsPartWithItsGeneration) {
  put(0, encode(set(5, "old\n", "prod\n")));
  put(1, encode(set(6, "cur\n", "prod\n")));
  ASSERT_EQ(rewrite(CFG_TYPE_BACKUP, "old, edited\n"), 0);
  contents p0 = read_index(0);
  EXPECT_EQ(p0.config, "old, edited\n");
  EXPECT_EQ(p0.generation, 5u);
  EXPECT_EQ(p0.product, "prod\n");
  EXPECT_EQ(read_type(CFG_TYPE_ACTIVE).config, "cur\n");
}

// Damage confined to one block's payload or name costs that block alone; the read still succeeds
// with the rest. Damage to a header's structure fails the whole part, as the next test shows.
TEST_F(Store, BadBlocksAreSkippedAndTheOthersKept) {
  part p = set(2, "");
  p.blocks = {{"persist", "keep me"},
              {"product", "broken", true},  // payload CRC wrong
              {"colour", "blue"},           // unknown name
              {"config", "first\n"},
              {"config", "second\n"}};  // a later block of a name replaces the earlier one
  put(0, encode(p));
  testing::internal::CaptureStderr();
  contents c = read_index(0);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.persist, "keep me");
  EXPECT_EQ(c.product, "");
  EXPECT_EQ(c.config, "second\n");
  EXPECT_THAT(log, HasSubstr("Block product has invalid CRC, skipping\n"));
  EXPECT_THAT(log, HasSubstr("Block colour is unknown, skipping\n"));

  // A payload that is no zlib stream, with a matching CRC.
  bytes img = encode(set(2, "x"));
  // The CRC matches the four stored bytes, so the block passes that check and fails only when it
  // is decompressed.
  bytes junk = header(CFG_MAGIC_BLOCK, 0, "product", 4, static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef *>("junk"), 4)));
  junk.insert(junk.end(), {'j', 'u', 'n', 'k'});
  // 96 bytes is the length of the top header, so the junk becomes the first block and the good
  // ones after it must still be reached.
  img.insert(img.begin() + 96, junk.begin(), junk.end());
  put(1, img);
  testing::internal::CaptureStderr();
  c = read_index(1);
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("cannot decompress block\n"));
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.config, "x");
}

TEST_F(Store, UnreadablePartsYieldNoSet) {
  struct {
    const char *what;
    bytes image;
    const char *message;
  } cases[] = {
      {"bad top magic", encode(bad_magic(set(1, "c"))), "Top header sanity check failed\n"},
      {"block without name", [] {
         part p = set(1, "c");
         p.blocks.insert(p.blocks.begin(), block{"", "x"});
         return encode(p);
       }(), "Header sanity check failed\n"},
      {"block of bad magic", [] {
         part p = set(1, "c");
         p.blocks.insert(p.blocks.begin(), block{"config", "x", false, 0x01020304});
         return encode(p);
       }(), "Header sanity check failed\n"},
      {"length beyond the part", [] {
         bytes b = encode(set(1, "c"));
         // Offset 88 in a header is its big-endian length. Setting the top byte to 0x7f claims at
         // least 0x7f000000 bytes, far more than the 0x30000 of a part.
         b[96 + 88] = 0x7f;  // persist header claims a huge payload
         return b;
       }(), "Header sanity check failed\n"},
  };
  for (const auto &c : cases) {
    blank();
    put(0, c.image);
    testing::internal::CaptureStderr();
    contents r = read_index(0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(r.ok) << c.what;
    // A failed read must hand out nothing, even though each image also contains a config block.
    EXPECT_EQ(r.config, "") << c.what;
    EXPECT_THAT(log, HasSubstr(c.message)) << c.what;
  }
}

// A part without its end header ends at the part boundary: the set of the
// next part is never read into it.
TEST_F(Store, APartNeverReachesIntoTheNextOne) {
  part p0 = set(3, "zero\n");
  p0.end = false;
  bytes img = encode(p0);
  img.resize(0x30000, 0);
  // Fill the rest of part 0 with empty blocks right up to its end.
  size_t at = encode(p0).size();
  // Each filler is a valid header with no payload, so the reader keeps stepping 96 bytes at a time
  // towards the boundary without meeting an error or an end header.
  while (at + 96 <= 0x30000) {
    bytes h = header(CFG_MAGIC_BLOCK, 0, "persist", 0, 0);
    std::copy(h.begin(), h.end(), img.begin() + static_cast<long>(at));
    at += 96;
  }
  put(0, img);
  put(1, encode(set(1, "one\n", "from part 1")));
  contents c = read_index(0);
  // If the reader crossed the boundary, it would run into part 1's headers, and that part's
  // product text could turn up here.
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.product, "");
}

// Part 0 is active with generation 1, so the write lands in part 1, at 0x30000, with generation 2.
// Each header takes 96 bytes: magic at 0, a word at 4 that holds the generation in the top header,
// name at 72, payload length at 88 and CRC at 92.
TEST_F(Store, WriteLayoutFieldByField) {
  put(0, encode(set(1, "old\n")));
  put(1, encode(set(0, "older\n")));
  ASSERT_EQ(rewrite(CFG_TYPE_ACTIVE, "sys.x=1\n", "", "opaque"), 0);
  bytes f = read_flash();
  const size_t o = 0x30000;
  EXPECT_EQ(be32(f, o), CFG_MAGIC_TOP);
  EXPECT_EQ(be32(f, o + 4), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(&f[o + 72])), "begin");
  size_t h = o + 96;
  // The order on flash is fixed and does not follow the order in which rewrite puts the blocks,
  // where config comes first.
  const char *names[] = {"persist", "product", "config"};
  for (const char *name : names) {
    EXPECT_EQ(be32(f, h), CFG_MAGIC_BLOCK) << name;
    EXPECT_EQ(be32(f, h + 4), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&f[h + 72])), name);
    for (size_t i = 8; i < 72; ++i) EXPECT_EQ(f[h + i], 0) << name;
    uint32_t len = be32(f, h + 88);
    if (std::string(name) == "product") {
      EXPECT_EQ(len, 0u);  // an empty block: header only
      EXPECT_EQ(be32(f, h + 92), 0u);
    } else {
      // The CRC covers the payload as stored, after compression, not the original text.
      EXPECT_EQ(be32(f, h + 92), static_cast<uint32_t>(crc32(0L, &f[h + 96], len)));
    }
    h += 96 + len;
  }
  EXPECT_EQ(be32(f, h), CFG_MAGIC_END);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(&f[h + 72])), "end");
  contents c = read_type(CFG_TYPE_ACTIVE);
  EXPECT_EQ(c.product, "");  // the empty product reads back as absent
  EXPECT_EQ(c.persist, "opaque");
}

// The new set goes to part 1, yet its top header starts from the one read from part 0, so bytes
// the store does not interpret travel along.
TEST_F(Store, TopHeaderKeepsItsReservedBytes) {
  bytes img = encode(set(1, "c\n"));
  img[20] = 0xab;  // reserved byte of the top header
  put(0, img);
  ASSERT_EQ(rewrite(CFG_TYPE_ACTIVE, "d\n"), 0);
  bytes f = read_flash();
  EXPECT_EQ(f[0x30000 + 20], 0xab);
  EXPECT_EQ(be32(f, 0x30000 + 4), 2u);
}

// Writing after a failed read (blank store) builds a fresh top header: the
// set must be readable afterwards.
TEST_F(Store, BlankStoreGetsAFreshTopHeader) {
  EXPECT_FALSE(read_type(CFG_TYPE_ACTIVE).ok);
  ASSERT_EQ(rewrite(CFG_TYPE_ACTIVE, "first\n"), 0);
  bytes f = read_flash();
  EXPECT_EQ(be32(f, 0), CFG_MAGIC_TOP);
  // With no generation to count from, the first set gets 1 and goes to part 0. The second goes to
  // part 1, which leaves the first as backup.
  EXPECT_EQ(be32(f, 4), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(&f[72])), "begin");
  contents c = read_type(CFG_TYPE_ACTIVE);
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(c.config, "first\n");
  ASSERT_EQ(rewrite(CFG_TYPE_ACTIVE, "second\n"), 0);
  EXPECT_EQ(read_type(CFG_TYPE_ACTIVE).config, "second\n");
  EXPECT_EQ(read_type(CFG_TYPE_BACKUP).config, "first\n");
}

TEST_F(Store, RefusedWritesLeaveTheFlashAsItWas) {
  put(0, encode(set(1, "keep\n")));
  put(1, encode(set(0, "keep too\n")));
  bytes before = read_flash();
  blockset s{};
  EXPECT_EQ(write_blockset(CFG_TYPE_ACTIVE, &s), -1);  // no config block
  EXPECT_EQ(write_blockset(7, &s), -1);                // unknown type
  // A set that cannot fit into its part (incompressible data).
  std::string big(0x40000, '\0');
  // The payload is compressed before it is stored, so 0x40000 bytes of a repeated character would
  // fit into 0x30000. The generator's high bytes barely compress, and its fixed seed makes every
  // run use the same data.
  unsigned x = 7;
  for (char &ch : big) ch = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
  EXPECT_EQ(rewrite(CFG_TYPE_ACTIVE, big), -1);
  EXPECT_EQ(read_flash(), before);
  blockset t{};
  // Type 0 is refused on reading too, although part 0 holds a good set.
  EXPECT_EQ(read_blockset(0, &t), -1);
}

TEST_F(Store, WriteIntoALockedPartFails) {
  put(0, encode(set(1, "keep\n")));
  put(1, encode(set(0, "old\n")));
  int fd = platform::flash::open("/dev/mtd3", O_RDWR);
  ASSERT_GE(fd, 0);
  // Locks only the first erase block of part 1, the part with the lower generation and so the
  // target of the next write. One locked block is enough to refuse the whole set.
  erase_info_user e{0x30000, 0x10000};
  ASSERT_EQ(platform::flash::ioctl(fd, MEMLOCK, &e), 0);
  bytes before = read_flash();
  EXPECT_EQ(rewrite(CFG_TYPE_ACTIVE, "new\n"), -1);
  // The refusal has to come before anything is erased or written, or the old backup would be lost.
  EXPECT_EQ(read_flash(), before);
  ASSERT_EQ(platform::flash::ioctl(fd, MEMUNLOCK, &e), 0);
  ::close(fd);
  EXPECT_EQ(rewrite(CFG_TYPE_ACTIVE, "new\n"), 0);
  EXPECT_EQ(read_type(CFG_TYPE_ACTIVE).config, "new\n");
}

// Several processes write at once: every part always holds one writer's
// complete set.
TEST_F(Store, ConcurrentWritersNeverMixTheirBlocks) {
  // Four processes make 15 writes each, 60 in all, competing for the same two parts. Each write
  // uses its own tag in all three blocks, so a mixture of two writers shows up as differing tags.
  put(0, encode(set(1, "start\n", "start\n", "start\n")));
  constexpr int writers = 4, rounds = 15;
  std::vector<pid_t> kids;
  for (int w = 0; w < writers; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int r = 0; r < rounds; ++r) {
        std::string tag = "writer " + std::to_string(w) + " round " + std::to_string(r) + "\n";
        std::string body;
        for (int i = 0; i < 200; ++i) body += tag;
        // The child leaves through _exit, so it never returns into the test framework it inherited
        // from the parent; the exit status carries its result.
        if (rewrite(CFG_TYPE_ACTIVE, body, tag.c_str(), tag.c_str()) != 0) ::_exit(1);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int i = 0; i < 2; ++i) {
    contents c = read_index(i);
    ASSERT_TRUE(c.ok) << i;
    EXPECT_EQ(c.product, c.persist);
    // The config is the tag repeated 200 times, so its beginning must equal the product, which is
    // the tag once.
    EXPECT_EQ(c.config.substr(0, c.product.size()), c.product);
  }
  contents a = read_index(0), b = read_index(1);
  // Equal generations would mean that two writers had counted up from the same set.
  EXPECT_NE(a.generation, b.generation);
}

}  // namespace
