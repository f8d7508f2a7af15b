// Output: the log file (/tmp/syslog unless the file key names another).
#include "quilld.h"

#include "logfile.h"
#include "platform/paths.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Appends the text of each message that passes the severity threshold to one log file, whose
// descriptor stays open between writes. file_init resets the shared state through file_deinit,
// reads its keys and opens the file; file_write then relies on g_fd and g_level. A failed open
// still leaves the driver registered, with g_fd at -1.
constexpr const char *k_default_file = "/tmp/syslog";
// Masks execute bits only, so the 0666 that open_append asks for stays 0666.
constexpr int k_default_umask = 0111;
constexpr int k_default_level = 5;

int g_fd = -1;
std::string g_path;
int g_umask = k_default_umask;
int g_level = k_default_level;

void file_deinit() {
  if (g_fd >= 0) ::close(g_fd);
  g_fd = -1;
  g_path.clear();
  g_umask = k_default_umask;
  g_level = k_default_level;
}

int file_init(const config_entry *config) {
  file_deinit();
  std::string fixed = k_default_file;
  for (const config_entry *e = config; e != nullptr; e = e->next) {
    if (std::strcmp(e->key, "file") == 0) {
      fixed = e->value;
    } else if (std::strcmp(e->key, "file.umask") == 0) {
      g_umask = parse_number(e->value, g_umask);
    } else if (std::strcmp(e->key, "file.msg.level") == 0) {
      g_level = level_by_name(e->value, parse_number(e->value, k_default_level)) & 7;
    }
  }
  g_path = platform::path(fixed);  // a device path, under the staged root in the host profile
  mode_t old = ::umask(static_cast<mode_t>(g_umask) & 0777);
  g_fd = quilld::open_append(g_path.c_str());
  // Kept before later calls can change errno for the warning.
  int e = errno;
  ::umask(old);
  if (g_fd < 0) warn_print("file_output", "Couldn't open file '%s' for appending: %s\n", fixed.c_str(), std::strerror(e));
  return 0;
}

int file_write(const syslog_message *m) {
  // Lower numbers are more severe: at the default 5, severity 5 is written and 6 is dropped.
  if (m->text_len == 0 || m->severity > g_level) return 0;
  if (g_fd < 0) {
    warn_print("file_output", "file_write before we are initialized!\n");
    return 0;
  }
  quilld::write_line(g_fd, m->text, m->text_len);
  return 0;
}

}  // namespace

output_driver file_output = {"file_output", file_init, file_deinit, file_write};
