// The child runner and the terminal modes around it.
#include "shell.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {
// Stays false when descriptor 0 is not a terminal, which turns terminal_restore into a no-op.
bool g_saved_valid = false;
termios g_saved{};
}  // namespace

void terminal_save() { g_saved_valid = ::tcgetattr(0, &g_saved) == 0; }

void terminal_restore() {
  if (g_saved_valid) ::tcsetattr(0, TCSANOW, &g_saved);
}

void terminal_no_signals() {
  termios t;
  if (::tcgetattr(0, &t) != 0) return;
  t.c_lflag &= ~static_cast<tcflag_t>(ISIG);
  ::tcsetattr(0, TCSANOW, &t);
}

int run_command(const char *file, char *const argv[]) {
  terminal_restore();
  struct sigaction ignore{}, dfl{}, old_int{}, old_quit{}, old_chld{};
  ignore.sa_handler = SIG_IGN;
  // If SIGCHLD were inherited as ignored, the kernel would discard the child's status and waitpid
  // would fail, so the default is put in force before the fork.
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGINT, &ignore, &old_int);
  ::sigaction(SIGQUIT, &ignore, &old_quit);
  ::sigaction(SIGCHLD, &dfl, &old_chld);
  // Text still buffered here would otherwise appear after the child's own output.
  std::fflush(stdout);
  std::fflush(stderr);

  int result;
  pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    result = -1;
  } else if (pid == 0) {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGQUIT, SIG_DFL);
    ::signal(SIGCHLD, SIG_DFL);
    ::execvp(file, argv);
    std::perror("execvp");
    // _exit leaves the stdio buffers and exit handlers copied from the shell alone.
    _exit(127);
  } else {
    int status = 0;
    pid_t w;
    do {
      w = ::waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    if (w < 0) {
      std::perror("waitpid");
      result = -1;
    } else if (WIFEXITED(status)) {
      // "sh -c 'exit 3'" gives 3 here, and the 127 of a failed execvp arrives the same way.
      result = WEXITSTATUS(status);
    } else {
      result = -1;
    }
  }
  // A child that took the terminal's foreground (a job-control shell) gives
  // it back.
  if (isatty(0) && ::tcgetpgrp(0) != ::getpgrp()) {
    // A process outside the foreground group that calls tcsetpgrp is sent SIGTTOU, which would
    // stop the shell unless ignored.
    struct sigaction old_ttou{};
    ::sigaction(SIGTTOU, &ignore, &old_ttou);
    ::tcsetpgrp(0, ::getpgrp());
    ::sigaction(SIGTTOU, &old_ttou, nullptr);
  }
  // Undoes the restore at the top, so that at the prompt Ctrl-C is again a plain byte for the
  // editor.
  terminal_no_signals();
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGQUIT, &old_quit, nullptr);
  ::sigaction(SIGCHLD, &old_chld, nullptr);
  return result;
}

int run_shell_line(const char *line) {
  char sh[] = "sh", dash_c[] = "-c";
  char *argv[] = {sh, dash_c, const_cast<char *>(line), nullptr};
  return run_command("sh", argv);
}
