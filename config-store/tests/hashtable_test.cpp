// The key hash table: prime sizes, growth, the probe sequence with its
// second hash and linear steps, removal markers and bounded probes.
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "internal.h"
#include "support.h"

using namespace paramdb_test;

namespace {

struct TableDeleter {
  void operator()(cfg_hashtable *t) const { cfg_hashtable_free(t); }
};
using Table = std::unique_ptr<cfg_hashtable, TableDeleter>;

// Entries that only carry a key, as the table sees them.
struct Keys {
  std::vector<std::string> texts;
  std::vector<cfg_entry> entries;
  explicit Keys(std::vector<std::string> k) : texts(std::move(k)), entries(texts.size()) {
    for (size_t i = 0; i < texts.size(); ++i) entries[i].key = texts[i].data();
  }
};

cfg_entry *lookup(cfg_hashtable *t, const std::string &key) {
  return paramdb::hashtable_lookup(t, key.c_str(), paramdb::lookup_hash(key.c_str()));
}

void insert(cfg_hashtable *t, cfg_entry *e) {
  cfg_entry **slot = cfg_hashtable_addr(t, e->key);
  ASSERT_NE(slot, nullptr);
  ASSERT_TRUE(*slot == nullptr || *slot == &paramdb::removed_slot);
  *slot = e;
}

TEST(ParamdbHashTable, PrimeSizes) {
  struct {
    uint32_t request, size;
  } cases[] = {{0, 5}, {5, 5}, {6, 7}, {9, 11}, {25, 29}, {4096, 4099}, {49, 53}, {121, 127}};
  for (const auto &c : cases) {
    Table t(cfg_hashtable_create(c.request));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->size, c.size) << c.request;
    EXPECT_EQ(t->used, 0u);
  }
  Store s(cfg_create());
  EXPECT_EQ(s->hash->size, 4099u);
}

TEST(ParamdbHashTable, HashIsShiftedBytesCombined) {
  // Byte k is shifted by the k-th of 0, 24, 3, 21, 5, 19, 7, 17, 9, 15, 11 (repeating).
  EXPECT_EQ(paramdb::key_hash(""), 0u);
  EXPECT_EQ(paramdb::key_hash("a"), 0x61u);
  EXPECT_EQ(paramdb::key_hash("ab"), 0x61u ^ (0x62u << 24));
  std::string k = "abcdefghijkl";  // position 11 starts the pattern again
  uint32_t expect = 0;
  const unsigned shifts[] = {0, 24, 3, 21, 5, 19, 7, 17, 9, 15, 11};
  for (size_t i = 0; i < k.size(); ++i) expect ^= static_cast<uint32_t>(static_cast<unsigned char>(k[i])) << shifts[i % 11];
  EXPECT_EQ(paramdb::key_hash(k.c_str()), expect);
  std::string high = "\xff\x80";
  EXPECT_EQ(paramdb::key_hash(high.c_str()), 0xffu ^ (0x80u << 24));
  std::string huge(3000, 'z');  // longer than any formatted key: still hashed
  (void)paramdb::key_hash(huge.c_str());
}

TEST(ParamdbHashTable, GrowsPastThreeQuartersAndFindsEveryKey) {
  std::vector<std::string> names;
  for (int i = 0; i < 14000; ++i) names.push_back("radio." + std::to_string(i) + ".mode");
  Keys keys(names);
  Table t(cfg_hashtable_create(4096));
  for (size_t i = 0; i < 3075; ++i) insert(t.get(), &keys.entries[i]);
  EXPECT_EQ(t->size, 4099u);
  EXPECT_EQ(t->used, 3075u);
  insert(t.get(), &keys.entries[3075]);  // finds used = 3075 > 3074.25
  EXPECT_EQ(t->size, 6151u);
  EXPECT_EQ(t->used, 3076u);
  std::vector<uint32_t> sizes;
  for (size_t i = 3076; i < keys.entries.size(); ++i) {
    uint32_t before = t->size;
    insert(t.get(), &keys.entries[i]);
    if (t->size != before) sizes.push_back(t->size);
  }
  EXPECT_EQ(sizes, (std::vector<uint32_t>{9227, 13841, 20771}));
  for (size_t i = 0; i < keys.entries.size(); ++i) ASSERT_EQ(lookup(t.get(), names[i]), &keys.entries[i]) << names[i];
  // Absent keys, any number of times: nothing changes.
  uint32_t size = t->size, used = t->used;
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(lookup(t.get(), "absent." + std::to_string(i)), nullptr);
  EXPECT_EQ(t->size, size);
  EXPECT_EQ(t->used, used);
}

// Keys whose first hash lands on the same slot of a table of this size.
std::vector<std::string> colliding(uint32_t size, size_t count) {
  std::vector<std::string> out;
  uint32_t want = paramdb::key_hash("k0") % size;
  for (int i = 0; out.size() < count; ++i) {
    std::string k = "k" + std::to_string(i);
    if (paramdb::key_hash(k.c_str()) % size == want) out.push_back(k);
  }
  return out;
}

TEST(ParamdbHashTable, CollisionsFollowSecondHashThenLinearSteps) {
  Table t(cfg_hashtable_create(29));
  Keys keys(colliding(29, 4));
  for (auto &e : keys.entries) insert(t.get(), &e);
  uint32_t h = paramdb::key_hash(keys.texts[1].c_str());
  // The first key sits at its hash; the second at its second hash (or just
  // after it, linearly, when that slot was taken).
  EXPECT_EQ(t->slots[paramdb::key_hash("k0") % 29], &keys.entries[0]);
  uint32_t second = h % 25;
  bool placed = t->slots[second] == &keys.entries[1] || t->slots[(second + 1) % 29] == &keys.entries[1];
  EXPECT_TRUE(placed);
  for (size_t i = 0; i < keys.entries.size(); ++i) EXPECT_EQ(lookup(t.get(), keys.texts[i]), &keys.entries[i]);
}

TEST(ParamdbHashTable, LinearStepsWrapPastTheLastSlot) {
  // Fill the last slots so that a colliding key has to wrap to slot 0.
  const uint32_t size = 11;
  Table t(cfg_hashtable_create(size));
  ASSERT_EQ(t->size, size);
  std::vector<std::string> names;
  // A key whose second hash lands on slot 6, the last one it can reach.
  std::string probe_key;
  for (int i = 0; probe_key.empty(); ++i) {
    std::string k = "w" + std::to_string(i);
    uint32_t h = paramdb::key_hash(k.c_str());
    if (h % (size - 4) == 6 && h % size != 6) probe_key = k;
  }
  uint32_t first = paramdb::key_hash(probe_key.c_str()) % size;
  Keys filler({"f0", "f1", "f2", "f3", "f4", "f5"});
  // Occupy the key's first slot and slots 6..10 directly.
  std::vector<uint32_t> taken = {first, 6, 7, 8, 9, 10};
  for (size_t i = 0; i < taken.size(); ++i) paramdb::hashtable_place(t.get(), taken[i], &filler.entries[i]);
  t->used = 6;
  Keys k({probe_key});
  cfg_entry **slot = cfg_hashtable_addr(t.get(), probe_key.c_str());
  ASSERT_NE(slot, nullptr);
  uint32_t at = static_cast<uint32_t>(slot - t->slots);
  EXPECT_EQ(at, first == 0 ? 1u : 0u);
  *slot = &k.entries[0];
  EXPECT_EQ(lookup(t.get(), probe_key), &k.entries[0]);
}

TEST(ParamdbHashTable, RemovedKeysAreNeverFoundAndTheirSlotsReused) {
  Table t(cfg_hashtable_create(29));
  Keys keys(colliding(29, 5));
  for (auto &e : keys.entries) insert(t.get(), &e);
  uint32_t used = t->used;
  EXPECT_EQ(paramdb::hashtable_remove(t.get(), keys.texts[1].c_str()), 1);
  EXPECT_EQ(paramdb::hashtable_remove(t.get(), keys.texts[1].c_str()), 0);
  EXPECT_EQ(lookup(t.get(), keys.texts[1]), nullptr);
  for (size_t i = 0; i < keys.entries.size(); ++i)
    if (i != 1) {
      EXPECT_EQ(lookup(t.get(), keys.texts[i]), &keys.entries[i]);
    }
  insert(t.get(), &keys.entries[1]);  // back into the marked slot
  EXPECT_EQ(t->used, used);
  EXPECT_EQ(lookup(t.get(), keys.texts[1]), &keys.entries[1]);
}

TEST(ParamdbHashTable, AddingAndRemovingDoesNotGrowWithoutEnd) {
  Store s(cfg_create());
  for (int i = 0; i < 20000; ++i) {
    std::string k = "tmp." + std::to_string(i);
    ASSERT_GT(cfg_add(s.get(), k.c_str(), "1"), 0);
    ASSERT_EQ(cfg_remove(s.get(), "%s", k.c_str()), 1);
  }
  EXPECT_EQ(s->hash->size, 4099u);
  EXPECT_EQ(cfg_get(s.get(), "tmp.5"), nullptr);
}

TEST(ParamdbHashTable, FullTableEndsTheProbe) {
  // Bytes 0 and 11 share a shift, so swapping them keeps the hash: the
  // absent key looks like a present one until the texts are compared.
  std::string present = "a0123456789b", absent = "b0123456789a";
  ASSERT_EQ(paramdb::key_hash(present.c_str()), paramdb::key_hash(absent.c_str()));
  Table t(cfg_hashtable_create(5));
  Keys keys({present, "b", "c", "d", "e"});
  for (uint32_t i = 0; i < 5; ++i) paramdb::hashtable_place(t.get(), i, &keys.entries[i]);
  t->used = 5;
  EXPECT_EQ(lookup(t.get(), absent), nullptr);
  EXPECT_EQ(lookup(t.get(), "c"), &keys.entries[2]);
  for (uint32_t i = 0; i < 5; ++i) paramdb::hashtable_place(t.get(), i, &paramdb::removed_slot);
  EXPECT_EQ(lookup(t.get(), present), nullptr);
  EXPECT_EQ(lookup(t.get(), absent), nullptr);
  EXPECT_EQ(paramdb::hashtable_remove(t.get(), present.c_str()), 0);
}

}  // namespace

namespace {

// The table as the plain algorithm runs it: probe with the second hash and
// linear steps, removal markers, growth by 1.5 past three quarters (a table
// that is mostly markers rebuilt at its size). The store's table must put
// every key in the same slot.
class PlainTable {
 public:
  explicit PlainTable(uint32_t request) : slots_(prime(request), nullptr) {}

  void add(const char *key) {
    if (used_ > 0.75 * slots_.size()) {
      uint32_t live = 0;
      for (const char *s : slots_)
        if (s != nullptr && s != kRemoved) ++live;
      uint32_t size = static_cast<uint32_t>(slots_.size());
      uint32_t next = live <= size / 2 ? size : prime(static_cast<uint32_t>(1.5 * size));
      if (live < 0.75 * next) {
        std::vector<const char *> old = slots_;
        slots_.assign(next, nullptr);
        for (const char *s : old)
          if (s != nullptr && s != kRemoved) slots_[find(s)] = s;
        used_ = live;
      }
    }
    uint32_t i = find(key);
    if (slots_[i] == nullptr) ++used_;
    slots_[i] = key;
  }
  void remove(const char *key) { slots_[find(key)] = kRemoved; }
  // Slot of a present key (or where an absent one goes).
  uint32_t find(const char *key) const {
    uint32_t h = paramdb::key_hash(key), size = static_cast<uint32_t>(slots_.size());
    uint32_t i = h % size, reuse = UINT32_MAX;
    for (uint32_t n = 0; n <= size; ++n) {
      const char *s = slots_[i];
      if (s == nullptr) return reuse != UINT32_MAX ? reuse : i;
      if (s == kRemoved) {
        if (reuse == UINT32_MAX) reuse = i;
      } else if (strcmp(s, key) == 0) {
        return i;
      }
      i = n == 0 ? h % (size - 4) : (i + 1 == size ? 0 : i + 1);
    }
    return reuse;
  }
  uint32_t size() const { return static_cast<uint32_t>(slots_.size()); }
  uint32_t used() const { return used_; }

 private:
  static uint32_t prime(uint32_t n) {
    Table t(cfg_hashtable_create(n));
    return t->size;
  }
  static constexpr const char *kRemoved = "\x01removed";
  std::vector<const char *> slots_;
  uint32_t used_ = 0;
};

TEST(ParamdbHashTable, SlotsMatchThePlainAlgorithmThroughAddsAndRemovals) {
  std::mt19937 rng(9);
  // Similar keys (long runs), and swapped bytes 0 and 11 (equal hashes).
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) names.push_back("wpasupplicant.profile." + std::to_string(i % 97) + ".network." +
                                                 std::to_string(i / 97) + ".ssid");
  for (int i = 0; i < 200; ++i) {
    std::string a = "x" + std::to_string(1000000000 + i) + "y";
    std::string b = a;
    std::swap(b[0], b[11]);
    names.push_back(a);
    names.push_back(b);
  }
  Store s(cfg_create());
  PlainTable plain(4096);
  std::map<std::string, std::string> model;  // what every lookup must give
  for (int step = 0; step < 12000; ++step) {
    size_t k = rng() % names.size();
    const std::string &key = names[k];
    auto it = model.find(key);
    if (it == model.end()) {
      std::string value = "v" + std::to_string(step);
      // Adding through cfg_update (absent key) and cfg_add alike.
      if (step % 2 == 0) {
        ASSERT_GT(cfg_add(s.get(), key.c_str(), value.c_str()), 0);
      } else {
        ASSERT_GT(cfg_update(s.get(), key.c_str(), value.c_str()), 0);
      }
      plain.add(key.c_str());
      model[key] = value;
    } else if (rng() % 3 == 0) {
      ASSERT_EQ(cfg_remove(s.get(), "%s", key.c_str()), 1);
      plain.remove(key.c_str());
      model.erase(it);
    } else if (rng() % 2 == 0) {
      // An update changes the value where the key stands.
      it->second = "u" + std::to_string(step);
      ASSERT_EQ(cfg_update(s.get(), key.c_str(), it->second.c_str()), 1);
    }
    if (step % 1000 == 999 || step == 11999) {
      ASSERT_EQ(s->hash->size, plain.size());
      ASSERT_EQ(s->hash->used, plain.used());
      ASSERT_EQ(s->keyed_count, model.size());
      for (const std::string &name : names) {
        auto m = model.find(name);
        const char *got = cfg_get(s.get(), "%s", name.c_str());
        if (m == model.end()) {
          ASSERT_EQ(got, nullptr) << name;
          continue;
        }
        ASSERT_STREQ(got, m->second.c_str()) << name;
        uint32_t slot = plain.find(name.c_str());
        ASSERT_NE(s->hash->slots[slot], nullptr);
        ASSERT_STREQ(s->hash->slots[slot]->key, name.c_str()) << "step " << step;
      }
    }
  }
}

TEST(ParamdbHashTable, SmallTablesMatchThePlainAlgorithm) {
  // Small tables wrap, grow and fill with markers often.
  std::vector<std::string> names;
  for (int i = 0; i < 60; ++i) names.push_back("k" + std::to_string(i));
  for (int i = 0; i < 20; ++i) {
    std::string a = "a" + std::to_string(1000000000 + i) + "b", b = a;
    std::swap(b[0], b[11]);
    names.push_back(a);
    names.push_back(b);
  }
  Keys keys(names);
  for (uint32_t request : {0u, 7u, 29u}) {
    std::mt19937 rng(request + 1);
    Table t(cfg_hashtable_create(request));
    PlainTable plain(request);
    std::vector<bool> present(names.size(), false);
    for (int step = 0; step < 5000; ++step) {
      size_t k = rng() % names.size();
      if (!present[k]) {
        insert(t.get(), &keys.entries[k]);
        plain.add(keys.texts[k].c_str());
        present[k] = true;
      } else if (rng() % 2 == 0) {
        ASSERT_EQ(paramdb::hashtable_remove(t.get(), keys.texts[k].c_str()), 1);
        plain.remove(keys.texts[k].c_str());
        present[k] = false;
      }
      ASSERT_EQ(t->size, plain.size());
      ASSERT_EQ(t->used, plain.used());
      for (size_t j = 0; j < names.size(); ++j) {
        cfg_entry *e = lookup(t.get(), names[j]);
        ASSERT_EQ(e, present[j] ? &keys.entries[j] : nullptr) << names[j] << " step " << step;
        if (present[j]) {
          ASSERT_EQ(t->slots[plain.find(names[j].c_str())], &keys.entries[j]) << names[j] << " step " << step;
        }
      }
    }
  }
}

}  // namespace
