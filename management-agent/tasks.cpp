// The server's tasks: the configuration read and written through the
// configuration manager, firmware fetched and installed through the
// firmware updater, the reboot command and the troubleshoot archive, with
// the data moved as base64 text and one result line per task.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daemon.h"
#include "jobs.h"
#include "jotter.h"
#include "platform/paths.h"
#include "tasks.h"

namespace {

// Carries out one server task per run_task call, which picks a handler by job type; the handlers
// start external programs as child processes or fetch an image, and report through
// write_task_result. Data from the device goes from a temporary file through load_file into base64
// text kept in job->result; configuration data from the server takes the opposite way. The upgrade
// and reboot tasks write their ok line before starting the program and take it back when the
// program did not do its work. The file helpers resolve device paths themselves, while direct
// system calls and file names passed to a child need resolved() first.
constexpr const char *kFetchFile = "/tmp/qrux/qrux-config-fetch-tmp";
constexpr const char *kApplyFile = "/tmp/qrux/qrux-config-apply-tmp";
constexpr const char *kImageFile = "/tmp/flashup.bin";
constexpr const char *kTroubleshootFile = "/tmp/troubleshoot.tar";
constexpr const char *kTroubleshootScript = "/sbin/trouble.sh";

std::string resolved(const char *fixed) { return platform::path(fixed); }

// The executable a command name stands for: a path is a device path (resolved
// under the staged root in the host profile); a bare name is searched in PATH
// the same way.
std::string command_path(const char *name) {
  if (std::strchr(name, '/') != nullptr) return resolved(name);
  // execv does no PATH search of its own, so it is done here. An unset or empty PATH falls back to
  // four standard directories.
  const char *env = std::getenv("PATH");
  std::string path = env != nullptr && *env != '\0' ? env : "/bin:/usr/bin:/sbin:/usr/sbin";
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t colon = path.find(':', pos);
    if (colon == std::string::npos) colon = path.size();
    std::string dir = path.substr(pos, colon - pos);
    pos = colon + 1;
    if (dir.empty()) continue;
    std::string candidate = resolved((dir + "/" + name).c_str());
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

// Turns a wait status into success: only a normal exit with code 0 counts. A program that could
// not be executed also ends up here, because run_helper's child then exits with 255.
bool helper_succeeded(const char *label, int status) {
  if (WIFEXITED(status)) {
    log_message(4, "%s helper exit code: %d\n", label, WEXITSTATUS(status));
    return WEXITSTATUS(status) == 0;
  }
  if (WIFSIGNALED(status)) log_message(4, "%s helper terminated due to signal: %d\n", label, WTERMSIG(status));
  return false;
}

long file_size(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// A URL as it may be logged: without user and password.
std::string loggable_url(const char *url) {
  std::string u = url != nullptr ? url : "";
  size_t scheme = u.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t end = u.find_first_of("/?#", start);
  size_t at = u.rfind('@', end == std::string::npos ? u.size() : end);
  if (at != std::string::npos && at >= start) u.erase(start, at + 1 - start);
  return u;
}

void result_line(job_record *job, bool ok, const char *text, const char *file) {
  write_task_result(job->id, ok ? 1 : 0, job->type_name, text, file);
}

// Takes an ok line written before a command back out of the persistent
// result file (the command came back: it did not do its work) and records
// the failure instead.
void revoke_ok_line(job_record *job, long size_before) {
  std::string path = resolved(QRUX_PERSISTENT_TASKS_FILE);
  // This removes just the ok line only while that line is the last thing in the file: with 120
  // bytes before and 200 after, cutting at 120 keeps the earlier results. The failure line is
  // written even if the cut fails.
  if (size_before >= 0 && truncate(path.c_str(), size_before) != 0) log_message_errno(1, "Cannot truncate '%s'\n", path.c_str());
  result_line(job, false, "", QRUX_PERSISTENT_TASKS_FILE);
}

// --- the download of a firmware image ----------------------------------------

struct download_target {
  std::string path;
  FILE *stream;
};

size_t download_write(char *bytes, size_t size, size_t count, void *user) {
  auto *t = static_cast<download_target *>(user);
  // The file is opened with the first bytes received, so a transfer that fails before any data
  // leaves no file behind. Returning CURL_WRITEFUNC_ERROR makes libcurl abort the transfer.
  if (t->stream == nullptr) {
    t->stream = std::fopen(t->path.c_str(), "wb");
    if (t->stream == nullptr) return CURL_WRITEFUNC_ERROR;
  }
  return std::fwrite(bytes, size, count, t->stream) == count ? size * count : CURL_WRITEFUNC_ERROR;
}

bool download(agent_context *ctx, const char *url) {
  CURL *easy = curl_easy_init();
  if (easy == nullptr) return false;
  download_target target{resolved(kImageFile), nullptr};
  // The chain stops at the first option that is refused, and the transfer is then not started, so
  // none runs without the protocol limit or the TLS settings.
  bool ok = curl_easy_setopt(easy, CURLOPT_URL, url) == CURLE_OK &&
            // The URL is the server's: only the two protocols it may mean.
            curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, download_write) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, &target) == CURLE_OK && set_tls_verification(easy) == 0 &&
            // A download that stalls ends after the connection time limit
            // without data.
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                             static_cast<long>(ctx->connection_timeout > 0 ? ctx->connection_timeout : 60)) == CURLE_OK &&
            curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(ctx->connect_timeout)) == CURLE_OK;
  if (ok) {
    // libcurl keeps a pointer to target, which lives in this stack frame, so the handle has to
    // leave the multi handle before the function returns.
    curl_multi_add_handle(ctx->multi, easy);
    int driven = drive_download(ctx);
    // Closed before download() returns, so that the buffered tail of the image is written out
    // before the program started by check_image reads it.
    if (target.stream != nullptr) std::fclose(target.stream);
    target.stream = nullptr;
    // Asked while the handle is still attached, since libcurl discards the pending completion
    // message of a removed handle. The call comes first in the condition and so runs even when
    // driven reports a failure.
    ok = check_transfer_result(ctx->multi, easy) == 0 && driven == 0;
    curl_multi_remove_handle(ctx->multi, easy);
  }
  if (target.stream != nullptr) std::fclose(target.stream);
  curl_easy_cleanup(easy);
  return ok;
}

// --- the six tasks ----------------------------------------------------------------

void config_upload(agent_context *ctx, job_record *job) {
  log_message(4, "Perform task. id=%s, type=%s\n", job->id, job->type_name);
  bool ok = false;
  if (capture_config(ctx->path_tessera, kFetchFile) != 0) {
    log_message(1, "Tessera -r has failed\n");
  } else {
    size_t length = 0;
    char *text = load_file(kFetchFile, &length);
    if (text == nullptr) {
      log_message(1, "Failed config file loading\n");
    } else {
      job->result = base64_encode_buffer(text, length);
      if (job->result == nullptr) {
        log_message(1, "Failed config conversion to base64\n");
      } else {
        ok = true;
      }
      std::free(text);
    }
  }
  // Reached on success and failure alike, so the captured configuration does not stay behind; the
  // encoded copy lives on in job->result.
  unlink(resolved(kFetchFile).c_str());
  if (write_task_result(job->id, ok ? 1 : 0, job->type_name, ok ? job->result : "Failed configuration read from flash",
                        QRUX_TASKS_FILE) != 0)
    log_message(1, "Failed writing config xml to file\n");
}

void config_download(agent_context *ctx, job_record *job) {
  unsigned char *bytes = nullptr;
  size_t length = 0;
  bool ran = false, ok = false;
  if (job->data != nullptr && job->data_length > 0 && base64_decode(job->data, job->data_length, &bytes, &length) == 0) {
    if (write_buffer_to_file(kApplyFile, bytes, length) != 0) {
      log_message(1, "Failed writing to file %s\n", kApplyFile);
    } else {
      std::string file = resolved(kApplyFile);
      const char *argv[] = {ctx->path_tessera, "-o", file.c_str(), nullptr};
      int status = 0;
      // Separates a failed store from data that never got as far as the helper. Only the former is
      // logged as such below, while the server gets the same text for both.
      ran = true;
      if (run_helper(argv, &status) != 0) {
        log_message(2, "configuration saving helper failed to execute.\n");
      } else {
        ok = helper_succeeded("configuration saving", status);
      }
    }
  }
  std::free(bytes);
  if (ran && !ok) log_message(1, "Failed storing of configuration\n");
  unlink(resolved(kApplyFile).c_str());
  result_line(job, ok, ok ? "" : "Failed configuration write to flash", QRUX_TASKS_FILE);
}

// 0: valid, 1: invalid, -1: the check could not be started.
int check_image(agent_context *ctx, const char *not_started) {
  // The image is not named in the arguments, so the updater has to find it by itself. An updater
  // that cannot be executed counts as 1, not -1, because the fork worked and the child exited with
  // 255.
  const char *argv[] = {ctx->path_flashup, "-c", nullptr};
  int status = 0;
  if (run_helper(argv, &status) != 0) {
    log_message(1, "%s", not_started);
    return -1;
  }
  return helper_succeeded("FW check", status) ? 0 : 1;
}

void firmware_download(agent_context *ctx, job_record *job) {
  // The image of an earlier task has to go first: download_write creates the file only when data
  // arrives, so after an empty answer the old image would still be there to be checked and
  // reported as uploaded.
  unlink(resolved(kImageFile).c_str());
  const char *url = job->data != nullptr && job->data[0] != '\0' ? job->data : nullptr;
  if (url != nullptr) {
    if (!download(ctx, url)) {
      log_message(1, "Failed file download HTTP operation\n");
    } else if (check_image(ctx, "firmware check helper failed to execute.\n") == 0) {
      result_line(job, true, "Uploaded", QRUX_TASKS_FILE);
      return;
    } else {
      log_message(1, "Firmware is corrupted or invalid\n");
      unlink(resolved(kImageFile).c_str());
      result_line(job, false, "Firmware is corrupted or invalid", QRUX_TASKS_FILE);
      return;
    }
  }
  log_message(1, "Failed firmware downloading. url = %s\n", loggable_url(url).c_str());
  unlink(resolved(kImageFile).c_str());
  result_line(job, false, "Failed firmware downloading", QRUX_TASKS_FILE);
}

void firmware_upgrade(agent_context *ctx, job_record *job) {
  // The check is repeated because the upgrade is a task of its own, and nothing here ties it to a
  // successful download. A check that could not be started also stops the upgrade.
  if (check_image(ctx, "firmware check helper failed to execute.\n") != 0) {
    log_message(2, "oops out firmware is invalid, backing off from upgrade\r\n");
    result_line(job, false, "Invalid firmware", QRUX_PERSISTENT_TASKS_FILE);
    return;
  }
  // The size must be taken before the ok line is written, as it is the point revoke_ok_line cuts
  // back to. A file that does not exist yet counts as 0 bytes.
  long before = file_size(resolved(QRUX_PERSISTENT_TASKS_FILE));
  if (before < 0) before = 0;
  result_line(job, true, "", QRUX_PERSISTENT_TASKS_FILE);
  const char *argv[] = {ctx->path_flashup, "-m", nullptr};
  int status = 0;
  if (run_helper(argv, &status) != 0) log_message(2, "firmware check helpper failed to execute.\n");
  // A working install reboots the device and never comes back here: the
  // updater returned, so nothing was installed.
  revoke_ok_line(job, before);
}

void reboot_device(agent_context *ctx, job_record *job) {
  long before = file_size(resolved(QRUX_PERSISTENT_TASKS_FILE));
  if (before < 0) before = 0;
  result_line(job, true, "", QRUX_PERSISTENT_TASKS_FILE);
  log_message(4, "QRUX server did request reboot.\n");
  const char *argv[] = {ctx->path_reboot, nullptr};
  int status = 0;
  if (run_helper(argv, &status) == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    // The system is going down: no further work, no processor time, until
    // it ends the agent.
    while (!quit_requested()) agent_select(0, nullptr, nullptr, nullptr, 3600L * 1000);
    return;
  }
  log_message(1, "reboot has failed.\n");
  revoke_ok_line(job, before);
}

void troubleshoot_upload(agent_context *, job_record *job) {
  const char *argv[] = {kTroubleshootScript, nullptr};
  int status = 0;
  bool ok = false;
  bool composed = false;
  if (run_helper(argv, &status) != 0) {
    log_message(2, "Troubleshoot script helper failed to execute.\n");
  } else {
    composed = helper_succeeded("Troubleshoot file composing", status);
  }
  if (!composed) {
    log_message(1, "Failed troubleshoot file composing\n");
  } else {
    size_t length = 0;
    char *data = load_file(kTroubleshootFile, &length);
    if (data == nullptr) {
      log_message(1, "Failed read troubleshoot file \n");
    } else {
      job->result = base64_encode_buffer(data, length);
      if (job->result == nullptr) {
        log_message(1, "Failed troubleshoot file conversion to base64\n");
      } else {
        ok = true;
      }
      std::free(data);
    }
  }
  unlink(resolved(kTroubleshootFile).c_str());
  result_line(job, ok, ok ? job->result : "Failed troubleshoot file reading from device", QRUX_TASKS_FILE);
}

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet: 'A' gives 0, 'a' 26 and '0' 52. The padding character gives -1 like
// any noise, so the decoder has to test for it separately.
int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// --- helpers -------------------------------------------------------------------------

int run_helper(const char *const *argv, int *status) {
  if (argv == nullptr || argv[0] == nullptr) return -1;
  std::string program = command_path(argv[0]);
  pid_t pid = fork();
  if (pid < 0) {
    log_message_errno(1, "Cannot execute '%s'\n", argv[0]);
    return -1;
  }
  if (pid == 0) {
    log_message(4, "executing '%s', pid: %d\n", argv[0], static_cast<int>(getpid()));
    // execv returns only on failure. The parent then still gets 0 from this function and finds 255
    // in the status, so callers have to examine both the return value and the status.
    execv(program.c_str(), const_cast<char *const *>(argv));
    log_message_errno(0, "cannot execute '%s'\n", argv[0]);
    _exit(255);
  }
  int st = 0;
  pid_t w;
  // A signal handled by the agent can interrupt the wait; without the retry the child would be
  // reported as failed while still running.
  while ((w = waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
  }
  if (w != pid) return -1;
  if (status != nullptr) *status = st;
  return 0;
}

int capture_config(const char *manager, const char *file) {
  std::string path = resolved(file);
  // O_CLOEXEC keeps this descriptor out of the started program; the dup2 onto 1 in the child makes
  // a copy without that flag, which survives as standard output. O_TRUNC drops what an earlier run
  // left, and the mode applies only when the file is created.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    log_message_errno(1, "Cannot create temporary file %s.\n", file);
    return -1;
  }
  std::string program = command_path(manager);
  pid_t pid = fork();
  if (pid < 0) {
    log_message_errno(1, "cannot't fork.\n");
    close(fd);
    return -1;
  }
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    if (in < 0 || dup2(in, 0) < 0) _exit(255);
    if (dup2(fd, 1) < 0) _exit(255);
    execl(program.c_str(), manager, "-r", static_cast<char *>(nullptr));
    log_message_errno(1, "Cannot execute '%s'\n", manager);
    _exit(253);
  }
  close(fd);
  int st = 0;
  pid_t w;
  while ((w = waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
  }
  if (w != pid) return -1;
  log_message(4, "'%s' exit status: %d\n", manager, WIFEXITED(st) ? WEXITSTATUS(st) : -1);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 0 : -1;
}

char *load_file(const char *path, size_t *length) {
  std::string p = resolved(path);
  int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    log_message(1, "Failed file %s opening\n", path);
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    log_message(1, "Failed stat on '%s'\n", path);
    close(fd);
    return nullptr;
  }
  size_t size = static_cast<size_t>(st.st_size);
  // mmap refuses a length of 0, so an empty file goes straight to the failure branch, and munmap
  // below is reached only with a real mapping. The mapping stays valid after the descriptor is
  // closed.
  void *map = size > 0 ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
  close(fd);
  if (map == MAP_FAILED) {
    log_message(1, "Failed file %s maping\n", path);
    return nullptr;
  }
  char *copy = static_cast<char *>(std::malloc(size + 1));
  if (copy == nullptr) {
    log_message(1, "Failed memory allocation\n");
  } else {
    std::memcpy(copy, map, size);
    copy[size] = '\0';
    if (length != nullptr) *length = size;
  }
  munmap(map, size);
  return copy;
}

int write_buffer_to_file(const char *path, const void *bytes, size_t length) {
  if (path == nullptr || bytes == nullptr) return -1;
  std::string p = resolved(path);
  FILE *f = std::fopen(p.c_str(), "w");
  if (f == nullptr) {
    log_message(1, "Failed file %s opening\n", path);
    return -1;
  }
  bool ok = std::fwrite(bytes, 1, length, f) == length;
  // fwrite may only have filled the buffer, and a full disk can show up first at fclose, so its
  // result counts too. A failed write can leave a partial file, which the caller has to remove.
  if (std::fclose(f) != 0) ok = false;
  return ok ? 0 : -1;
}

size_t base64_encode(const void *bytes, size_t length, char *out) {
  const auto *in = static_cast<const unsigned char *>(bytes);
  size_t o = 0;
  for (size_t i = 0; i < length; i += 3) {
    // The single byte 'f' (0x66) gives v = 0x660000, whose first two sextets are 25 and 32, "Zg";
    // the two positions past the input become padding, "Zg==".
    uint32_t v = static_cast<uint32_t>(in[i]) << 16;
    if (i + 1 < length) v |= static_cast<uint32_t>(in[i + 1]) << 8;
    if (i + 2 < length) v |= in[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = i + 1 < length ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = i + 2 < length ? kAlphabet[v & 63] : '=';
  }
  out[o] = '\0';
  return o;
}

char *base64_encode_buffer(const void *bytes, size_t length) {
  // Four bytes need (4 + 2) / 3 * 4 + 1 = 9: two groups and the terminating zero. Empty input
  // gives an empty text, not null.
  char *out = static_cast<char *>(std::malloc((length + 2) / 3 * 4 + 1));
  if (out == nullptr || (base64_encode(bytes, length, out) == 0 && length > 0)) {
    log_message(1, "Failed encoding to base64 \n");
    std::free(out);
    return nullptr;
  }
  return out;
}

int base64_decode(const char *text, size_t length, unsigned char **out, size_t *out_length) {
  // Whole groups yield at most three quarters of the length, so this is enough: 8 characters give
  // up to 6 bytes, and 8 * 4 / 5 is 6.
  size_t capacity = length * 4 / 5;  // floor(0.8 x length)
  auto *buf = static_cast<unsigned char *>(std::calloc(capacity > 0 ? capacity : 1, 1));
  if (buf == nullptr) {
    log_message(1, "Failed memory allocation\n");
    return -1;
  }
  size_t used = 0;
  uint32_t group = 0;
  // pads counts over the whole text and exposes a letter after padding, even in a later group;
  // group_pads counts within the current group and decides how many bytes it yields.
  int in_group = 0, pads = 0, group_pads = 0;
  bool failed = false;
  for (size_t i = 0; i < length && !failed; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    int v = sextet(c);
    if (v < 0 && c != '=') continue;  // line breaks, blanks and the like
    if (c == '=') {
      if (++pads > 3) failed = true;
      ++group_pads;
      v = 0;
    } else if (pads > 0) {
      failed = true;  // an alphabet character after padding
    }
    if (failed) break;
    group = group << 6 | static_cast<uint32_t>(v);
    if (++in_group < 4) continue;
    // Three paddings still yield one byte: in "Z===" the value 25 shifted left by 18 leaves 100,
    // 'd', in the top byte.
    size_t n = group_pads == 0 ? 3 : group_pads == 1 ? 2 : 1;
    if (used + n > capacity) {
      failed = true;
      break;
    }
    unsigned char bytes[3] = {static_cast<unsigned char>(group >> 16), static_cast<unsigned char>(group >> 8),
                              static_cast<unsigned char>(group)};
    std::memcpy(buf + used, bytes, n);
    used += n;
    group = 0;
    in_group = 0;
    group_pads = 0;
  }
  // in_group is not 0 when the text stopped inside a group, as with "Zm9vY". On failure the
  // caller's out parameters stay untouched.
  if (failed || in_group != 0) {
    log_message(1, "Failed decoding from base64\n");
    std::free(buf);
    return -1;
  }
  *out = buf;
  *out_length = used;
  return 0;
}

int run_task(agent_context *ctx, job_record *job) {
  // A return of 0 says that a handler ran, not that the task succeeded; that is in the result
  // line. An unknown type gets -1 and no result line from here.
  switch (job->type) {
    case TASK_CONFIG_UPLOAD: config_upload(ctx, job); break;
    case TASK_CONFIG_DOWNLOAD: config_download(ctx, job); break;
    case TASK_FIRMWARE_UPGRADE: firmware_upgrade(ctx, job); break;
    case TASK_FIRMWARE_DOWNLOAD: firmware_download(ctx, job); break;
    case TASK_REBOOT: reboot_device(ctx, job); break;
    case TASK_TROUBLESHOOT_UPLOAD: troubleshoot_upload(ctx, job); break;
    default: return -1;
  }
  return 0;
}
