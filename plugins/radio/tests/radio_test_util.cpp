#include "radio_test_util.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include "paramdb.h"
#include "plugin.h"

namespace radio_test {

// Other bytes, newlines included, are copied as they are: a"b$ becomes "a\"b\$".
std::string quote(const std::string &text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '`' || c == '"' || c == '\\' || c == '$') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

int run_plugin(const harness::StagedRoot &root, const std::string &config) {
  const std::string module = harness::built("radio.so");
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return 99;
  }
  if (pid == 0) {
    // Must be set before the module is loaded and run, since it resolves the root once per
    // process.
    setenv("DEVICE_ROOT", root.path().c_str(), 1);
    void *handle = dlopen(module.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) _exit(99);
    auto get = reinterpret_cast<const plugin_record *(*)()>(dlsym(handle, "get_plugin"));
    if (get == nullptr) _exit(99);
    const plugin_record *record = get();
    cfg_ctx *cfg = cfg_create_ctx(config.data(), static_cast<unsigned>(config.size()));
    if (record == nullptr || cfg == nullptr) _exit(99);
    plugin_context ctx{cfg};
    if (record->init(&ctx) != 0) _exit(98);
    int rc = record->run(&ctx);
    cfg_destroy_ctx(cfg);
#ifdef __SANITIZE_ADDRESS__
    // The child ends with _exit, past the leak check at exit: check here.
    if (__lsan_do_recoverable_leak_check() != 0) _exit(96);
#endif
    // Unloading waits until after the leak check, so that memory held by the module's static data
    // still counts as reachable.
    dlclose(handle);
    // _exit does not flush stdio, so buffered messages would be lost without this.
    fflush(nullptr);
    // An exit code cannot carry -1, so it travels as 1 and the parent turns it back. Any other
    // result, say 2, leaves as 97 and reaches the caller as 99.
    _exit(rc == 0 ? 0 : rc == -1 ? 1 : 97);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return 99;
  switch (WEXITSTATUS(status)) {
    case 0: return 0;
    case 1: return -1;
    default: return 99;
  }
}

namespace {

// The part of a block after its command, for a label.
std::string block_tail(const std::string &label) {
  // Begins with the newline that ends the command, so $? is that command's own status.
  return "\n\tif [ $? -eq 0 ]; then\n\t\t$debug \"'" + label + "' done.\"\n\telse\n\t\t$debug \"'" + label +
         "' failed.\"\n\tfi\n";
}

// Reads the blocks of one function body from pos; stops at "\ttrue\n}\n".
bool parse_body(const std::string &text, size_t &pos, std::vector<Block> &out) {
  static const std::string open = "\t$debug \"Run once '";
  static const std::string end = "\ttrue\n}\n";
  while (true) {
    if (text.compare(pos, end.size(), end) == 0) {
      pos += end.size();
      return true;
    }
    if (text.compare(pos, open.size(), open) != 0) {
      ADD_FAILURE() << "no block at offset " << pos << ": " << text.substr(pos, 80);
      return false;
    }
    pos += open.size();
    size_t label_end = text.find("'\"\n\t$debug ", pos);
    if (label_end == std::string::npos) {
      ADD_FAILURE() << "no trace line at offset " << pos;
      return false;
    }
    std::string label = text.substr(pos, label_end - pos);
    // 11 is the length of the separator just found, from the closing apostrophe to the blank after
    // $debug.
    pos = label_end + 11;
    size_t tail = text.find(block_tail(label), pos);
    if (tail == std::string::npos) {
      ADD_FAILURE() << "block '" << label << "' has no status check";
      return false;
    }
    // Between: the quoted trace of the command, a newline and a tab, then
    // the command itself; the trace must be the command's own quoting.
    std::string middle = text.substr(pos, tail - pos);
    bool found = false;
    // A command may itself contain a newline and a tab, so each such place is tried until the text
    // before it is the quoted form of the text after it. For the command ls, the middle is "ls",
    // newline, tab, ls, and the first split fits.
    for (size_t split = middle.find("\n\t"); split != std::string::npos; split = middle.find("\n\t", split + 1)) {
      std::string command = middle.substr(split + 2);
      if (quote(command) == middle.substr(0, split)) {
        out.emplace_back(label, command);
        found = true;
        break;
      }
    }
    if (!found) {
      ADD_FAILURE() << "block '" << label << "': the trace is not the quoted command: " << middle;
      return false;
    }
    pos = tail + block_tail(label).size();
  }
}

}  // namespace

Script parse_script(const std::string &text) {
  Script s;
  size_t pos = 0;
  static const std::string start = "plugin_start() {\n", stop = "plugin_stop() {\n";
  if (text.compare(0, start.size(), start) != 0) {
    ADD_FAILURE() << "script does not begin with plugin_start: " << text.substr(0, 80);
    return s;
  }
  pos = start.size();
  if (!parse_body(text, pos, s.start)) return s;
  if (text.compare(pos, stop.size(), stop) != 0) {
    ADD_FAILURE() << "no plugin_stop at offset " << pos;
    return s;
  }
  pos += stop.size();
  if (!parse_body(text, pos, s.stop)) return s;
  if (pos != text.size()) {
    ADD_FAILURE() << "text after plugin_stop: " << text.substr(pos, 80);
    return s;
  }
  // Reached only when both functions were read and no text is left over; an early return may leave
  // some blocks in the lists.
  s.well_formed = true;
  return s;
}

void add_radio_standins(const harness::StagedRoot &root, const std::vector<std::string> &devices) {
  for (const char *cmd : {"wlanconfig", "iwconfig", "iwpriv", "ifconfig", "chanplan"})
    root.add_standin(std::string("/sbin/") + cmd);
  std::filesystem::create_directories(root / "/proc/sys/dev");
  for (const auto &dev : devices) std::filesystem::create_directories(root / ("/proc/sys/dev/" + dev));
}

// Mounting takes root, and run_script starts dash by this same path.
bool can_run_script() { return geteuid() == 0 && access("/usr/bin/dash", X_OK) == 0; }

harness::RunResult run_script(const harness::StagedRoot &root) {
  // Exit codes 90 and 91 tell which bind mount failed. The daemon functions do nothing, so no
  // daemon is started through them.
  static const char wrapper[] =
      "R=$1\n"
      "mount --bind \"$R/sbin\" /sbin || exit 90\n"
      "mount --bind \"$R/proc/sys/dev\" /proc/sys/dev || exit 91\n"
      "PATH=/sbin:/usr/bin:/bin\n"
      "debug=echo\n"
      "start_daemon() { :; }\n"
      "stop_daemon() { :; }\n"
      ". \"$R/etc/sysinit/radio.conf\"\n"
      "plugin_start\n"
      "plugin_stop\n";
  harness::RunOptions opts;
  opts.root = &root;
  opts.cwd = root.path();
  // Private propagation keeps the mounts from reaching the machine's own namespace. After -c and
  // the script, "radio-boot" becomes $0 and the root's path $1.
  return harness::run({"/usr/bin/unshare", "--mount", "--propagation", "private", "/usr/bin/dash", "-c", wrapper,
                       "radio-boot", root.path()},
                      opts);
}

}  // namespace radio_test
