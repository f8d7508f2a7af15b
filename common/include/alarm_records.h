// The two records that the management agent and the alert daemon exchange
// over their local datagram sockets, and their wire codecs.
//
// On the wire both are big-endian and packed, encoded and decoded field by
// field (never by casting): a subscription_record is 192 bytes, sent by the
// agent to /tmp/.tavo_listen_alarm; an alarm_record is 216 bytes, sent by the
// alert daemon to /tmp/.tavo_send_alarm.
//
// In memory each text field has one byte more than its wire field, so that a
// decoded text is always terminated even when it fills the whole field.
// Encoding writes at most field - 1 characters, so every text on the wire is
// zero-terminated; a longer text is reported, since cut short it would name
// another alarm, OID or interface.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Wire sizes of the text fields.
#define ALARM_NAME_FIELD 32
#define ALARM_OID_FIELD 128
#define ALARM_IFNAME_FIELD 16
#define ALARM_PEERMAC_FIELD 20

#define SUBSCRIPTION_RECORD_SIZE 192
#define ALARM_RECORD_SIZE 216

// subscription_record.op
enum { SUBSCRIPTION_OP_ABOVE = 0, SUBSCRIPTION_OP_BELOW = 1, SUBSCRIPTION_OP_EQUAL = 2 };
// alarm_record.status
enum { ALARM_STATUS_ACTIVE = 1, ALARM_STATUS_CLOSED = 2, ALARM_STATUS_INACTIVE = 3 };

// Wire layout: id @0 (4), name @4 (32), oid @36 (128), ifname @164 (16),
// threshold @180 (8), op @188 (4).
struct subscription_record {
  int32_t id;  // the server's alarm id; 0 in "hello" and "byebye"
  char name[ALARM_NAME_FIELD + 1];
  char oid[ALARM_OID_FIELD + 1];
  char ifname[ALARM_IFNAME_FIELD + 1];
  int64_t threshold;
  int32_t op;  // SUBSCRIPTION_OP_*
};

// Wire layout: id @0 (4), name @4 (32), oid @36 (128), ifname @164 (16),
// value @180 (8), status @188 (4), timestamp @192 (4), peermac @196 (20).
struct alarm_record {
  int32_t id;
  char name[ALARM_NAME_FIELD + 1];
  char oid[ALARM_OID_FIELD + 1];
  char ifname[ALARM_IFNAME_FIELD + 1];
  int64_t value;
  int32_t status;     // ALARM_STATUS_*
  int32_t timestamp;  // seconds since the epoch
  char peermac[ALARM_PEERMAC_FIELD + 1];
};

// Writes the record's SUBSCRIPTION_RECORD_SIZE wire bytes into out (zeroed
// first). 0, or -1 when a text is longer than its field allows (field - 1
// characters); the bytes then hold that text cut short.
int subscription_record_encode(const struct subscription_record *record, uint8_t *out);
// Reads a record from exactly SUBSCRIPTION_RECORD_SIZE bytes; each text up
// to its first zero byte and never beyond its field. -1 for another length.
int subscription_record_decode(const uint8_t *in, size_t length, struct subscription_record *record);

int alarm_record_encode(const struct alarm_record *record, uint8_t *out);
int alarm_record_decode(const uint8_t *in, size_t length, struct alarm_record *record);

#ifdef __cplusplus
}
#endif
