// E-mail alerts: one line per trigger with the e-mail source, collected in
// /tmp/.klaxd_big_mail under the device's header, and handed to mailsend
// once the configured wait has passed.
#include "klaxd.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "jotter.h"
#include "platform/paths.h"

namespace {

// ctime_r ends its text with a newline. It is cut here so that each alert stays one line, which
// the trimming in append_mail_text relies on.
std::string now_text() {
  time_t now = time(nullptr);
  char buf[64] = {};
  if (ctime_r(&now, buf) == nullptr) return {};
  std::string s(buf);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Formats in two passes: the first measures on a copy, since a va_list is spent once vsnprintf has
// read it, and the second writes into a string of that length. A format error gives an empty
// string.
__attribute__((format(printf, 1, 2))) std::string format(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  va_end(ap);
  return out;
}

// A short write continues from where it stopped. After false, part of the text may already be in
// the file.
bool write_all(int fd, const std::string &text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// The collecting file's content, never through a symbolic link; false when
// it is missing or cannot be read.
bool read_mail_file(const std::string &path, std::string *out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

// Rewrites the collecting file (header and the newest lines that fit) by a
// new file of the same directory renamed over it.
void rewrite_mail_file(const std::string &path, const std::string &content) {
  // rename replaces its target in one step only within a file system, hence the temporary name
  // next to the path.
  std::string temp = path + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return;
  bool ok = write_all(fd, content);
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) ::unlink(temp.c_str());
}

// Appends the round's lines to the collecting file, with the header first
// when the file is new. The file is root's alone: created 0600, and a
// symbolic link at its path is never followed.
void append_mail_text(alert_context *ctx, const std::string &path) {
  bool fresh = true;
  // O_EXCL makes the creation itself the test for a new file. A symbolic link also gives EEXIST
  // here, and the second open then refuses it through O_NOFOLLOW.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    fresh = false;
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) {
    log_message_errno(1, "Cannot open '%s'\n", BIG_MAIL_FILE);
    return;
  }
  struct stat st;
  off_t size = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  std::string header = fresh ? std::string(ctx->mail_header) : std::string();
  // A sum equal to the bound still fits: 1,048,000 bytes on file and 576 new ones make 1,048,576
  // and are appended, while 577 new ones lead to trimming.
  if (static_cast<size_t>(size) + header.size() + ctx->mail_text.size() <= BIG_MAIL_MAX) {
    write_all(fd, header + ctx->mail_text);
    ::close(fd);
    return;
  }
  ::close(fd);
  // Over the bound: the oldest lines after the header make room.
  std::string content;
  if (!read_mail_file(path, &content)) return;
  std::string head = ctx->mail_header;
  // A file begun under different header text counts as plain lines throughout, so its old header
  // is the first thing to be cut.
  if (content.compare(0, head.size(), head) != 0) head.clear();
  std::string lines = content.substr(head.size()) + ctx->mail_text;
  size_t room = BIG_MAIL_MAX > head.size() ? BIG_MAIL_MAX - head.size() : 0;
  size_t cut = 0;
  // Cuts whole lines. With "aaa\nbb\nc\n" (9 bytes) and room for 5, cut moves to 4 and "bb\nc\n"
  // stays. A rest without a newline is dropped entirely, which also ends the loop.
  while (lines.size() - cut > room) {
    size_t nl = lines.find('\n', cut);
    cut = nl == std::string::npos ? lines.size() : nl + 1;
  }
  log_message(2, "Mail file '%s' over %d bytes, oldest lines dropped\n", BIG_MAIL_FILE, BIG_MAIL_MAX);
  rewrite_mail_file(path, head + lines.substr(cut));
}

}  // namespace

// Writes at the current terminator, so successive calls build up one text. What does not fit is
// cut, and a full buffer ignores further calls.
void append_header_line(struct alert_context *ctx, const char *fmt, ...) {
  size_t used = strnlen(ctx->mail_header, sizeof ctx->mail_header);
  if (used + 1 >= sizeof ctx->mail_header) return;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(ctx->mail_header + used, sizeof ctx->mail_header - used, fmt, ap);
  va_end(ap);
}

// The result also serves for matching: append_mail_text and flush_mail recognise the header in the
// collecting file by comparing it byte for byte, so a file begun under an earlier text no longer
// matches.
void build_mail_header(struct alert_context *ctx) {
  auto text = [](const char *t) { return t != nullptr ? t : ""; };
  ctx->mail_header[0] = '\0';
  append_header_line(ctx, "Device Information:\n-------------------\n");
  append_header_line(ctx, "Device Name: \t<%s>\n", text(ctx->device_name));
  if (ctx->product_id != nullptr) append_header_line(ctx, "Product ID: \t<%s>\n", ctx->product_id);
  append_header_line(ctx, "IP Address: \t<%s>\n", text(ctx->ip_text));
  append_header_line(ctx, "MAC Address:\t<%s>\n", text(ctx->mac_text));
  append_header_line(ctx, "-------------------\n");
}

// Only collects: the line goes to ctx->mail_text, which flush_mail later writes to the file. For
// KIND_RSSI with value 15 and threshold 20 it says that 15 is below the threshold of 20. A kind
// without a case adds nothing.
void add_mail_line(struct alert_context *ctx, const struct trigger_record *t) {
  const std::string when = now_text();
  const char *w = when.c_str();
  const long long v = t->value, th = t->threshold;
  const char *location = ctx->location != nullptr ? ctx->location : "";
  std::string line;
  switch (t->kind) {
    case KIND_ETHERSTATUS:
      line = v == 1 ? format("<%s> Ethernet link up.\n", w) : format("<%s> Ethernet link down.\n", w);
      break;
    case KIND_RADIOSTATUS:
      line = v == 1 ? format("<%s> Peer %s connected.\n", w, t->peermac)
                    : format("<%s> Peer %s disconnected.\n", w, t->peermac);
      break;
    case KIND_RSSI:
      line = format("<%s> Current RSSI value %lld is below monitored threshold of %lld.\n", w, v, th);
      break;
    case KIND_NOISE:
      line = format("<%s> Radio noise value %lld exceeds monitored threshold of %lld.\n", w, v, th);
      break;
    case KIND_RXDROP:
      line = format("<%s> %lld dropped received packets per second rate exceeds monitored threshold of %lld.\n", w,
                    v, th);
      break;
    case KIND_TXRETRY:
      line = format("<%s> %lld transmission retries per second rate exceeds monitored threshold of %lld.\n", w, v,
                    th);
      break;
    case KIND_RXDROP_PCT:
      line = format(
          "<%s> %lld%% of dropped received packets per second rate exceeds monitored threshold of %lld%%.\n", w, v,
          th);
      break;
    case KIND_TXRETRY_PCT:
      line = format("<%s> %lld%% of transmission retries per second rate exceeds monitored threshold of %lld%%.\n",
                    w, v, th);
      break;
    case KIND_REBOOT:
      // check_reboot_at_start sets the reason: 2 with the administrator marker, 1 without it. The
      // subject replaces the one run_round_work has set for this round.
      if (ctx->reboot_reason == 1) {
        std::snprintf(ctx->mail_subject, sizeof ctx->mail_subject, "Device rebooted unexpectedly [%s]", location);
        line = format("<%s> Device rebooted unexpectedly.\n", w);
      } else if (ctx->reboot_reason == 2) {
        std::snprintf(ctx->mail_subject, sizeof ctx->mail_subject, "Device rebooted by administrator [%s]",
                      location);
        line = format("<%s> Device rebooted by administrator.\n", w);
      }
      break;
    case KIND_FREQCHANGE:
      if (ctx->radio_mode != 2 || !ctx->peers_cur.empty())
        line = format("<%s> Radio frequency changed to %lld MHz\n", w, v);
      break;
    default: break;
  }
  ctx->mail_text += line;
}

// New lines are stored before the wait is checked, because run_round_work clears mail_text at the
// next round.
void flush_mail(struct alert_context *ctx) {
  std::string path = platform::path(BIG_MAIL_FILE);
  if (!ctx->mail_text.empty()) append_mail_text(ctx, path);
  int64_t now = klaxd_monotonic();
  // A last_mail of 0 means no mail was tried yet, so the first one goes at once. With last_mail
  // 1000 and mail_wait 300, time 1300 still waits and 1301 sends.
  if (ctx->last_mail != 0 && now - ctx->last_mail <= ctx->mail_wait) return;
  std::string content;
  // Without a file there is nothing to send, and last_mail stays as it was, so the next alert is
  // not delayed by this call.
  if (!read_mail_file(path, &content)) return;
  // The body: every line since the last mail, the file less its header.
  std::string head = ctx->mail_header;
  std::string body = content.compare(0, head.size(), head) == 0 ? content.substr(head.size()) : content;
  int code = run_mailsend(ctx, body);
  // Set after a failure too, so a failing mailsend is tried again only when the wait has passed
  // once more, not at every round.
  ctx->last_mail = now;
  if (code == 0) {
    ::unlink(path.c_str());
  } else {
    // Kept for the next mail, which carries these lines with its own.
    log_message(2, "Mail kept in '%s' for the next try\n", BIG_MAIL_FILE);
  }
}

int run_mailsend(struct alert_context *ctx, const std::string &body) {
  auto text = [](const char *t) { return std::string(t != nullptr ? t : ""); };
  // run_command hands these to execv without a shell, so blanks and quotes in the settings need no
  // escaping. A null setting becomes an empty argument, which keeps each option paired with its
  // value.
  std::vector<std::string> argv = {MAILSEND_COMMAND, "-d",    text(ctx->mail_domain),
                                   "-smtp",          text(ctx->smtp_host),
                                   "-p",             std::to_string(ctx->smtp_port).substr(0, 6),
                                   "+bc",            "+cc",
                                   "-f",             text(ctx->mail_from),
                                   "-to",            text(ctx->mail_to),
                                   "-sub",           ctx->mail_subject};
  // A wait longer than the interval can collect several rounds, so the file is attached. It must
  // exist until mailsend ends, which holds because run_command waits and flush_mail unlinks
  // afterwards.
  if (ctx->mail_wait > ctx->interval || body.size() > MAIL_ARGUMENT_MAX) {
    argv.emplace_back("-m");
    argv.emplace_back(BIG_MAIL_FILE ",text/plain,i");
  } else {
    argv.emplace_back("-M");
    argv.push_back(body);
  }
  int pid = 0;
  int code = run_command(argv, "mailsend", &pid);
  if (code != 0) log_message(1, "mailsend (pid = %d) failed, exit code [%d]\n", pid, code);
  return code;
}
