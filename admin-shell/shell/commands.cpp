// The command table, the line executor, the help list, completion and the
// commands that run one outside program.
#include "shell.h"

#include "drl.h"
#include "jotter.h"
#include "paramdb.h"
#include "platform/paths.h"
#include "vitals.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

// Runs one typed line as a command. execute_command_line splits it into words, looks the first one
// up in command_table and reports the handler's result, where 0 means success. The same table
// drives the help list and TAB completion, so a new row with a help text appears in both without
// further code. The handlers here print, query the system status or start an outside program;
// quit_command merely sets quit_flag.
bool quit_flag = false;

namespace {

int help_command(int, char **) {
  list_commands();
  return 0;
}

int unknown_command(int argc, char **argv) {
  if (argc >= 1) std::printf("Unknown command: '%s'.\n", argv[0]);
  list_commands();
  return -1;
}

// Case and word count both matter: "reboot now" passes, "reboot NOW" and "reboot now x" do not.
bool exactly_now(int argc, char **argv) { return argc == 2 && std::strcmp(argv[1], "now") == 0; }

int reboot_command(int argc, char **argv) {
  if (!exactly_now(argc, argv)) {
    std::puts("If you want to reboot device now please enter 'reboot now'");
    return -1;
  }
  // Logged before the command runs, because a reboot may leave no chance to do so afterwards.
  log_message(2, "--- Reboot ---\n");
  return run_shell_line("reboot");
}

int reset_command(int argc, char **argv) {
  if (!exactly_now(argc, argv)) {
    std::puts("If you want to reset device to defaults now please enter 'reset now'");
    return -1;
  }
  log_message(2, "--- Reset to factory defaults ---\n");
  return run_shell_line("factory_wipe");
}

int status_command(int, char **) {
  std::puts("Current system status:");
  statuses *s = statuses_create();
  if (s == nullptr) {
    std::puts("N/A");
    return -1;
  }
  std::printf("Device name:           %s\n", statuses_device_name(s));
  std::printf("Firmware version:      %s\n", statuses_firmware_version(s));
  std::printf("Hardware revision:     %s\n", statuses_hardware_revision(s));
  std::printf("Uptime:                %s\n", statuses_uptime(s));
  std::printf("System memory:         %s\n", statuses_memory(s));
  std::printf("Average load:          %s\n", statuses_load(s));
  std::printf("Network configuration:\n%s", statuses_network_configuration(s));
  std::printf("Network statistics:\n%s\n", statuses_network_statistics(s));
  statuses_destroy(s);
  return 0;
}

const char *user_name() {
  const char *u = std::getenv("USER");
  // USER may be unset, and a null must not reach the %s of the log message.
  return u != nullptr ? u : "(unknown)";
}

int shell_command(int, char **) {
  std::puts("Launching system shell.");
  std::puts("Enter 'exit' or Ctrl-D to return from shell.");
  log_message(2, "User '%s' has entered shell.\n", user_name());
  // The leading dash in argv[0] is the Unix convention that asks sh to act as a login shell.
  char login[] = "-sh";
  char *argv[] = {login, nullptr};
  int r = run_command("sh", argv);
  log_message(2, "User '%s' has left the shell.\n", user_name());
  std::puts("\nReturning from shell...");
  return r == -1 ? -1 : 0;
}

int show_command(int, char **) {
  std::puts("Current device configuration:");
  return run_shell_line("tessera -r");
}

int survey_command(int, char **) { return run_shell_line("survey"); }

int pathprobe_command(int argc, char **argv) {
  // Each word is one argument of the script: nothing here reaches a shell.
  char script[] = "pathprobe.sh", help[] = "-h";
  // Holds the script name, up to k_max_words - 1 words and the null, as execute_command_line caps
  // argc at k_max_words.
  char *args[k_max_words + 2];
  int n = 0;
  args[n++] = script;
  if (argc <= 1) args[n++] = help;
  for (int i = 1; i < argc; ++i) args[n++] = argv[i];
  args[n] = nullptr;
  return run_command("pathprobe.sh", args);
}

int quit_command(int, char **) {
  quit_flag = true;
  return 0;
}

const command_entry *find_command(const char *word) {
  const command_entry *e = command_table;
  for (; e->name != nullptr; ++e)
    if (std::strcmp(e->name, word) == 0) return e;
  // On a miss e stands at the null-named last row, whose handler is unknown_command, so the caller
  // can use the result without a null test.
  return e;
}

}  // namespace

// The null-named row must stay last, as the loops stop there. An empty help text hides a command
// from the list and from completion while it still runs when typed, as with set.
const command_entry command_table[] = {
    {"credprobe", "Test authentication config", credprobe_command},
    {"passwd", "Change any administrator password", passwd_command},
    {"reboot", "Reboot device", reboot_command},
    {"reset", "Reset device to defaults", reset_command},
    {"set", "", set_command},
    {"shell", "Start system shell", shell_command},
    {"show", "Show device configuration", show_command},
    {"status", "Show device status", status_command},
    {"survey", "Site survey", survey_command},
    {"pathprobe", "Wireless link tester", pathprobe_command},
    {"quit", "Exit CLI", quit_command},
    {nullptr, nullptr, unknown_command},
};

void list_commands() {
  if (command_table[0].name == nullptr) {
    std::puts("No commands available.");
    return;
  }
  std::puts("Available commands:");
  // Hidden names count too. credprobe and pathprobe set the width at 9, so show is followed by
  // five padding blanks.
  int widest = 0;
  for (const command_entry *e = command_table; e->name != nullptr; ++e)
    widest = std::max(widest, static_cast<int>(std::strlen(e->name)));
  for (const command_entry *e = command_table; e->name != nullptr; ++e)
    if (e->help[0] != '\0') std::printf("  %1$-*2$.*2$s  - %3$s\n", e->name, widest, e->help);
}

void execute_command_line(const char *line) {
  // strtok_r writes nulls into its input, so it works on a copy; the words point into that copy
  // and last until this function returns.
  std::string copy = line;
  char *words[k_max_words + 1];
  int argc = 0;
  char *save = nullptr;
  // Words past k_max_words are dropped, which leaves the last slot for the null.
  for (char *w = strtok_r(copy.data(), " \t\r\n\v\f", &save); w != nullptr && argc < k_max_words;
       w = strtok_r(nullptr, " \t\r\n\v\f", &save))
    words[argc++] = w;
  words[argc] = nullptr;
  int (*handler)(int, char **) = argc == 0 ? help_command : find_command(words[0])->handler;
  int r = handler(argc, words);
  if (r != 0)
    std::printf("Command not executed (%hhd).\n", static_cast<signed char>(r));
  else
    std::puts("Command executed successfully.");
}

// The generator: from the first non-blank of the whole line, the visible
// command names that begin with it, in table order.
char **complete_command(const char *, int, int) {
  const char *text = drl_line_buffer();
  while (*text == ' ' || *text == '\t') ++text;
  size_t len = std::strlen(text);
  size_t count = 0, capacity = 0;
  char **out = nullptr;
  for (const command_entry *e = command_table; e->name != nullptr; ++e) {
    if (e->help[0] == '\0' || std::strncmp(e->name, text, len) != 0) continue;
    // Keeps room for the new name and the null after it; the 10 visible commands need one growth,
    // to 16.
    if (count + 1 >= capacity) {
      capacity += 16;
      auto **grown = static_cast<char **>(std::realloc(out, capacity * sizeof(char *)));
      if (grown == nullptr) break;
      out = grown;
    }
    char *copy = strdup(e->name);
    if (copy == nullptr) break;
    out[count++] = copy;
    out[count] = nullptr;
  }
  return out;
}
