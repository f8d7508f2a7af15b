// Power cuts during a write of the active set: for cut points spread over the
// whole write (every 512 bytes, and both ends of every header), the store
// afterwards reads exactly the old or exactly the new set, through the same
// fallback the configuration manager uses (active, then backup), and stays
// writable.
#include "flash_store.h"
#include "platform/flash.h"
#include "store_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

using namespace fixture;

namespace {

std::string noise(size_t n, unsigned seed) {
  static const char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s += (i % 40 == 39) ? '\n' : hex[(seed >> 16) & 15];
  }
  return s;
}

const contents kOld{true, 0, "old.config=1\n" + noise(9000, 1), "old product\n" + noise(1500, 2),
                    "old persist" + noise(700, 3)};
const contents kNew{true, 0, "new.config=2\n" + noise(12000, 4), "new product\n" + noise(2000, 5),
                    "new persist" + noise(900, 6)};
const std::string kOlder = "older.config=0\n";

int write_new(int type, const contents &c) {
  blockset s{};
  read_blockset(type, &s);
  const std::pair<const char *, const std::string *> blocks[] = {
      {"config", &c.config}, {"product", &c.product}, {"persist", &c.persist}};
  for (const auto &[name, text] : blocks) {
    blob *b = blob_new(static_cast<uint32_t>(text->size()));
    std::memcpy(b->data, text->data(), text->size());
    blockset_put(&s, name, b);
  }
  int rc = write_blockset(type, &s);
  blockset_free(&s);
  return rc;
}

// What the configuration manager ends up with: the active set, or the backup
// when the active set cannot be read.
contents read_with_fallback() {
  contents c = read_type(CFG_TYPE_ACTIVE);
  if (!c.ok || c.config.empty()) c = read_type(CFG_TYPE_BACKUP);
  return c;
}

long long budget_left() {
  std::string path = root() / "/var/flash/power-cut";
  if (!harness::exists(path)) return -1;
  return std::stoll(harness::read_file(path));
}

// Runs the write of the new set in a child process that the simulated flash
// kills after `cut` bytes; returns the child's wait status.
int write_in_child(long long cut) {
  platform::flash::sim::arm_power_cut(cut);
  pid_t pid = ::fork();
  if (pid == 0) {
    check_device();
    ::_exit(write_new(CFG_TYPE_ACTIVE, kNew) == 0 ? 0 : 3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

struct layout {
  const char *name;
  part p0, p1;
};

void PrintTo(const layout &l, std::ostream *os) { *os << l.name; }

part insane(part p) {
  p.top_magic = 0;
  return p;
}

class PowerCut : public testing::TestWithParam<layout> {
 protected:
  void SetUp() override {
    mtd_table(0x60000, 0x10000);
    platform::flash::sim::arm_power_cut(-1);
    check_device();
  }
  void TearDown() override { platform::flash::sim::arm_power_cut(-1); }
  void restore() {
    blank();
    put(0, encode(GetParam().p0));
    put(1, encode(GetParam().p1));
  }
};

INSTANTIATE_TEST_SUITE_P(
    Layouts, PowerCut,
    testing::Values(layout{"NewerPart0", set(1, kOld.config, kOld.product, kOld.persist), set(0, kOlder)},
                    layout{"EqualGenerations", set(4, kOlder), set(4, kOld.config, kOld.product, kOld.persist)},
                    layout{"InsaneNewerPart1", set(2, kOld.config, kOld.product, kOld.persist),
                           insane(set(99, kOlder))}),
    [](const testing::TestParamInfo<layout> &i) { return std::string(i.param.name); });

TEST_P(PowerCut, EveryCutLeavesTheOldOrTheNewSet) {
  // An uncut write first, to learn how many bytes a write takes and where its
  // headers lie.
  restore();
  ASSERT_EQ(read_with_fallback(), kOld);
  constexpr long long plenty = 1ll << 40;
  int status = write_in_child(plenty);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const long long total = plenty - budget_left();
  platform::flash::sim::arm_power_cut(-1);
  ASSERT_EQ(read_with_fallback(), kNew);
  int target = read_index(0).config == kNew.config ? 0 : 1;

  // The write is: the cleared top header (96 bytes), the blocks and the end
  // header at their part offsets, then the top header again.
  bytes flash = read_flash();
  const size_t base = static_cast<size_t>(target) * 0x30000;
  std::set<long long> cuts;
  for (long long c = 0; c <= total; c += 512) cuts.insert(c);
  for (long long c : {0ll, 1ll, 95ll, 96ll}) cuts.insert(c);
  size_t at = 96;
  for (;;) {
    for (long long d : {0, 1, 95, 96}) cuts.insert(static_cast<long long>(at) + d);
    bool last = be32(flash, base + at) == CFG_MAGIC_END;
    at += 96 + be32(flash, base + at + 88);
    if (last) break;
  }
  ASSERT_EQ(static_cast<long long>(at) + 96, total);
  const long long top = total - 96;
  for (long long d : {0, 1, 4, 8, 72, 73, 95, 96}) cuts.insert(top + d);

  for (long long cut : cuts) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(total) + " bytes");
    restore();
    status = write_in_child(cut);
    if (cut < total) {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    if (cut < total) {
      EXPECT_FALSE(platform::flash::sim::power_cut_armed());  // power is back
    }
    platform::flash::sim::arm_power_cut(-1);

    contents got = read_with_fallback();
    ASSERT_TRUE(got == kOld || got == kNew) << "config " << got.config.size() << " bytes, product "
                                            << got.product.size() << ", persist " << got.persist.size();
    // The new set counts only once its top header carries a name.
    EXPECT_EQ(got == kNew, cut >= top + 73);

    // The store stays writable, and what was read survives as the backup.
    const contents next{true, 0, "next.config=3\n", "next product\n", "next persist"};
    ASSERT_EQ(write_new(CFG_TYPE_ACTIVE, next), 0);
    EXPECT_EQ(read_type(CFG_TYPE_ACTIVE), next);
    EXPECT_EQ(read_type(CFG_TYPE_BACKUP), got);
  }
}

}  // namespace
