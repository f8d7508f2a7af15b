// A staged root with the built programs installed (tessera on the simulated
// flash), a configuration with one administrator, and cli on a pty.
#pragma once

#include <harness/harness.h>
#include <harness/pty.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace cli_test {

extern const char *const k_old_password;
// The configuration the root boots with: admin's password is k_old_password.
std::string base_config();

class CliDevice {
 public:
  CliDevice();
  harness::StagedRoot root;
  std::string host(const std::string &fixed) const { return root / fixed; }
  std::map<std::string, std::string> env(bool with_user = true) const;
  // cli on a new pty, waiting for its first prompt.
  std::unique_ptr<harness::PtySession> start(int rows = 24, int cols = 80, bool with_user = true) const;
  // `tessera -r` on the root.
  std::string config() const;
  // Files in the root's /tmp whose names begin with stem.
  std::vector<std::string> temp_files(const std::string &stem) const;
};

// Sends a line and waits for the next prompt; the output in between.
std::string command(harness::PtySession &s, const std::string &line, int timeout_ms = 15000);
bool contains(const std::string &text, const std::string &part);
// argv as words of a shell command line, through the emulator in a cross build.
std::string shell_words(const std::vector<std::string> &argv);

// cli runs tessera through sh: in a cross build the target's tessera cannot
// be started that way (no emulator is registered with the kernel).
#define SKIP_WITHOUT_TESSERA_THROUGH_SH()                                                   \
  do {                                                                                      \
    if (harness::under_emulator()) GTEST_SKIP() << "cli's sh cannot start the target's tessera here"; \
  } while (0)

}  // namespace cli_test
