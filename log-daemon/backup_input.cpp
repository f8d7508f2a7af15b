// Input: one replay of the lines that a run in backup mode kept in
// /tmp/syslog.backup, in the first turn of the main loop.
#include "quilld.h"

#include "logfile.h"
#include "platform/paths.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Replays a saved log file once through the daemon's descriptor loop, using a pipe as the trigger.
// Init puts one byte into the pipe, so its read end is ready at once and the loop calls the read
// function. That call withdraws the descriptor, maps the file, emits a message per line and
// removes the file. The flags record whether the pipe is still on offer and whether a replay took
// place.
int g_pipe[2] = {-1, -1};
bool g_offering = false;
bool g_replayed = false;
int g_fds[2] = {-1, -1};

std::string backup_path() { return platform::path("/tmp/syslog.backup"); }

void close_pipe() {
  for (int &fd : g_pipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

}  // namespace

extern "C" void backup_replay_lines(const char *data, size_t n, emit_function emit) {
  size_t pos = 0;
  while (pos < n) {
    // Empty lines are emitted too: "a\r\n\nb" gives "a", an empty message and "b", while a final
    // newline adds nothing after it.
    size_t end = pos;
    while (end < n && data[end] != '\r' && data[end] != '\n') ++end;
    syslog_message msg{};
    // The message points into the caller's buffer without a terminator, so emit must be done with
    // it, or have copied it, before that buffer is unmapped.
    msg.raw = data + pos;
    msg.raw_len = static_cast<uint32_t>(end - pos);
    parse_priority(&msg);
    emit(&msg);
    if (end < n && data[end] == '\r' && end + 1 < n && data[end + 1] == '\n') ++end;  // "\r\n" ends one line
    pos = end + 1;
  }
}

namespace {

int backup_init(const config_entry *) {
  g_replayed = false;
  std::string p = backup_path();
  struct stat st;
  if (::stat(p.c_str(), &st) != 0 || st.st_size == 0) {
    warn_print("backup_input", "no data found in '%s', nothing to do\n", "/tmp/syslog.backup");
    return -1;
  }
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) {
    warn_print("backup_input", "Failed creating internal pipe: %s\n", std::strerror(errno));
    return -1;
  }
  char one = 1;
  if (::write(g_pipe[1], &one, 1) != 1) {
    warn_print("backup_input", "Failed writing into the pipe: %s\n", std::strerror(errno));
    close_pipe();
    return -1;
  }
  g_offering = true;
  return 0;
}

void backup_deinit() {
  close_pipe();
  g_offering = false;
  // Without a completed replay the file stays on disk for a later run.
  if (g_replayed) ::unlink(backup_path().c_str());
}

const int *backup_get_fds() {
  g_fds[0] = g_pipe[0];
  g_fds[1] = -1;
  // The list ends at -1, so starting at its second element gives an empty list.
  return g_offering && g_pipe[0] >= 0 ? g_fds : g_fds + 1;
}

int backup_read(int fd, emit_function emit) {
  // A closed pipe is stored as -1, so a negative fd would match it without the second test.
  if (fd != g_pipe[0] || fd < 0) {
    warn_print("backup_input", "Not our socket!\n");
    return 0;
  }
  // The byte is never read and the pipe stays readable; withdrawing it here, before any failure
  // can return, prevents a second call.
  g_offering = false;
  std::string p = backup_path();
  // Only a regular file with one name is replayed and removed: a link
  // planted at the name is refused and its target left alone.
  int file = quilld::open_regular(p.c_str(), false);
  if (file < 0) {
    warn_print("backup_input", "Couldn't open '%s' for reading: %s", "/tmp/syslog.backup", std::strerror(errno));
    return -1;
  }
  ::flock(file, LOCK_SH);
  struct stat st;
  if (::fstat(file, &st) != 0) {
    warn_print("backup_input", "Couldn't stat '%s': %s", "/tmp/syslog.backup", std::strerror(errno));
  } else if (st.st_size > 0) {
    size_t size = static_cast<size_t>(st.st_size);
    void *map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, file, 0);
    if (map == MAP_FAILED) {
      warn_print("backup_input", "Couldn't mmap '%s': %s", "/tmp/syslog.backup", std::strerror(errno));
    } else {
      warn_print("backup_input", "--- Replaying backed up syslog messages ---\n");
      backup_replay_lines(static_cast<const char *>(map), size, emit);
      ::munmap(map, size);
    }
  }
  ::close(file);
  ::unlink(p.c_str());
  g_replayed = true;
  return 0;
}

}  // namespace

input_driver backup_input = {"backup_input", backup_init, backup_deinit, backup_get_fds, backup_read};
