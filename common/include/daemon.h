// Daemon helpers shared by the long-running daemons: signal handlers that
// only record what arrived (the loop reacts and logs), the stop flag, and the
// pid-file writer.
#pragma once

#include <signal.h>

#ifdef __cplusplus
extern "C" {
#endif

// 0 at start; set to 1 by the stop-signal handler and never reset.
extern volatile sig_atomic_t quit_flag;

// Binds handler to signo with sigaction: the handler mask holds the signal
// itself (so it is blocked while its own handler runs), flags are 0 (no
// SA_RESTART: a blocking select returns with EINTR). Always returns 0.
int install_signal_handler(int signo, void (*handler)(int));

// SIGHUP, SIGINT, SIGQUIT, SIGTERM: records the signal and sets quit_flag.
void on_quit_signal(int signo);
// SIGPIPE: records the signal, so a write to a closed peer fails with EPIPE.
void on_sigpipe(int signo);
// SIGUSR1, SIGUSR2: records the signal; they trigger nothing.
void on_sigusr1(int signo);
void on_sigusr2(int signo);

// The current value of quit_flag.
int quit_requested(void);

// Level of the stop line "got '%s'\n" (default 4); -1 logs no stop line.
void set_quit_log_level(int level);

// Handlers never log from signal context: they record the signal and the
// daemon's loop calls this after each wait (and before its shutdown). Each
// recorded signal gives one line through libjotter, in arrival order:
// "got '%s'\n" for stop signals (at the stop level) and SIGPIPE (level 4),
// "Got '%s' signal.\n" for SIGUSR1 and SIGUSR2 (level 4), with the
// strsignal() text.
void log_pending_signals(void);
// The same, handing each formatted line and its level to sink instead.
void log_pending_signals_to(void (*sink)(int level, const char *line));

// Writes the process id as "%d\n" to the fixed path (resolved under the
// staged root in the host profile), created or truncated. Returns 0, or -1
// with errno kept when the file cannot be created or written.
int try_write_pid_file(const char *fixed_path);
// As try_write_pid_file; a failure is logged at level 1 as
// "Cannot create '%s' file.\n" with the fixed path.
void write_pid_file(const char *fixed_path);

#ifdef __cplusplus
}
#endif
