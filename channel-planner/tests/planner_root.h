// A staged root for running the built chanplan against the simulated radio
// driver: its state file can be changed and read back.
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace chanplan_test {

class PlannerRoot {
 public:
  PlannerRoot() = default;

  const harness::StagedRoot &root() const { return root_; }

  harness::RunResult run(const std::vector<std::string> &args, const std::string &netns = "") const {
    std::vector<std::string> argv = {harness::built("chanplan")};
    argv.insert(argv.end(), args.begin(), args.end());
    harness::RunOptions opts;
    opts.root = &root_;
    opts.netns = netns;
    return harness::run(argv, opts);
  }

  // The simulated driver's state as key -> value.
  std::map<std::string, std::string> state() const {
    std::map<std::string, std::string> keys;
    std::istringstream in(root_.read("/sim/radio/state"));
    for (std::string line; std::getline(in, line);) {
      size_t eq = line.find('=');
      if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
      keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return keys;
  }
  std::string state(const std::string &key) const {
    auto keys = state();
    auto it = keys.find(key);
    return it == keys.end() ? "<none>" : it->second;
  }

  // Replaces (or adds) a key of the state; an empty optional value removes it.
  void set_state(const std::string &key, const std::string &value, bool remove = false) const {
    std::istringstream in(root_.read("/sim/radio/state"));
    std::string out;
    bool done = false;
    for (std::string line; std::getline(in, line);) {
      size_t eq = line.find('=');
      if (eq != std::string::npos && line[0] != '#' && line.substr(0, eq) == key) {
        if (!remove) out += key + "=" + value + "\n";
        done = true;
        continue;
      }
      out += line + "\n";
    }
    if (!done && !remove) out += key + "=" + value + "\n";
    root_.write("/sim/radio/state", out);
  }
  void remove_state(const std::string &key) const { set_state(key, "", true); }

  // The range list the radio device received, entry by entry.
  std::vector<std::string> chanlist(const std::string &radio = "wifi0") const {
    auto keys = state();
    std::vector<std::string> out;
    auto count = keys.find(radio + ".chanlist");
    if (count == keys.end()) return out;
    int n = std::stoi(count->second);
    for (int i = 0; i < n; ++i) out.push_back(keys[radio + ".chanlist." + std::to_string(i)]);
    return out;
  }

  // The requests the driver answered, one per line.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::istringstream in(root_.read("/sim/radio/requests"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  void product(const std::string &text) const { root_.write("/etc/product", text); }

 private:
  harness::StagedRoot root_;
};

inline bool contains(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

}  // namespace chanplan_test
