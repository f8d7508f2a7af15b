// klaxd: options, the start-up steps and the shutdown.
#include <getopt.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "daemon.h"
#include "helm_msgsock.h"
#include "helm_wireless.h"
#include "jotter.h"
#include "klaxd.h"
#include "platform/paths.h"

namespace {

// Runs the daemon's start and end around one context. daemon_init sets up signals, options and
// logging, detaches, then reads the settings before the steps that build on them, and opens the
// listening socket near the end. daemon_shutdown frees the alerts, triggers, SNMP state and texts
// and removes the PID file. The delivery functions are plugged in as pointers, and this adapter
// drops the context argument that send_trigger_alarm does not take.
int agent_way(alert_context *, const trigger_record *t) { return send_trigger_alarm(t); }

}  // namespace

klaxd_options parse_options(int argc, char **argv) {
  klaxd_options o;
  opterr = 0;
  // getopt keeps its position between calls; resetting it makes each parse start at the first
  // argument.
  optind = 1;
  int c;
  while ((c = getopt(argc, argv, "fvdc:")) != -1) {
    switch (c) {
      case 'f': o.foreground = 1; break;
      case 'v':
      case 'd': o.verbose = 1; break;
      // Points into argv, so daemon_init makes its own copy for the context.
      case 'c': o.config = optarg; break;
      default: break;  // any other option is ignored
    }
  }
  return o;
}

void plug_daemon_ways(struct alert_context *ctx) {
  ctx->ways.agent = agent_way;
  ctx->ways.trap = send_trap;
  ctx->ways.mail = add_mail_line;
  ctx->ways.flush = flush_mail;
  ctx->drain = drain_listen_socket;
}

int daemon_init(struct alert_context *ctx, int argc, char **argv) {
  // 1. Stop signals only set the flag; the loop logs them at level 3.
  set_quit_log_level(3);
  for (int signo : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) install_signal_handler(signo, on_quit_signal);
  // 2-3.
  klaxd_options o = parse_options(argc, argv);
  ctx->foreground = o.foreground;
  ctx->verbose = o.verbose;
  ctx->config_path = o.config != nullptr ? strdup(o.config) : nullptr;
  // Must come before read_product_file, which keeps this value when the file gives no valid one.
  std::snprintf(ctx->enterprise, sizeof ctx->enterprise, "%s", "48113");
  plug_daemon_ways(ctx);
  // 4-5.
  if (!ctx->foreground) set_facility(0);
  set_level(ctx->verbose ? 4 : 2);
  log_message(3, "Starting klaxd..\n");
  // Detaching forks and changes the process ID, so the PID file is written afterwards. If it
  // fails, the start goes on undetached.
  if (!ctx->foreground && daemon(0, 0) != 0) log_message_errno(1, "daemon(0, 0)\n");
  // 6.
  write_pid_file(KLAXD_PID_FILE);
  // 7.
  struct wireless_info info;
  iw_info(&info, "ath0");
  ctx->radio_mode = info.mode;
  // 8.
  ctx->ifindex_ath0 = read_ifindex("ath0");
  ctx->ifindex_eth0 = read_ifindex("eth0");
  // 9. (the lists are empty since the context was made)
  // 10.
  read_device_address(ctx);
  // 11-12.
  read_config(ctx, ctx->config_path);
  read_product_file(ctx);
  // 13-16.
  take_snapshot(ctx);
  fill_trap_oids(ctx);
  build_mail_header(ctx);
  unlink(platform::path(BIG_MAIL_FILE).c_str());
  // 17.
  ctx->listen_fd = open_listen_socket();
  if (ctx->listen_fd < 0) {
    log_message(1, "Unable create socket for listening of alarms configuration\n");
    return -1;
  }
  // 18.
  connect_snmp_server(ctx);
  // A failed SNMP connection does not stop the start; reads of OID values then return -1.
  return 0;
}

void daemon_shutdown(struct alert_context *ctx) {
  log_message(4, "klaxd is shutting down..\n");
  free_alerts(ctx);
  free_triggers(ctx);
  // Must precede free_settings, because the session template points at the read community.
  release_snmp(ctx);
  socket_input_shutdown(ctx->listen_fd, LISTEN_SOCKET);
  ctx->listen_fd = -1;
  ctx->peers_prev.clear();
  ctx->peers_cur.clear();
  ctx->peers_joined.clear();
  ctx->peers_left.clear();
  free_settings(ctx);
  for (char **t : {&ctx->ip_text, &ctx->mac_text, &ctx->product_id, &ctx->config_path}) {
    std::free(*t);
    *t = nullptr;
  }
  unlink(platform::path(KLAXD_PID_FILE).c_str());
  closelog();
}

