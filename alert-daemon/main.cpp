// klaxd: start-up, the ten seconds before the first round, the rounds until
// a stop signal, and shutdown.
#include <ctime>

#include "daemon.h"
#include "klaxd.h"

int main(int argc, char **argv) {
  alert_context ctx;
  if (daemon_init(&ctx, argc, argv) != 0) {
    log_pending_signals();
    daemon_shutdown(&ctx);
    return 1;
  }
  // The first round comes ten seconds after start; a stop signal cuts it.
  struct timespec left = {10, 0};
  while (!quit_requested() && nanosleep(&left, &left) != 0) {
  }
  log_pending_signals();
  if (!quit_requested()) {
    check_reboot_at_start(&ctx);
    run_rounds(&ctx, quit_requested);
  }
  log_pending_signals();
  daemon_shutdown(&ctx);
  return 0;
}
