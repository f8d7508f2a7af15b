// Radio-link readers and the peer listing (see radio_link.h).
#include "radio_link.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/paths.h"
#include "stdio_file.h"

namespace {

constexpr const char *kRemoteStats = "/proc/net/madwifi/ath0/vx_remote_stats";
constexpr const char *kPeerDir = "/tmp/ptp";
constexpr const char *kPeerListing = "/tmp/ptp/peer.ifconfig";
constexpr const char *kPeerExec = "/sbin/peerexec";

// Narrows the view without copying, so the result points into the caller's text. The cast to
// unsigned char is needed because isspace is undefined for negative char values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Which field of one side a label names.
uint32_t *counter(link_side &side, std::string_view label, bool local) {
  // Duplicates and drops carry the same label for both ends; the acknowledgement and time-out
  // labels below depend on the side.
  if (label == "rx dup") return &side.rx_dup;
  if (label == "rx drop") return &side.rx_drop;
  if (local) {
    if (label == "tx ack" || label == "tx acked") return &side.tx_ack;
    if (label == "tx timeout") return &side.tx_timeout;
  } else {
    // "tx acked" fills rx_ack here but tx_ack on the local side, so the label alone does not
    // decide the field.
    if (label == "rx ack" || label == "tx acked") return &side.rx_ack;
    if (label == "rx timeout") return &side.rx_timeout;
  }
  return nullptr;
}

// Stores one value in the field its label names, cut to that field's width; a label that matches
// nothing, the empty one included, is ignored.
void store(link_side &side, std::string_view label, long long value, bool local) {
  if (label == "rssi") {
    side.rssi = static_cast<uint8_t>(value);
  } else if (label == "noise") {
    side.noise = static_cast<int8_t>(value);
  } else if (label == "tx power") {
    side.tx_power = static_cast<uint16_t>(value);
  } else if (uint32_t *field = counter(side, label, local); field != nullptr) {
    *field = static_cast<uint32_t>(value);
  }
}

// One line (without its line end): local name in columns 1-14, the two
// numbers from column 16, the remote name from column 38. A short line holds
// only what it reaches: no numbers, skipped; no remote name, empty.
bool split_line(std::string_view line, remote_stat_line *out) {
  // The numbers start at column 16, index 15, so a line of 15 characters or fewer cannot hold
  // them.
  if (line.size() < 10 || line.size() <= 15) return false;
  // Copies columns 16 to 37 only. The copy gives sscanf a terminated string and keeps it from
  // reading digits of the remote name as part of a number.
  std::string numbers(line.substr(15, 22));
  long long local_value = 0, remote_value = 0;
  if (std::sscanf(numbers.c_str(), " %lld %lld", &local_value, &remote_value) != 2) return false;
  std::string_view local_name = trim(line.substr(0, 14));
  std::string_view remote_name = line.size() > 37 ? trim(line.substr(37)) : std::string_view();
  std::snprintf(out->local_name, sizeof out->local_name, "%.*s", static_cast<int>(local_name.size()), local_name.data());
  std::snprintf(out->remote_name, sizeof out->remote_name, "%.*s", static_cast<int>(remote_name.size()), remote_name.data());
  out->local_value = local_value;
  out->remote_value = remote_value;
  return true;
}

// The callback behind both parse_remote_link_stats and read_remote_link_stats; user must point to
// a remote_link_stats. One line can update both ends, each by its own label and value.
void store_line(const remote_stat_line *line, void *user) {
  auto *record = static_cast<remote_link_stats *>(user);
  store(record->local, line->local_name, line->local_value, true);
  store(record->remote, line->remote_name, line->remote_value, false);
}

// Reads in chunks until end of file, since files under /proc usually report no useful size. The
// size test bounds the text to about 1 MiB.
std::string read_all(FILE *fp) {
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, fp)) > 0 && text.size() < (1u << 20)) text.append(chunk, n);
  return text;
}

}  // namespace

extern "C" {

int read_int_file(const char *path, int *out) {
  read_file_owner f(platform::path(path));
  if (f.fp == nullptr) return -1;
  int value = 0;
  // The number goes through a local variable, so a failed parse leaves the caller's value
  // untouched.
  if (std::fscanf(f.fp, "%d", &value) != 1) return -1;
  *out = value;
  return 0;
}

int read_vx_settings(struct vx_settings *record) {
  *record = vx_settings{};
  // Each reader returns 0 or -1, so OR-ing the results remembers a failure while the remaining
  // entries are still read.
  int rc = 0;
  rc |= read_int_file("/proc/sys/dev/wifi0/vx_datarate", &record->datarate);
  rc |= read_int_file("/proc/sys/dev/wifi0/vx_ackrate", &record->ackrate);
  rc |= read_int_file("/proc/sys/dev/wifi0/vx_txqlenmax", &record->txqlenmax);
  rc |= read_int_file("/proc/sys/dev/wifi0/ffmaxlen", &record->ffmaxlen);
  rc |= read_int_file("/proc/sys/dev/wifi0/vx_maxaggregation", &record->maxaggregation);
  return rc == 0 ? 0 : -1;
}

void walk_remote_stats(const char *text, size_t length, remote_stat_fn fn, void *user) {
  std::string_view rest(text, length);
  int number = 0;
  // One record is reused for all lines, so fn must copy whatever it wants to keep after it
  // returns.
  remote_stat_line parsed;
  auto one = [&](std::string_view line) {
    // The first two pieces are headings and are never parsed. The counter advances for every
    // piece, empty or malformed ones too.
    if (number++ >= 2 && split_line(line, &parsed)) fn(&parsed, user);
  };
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Lines hold at most 127 characters; the rest of a longer one is a line
    // of its own, as a reader with a 128-byte buffer sees it.
    while (line.size() > 127) {
      // A line of 300 characters is handed on as pieces of 127, 127 and 46, each counted and
      // parsed from its own column 1.
      one(line.substr(0, 127));
      line.remove_prefix(127);
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    one(line);
  }
}

int read_remote_stat_lines(remote_stat_fn fn, void *user) {
  read_file_owner f(platform::path(kRemoteStats));
  if (f.fp == nullptr) return -1;
  std::string text = read_all(f.fp);
  walk_remote_stats(text.data(), text.size(), fn, user);
  return 0;
}

void parse_remote_link_stats(const char *text, size_t length, struct remote_link_stats *record) {
  *record = remote_link_stats{};
  walk_remote_stats(text, length, store_line, record);
}

int read_remote_link_stats(struct remote_link_stats *record) {
  *record = remote_link_stats{};
  return read_remote_stat_lines(store_line, record);
}

// Opening the file is not enough: an empty file also means the link is down.
bool vx_link_up(void) {
  read_file_owner f(platform::path(kRemoteStats));
  if (f.fp == nullptr) return false;
  char line[128];
  return std::fgets(line, sizeof line, f.fp) != nullptr;
}

int parse_inet_addr(FILE *file, char *buffer, size_t size) {
  if (size < 16) return -1;
  char line[4096];
  if (std::fgets(line, sizeof line, file) == nullptr) return -1;
  char address[16];
  // The leading space in the format skips the indentation, and %15s stops at the next white space,
  // leaving room for the terminator in the 16 bytes.
  if (std::sscanf(line, " inet addr:%15s", address) != 1) return -1;
  std::snprintf(buffer, size, "%s", address);
  return 0;
}

// Looks for an interface heading, then lets parse_inet_addr consume the line after it, where the
// address is expected. A br1 heading ends the search whether or not it yields an address.
int read_peer_ip_from(FILE *file, char *buffer, size_t size) {
  if (size < 16) return -1;
  char br0[16] = "", br1[16] = "";
  bool have0 = false, have1 = false;
  char line[4096];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (std::strncmp(line, "br0", 3) == 0) {
      // A later heading that also starts with br0 but has no address must not discard one already
      // found; parse_inet_addr leaves br0 unchanged on failure.
      have0 = parse_inet_addr(file, br0, sizeof br0) == 0 || have0;
    } else if (std::strncmp(line, "br1", 3) == 0) {
      have1 = parse_inet_addr(file, br1, sizeof br1) == 0;
      break;
    }
  }
  const char *result = have1 ? br1 : have0 ? br0 : nullptr;
  if (result == nullptr) return -1;
  std::snprintf(buffer, size, "%s", result);
  return 0;
}

int read_peer_ip(char *buffer, size_t size) {
  if (size < 16) return -1;
  read_file_owner f(platform::path(kPeerListing));
  if (f.fp == nullptr) return -1;
  return read_peer_ip_from(f.fp, buffer, size);
}

int refresh_peer_ifconfig(void) {
  const std::string dir = platform::path(kPeerDir);
  // EEXIST is accepted because another process may create the directory between the two calls.
  if (::access(dir.c_str(), R_OK) != 0 && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  const std::string listing = platform::path(kPeerListing);
  const std::string command = platform::path(kPeerExec);
  // The temporary file sits beside the listing because rename replaces a file atomically only
  // within one file system.
  std::string pattern = listing + ".XXXXXX";

  // Three processes follow: a short-lived first child, the worker that publishes the listing, and
  // the fetch that runs the command.
  pid_t first = ::fork();
  if (first < 0) return -1;
  if (first == 0) {
    // The worker runs detached from the caller: the first child ends at once,
    // its child is reparented and leaves nothing for the caller to reap.
    pid_t worker = ::fork();
    // The exit status tells the caller only whether the worker was started; a later failure of the
    // fetch is not reported.
    if (worker != 0) ::_exit(worker < 0 ? 1 : 0);
    int empty[2];
    // With its write end closed, the pipe gives end of file at once, so the command cannot wait
    // for input.
    if (::pipe(empty) != 0) ::_exit(1);
    ::close(empty[1]);
    int tmp = ::mkstemp(pattern.data());
    if (tmp < 0) ::_exit(1);
    ::fchmod(tmp, 0644);
    if (::dup2(empty[0], 0) < 0 || ::dup2(tmp, 1) < 0) ::_exit(1);
    ::close_range(3, ~0U, 0);  // none of the caller's lines, sockets or pipes
    // The worker cannot exec the command itself, since it must outlive it to check the result and
    // then rename or remove the temporary file.
    pid_t fetch = ::fork();
    if (fetch == 0) {
      ::execl(command.c_str(), command.c_str(), "ifconfig", static_cast<char *>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    // Only a normal exit with status 0 counts; a signal, or the 127 of a failed exec, leaves the
    // previous listing in place.
    bool ok = fetch > 0 && ::waitpid(fetch, &status, 0) == fetch && WIFEXITED(status) &&
              WEXITSTATUS(status) == 0;
    ::close(1);
    if (ok && ::rename(pattern.c_str(), listing.c_str()) == 0) ::_exit(0);
    ::unlink(pattern.c_str());
    ::_exit(1);
  }
  int status = 0;
  // A signal may interrupt the wait; without the retry the first child would stay unreaped and its
  // status unknown.
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

}  // extern "C"
