// The driver's country table and its lookup.
#include <ctype.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "radio.h"

namespace {

// tolower is defined only for EOF and the values of unsigned char, so each char is cast first; a
// negative char passed as it is would be undefined behaviour.
std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(CountryTable, HasItsRowsAndEndsWithZero) {
  // The row with numeric 0 is the terminator, so n stops at its index, n - 1 is the last real row,
  // and the exported row count must leave the terminator out.
  size_t n = 0;
  while (radio::country_table[n].numeric != 0) ++n;
  EXPECT_EQ(n, radio::country_table_rows);
  EXPECT_EQ(n, 252u);
  EXPECT_STREQ(radio::country_table[0].alpha3, "AFG");
  EXPECT_STREQ(radio::country_table[n - 1].alpha3, "ZWE");
}

// Every row is found by each of its three codes, in any case, and no two
// rows share a code.
TEST(CountryTable, EveryRowIsFoundByEachCode) {
  std::set<uint32_t> numbers;
  // Two-letter and three-letter codes share one set: their lengths differ, so only codes of the
  // same kind can clash, and insert().second is false on a clash.
  std::set<std::string> names;
  for (const radio::country_code *row = radio::country_table; row->numeric != 0; ++row) {
    EXPECT_TRUE(numbers.insert(row->numeric).second) << row->numeric;
    EXPECT_TRUE(names.insert(row->alpha3).second) << row->alpha3;
    EXPECT_TRUE(names.insert(row->alpha2).second) << row->alpha2;
    // These compare pointers, so the lookup must return this very row of the table and not an
    // equal copy.
    EXPECT_EQ(radio::find_country(std::to_string(row->numeric).c_str()), row);
    EXPECT_EQ(radio::find_country(row->alpha3), row);
    EXPECT_EQ(radio::find_country(lower(row->alpha3).c_str()), row);
    EXPECT_EQ(radio::find_country(row->alpha2), row);
    EXPECT_EQ(radio::find_country(lower(row->alpha2).c_str()), row);
  }
}

struct Lookup {
  const char *text;
  uint32_t numeric;  // 0: no row
  const char *alpha2;
};

class CountryLookup : public ::testing::TestWithParam<Lookup> {};

TEST_P(CountryLookup, Finds) {
  const radio::country_code *row = radio::find_country(GetParam().text);
  if (GetParam().numeric == 0) {
    EXPECT_EQ(row, nullptr);
    return;
  }
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->numeric, GetParam().numeric);
  EXPECT_STREQ(row->alpha2, GetParam().alpha2);
}

// Leading zeros and trailing text do not spoil a number: "0840" gives 840 and "276x" gives 276.
// "0" finds nothing although the terminator row holds 0, and letters must form a whole code, so
// "U" and "USAX" fail.
INSTANTIATE_TEST_SUITE_P(
    Texts, CountryLookup,
    ::testing::Values(Lookup{"840", 840, "US"}, Lookup{"USA", 840, "US"}, Lookup{"uS", 840, "US"},
                      Lookup{"JP7", 4007, "J7"}, Lookup{"4009", 4009, "J9"}, Lookup{"DE", 276, "DE"},
                      Lookup{"DEU", 276, "DE"}, Lookup{"FR2", 255, "F2"}, Lookup{"KR3", 412, "K3"},
                      Lookup{"UPS", 842, "PS"}, Lookup{"ANT", 530, "AN"}, Lookup{"SCG", 891, "CS"},
                      Lookup{"ALA", 248, "AX"}, Lookup{"GB", 826, "GB"}, Lookup{"0840", 840, "US"},
                      Lookup{"276x", 276, "DE"}, Lookup{"0", 0, nullptr}, Lookup{"PSE", 0, nullptr},
                      Lookup{"XY", 0, nullptr}, Lookup{"U", 0, nullptr}, Lookup{"", 0, nullptr},
                      Lookup{"USAX", 0, nullptr}, Lookup{"-840", 0, nullptr}, Lookup{"1", 0, nullptr}));

}  // namespace
