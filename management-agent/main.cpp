// qruxd: reports the device to the central management server, runs the
// server's tasks and hands its alarm subscriptions to the alert daemon.
//
// Start-up, in order: the work directory, libcurl, the clock and the state
// record, the signal handlers, the options, logging, the settings, the
// connect limit, detaching, the pid file, the alarm and announcement
// sockets, SNMP and the firmware revision. Then the loop until a stop
// signal, and the shutdown. Every end is exit status 255.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent.h"
#include "daemon.h"
#include "helm_readers.h"
#include "jotter.h"
#include "platform/paths.h"

namespace {

void usage() {
  std::puts("Options:\r");
  std::puts("\t-v verbose\r");
  std::puts("\t-d same as -v (verbose)\r");
  std::puts("\t-f foreground\r");
  std::puts("\t-c <config> specify config\r");
  std::puts("\t-h this help\r");
}

// The first line of the version file, else of "version" in the working
// directory, without its line end.
char *read_revision() {
  char buffer[256];
  if (read_firmware_version(buffer, sizeof buffer) != nullptr) return strdup(buffer);
  FILE *f = std::fopen("version", "r");
  if (f == nullptr) return nullptr;
  char *line = std::fgets(buffer, sizeof buffer, f);
  std::fclose(f);
  if (line == nullptr) return nullptr;
  buffer[std::strcspn(buffer, "\r\n")] = '\0';
  return strdup(buffer);
}

agent_context g_ctx;

}  // namespace

int main(int argc, char **argv) {
  // 1. The work directory.
  errno = 0;
  std::string dir = platform::path(QRUX_DIR);
  if (mkdir(dir.c_str(), 0644) != 0 && errno != EEXIST) {
    log_message_errno(1, "unable to create %s directory\n", QRUX_DIR);
    return 255;
  }

  // 2-3. The state record and libcurl.
  struct timeval now;
  gettimeofday(&now, nullptr);
  agent_context_init(&g_ctx, &now);
  if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) return 255;
  g_ctx.curl = curl_easy_init();
  if (g_ctx.curl == nullptr) return 255;
  g_ctx.multi = curl_multi_init();
  if (g_ctx.multi == nullptr) return 255;

  // 4. Signals.
  agent_install_signals();

  // 5. Options.
  agent_options options{};
  int c;
  while ((c = getopt(argc, argv, "vdfc:h")) != -1) {
    switch (c) {
      case 'v':
      case 'd':
        options.verbose = 1;
        break;
      case 'f':
        options.foreground = 1;
        break;
      case 'c':
        options.config_path = optarg;
        break;
      default:
        usage();
        return 255;
    }
  }
  int detach = options.foreground ? 0 : 1;

  // 6. Logging.
  if (detach) set_facility(0);
  set_level(options.verbose ? 4 : 2);

  // 7-8. Settings and the connect limit.
  if (load_config(&g_ctx, &options) != 0) return 255;
  g_ctx.connect_timeout = g_ctx.connection_timeout * 2 / 3;

  // 9. Detaching.
  if (g_ctx.detach && daemon(0, 0) != 0) {
    log_message_errno(1, "daemon(3) failed\n");
    return 255;
  }

  // 10. The pid file.
  if (try_write_pid_file(QRUX_PID_FILE) != 0) log_message_errno(2, "Cannot create '%s' file.\n", QRUX_PID_FILE);

  // 11-13. The sockets and SNMP.
  if (open_alarm_socket(&g_ctx) != 0) log_message(2, "Alarms logging is not enabled.\n");
  if (open_multicast_socket(&g_ctx) != 0) log_message(2, "Multicast discovery is not enabled.\n");
  if (snmp_stats_init(&g_ctx) != 0) log_message(2, "SNMP statistics are disabled.\n");

  // 14. The firmware revision.
  g_ctx.firmware_revision = read_revision();
  if (g_ctx.firmware_revision == nullptr) {
    log_message(4, "failed to obtain device version information.\n");
    return 255;
  }
  log_message(4, "device version information loaded.\n");

  agent_loop(&g_ctx, &agent_default_steps);
  agent_shutdown(&g_ctx);
  return 255;
}
