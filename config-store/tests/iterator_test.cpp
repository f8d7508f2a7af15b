// Iterators over numbered items and any middle text, single iterators,
// typed conversions and getters with their defaults, and the walkers.
#include <arpa/inet.h>

#include <climits>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "support.h"

using namespace paramdb_test;

namespace {

// One step of a walk, copied into owned strings so that whole walks can be compared after the
// iterator has moved on. One type serves both kinds of walk: index walks leave middle empty, and
// substring walks report index -1.
struct Item {
  std::string key;
  int index;
  std::string middle;
  bool operator==(const Item &) const = default;
};

// GoogleTest prints a failed comparison through this operator, so a wrong walk shows its keys.
std::ostream &operator<<(std::ostream &os, const Item &i) {
  return os << "{" << i.key << ", " << i.index << ", " << i.middle << "}";
}

// Every item an iterator yields, walking with next until it returns null.
std::vector<Item> walk(cfg_iterator *it) {
  std::vector<Item> out;
  // The loop relies on next returning either the same record or null. The strings must be copied
  // at each step, because the next call moves that one record on.
  for (cfg_iterator *p = it; p != nullptr; p = p->next(p)) {
    EXPECT_EQ(p, it);  // next hands back the same record
    const char *m = p->middle(p);
    // A null middle, as index iterators give, is stored as "", since a std::string must not be
    // built from null.
    out.push_back({p->key(p), p->index(p), m ? m : ""});
  }
  // A create function returns null when nothing matches, so the checks at the end need this guard.
  // Otherwise the record is past its last item here: a further next must return null again and
  // there is no current key.
  if (it != nullptr) {
    EXPECT_EQ(it->next(it), nullptr);  // stays at its end
    EXPECT_EQ(it->key(it), nullptr);
  }
  return out;
}

// No match gives a null iterator, which walk turns into an empty vector, so callers can compare
// with an empty list.
std::vector<Item> index_walk(cfg_ctx *ctx, const char *prefix, const char *suffix) {
  Iterator it(cfg_create_index_iterator(ctx, prefix, suffix));
  return walk(it.get());
}

// The counterpart of index_walk for middles of any text, which may hold dots, such as "1.vx".
std::vector<Item> substring_walk(cfg_ctx *ctx, const char *prefix, const char *suffix) {
  Iterator it(cfg_create_substring_iterator(ctx, prefix, suffix));
  return walk(it.get());
}

// Filler keys before, inside and after the radio group that match nothing.
std::string filler(int count) {
  // Adds three keys per count, so 5 gives 15. Each of them misses a radio/status walk by one end
  // only: the aaa and zzz keys have the suffix, the radio keys have the prefix.
  std::string t;
  for (int i = 0; i < count; ++i) {
    t += "aaa." + std::to_string(i) + ".status=1\n";
    // Counting from 1 makes these keys share their numbers with the real items, so radio.1.mode
    // sorts right beside radio.1.status.
    t += "radio." + std::to_string(i + 1) + ".mode=ap\n";
    t += "zzz." + std::to_string(i) + ".status=1\n";
  }
  return t;
}

// The same walks with few keys (linear search) and many (binary search first).
class ParamdbIterator : public testing::TestWithParam<int> {};

// The near misses matter as much as the matches. radio.status has no middle, while "x", "1.vx" and
// "1.chanattr.2" are middles but not plain numbers, so only the substring walk may yield those
// three.
TEST_P(ParamdbIterator, NumberedItemsInIndexOrder) {
  Store s = read_store(filler(GetParam()) +
                       "radio.10.status=c\nradio.status=no\nradio.1.vx.status=no\nradio.x.status=x\n"
                       "radio.2.status=b\nradio.1.status=a\nradio.1.chanattr.2.status=no\nradio=no\n");
  // Items come in number order, not text or file order: 10 is read first from the text but comes
  // after 2.
  EXPECT_EQ(index_walk(s.get(), "radio", "status"),
            (std::vector<Item>{{"radio.1.status", 1, ""}, {"radio.2.status", 2, ""}, {"radio.10.status", 10, ""}}));
  // Order follows the index component by component: "chanattr" sorts before "status" under
  // radio.1, 2 before 10, and the word "x" after the numbers.
  EXPECT_EQ(substring_walk(s.get(), "radio", "status"),
            (std::vector<Item>{{"radio.1.chanattr.2.status", -1, "1.chanattr.2"},
                               {"radio.1.status", -1, "1"},
                               {"radio.1.vx.status", -1, "1.vx"},
                               {"radio.2.status", -1, "2"},
                               {"radio.10.status", -1, "10"},
                               {"radio.x.status", -1, "x"}}));
}

// 2147483647 is the largest index an int can hold. 2147483648 and 4294967296 must be left out
// rather than wrapped to a negative number or to 0.
TEST_P(ParamdbIterator, LeadingZerosGapsAndRemovedKeys) {
  Store s = read_store(filler(GetParam()) +
                       "users.7.name=g\nusers.01.name=z\nusers.1.name=a\nusers.3.name=c\nusers.4.name=d\n"
                       "users.2147483647.name=max\nusers.2147483648.name=big\nusers.4294967296.name=huge\n");
  // Removing number 4 leaves a gap between 3 and 7 that the walk must cross. The key is built from
  // a printf-style format, and the result is 1 for the one key removed.
  ASSERT_EQ(cfg_remove(s.get(), "users.%d.name", 4), 1);
  // "01" also reads as index 1, so an index can appear twice in a walk. Its key sorts after
  // users.7.name because numbers are ordered by length first, and "01" has two digits.
  EXPECT_EQ(index_walk(s.get(), "users", "name"),
            (std::vector<Item>{{"users.1.name", 1, ""},
                               {"users.3.name", 3, ""},
                               {"users.7.name", 7, ""},
                               {"users.01.name", 1, ""},
                               {"users.2147483647.name", 2147483647, ""}}));
}

TEST_P(ParamdbIterator, MissingPrefixOrSuffix) {
  Store s = read_store(filler(GetParam()) + "ntp.1=a\nntp.2=b\nntp.2.x=c\nntp=d\n3.status=e\n");
  // With no suffix the number must end the key, so ntp.2.x is not an item here, though the
  // substring walk below yields it with middle "2.x".
  EXPECT_EQ(index_walk(s.get(), "ntp", nullptr), (std::vector<Item>{{"ntp.1", 1, ""}, {"ntp.2", 2, ""}}));
  EXPECT_EQ(substring_walk(s.get(), "ntp", nullptr),
            (std::vector<Item>{{"ntp.1", -1, "1"}, {"ntp.2", -1, "2"}, {"ntp.2.x", -1, "2.x"}}));
  // With no prefix the number must be the first component. The filler's aaa.0.status has the
  // suffix but starts with a word.
  EXPECT_EQ(index_walk(s.get(), nullptr, "status"), (std::vector<Item>{{"3.status", 3, ""}}));
  EXPECT_EQ(index_walk(s.get(), "nothing", "status"), std::vector<Item>{});
  // Nothing to yield means a null iterator, not one that is already at its end. A null store gives
  // the same result.
  EXPECT_EQ(cfg_create_index_iterator(s.get(), "ntp", "absent"), nullptr);
  EXPECT_EQ(cfg_create_index_iterator(nullptr, "ntp", nullptr), nullptr);
}

// The prefix may itself hold dots and numbers. Keys under profile.2 share most of the text but
// belong to another group, and the psk key fails on its suffix.
TEST_P(ParamdbIterator, LongerPrefix) {
  Store s = read_store(filler(GetParam()) +
                       "wpasupplicant.profile.1.network.2.ssid=b\nwpasupplicant.profile.1.network.1.ssid=a\n"
                       "wpasupplicant.profile.2.network.1.ssid=other\nwpasupplicant.profile.1.network.1.psk=p\n");
  EXPECT_EQ(index_walk(s.get(), "wpasupplicant.profile.1.network", "ssid"),
            (std::vector<Item>{{"wpasupplicant.profile.1.network.1.ssid", 1, ""},
                               {"wpasupplicant.profile.1.network.2.ssid", 2, ""}}));
}

TEST_P(ParamdbIterator, RemovingThroughTheIteratorNeitherSkipsNorRepeats) {
  std::string items;
  for (int i = 1; i <= 12; ++i) items += "radio." + std::to_string(i) + ".status=" + std::to_string(i) + "\n";
  // Removes each item, each second one or each third one, which covers runs of removals as well as
  // removals between plain steps.
  for (int every : {1, 2, 3}) {
    Store s = read_store(filler(GetParam()) + items);
    Iterator it(cfg_create_index_iterator(s.get(), "radio", "status"));
    std::vector<int> seen;
    cfg_iterator *p = it.get();
    while (p != nullptr) {
      // The index has to be read before the step, because both remove and next move the record to
      // the following item.
      int n = p->index(p);
      seen.push_back(n);
      // remove does the work of next as well: it deletes the current entry and returns the
      // iterator on the following one, or null after the last. Calling next after it would skip an
      // item.
      p = n % every == 0 ? p->remove(p) : p->next(p);
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})) << every;
    // Exactly the multiples of every are gone. With 3 these are 3, 6, 9 and 12.
    for (int i = 1; i <= 12; ++i) EXPECT_EQ(cfg_key_exists(s.get(), "radio.%d.status", i), i % every != 0);
    std::vector<Item> rest = index_walk(s.get(), "radio", "status");
    // For 3 this is 12 - 4 = 8 items left, and for 1 it is 0, where the walk gets a null iterator.
    EXPECT_EQ(rest.size(), static_cast<size_t>(12 - 12 / every));
  }
}

// The parameter is filler's count, so the stores hold 0, 3, 15 and 600 filler keys besides the
// items of each test.
INSTANTIATE_TEST_SUITE_P(Sizes, ParamdbIterator, testing::Values(0, 1, 5, 200));

TEST(ParamdbIteratorSearch, BinaryAndLinearSearchFindTheSameItems) {
  // Random stores, checked against a plain filter of the sorted index.
  std::mt19937 rng(7);
  // The modulus in pick must equal the number of words here. "01" tests leading zeros, and "a.b"
  // puts two components in at once.
  const char *words[] = {"radio", "users", "status", "name", "ip", "1", "2", "10", "01", "x", "a.b"};
  auto pick = [&] { return std::string(words[rng() % 11]); };
  for (int round = 0; round < 40; ++round) {
    std::string text;
    size_t n = rng() % 60;
    for (size_t i = 0; i < n; ++i) {
      std::string k = pick();
      // A key has one to four words. The same key can come up twice, which needs no care here
      // because the expected items are taken from the store's own index.
      for (size_t c = rng() % 4; c > 0; --c) k += "." + pick();
      text += k + "=v\n";
    }
    Store s = read_store(text);
    for (int q = 0; q < 20; ++q) {
      std::string prefix = pick(), suffix = pick();
      if (rng() % 3 == 0) prefix += "." + pick();
      std::vector<Item> expect_sub, expect_idx;
      // Going through the index in order also fixes the order in which the items are expected.
      for (uint32_t i = 0; i < s->keyed_count; ++i) {
        std::string k = s->index[i]->key;
        std::string head = prefix + ".", tail = "." + suffix;
        // Skips keys too short for both ends, which also keeps the position in the compare below
        // from wrapping under zero. For radio and status the ends take 6 and 7 characters, so the
        // 12 of "radio.status" are skipped: one dot can't serve both ends.
        if (k.size() <= head.size() + tail.size() - 1) continue;
        if (k.compare(0, head.size(), head) != 0 || k.compare(k.size() - tail.size(), tail.size(), tail) != 0)
          continue;
        // At least one character must lie between the two dots, so the middle taken below is not
        // empty.
        if (k.size() < head.size() + tail.size() + 1) continue;
        std::string m = k.substr(head.size(), k.size() - head.size() - tail.size());
        expect_sub.push_back({k, -1, m});
        // The limit of ten digits, the length of 2147483647, keeps stoull from overflowing before
        // its result is compared with 2^31.
        if (!m.empty() && m.size() <= 10 && m.find_first_not_of("0123456789") == std::string::npos &&
            std::stoull(m) < (1ull << 31))
          expect_idx.push_back({k, static_cast<int>(std::stoull(m)), ""});
      }
      EXPECT_EQ(substring_walk(s.get(), prefix.c_str(), suffix.c_str()), expect_sub) << prefix << " " << suffix;
      EXPECT_EQ(index_walk(s.get(), prefix.c_str(), suffix.c_str()), expect_idx) << prefix << " " << suffix;
    }
  }
}

TEST(ParamdbIteratorSlots, SingleIterator) {
  Store s = read_store("radio.1.mode=ap\n");
  // A missing key gives null without a log line, unlike the typed getters, which report the
  // default they use.
  std::string log = logged([&] { EXPECT_EQ(cfg_create_single_iterator(s.get(), "radio.%d.mode", 2), nullptr); });
  EXPECT_EQ(log, "");
  Iterator it(cfg_create_single_iterator(s.get(), "radio.%d.mode", 1));
  ASSERT_NE(it, nullptr);
  cfg_iterator *p = it.get();
  EXPECT_STREQ(p->key(p), "radio.1.mode");
  EXPECT_STREQ(p->value(p), "ap");
  // A single iterator comes from a whole key, not a pattern, so it has no index, prefix, suffix or
  // middle to report.
  EXPECT_EQ(p->index(p), -1);
  EXPECT_EQ(p->prefix(p), nullptr);
  EXPECT_EQ(p->suffix(p), nullptr);
  EXPECT_EQ(p->middle(p), nullptr);
  EXPECT_EQ(p->position, -1);
  // set_value writes through to the store, as the lookup on the next line shows.
  EXPECT_EQ(p->set_value(p, "sta"), 1);
  EXPECT_STREQ(cfg_get(s.get(), "radio.1.mode"), "sta");
  // Refused values return 0 and leave the entry as it was; the lookup further down still finds
  // "sta".
  EXPECT_EQ(p->set_value(p, nullptr), 0);
  EXPECT_EQ(p->set_value(p, "sta\nradio.2.mode=ap"), 0);  // would make another line
  // There is only one entry, so the first step ends the iterator. After that neither set_value nor
  // remove may touch the store.
  EXPECT_EQ(p->next(p), nullptr);
  EXPECT_EQ(p->set_value(p, "x"), 0);  // no current entry
  EXPECT_EQ(p->remove(p), nullptr);
  EXPECT_STREQ(cfg_get(s.get(), "radio.1.mode"), "sta");
  Iterator gone(cfg_create_single_iterator(s.get(), "radio.1.mode"));
  // remove returns null because no entry follows, yet the key is deleted.
  EXPECT_EQ(gone->remove(gone.get()), nullptr);
  EXPECT_EQ(cfg_get(s.get(), "radio.1.mode"), nullptr);
  EXPECT_EQ(dump(s.get()), "");
}

TEST(ParamdbIteratorSlots, KeyRemovedBehindTheIteratorIsNoCurrentEntry) {
  // Such an iterator is stale and must be made anew; it must not fault.
  Store s = read_store("r.1.s=a\nr.2.s=b\n");
  // Creation already places the iterator on r.1.s, so the removal below takes away its current
  // entry.
  Iterator it(cfg_create_index_iterator(s.get(), "r", "s"));
  ASSERT_EQ(cfg_remove(s.get(), "r.1.s"), 1);
  cfg_iterator *p = it.get();
  EXPECT_EQ(p->key(p), nullptr);
  EXPECT_EQ(p->value(p), nullptr);
  // Without a current entry a typed method gives the caller's default.
  EXPECT_EQ(p->uint32(p, 5), 5u);
  EXPECT_EQ(p->set_value(p, "x"), 0);
  p->remove(p);  // steps on, removes nothing more
  EXPECT_STREQ(cfg_get(s.get(), "r.2.s"), "b");
}

TEST(ParamdbIteratorSlots, PrefixSuffixAreCopies) {
  Store s = read_store("a.1.b=x\n");
  std::string prefix = "a", suffix = "b";
  Iterator it(cfg_create_index_iterator(s.get(), prefix.c_str(), suffix.c_str()));
  // Changes the strings whose c_str pointers were passed in. An iterator that kept those pointers
  // could not still report "a" and "b".
  prefix = "z";
  suffix = "z";
  EXPECT_STREQ(it->prefix(it.get()), "a");
  EXPECT_STREQ(it->suffix(it.get()), "b");
  EXPECT_EQ(it->middle(it.get()), nullptr);
}

TEST(ParamdbIteratorSlots, StepsCountAccesses) {
  Store s = read_store("r.1.s=a\nr.2.s=b\nr.3.s=c\n");
  Iterator it(cfg_create_index_iterator(s.get(), "r", "s"));
  // Creating the iterator counts as an access to its first item only; later items are counted when
  // next reaches them.
  EXPECT_EQ(access_count(s.get(), "r.1.s"), 1u);
  EXPECT_EQ(access_count(s.get(), "r.2.s"), 0u);
  it->next(it.get());
  EXPECT_EQ(access_count(s.get(), "r.2.s"), 1u);
}

// --- typed conversions --------------------------------------------------------

struct TypedCase {
  const char *value;
  // Lambdas without captures convert to this function pointer, so each row chooses its own method
  // and default, and text results let one table cover all the types.
  std::string (*convert)(cfg_iterator *);  // the result as text
  std::string expected;
  std::string log;  // "" when the value parses
};

// The result of inet_pton is not checked, so pass only valid dotted addresses.
in_addr ip(const char *text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a;
}

// INET_ADDRSTRLEN is 16, room for the longest dotted address and its terminator. The buffer is
// local, but its text is copied into the returned string.
std::string dotted(in_addr a) {
  char b[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, b, sizeof b);
}

// Rows come in pairs around each limit, such as 255 and 256, with defaults that differ from the
// parsed values so a fallback can't pass for a conversion. "-1" must not wrap to 255, and "12x"
// fails because the whole value has to be a number.
const TypedCase kTyped[] = {
    {"yes", [](cfg_iterator *p) { return std::to_string(p->boolean(p, 0)); }, "1", ""},
    {"Disabled", [](cfg_iterator *p) { return std::to_string(p->boolean(p, 1)); }, "0", ""},
    {"maybe", [](cfg_iterator *p) { return std::to_string(p->boolean(p, 1)); }, "1",
     "Using default value: 'true' for non bool key: 'k' value: 'maybe'\n"},
    {"255", [](cfg_iterator *p) { return std::to_string(p->uint8(p, 7)); }, "255", ""},
    {"256", [](cfg_iterator *p) { return std::to_string(p->uint8(p, 7)); }, "7",
     "Using default value: '7' for non uint8 key: 'k' value: '256'\n"},
    {"-1", [](cfg_iterator *p) { return std::to_string(p->uint8(p, 7)); }, "7",
     "Using default value: '7' for non uint8 key: 'k' value: '-1'\n"},
    {"65535", [](cfg_iterator *p) { return std::to_string(p->uint16(p, 9)); }, "65535", ""},
    {"65536", [](cfg_iterator *p) { return std::to_string(p->uint16(p, 9)); }, "9",
     "Using default value: '9' for non uint16 key: 'k' value: '65536'\n"},
    {"4294967295", [](cfg_iterator *p) { return std::to_string(p->uint32(p, 3)); }, "4294967295", ""},
    {"4294967296", [](cfg_iterator *p) { return std::to_string(p->uint32(p, 3)); }, "3",
     "Using default value: '3' for non uint32 key: 'k' value: '4294967296'\n"},
    {"", [](cfg_iterator *p) { return std::to_string(p->uint32(p, 3)); }, "3",
     "Using default value: '3' for non uint32 key: 'k' value: ''\n"},
    {"12x", [](cfg_iterator *p) { return std::to_string(p->uint32(p, 3)); }, "3",
     "Using default value: '3' for non uint32 key: 'k' value: '12x'\n"},
    {"192.168.1.20", [](cfg_iterator *p) { return dotted(p->ip(p, ip("10.0.0.1"))); }, "192.168.1.20", ""},
    {"300.1.1.1", [](cfg_iterator *p) { return dotted(p->ip(p, ip("10.0.0.1"))); }, "10.0.0.1",
     "Using default value: '10.0.0.1' for non IP key: 'k' value: '300.1.1.1'\n"},
};

// GoogleTest calls this to print the parameter, which would otherwise be shown as raw bytes.
void PrintTo(const TypedCase &c, std::ostream *os) { *os << c.value << " -> " << c.expected; }

class ParamdbTyped : public testing::TestWithParam<TypedCase> {};

TEST_P(ParamdbTyped, ConvertsOrFallsBackToTheDefault) {
  const TypedCase &c = GetParam();
  Store s = read_store(std::string("k=") + c.value + "\n");
  Iterator it(cfg_create_single_iterator(s.get(), "k"));
  // This holds for the row with an empty value too: "k=" is an existing key, so its conversion
  // fails as a bad value, not as a missing key.
  ASSERT_NE(it, nullptr);
  std::string got;
  std::string log = logged([&] { got = c.convert(it.get()); });
  EXPECT_EQ(got, c.expected);
  EXPECT_EQ(log, c.log);
}

// Test names may hold only letters, digits and underscores and must be unique, so rows are named
// by position instead of by value.
INSTANTIATE_TEST_SUITE_P(Cases, ParamdbTyped, testing::ValuesIn(kTyped),
                         [](const testing::TestParamInfo<TypedCase> &i) { return std::to_string(i.index); });

TEST(ParamdbTypedGetters, AbsentKeysGiveTheDefaultAndSaySo) {
  Store s = read_store("flag=on\nport=8080\nbad=x\n");
  // The getters run in one capture, so the expected log also fixes their order. The calls that
  // find a usable value add nothing to it.
  std::string log = logged([&] {
    EXPECT_EQ(cfg_get_bool_value(s.get(), 0, "flag"), 1);
    EXPECT_EQ(cfg_get_uint16_value(s.get(), 1, "port"), 8080);
    EXPECT_EQ(cfg_get_bool_value(s.get(), 1, "radio.%d.status", 3), 1);
    EXPECT_EQ(dotted(cfg_get_ip_value(s.get(), ip("1.2.3.4"), "ip")), "1.2.3.4");
    EXPECT_EQ(cfg_get_uint8_value(s.get(), 200, "u8"), 200);
    EXPECT_EQ(cfg_get_uint16_value(s.get(), 60000, "u16"), 60000);
    // The unsigned defaults lie above the signed range of their widths, so a signed conversion on
    // the way to the result or the log would show as a negative number.
    EXPECT_EQ(cfg_get_uint32_value(s.get(), 4000000000u, "u32"), 4000000000u);
    EXPECT_EQ(cfg_get_long_value(s.get(), -5, "l"), -5);
    const char *def = "fallback";
    // Compares addresses, not text: the default comes back uncopied.
    EXPECT_EQ(cfg_get_value(s.get(), def, "%s", "v"), def);  // the caller's pointer itself
    EXPECT_STREQ(cfg_get_value(s.get(), def, "port"), "8080");
    // This key exists but does not parse, so its message differs from the others and quotes the
    // value.
    EXPECT_EQ(cfg_get_uint8_value(s.get(), 4, "bad"), 4);
  });
  EXPECT_EQ(log,
            "Using default value: 'true' for non existing bool key: 'radio.3.status'\n"
            "Using default value: '1.2.3.4' for non existing IP key: 'ip'\n"
            "Using default value: '200' for non existing uint8 key: 'u8'\n"
            "Using default value: '60000' for non existing uint16 key: 'u16'\n"
            "Using default value: '4000000000' for non existing uint32 key: 'u32'\n"
            "Using default value: '-5' for non existing long key: 'l'\n"
            "Using default value: 'fallback' for non existing key: 'v'\n"
            "Using default value: '4' for non uint8 key: 'bad' value: 'x'\n");
  // A null store has no keys either.
  EXPECT_EQ(logged([] { EXPECT_EQ(cfg_get_uint32_value(nullptr, 2, "k"), 2u); }),
            "Using default value: '2' for non existing uint32 key: 'k'\n");
}

// long is 64 bits here and 32 bits on the device: the limits come from the
// width of long where the build runs.
TEST(ParamdbTypedGetters, LongValues) {
  using limits = std::numeric_limits<long>;
  auto text = [](long long v) { return std::to_string(v); };
  // One further from zero than a decimal text: the first value past a limit,
  // without a wider integer type (32-bit targets have no 128-bit one).
  auto beyond = [](std::string t) {
    // Works on the digits from the right: trailing nines become zeros and the digit before them
    // goes up by one. "199" becomes "200", and "-2147483648" becomes "-2147483649".
    size_t i = t.size();
    while (i > 0 && t[i - 1] == '9') t[--i] = '0';
    // Only nines were found, so the number gains a digit after any sign: "99" gives "100" and
    // "-99" gives "-100".
    if (i == 0 || t[i - 1] == '-') {
      t.insert(t.begin() + static_cast<long>(i), '1');
    } else {
      ++t[i - 1];
    }
    return t;
  };
  struct {
    std::string value;
    // When false, the getter must return the default and log it, and expected is not read.
    bool parses;
    // Unlike the unsigned conversions, the long getter accepts base prefixes and trailing text:
    // "0x10" is 16, "010" is octal 8 and "12abc" is 12.
    long expected;
  } cases[] = {
      {"0x10", true, 16},
      {"010", true, 8},
      {"12abc", true, 12},
      {"-42", true, -42},
      {"0", true, 0},
      {"abc", false, 0},
      {"", false, 0},
      {text(INT32_MAX), true, INT32_MAX},
      {text(INT32_MIN), true, INT32_MIN},
      {beyond(text(INT32_MAX)), sizeof(long) > 4, sizeof(long) > 4 ? 2147483648L : 0},
      {text(limits::max()), true, limits::max()},
      {text(limits::min()), true, limits::min()},
      {beyond(text(limits::max())), false, 0},
      {beyond(text(limits::min())), false, 0},
  };
  for (const auto &c : cases) {
    Store s = read_store("n=" + c.value + "\n");
    long got = 0;
    std::string log = logged([&] { got = cfg_get_long_value(s.get(), 77, "n"); });
    if (c.parses) {
      EXPECT_EQ(got, c.expected) << c.value;
      EXPECT_EQ(log, "") << c.value;
    } else {
      // 77 is no row's expected value, so it can only be the default.
      EXPECT_EQ(got, 77) << c.value;
      EXPECT_EQ(log, "Using default value: '77' for non long key: 'n' value: '" + c.value + "'\n");
    }
  }
}

TEST(ParamdbTypedGetters, Choice) {
  Store s = read_store("auth=WPA\n");
  const char *const list[] = {"wep", "wpa", nullptr};
  Iterator it(cfg_create_single_iterator(s.get(), "auth"));
  cfg_iterator *p = it.get();
  // The last argument, 1, ignores case, so "WPA" matches "wpa". The result is the list's own
  // pointer, not the stored text, and the list ends at its null.
  EXPECT_EQ(p->choice(p, list, "none", 1), list[1]);
  EXPECT_STREQ(p->choice(p, list, "none", 0), "none");
  // A null list has no choices, so the default comes back.
  EXPECT_STREQ(p->choice(p, nullptr, "none", 1), "none");
  const char *const exact[] = {"WPA", nullptr};
  EXPECT_EQ(p->choice(p, exact, "none", 0), exact[0]);
}

// --- walkers -------------------------------------------------------------------

struct Calls {
  std::vector<int> seen;
  // The walkers count only items whose callback returns 1; other nonzero results go on without
  // counting.
  int result = 1;
  // Item indexes are not negative, so -1 never stops the walk.
  int stop_at = -1;  // returns 0 on this item
};

// The walker passes arg through untouched, so it must point to a Calls. The index is stored before
// the stop is decided, so seen includes the item that stopped the walk.
int record(cfg_iterator *it, void *arg) {
  auto *c = static_cast<Calls *>(arg);
  int n = it->index(it);
  c->seen.push_back(n);
  return n == c->stop_at ? 0 : c->result;
}

TEST(ParamdbWalkers, LimitStopAndUncountedResults) {
  Store s = read_store("u.1.name=a\nu.2.name=b\nu.3.name=c\nu.4.name=d\nu.5.name=e\n");
  Calls limited;
  // The limit ends the walk after two counted items; a limit of 0, used below, means no limit.
  EXPECT_EQ(process_indexed_items(s.get(), "u", "name", 2, &limited, record), 2);
  EXPECT_EQ(limited.seen, (std::vector<int>{1, 2}));
  Calls all;
  EXPECT_EQ(process_indexed_items(s.get(), "u", "name", 0, &all, record), 5);
  Calls first_stops;
  first_stops.stop_at = 1;
  EXPECT_EQ(process_indexed_items(s.get(), "u", "name", 0, &first_stops, record), 0);
  EXPECT_EQ(first_stops.seen, (std::vector<int>{1}));
  Calls third_stops;
  third_stops.stop_at = 3;
  // Items 1 and 2 were counted, and the item that returns 0 is not, so stopping at 3 gives 2.
  EXPECT_EQ(process_indexed_items(s.get(), "u", "name", 0, &third_stops, record), 2);
  Calls uncounted;
  uncounted.result = 2;
  // A result of 2 is never counted, so the limit of 2 is never reached: all five items are visited
  // and the count stays 0.
  EXPECT_EQ(process_indexed_items(s.get(), "u", "name", 2, &uncounted, record), 0);
  EXPECT_EQ(uncounted.seen.size(), 5u);
  Calls none;
  EXPECT_EQ(process_indexed_items(s.get(), "v", "name", 0, &none, record), 0);
  EXPECT_EQ(process_indexed_items(s.get(), "u", "name", 0, nullptr, nullptr), 0);
}

TEST(ParamdbWalkers, EnabledItemsOnly) {
  Store s = read_store(
      "u.1.name=a\nu.1.status=enabled\nu.2.name=b\nu.2.status=disabled\nu.3.name=c\n"
      "u.4.name=d\nu.4.status=bogus\n");
  Calls with_default_on;
  // u.2 is skipped as disabled. u.3 has no status and u.4 has one that is not a bool, so both
  // follow the default of 1, with a log line each.
  std::string log = logged(
      [&] { EXPECT_EQ(process_indexed_items_enabled(s.get(), "u", "name", 0, &with_default_on, 1, record), 3); });
  EXPECT_EQ(with_default_on.seen, (std::vector<int>{1, 3, 4}));
  EXPECT_EQ(log,
            "Using default value: 'true' for non existing bool key: 'u.3.status'\n"
            "Using default value: 'true' for non bool key: 'u.4.status' value: 'bogus'\n");
  Calls with_default_off;
  // Keeps the messages about defaults out of the test output; their text is checked above.
  testing::internal::CaptureStderr();
  EXPECT_EQ(process_indexed_items_enabled(s.get(), "u", "name", 1, &with_default_off, 0, record), 1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(with_default_off.seen, (std::vector<int>{1}));
}

}  // namespace
