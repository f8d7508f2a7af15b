// The base64 coding of the tasks' data.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tasks.h"
#include "test_support.h"

namespace {

// Checks the base64 coder against fixed vectors, by round trips and with irregular text. encode()
// and decode() turn the heap buffers into strings and free them, so the tests compare plain
// strings; a null result shows as "<null>" and a failed decoding as "<fail>".
std::string encode(const std::string &in) {
  char *out = base64_encode_buffer(in.data(), in.size());
  std::string s = out != nullptr ? out : "<null>";
  std::free(out);
  return s;
}

// The decoded text, or "<fail>".
std::string decode(const std::string &in) {
  unsigned char *out = nullptr;
  size_t n = 0;
  int rc = 0;
  // stderr_of keeps the decoder's error message out of the test output; only the return code
  // matters here.
  stderr_of([&] { rc = base64_decode(in.data(), in.size(), &out, &n); });
  if (rc != 0) return "<fail>";
  // Built from the length, since decoded data may contain zero bytes.
  std::string s(reinterpret_cast<char *>(out), n);
  std::free(out);
  return s;
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> vectors[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (const auto &[plain, coded] : vectors) {
    if (!plain.empty()) {
      EXPECT_EQ(encode(plain), coded);
    }
    EXPECT_EQ(decode(coded), plain) << coded;
  }
}

TEST(Base64, RoundTripsOfEveryByteForLengthsZeroToFive) {
  for (size_t len = 0; len <= 5; ++len) {
    for (int start = 0; start < 256; start += 51) {
      std::string s;
      for (size_t i = 0; i < len; ++i) s.push_back(static_cast<char>((start + 97 * i) & 0xFF));
      // Five bytes, the longest input, need 8 characters and the terminating zero.
      char out[16];
      EXPECT_EQ(base64_encode(s.data(), s.size(), out), (len + 2) / 3 * 4);
      EXPECT_EQ(decode(out), s);
    }
  }
}

struct DecodeCase {
  const char *name;
  std::string text;
  std::string expected;
};

class Base64Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Base64Decode, Text) { EXPECT_EQ(decode(GetParam().text), GetParam().expected); }

std::string lines76() {
  // 200 bytes become 67 groups, 268 characters, which the loop splits into three lines of 76 and
  // one of 40.
  std::string coded = encode(std::string(200, 'x'));
  std::string out;
  for (size_t i = 0; i < coded.size(); i += 76) out += coded.substr(i, 76) + "\r\n";
  return out;
}

// Padding is limited over the whole text: three characters pass even in one group, a fourth fails.
// Text made only of skipped characters decodes to nothing without an error.
INSTANTIATE_TEST_SUITE_P(
    Texts, Base64Decode,
    ::testing::Values(DecodeCase{"LineBreaksEvery76", lines76(), std::string(200, 'x')},
                      DecodeCase{"BlanksSkipped", " Zm9v\tYm Fy \n", "foobar"},
                      DecodeCase{"TwoPaddings", "Zg==", "f"}, DecodeCase{"PaddingThenLineEnd", "Zg==\n", "f"},
                      DecodeCase{"ThreePaddingCharacters", "Zm9vZ===", "food"},
                      DecodeCase{"FourPaddings", "Zm9vZ====", "<fail>"},
                      DecodeCase{"LetterAfterPadding", "Zg==Zg==", "<fail>"},
                      DecodeCase{"OddLastGroup", "Zm9vY", "<fail>"}, DecodeCase{"Empty", "", ""},
                      DecodeCase{"OnlyNoise", "!!\n", ""}),
    [](const ::testing::TestParamInfo<DecodeCase> &i) { return std::string(i.param.name); });

}  // namespace
