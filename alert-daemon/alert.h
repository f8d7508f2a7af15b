// klaxd: the alert model (alerts, triggers, the process state record) and the
// round that gathers every alert's value, evaluates it and dispatches the
// resulting triggers with retries.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <string>
#include <vector>

#include "list_node.h"

struct snmp_session;

// Alert kinds: the number stored in alerts and triggers.
enum alert_kind {
  KIND_OID = 0,
  KIND_RESET = 1,
  KIND_HELLO = 2,
  KIND_BYEBYE = 3,
  KIND_ETHERSTATUS = 4,
  KIND_RADIOSTATUS = 5,
  KIND_RADIOPEERCOUNT = 6,
  KIND_RSSI = 7,
  KIND_NOISE = 8,
  KIND_RXDROP = 9,
  KIND_TXRETRY = 10,
  KIND_RXDROP_PCT = 11,
  KIND_TXRETRY_PCT = 12,
  KIND_REBOOT = 13,
  KIND_FREQCHANGE = 14,
  KIND_COUNT = 15,
};

// Operations.
enum alert_op { OP_ABOVE = 0, OP_BELOW = 1, OP_EQUALS = 2, OP_NOT_EQUALS = 3, OP_CHANGED = 4 };

// States and trigger status.
enum alert_state { STATE_UNKNOWN = -1, STATE_ACTIVE = 1, STATE_CLOSED = 2, STATE_INACTIVE = 3 };

// Source bits: which ways a trigger of the alert goes out.
enum alert_source { SOURCE_MAIL = 1, SOURCE_TRAP = 2, SOURCE_AGENT = 4 };

// alert_record.flags
enum alert_flag { FLAG_CUR_VALID = 1u, FLAG_PREV_VALID = 2u, FLAG_SWEEP = 4u };

// Tries of one trigger: the first and 720 retries.
#define TRIGGER_MAX_TRIES 721

#define MAC_TEXT_SIZE 20

struct alert_record {
  struct list_node link;
  int32_t id_extern;  // -1 for a static alert
  int32_t kind;
  char ifname[16];
  char *name;  // owned (malloc), or null
  char *oid;   // owned (malloc), or null
  int64_t threshold;
  int32_t op;
  int32_t state;
  int32_t sources;
  int64_t val_cur;
  int64_t val_prev;
  uint32_t flags;
  char peermac[MAC_TEXT_SIZE];
};

struct trigger_record {
  struct list_node link;
  int32_t retries;
  int32_t kind;
  int32_t id;
  char ifname[16];
  char name[32];
  char oid[128];
  int32_t sources;  // ways still to take it
  int32_t status;
  int32_t timestamp;
  int64_t value;
  int64_t threshold;
  char peermac[MAC_TEXT_SIZE];
};

// One peer MAC text (17 characters and the terminator, padded).
struct peer_mac {
  char text[MAC_TEXT_SIZE];
};

struct alert_context;

// The three ways out of a trigger. The agent way reports whether the record
// was delivered (0) or not (-1); a trap or a mail line counts as taken once
// handed on. flush runs after every dispatch of the round when e-mail is on.
// A missing function is a way that takes nothing.
struct trigger_ways {
  int (*agent)(struct alert_context *ctx, const struct trigger_record *trigger);
  void (*trap)(struct alert_context *ctx, const struct trigger_record *trigger);
  void (*mail)(struct alert_context *ctx, const struct trigger_record *trigger);
  void (*flush)(struct alert_context *ctx);
};

// Handles what arrived on the listen socket once the wait saw it readable.
typedef void (*listen_drain)(struct alert_context *ctx);

struct alert_context {
  // 1. the mail body form
  int32_t interval = 10;
  // 2. e-mail settings
  char *smtp_host = nullptr;
  int32_t smtp_port = 25;
  char *mail_domain = nullptr;
  char *mail_from = nullptr;
  char *mail_to = nullptr;
  int32_t mail_wait = 0;
  // 3. trap settings
  char *trap_community = nullptr;
  char *trap_manager = nullptr;
  char *location = nullptr;
  char *read_community = nullptr;
  struct snmp_session *snmp_template = nullptr;
  int32_t trap_timeout = 0;
  int32_t trap_retries = 0;
  int32_t trap_inform = 0;
  // 4. 0 none, 1 unexpected, 2 by administrator
  int32_t reboot_reason = 0;
  // 5. peer lists
  size_t peer_capacity = 0;
  std::vector<peer_mac> peers_prev, peers_cur, peers_joined, peers_left;
  // 6. limits
  int32_t limit_rssi = 0, limit_rxdrop = 0, limit_txretry = 0, limit_rxdrop_pct = 0, limit_txretry_pct = 0,
          limit_noise = 0;
  // 7. counter snapshot
  int64_t snap_time = 0;
  uint32_t snap_rx_total = 0, snap_rx_errors = 0, snap_tx_total = 0, snap_tx_retry = 0;
  // 8. wireless-extension mode of ath0 (2 managed)
  int32_t radio_mode = 0;
  // 9. event masks and the subscribed flag
  uint32_t mail_mask = 0, trap_mask = 0;
  int32_t subscribed = 0;
  // 10.
  char enterprise[64] = "48113";
  // 11. owned texts, may be null
  char *product_id = nullptr, *device_name = nullptr, *ip_text = nullptr, *mac_text = nullptr;
  // 12. mail texts
  char mail_header[1024] = {};
  char mail_subject[128] = {};
  std::string mail_text;  // the lines of this round (every line whole)
  // 13. monotonic seconds of the last mail, 0 before the first
  int64_t last_mail = 0;
  // 14.
  char *config_path = nullptr;
  int verbose = 0, foreground = 0;
  int listen_fd = -1;
  // 15.
  struct list_node alerts;
  struct list_node triggers;
  // 16.
  int32_t ifindex_ath0 = 0, ifindex_eth0 = 0;

  // The ways out and the listen-socket handler (filled by the start-up; tests
  // plug in their own).
  struct trigger_ways ways = {};
  listen_drain drain = nullptr;

  alert_context() {
    list_init(&alerts);
    list_init(&triggers);
  }
  alert_context(const alert_context &) = delete;
  alert_context &operator=(const alert_context &) = delete;
};

// ---------------------------------------------------------------------------
// Clock: monotonic whole seconds. Tests replace the source to run many rounds
// without waiting; null restores the system clock.
int64_t klaxd_monotonic(void);
void klaxd_set_clock(int64_t (*source)(void));

// ---------------------------------------------------------------------------
// Kinds and alerts

// The kind of an alert name (exact); 0 for null or any other name.
int kind_from_name(const char *name);
// The name of a kind 1..14, or null.
const char *kind_name(int kind);
// The status text of the trigger dump.
const char *status_name(int status);

struct alert_record *alert_create(void);
// Frees the texts and the record (not the reboot file; the caller decides).
void alert_release(struct alert_record *alert);
// Replaces an owned text with a copy of text (null or empty gives null). -1
// when memory is short.
int alert_set_text(char **field, const char *text);

// Unlinks and frees every alert, and every trigger.
void free_alerts(struct alert_context *ctx);
void free_triggers(struct alert_context *ctx);

// ---------------------------------------------------------------------------
// The round

// Reads the value of one alert: by SNMP when it has an OID, else by its kind;
// stores it (valid) or leaves it invalid.
void read_alert_value(struct alert_context *ctx, struct alert_record *alert);
int gather_all_values(struct alert_context *ctx);
int evaluate_operation(struct alert_record *alert);
void evaluate_alerts(struct alert_context *ctx);
int make_trigger(struct alert_context *ctx, struct alert_record *alert);
int dispatch_trigger(struct alert_context *ctx, struct trigger_record *trigger);
void dispatch_triggers(struct alert_context *ctx);

// Step 2 of the round: waits on the listen socket for at most 10 seconds and
// hands a readable socket to ctx->drain. A wait that fails (other than by a
// signal) is logged and the rest of the 10 seconds is slept, so a broken
// descriptor never makes the loop spin. 0, or -1 after a failed wait.
int wait_listen_socket(struct alert_context *ctx);
// Steps 3 to 6: gather, evaluate, reset the round's mail texts, dispatch. 0
// when a round ran, -1 when gathering skipped it.
int run_round_work(struct alert_context *ctx);
// Rounds until quit() says stop (checked before each round and after each
// dispatch).
void run_rounds(struct alert_context *ctx, int (*quit)(void));

// ---------------------------------------------------------------------------
// Value sources

// The counter difference of two uint32 readings, modulo 2^32.
uint32_t delta(uint32_t now, uint32_t old);
void take_snapshot(struct alert_context *ctx);
int klaxd_collect_ordinary_value(struct alert_context *ctx, struct alert_record *alert);
// The link of "eth0" through ETHTOOL_GLINK: 1 or 0, -1 when the request fails
// (EOPNOTSUPP silently).
int read_ether_link(void);
int read_remote_stats(struct alert_context *ctx);
// The peer lines of one remote-stats text, parsed as the driver's file is.
// Appends to out; stops storing when growing fails. Exposed for the parser's
// fuzz target and tests.
void parse_peer_line(const char *line, size_t length, std::vector<peer_mac> &out);
// Refreshes the lists from a file already open; the swap, parse, sort and the
// joined and left lists.
void refresh_peer_lists(struct alert_context *ctx, FILE *file);

// SNMP values of OID alerts (snmp_values.cpp).
int connect_snmp_server(struct alert_context *ctx);
int snmp_get_text(struct alert_context *ctx, const char *oid, char *buffer, size_t size);
int read_snmp_value(struct alert_context *ctx, struct alert_record *alert);
void release_snmp(struct alert_context *ctx);

// ---------------------------------------------------------------------------
// Reboot alert persistence

#define REBOOT_FILE "/etc/persistent/klaxd_reboot_subscribed"
#define INSTANT_CHANGE_MARKER "/tmp/klaxd_instant_change"
#define ADMIN_REBOOT_MARKER "/etc/persistent/klaxd"

// The longest reboot file text read.
#define REBOOT_TEXT_MAX 64

// Parses the reboot file's text: exactly two decimal 32-bit numbers separated
// by blanks (surrounding blanks allowed). 0 or -1.
int parse_reboot_text(const char *text, size_t length, int32_t *id, int32_t *sources);
void write_reboot_file(const struct alert_record *alert);
void remove_reboot_file(void);
int read_reboot_file(struct trigger_record *trigger);
int check_reboot_at_start(struct alert_context *ctx);
