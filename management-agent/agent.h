// qruxd, the management agent: the one state record of the process and the
// operations of each concern (settings, loop, alarms, statistics, SNMP,
// heartbeat document, transfer, announcements, reply and jobs).
#pragma once

#include <curl/curl.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/select.h>
#include <sys/time.h>

#include "list_node.h"
#include "snmp_helper.h"

// Fixed paths of the agent (resolved under the staged root in the host profile).
#define QRUX_DIR "/tmp/qrux"
#define QRUX_CONFIG_FILE "/etc/qruxd.conf"
#define QRUX_RUNNING_CONFIG "/tmp/system.cfg"
#define QRUX_PID_FILE "/var/run/qruxd.pid"
#define QRUX_HEARTBEAT_TEMPLATE "/tmp/qrux/last-heartbeat-XXXXXX"
#define QRUX_HEARTBEAT_FILE "/tmp/qrux/last-heartbeat"
#define QRUX_REPLY_TEMPLATE "/tmp/qrux/last-heartbeat-reply-XXXXXX"
#define QRUX_REPLY_FILE "/tmp/qrux/last-heartbeat-reply"
#define QRUX_REQUEST_DUMP "/tmp/qrux/request"
#define QRUX_ALARMS_FILE "/tmp/qrux/alarms"
#define QRUX_TASKS_FILE "/tmp/qrux/qrux-tasks-xml"
#define QRUX_PERSISTENT_TASKS_FILE "/etc/persistent/qrux-tasks-xml"
#define QRUX_OPTIONAL_FILE "/tmp/qrux/optional"
#define QRUX_ALARM_SOCKET "/tmp/.tavo_send_alarm"
#define QRUX_SUBSCRIPTION_SOCKET "/tmp/.tavo_listen_alarm"
#define QRUX_VERSION_FILE "/usr/lib/version"
// The platform's CA certificates that verify the management server.
#define QRUX_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt"
#define QRUX_CA_PATH "/etc/ssl/certs"

#define QRUX_FILE_LIMIT 1000000
#define QRUX_USER_AGENT "qrux-agent/1.0"

struct agent_context {
  // Settings
  char *device_name;
  char *snmp_name;
  char *latitude;
  char *longitude;
  char *heartbeat_url;
  uint32_t persistent;
  uint32_t heartbeat_interval;  // seconds; 15 at start
  uint32_t connection_timeout;  // seconds
  uint32_t connect_timeout;     // two thirds of connection_timeout
  int verbose;
  uint32_t dump_request;
  int detach;
  char *multicast_group;
  char *multicast_port;
  char *path_tessera;
  char *path_flashup;
  char *path_reboot;

  // SNMP part
  uint32_t snmp_enabled;  // snmpd.status
  char *community;        // snmpd.rocommunity
  netsnmp_session *snmp_template;
  netsnmp_log_handler *snmp_log;

  // Lists
  struct list_node stats;   // stat_entry
  struct list_node jobs;    // job_record
  struct list_node alarms;  // alarm_subscription

  // Timing
  struct timeval next_heartbeat;
  struct timeval last_heartbeat;
  unsigned immediate;
  uint32_t heartbeat_counter;

  char *firmware_revision;

  // Transfer state
  CURL *curl;
  CURLM *multi;
  int dump_fd;
  int reply_fd;
  char *reply_name;
  size_t reply_bytes;
  int upload_percent;
  int download_percent;

  // Sockets
  int alarm_fd;
  int multicast_fd;
  char multicast_ifname[16];
};

// ---------------------------------------------------------------- settings (settings.cpp)

enum key_type { KEY_UINT32 = 0, KEY_STRING = 1, KEY_BOOL = 2 };

struct key_row {
  const char *key;
  size_t offset;  // of the member in agent_context
  int type;       // enum key_type, or another value (logged and skipped)
  const char *text_default;
  uint32_t number_default;
};

struct agent_options {
  int verbose;
  int foreground;
  const char *config_path;  // -c, or null
};

int load_key_table(struct agent_context *ctx, const struct key_row *rows, size_t count, const char *path);
int load_agent_keys(struct agent_context *ctx, const char *path);
int load_device_keys(struct agent_context *ctx, const char *path);
int load_config(struct agent_context *ctx, const struct agent_options *options);
// Rereads the device keys from /tmp/system.cfg; the values stay when it cannot be read.
int reload_device_keys(struct agent_context *ctx);
void free_settings(struct agent_context *ctx);

// ---------------------------------------------------------------- loop (loop.cpp)

extern volatile sig_atomic_t child_exit_counter;
void on_sigchld(int signo);
// Installs the agent's handlers and the wake-up pipe of the waits.
int agent_install_signals(void);
// The stop handler of the agent: records the stop and wakes a wait.
void on_agent_quit_signal(int signo);

void agent_context_init(struct agent_context *ctx, const struct timeval *now);
void schedule_next_heartbeat(struct agent_context *ctx, const struct timeval *now);
long ms_until_heartbeat(const struct agent_context *ctx, const struct timeval *now);

// The one wait of the agent: skipped (0, sets cleared) once a stop was
// requested; a stop signal arriving before or during the call ends it at
// once. EINTR is returned as -1 with errno EINTR. The sets may be null.
int agent_select(int nfds, fd_set *read_set, fd_set *write_set, fd_set *error_set, long timeout_ms);
// The main wait: alarm and announcement sockets, then their readers.
void wait_for_events(struct agent_context *ctx, long timeout_ms);

// The steps of one turn, replaceable for tests.
struct agent_steps {
  void (*now)(struct timeval *now);
  int (*heartbeat)(struct agent_context *ctx);
  int (*send_subscriptions)(struct agent_context *ctx);
  int (*run_job)(struct agent_context *ctx);
  void (*wait)(struct agent_context *ctx, long timeout_ms);
};
extern const struct agent_steps agent_default_steps;
// One turn (steps 1-4); *remaining is the loop's remaining time (0 at first).
void agent_turn(struct agent_context *ctx, const struct agent_steps *steps, long *remaining);
// Turns until a stop is requested, reaping children after each turn.
void agent_loop(struct agent_context *ctx, const struct agent_steps *steps);
void reap_children(void);
void agent_shutdown(struct agent_context *ctx);

// ---------------------------------------------------------------- alarms (alarms.cpp)

struct alarm_subscription {
  struct list_node link;
  int32_t id;
  char *name;
  char *desc;
  int64_t threshold;
  char *oid;
  int32_t op;
  char *ifname;
};

int open_alarm_socket(struct agent_context *ctx);
void close_alarm_socket(struct agent_context *ctx);
void read_alarm_socket(struct agent_context *ctx, fd_set *read_set);
int handle_alarm_input(struct agent_context *ctx, void *datagram, size_t count);
struct alarm_record;
struct alarm_subscription *alarm_find(struct agent_context *ctx, const struct alarm_record *record);
struct alarm_subscription *alarm_alloc(void);
void alarm_free(struct alarm_subscription *a);
void alarms_clear(struct agent_context *ctx);
int send_alarm_subscriptions(struct agent_context *ctx);
struct subscription_record;
int qrux_send_subscription(const struct subscription_record *record);

// ---------------------------------------------------------------- statistics (stats.cpp, snmp.cpp)

enum stat_kind { STAT_UNRESOLVED = 0, STAT_SNMP = 1, STAT_INTERNAL = 2 };

struct stat_entry {
  struct list_node link;
  char *id;
  char *desc;
  char *oid;
  char *expanded;
  int kind;
  ::oid name[128];
  size_t name_length;
};

struct stat_entry *stat_alloc(void);
void stat_free(struct stat_entry *e);
void stats_clear(struct agent_context *ctx);
int is_internal_stat_name(const char *text);
void resolve_requested_stats(struct agent_context *ctx);
int query_internal_stat(const char *name, char *value, size_t size);
int parse_ifindex(const char *text);
int ifindex_to_name(int index, char *name);
int get_inet_socket(void);
int read_proc_wireless(const char *index_text, char fields[3][10]);
int get_bssid(const char *index_text, char *value, size_t size);
int get_station_info(const char *index_text, unsigned char *buffer);
int count_connected_clients(const unsigned char *buffer, int length);
int pseudo_get_connected_clients(const unsigned char *buffer, int length, char *value, size_t size);
void qrux_statistics_query(struct agent_context *ctx);

int snmp_stats_init(struct agent_context *ctx);
void snmp_stats_shutdown(struct agent_context *ctx);

// ---------------------------------------------------------------- heartbeat document (heartbeat_xml.cpp)

struct heartbeat_element {
  struct list_node link;
  char *name;
  char *attributes;
  char *value;
};

struct heartbeat_element *element_list_append(struct list_node *list, const char *name, const char *value,
                                              const char *attributes);
void element_list_free(struct list_node *list);
int write_heartbeat_xml(char *path_template, struct agent_context *ctx);
char *get_default_route_interface(char *buffer, size_t size);
int get_interface_ipv4(char *buffer, size_t size, const char *ifname);
int read_config_checksum(char *buffer, size_t size, const char *manager);
void append_file_to_stream(FILE *stream, const char *path, int keep);

// ---------------------------------------------------------------- transfer (transfer.cpp)

int heartbeat_cycle(struct agent_context *ctx);
int post_file(struct agent_context *ctx, const char *path);
int setup_request(struct agent_context *ctx);
int perform_request(struct agent_context *ctx);
int check_transfer_result(CURLM *multi, CURL *easy);
void finish_reply_file(struct agent_context *ctx);
// Verification of the server against the platform's CA certificates.
int set_tls_verification(CURL *easy);

// ---------------------------------------------------------------- announcements (multicast.cpp)

int open_multicast_socket(struct agent_context *ctx);
int read_multicast_socket(struct agent_context *ctx, fd_set *read_set);
void close_multicast_socket(struct agent_context *ctx);
// Adds the socket to the set when it can be waited for; updates *nfds.
void add_multicast_socket(const struct agent_context *ctx, fd_set *read_set, int *nfds);

// ---------------------------------------------------------------- reply and jobs (reply.cpp)

int parse_heartbeat_reply(struct agent_context *ctx, const char *path);
int run_next_job(struct agent_context *ctx);
void jobs_clear(struct agent_context *ctx);

// ---------------------------------------------------------------- helpers

// A heap copy of s, or null for null.
char *qrux_strdup(const char *s);
// Replaces *slot with a copy of value.
void qrux_set_string(char **slot, const char *value);
