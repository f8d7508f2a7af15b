// tallyd [-v] [-f] [-t seconds]: the client statistics daemon.
//   -v  debug lines (log level 4, else 2)
//   -f  stay in the foreground
//   -t  how long a closed session stays in the file (default 300 s)
#include "tallyd.h"

#include "daemon.h"
#include "jotter.h"
#include "platform/paths.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// One periodic pass: read the counters, write the file, then drop old closed sessions. Purging
// comes last and only after a successful write, so a closed session's final counters reach the
// file before its record is freed.
void gather(stats_context *ctx, const timeval &now, const timeval &keep) {
  log_message(4, "Time to gather stats\n");
  // Set before the work, so a failed write is tried again in ten seconds and not on every turn of
  // the loop.
  ctx->next_gather = now;
  ctx->next_gather.tv_sec += 10;
  refresh_records(ctx, now);
  if (write_stats_file(ctx) != 0) {
    log_message(1, "Failed to write current stats.\n");
    return;
  }
  purge_records(ctx, now, keep);
}

}  // namespace

int main(int argc, char **argv) {
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) install_signal_handler(sig, on_quit_signal);
  stats_context ctx{};
  ctx.event_socket = -1;
  ctx.ioctl_socket = -1;
  // Starting at the current time makes the first turn of the loop gather at once.
  gettimeofday(&ctx.next_gather, nullptr);
  list_init(&ctx.records);
  bool verbose = false, foreground = false;
  timeval keep{300, 0};
  int opt;
  while ((opt = getopt(argc, argv, "vft:")) != -1) {
    switch (opt) {
      case 'v': verbose = true; break;
      case 'f': foreground = true; break;
      case 't': keep.tv_sec = std::atoi(optarg); break;
      default: log_message(2, "Got unknown option: %c\n", optopt); break;
    }
  }
  // This has to come before the PID file is written, because daemon() forks and the process that
  // goes on has a new PID.
  if (!foreground && ::daemon(0, 0) != 0) return 255;
  if (try_write_pid_file(kPidFile) != 0) log_message_errno(2, "Cannot create '%s' file.\n", kPidFile);
  if (!foreground) set_facility(0);
  set_level(verbose ? 4 : 2);

  ctx.ioctl_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (ctx.ioctl_socket < 0) {
    log_message(1, "Failed to retrieve socket for IOCTLs\n");
    return 255;
  }
  // Needs ioctl_socket, which add_client uses for the network name and the first counters.
  if (read_current_clients(&ctx) != 0) {
    log_message(1, "Failed to retrieve list of currently active clients");
    return 255;
  }
  ctx.event_socket = open_event_socket();
  if (ctx.event_socket < 0) {
    log_message(1, "Failed to open/bind netlink socket\n");
    return 255;
  }

  for (;;) {
    timeval now;
    gettimeofday(&now, nullptr);
    long long remaining = remaining_ms(ctx.next_gather, now);
    log_message(4, "NOW: %ld sec %ld usec  REMAINS: %lld msec\n", static_cast<long>(now.tv_sec),
                static_cast<long>(now.tv_usec), remaining);
    if (clock_jumped(remaining)) {
      log_message(2, "Clock adjustment detected. Delta: %lld ms\n", remaining);
      // Moves the session times along with the clock. If it jumps ahead by an hour, remaining is
      // about -3600000, and subtracting -3600 s adds the hour to each time.
      shift_records(&ctx, remaining / 1000);
      remaining = 0;
      gather(&ctx, now, keep);
    } else if (remaining <= 0) {
      gather(&ctx, now, keep);
    }
    log_pending_signals();
    if (quit_requested()) break;
    // After a gather remaining is zero or less, so the wait is skipped and the next turn computes
    // it from the new deadline.
    if (remaining > 0) nl_handle_events(&ctx, remaining);
  }
  log_pending_signals();
  ::close(ctx.event_socket);
  ::close(ctx.ioctl_socket);
  // The node is unlinked before its record is freed, because the link is stored inside the record.
  while (!list_empty(&ctx.records)) {
    auto *r = list_entry(ctx.records.next, station_record, link);
    list_del(&r->link);
    free_record(r);
  }
  ::unlink(platform::path(kPidFile).c_str());
  return 0;
}
