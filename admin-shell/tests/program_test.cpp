// The built cli on a pseudo-terminal and in tmux: its commands, the outside
// programs they run, the password change through the installed tessera, and
// the terminal modes it leaves behind.
#include <gtest/gtest.h>

#include <crypt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "cli_device.h"

using cli_test::CliDevice;
using cli_test::command;
using cli_test::contains;

namespace {

// Lines end in \r\n because the terminal's output processing adds the carriage return. The set
// command is missing from the list since its help text is empty.
const char *k_help =
    "Available commands:\r\n"
    "  credprobe  - Test authentication config\r\n"
    "  passwd     - Change any administrator password\r\n"
    "  reboot     - Reboot device\r\n"
    "  reset      - Reset device to defaults\r\n"
    "  shell      - Start system shell\r\n"
    "  show       - Show device configuration\r\n"
    "  status     - Show device status\r\n"
    "  survey     - Site survey\r\n"
    "  pathprobe  - Wireless link tester\r\n"
    "  quit       - Exit CLI\r\n";

TEST(CliShell, BannerHelpAndUnknownCommand) {
  CliDevice d;
  // The session is opened directly because CliDevice::start would throw away the banner that is
  // compared here.
  harness::PtySession s({harness::built("cli")}, d.env());
  ASSERT_TRUE(s.wait_for("cli> "));
  EXPECT_EQ(s.take(), std::string("CLI version 1.0\r\n") + k_help + "cli> ");
  // The conversion characters must come back as typed, and only the first word is named in the
  // message.
  EXPECT_EQ(command(s, "frob %s%n x"),
            std::string("frob %s%n x\r\nUnknown command: 'frob'.\r\n") + k_help + "Command not executed (-1).\r\ncli> ");
  // An empty line prints the help list and counts as a success, unlike an unknown command.
  EXPECT_EQ(command(s, ""), std::string("\r\n") + k_help + "Command executed successfully.\r\ncli> ");
  s.send("quit\r");
  EXPECT_EQ(s.wait_exit(), 0);
}

TEST(CliShell, RebootAndResetOnlyWithNow) {
  CliDevice d;
  auto s = d.start();
  struct Case {
    const char *line;
    const char *command;  // the stand-in that must run, or null
    const char *hint;
  };
  const Case cases[] = {
      {"reboot", nullptr, "If you want to reboot device now please enter 'reboot now'"},
      {"reboot later", nullptr, "If you want to reboot device now please enter 'reboot now'"},
      {"reboot now please", nullptr, "If you want to reboot device now please enter 'reboot now'"},
      {"reset", nullptr, "If you want to reset device to defaults now please enter 'reset now'"},
      {"reset NOW", nullptr, "If you want to reset device to defaults now please enter 'reset now'"},
      {"reboot now", "reboot", nullptr},
      {"reset now", "factory_wipe", nullptr},
  };
  // Running totals checked after every row: both stay 0 through the five refused lines, then
  // reboots becomes 1 and wipes 1. A refused line that ran something would show at its own row.
  size_t reboots = 0, wipes = 0;
  for (const Case &c : cases) {
    std::string out = command(*s, c.line);
    if (c.command == nullptr) {
      EXPECT_TRUE(contains(out, std::string(c.hint) + "\r\nCommand not executed (-1).")) << c.line << out;
    } else {
      EXPECT_TRUE(contains(out, "Command executed successfully.")) << c.line << out;
      (std::string(c.command) == "reboot" ? reboots : wipes)++;
    }
    EXPECT_EQ(d.root.calls("reboot").size(), reboots) << c.line;
    EXPECT_EQ(d.root.calls("factory_wipe").size(), wipes) << c.line;
  }
  // The word "now" is used up by the shell and not passed on to the program.
  EXPECT_EQ(d.root.calls("reboot")[0], (std::vector<std::string>{"reboot"}));
  EXPECT_TRUE(contains(s->output(), "--- Reboot ---"));
  EXPECT_TRUE(contains(s->output(), "--- Reset to factory defaults ---"));
}

TEST(CliShell, PathprobeGetsEachWordAsOneArgument) {
  CliDevice d;
  auto s = d.start();
  // Four words, one of them with shell characters: four arguments, and
  // nothing else runs (a shell would have made the file x here).
  std::filesystem::path x = std::filesystem::current_path() / "x";
  // A file left by an earlier run would make the final check fail for the wrong reason.
  std::filesystem::remove(x);
  std::string out = command(*s, "pathprobe -t 10 a;touch x");
  EXPECT_TRUE(contains(out, "Command executed successfully.")) << out;
  // ${IFS} stands in for a space, so the whole substitution stays one word and would create
  // "planted" if a shell ever expanded it.
  command(*s, "pathprobe $(touch${IFS}planted)");
  command(*s, "pathprobe");
  // A line holds at most 63 words: the rest are ignored.
  std::string many = "pathprobe";
  // With the command itself the line has 71 words. The first 63 are kept, which are pathprobe and
  // w1 to w62, so the recorded call has 63 entries and ends in w62.
  for (int i = 1; i <= 70; ++i) many += " w" + std::to_string(i);
  command(*s, many);
  auto calls = d.root.calls("pathprobe.sh");
  // The sizes are asserted, not merely expected, because the lines below index into the calls.
  ASSERT_EQ(calls.size(), 4u);
  ASSERT_EQ(calls[3].size(), 63u);
  EXPECT_EQ(calls[3].back(), "w62");
  EXPECT_EQ(calls[0], (std::vector<std::string>{"pathprobe.sh", "-t", "10", "a;touch", "x"}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"pathprobe.sh", "$(touch${IFS}planted)"}));
  // A bare pathprobe is run with -h in place of the absent arguments.
  EXPECT_EQ(calls[2], (std::vector<std::string>{"pathprobe.sh", "-h"}));
  EXPECT_FALSE(std::filesystem::exists(x));
  EXPECT_FALSE(std::filesystem::exists("planted"));
}

TEST(CliShell, CredprobeArgumentOrder) {
  CliDevice d;
  d.root.add_standin("/sbin/credprobe");
  auto s = d.start();
  command(*s, "credprobe -u bob -t 500 -i ath0");
  // The value is attached to -i here; getopt accepts that form, and the child still receives "-i"
  // and "ath0" as two arguments.
  command(*s, "credprobe -p pw -iath0 -m 00:11:22:33:44:55");
  auto calls = d.root.calls("credprobe");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"credprobe", "-i", "ath0", "-u", "bob", "-t", "500"}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"credprobe", "-i", "ath0", "-m", "00:11:22:33:44:55", "-p", "pw"}));
}

TEST(CliShell, SetIsHiddenButStoresThePastedConfiguration) {
  SKIP_WITHOUT_TESSERA_THROUGH_SH();
  CliDevice d;
  auto s = d.start();
  s->send("set\r");
  ASSERT_TRUE(s->wait_for("Press CTRL-D when finished.\r\n"));
  // While cat waits for the text the file exists, the administrator's alone.
  std::vector<std::string> files;
  // set_command prints its instructions before it makes the file, so the file may not exist yet.
  // Polling allows 500 tries 10 ms apart, about 5 seconds.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 500 && files.empty(); ++i) {
      files = d.temp_files("cli.tessera.");
      if (files.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !files.empty();
  }());
  struct stat st;
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The pasted text ends in a newline because Ctrl-D means end of input to cat only at the start
  // of a line. It works at all because run_command gives the child the terminal modes saved at
  // start.
  s->send(cli_test::base_config() + "pasted.key=from the set command\n\x04");
  ASSERT_TRUE(s->wait_for("cli> "));
  std::string out = s->take();
  EXPECT_TRUE(contains(out, "Command executed successfully.")) << out;
  EXPECT_TRUE(d.temp_files("cli.tessera.").empty());
  EXPECT_TRUE(contains(d.config(), "pasted.key=from the set command")) << d.config();

  // Without netconf enabled the text is refused, and the file goes too.
  s->send("set\r");
  ASSERT_TRUE(s->wait_for("Press CTRL-D when finished.\r\n"));
  s->send("only.key=1\n\x04");
  ASSERT_TRUE(s->wait_for("cli> "));
  out = s->take();
  // The 1 is grep's exit status for no match, which set_command returns unchanged.
  EXPECT_TRUE(contains(out, "Configuration is invalid.\r\nCommand not executed (1).")) << out;
  EXPECT_TRUE(d.temp_files("cli.tessera.").empty());
  EXPECT_FALSE(contains(d.config(), "only.key"));
}

// The password hash stored for an administrator in a configuration text.
std::string stored_hash(const std::string &config, const std::string &user) {
  std::istringstream in(config);
  std::map<std::string, std::string> keys;
  for (std::string line; std::getline(in, line);) {
    // Only the first '=' separates key from value, so a value may contain more of them.
    size_t eq = line.find('=');
    if (eq != std::string::npos) keys.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  // Counts from 1 and stops at the first missing number, the same walk set_admin_password makes.
  for (int n = 1; keys.count("users." + std::to_string(n) + ".name"); ++n)
    if (keys["users." + std::to_string(n) + ".name"] == user) return keys["users." + std::to_string(n) + ".password"];
  return "";
}

TEST(CliPasswd, RightOldPasswordStoresAFreshMd5Hash) {
  SKIP_WITHOUT_TESSERA_THROUGH_SH();
  CliDevice d;
  std::string before = d.config();
  auto s = d.start();
  s->send("passwd\r");
  // Each answer waits for its prompt because echo is switched off just before the first one; an
  // answer sent sooner could be echoed and fail the "Secret" check below.
  ASSERT_TRUE(s->wait_for("Enter old password:"));
  s->send(std::string(cli_test::k_old_password) + "\r");
  ASSERT_TRUE(s->wait_for("Enter new password:"));
  s->send("New-Secret-2\r");
  ASSERT_TRUE(s->wait_for("Confirm new password:"));
  s->send("New-Secret-2\r");
  ASSERT_TRUE(s->wait_for("cli> ", 30000)) << s->output();
  std::string out = s->take();
  EXPECT_TRUE(contains(out, "Changing password for administrator: admin\r\n")) << out;
  EXPECT_TRUE(contains(out, "Changing password for administrator: 'admin' - Sucess")) << out;
  EXPECT_TRUE(contains(out, "Command executed successfully.")) << out;
  EXPECT_FALSE(contains(s->output(), "Secret")) << "no password is echoed or logged";
  std::string hash = stored_hash(d.config(), "admin");
  ASSERT_EQ(hash.rfind("$1$", 0), 0u) << hash;
  // Differs from the old hash, while the guest entry compared further down must be unchanged: only
  // one account is rewritten.
  EXPECT_NE(hash, stored_hash(before, "admin"));
  // Given a whole hash as its setting, crypt reuses the salt inside it, so the result equals the
  // hash only if the new password was the one stored.
  EXPECT_EQ(std::string(crypt("New-Secret-2", hash.c_str())), hash);
  EXPECT_EQ(stored_hash(d.config(), "guest"), stored_hash(before, "guest"));
  EXPECT_TRUE(d.temp_files("cli.passwd.").empty());
}

// One refused change: the line typed, then one answer per password prompt. Answers carry their own
// "\r" so that a bare Ctrl-D can be one too. runs_tessera marks the cases that get as far as
// reading the configuration and so need tessera started through sh.
struct PasswdCase {
  const char *name;
  std::string line;
  std::vector<std::string> answers;
  const char *message;
  bool runs_tessera = false;
};
// GoogleTest finds this by its name and prints the case's name in place of the raw bytes of the
// struct.
void PrintTo(const PasswdCase &c, std::ostream *os) { *os << c.name; }
class CliPasswdRefused : public ::testing::TestWithParam<PasswdCase> {};

TEST_P(CliPasswdRefused, ConfigurationUnchangedAndNothingLeft) {
  const PasswdCase &c = GetParam();
  if (c.runs_tessera) SKIP_WITHOUT_TESSERA_THROUGH_SH();
  CliDevice d;
  std::string before = d.config();
  auto s = d.start();
  s->send(c.line + "\r");
  for (const auto &a : c.answers) {
    // The ending is shared by all three prompts, so one wait serves for each. Taking the output
    // afterwards keeps the next wait from matching the same prompt again.
    ASSERT_TRUE(s->wait_for("password:")) << s->output();
    s->take();
    s->send(a);
  }
  ASSERT_TRUE(s->wait_for("cli> ", 30000)) << s->output();
  // The whole session is examined here, since the loop has already taken parts of it.
  std::string out = s->output();
  EXPECT_TRUE(contains(out, c.message)) << out;
  EXPECT_TRUE(contains(out, "Command not executed (-1).")) << out;
  EXPECT_FALSE(contains(out, "Secret")) << out;
  EXPECT_EQ(d.config(), before);
  EXPECT_TRUE(d.temp_files("cli.passwd.").empty());
  // The shell goes on with its terminal as it was: a command still runs.
  s->take();
  // Without "now" this only prints its hint, which makes it a harmless way to see that the prompt,
  // echo and command loop still work.
  EXPECT_TRUE(contains(command(*s, "reboot"), "please enter 'reboot now'"));
}

// The first two cases fail inside set_admin_password: the old password does not match, or the
// search runs past users.2. The next three stop at the answers, before a temporary file is made.
// The overlong one is 300 + 5 = 305 characters against a limit of 254, and its tail still spells
// "Secret", so the echo check covers it. Extra arguments are refused before any prompt, hence no
// answers.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliPasswdRefused,
    ::testing::Values(
        PasswdCase{"wrong_old_password", "passwd", {"Wrong-Secret\r", "New-Secret\r", "New-Secret\r"},
                   "Changing password for administrator: 'admin' - Failed", true},
        PasswdCase{"unknown_administrator", "passwd nobody", {"Old-Secret-1\r", "New-Secret\r", "New-Secret\r"},
                   "Can't update device configuration.", true},
        PasswdCase{"confirmation_differs", "passwd admin", {"Old-Secret-1\r", "New-Secret\r", "Other-Secret\r"},
                   "Passwords do not match."},
        PasswdCase{"end_of_input", "passwd", {"\x04"}, "Changing password for administrator: 'admin' - Failed"},
        PasswdCase{"overlong_answer", "passwd", {std::string(300, 'S') + "ecret\r"}, "Password too long."},
        PasswdCase{"extra_arguments", "passwd a b", {}, "Extra arguments.\r\npasswd: changes administrator password."}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CliPasswd, UserUnsetGivesTheEnvironmentMessage) {
  CliDevice d;
  // The false leaves USER out of the environment, so passwd has no name to fall back on.
  auto s = d.start(24, 80, false);
  std::string out = command(*s, "passwd");
  EXPECT_TRUE(contains(out, "No <administrator name> in environment found. Please specify.\r\n"
                            "passwd: changes administrator password.\r\n\r\nUsage: passwd <administrator name>"))
      << out;
  EXPECT_TRUE(contains(out, "Command not executed (-1)."));
}

TEST(CliShell, StatusWithAndWithoutTheVitalsState) {
  CliDevice d;
  auto s = d.start();
  EXPECT_TRUE(contains(command(*s, "status"), "Current system status:\r\nN/A\r\nCommand not executed (-1)."));
  // The doubled backslash puts the two characters \n into the file; the status output must show
  // them as a line break.
  d.root.write("/var/run/vitals",
               "device_name=North link\nfirmware_version=XS.v1.0\nhardware_revision=3\nuptime=1 day\n"
               "memory=32 MB\nload=0.10\nnetwork_configuration=eth0 192.168.1.20\\n\n"
               "network_statistics=eth0 rx 10 tx 20\n");
  EXPECT_TRUE(contains(command(*s, "status"),
                       "Current system status:\r\n"
                       "Device name:           North link\r\n"
                       "Firmware version:      XS.v1.0\r\n"
                       "Hardware revision:     3\r\n"
                       "Uptime:                1 day\r\n"
                       "System memory:         32 MB\r\n"
                       "Average load:          0.10\r\n"
                       "Network configuration:\r\neth0 192.168.1.20\r\n"
                       "Network statistics:\r\neth0 rx 10 tx 20\r\n"
                       "Command executed successfully."))
      << s->output();
}

TEST(CliShell, InterruptRingsAtThePromptAndEndsOnlyAWaitingChild) {
  CliDevice d;
  // exec puts sleep in the script's place, so no waiting sh is left in between and the interrupt
  // ends the command itself.
  d.root.write("/usr/bin/survey", "#!/bin/sh\necho survey waiting\nexec sleep 60\n", 0755);
  auto s = d.start();
  // At the prompt ISIG is off, so Ctrl-C reaches the editor as a byte and only rings.
  s->send("\x03");
  ASSERT_TRUE(s->wait_for("\x07"));
  s->take();
  s->send("survey\r");
  ASSERT_TRUE(s->wait_for("survey waiting"));
  // While a child runs the saved modes are back and the same key raises SIGINT. The shell ignores
  // it during that time, so only the child ends, and death by a signal is reported as -1.
  s->send("\x03");
  ASSERT_TRUE(s->wait_for("cli> ", 15000)) << s->output();
  EXPECT_TRUE(contains(s->take(), "Command not executed (-1).")) << s->output();
  EXPECT_TRUE(contains(command(*s, "reboot"), "please enter 'reboot now'"));
}

TEST(CliShell, ShowAndTheSystemShell) {
  SKIP_WITHOUT_TESSERA_THROUGH_SH();
  CliDevice d;
  auto s = d.start();
  std::string out = command(*s, "show");
  EXPECT_TRUE(contains(out, "Current device configuration:\r\n")) << out;
  EXPECT_TRUE(contains(out, "netconf.status=enabled")) << out;
  s->send("shell\r");
  ASSERT_TRUE(s->wait_for("Enter 'exit' or Ctrl-D to return from shell.\r\n"));
  // The echo of the typed line shows $((40+2)), so "in-42-shell" can only come from a shell that
  // evaluated it.
  s->send("echo in-$((40+2))-shell\r");
  ASSERT_TRUE(s->wait_for("in-42-shell"));
  s->send("exit\r");
  ASSERT_TRUE(s->wait_for("cli> "));
  out = s->take();
  EXPECT_TRUE(contains(out, "Returning from shell...\r\nCommand executed successfully.")) << out;
  EXPECT_TRUE(contains(s->output(), "User 'admin' has entered shell.")) << s->output();
  EXPECT_TRUE(contains(s->output(), "User 'admin' has left the shell.")) << s->output();
}

TEST(CliShell, DashCRunsTheCommandWithoutAPrompt) {
  CliDevice d;
  harness::RunOptions o;
  o.root = &d.root;
  // Runs without a terminal. The command replaces the cli process, so its exit status 3 is seen
  // directly, and the exact output shows that no banner came first.
  harness::RunResult r = harness::run({harness::built("cli"), "-c", "echo single; exit 3"}, o);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "single\n");
  EXPECT_FALSE(contains(r.out + r.err, "cli>"));
}

class CliTerminalModes : public ::testing::TestWithParam<const char *> {};

TEST_P(CliTerminalModes, RestoredWhenTheShellEnds) {
  CliDevice d;
  // The terminal's modes are printed before and after cli on the same terminal, with a "==" line
  // on either side of its output to cut them out by.
  std::string script = "stty -g; echo ==; " + cli_test::shell_words({harness::built("cli")}) + "; echo ==; stty -g";
  harness::PtySession s({"/bin/sh", "-c", script}, d.env());
  ASSERT_TRUE(s.wait_for("cli> "));
  s.send(GetParam());
  EXPECT_EQ(s.wait_exit(), 0);
  std::string out = s.output();
  size_t first = out.find("\r\n==\r\n");
  size_t last = out.rfind("==\r\n");
  ASSERT_NE(first, std::string::npos) << out;
  // first points at the line end before the first separator, whose "==" is therefore at first + 2.
  // Finding the last one there too would mean the second separator was never printed.
  ASSERT_NE(last, first + 2) << out;
  std::string before = out.substr(0, first);
  std::string after = out.substr(last + 4);
  while (!after.empty() && (after.back() == '\n' || after.back() == '\r')) after.pop_back();
  EXPECT_EQ(after, before);
}

// Test names may hold only letters, digits and underscores, so the raw keys cannot serve as names.
INSTANTIATE_TEST_SUITE_P(Cases, CliTerminalModes, ::testing::Values("quit\r", "\x04"),
                         [](const auto &info) { return info.index == 0 ? std::string("quit") : std::string("ctrl_d"); });

// What a person sees in tmux: banner, completion, a command, quit.
TEST(CliTmux, BannerCompletionCommandAndQuit) {
  CliDevice d;
  // A socket of its own keeps this server apart from any tmux the user is running.
  std::string sock = d.host("/tmp/tmux.sock");
  auto tmux = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/tmux", "-S", sock});
    return harness::run(args);
  };
  std::string cmd = "env";
  for (const auto &[k, v] : d.env()) cmd += " '" + k + "=" + v + "'";
  // The final sleep keeps the pane open after cli ends, so its last screen can still be captured.
  cmd += " " + cli_test::shell_words({harness::built("cli")}) + "; echo cli-ended; sleep 30";
  ASSERT_EQ(tmux({"new-session", "-d", "-x", "80", "-y", "24", cmd}).status, 0);
  // Stops the server on every way out from here, a failed assertion included. Being declared after
  // the device, it is destroyed first, while the root holding the socket still exists.
  struct EndServer {
    std::function<void()> end;
    ~EndServer() { end(); }
  } end_server{[&] { tmux({"kill-server"}); }};
  auto screen = [&] { return tmux({"capture-pane", "-p"}).out; };
  auto until = [&](const std::string &part) {
    // Up to 500 captures with 20 ms between them, so at least 10 seconds before giving up.
    for (int i = 0; i < 500; ++i) {
      if (contains(screen(), part)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  // capture-pane drops the blanks at the end of a row.
  EXPECT_TRUE(until("cli>")) << screen();
  EXPECT_TRUE(contains(screen(), "CLI version 1.0\nAvailable commands:\n  credprobe  - Test authentication config\n"));
  tmux({"send-keys", "re", "Tab"});
  // Both reboot and reset begin with "re", so it takes this second Tab to list them.
  tmux({"send-keys", "Tab"});
  EXPECT_TRUE(until("reboot  reset\ncli> re")) << screen();
  // The added "b" leaves reboot as the one match, and without "now" it only prints its hint.
  tmux({"send-keys", "b", "Tab", "Enter"});
  EXPECT_TRUE(until("If you want to reboot device now please enter 'reboot now'\nCommand not executed (-1).\ncli>"))
      << screen();
  // Completion and quit must still work once the window has shrunk to 40 columns.
  tmux({"resize-window", "-x", "40", "-y", "20"});
  tmux({"send-keys", "qu", "Tab", "Enter"});
  EXPECT_TRUE(until("cli-ended")) << screen();
  EXPECT_TRUE(contains(screen(), "cli> quit\n")) << screen();
}

}  // namespace
