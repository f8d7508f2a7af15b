// The discovery protocol: the 4-byte request, the info answer (eth0's MAC and
// address, the firmware version line) and the heartbeat answer (the file the
// remote-management daemon tolvd writes, compressed when large).
#include "beacond.h"

#include "platform/paths.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <zlib.h>

namespace {

// Larger than the 4-byte request on purpose: a datagram of 5 to 64 bytes arrives whole and is
// reported with its real size. A longer one is truncated, which receive_request turns into a
// failure.
constexpr size_t kRequestBuffer = 64;
// 16 fixed bytes plus a 128-byte line buffer. fgets stores at most 127 characters, so the longest
// answer is 16 + 127 = 143 bytes.
constexpr size_t kInfoReply = 144;
// The 7-byte heartbeat header plus kPayloadLimit: 7 + 1300. Change the two together.
constexpr size_t kHeartbeatReply = 1307;
constexpr size_t kPayloadLimit = 1300;
constexpr size_t kHeartbeatLimit = 8192;
constexpr const char *kTolvdPid = "/var/run/tolvd.pid";
constexpr const char *kHeartbeatFile = "/tmp/last-heartbeat";

// Writes the most significant byte first whatever the host's byte order: 300 becomes 00 00 01 2c.
void put_be32(unsigned char *p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

long long monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Per-sender allowance: a token bucket of kBurst answers refilled at kRate
// answers a second, in a fixed table; the sender seen longest ago gives way
// to a new one.
constexpr int kSenders = 256;
constexpr double kBurst = 8;
constexpr double kRate = 4;
// The address is kept in host byte order. A logged_ms of -1 means that no warning has been logged
// for this sender yet.
struct sender_slot {
  uint32_t address = 0;
  bool used = false;
  double tokens = 0;
  long long seen_ms = 0;
  long long logged_ms = -1;
};
sender_slot g_senders[kSenders];

long g_last_signal_ms = -1;

// Reads the pid maximum of this machine; a safe default when unreadable.
long pid_max() {
  FILE *f = std::fopen("/proc/sys/kernel/pid_max", "r");
  long max = 32768;
  if (f != nullptr) {
    if (std::fscanf(f, "%ld", &max) != 1) max = 32768;
    std::fclose(f);
  }
  return max;
}

// True when the kernel names the process "tolvd".
bool is_tolvd(long pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/comm", pid);
  FILE *f = std::fopen(path, "r");
  if (f == nullptr) return false;
  char comm[32] = "";
  bool ok = std::fgets(comm, sizeof comm, f) != nullptr && std::strcmp(comm, "tolvd\n") == 0;
  std::fclose(f);
  return ok;
}

}  // namespace

// The entry 255 ends the table and has no handler. handle_request stops there before calling it,
// so a new command must go above it.
const command_entry kCommandTable[] = {
    {0, send_info_response},
    {1, send_heartbeat_response},
    {255, nullptr},
};

void reset_sender_table() {
  for (auto &s : g_senders) s = sender_slot{};
  g_last_signal_ms = -1;
}

// Finds or creates the sender's slot, refills it for the time since its last request and takes one
// token. Nine requests in the same millisecond from a new sender give eight answers and one
// refusal, since a slot starts with kBurst tokens.
bool sender_allowed(uint32_t address, long long now_ms) {
  sender_slot *slot = nullptr, *oldest = &g_senders[0];
  for (auto &s : g_senders) {
    if (s.used && s.address == address) {
      slot = &s;
      break;
    }
    // A free slot wins over a used one, and among used slots the smallest seen_ms wins. The scan
    // goes on after a free slot is found because the sender's own slot may still follow.
    if (!s.used || (oldest->used && s.seen_ms < oldest->seen_ms)) oldest = &s;
  }
  if (slot == nullptr) {
    slot = oldest;
    *slot = sender_slot{address, true, kBurst, now_ms, -1};
  } else {
    // At 4 tokens a second, 250 ms bring back one token. The cap at kBurst keeps a long silence
    // from saving up more than eight.
    double refill = static_cast<double>(now_ms - slot->seen_ms) * kRate / 1000.0;
    if (refill > 0) slot->tokens = std::min(kBurst, slot->tokens + refill);
    // Updated for refused requests too; otherwise the next call would credit the same interval
    // twice.
    slot->seen_ms = now_ms;
  }
  if (slot->tokens >= 1) {
    slot->tokens -= 1;
    return true;
  }
  // One warning a minute for a sender, so a flood of requests does not become a flood of log
  // lines.
  if (slot->logged_ms < 0 || now_ms - slot->logged_ms >= 60000) {
    char text[INET_ADDRSTRLEN];
    in_addr a{htonl(address)};
    inet_ntop(AF_INET, &a, text, sizeof text);
    syslog(LOG_WARNING, "Too many requests from %s, dropping\n", text);
    slot->logged_ms = now_ms;
  }
  return false;
}

// Accepts one decimal number with blanks around it and returns 0 for anything else, including a
// sign, trailing text or an empty file.
long parse_tolvd_pid(const char *text, long max) {
  const char *p = text;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p < '0' || *p > '9') return 0;
  long pid = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    pid = pid * 10 + (*p - '0');
    // Checked after each digit, so the value stops growing long before it could overflow: with max
    // 32768, "4294967295" is refused at 42949.
    if (pid > max) return 0;
  }
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
  if (*p != '\0') return 0;
  // 0 would make kill signal the caller's whole process group, and 1 is init.
  return pid >= 2 ? pid : 0;
}

// Asks tolvd for a fresh heartbeat but does not wait for it. send_heartbeat_response then reads
// the file as it stands, so a failure here costs freshness and not the answer.
void request_latest_heartbeat() {
  std::string path = platform::path(kTolvdPid);
  long pid = 0;
  FILE *f = std::fopen(path.c_str(), "r");
  if (f != nullptr) {
    char text[32] = "";
    size_t n = std::fread(text, 1, sizeof text - 1, f);
    text[n] = '\0';
    std::fclose(f);
    pid = parse_tolvd_pid(text, pid_max());
  }
  if (pid == 0) {
    syslog(LOG_ERR, "[%s] Failed to read PID from '%s'\n", "request_latest_heartbeat", kTolvdPid);
    return;
  }
  // A stale file may name another process: only tolvd is signalled.
  if (!is_tolvd(pid)) {
    syslog(LOG_ERR, "[%s] Failed to read PID from '%s'\n", "request_latest_heartbeat", kTolvdPid);
    syslog(LOG_ERR, "[%s] process %ld is not tolvd\n", "request_latest_heartbeat", pid);
    return;
  }
  long long now = monotonic_ms();
  // Heartbeat requests from many senders share this limit of one signal a second.
  if (g_last_signal_ms >= 0 && now - g_last_signal_ms < 1000) return;
  g_last_signal_ms = static_cast<long>(now);
  ::kill(static_cast<pid_t>(pid), SIGUSR2);
}

// Returns the command byte, 0 to 255, or a negative code. A failed receive (n = -1) also ends in
// the size error, so buf is not read then. Bytes 1 and 3 are not checked.
int request_command(const unsigned char *buf, ssize_t n) {
  if (n != 4) return -1;
  if (buf[0] != 0) return -2;
  return buf[2];
}

int handle_request(responder_context *ctx) {
  if (ctx->current_socket < 0) {
    syslog(LOG_ERR, "Invalid socket: %d\n", ctx->current_socket);
    return -1;
  }
  unsigned char buf[kRequestBuffer];
  request_context req{};
  req.socket = ctx->current_socket;
  req.sender_length = sizeof req.sender;
  ssize_t n = receive_request(ctx->current_socket, buf, sizeof buf, &req.ifindex, &req.sender, &req.sender_length);
  // The allowance is charged before the request is examined, so malformed requests use it up too.
  // After a failed receive there may be no sender address to charge.
  if (n >= 0 && !sender_allowed(ntohl(req.sender.sin_addr.s_addr), monotonic_ms())) return -1;
  int command = request_command(buf, n);
  if (command == -1) {
    syslog(LOG_ERR, "Invalid request packet size: %d\n", static_cast<int>(n));
    return -1;
  }
  if (command == -2) {
    syslog(LOG_WARNING, "Unknown protocol version\n");
    return -1;
  }
  if (ctx->verbose) syslog(LOG_DEBUG, "Received request CMD=%d on iface %d\n", buf[2], req.ifindex);
  for (const command_entry *c = ctx->commands; c != nullptr && c->command != 255; ++c)
    if (c->command == buf[2]) return c->handler(ctx, &req);
  return -1;
}

// Layout: two zero bytes, the MAC at 2, the address at 8, the text length at 12 and the text at
// 16.
int send_info_response(responder_context *ctx, request_context *req) {
  unsigned char reply[kInfoReply] = {};
  reply[0] = 0;
  reply[1] = 0;
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) {
    syslog(LOG_ERR, "Failed to create socket: %s\n", std::strerror(errno));
    return -1;
  }
  set_cloexec(s);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "eth0", IFNAMSIZ - 1);
  // Without a MAC there is no answer at all, while a missing address below just leaves its four
  // bytes zero.
  if (::ioctl(s, SIOCGIFHWADDR, &ifr) != 0) {
    syslog(LOG_ERR, "Failed to get MAC of %s: %s\n", "eth0", std::strerror(errno));
    ::close(s);
    return -2;
  }
  std::memcpy(reply + 2, ifr.ifr_hwaddr.sa_data, 6);
  std::memset(&ifr, 0, sizeof ifr);
  std::strncpy(ifr.ifr_name, "eth0", IFNAMSIZ - 1);
  if (::ioctl(s, SIOCGIFADDR, &ifr) == 0) {
    sockaddr_in a;
    std::memcpy(&a, &ifr.ifr_addr, sizeof a);
    // s_addr is already in network byte order, so it is copied as it is.
    std::memcpy(reply + 8, &a.sin_addr.s_addr, 4);
  }
  ::close(s);
  uint32_t n = 0;
  FILE *f = std::fopen(platform::path("/usr/lib/version").c_str(), "r");
  if (f != nullptr) {
    char line[128];
    if (std::fgets(line, sizeof line, f) != nullptr) {
      n = static_cast<uint32_t>(std::strlen(line));
      // The line's newline is kept and counted in n.
      std::memcpy(reply + 16, line, n);
    }
    std::fclose(f);
  }
  put_be32(reply + 12, n);
  if (ctx->verbose) syslog(LOG_DEBUG, "Send response on iface %d\n", req->ifindex);
  send_response(req->socket, reply, 16 + n, req->ifindex, &req->sender, req->sender_length);
  return 0;
}

// Layout: 0, the command 1, a flag byte, the payload length at 3 and the payload at 7. Bit 0 of
// the flag byte says that the payload is zlib data.
int send_heartbeat_response(responder_context *ctx, request_context *req) {
  request_latest_heartbeat();
  unsigned char reply[kHeartbeatReply] = {};
  reply[0] = 0;
  reply[1] = 1;
  std::string path = platform::path(kHeartbeatFile);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    syslog(LOG_ERR, "Failed to open heartbeat file '%s'. Reason: %s\n", kHeartbeatFile, std::strerror(errno));
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    syslog(LOG_ERR, "Failed to stat heartbeat file '%s'. Reason: %s\n", kHeartbeatFile, std::strerror(errno));
    ::close(fd);
    return -2;
  }
  // Exactly 8192 bytes still pass. The size taken here also bounds the read loop, so a file that
  // grows meanwhile cannot overrun content.
  if (st.st_size > static_cast<off_t>(kHeartbeatLimit)) {
    syslog(LOG_ERR, "Uncompressed heartbeat to big to send in response\n");
    ::close(fd);
    return -3;
  }
  // Static to keep 8 KB off the stack; the function is therefore not reentrant, which suits the
  // single-threaded loop.
  static unsigned char content[kHeartbeatLimit];
  std::memset(content, 0, sizeof content);
  size_t got = 0;
  // The payload is what is read: the file may shrink while it is read.
  while (got < static_cast<size_t>(st.st_size)) {
    ssize_t r = ::read(fd, content + got, static_cast<size_t>(st.st_size) - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      syslog(LOG_ERR, "Failed to read hearbeat file '%s'. Reason: %s\n", kHeartbeatFile, std::strerror(errno));
      ::close(fd);
      return -4;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  size_t len;
  if (got <= kPayloadLimit) {
    std::memcpy(reply + 7, content, got);
    len = got;
  } else {
    // zlib's worst case for 8192 input bytes is 8207, so compress has room even for random
    // content. Raise this size along with kHeartbeatLimit.
    static unsigned char packed[8212];
    uLongf packed_len = sizeof packed;
    int zrc = compress(packed, &packed_len, content, got);
    if (zrc != Z_OK) {
      syslog(LOG_ERR, "Failed to compress heartbeat. zlib error code: %d\n", zrc);
      return -1;
    }
    if (packed_len > kPayloadLimit) {
      syslog(LOG_ERR, "Compressed heartbeat doesn't fit in packet\n");
      return -1;
    }
    std::memcpy(reply + 7, packed, packed_len);
    len = packed_len;
    reply[2] |= 1;
  }
  // The number of payload bytes sent, which for compressed data is the packed size and not the
  // file's.
  put_be32(reply + 3, static_cast<uint32_t>(len));
  if (ctx->verbose)
    syslog(LOG_DEBUG, "Send 'heartbeat_cmd' (cmd=%d) response on iface %d\n", 1, req->ifindex);
  send_response(req->socket, reply, 7 + len, req->ifindex, &req->sender, req->sender_length);
  return 0;
}
