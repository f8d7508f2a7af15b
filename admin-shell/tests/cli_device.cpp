/*
 * Prepares a staged device root and drives the shell on it for the tests. The configuration is put
 * together first and handed to the root through the stage options, so it is in place before a
 * session starts. A session then gets an environment pointing into that root, and the helpers work
 * in steps of sending a line, waiting for the next prompt and taking the output. The stored
 * configuration and leftover temporary files are read from the root directly, without going
 * through the shell.
 */
#include "cli_device.h"

#include <crypt.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace cli_test {

const char *const k_old_password = "Old-Secret-1";

// Lines of the sample beginning with "users." are dropped, so the two accounts appended at the end
// are the only ones and are numbered 1 and 2 without a gap.
std::string base_config() {
  // The sample device (radio and network) with administrators of our own.
  std::string sample;
  std::vector<std::filesystem::path> parts;
  for (const auto &e : std::filesystem::directory_iterator(harness::source_dir() + "/scripts/samples/system.d"))
    parts.push_back(e.path());
  // directory_iterator promises no order; sorting gives the same text on every machine.
  std::sort(parts.begin(), parts.end());
  for (const auto &p : parts) {
    std::istringstream in(harness::read_file(p.string()));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("users.", 0) != 0) sample += line + "\n";
  }
  // The fixed salt makes the hash the same on every run. It is copied into a string at once
  // because the next crypt call may overwrite the returned buffer.
  std::string hash = crypt(k_old_password, "$1$abcdefgh$");
  return sample +
         "users.status=enabled\n"
         "users.1.status=enabled\n"
         "users.1.name=admin\n"
         "users.1.password=" + hash + "\n"
         "users.2.status=enabled\n"
         "users.2.name=guest\n"
         "users.2.password=" + std::string(crypt("guest-pw", "$1$zyxwvuts$")) + "\n";
}

namespace {
harness::StageOptions stage_options() {
  harness::StageOptions o;
  o.config = base_config();
  o.install = true;
  return o;
}
}  // namespace

CliDevice::CliDevice() : root(stage_options()) {}

std::map<std::string, std::string> CliDevice::env(bool with_user) const {
  std::map<std::string, std::string> e = {
      {"DEVICE_ROOT", root.path()},
      // The root's libraries, then those the test itself runs with (a cross
      // build's target libraries).
      {"LD_LIBRARY_PATH", root.path() + "/usr/lib" + (std::getenv("LD_LIBRARY_PATH") != nullptr
                                                          ? std::string(":") + std::getenv("LD_LIBRARY_PATH")
                                                          : std::string())},
      {"PATH", "/usr/bin:/bin"},
      {"TERM", "xterm"},
      {"HOME", root.path()},
  };
  if (with_user) e["USER"] = "admin";
  return e;
}

std::unique_ptr<harness::PtySession> CliDevice::start(int rows, int cols, bool with_user) const {
  auto s = std::make_unique<harness::PtySession>(std::vector<std::string>{harness::built("cli")}, env(with_user),
                                                 rows, cols);
  EXPECT_TRUE(s->wait_for("cli> ")) << s->output();
  // Discards the banner and first prompt, so the caller's next wait cannot match them.
  s->take();
  return s;
}

std::string CliDevice::config() const {
  harness::RunOptions o;
  o.root = &root;
  harness::RunResult r = harness::run({host("/sbin/tessera"), "-r"}, o);
  EXPECT_TRUE(r.exited && r.status == 0) << r.err;
  return r.out;
}

std::vector<std::string> CliDevice::temp_files(const std::string &stem) const {
  std::vector<std::string> out;
  // With an error code a root without /tmp gives an empty list instead of an exception.
  std::error_code ec;
  for (const auto &e : std::filesystem::directory_iterator(host("/tmp"), ec))
    if (e.path().filename().string().rfind(stem, 0) == 0) out.push_back(e.path().string());
  return out;
}

std::string command(harness::PtySession &s, const std::string &line, int timeout_ms) {
  // The carriage return is what the Enter key sends. The text returned starts with the echo of the
  // line and ends with the new prompt.
  s.send(line + "\r");
  EXPECT_TRUE(s.wait_for("cli> ", timeout_ms)) << "after " << line << ":\n" << s.output();
  return s.take();
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

std::string shell_words(const std::vector<std::string> &argv) {
  std::string out;
  for (const auto &w : harness::emulated(argv)) out += (out.empty() ? "'" : " '") + w + "'";
  return out;
}

}  // namespace cli_test
