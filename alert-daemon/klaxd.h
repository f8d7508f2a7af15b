// klaxd around the alert core: start-up and settings, the subscriptions of
// the management agent and the alarm records sent back, SNMP traps and
// e-mail alerts.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "alert.h"

#define KLAXD_CONF "/etc/klaxd.conf"
#define KLAXD_PID_FILE "/var/run/klaxd.pid"
#define LISTEN_SOCKET "/tmp/.tavo_listen_alarm"
#define SEND_SOCKET "/tmp/.tavo_send_alarm"
#define BIG_MAIL_FILE "/tmp/.klaxd_big_mail"
#define SNMPTRAP_COMMAND "/usr/bin/snmptrap"
#define MAILSEND_COMMAND "/sbin/mailsend"
#define PRODUCT_FILE "/etc/product"

// Event bits of the e-mail and trap masks, in the event table's order.
enum event_bit {
  EVENT_REBOOT = 0,
  EVENT_ETHERSTATUS = 1,
  EVENT_RADIOSTATUS = 2,
  EVENT_RSSI = 3,
  EVENT_RXDROP = 4,
  EVENT_TXRETRY = 5,
  EVENT_RXDROP_PCT = 6,
  EVENT_TXRETRY_PCT = 7,
  EVENT_FREQCHANGE = 8,
  EVENT_NOISE = 9,
  EVENT_COUNT = 10,
};

// ---------------------------------------------------------------------------
// Start-up and settings (settings.cpp, main.cpp)

struct klaxd_options {
  int foreground = 0;
  int verbose = 0;
  const char *config = nullptr;
};
// -f, -v, -d and -c file; any other option is ignored.
klaxd_options parse_options(int argc, char **argv);

int read_config(struct alert_context *ctx, const char *path);
int parse_event_list(const char *text, uint32_t *mask);
void read_product_file(struct alert_context *ctx);
// The enterprise number text is digits and dots, at most 63 characters.
bool valid_enterprise(const char *text);
// The index in /sys/class/net/<name>/ifindex, or 0.
int32_t read_ifindex(const char *name);
// The address and hardware address of br1, else br0, into the context.
void read_device_address(struct alert_context *ctx);
// Plugs the daemon's ways out and the listen-socket drain into the context.
void plug_daemon_ways(struct alert_context *ctx);
int daemon_init(struct alert_context *ctx, int argc, char **argv);
void daemon_shutdown(struct alert_context *ctx);
// Frees the setting texts of the context.
void free_settings(struct alert_context *ctx);

// ---------------------------------------------------------------------------
// Subscriptions and alarm records (subscriptions.cpp)

int open_listen_socket(void);
// Step 2 of the round: wait and drain.
int poll_listen_socket(struct alert_context *ctx);
// Reads every queued datagram of the listen socket.
void drain_listen_socket(struct alert_context *ctx);
void parse_subscription(struct alert_context *ctx, const void *payload, uint32_t length);
struct subscription_record;
int subscription_to_alert(const struct subscription_record *record, struct alert_record *alert);
int add_or_update_alert(struct alert_context *ctx, struct alert_record *alert, int sources);
int send_trigger_alarm(const struct trigger_record *trigger);

// ---------------------------------------------------------------------------
// SNMP traps (traps.cpp)

struct trap_binding {
  std::string oid;
  char type;
  std::string value;
};
struct trap_notification {
  std::string oid;
  std::vector<trap_binding> bindings;  // at most four
};

void fill_trap_oids(struct alert_context *ctx);
// Row n of the trap OID table as filled at start.
const std::string &trap_oid_row(int row);
// The row with its "%d" places filled in turn with the numbers.
std::string fill_row(int row, std::initializer_list<int> numbers);
// The notification of a trigger's kind; false when its kind sends none.
bool build_notification(struct alert_context *ctx, const struct trigger_record *trigger, trap_notification *out);
// The peer's position among the MAC-named entries of /tmp/remote/ath0.
int peer_position(const char *peermac);
void send_trap(struct alert_context *ctx, const struct trigger_record *trigger);
int run_snmptrap(struct alert_context *ctx, const trap_notification *notification);

// ---------------------------------------------------------------------------
// E-mail (mail.cpp)

// The collecting file never grows past this; the oldest lines go first.
#define BIG_MAIL_MAX (1024 * 1024)
// The longest body handed to mailsend as one argument; longer ones go as the
// collected file.
#define MAIL_ARGUMENT_MAX (128 * 1024)

void append_header_line(struct alert_context *ctx, const char *format, ...) __attribute__((format(printf, 2, 3)));
void build_mail_header(struct alert_context *ctx);
void add_mail_line(struct alert_context *ctx, const struct trigger_record *trigger);
void flush_mail(struct alert_context *ctx);
int run_mailsend(struct alert_context *ctx, const std::string &body);

// ---------------------------------------------------------------------------
// Outside commands (command.cpp)

// Runs the command (argv[0] a fixed device path) with its output discarded
// and waits for it: its exit code, and its process id in *pid. what names it
// in the failure lines. A failed fork ends the daemon.
int run_command(const std::vector<std::string> &argv, const char *what, int *pid);
