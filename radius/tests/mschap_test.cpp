// MS-CHAP responses against the published vectors, and the random source.
#include "internal.h"
#include "support.h"

// Checks the MS-CHAP response functions against known vectors and then the attribute builders
// against those same functions. The builders draw random challenges, so their output cannot be
// compared with constants; the tests recompute the response from the challenges they return.
HARNESS_PROCESS_ROOT();

namespace {

// Turns pairs of hex digits into bytes, so 102D gives 0x10 and 0x2D; an odd last digit is ignored.
std::vector<uint8_t> hex(const std::string &h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// RFC 2759 section 9.2.
TEST(MsChap, Version2MatchesTheRfcVector) {
  std::vector<uint8_t> auth = hex("5B5D7C7D7B3F2F3E3C2C602132262628");
  std::vector<uint8_t> peer = hex("21402324255E262A28295F2B3A337C7E");
  uint8_t out[24];
  radwire::nt_response_v2(auth.data(), peer.data(), "User", 4, "clientPass", 10, out);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 24), hex("82309ECD8D708B5EA08FAA3981CD83544233114A3D85D6DF"));
}

// RFC 2433 appendix B.
TEST(MsChap, Version1MatchesTheRfcVector) {
  std::vector<uint8_t> challenge = hex("102DB5DF085D3041");
  uint8_t out[24];
  radwire::nt_response_v1(challenge.data(), "MyPw", 4, out);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 24), hex("4E9D3C8F9CFD385D5BF4D3246791956CA4C351AB409A3D61"));
}

// Equal results for 300 and 256 characters show that the rest is ignored, and the different one
// for 255 shows that the cut is not made earlier.
TEST(MsChap, PasswordIsHashedOverItsFirst256Bytes) {
  std::string long_pw(300, 'k'), cut(256, 'k'), shorter(255, 'k');
  std::vector<uint8_t> challenge = hex("0102030405060708");
  uint8_t a[24], b[24], c[24];
  radwire::nt_response_v1(challenge.data(), long_pw.data(), 300, a);
  radwire::nt_response_v1(challenge.data(), cut.data(), 256, b);
  radwire::nt_response_v1(challenge.data(), shorter.data(), 255, c);
  EXPECT_EQ(std::memcmp(a, b, 24), 0);
  EXPECT_NE(std::memcmp(a, c, 24), 0);
}

// The 50 bytes are the identifier, a flag byte, 24 bytes that differ by version and the 24-byte
// response from offset 26. In version 2 the middle part is the 16-byte peer challenge and 8 zeros.
TEST(MsChap, ResponsesHaveTheirLayoutAndChallengesDiffer) {
  radtest::link_urandom();
  uint8_t c1[16], c2[16], r1[50], r2[50];
  do_mschap2(c1, r1, 9, "alice", 5, "pw", 2);
  do_mschap2(c2, r2, 9, "alice", 5, "pw", 2);
  EXPECT_NE(std::memcmp(c1, c2, 16), 0);
  EXPECT_NE(std::memcmp(r1 + 2, r2 + 2, 16), 0);  // peer challenges
  EXPECT_EQ(r1[0], 9);
  EXPECT_EQ(r1[1], 0);
  EXPECT_EQ(std::vector<uint8_t>(r1 + 18, r1 + 26), std::vector<uint8_t>(8, 0));
  uint8_t nt[24];
  radwire::nt_response_v2(c1, r1 + 2, "alice", 5, "pw", 2, nt);
  EXPECT_EQ(std::memcmp(nt, r1 + 26, 24), 0);

  uint8_t v1c[8], v1r[50];
  do_mschap1(v1c, v1r, 4, "pw", 2);
  EXPECT_EQ(v1r[0], 4);
  EXPECT_EQ(v1r[1], 1);
  // Version 1 sets the flag byte to 1 and leaves the middle 24 bytes zero.
  EXPECT_EQ(std::vector<uint8_t>(v1r + 2, v1r + 26), std::vector<uint8_t>(24, 0));
  radwire::nt_response_v1(v1c, "pw", 2, nt);
  EXPECT_EQ(std::memcmp(nt, v1r + 26, 24), 0);
}

}  // namespace
