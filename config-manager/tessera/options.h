// The command line of tessera.
#pragma once

#include <string>

namespace tessera {

// Configuration types, as stored in flash and named with -t.
enum class cfg_type : int { active = 1, backup = 2, default_ = 3 };

// The lower-case name of a type ("active", "backup", "default").
const char *type_name(cfg_type type);

struct options {
  bool execute = false;            // -e[file]
  bool has_execute_file = false;   // a file was attached to -e
  std::string execute_file;
  bool init_mode = false;          // -i
  bool print = false;              // -r
  bool checksum = false;           // -C
  bool check = false;              // -c
  bool write = false;              // -w
  bool has_overwrite_file = false; // -o file
  std::string overwrite_file;
  bool has_merge_file = false;     // -m file
  std::string merge_file;
  cfg_type type = cfg_type::active;  // -t type
  bool has_debug = false;          // -d level given
  int debug = 0;
  bool product_print = false;      // -Z file
  bool product_write = false;      // -z file
  std::string product_file;        // shared by -Z and -z
};

// Writes the usage text for the program path to standard error.
void print_usage(const char *program);

// Fills opts from the command line. 0, or -1 after the usage or a complaint
// was written (no arguments, -h, an unknown option, a bad type).
int parse_options(int argc, char **argv, options &opts);

}  // namespace tessera
