// cli: the administrator shell. One command per line from a fixed table;
// the commands that do the work are outside programs run as children.
#pragma once

#include <cstddef>

struct command_entry {
  const char *name;
  const char *help;  // empty: hidden from the help list and from completion
  int (*handler)(int argc, char **argv);
};

// The table, in search order, ended by a row without a name.
extern const command_entry command_table[];

constexpr int k_max_words = 63;

// Splits line into at most 63 words, looks up the first and runs its
// handler; prints the executed or not-executed line.
void execute_command_line(const char *line);
// The help list.
void list_commands();
// The completion hook of the editor.
char **complete_command(const char *text, int start, int end);

// Terminal attributes saved at start; the shell runs with ISIG off.
void terminal_save();
void terminal_restore();
void terminal_no_signals();

// Runs file with argv (searching PATH) as a child, the terminal as it was at
// start and the shell ignoring SIGINT and SIGQUIT meanwhile: its exit status,
// -1 when it was killed by a signal or could not be run, 127 when it could
// not be executed.
int run_command(const char *file, char *const argv[]);
// run_command("sh", {"sh", "-c", line}).
int run_shell_line(const char *line);

extern bool quit_flag;

// The handlers beside the table.
int credprobe_command(int argc, char **argv);
int passwd_command(int argc, char **argv);
int set_command(int argc, char **argv);

// Updates users.N.password of the administrator in the configuration file:
// 0, or -1 (name not found, wrong old password, file not rewritten).
int set_admin_password(const char *file, const char *name, const char *old_password, const char *new_password);

// A temporary file in /tmp (mode 0600), closed; its path in buf. 0 or -1.
int make_temp_file(const char *stem, char *buf, size_t size);
