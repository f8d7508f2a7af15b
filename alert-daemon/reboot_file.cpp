// The reboot alert that survives a restart: the file in persistent storage
// that names the reboot alert in force, and the check at start that turns it
// into one reboot trigger after a boot.
#include "alert.h"
#include "reboot_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "jotter.h"
#include "platform/paths.h"

void (*reboot_write_hook)(int step) = nullptr;

namespace {

constexpr size_t kMaxText = REBOOT_TEXT_MAX;

// Any failure of stat counts as missing, not just an absent file.
bool exists(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void step(int n) {
  if (reboot_write_hook != nullptr) reboot_write_hook(n);
}

// The stored pair, or false when the file is missing or does not hold one.
bool read_pair(int32_t *id, int32_t *sources) {
  std::string path = platform::path(REBOOT_FILE);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // One byte more than the limit, so that an overlong file shows itself by filling the buffer and
  // is rejected instead of being parsed in a cut form.
  char text[kMaxText + 1];
  size_t n = 0;
  while (n < sizeof text) {
    ssize_t r = ::read(fd, text + n, sizeof text - n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    n += static_cast<size_t>(r);
  }
  ::close(fd);
  if (n > kMaxText) return false;
  return parse_reboot_text(text, n, id, sources) == 0;
}

// The new pair into a temporary file of the same directory, synced, then
// renamed over the file: a cut at any point leaves the old pair or the new.
void store_pair(int32_t id, int32_t sources) {
  std::string path = platform::path(REBOOT_FILE);
  std::string dir = path.substr(0, path.rfind('/'));
  std::string temp = path + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    log_message_errno(1, "Cannot create '%s' file.\n", REBOOT_FILE);
    return;
  }
  step(1);
  // Two numbers of at most 11 characters, a blank and the terminator need 24 bytes, as in
  // "-2147483648 -2147483648".
  char text[32];
  int len = std::snprintf(text, sizeof text, "%i %i", id, sources);
  bool ok = ::write(fd, text, static_cast<size_t>(len)) == len;
  step(2);
  // The data must be on storage before the rename, or a power cut could leave the final name on a
  // file without its content.
  ok = ok && ::fsync(fd) == 0;
  step(3);
  // close stands first so that it runs even when an earlier step failed.
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
  step(4);
  if (!ok) {
    log_message_errno(1, "Cannot create '%s' file.\n", REBOOT_FILE);
    ::unlink(temp.c_str());
    return;
  }
  // The rename is a change of the directory, which needs its own sync to last. A failure here is
  // ignored, since the new file is already in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  step(5);
}

void remove_fixed(const char *fixed) { ::unlink(platform::path(fixed).c_str()); }

}  // namespace

// An existing file is replaced only for an alert with the agent source; other alerts write it just
// when it is missing. An equal pair returns early, which spares the storage a write.
void write_reboot_file(const struct alert_record *alert) {
  std::string path = platform::path(REBOOT_FILE);
  if (exists(path) && !(alert->sources & SOURCE_AGENT)) return;
  int32_t id = 0, sources = 0;
  if (read_pair(&id, &sources) && id == alert->id_extern && sources == alert->sources) return;
  store_pair(alert->id_extern, alert->sources);
}

void remove_reboot_file(void) { remove_fixed(REBOOT_FILE); }

// The trigger is left untouched when no valid pair can be read.
int read_reboot_file(struct trigger_record *trigger) {
  int32_t id = 0, sources = 0;
  if (!read_pair(&id, &sources)) return -1;
  trigger->id = id;
  trigger->sources = sources;
  return 0;
}

// Has to run before the first round, which dispatches the trigger queued here. Returns 0 when the
// instant-change marker suppresses the reboot alert, -1 when the trigger cannot be built,
// otherwise 1.
int check_reboot_at_start(struct alert_context *ctx) {
  if (exists(platform::path(INSTANT_CHANGE_MARKER))) {
    remove_fixed(INSTANT_CHANGE_MARKER);
    remove_fixed(ADMIN_REBOOT_MARKER);
    return 0;
  }
  if (exists(platform::path(REBOOT_FILE))) {
    auto *t = static_cast<trigger_record *>(std::calloc(1, sizeof(trigger_record)));
    if (t == nullptr) return -1;
    std::strcpy(t->name, "reboot");
    t->kind = KIND_REBOOT;
    t->status = STATE_INACTIVE;
    t->timestamp = static_cast<int32_t>(time(nullptr));
    // A file that does not parse is removed, so that the next start does not fail on it again.
    if (read_reboot_file(t) != 0) {
      std::free(t);
      remove_reboot_file();
      log_message(1, "Failed reading reboot alarm file\n");
      return -1;
    }
    const alert_record *first_reboot = nullptr;
    for (list_node *n = ctx->alerts.next; n != &ctx->alerts; n = n->next) {
      const alert_record *a = list_entry(n, alert_record, link);
      if (a->kind != KIND_REBOOT) continue;
      if (first_reboot == nullptr) first_reboot = a;
      // Trap and mail bits are added from the alerts configured now, while the agent bit can come
      // only from the stored pair.
      if (a->sources & SOURCE_TRAP) t->sources |= SOURCE_TRAP;
      if (a->sources & SOURCE_MAIL) t->sources |= SOURCE_MAIL;
    }
    // From here the list owns the trigger, and dispatch_triggers frees it. Without a source it has
    // nowhere to go.
    if (t->sources != 0) {
      list_add_tail(&t->link, &ctx->triggers);
    } else {
      std::free(t);
    }
    if (first_reboot != nullptr) {
      write_reboot_file(first_reboot);
    } else {
      remove_reboot_file();
    }
  }
  // The marker must be tested before it is removed below; the removal keeps it from explaining a
  // later start as well.
  ctx->reboot_reason = exists(platform::path(ADMIN_REBOOT_MARKER)) ? 2 : 1;
  remove_fixed(INSTANT_CHANGE_MARKER);
  remove_fixed(ADMIN_REBOOT_MARKER);
  return 1;
}
