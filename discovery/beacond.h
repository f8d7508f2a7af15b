// beacond: the discovery responder. Answers requests on the multicast group
// 233.187.241.1, UDP port 10001, on every Ethernet link (responder.cpp,
// links.cpp), with the device's identity or the latest heartbeat
// (protocol.cpp); with -r it waits a few seconds for the reset frame instead
// (reset.cpp).
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <cstdint>

struct responder_context;
struct request_context;

using command_handler = int (*)(responder_context *, request_context *);
struct command_entry {
  uint8_t command;
  command_handler handler;
};

struct responder_context {
  int current_socket;
  int *sockets;
  int socket_count;
  int capacity;
  int membership_count;
  int netlink_socket;
  int membership_limit;
  const command_entry *commands;
  int reset_mode;
  int reset_deadline;
  int verbose;
  char **argv;
};

struct request_context {
  int socket;
  int ifindex;
  sockaddr_in sender;
  socklen_t sender_length;
};

inline constexpr const char *kGroupAddress = "233.187.241.1";
inline constexpr uint16_t kGroupPort = 10001;
inline constexpr const char *kPidFile = "/var/run/beacond.pid";

// ---------------------------------------------------------------- responder.cpp
void set_cloexec(int fd);
int read_igmp_max_memberships();
int open_group_socket();
int join_group(responder_context *ctx, int ifindex);
ssize_t receive_request(int sock, unsigned char *buf, size_t size, int *ifindex, sockaddr_in *from,
                        socklen_t *from_length);
ssize_t send_response(int sock, const void *data, size_t length, int ifindex, const sockaddr_in *to,
                      socklen_t to_length);
int responder_init(responder_context *ctx, int argc, char **argv);
int run_loop(responder_context *ctx);

// ---------------------------------------------------------------- links.cpp
using link_callback = int (*)(responder_context *ctx, int ifindex);
int open_route_netlink();
int request_link_dump(int sock);
int read_link_dump(int sock, link_callback callback, responder_context *ctx);
int watch_links(responder_context *ctx);

// What one netlink datagram holds, for the walks and their tests.
struct link_event {
  uint16_t type;
  int ifindex;
  unsigned short device_type;
  unsigned flags;
};
// Walks the messages of one datagram (each read only when wholly inside
// it); for each link message calls fn. 1 when NLMSG_DONE was reached, 0 when
// the datagram ended cleanly, -1 on a netlink error or a remnant (logged).
int walk_link_datagram(const unsigned char *buf, size_t length, void (*fn)(const link_event &, void *),
                       void *arg);

// ---------------------------------------------------------------- protocol.cpp
extern const command_entry kCommandTable[];
int handle_request(responder_context *ctx);
// The command of a received request: -1 when it is not 4 bytes long, -2 for
// another protocol version.
int request_command(const unsigned char *buf, ssize_t n);
int send_info_response(responder_context *ctx, request_context *req);
int send_heartbeat_response(responder_context *ctx, request_context *req);
void request_latest_heartbeat();
// Answers allowed for a sender now (a short burst, then a few per second);
// false drops the request. `now_ms` is a monotonic clock.
bool sender_allowed(uint32_t address, long long now_ms);
void reset_sender_table();
// The pid in a tolvd pid file's text, or 0 when it names none (not a decimal
// number from 2 to pid_max).
long parse_tolvd_pid(const char *text, long pid_max);

// ---------------------------------------------------------------- reset.cpp
// The IP total length of the reset frame: an ICMP echo request with 1000
// bytes of data (20 + 8 + 1000), as `ping -s 1000` sends it.
inline constexpr uint16_t kResetLength = 1028;
int open_reset_socket();
int check_reset_packet(responder_context *ctx);
// Whether a received frame starts the reset: for the device itself
// (PACKET_HOST) on an Ethernet link, and not to the broadcast address.
bool reset_frame_accepted(int packet_type, int hardware_type, const unsigned char *frame, size_t length);
