// The packet object: sizes, EAP split and combine, parsing, PAP hiding, CHAP,
// vendor attributes, both finishes and the answer checks.
#include <openssl/evp.h>

#include <cstdlib>

#include "support.h"

// Exercises the packet object through its function-pointer members: a test builds or parses a
// packet, calls the operation and compares raw bytes with values worked out here. The md5 helper
// and HMAC recompute digests on their own, so the library is not checked against itself. Tables
// run one test body per row and inherit the Packet fixture, whose SetUp comes first. Callbacks
// have no captures, so their results travel through the void pointer argument.
HARNESS_PROCESS_ROOT();

using radtest::answer;
using radtest::PacketOwner;
using radtest::u8;

#include <ostream>

namespace {

const std::string kSecret = "s3cret";

class Packet : public ::testing::Test {
 protected:
  void SetUp() override { radtest::link_urandom(); }
};

// Copies header and attributes, so the result does not change when the packet is modified or moves
// its data later.
std::vector<uint8_t> bytes_of(const radius_packet *p) {
  return {p->get_data(p), p->get_data(p) + p->get_length(p)};
}

std::vector<uint8_t> md5(const std::vector<uint8_t> &in) {
  uint8_t out[16];
  unsigned int n = 16;
  EVP_Digest(in.data(), in.size(), out, &n, EVP_md5(), nullptr);
  return {out, out + 16};
}

// The length byte counts type, length and value, so 253 + 2 = 255 is the largest it can express.
// The refused value must leave the packet as it was: 20 header bytes plus 255.
TEST_F(Packet, ValueOf253BytesIsAddedAnd254Refused) {
  PacketOwner p(radius_packet_create(1, 7));
  std::vector<uint8_t> value(254, 'x');
  EXPECT_EQ(p->add_attribute(p.get(), 18, value.data(), 253), 0);
  EXPECT_EQ(p->add_attribute(p.get(), 18, value.data(), 254), 1);
  EXPECT_EQ(p->get_length(p.get()), 20 + 255);
  EXPECT_EQ(p->find_attribute(p.get(), 18)[1], 255);
}

TEST_F(Packet, EapDataIsSplitIntoPiecesOf253AndCombinedAgain) {
  PacketOwner p(radius_packet_create(1, 1));
  std::vector<uint8_t> eap(600);
  // The pattern makes the pieces differ: the second starts with 253 * 7 modulo 256 = 235, not 0,
  // so pieces joined in the wrong order would not equal the input.
  for (size_t i = 0; i < eap.size(); ++i) eap[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(p->add_eap_message(p.get(), eap.data(), 600), 0);
  std::vector<int> sizes;
  // Visits the whole packet, so the expected list also shows that no other attribute was added.
  // Subtracting 2 leaves the value size: 600 = 253 + 253 + 94.
  p->foreach_attribute(
      p.get(), [](uint8_t *a, void *arg, int, int) { static_cast<std::vector<int> *>(arg)->push_back(a[1] - 2); },
      &sizes);
  EXPECT_EQ(sizes, (std::vector<int>{253, 253, 94}));
  unsigned int n = 0;
  uint8_t *combined = p->get_eap_message(p.get(), &n);
  ASSERT_NE(combined, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(combined, combined + n), eap);
  std::free(combined);
  EXPECT_EQ(p->get_combined_attr(p.get(), 33, &n), nullptr);
  EXPECT_EQ(p->add_eap_message(p.get(), eap.data(), 0), 0);
}

// The attributes take 9 or 10 bytes, so the packet ends at 20 + 10 * 9 + 30 * 10 = 410 bytes and
// has to be reallocated on the way. Types 100 to 139 are distinct, so a lookup identifies one
// value.
TEST_F(Packet, GrowthMovesDataButTheIndexFollows) {
  PacketOwner p(radius_packet_create2(8, 2, 1, 1));
  const uint8_t *before = p->get_data(p.get());
  for (int i = 0; i < 40; ++i) {
    std::string v = "value-" + std::to_string(i);
    ASSERT_EQ(p->add_attribute(p.get(), static_cast<uint8_t>(100 + i), v.data(), unsigned(v.size())), 0);
  }
  EXPECT_NE(p->get_data(p.get()), before);
  // header is an alias into the data and must be renewed when the data moves; a stale one would
  // point into released memory.
  EXPECT_EQ(p->header, p->get_data(p.get()));
  for (int i = 0; i < 40; ++i) {
    uint8_t *a = p->find_attribute(p.get(), static_cast<uint8_t>(100 + i));
    ASSERT_NE(a, nullptr);
    std::string v = "value-" + std::to_string(i);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(a + 2), a[1] - 2), v);
  }
}

struct ParseCase {
  const char *name;
  std::vector<uint8_t> data;
  bool parses;
  int attributes;
};
// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// the type.
void PrintTo(const ParseCase &c, std::ostream *os) { *os << c.name; }

// The length field is the caller's claim, not the real size, so the two can disagree: header(2,
// 30) is 20 bytes long but says 30. It is written big-endian, before 16 filler bytes for the
// authenticator.
std::vector<uint8_t> header(uint8_t code, uint16_t length, std::vector<uint8_t> rest = {}) {
  std::vector<uint8_t> d = {code, 9, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  d.insert(d.end(), 16, 0xab);
  d.insert(d.end(), rest.begin(), rest.end());
  return d;
}

class ParseTable : public Packet, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(ParseTable, ParsesOrRefuses) {
  const ParseCase &c = GetParam();
  PacketOwner p(radius_packet_parse(c.data.data(), unsigned(c.data.size())));
  ASSERT_EQ(p.get() != nullptr, c.parses);
  if (p.get() == nullptr) return;
  int count = 0;
  p->foreach_attribute(p.get(), [](uint8_t *, void *arg, int, int) { ++*static_cast<int *>(arg); }, &count);
  EXPECT_EQ(count, c.attributes);
}

// ExtraBytesIgnored has 28 bytes and a length field of 26, so the two 0xff bytes lie outside the
// packet and one attribute is counted. TwoAttributes adds up exactly: 20 + 4 + 5 = 29.
// AttributePastTheEnd claims 9 bytes where 6 remain, and AttributeLengthOne does not even cover
// its own two leading bytes. Row names become test names, so they must be unique and without
// spaces.
INSTANTIATE_TEST_SUITE_P(
    Packets, ParseTable,
    ::testing::Values(ParseCase{"NineteenBytes", std::vector<uint8_t>(19, 0), false, 0},
                      ParseCase{"LengthFieldPastTheData", header(2, 30), false, 0},
                      ParseCase{"LengthFieldBelowHeader", header(2, 12), false, 0},
                      ParseCase{"HeaderOnly", header(2, 20), true, 0},
                      ParseCase{"ExtraBytesIgnored", header(2, 26, {1, 6, 'a', 'b', 'c', 'd', 0xff, 0xff}), true, 1},
                      ParseCase{"LastAttributeOnlyTwoBytes", header(2, 28, {1, 6, 'a', 'b', 'c', 'd', 18, 2}), false, 0},
                      ParseCase{"AttributeLengthOne", header(2, 26, {1, 1, 'a', 'b', 'c', 'd'}), false, 0},
                      ParseCase{"AttributePastTheEnd", header(2, 26, {1, 9, 'a', 'b', 'c', 'd'}), false, 0},
                      ParseCase{"TwoAttributes", header(2, 29, {1, 4, 'a', 'b', 18, 5, 'x', 'y', 'z'}), true, 2}),
    [](const ::testing::TestParamInfo<ParseCase> &i) { return std::string(i.param.name); });

// hidden is the expected value size without type and length bytes: the password length rounded up
// to a multiple of 16, at least 16 and at most 128. So 17 gives 32.
struct PapCase {
  const char *name;
  size_t length;
  size_t hidden;
};
void PrintTo(const PapCase &c, std::ostream *os) { *os << c.name; }

class PapTable : public Packet, public ::testing::WithParamInterface<PapCase> {};

// The hidden password is unhidden the way the server does it (RFC 2865 5.2).
TEST_P(PapTable, PasswordIsHiddenInBlocksOf16) {
  const PapCase &c = GetParam();
  std::string password(c.length, 'p');
  // The alphabet repeats after 26 characters, not 16, so neighbouring blocks differ and a mix-up
  // of blocks shows.
  for (size_t i = 0; i < password.size(); ++i) password[i] = static_cast<char>('a' + i % 26);
  PacketOwner p(radius_packet_create(1, 3));
  ASSERT_EQ(p->add_password(p.get(), RADIUS_AUTH_PAP, password.data(), unsigned(password.size()), u8(kSecret.c_str()),
                            unsigned(kSecret.size())),
            0);
  const uint8_t *a = p->find_attribute(p.get(), RADIUS_ATTR_USER_PASSWORD);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(size_t(a[1] - 2), c.hidden);
  std::vector<uint8_t> prev(p->header + 4, p->header + 20), plain;
  for (size_t off = 0; off < c.hidden; off += 16) {
    std::vector<uint8_t> in(kSecret.begin(), kSecret.end());
    in.insert(in.end(), prev.begin(), prev.end());
    std::vector<uint8_t> b = md5(in);
    for (int i = 0; i < 16; ++i) plain.push_back(a[2 + off + i] ^ b[i]);
    // The next digest covers the secret and the hidden block just read, not the plain text; the
    // first one used the request authenticator instead.
    prev.assign(a + 2 + off, a + 2 + off + 16);
  }
  // Characters past 128 are dropped and the rest is padded with zero bytes: 17 characters become
  // 32 with 15 zeros at the end.
  std::string expected = password.substr(0, 128);
  expected.resize(c.hidden, '\0');
  EXPECT_EQ(std::string(plain.begin(), plain.end()), expected);
}

INSTANTIATE_TEST_SUITE_P(Passwords, PapTable,
                         ::testing::Values(PapCase{"Empty", 0, 16}, PapCase{"Sixteen", 16, 16},
                                           PapCase{"Seventeen", 17, 32}, PapCase{"TwoHundredCutTo128", 200, 128}),
                         [](const ::testing::TestParamInfo<PapCase> &i) { return std::string(i.param.name); });

// Without a CHAP-Challenge attribute the request authenticator serves as the challenge; with one,
// its value does. The attribute holds the identifier and a 16-byte digest, so its length is 2 + 1
// + 16 = 19.
TEST_F(Packet, ChapDigestCoversIdentifierPasswordAndChallenge) {
  for (bool own_challenge : {false, true}) {
    PacketOwner p(radius_packet_create(1, 42));
    std::vector<uint8_t> challenge(p->header + 4, p->header + 20);
    if (own_challenge) {
      challenge = {1, 2, 3, 4, 5, 6, 7, 8};
      // Has to come before add_password, which computes the digest from the challenge the packet
      // holds at that moment.
      p->add_attribute(p.get(), RADIUS_ATTR_CHAP_CHALLENGE, challenge.data(), 8);
    }
    ASSERT_EQ(p->add_password(p.get(), RADIUS_AUTH_CHAP, "wonderland", 10, nullptr, 0), 0);
    const uint8_t *a = p->find_attribute(p.get(), RADIUS_ATTR_CHAP_PASSWORD);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a[1], 19);
    EXPECT_EQ(a[2], 42);
    std::vector<uint8_t> in = {42};
    in.insert(in.end(), {'w', 'o', 'n', 'd', 'e', 'r', 'l', 'a', 'n', 'd'});
    in.insert(in.end(), challenge.begin(), challenge.end());
    EXPECT_EQ(std::vector<uint8_t>(a + 3, a + 19), md5(in)) << "own challenge " << own_challenge;
  }
}

TEST_F(Packet, MsChapV2NeedsTheUserName) {
  PacketOwner p(radius_packet_create(1, 1));
  EXPECT_EQ(p->add_password(p.get(), RADIUS_AUTH_MSCHAP2, "pw", 2, nullptr, 0), -1);
  p->add_attribute(p.get(), RADIUS_ATTR_USER_NAME, "alice", 5);
  EXPECT_EQ(p->add_password(p.get(), RADIUS_AUTH_MSCHAP2, "pw", 2, nullptr, 0), 0);
  int vendor = 0;
  // Folds type and length of the sub-attributes into a sum that does not depend on their order:
  // 1118 + 2552 = 3670. Anything left behind by the failed first call would raise it.
  p->foreach_vendor_attribute(
      p.get(), RADIUS_VENDOR_MICROSOFT, [](uint8_t *sub, void *arg) { *static_cast<int *>(arg) += sub[0] * 100 + sub[1]; },
      &vendor);
  EXPECT_EQ(vendor, 11 * 100 + 18 + 25 * 100 + 52);
}

// Six is type and length plus four bytes of value. The getter also refuses null, so the result of
// a failed lookup can be handed to it directly.
TEST_F(Packet, Uint32NeedsALengthOfSix) {
  PacketOwner p(radius_packet_create(1, 1));
  p->add_uint32(p.get(), 40, 0x01020304);
  uint32_t v = 0;
  EXPECT_EQ(radius_attribute_get_uint32(p->find_attribute(p.get(), 40), &v), 0);
  EXPECT_EQ(v, 0x01020304u);
  const uint8_t five[] = {40, 5, 1, 2, 3};
  EXPECT_EQ(radius_attribute_get_uint32(five, &v), -1);
  EXPECT_EQ(radius_attribute_get_uint32(nullptr, &v), -1);
}

TEST_F(Packet, RequestAuthenticatorsDiffer) {
  PacketOwner a(radius_packet_create(1, 1)), b(radius_packet_create(1, 1));
  EXPECT_NE(std::memcmp(a->header + 4, b->header + 4, 16), 0);
}

int message_authenticators(const radius_packet *p) {
  int n = 0;
  auto *self = const_cast<radius_packet *>(p);
  self->foreach_attribute(self, [](uint8_t *a, void *arg, int, int) { *static_cast<int *>(arg) += a[0] == 80; }, &n);
  return n;
}

TEST_F(Packet, AccessRequestIsAlwaysSignedOnceAndNeedsASecret) {
  PacketOwner p(radius_packet_create(1, 5));
  p->add_attribute(p.get(), 1, "alice", 5);
  EXPECT_EQ(p->finish_request(p.get(), nullptr, 0), -1);
  ASSERT_EQ(p->finish_request(p.get(), u8(kSecret.c_str()), unsigned(kSecret.size())), 0);
  // Finishing again must replace the signature instead of appending another, or the count below
  // would be 2.
  ASSERT_EQ(p->finish_request(p.get(), u8(kSecret.c_str()), unsigned(kSecret.size())), 0);
  EXPECT_EQ(message_authenticators(p.get()), 1);
  std::vector<uint8_t> d = bytes_of(p.get());
  EXPECT_EQ((d[2] << 8) | d[3], int(d.size()));
  // The HMAC over the packet with the value zeroed is the value.
  std::vector<uint8_t> zeroed = d;
  const uint8_t *ma = p->find_attribute(p.get(), 80);
  // ma points into the packet while the zeroing happens in the copy, so an offset is needed. The
  // 16 value bytes start two bytes into the attribute.
  size_t off = size_t(ma - p->get_data(p.get()));
  std::fill(zeroed.begin() + long(off) + 2, zeroed.begin() + long(off) + 18, 0);
  uint8_t mac[16];
  unsigned int n = 16;
  HMAC(EVP_md5(), kSecret.data(), int(kSecret.size()), zeroed.data(), zeroed.size(), mac, &n);
  EXPECT_EQ(std::memcmp(mac, ma + 2, 16), 0);
}

TEST_F(Packet, AccountingRequestAuthenticatorIsMd5OfPacketAndSecret) {
  PacketOwner p(radius_packet_create(4, 5));
  p->add_uint32(p.get(), 40, 1);
  ASSERT_EQ(p->finish_request(p.get(), u8(kSecret.c_str()), unsigned(kSecret.size())), 0);
  std::vector<uint8_t> d = bytes_of(p.get());
  std::vector<uint8_t> in = d;
  // The digest is taken with zeros where the authenticator goes and with the secret after the last
  // attribute, so both steps must precede md5.
  std::fill(in.begin() + 4, in.begin() + 20, 0);
  in.insert(in.end(), kSecret.begin(), kSecret.end());
  EXPECT_EQ(std::vector<uint8_t>(d.begin() + 4, d.begin() + 20), md5(in));
  EXPECT_EQ(message_authenticators(p.get()), 0);
}

// expected is the result of verify_response: 0 for a good answer, -2 when the
// Message-Authenticator is missing, doubled or wrong, -3 when the response authenticator does not
// match.
struct VerifyCase {
  const char *name;
  uint8_t code;
  int signatures;
  int corrupt;  // 0 none, 1 the Message-Authenticator, 2 the authenticator, 3 the secret
  int expected;
};
void PrintTo(const VerifyCase &c, std::ostream *os) { *os << c.name; }

class VerifyTable : public Packet, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(VerifyTable, AnswerIsCheckedAgainstItsRequest) {
  const VerifyCase &c = GetParam();
  PacketOwner req(radius_packet_create(c.code == 5 ? 4 : 1, 77));
  req->add_attribute(req.get(), 1, "alice", 5);
  req->finish_request(req.get(), u8(kSecret.c_str()), unsigned(kSecret.size()));
  std::vector<uint8_t> r(req->get_data(req.get()), req->get_data(req.get()) + req->get_length(req.get()));
  std::vector<uint8_t> a = answer(r, c.code, kSecret, c.signatures, {18, 4, 'o', 'k'});
  if (c.corrupt == 1) a[a.size() - 1] ^= 1;
  // Byte 4 starts the response authenticator. The Message-Authenticator still matches after this
  // change, because its HMAC takes the request's authenticator in that place; hence -3 and not -2.
  if (c.corrupt == 2) a[4] ^= 1;
  PacketOwner ans(radius_packet_parse(a.data(), unsigned(a.size())));
  ASSERT_NE(ans.get(), nullptr);
  std::string secret = c.corrupt == 3 ? "other" : kSecret;
  EXPECT_EQ(ans->verify_response(ans.get(), u8(secret.c_str()), unsigned(secret.size()), req.get()), c.expected);
}

// A wrong secret spoils both digests yet gives -2, so the Message-Authenticator is judged first.
// An unsigned answer with code 5 passes, whereas codes 2 and 3 need exactly one signature.
INSTANTIATE_TEST_SUITE_P(
    Answers, VerifyTable,
    ::testing::Values(VerifyCase{"SignedAccept", 2, 1, 0, 0}, VerifyCase{"SignedReject", 3, 1, 0, 0},
                      VerifyCase{"SignedChallenge", 11, 1, 0, 0}, VerifyCase{"UnsignedAccept", 2, 0, 0, -2},
                      VerifyCase{"UnsignedReject", 3, 0, 0, -2}, VerifyCase{"TwiceSignedAccept", 2, 2, 0, -2},
                      VerifyCase{"WrongMessageAuthenticator", 2, 1, 1, -2},
                      VerifyCase{"WrongAuthenticator", 2, 1, 2, -3}, VerifyCase{"WrongSecret", 2, 1, 3, -2},
                      VerifyCase{"UnsignedAccountingResponse", 5, 0, 0, 0},
                      VerifyCase{"AccountingResponseWrongAuthenticator", 5, 0, 2, -3}),
    [](const ::testing::TestParamInfo<VerifyCase> &i) { return std::string(i.param.name); });

TEST_F(Packet, VerifyNeedsEveryArgument) {
  PacketOwner req(radius_packet_create(1, 1));
  PacketOwner ans(radius_packet_create(2, 1));
  EXPECT_EQ(ans->verify_response(ans.get(), nullptr, 0, req.get()), -1);
  EXPECT_EQ(ans->verify_response(ans.get(), u8("x"), 1, nullptr), -1);
}

TEST_F(Packet, FinishResponseIsVerifiedByTheRequester) {
  PacketOwner req(radius_packet_create(1, 12));
  req->finish_request(req.get(), u8(kSecret.c_str()), unsigned(kSecret.size()));
  PacketOwner ans(radius_packet_create(2, 12));
  ans->add_attribute(ans.get(), 18, "hello", 5);
  ASSERT_EQ(ans->finish_response(ans.get(), u8(kSecret.c_str()), unsigned(kSecret.size()), req->header + 4), 0);
  PacketOwner parsed(radius_packet_parse(ans->get_data(ans.get()), unsigned(ans->get_length(ans.get()))));
  ASSERT_NE(parsed.get(), nullptr);
  EXPECT_EQ(parsed->verify_response(parsed.get(), u8(kSecret.c_str()), unsigned(kSecret.size()), req.get()), 0);
  PacketOwner copy(parsed->clone(parsed.get()));
  ASSERT_NE(copy.get(), nullptr);
  EXPECT_EQ(bytes_of(copy.get()), bytes_of(parsed.get()));
}

// RFC 2548 key hiding, as a server does it, with salt 0x8123.
std::vector<uint8_t> hide_key(const std::vector<uint8_t> &key, const uint8_t req_auth[16]) {
  // A length byte leads the key so that the padding can be cut off again. A 16-byte key makes 17
  // bytes, padded to 32; with the salt the result is 34 long.
  std::vector<uint8_t> plain = {static_cast<uint8_t>(key.size())};
  plain.insert(plain.end(), key.begin(), key.end());
  plain.resize((plain.size() + 15) / 16 * 16, 0);
  std::vector<uint8_t> out = {0x81, 0x23};
  std::vector<uint8_t> prev(req_auth, req_auth + 16);
  // The salt enters the first digest alone; from the second block on, the previous hidden block
  // takes the place of authenticator and salt.
  prev.insert(prev.end(), {0x81, 0x23});
  for (size_t off = 0; off < plain.size(); off += 16) {
    std::vector<uint8_t> in(kSecret.begin(), kSecret.end());
    in.insert(in.end(), prev.begin(), prev.end());
    std::vector<uint8_t> b = md5(in);
    std::vector<uint8_t> c(16);
    for (int i = 0; i < 16; ++i) c[i] = plain[off + i] ^ b[i];
    out.insert(out.end(), c.begin(), c.end());
    prev = c;
  }
  return out;
}

TEST_F(Packet, MppeKeysAreFoundAndDecrypted) {
  PacketOwner req(radius_packet_create(1, 3));
  std::vector<uint8_t> send(16, 0x11), recv(16, 0x22);
  recv[15] = 0x99;
  PacketOwner ans(radius_packet_create(2, 3));
  std::vector<uint8_t> hs = hide_key(send, req->header + 4), hr = hide_key(recv, req->header + 4);
  // Sub-attribute 16 carries the send key and 17 the receive key. The answer needs no finish,
  // since decryption here depends on the secret and the request authenticator.
  ans->add_vendor_attribute(ans.get(), RADIUS_VENDOR_MICROSOFT, 16, hs.data(), unsigned(hs.size()));
  ans->add_vendor_attribute(ans.get(), RADIUS_VENDOR_MICROSOFT, 17, hr.data(), unsigned(hr.size()));
  uint8_t *s = nullptr, *r = nullptr;
  uint8_t sl = 0, rl = 0;
  ASSERT_EQ(ans->get_mppe_keys(ans.get(), u8(kSecret.c_str()), req->header + 4, nullptr, &s, &sl, &r, &rl), 0);
  EXPECT_EQ(std::vector<uint8_t>(s, s + sl), send);
  EXPECT_EQ(std::vector<uint8_t>(r, r + rl), recv);
  std::free(s);
  std::free(r);
  EXPECT_EQ(ans->get_mppe_keys(ans.get(), nullptr, req->header + 4, nullptr, &s, &sl, &r, &rl), -1);
  EXPECT_EQ(ans->get_mppe_keys(ans.get(), u8("x"), req->header + 4, nullptr, nullptr, &sl, &r, &rl), -2);
  PacketOwner none(radius_packet_create(2, 3));
  EXPECT_EQ(none->get_mppe_keys(none.get(), u8("x"), req->header + 4, nullptr, &s, &sl, &r, &rl), -3);
  // A receive key that does not decrypt frees the send key.
  PacketOwner bad(radius_packet_create(2, 3));
  bad->add_vendor_attribute(bad.get(), RADIUS_VENDOR_MICROSOFT, 16, hs.data(), unsigned(hs.size()));
  // Five bytes are the salt and three more, less than one 16-byte block, so the receive key fails
  // while the send key is intact.
  bad->add_vendor_attribute(bad.get(), RADIUS_VENDOR_MICROSOFT, 17, hr.data(), 5);
  EXPECT_EQ(bad->get_mppe_keys(bad.get(), u8(kSecret.c_str()), req->header + 4, nullptr, &s, &sl, &r, &rl), -5);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(sl, 0);
}

// Vendor-Specific attributes too short for their vendor id and first
// sub-attribute are skipped instead of read past.
TEST_F(Packet, ShortVendorAttributesAreSkipped) {
  std::vector<uint8_t> attrs = {
      26, 3, 0,                          // no room for the vendor id
      26, 7, 0, 0, 1, 55, 16,            // vendor id, one byte of sub-attribute
      26, 8, 0, 0, 1, 55, 16, 9,         // sub-attribute running past the end
      26, 8, 0, 0, 1, 55, 17, 1,         // sub-attribute length 1
      26, 9, 0, 0, 1, 55, 25, 3, 0xaa,   // a whole one
  };
  std::vector<uint8_t> d = header(2, uint16_t(20 + attrs.size()), attrs);
  PacketOwner p(radius_packet_parse(d.data(), unsigned(d.size())));
  // The packet itself parses, because the outer lengths add up: 20 + 3 + 7 + 8 + 8 + 9 = 55. The
  // insides of vendor attributes are judged by the functions that read them.
  ASSERT_NE(p.get(), nullptr);
  std::vector<int> seen;
  p->foreach_vendor_attribute(p.get(), RADIUS_VENDOR_MICROSOFT,
                              [](uint8_t *sub, void *arg) { static_cast<std::vector<int> *>(arg)->push_back(sub[0]); },
                              &seen);
  EXPECT_EQ(seen, std::vector<int>{25});
  uint8_t *s = nullptr, *r = nullptr;
  uint8_t sl = 0, rl = 0;
  EXPECT_EQ(p->get_mppe_keys(p.get(), u8("x"), d.data() + 4, nullptr, &s, &sl, &r, &rl), -3);
}

TEST_F(Packet, CopyAttributeTakesTheFirstOfItsType) {
  PacketOwner src(radius_packet_create(2, 1));
  src->add_attribute(src.get(), 25, "class-1", 7);
  src->add_attribute(src.get(), 25, "class-2", 7);
  PacketOwner dst(radius_packet_create(4, 1));
  EXPECT_EQ(dst->copy_attribute(dst.get(), src.get(), 25), 0);
  EXPECT_EQ(dst->copy_attribute(dst.get(), src.get(), 26), -1);
  EXPECT_EQ(dst->copy_attribute(dst.get(), nullptr, 25), -1);
  const uint8_t *a = dst->find_attribute(dst.get(), 25);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(a + 2), 7), "class-1");
  // Copying within one packet survives its growth.
  PacketOwner self(radius_packet_create2(0, 1, 2, 1));
  self->add_attribute(self.get(), 25, "abc", 3);
  // The source value lies in the same storage that the append may reallocate, so a pointer taken
  // before the move must not be read after it.
  EXPECT_EQ(self->copy_attribute(self.get(), self.get(), 25), 0);
  const uint8_t *last = self->get_data(self.get()) + self->get_length(self.get()) - 5;
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(last + 2), 3), "abc");
}

// Growth is to the exact need: 3 bytes used plus 5 wanted gives 8. Asking for 2 more changes
// nothing, as 3 + 2 fits into 8.
TEST(Buffer, GrowsExactlyAndDetaches) {
  buffer *b = buffer_create(0);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->data, nullptr);
  EXPECT_EQ(buffer_append(b, "abc", 3), 0);
  EXPECT_EQ(b->capacity, 3u);
  EXPECT_EQ(buffer_ensure_space(b, 5), 0);
  EXPECT_EQ(b->capacity, 8u);
  EXPECT_EQ(buffer_ensure_space(b, 2), 0);
  EXPECT_EQ(b->capacity, 8u);
  EXPECT_EQ(buffer_ensure_space(nullptr, 1), -1);
  // Ownership of the memory passes to the caller. The buffer is left empty, so destroying it
  // afterwards does not free the block a second time.
  void *d = buffer_detach_data(b);
  EXPECT_EQ(std::memcmp(d, "abc", 3), 0);
  EXPECT_EQ(b->data, nullptr);
  EXPECT_EQ(b->used, 0u);
  std::free(d);
  buffer_destroy(b);
  buffer_destroy(nullptr);
}

}  // namespace
