// The statistics file and the periodic work on the records: counters, the
// clock adjustment and the purge of closed sessions.
#include "tallyd.h"

#include "jotter.h"
#include "platform/paths.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

// Needs 18 bytes: 17 characters and the terminator. Returning out lets the call stand directly as
// a printf argument.
const char *mac_text(const uint8_t mac[6], char out[18]) {
  std::snprintf(out, 18, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return out;
}

// Writes one line per session to a temporary file and renames it over the real one. Readers
// therefore see either the old file or the complete new one. On failure the temporary file is
// removed and -1 returned.
int write_stats_file(stats_context *ctx) {
  std::string final_path = platform::path(kStatsFile);
  // The temporary name is in the same directory because rename cannot move a file across
  // filesystems.
  std::string tmp = final_path + "-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    log_message_errno(1, "Cannot create temporary statistics file.\n");
    return -1;
  }
  FILE *f = ::fdopen(fd, "w");
  if (f == nullptr) {
    log_message_errno(1, "Cannot open temporary statistics file for writing.\n");
    ::close(fd);
    ::unlink(tmp.c_str());
    return -1;
  }
  bool ok = true;
  for (list_node *n = ctx->records.next; n != &ctx->records; n = n->next) {
    auto *r = list_entry(n, station_record, link);
    char mac[18];
    if (std::fprintf(f, "%s %ld %ld %llu %llu %s\n", mac_text(r->mac, mac), static_cast<long>(r->associated.tv_sec),
                     static_cast<long>(r->disassociated.tv_sec),
                     static_cast<unsigned long long>(r->rx_bytes - r->rx_bytes_start),
                     static_cast<unsigned long long>(r->tx_bytes - r->tx_bytes_start), r->essid) < 0)
      ok = false;
  }
  // Output is buffered, so a full disk may show up only at the flush or the close; both are
  // checked before the rename.
  if (std::fflush(f) != 0) ok = false;
  if (std::fclose(f) != 0) ok = false;
  // A file that did not reach the disk whole never replaces the good one.
  if (!ok || ::rename(tmp.c_str(), final_path.c_str()) != 0) {
    log_message_errno(1, "Cannot write statistics file.\n");
    ::unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

// Signed time left until next, negative once it has passed. From 98.7 s to 100.2 s: 2 s and
// -500000 us give 2000 - 500 = 1500 ms.
long long remaining_ms(const timeval &next, const timeval &now) {
  long long sec = static_cast<long long>(next.tv_sec) - static_cast<long long>(now.tv_sec);
  long long usec = static_cast<long long>(next.tv_usec) - static_cast<long long>(now.tv_usec);
  return sec * 1000 + usec / 1000;
}

// A gather is planned ten seconds ahead, so more than that in either direction points to a changed
// clock. The division drops the fraction: 10999 ms counts as 10 and passes, 11000 ms is a jump.
bool clock_jumped(long long remaining) { return std::llabs(remaining / 1000) > 10; }

void shift_records(stats_context *ctx, long long seconds) {
  for (list_node *n = ctx->records.next; n != &ctx->records; n = n->next) {
    auto *r = list_entry(n, station_record, link);
    r->associated.tv_sec = static_cast<time_t>(r->associated.tv_sec - seconds);
    // Zero means still open and must stay zero; shifting it would turn an open session into a
    // closed one.
    if (r->disassociated.tv_sec != 0) r->disassociated.tv_sec = static_cast<time_t>(r->disassociated.tv_sec - seconds);
  }
}

// Updates the counters of open sessions. If the driver no longer answers for a station, its
// session is closed at now with the last counters read, and purge_records removes it later.
void refresh_records(stats_context *ctx, const timeval &now) {
  for (list_node *n = ctx->records.next; n != &ctx->records; n = n->next) {
    auto *r = list_entry(n, station_record, link);
    if (!record_open(r)) continue;
    const unsigned char *stats = read_station_stats(ctx->ioctl_socket, r->ifname, r->mac);
    if (stats != nullptr) {
      std::memcpy(&r->rx_bytes, stats + 28, 8);
      std::memcpy(&r->tx_bytes, stats + 108, 8);
      continue;
    }
    char mac[18];
    log_message(1, "Failed to retrieve client's statistics for MAC: %s", mac_text(r->mac, mac));
    log_message(1, " Removing node from statistics list.\n");
    r->disassociated = now;
  }
}

void purge_records(stats_context *ctx, const timeval &now, const timeval &keep) {
  for (list_node *n = ctx->records.next; n != &ctx->records;) {
    // Saved first, because free_record may release the node that n points to.
    list_node *next = n->next;
    auto *r = list_entry(n, station_record, link);
    if (!record_open(r)) {
      timeval since;
      timersub(&now, &r->disassociated, &since);
      char mac[18];
      // Removal starts exactly at the limit: with keep at 300 s, a session closed 300 s ago goes
      // and one closed 299 s ago stays.
      if (!timercmp(&since, &keep, <)) {
        log_message(4, "Deleting client statistics. Client mac is %s\n", mac_text(r->mac, mac));
        list_del(&r->link);
        free_record(r);
      } else {
        log_message(4, "Keeping client statistics . Client mac is %s\n", mac_text(r->mac, mac));
      }
    }
    n = next;
  }
}
