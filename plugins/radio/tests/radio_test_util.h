// Helpers shared by the radio plug-in's tests: running the built module the
// way the configuration manager does, reading the generated script back as
// its command blocks, and running that script under dash against recording
// stand-ins.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "harness/harness.h"

namespace radio_test {

// The script's own quoting, written independently of the library: within
// double quotes, a backslash before every backquote, double quote, backslash
// and dollar sign.
std::string quote(const std::string &text);

// Loads the built module, builds a configuration store from the text and
// calls the record's init and run callbacks against the staged root, in a
// child process (the module resolves the root once per process). Returns the
// run callback's result, or 99 when the child failed otherwise.
int run_plugin(const harness::StagedRoot &root, const std::string &config);

// A command block of the script: its label and its command.
using Block = std::pair<std::string, std::string>;

struct Script {
  bool well_formed = false;
  std::vector<Block> start;  // the blocks of plugin_start, in order
  std::vector<Block> stop;   // the blocks of plugin_stop
};

// Splits the text of radio.conf into its blocks. Any byte that does not fit
// the block format (trace line, quoted trace of the command, the command,
// the status check) leaves well_formed false and names the place in the
// test's failure output.
Script parse_script(const std::string &text);

// The stand-ins the script calls, made under /sbin of the root, and the
// driver's /proc/sys/dev/<dev>/ directories.
void add_radio_standins(const harness::StagedRoot &root, const std::vector<std::string> &devices);

// Runs /etc/sysinit/radio.conf as the boot scripts do: dash sources it with
// $debug, start_daemon and stop_daemon provided, then calls plugin_start and
// plugin_stop.
//
// The script names fixed device paths (/sbin/wlanconfig, /proc/sys/dev/...)
// and must run unchanged. So it runs in a private mount namespace in which
// the root's /sbin and /proc/sys/dev are bound over this machine's (the bind
// lasts only as long as that namespace, and nothing else sees it); $debug is
// echo, so stdout holds the trace.
harness::RunResult run_script(const harness::StagedRoot &root);

// True when this process may make mount namespaces.
bool can_run_script();

}  // namespace radio_test
