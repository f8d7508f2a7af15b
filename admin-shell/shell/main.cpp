// cli: the -c form, the banner and the read and execute loop.
#include "shell.h"

#include "drl.h"
#include "jotter.h"
#include "platform/commands.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <unistd.h>

int main(int argc, char **argv) {
  platform::use_command_search_path();
  if (argc == 3 && std::string_view(argv[1]) == "-c") {
    // A remote login's single command.
    execlp("sh", "sh", "-c", argv[2], static_cast<char *>(nullptr));
    // Reached only if sh could not be started, since a successful execlp does not return.
    std::perror("execlp");
    return 127;
  }
  set_level(2);
  // Saving has to come before ISIG is cleared: the saved modes are what each child and the final
  // terminal_restore get back.
  terminal_save();
  terminal_no_signals();
  drl_set_completion_hook(complete_command);
  std::puts("CLI version 1.0");
  list_commands();
  std::fflush(stdout);
  while (!quit_flag) {
    char *line = drl_readline("cli> ");
    // A null line ends the loop just as quit_flag does, so both pass through the restore below.
    if (line == nullptr) break;
    drl_history_add(line);
    execute_command_line(line);
    std::fflush(stdout);
    std::free(line);
  }
  drl_history_clear();
  std::putchar('\n');
  terminal_restore();
  std::fflush(stdout);
  return 0;
}
