// The agent's timing, its one stop-aware wait, the turn of the main loop,
// child reaping and shutdown.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "agent.h"
#include "daemon.h"
#include "jotter.h"
#include "platform/paths.h"

volatile sig_atomic_t child_exit_counter = 0;

namespace {

// Written by the stop handler, watched by every wait: a stop that arrives
// between the flag check and select still ends the wait at once.
int g_wake[2] = {-1, -1};

void wall_clock(struct timeval *now) { gettimeofday(now, nullptr); }

// The loop ends because the pipe is non-blocking: reading it empty fails instead of waiting.
void drain_wake_pipe() {
  char buf[64];
  while (read(g_wake[0], buf, sizeof buf) > 0) {
  }
}

}  // namespace

const agent_steps agent_default_steps = {
    wall_clock, heartbeat_cycle, send_alarm_subscriptions, run_next_job, wait_for_events,
};

void on_sigchld(int) { child_exit_counter = child_exit_counter + 1; }

// The quit flag is set before the byte is written, so whoever wakes finds it set. If the pipe is
// full the write fails without harm, since the bytes in it already wake the wait. errno is
// restored for the code that was interrupted.
void on_agent_quit_signal(int signo) {
  int saved = errno;
  on_quit_signal(signo);
  if (g_wake[1] >= 0) {
    ssize_t ignored = write(g_wake[1], "q", 1);
    (void)ignored;
  }
  errno = saved;
}

int agent_install_signals(void) {
  // The pipe is made before the handlers that write to it are installed, and a second call reuses
  // it. If it cannot be made, -1 makes the handler and agent_select work without it.
  if (g_wake[0] < 0 && pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_wake[0] = g_wake[1] = -1;
  }
  for (int s : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) install_signal_handler(s, on_agent_quit_signal);
  install_signal_handler(SIGPIPE, on_sigpipe);
  install_signal_handler(SIGCHLD, on_sigchld);
  install_signal_handler(SIGUSR1, on_sigusr1);
  install_signal_handler(SIGUSR2, on_sigusr2);
  return 0;
}

void schedule_next_heartbeat(agent_context *ctx, const struct timeval *now) {
  ctx->next_heartbeat.tv_sec = now->tv_sec + ctx->heartbeat_interval;
  ctx->next_heartbeat.tv_usec = now->tv_usec;
  while (ctx->next_heartbeat.tv_usec >= 1000000) {
    ctx->next_heartbeat.tv_usec -= 1000000;
    ctx->next_heartbeat.tv_sec += 1;
  }
  ctx->last_heartbeat = *now;
}

// With the deadline at 100.2 s and now at 98.7 s, the difference of 2 s and -500000 us becomes 1 s
// and 500000 us, hence 1500 ms.
long ms_until_heartbeat(const agent_context *ctx, const struct timeval *now) {
  long long sec = static_cast<long long>(ctx->next_heartbeat.tv_sec) - now->tv_sec;
  long long usec = static_cast<long long>(ctx->next_heartbeat.tv_usec) - now->tv_usec;
  if (usec < 0) {
    usec += 1000000;
    sec -= 1;
  }
  if (sec < 0) return 0;                                             // the deadline has passed
  if (sec > static_cast<long long>(ctx->heartbeat_interval)) return 0;  // the clock was set back
  return static_cast<long>(sec * 1000 + usec / 1000);
}

// Works like select, with the wake pipe watched as well but hidden from the caller: it is taken
// out of both the set and the count. After a stop request the sets are emptied and 0 is returned
// without waiting.
int agent_select(int nfds, fd_set *read_set, fd_set *write_set, fd_set *error_set, long timeout_ms) {
  fd_set local;
  // Stands in for a missing read set, so that the wake pipe can still be watched.
  if (read_set == nullptr) {
    FD_ZERO(&local);
    read_set = &local;
  }
  if (quit_requested()) {
    FD_ZERO(read_set);
    if (write_set != nullptr) FD_ZERO(write_set);
    if (error_set != nullptr) FD_ZERO(error_set);
    return 0;
  }
  int wake = g_wake[0];
  bool watch = wake >= 0 && wake < FD_SETSIZE;
  if (watch) {
    FD_SET(wake, read_set);
    if (wake + 1 > nfds) nfds = wake + 1;
  }
  if (timeout_ms < 0) timeout_ms = 0;
  struct timeval tv;
  tv.tv_sec = timeout_ms / 1000;
  tv.tv_usec = (timeout_ms % 1000) * 1000;
  int n = select(nfds, read_set, write_set, error_set, &tv);
  if (n > 0 && watch && FD_ISSET(wake, read_set)) {
    int saved = errno;
    drain_wake_pipe();
    errno = saved;
    FD_CLR(wake, read_set);
    // If the pipe alone was ready this gives 0, which looks like a timeout; the caller notices the
    // stop through quit_requested.
    --n;
  }
  return n;
}

void wait_for_events(agent_context *ctx, long timeout_ms) {
  fd_set read_set;
  FD_ZERO(&read_set);
  int nfds = 0;
  if (ctx->alarm_fd >= 0 && ctx->alarm_fd < FD_SETSIZE) {
    FD_SET(ctx->alarm_fd, &read_set);
    nfds = ctx->alarm_fd + 1;
  }
  add_multicast_socket(ctx, &read_set, &nfds);
  int n = agent_select(nfds, &read_set, nullptr, nullptr, timeout_ms);
  if (n < 0) {
    // An interrupted wait is normal: a SIGCHLD ends it, and agent_loop goes on to reap_children.
    if (errno != EINTR) log_message_errno(1, "select(2) failed !\n");
    return;
  }
  if (n > 0) {
    read_alarm_socket(ctx, &read_set);
    read_multicast_socket(ctx, &read_set);
  }
}

// Sends a heartbeat when the time is up or ctx->immediate is raised, then runs at most one job.
// With two jobs queued, two turns run one each and wait 0 ms; the third sends its heartbeat, finds
// the queue empty, clears immediate and waits for the regular time.
void agent_turn(agent_context *ctx, const agent_steps *steps, long *remaining) {
  struct timeval now;
  steps->now(&now);
  long timeout;
  if (*remaining < 1 || ctx->immediate > 0) {
    steps->heartbeat(ctx);
    // Extra heartbeats leave the regular schedule where it was, so a stream of alarms or jobs does
    // not push it back.
    if (ctx->immediate == 0) schedule_next_heartbeat(ctx, &now);
    steps->send_subscriptions(ctx);
    if (steps->run_job(ctx) == 0) {
      ctx->immediate += 1;
      log_message(4, "Heartbeat immediately!!!\n");
    } else {
      ctx->immediate = 0;
      log_message(4, "Wait for new heartbeat\n");
    }
    *remaining = ms_until_heartbeat(ctx, &now);
    timeout = ctx->immediate > 0 ? 0 : *remaining;
  } else {
    *remaining = ms_until_heartbeat(ctx, &now);
    timeout = *remaining;
  }
  // A stop requested during the turn's steps skips the wait.
  if (!quit_requested()) steps->wait(ctx, timeout);
}

void reap_children(void) {
  if (child_exit_counter == 0) return;
  child_exit_counter = 0;
  // Several exits can merge into a single SIGCHLD, so children are collected until waitpid reports
  // no more.
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      log_message(4, "[%d] child terminated, status: %d.\n", static_cast<int>(pid), WEXITSTATUS(status));
      continue;
    }
    if (pid < 0 && errno == EINTR) continue;
    break;
  }
  child_exit_counter = 0;
}

void agent_loop(agent_context *ctx, const agent_steps *steps) {
  // Zero makes the first turn send a heartbeat at once.
  long remaining = 0;
  for (;;) {
    agent_turn(ctx, steps, &remaining);
    log_pending_signals();
    if (quit_requested()) break;
    reap_children();
  }
}

void agent_shutdown(agent_context *ctx) {
  log_message(4, "qrux agent shutting down...\n");
  snmp_stats_shutdown(ctx);
  close_alarm_socket(ctx);
  alarms_clear(ctx);
  close_multicast_socket(ctx);
  jobs_clear(ctx);
  if (ctx->curl != nullptr) curl_easy_cleanup(ctx->curl);
  if (ctx->multi != nullptr) curl_multi_cleanup(ctx->multi);
  ctx->curl = nullptr;
  ctx->multi = nullptr;
  // libcurl wants its handles released before this global cleanup, so it comes after both of them.
  curl_global_cleanup();
  if (ctx->dump_fd >= 0) close(ctx->dump_fd);
  if (ctx->reply_fd >= 0) close(ctx->reply_fd);
  ctx->dump_fd = ctx->reply_fd = -1;
  std::free(ctx->reply_name);
  ctx->reply_name = nullptr;
  free_settings(ctx);
}
