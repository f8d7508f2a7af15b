// The wire codecs of the subscription and alarm records, against fixtures
// written byte by byte (so the result does not depend on the host's order).
#include "alarm_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A fixture: the bytes at each offset, zero elsewhere.
Bytes wire(size_t size, std::initializer_list<std::pair<size_t, Bytes>> parts) {
  // Everything not named in parts must be zero, so a comparison with this buffer also checks the
  // padding behind each text.
  Bytes out(size, 0);
  // There is no bounds check: offset plus length must stay within size. The tightest use is offset
  // 196 with 20 bytes in a buffer of 216.
  for (const auto &[offset, bytes] : parts) std::copy(bytes.begin(), bytes.end(), out.begin() + offset);
  return out;
}

// No terminator is added; the zero after a text comes from the fill in wire.
Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// The expected layout is id at 0, name at 4 (32 bytes), oid at 36 (128), ifname at 164 (16),
// threshold at 180 (8) and op at 188 (4), which ends at 192. Moving or resizing a field shifts all
// that follow it.
TEST(SubscriptionRecord, EncodesEveryFieldBigEndianAtItsOffset) {
  subscription_record r{};
  r.id = 0x01020304;
  std::strcpy(r.name, "rssi-low");
  std::strcpy(r.oid, ".1.3.6.1.2.1.2.2.1.10.2");
  std::strcpy(r.ifname, "ath0");
  r.threshold = -2;  // two's complement, all bytes but the last 0xFF
  r.op = SUBSCRIPTION_OP_BELOW;
  // The buffer starts as 0xAA rather than zero, so a padding byte the encoder failed to clear
  // would show up in the comparison.
  Bytes out(SUBSCRIPTION_RECORD_SIZE, 0xAA);
  EXPECT_EQ(subscription_record_encode(&r, out.data()), 0);
  Bytes expected = wire(192, {{0, {1, 2, 3, 4}},
                              {4, text("rssi-low")},
                              {36, text(".1.3.6.1.2.1.2.2.1.10.2")},
                              {164, text("ath0")},
                              {180, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
                              {188, {0, 0, 0, 1}}});
  EXPECT_EQ(out, expected);

  // Decoding the encoder's own output comes after the byte comparison, because a round trip alone
  // would also pass if both sides shared the same wrong layout.
  subscription_record back{};
  ASSERT_EQ(subscription_record_decode(out.data(), out.size(), &back), 0);
  EXPECT_EQ(back.id, r.id);
  EXPECT_STREQ(back.name, r.name);
  EXPECT_STREQ(back.oid, r.oid);
  EXPECT_STREQ(back.ifname, r.ifname);
  EXPECT_EQ(back.threshold, -2);
  EXPECT_EQ(back.op, 1);
}

TEST(SubscriptionRecord, HelloIsANameAndZeros) {
  subscription_record r{};
  std::strcpy(r.name, "hello");
  Bytes out(SUBSCRIPTION_RECORD_SIZE);
  EXPECT_EQ(subscription_record_encode(&r, out.data()), 0);
  EXPECT_EQ(out, wire(192, {{4, text("hello")}}));
}

// The longest text that encodes cleanly is one byte shorter than its field: 31 of 32, 127 of 128,
// 15 of 16. One character more gives -1, yet the output still has to end each field with a zero.
TEST(SubscriptionRecord, TextsFillingTheirFieldStayTerminatedAndAreReported) {
  struct Case {
    const char *what;
    size_t length_name, length_oid, length_ifname;
    int result;
  };
  for (const Case &c : {Case{"all at the limit", 31, 127, 15, 0}, Case{"name too long", 32, 1, 1, -1},
                        Case{"oid too long", 1, 128, 1, -1}, Case{"ifname too long", 1, 1, 16, -1}}) {
    SCOPED_TRACE(c.what);
    // The record is zeroed first, so the memset calls below need not write a terminator after the
    // shorter texts.
    subscription_record r{};
    std::memset(r.name, 'n', c.length_name);
    std::memset(r.oid, 'o', c.length_oid);
    std::memset(r.ifname, 'i', c.length_ifname);
    Bytes out(SUBSCRIPTION_RECORD_SIZE);
    EXPECT_EQ(subscription_record_encode(&r, out.data()), c.result);
    // Every wire text keeps a zero byte at the end of its field.
    EXPECT_EQ(out[4 + 31], 0);
    // Offset 36 + 127 = 163 is the last byte of the oid field; ifname starts at 164.
    EXPECT_EQ(out[36 + 127], 0);
    EXPECT_EQ(out[164 + 15], 0);
  }
}

TEST(SubscriptionRecord, DecodeNeedsExactlyTheRecordSize) {
  // One byte more than a record, so that the call with length 193 still describes memory that
  // exists.
  Bytes in(SUBSCRIPTION_RECORD_SIZE + 1);
  subscription_record r{};
  EXPECT_EQ(subscription_record_decode(in.data(), 191, &r), -1);
  EXPECT_EQ(subscription_record_decode(in.data(), 193, &r), -1);
  EXPECT_EQ(subscription_record_decode(in.data(), 192, &r), 0);
}

// The first 192 bytes follow the subscription layout, with value and status in place of threshold
// and op. The timestamp at 192 and the peermac at 196 (20 bytes) bring the total to 216.
TEST(AlarmRecord, EncodesEveryFieldBigEndianAtItsOffset) {
  alarm_record r{};
  r.id = 7;
  std::strcpy(r.name, "link");
  std::strcpy(r.oid, "qrux.wcl.1.3");
  std::strcpy(r.ifname, "eth0");
  // All eight bytes differ, so any swap of bytes or halves changes the result.
  r.value = 0x0102030405060708LL;
  r.status = ALARM_STATUS_CLOSED;
  r.timestamp = 0x5F000001;
  std::strcpy(r.peermac, "00:15:6D:10:20:30");
  Bytes out(ALARM_RECORD_SIZE);
  EXPECT_EQ(alarm_record_encode(&r, out.data()), 0);
  EXPECT_EQ(out, wire(216, {{0, {0, 0, 0, 7}},
                            {4, text("link")},
                            {36, text("qrux.wcl.1.3")},
                            {164, text("eth0")},
                            {180, {1, 2, 3, 4, 5, 6, 7, 8}},
                            {188, {0, 0, 0, 2}},
                            {192, {0x5F, 0, 0, 1}},
                            {196, text("00:15:6D:10:20:30")}}));
}

TEST(AlarmRecord, DecodeTakesTextsUpToTheirFieldEvenWithoutATerminator) {
  // A sender that fills every text field completely: nothing is read past
  // a field, and every decoded text is terminated.
  Bytes in = wire(216, {{0, {0xFF, 0xFF, 0xFF, 0xFE}},
                        {4, Bytes(32, 'N')},
                        {36, Bytes(128, 'O')},
                        {164, Bytes(16, 'I')},
                        {180, {0x80, 0, 0, 0, 0, 0, 0, 0}},
                        {188, {0, 0, 0, 1}},
                        {192, {0xFF, 0xFF, 0xFF, 0xFF}},
                        {196, Bytes(20, 'P')}});
  alarm_record r{};
  ASSERT_EQ(alarm_record_decode(in.data(), in.size(), &r), 0);
  // The bytes FF FF FF FE are read as a signed 32-bit number, hence -2 and not 4294967294.
  EXPECT_EQ(r.id, -2);
  // Building a std::string from the array stops at the first zero, so equality with 32 letters
  // shows that the terminator sits at index 32, behind the full wire text.
  EXPECT_EQ(std::string(r.name), std::string(32, 'N'));
  EXPECT_EQ(std::string(r.oid), std::string(128, 'O'));
  EXPECT_EQ(std::string(r.ifname), std::string(16, 'I'));
  // Just the top bit is set on the wire, which in 64-bit two's complement is the smallest value.
  EXPECT_EQ(r.value, INT64_MIN);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.timestamp, -1);
  EXPECT_EQ(std::string(r.peermac), std::string(20, 'P'));
  // 215 is one byte short and 200 ends inside the peermac field; a partly present last field is
  // refused as well.
  EXPECT_EQ(alarm_record_decode(in.data(), 215, &r), -1);
  EXPECT_EQ(alarm_record_decode(in.data(), 200, &r), -1);
}

}  // namespace
