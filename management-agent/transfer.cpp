// One heartbeat cycle: the device keys reread, the document written and
// posted with libcurl from the agent's own stop-aware wait, the reply stored
// and parsed, and the files the server has now received removed.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent.h"
#include "daemon.h"
#include "jotter.h"
#include "platform/paths.h"

namespace {

std::string resolved(const char *fixed) { return platform::path(fixed); }

// Write callback of the transfer: it creates the temporary reply file when the first bytes arrive,
// so a transfer that delivers nothing leaves no file behind. mkstemp fills in the template inside
// name, and the filled name is kept for finish_reply_file. libcurl aborts the transfer when the
// return value differs from size * count, so only a complete write returns total.
size_t reply_write(char *bytes, size_t size, size_t count, void *user) {
  auto *ctx = static_cast<agent_context *>(user);
  size_t total = size * count;
  if (ctx->reply_fd < 0) {
    std::string name = resolved(QRUX_REPLY_TEMPLATE);
    int fd = mkstemp(name.data());
    if (fd < 0) {
      log_message(4, "cannot open '%s': %s\n", QRUX_REPLY_TEMPLATE, std::strerror(errno));
      return CURL_WRITEFUNC_ERROR;
    }
    ctx->reply_fd = fd;
    std::free(ctx->reply_name);
    ctx->reply_name = strdup(name.c_str());
    log_message(4, "filename: %s\n", ctx->reply_name != nullptr ? ctx->reply_name : "");
  }
  size_t done = 0;
  // write may take only part of the buffer. With 1000 bytes and a first write of 600, done is 600
  // and the next call gets the last 400.
  while (done < total) {
    ssize_t n = write(ctx->reply_fd, bytes + done, total - done);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      log_message(4, "nwrote == 0!?\n");
      continue;
    }
    if (n < 0) {
      log_message(4, "cannot write to '%s': %s\n", ctx->reply_name != nullptr ? ctx->reply_name : "",
                  std::strerror(errno));
      return CURL_WRITEFUNC_ERROR;
    }
    done += static_cast<size_t>(n);
    ctx->reply_bytes += static_cast<size_t>(n);
  }
  return total;
}

int debug_callback(CURL *, curl_infotype kind, char *bytes, size_t size, void *user) {
  auto *ctx = static_cast<agent_context *>(user);
  switch (kind) {
    case CURLINFO_TEXT:
      // libcurl's text has a length but no terminating NUL, hence the precision argument.
      log_message(4, "curl: %.*s", static_cast<int>(size), bytes);
      break;
    case CURLINFO_HEADER_IN:
    case CURLINFO_HEADER_OUT:
    case CURLINFO_DATA_IN:
    case CURLINFO_DATA_OUT:
      if (ctx->dump_request && ctx->dump_fd >= 0) {
        ssize_t n = write(ctx->dump_fd, bytes, size);
        if (n < 0 || static_cast<size_t>(n) != size) log_message_errno(1, "Truncated write ?\n");
      }
      break;
    default:
      break;
  }
  return 0;
}

// A total of 0 means the size is not known (yet), and dividing by it would crash. Otherwise the
// result is rounded down: 512 of 2048 bytes gives 51200 / 2048 = 25.
int percent(curl_off_t now, curl_off_t total) { return total != 0 ? static_cast<int>(now * 100 / total) : 0; }

int progress_callback(void *user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto *ctx = static_cast<agent_context *>(user);
  ctx->download_percent = percent(dlnow, dltotal);
  ctx->upload_percent = percent(ulnow, ultotal);
  log_message(4, "progress upload: %d%%, download: %d%%\n", ctx->upload_percent, ctx->download_percent);
  // Any non-zero value would, apart from libcurl's own continue code, make it abort the transfer.
  return 0;
}

// Needs a variable named ctx in the calling function and returns -1 from that function at the
// first option libcurl refuses.
#define SET(option, value)                                                    \
  do {                                                                        \
    if (curl_easy_setopt(ctx->curl, option, value) != CURLE_OK) return -1; \
  } while (0)

}  // namespace

int set_tls_verification(CURL *easy) {
  // The platform's CA certificates: a fixed device path, so the host profile
  // reads the staged root's bundle and never this machine's own.
  if (curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) != CURLE_OK) return -1;
  // The value 2 requires the certificate to match the host name in the URL; VERIFYPEER alone
  // checks only the chain.
  if (curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L) != CURLE_OK) return -1;
  // libcurl copies string options, so the temporary strings here and below may die at the end of
  // their statements.
  if (curl_easy_setopt(easy, CURLOPT_CAINFO, resolved(QRUX_CA_BUNDLE).c_str()) != CURLE_OK) return -1;
  if (curl_easy_setopt(easy, CURLOPT_CAPATH, resolved(QRUX_CA_PATH).c_str()) != CURLE_OK) return -1;
  return 0;
}

// Prepares the reused easy handle for one request. The reset drops every option of the previous
// request but keeps live connections, so everything needed is set again here, and callers set
// their own options, such as the POST body, afterwards.
int setup_request(agent_context *ctx) {
  curl_easy_reset(ctx->curl);
  SET(CURLOPT_URL, ctx->heartbeat_url != nullptr ? ctx->heartbeat_url : "");
  SET(CURLOPT_PROTOCOLS_STR, "http,https");
  // Makes a status of 400 or above a failed transfer, which check_transfer_result then reports
  // through the result code.
  SET(CURLOPT_FAILONERROR, 1L);
  SET(CURLOPT_VERBOSE, ctx->verbose ? 1L : 0L);
  SET(CURLOPT_NOPROGRESS, 0L);
  SET(CURLOPT_XFERINFOFUNCTION, progress_callback);
  SET(CURLOPT_XFERINFODATA, ctx);
  SET(CURLOPT_HEADER, 0L);
  SET(CURLOPT_TIMEOUT, static_cast<long>(ctx->connection_timeout));
  if (set_tls_verification(ctx->curl) != 0) return -1;
  SET(CURLOPT_CONNECTTIMEOUT, static_cast<long>(ctx->connect_timeout));
  // With header data set and no header callback, libcurl hands the response headers to the write
  // callback, so they reach reply_write as well as the body.
  SET(CURLOPT_HEADERDATA, ctx);
  SET(CURLOPT_WRITEDATA, ctx);
  SET(CURLOPT_WRITEFUNCTION, reply_write);
  SET(CURLOPT_NOSIGNAL, 0L);
  SET(CURLOPT_USERAGENT, QRUX_USER_AGENT);
  if (ctx->verbose || ctx->dump_request) {
    SET(CURLOPT_DEBUGFUNCTION, debug_callback);
    SET(CURLOPT_DEBUGDATA, ctx);
  }
  // A non-persistent agent opens a new connection for each request and closes it afterwards; a
  // persistent one may reuse the last.
  long fresh = ctx->persistent ? 0L : 1L;
  SET(CURLOPT_FORBID_REUSE, fresh);
  SET(CURLOPT_FRESH_CONNECT, fresh);
  if (ctx->dump_request) {
    if (ctx->dump_fd >= 0) close(ctx->dump_fd);
    ctx->dump_fd = open(resolved(QRUX_REQUEST_DUMP).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (ctx->dump_fd < 0) log_message_errno(4, "Cannot create '/tmp/qrux/request' file.\n");
  }
  // finish_reply_file normally clears both the descriptor and the name. Leftovers are dropped
  // here, because reply_write would otherwise append to the old file.
  if (ctx->reply_fd >= 0) {
    log_message(4, "WARN: filename is still open ?!\n");
    close(ctx->reply_fd);
    ctx->reply_fd = -1;
  }
  if (ctx->reply_name != nullptr) {
    log_message(4, "WARN: filename is still open ?!\n");
    std::free(ctx->reply_name);
    ctx->reply_name = nullptr;
  }
  ctx->reply_bytes = 0;
  return 0;
}

// Succeeds only when the multi handle reports this easy handle as done, without error and with a
// status from 200 to 399. A transfer abandoned by drive_transfer has no such message and ends at
// the last log line.
int check_transfer_result(CURLM *multi, CURL *easy) {
  int left = 0;
  CURLMsg *msg;
  while ((msg = curl_multi_info_read(multi, &left)) != nullptr) {
    if (msg->msg != CURLMSG_DONE || msg->easy_handle != easy) continue;
    if (msg->data.result != CURLE_OK) {
      log_message(1, "HTTP/1.x request failed, error: '%s'\n", curl_easy_strerror(msg->data.result));
      return -1;
    }
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200 || code > 399) {
      log_message(1, "HTTP response: %ld, something else then 2xx/3xx.\n", code);
      return -1;
    }
    return 0;
  }
  log_message(1, "Request did not finish.\n");
  return -1;
}

// Gives the temporary reply its fixed name, after closing it. It does so for failed transfers too;
// perform_request then removes the file.
void finish_reply_file(agent_context *ctx) {
  if (ctx->reply_fd >= 0) {
    close(ctx->reply_fd);
    ctx->reply_fd = -1;
  }
  if (ctx->reply_name != nullptr) {
    rename(ctx->reply_name, resolved(QRUX_REPLY_FILE).c_str());
    std::free(ctx->reply_name);
    ctx->reply_name = nullptr;
  }
}

// Drives a transfer on the multi handle from the agent's stop-aware wait,
// serving the announcement socket meanwhile. false when it was abandoned
// for a stop or a failed wait.
static bool drive_transfer(agent_context *ctx, bool fail_on_select_error) {
  int running = 0;
  while (curl_multi_perform(ctx->multi, &running) == CURLM_CALL_MULTI_PERFORM) {
  }
  while (running > 0) {
    if (quit_requested()) return false;
    fd_set r, w, e;
    FD_ZERO(&r);
    FD_ZERO(&w);
    FD_ZERO(&e);
    struct timeval now;
    gettimeofday(&now, nullptr);
    // The sleep is the shortest of the time to the next heartbeat and libcurl's timer. With 3000
    // ms to the heartbeat and a timer at 200 ms, it waits 200. A heartbeat already due gives 500
    // instead of 0, which avoids a busy loop while the transfer runs.
    long wait = ms_until_heartbeat(ctx, &now);
    if (wait == 0) wait = 500;
    long curl_wait = -1;
    // Wake for libcurl's own timers too (name resolution, connect limit).
    if (curl_multi_timeout(ctx->multi, &curl_wait) == CURLM_OK && curl_wait >= 0 && curl_wait < wait) wait = curl_wait;
    int maxfd = -1;
    // maxfd stays -1 when libcurl has no socket to watch, making nfds 0 before the announcement
    // socket is added.
    curl_multi_fdset(ctx->multi, &r, &w, &e, &maxfd);
    int nfds = maxfd + 1;
    add_multicast_socket(ctx, &r, &nfds);
    int n = agent_select(nfds, &r, &w, &e, wait);
    if (n < 0 && errno != EINTR && fail_on_select_error) {
      log_message_errno(1, "select(2) failed !\n");
      return false;
    }
    // After a failed select the sets hold nothing usable, so the socket is left alone. An
    // interrupted wait comes round to the quit check again.
    if (n >= 0) read_multicast_socket(ctx, &r);
    while (curl_multi_perform(ctx->multi, &running) == CURLM_CALL_MULTI_PERFORM) {
    }
  }
  return true;
}

// The result of drive_transfer can be ignored, since check_transfer_result fails for an unfinished
// transfer. That check must come before the handle is removed, which discards its pending
// messages.
int perform_request(agent_context *ctx) {
  if (ctx == nullptr || ctx->curl == nullptr || ctx->multi == nullptr) return -1;
  curl_multi_add_handle(ctx->multi, ctx->curl);
  drive_transfer(ctx, false);
  if (ctx->dump_request && ctx->dump_fd >= 0) {
    close(ctx->dump_fd);
    ctx->dump_fd = -1;
  }
  int rc = check_transfer_result(ctx->multi, ctx->curl);
  curl_multi_remove_handle(ctx->multi, ctx->curl);
  finish_reply_file(ctx);
  if (rc != 0) {
    unlink(resolved(QRUX_REPLY_FILE).c_str());
    return -1;
  }
  return 0;
}

// Posts the file straight from a read-only mapping. The else-if chain stops at the first failure,
// and all paths share the cleanup below. An empty file fails at mmap, which refuses a length of 0.
// setup_request must precede the POST options because its reset would clear them.
int post_file(agent_context *ctx, const char *path) {
  std::string p = resolved(path);
  int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    log_message(1, "Failed file %s opening\n", path);
    return -1;
  }
  int rc = -1;
  struct stat st;
  void *map = MAP_FAILED;
  if (fstat(fd, &st) != 0) {
    log_message(1, "Failed stat on '%s'\n", path);
  } else if ((map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0)) == MAP_FAILED) {
    log_message(1, "Failed file %s mapping\n", path);
  } else if (setup_request(ctx) != 0) {
    log_message(1, "Failed post initialization\n");
  } else if (curl_easy_setopt(ctx->curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(st.st_size)) !=
                 CURLE_OK ||
             curl_easy_setopt(ctx->curl, CURLOPT_POSTFIELDS, map) != CURLE_OK || perform_request(ctx) != 0) {
    log_message(1, "Failed HTTP POST operation\n");
  } else {
    rc = 0;
  }
  if (map != MAP_FAILED) {
    // The body must not outlive its mapping inside the reused easy handle.
    curl_easy_setopt(ctx->curl, CURLOPT_POSTFIELDS, static_cast<char *>(nullptr));
    munmap(map, static_cast<size_t>(st.st_size));
  }
  close(fd);
  return rc;
}

// Runs the steps in order and gives up at the first failure. The alarm and task files are deleted
// only after a successful post, so a failed cycle leaves them for a later one.
int heartbeat_cycle(agent_context *ctx) {
  if (ctx == nullptr || ctx->curl == nullptr) {
    log_message(1, "Invalid arguments given.\n");
    return -1;
  }
  reload_device_keys(ctx);
  std::string tmp = resolved(QRUX_HEARTBEAT_TEMPLATE);
  if (write_heartbeat_xml(tmp.data(), ctx) != 0) {
    log_message(1, "Heartbeat XML generation has failed.\n");
    // A name that still holds XXXXXX was never turned into a real file, so there is nothing to
    // remove.
    if (tmp.find("XXXXXX") == std::string::npos) unlink(tmp.c_str());
    return -1;
  }
  // The rename puts the finished document in place in one step, so the fixed name never shows a
  // half-written one.
  rename(tmp.c_str(), resolved(QRUX_HEARTBEAT_FILE).c_str());
  if (post_file(ctx, QRUX_HEARTBEAT_FILE) != 0) {
    log_message(1, "Heartbeat file posting has failed.\n");
    return -1;
  }
  parse_heartbeat_reply(ctx, QRUX_REPLY_FILE);
  unlink(resolved(QRUX_ALARMS_FILE).c_str());
  unlink(resolved(QRUX_TASKS_FILE).c_str());
  unlink(resolved(QRUX_PERSISTENT_TASKS_FILE).c_str());
  return 0;
}

// Drives a download handle added to the agent's multi handle (the firmware
// download of the server's tasks). -1 when the wait failed or a stop came.
int drive_download(agent_context *ctx) { return drive_transfer(ctx, true) ? 0 : -1; }
