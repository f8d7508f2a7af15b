// Readers of the radio link shared by the front-panel daemon and the status
// CGI: the radio driver's radio-link ("vx") settings and remote statistics,
// and the link peer's interface listing that the outside command peerexec
// leaves in /tmp/ptp/peer.ifconfig.
//
// Every path here is a fixed device path, resolved under the staged root in
// the host profile. All readers report failure by their result; none ends
// the process or logs.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// /proc/sys/dev/wifi0/vx_datarate, vx_ackrate, vx_txqlenmax, ffmaxlen,
// vx_maxaggregation, in that order.
struct vx_settings {
  int datarate;
  int ackrate;
  int txqlenmax;
  int ffmaxlen;
  int maxaggregation;
};

// One end of the radio link.
struct link_side {
  uint8_t rssi;
  int8_t noise;  // dBm
  uint16_t tx_power;
  uint32_t tx_ack;
  uint32_t rx_ack;
  uint32_t rx_dup;
  uint32_t rx_drop;
  uint32_t tx_timeout;
  uint32_t rx_timeout;
};

// Values measured at this end (local) and reported by the peer (remote), from
// /proc/net/madwifi/ath0/vx_remote_stats.
struct remote_link_stats {
  struct link_side local;
  struct link_side remote;
};

// One decimal integer from the file (a fixed device path); 0, or -1 when the
// file cannot be opened or holds no number (out is then unchanged).
int read_int_file(const char *path, int *out);
// Zeroes the record and reads all five entries; 0 only when all were read
// (those that were read are filled either way).
int read_vx_settings(struct vx_settings *record);
// Zeroes the record and parses vx_remote_stats; -1 when it cannot be opened.
int read_remote_link_stats(struct remote_link_stats *record);
// The same parse over a text already in memory (for tests and fuzzing).
void parse_remote_link_stats(const char *text, size_t length, struct remote_link_stats *record);
// One data line of vx_remote_stats as it stands: the local name (columns
// 1-14, right-trimmed), the two values from column 16 and the remote name
// (from column 38, trimmed; empty for a line that ends before it).
struct remote_stat_line {
  char local_name[15];
  long long local_value;
  long long remote_value;
  char remote_name[128];
};
typedef void (*remote_stat_fn)(const struct remote_stat_line *line, void *user);
// Calls fn for every data line that holds both values; the lines of a
// text in memory, or of vx_remote_stats (-1 when it cannot be opened).
void walk_remote_stats(const char *text, size_t length, remote_stat_fn fn, void *user);
int read_remote_stat_lines(remote_stat_fn fn, void *user);
// True when the first line of vx_remote_stats can be read.
bool vx_link_up(void);

// Reads the next line of file and takes the address after " inet addr:" (at
// most 15 characters). -1 when size is below 16, at end of file, or when the
// line does not match.
int parse_inet_addr(FILE *file, char *buffer, size_t size);
// The peer's br1 address from /tmp/ptp/peer.ifconfig, else its br0 address;
// -1 when there is neither, the file is missing or size is below 16.
int read_peer_ip(char *buffer, size_t size);
// The same over an open listing.
int read_peer_ip_from(FILE *file, char *buffer, size_t size);
// Starts fetching a new listing in the background and returns at once (0, or
// -1 when /tmp/ptp cannot be made or the process cannot be started). The
// listing goes to a private temporary file in /tmp/ptp that replaces
// peer.ifconfig in one rename once "/sbin/peerexec ifconfig" has ended
// successfully, so readers always see a whole listing; a failed fetch leaves
// the previous one. The worker holds none of the caller's descriptors (its
// standard input is empty), and nothing is left for the caller to reap.
int refresh_peer_ifconfig(void);

#ifdef __cplusplus
}
#endif
