// portald: the hotspot's redirect daemon. Shared records and the entry points
// its sources call in one another (main.cpp: start-up and shutdown; nas.cpp:
// NAS entries, listeners, accepting, throttle, maintenance timer and restart;
// client.cpp: the connection state machine and TLS; placeholders.cpp: URL
// templates and the redirect responses; proxy.cpp: the walled garden and its
// relay).
#pragma once

#include <openssl/ssl.h>
#include <stdio.h>
#include <sys/time.h>

#include <string>
#include <vector>

#include "hostmap.h"
#include "list_node.h"
#include "paramdb.h"
#include "whirl.h"

#define PORTALD_TAG "[portald]"
#define PROXY_TAG "[portald_proxy]"

constexpr int kListenPort = 38080;
constexpr int kListenBacklog = 255;
constexpr int kThrottleAt = 600;
constexpr int kThrottleRelease = 399;
constexpr int kIdleLimit = 30;  // seconds kept; a connection idle longer is closed
constexpr unsigned kMaintenanceMs = 2000;
constexpr int kRestartAfter = 3000;
constexpr int kHeaderSize = 4040;
constexpr int kEnvSlots = 128;

// ---------------------------------------------------------------- placeholders

struct placeholder_row {
  const char *key;    // configuration key format with one %d, or "" for rows filled otherwise
  const char *param;  // query parameter ("name="), or "" for rows never appended to URLs
  const char *name;   // placeholder name, beginning with %; null in the terminating row
  char *value;        // owned heap text; empty text once loaded
};
constexpr int kPlaceholderRows = 30;
typedef placeholder_row placeholder_table;  // an array of kPlaceholderRows rows plus a terminator

placeholder_table *build_placeholder_table(cfg_ctx *info, const char *nas_name);
void free_placeholder_table(placeholder_table *table);
int set_placeholder(const char *name, const char *value, placeholder_table *table);
const char *lookup_placeholder(const char *name, const placeholder_table *table);
void complete_uam_urls(placeholder_table *table);
std::string url_encode(const char *value);
void set_wan_address(placeholder_table *table, cfg_ctx *info);
// The WAN device of an AAA device from /etc/admitd.conf ("eth0" when none).
std::string get_wan_devname(const char *aaa_device);
// The IPv4 address of device (null: "eth0"); the first one found is kept for
// the process. Null when none.
const char *get_wan_ip(const char *device);
void forget_wan_ip();  // tests: drop the kept address

// Clears the request placeholders (%brport starts as %nasifc).
void reset_request_placeholders(placeholder_table *table);
void parse_request_header(const char *header, placeholder_table *table, int tls, int proxy_mode);
// The response for this request (never cut: it grows as the expansion needs).
std::string build_response(placeholder_table *table, const client_info *client);
int fill_place_holders(const placeholder_table *table, const char *text, const char *first, char *out, int size);
// As fill_place_holders into a string that grows until the expansion fits.
std::string expand_place_holders(const placeholder_table *table, const char *text);
// The WISPr schema location written into the gateway document.
extern const char *g_wispr_schema_location;

// ---------------------------------------------------------------- records

struct client_conn;

struct nas_entry {
  list_node link;
  list_node conns;
  int listen_fd;
  int active;
  int accepted;
  int throttled;
  placeholder_table *table;
  char *ifname;
};

struct client_conn {
  list_node link;
  nas_entry *entry;
  int fd;
  struct timeval last_activity;
  char *hbuf;  // request header, later the response
  int held;    // bytes held (request) or response length
  int wpos;    // write position in the response
  int capacity;
  int state;
  SSL *ssl;
  int proxy_mode;
  client_info *client;
  placeholder_table *table;  // borrowed from the client's NAS
};

enum client_state { CL_NEW = 0, CL_PEEKED, CL_TLS_HANDSHAKE, CL_READING, CL_DATA_RECEIVED, CL_WRITING, CL_CLOSED };

// Process-wide state.
struct portald_globals {
  list_node nas_list;
  SSL_CTX *ssl_ctx;
  FILE *conntrack;
  char **argv;
  char **envp;
  std::string self_exe;  // the running program, for the restart
  list_node relays;      // running proxy relays, released at shutdown
};
extern portald_globals g;

// ---------------------------------------------------------------- nas.cpp

int discover_nas_entries(evloop *loop);
int add_nas_entry(evloop *loop, cfg_ctx *info, const char *nas_name);
int find_listener(const char *ifname);
int open_listener(const char *ifname);
void free_nas_entries(evloop *loop);
void listener_accept_handler(evloop *loop, int fd, int revents, void *user, void *arg);
client_conn *client_conn_new(nas_entry *entry);
void throttle_check(nas_entry *entry, evloop *loop);
void throttle_release(nas_entry *entry, evloop *loop);
void client_conn_close(client_conn *conn, evloop *loop);
void nas_timer_handler(evloop *loop, void *user, void *arg);
// The timer's work at a given time of day (without re-arming).
void nas_timer_run(nas_entry *entry, evloop *loop, const struct timeval &now);
enum restart_action { RESTART_NONE, RESTART_DELAYED, RESTART_NOW };
restart_action restart_decision(int active, int accepted);
// The environment handed to the new image: envp without LISTEN*, then one
// LISTEN<if>=<fd> per NAS entry; at most kEnvSlots-1 strings and a null.
std::vector<std::string> restart_environment(char **envp);
void restart_if_idle();

// ---------------------------------------------------------------- client.cpp

SSL_CTX *ssl_init();
int load_certificate(SSL_CTX *ctx, const char *path, const char *password);
int spec_read(int fd, int *events, char *buf, int size, SSL *ssl);
int spec_write(int fd, int *events, const char *data, int len, SSL *ssl);
void client_event_handler(evloop *loop, int fd, int revents, void *user, void *arg);
nas_entry *find_client_nas(const client_info *client);
// What the first bytes of a connection are: a request line of one of the
// four methods (as a prefix), a TLS hello (only when TLS is possible), or
// neither.
enum peek_kind { PEEK_METHOD, PEEK_TLS, PEEK_UNKNOWN };
peek_kind classify_peek(const char *p, int n, bool tls_possible);
// True when the header bytes held contain the empty line.
bool header_complete(const char *buf, int held);
int original_port(FILE *conntrack, const char *client_addr, int client_port, int local_port);

// ---------------------------------------------------------------- proxy.cpp

int set_nonblock(int fd);
void set_cloexec(int fd);
int proxy_decision(evloop *loop, int fd, client_conn *conn, const char *peeked);
void free_relays(evloop *loop);
