// The simulated front-panel display controller (platform/display), run for a
// test against a staged root: it serves the root's /dev/ttyS0, presses the
// buttons the test asks for and shows what the display would show.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace harness {

class DisplaySim {
 public:
  explicit DisplaySim(const StagedRoot &root);
  ~DisplaySim();
  DisplaySim(const DisplaySim &) = delete;
  DisplaySim &operator=(const DisplaySim &) = delete;

  // One control line of the simulator ("press 2", "silent 1", "hangup", ...),
  // returned once applied.
  void send(const std::string &control);
  void press(int button) { send("press " + std::to_string(button)); }
  void release(int button) { send("release " + std::to_string(button)); }

  // The screen file: the framed grid of eight rows, then "key: value" lines
  // (connected, sleep, uart-sleep, beeps, pulse, lines, speed, iflag, oflag,
  // lflag).
  std::string screen() const;
  // The eight rows of text, right-trimmed.
  std::vector<std::string> rows() const;
  // One "key: value" of the screen file, or "".
  std::string value(const std::string &key) const;
  // Every command line the controller received, in order.
  std::vector<std::string> lines() const;

  // Polls the screen until pred holds, for at most timeout_ms.
  bool wait(const std::function<bool(const DisplaySim &)> &pred, int timeout_ms = 20000) const;
  // Until some row holds the text.
  bool wait_text(const std::string &text, int timeout_ms = 20000) const;
  bool shows(const std::string &text) const;

 private:
  const StagedRoot &root_;
  int pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

}  // namespace harness
