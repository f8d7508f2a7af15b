/*
 * Turns an argument vector into one options struct with getopt, or prints the usage text and gives
 * up. Parsing only records wishes: a letter sets a flag and, where it has an argument, keeps a
 * copy of the text, while no file is opened or checked. The word after -t goes through parse_type,
 * the inverse of type_name. Where -o and -m meet, the later one wins; -w is settled after the
 * loop.
 */
#include "options.h"

#include <cstdio>
#include <cstdlib>
#include <strings.h>
#include <unistd.h>

#include "jotter.h"

namespace tessera {

const char *type_name(cfg_type type) {
  switch (type) {
    case cfg_type::active: return "active";
    case cfg_type::backup: return "backup";
    case cfg_type::default_: return "default";
  }
  // Reached only when the enum holds a number other than its three enumerators, such as a cast
  // from 0.
  return "unknown";
}

void print_usage(const char *program) {
  fprintf(stderr, "Usage: %s [options...]\n", program);
  fputs("Options:\n", stderr);
  fputs("\t-h\t\t- Help. This message.\n", stderr);
  fputs("\t-e[config]\t- Execute configuration (from flash or specified file).\n", stderr);
  fputs("\t-i\t\t- Special init mode - executes only plugins supporting this mode.\n", stderr);
  fputs("\t-C\t\t- Print configuration checksum to stdout.\n", stderr);
  fputs("\t-r\t\t- Print configuration to stdout.\n", stderr);
  fputs("\t-c\t\t- Check configuration.\n", stderr);
  fputs("\t-w\t\t- Write configuration to flash.\n", stderr);
  fputs("\t-z <product>\t- Write given product file to flash.\n", stderr);
  fputs("\t-Z <product>\t- Print produt file content to stdout.\n", stderr);
  fputs("\t-o <config>\t- Overwrite configuration with config file.\n", stderr);
  fputs("\t-m <config>\t- Merge configuration with config file.\n", stderr);
  fputs("\t-t <type>\t- Type of configuration: [active|backup|default].\n", stderr);
  fputs("\t-d <level>\t- Debug level.\n", stderr);
  fputs("\n", stderr);
  fputs("\tNOTE: If there is no -t in the command options list then 'active' type\n"
        "\twill be used by default.\n",
        stderr);
  fputs("\n\n", stderr);
}

namespace {

// Case does not matter, so "Backup" matches; on false the caller's type keeps its value.
bool parse_type(const char *word, cfg_type &type) {
  if (strcasecmp(word, "active") == 0) {
    type = cfg_type::active;
  } else if (strcasecmp(word, "backup") == 0) {
    type = cfg_type::backup;
  } else if (strcasecmp(word, "default") == 0) {
    type = cfg_type::default_;
  } else {
    return false;
  }
  return true;
}

}  // namespace

int parse_options(int argc, char **argv, options &opts) {
  const char *program = argc > 0 && argv[0] ? argv[0] : "tessera";
  if (argc < 2) {
    print_usage(program);
    return -1;
  }
  // A reused struct must not carry over flags, and optind = 1 makes getopt start again at the
  // first argument. With no arguments the function has already returned and opts is untouched.
  opts = options{};
  opterr = 1;  // getopt names the unknown option on standard error
  optind = 1;
  int c;
  // The double colon makes the argument of -e optional, and getopt then takes it only when
  // attached: "-e/tmp/a" sets execute_file, while "-e /tmp/a" leaves optarg null and execute_file
  // empty.
  while ((c = getopt(argc, argv, "he::irwcCo:m:t:d:Z:z:")) != -1) {
    switch (c) {
      case 'e':
        opts.execute = true;
        if (optarg) {
          opts.has_execute_file = true;
          opts.execute_file = optarg;
        }
        break;
      case 'i': opts.init_mode = true; break;
      case 'r': opts.print = true; break;
      case 'C': opts.checksum = true; break;
      case 'c': opts.check = true; break;
      case 'w': opts.write = true; break;
      case 'o':
        // Clearing the other option keeps at most one of the two set: "-m a -o b" ends with only
        // overwrite_file "b".
        if (opts.has_merge_file) {
          log_message(1, "Options -m and -o are mutually exclusive, ignoring -m\n");
          opts.has_merge_file = false;
          opts.merge_file.clear();
        }
        opts.has_overwrite_file = true;
        opts.overwrite_file = optarg;
        break;
      case 'm':
        if (opts.has_overwrite_file) {
          log_message(1, "Options -o and -m are mutually exclusive, ignoring -o\n");
          opts.has_overwrite_file = false;
          opts.overwrite_file.clear();
        }
        opts.has_merge_file = true;
        opts.merge_file = optarg;
        break;
      case 't':
        if (!parse_type(optarg, opts.type)) {
          log_message(1, "Bad cfg type: '%s'\n", optarg);
          print_usage(program);
          return -1;
        }
        break;
      case 'd':
        opts.has_debug = true;
        // Parsing stops at the first non-digit, so "3x" gives 3 and "abc" gives 0.
        opts.debug = static_cast<int>(strtol(optarg, nullptr, 10));
        break;
      case 'Z':
        opts.product_print = true;
        opts.product_file = optarg;
        break;
      case 'z':
        opts.product_write = true;
        opts.product_file = optarg;
        break;
      case 'h':
      default:
        print_usage(program);
        return -1;
    }
  }
  // Done after the loop so that order has no effect: "-w -m f" and "-m f -w" both end with write
  // false.
  if (opts.has_merge_file || opts.has_overwrite_file) opts.write = false;
  return 0;
}

}  // namespace tessera
