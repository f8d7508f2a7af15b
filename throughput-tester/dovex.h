// dovex: a TCP and UDP throughput tester (client and server in one program).
// One thread, one liboop event loop; every module's interface is here.
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cstddef>

// liboop's header declares C functions without saying so.
extern "C" {
#include <oop.h>
}

// ---------------------------------------------------------------- int, udp_header
constexpr int UDP_HEADER_LEN = 18;
constexpr int DOVEX_UDP_TYPE_DATA = 0;
constexpr int DOVEX_UDP_TYPE_HELLO = 1;
constexpr int DOVEX_UDP_TYPE_KEEPALIVE = 2;
constexpr int DOVEX_SLOT_UNKNOWN = 0xFFFF;

uint16_t dovex_uint16_read(const unsigned char *p);
void dovex_uint16_write(unsigned char *p, uint16_t value);
uint32_t dovex_uint32_read(const unsigned char *p);
void dovex_uint32_write(unsigned char *p, uint32_t value);
uint64_t dovex_uint64_read(const unsigned char *p);
void dovex_uint64_write(unsigned char *p, uint64_t value);
void dovex_int_sanity();

struct dovex_udp_hdr {
  uint8_t version;
  uint16_t dst_slot;
  uint16_t src_slot;
  uint8_t type;
  uint64_t seq;
  uint32_t seed;
};
void dovex_udp_hdr_write(const dovex_udp_hdr *hdr, unsigned char *buf, size_t size);
int dovex_udp_hdr_parse(dovex_udp_hdr *hdr, const unsigned char *buf, size_t len);

// ---------------------------------------------------------------- str
bool dovex_is_space(char c);
int addr_list_size(const char *list);
int addr_list_get(const char *list, int i, char *buf, int size);
int addr_copy(const char *end, const char *word, char *buf, int size);
char *addr_list_append(char *list, const char *word);
int dovex_str_split(char c, char *buf, int size, char **rest);
int dovex_str_split_comma(char *buf, int size, char **rest);
int dovex_addr_split_port(char *buf, int size, char **rest);
// Suffix products saturate at INT64_MAX instead of overflowing.
int64_t multiplier_affix(const char *text);
int64_t time_affix(const char *text);
int dovex_is_float(float *value, const char *text);
int64_t dovex_parse_bit_rate(const char *text);
int dovex_parse_pkt_rate(const char *text);
int dovex_parse_duration(const char *text);

// ---------------------------------------------------------------- array, usock
struct dovex_array {
  void **head;
  int capacity;
};
void dovex_array_init(dovex_array *a);
void dovex_array_delete(dovex_array *a);
void *dovex_array_get(const dovex_array *a, int index);
void *dovex_array_search(const dovex_array *a, int index);
void *dovex_array_find(const dovex_array *a, bool (*pred)(void *user, void *entry), void *user);
int dovex_array_find_free(dovex_array *a);
void dovex_array_add(dovex_array *a, int index, void *value);
void dovex_array_del(dovex_array *a, int index);

struct dovex_usock {
  int32_t readers;
  int32_t writers;
  int32_t write_soft_errors;
  int32_t read_soft_errors;
  int32_t good_writes_full;
  int32_t good_writes_partial;
  int32_t good_reads;
};
void dovex_usock_set_init();
dovex_usock *dovex_usock_set_get(int sd);
void dovex_usock_set_add(int sd);
void dovex_usock_set_del(int sd);
int dovex_usock_writer_add(int sd);
int dovex_usock_writer_del(int sd);
int dovex_usock_reader_add(int sd);
int dovex_usock_reader_del(int sd);
void dovex_usock_write_error(int sd, int local, int remote, int err, int verbose);
void dovex_usock_read_error(int sd, int err, int verbose);
void dovex_usock_write_good_full(int sd);
void dovex_usock_write_good_partial(int sd);
void dovex_usock_read_good(int sd);

// ---------------------------------------------------------------- rand, tcpwrap
int dovex_rand_step(uint32_t *state);
int dovex_rand_next(uint32_t *state, int min, int max);
using dovex_hosts_ctl_fn = int (*)(char *daemon, char *name, char *addr, char *user);
dovex_hosts_ctl_fn dovex_hosts_ctl_load(const char *lib);
int dovex_hosts_ctl(const char *lib, const char *daemon, const char *client_addr);

// ---------------------------------------------------------------- conf
struct dovex_global_t {
  FILE *verbose_stderr;
  const char *prog_name;
  char *hostname_list;
  int client_mode;
  int udp_mode;
  int simplex_client_send;
  int duplex_mode;
  int pipes;
  int64_t bit_rate;
  int pkt_rate;
  int stat_interval;
  int test_duration;
  int tcp_write_size;
  int tcp_read_size;
  int udp_write_size;
  int udp_read_size;
  const char *portname;
  int no_inet;
  int no_inet6;
  int write_delay;
  int listen_backlog;
  int pmtu_mode;
  char *bind_list;
  char *join_list;
  char *unix_stream_path_list;
  char *unix_dgram_path_list;
  int ttl;
  int mcast_ttl;
  int udp_greet_delay;
  int udp_greet_max;
  int udp_keepalive_timeout;
  int udp_keepalive_delay;
  int udp_keepalive_send;
  int udp_keepalive_require;
  int win_recv;
  int win_send;
  int udp_greet_reply_required;
  uint32_t seed;
  int verify_data;
  int random_fill;
  uint8_t fill_byte;
  int pause_duration;
  const char *password;
  const char *tcpwrap_lib;
  int soft_error_verbose;
  int debug_error_verbose;
  int tos;
  int sock_ka;
  int tcp_ka_timeout;
  int tcp_ka_delay;
  int tcp_ka_send;
  int tcp_ka_require;
  int nagle;
  int udp_overhead;
  int tcp_overhead;
  int sweep_random;
  int sweep_step;
  int write_floor;
  int write_ceil;
  int sweep_floor_asked;
  int sweep_ceil_asked;
  int report_lost;
  int udp_dst_random_addr;
  int udp_dst_random_port;
  int partial_minmax;
  oop_source_sys *oop_sys;
  oop_source *oop_src;
};
extern dovex_global_t dovex_global;

constexpr int DOVEX_UDP_DEFAULT_OVERHEAD = 28;
constexpr int DOVEX_TCP_DEFAULT_OVERHEAD = 44;
constexpr int DOVEX_SWEEP_RANGE_MAX = 99;
constexpr int DOVEX_PKT_BUDGET_LIMIT = 2000000;

// Parses the command line into dovex_global; errors print and exit 1.
void dovex_conf_parse(int argc, char **argv);
// Client-mode sweep resolution and checks (exit 1 on a bad range).
void dovex_conf_client_check();
void usage(FILE *out, const char *prog_name);
void init_event_loop();
void dovex_conf_write_sweep_auto(int is_udp, int *floor, int *ceil);
void dovex_conf_write_sweep_fit(int is_udp, int *floor, int *ceil);
const char *dovex_version();
void dovex_run_loop();

// ---------------------------------------------------------------- greet
struct dovex_greet_options {
  int server_send;
  int64_t bit_rate;
  int pkt_rate;
  int stat_interval;
  int test_duration;
  long write_delay;
  int server_ka_send;
  int server_ka_req;
  int server_ka_tmout;
  int server_ka_delay;
  uint32_t seed;
  int verify_data;
  int random_fill;
  uint8_t fill_byte;
  int pause_duration;
  int sock_ka;
  int nagle;
  int overhead;
  int sweep_random;
  int sweep_step;
  int write_floor;
  int write_ceil;
  int partial_minmax;
  char *password_buf;
  int password_buf_size;
};
constexpr int DOVEX_GREET_BAD_SEED = -3;
constexpr int DOVEX_GREET_BAD_FILL = -4;
int dovex_write_greetings(const dovex_greet_options *opt, char *buf, int size);
int dovex_parse_greetings(dovex_greet_options *opt, int is_tcp, const char *begin, const char *end);
// The copy of a hello line that may be shown: the password value left out.
void dovex_greet_hide_password(const char *line, char *out, size_t size);
// A server's check of a parsed hello before it builds a session from it:
// 0 when usable, else a line on standard error and non-zero.
int dovex_greet_check(const dovex_greet_options *opt, const char *who);

// ---------------------------------------------------------------- sock
union dovex_sockaddr {
  sockaddr sa;
  sockaddr_in in;
  sockaddr_in6 in6;
  sockaddr_un un;
  unsigned char raw[112];
};
static_assert(sizeof(dovex_sockaddr) == 112, "socket address record is 112 bytes");
// The one builder of UNIX addresses: returns the length the kernel takes (and
// reports back) for the path, or 0 when the path does not fit.
socklen_t dovex_sock_unix_addr(dovex_sockaddr *addr, const char *path);

int dovex_sock_family(const dovex_sockaddr *addr);
int dovex_sock_get_port(const dovex_sockaddr *addr);
void dovex_sock_set_port(dovex_sockaddr *addr, int port);
void dovex_sock_dump_addr(char *buf, size_t size, const dovex_sockaddr *addr, socklen_t len);
const char *family_name(int family);
const char *socket_type_name(int type);
const char *protocol_name(int protocol);
int dovex_socket_block(int sd);
int dovex_socket_nonblock(int sd);
int socket_set_pmtu_mode(int sd, int mode);
int socket_set_ttl(int sd, int ttl);
int dovex_socket_mcast_ttl(int sd, int ttl);
int socket_set_rcvbuf(int sd, int size);
int socket_set_sndbuf(int sd, int size);
int dovex_socket_tos(FILE *verbose, int sd, int tos);
int socket_set_linger(int sd);
int socket_set_reuseaddr(int sd);
int set_tcp_nodelay(FILE *verbose, int sd, int nodelay);
int dovex_socket_keepalive(FILE *verbose, int sd, int ka);
int socket_set_common_options(FILE *verbose, int sd, int pmtu_mode, int ttl, int tos);
int socket_set_nodelay_unless_unix(FILE *verbose, int family, int sd, int nodelay);
int create_socket(FILE *verbose, int family, int type, int protocol, int pmtu_mode, int ttl, int win_recv,
                  int win_send, int nodelay, int tos);
int socket_mcast_join(int sd, int family, const dovex_sockaddr *group, socklen_t len);
// Resolves host and port for one socket type (any family); on failure a line
// "<who>: getaddrinfo(<host>,<port>): <reason>" on standard error and
// nullptr. The list is the caller's to freeaddrinfo.
struct addrinfo *dovex_resolve(const char *who, const char *host, const char *port, int flags, int socktype,
                               int protocol);
int dovex_create_socket(FILE *verbose, const dovex_sockaddr *addr, socklen_t addr_len, int family, int type,
                        int protocol, int pmtu_mode, int ttl, int join, int win_recv, int win_send, int nodelay,
                        int tos, bool v6only = false);
int dovex_create_listener_socket(FILE *verbose, const dovex_sockaddr *addr, socklen_t addr_len, int family,
                                 int type, int protocol, int backlog, int pmtu_mode, int ttl, int win_recv,
                                 int win_send, int nodelay, int tos, bool v6only = false);
int dovex_connect_client_socket(FILE *verbose, const dovex_sockaddr *bind_addr, socklen_t bind_len,
                                const dovex_sockaddr *remote, socklen_t remote_len, int family, int type,
                                int protocol, int pmtu_mode, int ttl, int win_recv, int win_send, int nodelay,
                                int tos, int sock_ka);
int dovex_socket_pmtu_get_mode(int sd);
int dovex_socket_pmtu_get_mtu(int sd);
int dovex_socket_get_ttl(int sd);
int socket_mcast_get_ttl(int sd);
int socket_get_win_recv(int sd);
int socket_get_win_send(int sd);
int dovex_socket_get_tos(int sd);
int dovex_socket_get_keepalive(FILE *verbose, int sd);
int dovex_socket_get_nodelay(FILE *verbose, int sd);
int socket_get_mss(FILE *verbose, int sd);
void dovex_socket_dump_options(FILE *verbose, FILE *out, int sd);

// ---------------------------------------------------------------- session, pipe
struct dovex_session {
  int mode;
  int index;
  dovex_sockaddr remote;
  uint32_t remote_len;
  int must_send;
  int64_t max_bit_rate;
  int max_pkt_rate;
  int stat_interval;
  int test_duration;
  int write_delay;
  int duration_done;
  int keepalive_must_send;
  int keepalive_require;
  int keepalive_timeout;
  int keepalive_delay;
  int keepalives_recv;
  uint32_t write_seed;
  uint32_t read_seed;
  int verify_data;
  int random_fill;
  uint8_t fill_byte;
  int pause_duration;
  int overhead;
  int sweep_random;
  int sweep_step;
  int write_floor;
  int write_ceil;
  uint32_t sweep_seed;
  int write_sweep_current;
  int rate_remaining;
  int pkt_remaining;
  int reads_total, writes_total;
  int reads_interval, writes_interval;
  uint64_t bytes_sent_total, bytes_recv_total;
  uint64_t bytes_sent_interval, bytes_recv_interval;
  float rate_min[6];
  float rate_max[6];
  int partial_minmax;
  timeval tv_duration;
  timeval tv_interval;
  timeval tv_start;
  timeval tv_send_rate;
  timeval tv_greet_rate;
  timeval tv_keepalive_send_next;
  timeval tv_keepalive_require;
  uint32_t dst_seed;
};
void dovex_session_init(dovex_session *s, const dovex_greet_options *opt, const dovex_sockaddr *remote,
                        socklen_t remote_len, int mode, int index);
void dovex_session_write_add(dovex_session *s, int n);
void dovex_session_read_add(dovex_session *s, int n);
int dovex_write_sweep(dovex_session *s);
bool dovex_session_rate_limited(const dovex_session *s);

struct dovex_pipe {
  int sd;
  dovex_session session;
};
void dovex_pipe_set_init(dovex_array *set);
dovex_pipe *dovex_pipe_set_get(dovex_array *set, int sd);
void dovex_pipe_set_add(dovex_array *set, int sd, const dovex_sockaddr *remote, socklen_t remote_len,
                        const dovex_greet_options *opt);
void dovex_pipe_set_del(dovex_array *set, int sd);
void dovex_pipe_schedule_keepalive_timer(dovex_pipe *pipe, oop_call_time *callback);
extern dovex_array dovex_pipe_set;

// ---------------------------------------------------------------- slot record
constexpr int DOVEX_SLOT_CLIENT_GREET = 0;
constexpr int DOVEX_SLOT_CLIENT_SEND = 1;
struct dovex_slot {
  int index_local;
  int index_remote;
  int udp_sd;
  uint64_t seq_send;
  uint64_t seq_recv_highest;
  dovex_session session;
  int want_write;
  int greetings_sent;
  int client_writer_status;
  uint64_t seq_recv_highest_prev;
  uint32_t recv_interval;
  int32_t lost_interval;
  int32_t ooo_interval;
  uint64_t lost_prev;
  uint64_t lost_total;
  uint64_t recv_total;
  uint64_t ooo_total;
  // Server: the peer has sent a datagram other than a greeting, so the slot
  // may write to it; and when the last greeting answer went out.
  int peer_heard;
  int writer_deferred;
  timeval tv_greet_answer;
};
void dovex_slot_loss_update(dovex_slot *slot);

// ---------------------------------------------------------------- common: budgets, timers, payload
void dovex_timer_usec_add(timeval *tv, long long usec);
timeval dovex_now();
int64_t dovex_bps2bytes(int64_t bit_rate, int delay);
int64_t dovex_min_bps(int delay);
int dovex_pps2packets(int pkt_rate, int delay);
int dovex_min_pps(int delay);
// True when a packet budget may be computed for this rate and delay.
bool dovex_pkt_budget_in_range(int pkt_rate, int delay);
uint32_t real_random();
void dovex_fill_data(dovex_session *s, unsigned char *buf, int begin, int end);
void tcp_check_data(int sd, dovex_session *s, const unsigned char *data, int len);
void udp_check_packet_data(int sd, const dovex_udp_hdr *hdr, dovex_session *s, const unsigned char *data,
                           int begin, int end);
dovex_sockaddr *dovex_addrlist_findfirst(int socktype, int protocol, const char *list, dovex_sockaddr *out,
                                         socklen_t *out_len);

// ---------------------------------------------------------------- common: reports
void report_header(FILE *out, int pad, int with_loss);
void report_compute(FILE *out, uint64_t bytes_in, uint64_t bytes_out, float seconds, int reads, int writes,
                    float *min, float *max);
void report_rates(FILE *out, float a, float b, float c, float d);
void report_ratio(FILE *out, float x);
void report_minmax_values(FILE *out, const float *tracker, int with_ratios);
void report_pipe_line(FILE *out, timeval now, const char *label, int sd, uint64_t bytes_in, uint64_t bytes_out,
                      float seconds, long start_sec, int duration, int reads, int writes, float *min, float *max,
                      int minmax_rows);
void report_slot_line(FILE *out, timeval now, const char *label, int udp_sd, int index_local, int index_remote,
                      uint64_t bytes_in, uint64_t bytes_out, float seconds, long start_sec, int duration, int reads,
                      int writes, uint64_t expected, int64_t lost, int64_t ooo, uint64_t lost_count, float *min,
                      float *max, int minmax_rows);
void report_broken_pipe_stat(FILE *out, dovex_pipe *pipe);
void report_broken_pipe_stat_at(FILE *out, dovex_pipe *pipe, timeval now);
void report_broken_slot_stat(FILE *out, dovex_slot *slot);
void report_broken_slot_stat_at(FILE *out, dovex_slot *slot, timeval now);

// ---------------------------------------------------------------- client, server (TCP)
void dovex_client_run();
void dovex_server_run();

// ---------------------------------------------------------------- TCP pipe callbacks (pipe.cpp)
// The family runs the same on both sides; the differences (client: signals
// per pipe, stop and close at the end of the test; server: the pipe stays
// open after it) follow dovex_global.client_mode.
void tcp_pipe_start(int sd);
void schedule_tcp_pipe_start(int sd);
void tcp_pipe_stop(int sd);
void tcp_pipe_cancel_timers(int sd);
void tcp_pipe_cancel_io(int sd);
void tcp_pipe_kill(int sd);
// Buffers shared by every pipe of the process (one thread): sized once.
unsigned char *dovex_tcp_write_buffer();
unsigned char *dovex_tcp_read_buffer();
// liboop watches descriptors with select: none at or above this limit.
bool dovex_fd_usable(int sd);

// ---------------------------------------------------------------- UDP (slot.cpp, udp_server.cpp, udp_client.cpp)
extern dovex_array dovex_slot_set;
void dovex_slot_set_init(dovex_array *set);
dovex_slot *dovex_slot_set_get(dovex_array *set, int index);
dovex_slot *dovex_slot_set_search(dovex_array *set, int index);
dovex_slot *dovex_slot_find_by_addr(dovex_array *set, const dovex_sockaddr *addr, socklen_t len);
bool dovex_slot_remote_exists(dovex_array *set, int remote_index, const dovex_sockaddr *addr, socklen_t len);
int dovex_slot_find_free(dovex_array *set);
dovex_slot *dovex_slot_set_add(dovex_array *set, int sd, int local, int remote, const dovex_sockaddr *addr,
                               socklen_t len, const dovex_greet_options *opt);
void dovex_slot_set_del(dovex_array *set, int local);
dovex_slot *dovex_slot_find_next_writer(dovex_array *set, int sd);
void slot_buf_write(dovex_slot *slot, unsigned char *buf, int size, int type);
ssize_t dovex_slot_buf_sendto(dovex_slot *slot, unsigned char *buf, int size, int type);
ssize_t dovex_slot_buf_write(dovex_slot *slot, unsigned char *buf, int size, int type);
// Write interest of a slot on its shared socket: the first writer of the
// socket registers cb, the last one cancels it.
void dovex_slot_want_write(dovex_slot *slot, oop_call_fd *cb);
void dovex_slot_drop_write(dovex_slot *slot);
void dovex_will_slot_keepalive(dovex_slot *slot, oop_call_fd *cb);
void dovex_cancel_slot_keepalive(dovex_slot *slot);
using dovex_slot_send_fn = ssize_t (*)(dovex_slot *, unsigned char *, int, int);
using dovex_slot_kill_fn = void (*)(dovex_slot *);
void dovex_udp_write_keepalive(dovex_slot *slot, dovex_slot_send_fn send, oop_call_time *ka_time,
                               dovex_slot_kill_fn kill);
void dovex_schedule_keepalive_timer(dovex_slot *slot, oop_call_time *cb);
void dovex_slot_seq_update(dovex_slot *slot, uint64_t seq);
// The data writer's pieces both sides share: the counters of one sent
// datagram; the size of the next rate-limited datagram (the sweep's size cut
// to the budget left, never below a bare header); the budget after a
// rate-limited send, which drops write interest and waits for rate_delay once
// the bytes or packets are used up; and the budget's refill at rate_delay,
// which asks for write again through write_cb.
void dovex_slot_count_write(dovex_slot *slot, ssize_t n, int size);
int dovex_slot_rate_size(dovex_slot *slot);
void dovex_slot_rate_sent(dovex_slot *slot, ssize_t n, int size, oop_call_time *rate_delay);
void dovex_slot_rate_refill(dovex_slot *slot, oop_call_fd *write_cb);
// The slot's timers both sides share. The keepalive send time moves on by
// keepalive_delay and a keepalive is asked for; the keepalive watchdog gives
// true (and re-arms require_cb) when keepalives arrived since the last look,
// else prints the broken-slot line and gives false for the caller to end the
// slot; the interval report is printed and interval_cb armed again.
void dovex_slot_keepalive_next(dovex_slot *slot, oop_call_fd *write_cb);
bool dovex_slot_keepalive_heard(dovex_slot *slot, oop_call_time *require_cb);
void dovex_slot_interval_next(dovex_slot *slot, timeval now, oop_call_time *interval_cb);
// The start of a slot's session: its writer (data, rate-limited data or
// keepalives only), then its duration, interval and keepalive watchdog
// timers.
void dovex_slot_start_writer(dovex_slot *slot, oop_call_fd *write_cb, oop_call_time *rate_delay,
                             oop_call_time *keepalive_time);
void dovex_slot_start_timers(dovex_slot *slot, oop_call_time *duration_cb, oop_call_time *interval_cb,
                             oop_call_time *require_cb);
// The datagram buffer of the process, udp_write_size bytes, zeros unless
// payload is verified.
unsigned char *dovex_udp_write_buffer();
void dovex_udp_reader_add(int sd, oop_call_fd *cb);
void dovex_udp_reader_del(int sd);
// The interval and end-of-test reports of a slot.
void dovex_slot_interval_report(dovex_slot *slot, timeval now);
void dovex_slot_duration_report(dovex_slot *slot, timeval now);

int dovex_udp_listener(const char *host, const char *service, int join, bool v6only = false);
int dovex_unix_dgram_listener(const char *path);
void dovex_udp_slot_stop(dovex_slot *slot);
void dovex_udp_server_slot_kill(dovex_slot *slot);
// The receive path of the server: one datagram from a peer.
void dovex_udp_server_datagram(int sd, unsigned char *buf, int len, const dovex_sockaddr *from, socklen_t from_len);
void dovex_udp_client_start(const char *list);
