// quilld: options, start-up, the select loop and the end sequence.
#include "quilld.h"

#include "platform/paths.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs the daemon from its options to its shutdown. main loads the configuration, installs the
// signal handlers, registers the inputs and then the outputs, and frees the configuration before
// it enters the select loop. Each turn gathers the inputs' descriptors, lets the owners of the
// ready ones read and pass messages to dispatch_message, then acts on recorded signals. The
// handlers only set flags or counters and re-arm the alarm; perform_signals does the printing and
// logging. The loop ends when g_quit is set or no descriptor is left.
constexpr const char *k_name = "quilld";
constexpr unsigned k_mark_seconds = 600;

// What the signal handlers recorded; the loop acts on it.
volatile sig_atomic_t g_quit = 0;
volatile sig_atomic_t g_quit_signal = 0;
volatile sig_atomic_t g_mark = 0;
volatile sig_atomic_t g_ignored[NSIG] = {};

void on_quit(int sig) {
  // The number is stored before the flag, so a loop that sees g_quit also finds the signal to
  // report.
  g_quit_signal = sig;
  g_quit = 1;
}
void on_ignore(int sig) {
  if (sig > 0 && sig < NSIG) g_ignored[sig] = g_ignored[sig] + 1;
}
// An alarm fires once, so each one arms the next; main arms the first.
void on_mark(int) {
  g_mark = 1;
  ::alarm(k_mark_seconds);
}

void handle(int sig, void (*fn)(int)) {
  struct sigaction sa{};
  sa.sa_handler = fn;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: the signal wakes the loop from select
  ::sigaction(sig, &sa, nullptr);
}

void usage(const char *argv0) {
  std::fprintf(stderr,
               "Usage: %s [options]\nOptions:\n"
               "  --config=<file>, -c <file>\t load configuration from given file\n"
               "  -n\t\t\t\t do not ignore quit signals\n"
               "  -b\t\t\t\t backup messages on filesystem until the configuration change\n"
               "  --verbose, -v\t\t\t enable error and diagnostics printing to stderr\n"
               "  --version \t\t\t display program version and quit\n"
               "  --help, -h\t\t\t print usage instructions and quit\n",
               argv0);
}

// A file that stat cannot reach counts as time zero, so a configuration file created after
// start-up differs from it and is taken as a change.
struct timespec modification_time(const std::string &path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {0, 0};
  return st.st_mtim;
}

bool same_time(const timespec &a, const timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

void write_pid_file() {
  std::string p = platform::path("/var/run/quilld.pid");
  // O_NOFOLLOW makes the open fail when the name is a symbolic link; O_TRUNC removes a longer
  // number left by an earlier run.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;  // the daemon runs on without it
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%d", static_cast<int>(::getpid()));
  ssize_t ignored = ::write(fd, buf, static_cast<size_t>(n));
  (void)ignored;
  ::close(fd);
}

// What the handlers recorded since the last turn: diagnostics and the
// daemon's own lines, written here and never inside a handler.
void perform_signals(const char *argv0) {
  // A quit caused by a changed configuration file leaves g_quit_signal at 0 and prints nothing
  // here.
  if (g_quit && g_quit_signal != 0) {
    warn_print("main", "Caught signal %d; Quit now: %d\n", static_cast<int>(g_quit_signal), 1);
    g_quit_signal = 0;
  }
  for (int sig = 1; sig < NSIG; ++sig) {
    // Signals are counted, not just flagged: a count of 3 gives three log lines.
    while (g_ignored[sig] > 0) {
      g_ignored[sig] = g_ignored[sig] - 1;
      warn_print("main", "Caught signal %d; ignoring...\n", sig);
      log_internal(5, "- %.127s received signal %d, ignoring...", argv0, sig);
    }
  }
  if (g_mark) {
    g_mark = 0;
    log_internal(5, "- --- MARK ---");
  }
}

}  // namespace

int main(int argc, char **argv) {
  const char *argv0 = argv[0];
  bool no_ignore = false;
  bool backup_mode = false;
  std::string config_path = platform::path("/etc/quilld.conf");

  static const option long_options[] = {
      {"version", no_argument, nullptr, 'V'},
      {"verbose", no_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'},
      {"config", required_argument, nullptr, 'c'},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;  // unknown options are ignored
  int c;
  while ((c = getopt_long(argc, argv, "vhdbnc:", long_options, nullptr)) != -1) {
    switch (c) {
      case 'c': config_path = optarg; break;  // a path given by the user: as given
      case 'n': no_ignore = true; break;
      case 'b': backup_mode = true; break;
      case 'v': quiet_flag = 0; break;
      // Repeating the option adds up, so -dd gives level 2, but nothing is printed unless -v
      // clears quiet_flag too.
      case 'd': ++debug_level; break;
      case 'h':
        quiet_flag = 0;
        usage(argv0);
        return 0;
      case 'V':
        quiet_flag = 0;
        std::fprintf(stderr, "%s v%d.%02d built on %s %s, using cc %s\n", k_name, 0, 1, __DATE__, __TIME__,
                     __VERSION__);
        return 0;
      default: break;
    }
  }

  debug_print(1, "main - Debug level: %u\n", debug_level);
  debug_print(2, "main - Will load configuration file: '%s'\n", config_path.c_str());
  config_entry *config = config_load(config_path.c_str());
  const timespec started_mtime = modification_time(config_path);
  if (debug_level >= 3) {
    debug_print(3, "Configuration:\n------------------\n");
    for (config_entry *e = config; e != nullptr; e = e->next) debug_print(3, "Key: '%s'; Value: '%s'\n", e->key, e->value);
    debug_print(3, "------------------\n");
  }

  // Without -n the five signals below are logged and ignored, and a changed configuration file
  // ends the daemon; with -n the signals end it and the file is not watched.
  void (*quit_handler)(int) = no_ignore ? on_quit : on_ignore;
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGABRT, SIGQUIT}) handle(sig, quit_handler);
  handle(SIGALRM, on_mark);
  ::signal(SIGUSR1, SIG_IGN);
  ::signal(SIGUSR2, SIG_IGN);

  // This input and the kernel log are required; the drivers registered after them may be rejected
  // and the daemon still runs.
  if (input_driver_register(&unix_input, config) != 0) {
    warn_print("main", "Could not initialize unix input driver! Quitting.\n");
    std::exit(255);
  }
  if (input_driver_register(&kmsg_input, config) != 0) {
    warn_print("main", "Could not initialize kmsg input driver! Quitting.\n");
    drivers_deinit();  // the bound socket goes again
    std::exit(255);
  }
  // Written only once both required inputs are up, so a failed start leaves an existing pid file
  // alone.
  write_pid_file();

  output_driver_register(&tolv_output, config);
  output_driver_register(&file_output, config);
  output_driver_register(&fwd_output, config);
  // A configuration with at least one entry selects the backup input, an empty one the backup
  // output, so a run never registers both.
  if (backup_mode) {
    int entries = 0;
    for (config_entry *e = config; e != nullptr; e = e->next)
      if (e->key != nullptr && e->value != nullptr) ++entries;
    debug_print(1, "found %d entries in config\n", entries);
    if (entries > 0) {
      input_driver_register(&backup_input, config);
    } else {
      warn_print("main", "Registering backup output driver\n");
      output_driver_register(&backup_output, config);
    }
  }
  // Has to follow file_output: rotate_init is rejected when the log file does not exist yet, and
  // dispatch keeps registration order, so a line is in the file before rotate_write counts it.
  // With the backup output registered, this is the fifth and last place in the output table.
  output_driver_register(&rotate_output, config);

  log_internal(5, "- %s started.", k_name);
  ::alarm(k_mark_seconds);
  // From here the entries are gone, so a driver must copy in its init any value it needs later.
  config_free(config);
  config = nullptr;

  while (!g_quit) {
    fd_set set;
    FD_ZERO(&set);
    int fds[MAX_DRIVERS];
    input_driver *owners[MAX_DRIVERS];
    int count = 0;
    int highest = -1;
    for (int i = 0; i < input_driver_count() && count < MAX_DRIVERS; ++i) {
      input_driver *d = input_driver_at(i);
      // Asked anew each turn because a driver may lose its descriptor: kmsg_input returns an empty
      // list once its source has ended. MAX_DRIVERS limits the descriptors here as well as the
      // drivers.
      for (const int *p = d->get_fds(); *p >= 0 && count < MAX_DRIVERS; ++p) {
        fds[count] = *p;
        owners[count] = d;
        ++count;
        FD_SET(*p, &set);
        if (*p > highest) highest = *p;
      }
    }
    if (count == 0) {
      warn_print("main", "No sockets to listen on!\n");
      break;
    }
    // Built anew each turn, since select may change it. One second also bounds how long an idle
    // daemon takes to notice a changed configuration file.
    timeval timeout{1, 0};
    int ready = ::select(highest + 1, &set, nullptr, nullptr, &timeout);
    if (ready < 0 && errno != EINTR) warn_print("main", "Error on select: %s\n", std::strerror(errno));
    if (ready > 0)
      for (int i = 0; i < count; ++i)
        if (FD_ISSET(fds[i], &set)) owners[i]->read(fds[i], dispatch_message);

    perform_signals(argv0);

    if (!no_ignore) {
      struct stat st;
      // A file that is missing now is not a change, so deleting it keeps the daemon running.
      if (::stat(config_path.c_str(), &st) == 0 && !same_time(st.st_mtim, started_mtime)) {
        warn_print("main", "Configuration file has been modified. Quitting...\n");
        g_quit = 1;
      }
    }
  }

  // Must come before drivers_deinit, which empties the output table and would leave this line with
  // no receiver.
  log_internal(5, "- %s has quit.", k_name);
  drivers_deinit();
  return 0;
}
