// tallyd: the client statistics daemon. One record per client session of the
// wireless interfaces (stations.cpp), kept up to date from the driver and
// from the kernel's wireless events (events.cpp), written every 10 seconds to
// /tmp/current-stats (stats_file.cpp); the loop is in main.cpp.
#pragma once

#include "list_node.h"

#include <cstddef>
#include <cstdint>
#include <sys/time.h>

struct station_record {
  list_node link;
  uint8_t mac[6];
  timeval associated;
  timeval disassociated;  // zero while the client is associated
  uint64_t rx_bytes;
  uint64_t tx_bytes;
  uint64_t rx_bytes_start;
  uint64_t tx_bytes_start;
  char *essid;
  char *ifname;
};

struct stats_context {
  timeval next_gather;
  int event_socket;
  int ioctl_socket;
  list_node records;
};

inline constexpr const char *kStatsFile = "/tmp/current-stats";
inline constexpr const char *kPidFile = "/var/run/tallyd.pid";
inline constexpr size_t kStationListSize = 24576;
inline constexpr size_t kStationStatsSize = 184;
inline constexpr size_t kNetlinkBuffer = 8192;

inline bool record_open(const station_record *r) {
  return r->disassociated.tv_sec == 0 && r->disassociated.tv_usec == 0;
}

// ---------------------------------------------------------------- stations.cpp
// The statistics of one station (184 bytes, valid until the next call), or
// null when the driver cannot give them.
const unsigned char *read_station_stats(int sock, const char *ifname, const uint8_t mac[6]);
int add_client(stats_context *ctx, const char *ifname, const uint8_t mac[6]);
// The clients associated now, on every wireless interface: 0, or -2.
int read_current_clients(stats_context *ctx);
// Calls fn for the MAC of every record of a station list of `filled` bytes in
// a buffer of `size` bytes: records read only while more than 119 bytes
// remain, the filled length clamped to the buffer, the walk ended by a record
// of length 0 or one running past the filled bytes. fn returns false to stop.
// The number of records passed to fn.
int walk_station_list(const unsigned char *buf, size_t filled, size_t size,
                      bool (*fn)(const uint8_t mac[6], void *arg), void *arg);
void free_record(station_record *r);

// ---------------------------------------------------------------- events.cpp
using nl_callback = int (*)(const unsigned char *msg, size_t length, void *arg);
int nl_read_response(int sock, unsigned char *buf, size_t size, nl_callback callback, void *arg);
int nl_parse_if(const unsigned char *msg, size_t length, void *arg);
int parse_wireless(const unsigned char *msg, size_t length, void *arg);
int nl_handle_events(stats_context *ctx, long long timeout_ms);
int open_event_socket();
// The wireless-extension event records of an IFLA_WIRELESS attribute: fn gets
// each record's command and MAC; records read only when wholly inside the
// attribute (and long enough for the MAC), a length of 0 ends the walk.
int walk_wireless_events(const unsigned char *data, size_t length,
                         int (*fn)(uint16_t command, const uint8_t mac[6], void *arg), void *arg);
// The messages of one received netlink datagram, each read only when wholly
// inside it, handled as nl_read_response handles them: 1 when the next
// datagram is to be read, otherwise nl_read_response's result.
int nl_walk_datagram(const unsigned char *buf, size_t n, nl_callback callback, void *arg);

// ---------------------------------------------------------------- stats_file.cpp
int write_stats_file(stats_context *ctx);
// Milliseconds from now to the next gather (64-bit).
long long remaining_ms(const timeval &next, const timeval &now);
// True when the remaining time shows the wall clock jumped (the truncated
// quotient remaining / 1000 exceeds 10 in absolute value).
bool clock_jumped(long long remaining);
// Moves every record's times by -seconds (association always, disassociation
// when set).
void shift_records(stats_context *ctx, long long seconds);
// Drops closed records whose disassociation lies at least keep in the past.
void purge_records(stats_context *ctx, const timeval &now, const timeval &keep);
// Refreshes the counters of every open record; a record whose statistics can
// no longer be read is closed at `now`.
void refresh_records(stats_context *ctx, const timeval &now);
// The MAC as "%02X:%02X:%02X:%02X:%02X:%02X".
const char *mac_text(const uint8_t mac[6], char out[18]);
