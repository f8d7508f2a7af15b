// The command line and the country resolution of chanplan.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "chanplan.h"
#include "platform/paths.h"

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that the command
// gets the same environment.
extern char **environ;

namespace chanplan {

void print_usage() {
  fputs("usage: -c Countrycode [-b 5G/2G] [-s 5/10/20] [-m OFDM/CCK] [-w 5/10/20/40/quarter/half/full/sturbo]\n"
        "\noptions:\n"
        "   -c\tcountry code\n"
        "   -b\tchannel band (5G(default), 2G)\n"
        "   -s\tchannel separation within band in MHz (valid values: 5(default), 10, 20)\n"
        "   -m\tmodulation (valid values: OFDM(default), CCK)\n"
        "   -w\tchannel width (valid values: 5,10,20,40,quarter,half,full(default),sturbo)\n"
        "   -x\tlist available channels in xml\n"
        "   -h\tshow this usage\n",
        stderr);
}

namespace {

[[noreturn]] void usage_exit() {
  print_usage();
  // An exception instead of exit() lets main close the log and return the status.
  throw plan_exit{1};
}

// Words are compared with regard to case, unlike band and modulation. "full" and "20" store 0, so
// success is told by the return value, not by the width; an unknown word leaves width alone.
bool parse_width(const char *text, uint32_t &width) {
  struct word {
    const char *name;
    uint32_t flags;
  };
  static const word kWidths[] = {{"sturbo", kWidthTurbo},   {"40", kWidthTurbo}, {"half", kWidthHalf},
                                 {"10", kWidthHalf},        {"quarter", kWidthQuarter},
                                 {"5", kWidthQuarter},      {"full", 0},          {"20", 0}};
  for (const word &w : kWidths) {
    if (strcmp(text, w.name) == 0) {
      width = w.flags;
      return true;
    }
  }
  return false;
}

// A separation text: 0 for a non-number or zero (the caller prints the
// usage), else its value.
long parse_separation(const char *text) {
  // strtol would accept leading blanks and signs; asking for a digit first turns away "-5", " 5"
  // and the empty text.
  if (text[0] < '0' || text[0] > '9') return 0;
  char *end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  // Trailing characters make the text a non-number, so "10MHz" gives 0.
  if (*end != '\0' || errno == ERANGE) return 0;
  return v;
}

}  // namespace

void parse_options(int argc, char **argv, plan_options &opts) {
  // getopt keeps its position in a global; this makes each call start from the first argument.
  optind = 1;
  int c;
  while ((c = getopt(argc, argv, "b:c:m:s:w:i:hxl")) != -1) {
    switch (c) {
      case 'c':
        // An unknown country is stored as -1 without ending the run here; the caller decides,
        // since a country is not required with -l. A name, unlike a number, makes this run the
        // regdomain command.
        opts.country = resolve_country_code(optarg);
        break;
      case 'b':
        if (strcasecmp(optarg, "5G") == 0)
          opts.band = kFlag5Ghz;
        else if (strcasecmp(optarg, "2G") == 0)
          opts.band = kFlag2Ghz;
        else
          usage_exit();
        break;
      case 'm':
        if (strcasecmp(optarg, "OFDM") == 0)
          opts.modulation = kFlagOfdm;
        else if (strcasecmp(optarg, "CCK") == 0)
          opts.modulation = kFlagCck;
        else
          usage_exit();
        break;
      case 's': {
        long v = parse_separation(optarg);
        if (v == 0) usage_exit();
        // "-s 7" is a number, so it only earns a warning and becomes 5, while "-s x" has already
        // ended the run with the usage.
        if (v != 5 && v != 10 && v != 20) {
          syslog(LOG_WARNING, "Separator has invalid value. Setting to default %d.", 5);
          v = 5;
        }
        opts.separation = static_cast<uint8_t>(v);
        break;
      }
      case 'w':
        if (!parse_width(optarg, opts.width)) usage_exit();
        break;
      case 'i':
        // The name goes into interface request records: it must fit them.
        if (optarg[0] == '\0' || strlen(optarg) >= sizeof opts.radio) usage_exit();
        snprintf(opts.radio, sizeof opts.radio, "%s", optarg);
        break;
      case 'x':
        opts.xml = true;
        break;
      case 'l':
        opts.list = true;
        break;
      default:
        usage_exit();
    }
  }
}

// Runs the command with its standard output on a pipe and appends what it prints to lines, without
// clearing them first. The command's exit status is not examined: one that starts and then fails
// still gives true.
bool read_regdomain_lines(std::vector<std::string> &lines) {
  std::string path = platform::path(kRegdomain);
  int fds[2];
  // Close-on-exec keeps both pipe ends from leaking into the command. The copy that dup2 makes as
  // its standard output does not carry that flag and stays open.
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  char arg0[] = "/sbin/regdomain";
  char arg1[] = "-L";
  char *args[] = {arg0, arg1, nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end before reading, or getline would never see the end of the
  // output.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return false;
  }
  // From here the stream owns the descriptor, and fclose closes it; if fdopen fails, it must be
  // closed by hand and the child still waited for.
  FILE *in = fdopen(fds[0], "r");
  if (in == nullptr) {
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return false;
  }
  // getline allocates this buffer and enlarges it as needed, so one free after the loop is enough.
  char *line = nullptr;
  size_t cap = 0;
  while (getline(&line, &cap, in) != -1) lines.emplace_back(line);
  free(line);
  fclose(in);
  int status = 0;
  // A signal can interrupt the wait; repeating it makes sure the child is collected.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

namespace {

// A whole unsigned number is the code itself (its decimal value).
bool whole_number(const char *text, int &code) {
  if (text[0] < '0' || text[0] > '9') return false;
  char *end = nullptr;
  errno = 0;
  // This call only checks that the whole text is a number; its value is dropped. The code is read
  // again in base 10, so "010" gives 10, not octal 8.
  strtoul(text, &end, 0);
  if (*end != '\0' || errno == ERANGE) return false;
  long v = strtol(text, nullptr, 10);
  // A number too large for int becomes -1, the mark for unknown, but still counts as a number, so
  // no name search follows.
  code = v > INT_MAX ? -1 : static_cast<int>(v);
  return true;
}

}  // namespace

int resolve_country_in(const char *text, const std::vector<std::string> &lines) {
  int code;
  if (whole_number(text, code)) return code;
  // A country name: the second field of a line of the table, compared
  // without regard to case over the field's length. The first line is the
  // table's header.
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string &line = lines[i];
    // In a line "276 GERMANY x" the first blank is at 3 and the next at 11, so the name is the 7
    // characters from position 4.
    size_t blank = line.find(' ');
    if (blank == std::string::npos) break;  // a single field ends the table
    if (blank == 0) continue;               // no code
    size_t name_end = line.find(' ', blank + 1);
    std::string name =
        line.substr(blank + 1, name_end == std::string::npos ? std::string::npos : name_end - blank - 1);
    // Two blanks in a row give an empty name, which would match any text because zero characters
    // are compared. Fields of three characters are passed over.
    if (name.empty() || name.size() == 3) continue;
    // Only the field's length is compared, so a longer text that begins with the name matches too,
    // while a shorter one does not. The first match wins, and atoi reads the code at the start of
    // the line.
    if (strncasecmp(text, name.c_str(), name.size()) == 0) return atoi(line.c_str());
  }
  return -1;
}

int resolve_country_code(const char *text) {
  int code;
  // Numbers are settled here, before the command is started.
  if (whole_number(text, code)) return code;
  std::vector<std::string> lines;
  if (!read_regdomain_lines(lines)) return -1;
  return resolve_country_in(text, lines);
}

}  // namespace chanplan
