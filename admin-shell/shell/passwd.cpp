// passwd and set: the two commands that hand a configuration file to the
// configuration manager. Both work on a file of their own made with mkstemp
// (mode 0600: it holds every password hash), removed on every path.
#include "shell.h"

#include "jotter.h"
#include "paramdb.h"
#include "platform/paths.h"

#include <crypt.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <termios.h>
#include <unistd.h>

namespace {

void passwd_help() {
  std::puts(
      "passwd: changes administrator password.\n\nUsage: passwd <administrator name>\n\n"
      "  <administrator name> - optional adminitrator name for which password needs\n"
      "                         to be changed. If omitted - will try to extract the\n"
      "                         current administrator name from the environment.");
}

// The command line `prefix 'path' suffix`, the path quoted for the shell.
std::string with_path(const char *prefix, const char *path, const char *suffix = "") {
  char *quoted = shell_quote_escape(path);
  std::string line = std::string(prefix) + (quoted != nullptr ? quoted : "''") + suffix;
  std::free(quoted);
  return line;
}

// Echo off while the answers are typed; back on when the guard ends.
class NoEcho {
 public:
  NoEcho() {
    valid_ = ::tcgetattr(0, &saved_) == 0;
    if (!valid_) return;
    termios t = saved_;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(0, TCSANOW, &t);
  }
  ~NoEcho() {
    if (valid_) ::tcsetattr(0, TCSANOW, &saved_);
  }

 private:
  bool valid_ = false;
  termios saved_{};
};

constexpr size_t k_answer = 256;  // at most 254 characters and the newline

// One answer without its newline: 0, or -1 at end of input or for an
// answer too long for the buffer (read to its end and refused).
int read_answer(const char *prompt, char *buf) {
  std::fputs(prompt, stdout);
  std::fflush(stdout);
  bool too_long = false;
  if (std::fgets(buf, static_cast<int>(k_answer - 1), stdin) == nullptr) {
    std::fputc('\n', stdout);
    return -1;
  }
  size_t len = std::strlen(buf);
  if (len > 0 && buf[len - 1] == '\n') {
    buf[--len] = '\0';
  } else {
    int ch = std::fgetc(stdin);
    if (ch == EOF) {
      // End of input after a partial answer: nothing was confirmed.
      std::fputc('\n', stdout);
      return -1;
    }
    if (ch != '\n') {
      // Longer than the buffer: read to the end of the line, which would
      // otherwise answer the next prompt, and refuse it.
      too_long = true;
      while ((ch = std::fgetc(stdin)) != EOF && ch != '\n') {
      }
    }
  }
  std::fputc('\n', stdout);
  if (too_long) {
    std::puts("Password too long.");
    return -1;
  }
  return 0;
}

bool crypt_ok(const char *h) { return h != nullptr && h[0] != '\0' && h[0] != '*'; }

}  // namespace

int make_temp_file(const char *stem, char *buf, size_t size) {
  std::string t = platform::path("/tmp/") + stem + ".XXXXXX";
  if (t.size() + 1 > size) return -1;
  std::memcpy(buf, t.c_str(), t.size() + 1);
  int fd = ::mkstemp(buf);  // mode 0600, a new file of our own
  if (fd < 0) {
    std::perror("mkstemp");
    return -1;
  }
  ::close(fd);
  return 0;
}

int set_admin_password(const char *file, const char *name, const char *old_password, const char *new_password) {
  cfg_ctx *ctx = cfg_create();
  if (ctx == nullptr) return -1;
  int result = -1;
  if (cfg_read_file(ctx, file) >= 0) {
    for (int n = 1;; ++n) {
      const char *user = cfg_get(ctx, "users.%d.name", n);
      const char *stored = cfg_get(ctx, "users.%d.password", n);
      if (user == nullptr || stored == nullptr) break;
      if (std::strcmp(user, name) != 0) continue;
      std::string stored_hash = stored;
      const char *check = crypt(old_password, stored_hash.c_str());
      if (!crypt_ok(check) || stored_hash != check) break;
      // A fresh MD5-crypt salt for every change.
      static const char alphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
      unsigned char random[8];
      if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) break;
      std::string salt = "$1$";
      for (unsigned char r : random) salt.push_back(alphabet[r % 64]);
      salt.push_back('$');
      const char *hash = crypt(new_password, salt.c_str());
      if (!crypt_ok(hash)) break;
      std::string key = "users." + std::to_string(n) + ".password";
      if (cfg_update(ctx, key.c_str(), hash) != 1) break;
      char *text = nullptr;
      uint32_t length = 0;
      if (cfg_dump(ctx, &text, &length) < 0) break;
      int fd = ::open(file, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        size_t done = 0;
        while (done < length) {
          ssize_t w = ::write(fd, text + done, length - done);
          if (w <= 0) break;
          done += static_cast<size_t>(w);
        }
        if (::close(fd) == 0 && done == length) result = 0;
      }
      std::free(text);
      break;
    }
  }
  cfg_destroy(ctx);
  return result;
}

int passwd_command(int argc, char **argv) {
  if (argc >= 3) {
    std::puts("Extra arguments.");
    passwd_help();
    return -1;
  }
  const char *name = argc == 2 ? argv[1] : std::getenv("USER");
  if (name == nullptr || *name == '\0') {
    std::puts("No <administrator name> in environment found. Please specify.");
    passwd_help();
    return -1;
  }
  std::printf("Changing password for administrator: %s\n", name);
  char old_pw[k_answer] = "", new_pw[k_answer] = "", confirm[k_answer] = "";
  int result = 0;
  {
    NoEcho quiet;
    if (read_answer("Enter old password:", old_pw) != 0 || read_answer("Enter new password:", new_pw) != 0 ||
        read_answer("Confirm new password:", confirm) != 0)
      result = -1;
  }
  if (result == 0 && std::strcmp(new_pw, confirm) != 0) {
    std::puts("Passwords do not match.");
    result = -1;
  }
  if (result == 0) {
    char path[4096];
    if (make_temp_file("cli.passwd", path, sizeof path) != 0) {
      result = -1;
    } else {
      result = run_shell_line(with_path("tessera -r > ", path).c_str());
      if (result != 0) {
        std::puts("Can't read device configuration.");
      } else if ((result = set_admin_password(path, name, old_pw, new_pw)) != 0) {
        std::puts("Can't update device configuration.");
      } else {
        result = run_shell_line(with_path("tessera -o ", path, " -e").c_str());
      }
      ::unlink(path);
    }
  }
  explicit_bzero(old_pw, sizeof old_pw);
  explicit_bzero(new_pw, sizeof new_pw);
  explicit_bzero(confirm, sizeof confirm);
  log_message(2, "Changing password for administrator: '%s' - %s\n", name, result == 0 ? "Sucess" : "Failed");
  return result;
}

int set_command(int, char **) {
  std::puts("Enter or paste device configuration below.");
  std::puts("Press CTRL-D when finished.");
  char path[4096];
  if (make_temp_file("cli.tessera", path, sizeof path) != 0) return -1;
  int r = run_shell_line(with_path("cat > ", path).c_str());
  if (r == 0) {
    r = run_shell_line(with_path("grep -q 'netconf.status.*=.*enabled' ", path).c_str());
    if (r != 0)
      std::puts("Configuration is invalid.");
    else
      r = run_shell_line(with_path("tessera -o ", path).c_str());
  }
  ::unlink(path);
  return r;
}
