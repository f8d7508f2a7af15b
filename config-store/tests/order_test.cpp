// Key order of the sorted index: a consistent ordering over generated dotted
// keys, and the index a read builds follows it.
#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "internal.h"
#include "support.h"

using namespace paramdb_test;
using paramdb::key_compare;
using paramdb::prefix_compare;

namespace {

// Cuts a comparison result to -1, 0 or 1, so that results can be tested for equality and negated
// whatever their size.
int sign(int v) { return (v > 0) - (v < 0); }

// Dotted keys from numbers (with and without leading zeros), words, mixed
// components, shared prefixes and the odd empty component.
std::vector<std::string> generate_keys(unsigned seed, size_t count) {
  static const char *const parts[] = {
      "0",  "1",  "2",   "9",   "10",    "11",  "19", "100", "101", "01", "007", "0010",
      "a",  "b",  "ip",  "ipa", "radio", "mode", "status", "users", "x10", "1a", "10b", "a1",
      "A",  "Z",  "_",   "-",   "~",     "",     "1.5x"};
  std::mt19937 rng(seed);
  // The set drops repeats, so the loop runs until there are count distinct keys.
  std::set<std::string> keys;
  std::vector<std::string> stems;
  while (keys.size() < count) {
    std::string k;
    // About a third of the keys extend an earlier one, so they can grow past four components and
    // form nested groups.
    if (!stems.empty() && rng() % 3 == 0) k = stems[rng() % stems.size()] + ".";  // shared prefix
    size_t n = 1 + rng() % 4;
    for (size_t i = 0; i < n; ++i) {
      if (i) k += '.';
      k += parts[rng() % (sizeof parts / sizeof *parts)];
    }
    // A single empty part gives an empty key, which is skipped. An empty part among others stays
    // and gives keys such as "a..b".
    if (k.find('=') != std::string::npos || k.empty()) continue;
    stems.push_back(k);
    keys.insert(k);
  }
  // The set hands the keys back in byte order, which is not key order: "10" comes before "2" here.
  return {keys.begin(), keys.end()};
}

TEST(ParamdbKeyOrder, ExampleOrder) {
  // The array is already in the expected order, so comparing positions gives the expected sign for
  // each pair, in both directions and for a key with itself.
  const char *ordered[] = {"radio", "radio.1.mode", "radio.1.status", "radio.2.mode", "radio.10.mode",
                           "radio.countrycode"};
  for (size_t i = 0; i < 6; ++i)
    for (size_t j = 0; j < 6; ++j) EXPECT_EQ(sign(key_compare(ordered[i], ordered[j])), (i > j) - (i < j));
}

TEST(ParamdbKeyOrder, LengthRuleOnlyBetweenNumbers) {
  // Once both orders said "after" here, which made sorting unreliable.
  EXPECT_LT(key_compare("100", "ip"), 0);
  EXPECT_GT(key_compare("ip", "100"), 0);
  EXPECT_LT(key_compare("radio.100.mode", "radio.ip"), 0);
  EXPECT_GT(key_compare("radio.ip", "radio.100.mode"), 0);
  EXPECT_LT(key_compare("a.2", "a.10"), 0);
  // The second component decides before the extra "x" is looked at.
  EXPECT_LT(key_compare("a.9.x", "a.10"), 0);
  EXPECT_LT(key_compare("a.b", "a.bc"), 0);
}

TEST(ParamdbKeyOrder, ConsistentOverGeneratedKeys) {
  for (unsigned seed : {1u, 2u, 3u}) {
    std::vector<std::string> keys = generate_keys(seed, 250);
    size_t n = keys.size();
    // A flat table of n * n signs, row i against column j, so the triple loop below reads stored
    // results instead of comparing again.
    std::vector<int> cmp(n * n);
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j) {
        int c = sign(key_compare(keys[i].c_str(), keys[j].c_str()));
        cmp[i * n + j] = c;
        // Only a key and itself may compare equal; "1" and "01" are the same number but must still
        // be ordered.
        ASSERT_EQ(c == 0, i == j) << keys[i] << " / " << keys[j];
      }
    // Swapping the arguments must flip the sign.
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j) ASSERT_EQ(cmp[i * n + j], -cmp[j * n + i]) << keys[i] << " / " << keys[j];
    // Transitivity over every triple.
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j) {
        if (cmp[i * n + j] >= 0) continue;
        for (size_t k = 0; k < n; ++k)
          if (cmp[j * n + k] < 0) {
            ASSERT_LT(cmp[i * n + k], 0) << keys[i] << " < " << keys[j] << " < " << keys[k];
          }
      }
  }
}

TEST(ParamdbKeyOrder, SortedIndexAgreesAndGroupsLieTogether) {
  for (unsigned seed : {4u, 5u}) {
    std::vector<std::string> keys = generate_keys(seed, 400);
    // The keys arrive in byte order, so they are shuffled to make the store do the sorting.
    std::shuffle(keys.begin(), keys.end(), std::mt19937(seed));
    std::string text;
    for (const auto &k : keys) text += k + "=v\n";
    Store s = read_store(text);
    // Each key must have its own entry before the index is checked.
    ASSERT_EQ(s->keyed_count, keys.size());
    // Checks all pairs, not just neighbours, so the result doesn't lean on the comparison being
    // transitive.
    for (uint32_t i = 0; i < s->keyed_count; ++i)
      for (uint32_t j = i + 1; j < s->keyed_count; ++j)
        ASSERT_LT(key_compare(s->index[i]->key, s->index[j]->key), 0) << s->index[i]->key << " / " << s->index[j]->key;
    // Every prefix group is one run of the index, and the prefix comparison
    // is monotone along it.
    for (const auto &p : keys) {
      // Starts at the lowest sign. Since the sign may only rise along the index, from -1 through 0
      // to 1, the zeros form one unbroken run.
      int last = -1;
      for (uint32_t i = 0; i < s->keyed_count; ++i) {
        int c = sign(prefix_compare(s->index[i]->key, p.c_str()));
        ASSERT_GE(c, last) << "prefix " << p << " at " << s->index[i]->key;
        last = c;
        std::string k = s->index[i]->key;
        // A group needs a dot right after the prefix: "ip.1" is in the group of "ip", but "ipa"
        // and "ip" itself are not.
        bool in_group = k.size() > p.size() && k.compare(0, p.size(), p) == 0 && k[p.size()] == '.';
        ASSERT_EQ(c == 0, in_group) << "prefix " << p << " key " << k;
      }
    }
  }
}

}  // namespace

namespace {

TEST(ParamdbKeyOrder, EncodingOrderIsKeyOrder) {
  for (unsigned seed : {6u, 7u}) {
    std::vector<std::string> keys = generate_keys(seed, 300);
    // These extra keys hold bytes that sort below the dot, and one above 127, which is negative
    // where char is signed.
    keys.push_back(std::string("a\x01.b", 4));
    keys.push_back("a-b");
    keys.push_back("a!");
    keys.push_back("\xff.1");
    std::vector<std::vector<uint8_t>> enc;
    for (const auto &k : keys) {
      // encoded_bound gives the buffer size for a key of this length, and encode_key returns the
      // length it used, to which the vector is then cut.
      std::vector<uint8_t> e(paramdb::encoded_bound(k.size()));
      e.resize(paramdb::encode_key(k.c_str(), e.data()));
      enc.push_back(e);
    }
    for (size_t i = 0; i < keys.size(); ++i)
      for (size_t j = 0; j < keys.size(); ++j) {
        // Vectors compare byte by byte as unsigned values, with a shorter one first when it begins
        // the other, so the encoding alone must reproduce key_compare.
        int byenc = enc[i] < enc[j] ? -1 : (enc[j] < enc[i] ? 1 : 0);
        ASSERT_EQ(byenc, sign(key_compare(keys[i].c_str(), keys[j].c_str()))) << keys[i] << " / " << keys[j];
      }
  }
}

}  // namespace
