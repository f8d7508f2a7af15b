/*
 * Converts subscription and alarm records between their C structs and fixed wire images of 192 and
 * 216 bytes. Both images begin with the same fields, handled by put_common and get_common,
 * followed by a 64-bit number and a tail of their own. Integers are written byte by byte, most
 * significant first, so the host's byte order and alignment play no part. The encoders clear the
 * whole output before filling it, and the text fields depend on that for their terminating zero.
 * The decoders accept only the exact record length.
 */
#include "alarm_records.h"

#include <cstring>

namespace {

// Wire offsets, shared by both records up to the ifname field.
constexpr size_t kId = 0;
// Each offset is the one before plus that field's width, so resizing a field moves everything
// behind it.
constexpr size_t kName = kId + 4;
constexpr size_t kOid = kName + ALARM_NAME_FIELD;
constexpr size_t kIfname = kOid + ALARM_OID_FIELD;
constexpr size_t kNumber = kIfname + ALARM_IFNAME_FIELD;  // threshold or value (int64)
constexpr size_t kSubOp = kNumber + 8;
// The layouts part after the number: the asserted sizes put kNumber at 180, and both kSubOp and
// kAlarmStatus at 188.
constexpr size_t kAlarmStatus = kNumber + 8;
constexpr size_t kAlarmTimestamp = kAlarmStatus + 4;
constexpr size_t kAlarmPeermac = kAlarmTimestamp + 4;

// Changing a field width without the matching record size stops the build here, before the
// encoders could write past the record.
static_assert(kSubOp + 4 == SUBSCRIPTION_RECORD_SIZE, "subscription_record is 192 bytes on the wire");
static_assert(kAlarmPeermac + ALARM_PEERMAC_FIELD == ALARM_RECORD_SIZE, "alarm_record is 216 bytes on the wire");
static_assert(SUBSCRIPTION_RECORD_SIZE == 192 && ALARM_RECORD_SIZE == 216, "fixed record sizes");

void put_u32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

void put_u64(uint8_t *p, uint64_t v) {
  put_u32(p, static_cast<uint32_t>(v >> 32));
  put_u32(p + 4, static_cast<uint32_t>(v));
}

uint32_t get_u32(const uint8_t *p) {
  // Each byte is widened before the shift, because a plain uint8_t becomes a signed int and a byte
  // of 0x80 or more shifted by 24 would reach the sign bit.
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

uint64_t get_u64(const uint8_t *p) { return (static_cast<uint64_t>(get_u32(p)) << 32) | get_u32(p + 4); }

// At most field - 1 characters, so the wire text stays zero-terminated.
// false when the text had to be cut.
bool put_text(uint8_t *p, size_t field, const char *text) {
  // In a field of 16 a text of 15 characters fits, while one of 16 gives n == field and is cut to
  // 15. No terminator is written here; the byte left over is zero because the encoder cleared the
  // buffer.
  size_t n = strnlen(text, field);
  bool fits = n < field;
  if (!fits) n = field - 1;
  std::memcpy(p, text, n);
  return fits;
}

// Up to the first zero byte, never beyond the field; out has field + 1 bytes.
void get_text(char *out, const uint8_t *p, size_t field) {
  // A wire field without a zero byte gives n == field, and the terminator then lands in
  // out[field], the extra byte.
  size_t n = strnlen(reinterpret_cast<const char *>(p), field);
  std::memcpy(out, p, n);
  out[n] = '\0';
}

template <typename Record>
bool put_common(const Record &r, uint8_t *out) {
  put_u32(out + kId, static_cast<uint32_t>(r.id));
  bool fits = put_text(out + kName, ALARM_NAME_FIELD, r.name);
  // put_text stands left of && so that it runs even after an earlier text was cut; the other way
  // round, the later fields would stay empty.
  fits = put_text(out + kOid, ALARM_OID_FIELD, r.oid) && fits;
  fits = put_text(out + kIfname, ALARM_IFNAME_FIELD, r.ifname) && fits;
  return fits;
}

template <typename Record>
void get_common(Record &r, const uint8_t *in) {
  r.id = static_cast<int32_t>(get_u32(in + kId));
  get_text(r.name, in + kName, ALARM_NAME_FIELD);
  get_text(r.oid, in + kOid, ALARM_OID_FIELD);
  get_text(r.ifname, in + kIfname, ALARM_IFNAME_FIELD);
}

}  // namespace

extern "C" {

// Null arguments return -1 with the output untouched. A text that had to be cut also returns -1,
// but then the output holds the complete record with the shortened text.
int subscription_record_encode(const struct subscription_record *record, uint8_t *out) {
  if (record == nullptr || out == nullptr) return -1;
  std::memset(out, 0, SUBSCRIPTION_RECORD_SIZE);
  bool fits = put_common(*record, out);
  put_u64(out + kNumber, static_cast<uint64_t>(record->threshold));
  put_u32(out + kSubOp, static_cast<uint32_t>(record->op));
  return fits ? 0 : -1;
}

int subscription_record_decode(const uint8_t *in, size_t length, struct subscription_record *record) {
  // Checked before the memset, so a refused input leaves the caller's record as it was.
  if (in == nullptr || record == nullptr || length != SUBSCRIPTION_RECORD_SIZE) return -1;
  std::memset(record, 0, sizeof *record);
  get_common(*record, in);
  record->threshold = static_cast<int64_t>(get_u64(in + kNumber));
  record->op = static_cast<int32_t>(get_u32(in + kSubOp));
  return 0;
}

int alarm_record_encode(const struct alarm_record *record, uint8_t *out) {
  if (record == nullptr || out == nullptr) return -1;
  std::memset(out, 0, ALARM_RECORD_SIZE);
  bool fits = put_common(*record, out);
  put_u64(out + kNumber, static_cast<uint64_t>(record->value));
  put_u32(out + kAlarmStatus, static_cast<uint32_t>(record->status));
  put_u32(out + kAlarmTimestamp, static_cast<uint32_t>(record->timestamp));
  fits = put_text(out + kAlarmPeermac, ALARM_PEERMAC_FIELD, record->peermac) && fits;
  return fits ? 0 : -1;
}

int alarm_record_decode(const uint8_t *in, size_t length, struct alarm_record *record) {
  if (in == nullptr || record == nullptr || length != ALARM_RECORD_SIZE) return -1;
  std::memset(record, 0, sizeof *record);
  get_common(*record, in);
  record->value = static_cast<int64_t>(get_u64(in + kNumber));
  record->status = static_cast<int32_t>(get_u32(in + kAlarmStatus));
  record->timestamp = static_cast<int32_t>(get_u32(in + kAlarmTimestamp));
  get_text(record->peermac, in + kAlarmPeermac, ALARM_PEERMAC_FIELD);
  return 0;
}

}  // extern "C"
