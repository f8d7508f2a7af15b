// Output: in backup mode, while the configuration is still empty (early
// boot), every raw line with its prefix is kept in /tmp/syslog.backup, for
// the first run with a configuration to replay.
#include "quilld.h"

#include "logfile.h"
#include "platform/paths.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr long k_limit = 102400;

int g_fd = -1;
std::string g_path;

int backup_out_init(const config_entry *) {
  g_path = platform::path("/tmp/syslog.backup");
  mode_t old = ::umask(0111);
  g_fd = quilld::open_append(g_path.c_str());
  int e = errno;
  ::umask(old);
  if (g_fd < 0)
    warn_print("backup_output", "Couldn't open file '%s' for appending: %s\n", "/tmp/syslog.backup", std::strerror(e));
  return 0;
}

void backup_out_deinit() {
  if (g_fd >= 0) ::close(g_fd);
  g_fd = -1;
}

int backup_out_write(const syslog_message *m) {
  if (g_fd < 0 || m->text_len == 0) return 0;
  struct stat st;
  if (::stat(g_path.c_str(), &st) == 0 && st.st_size >= k_limit)
    truncate_keep_tail("backup_output", g_path.c_str(), k_limit);
  quilld::write_line(g_fd, m->raw, m->raw_len);
  return 0;
}

}  // namespace

output_driver backup_output = {"backup_output", backup_out_init, backup_out_deinit, backup_out_write};
