// Outside commands of the daemon (snmptrap, mailsend): run with their output
// discarded, waited for, their exit code logged by the caller.
#include "klaxd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "jotter.h"
#include "platform/paths.h"

int run_command(const std::vector<std::string> &argv, const char *what, int *pid_out) {
  if (argv.empty()) return -1;
  // Resolved before the fork: the child only execs.
  std::string program = platform::path(argv[0]);
  std::string devnull = platform::path("/dev/null");
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    perror("Can't fork");
    exit(1);
  }
  if (pid == 0) {
    int fd = open(devnull.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execv(program.c_str(), args.data());
    char line[64];
    std::snprintf(line, sizeof line, "%s execution failed", what);
    perror(line);
    _exit(1);
  }
  if (pid_out != nullptr) *pid_out = pid;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return (status >> 8) & 0xff;
}
