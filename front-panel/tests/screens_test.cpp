// The screens in-process, on the process's staged root, with a clock the
// test sets: the lock, alignment, the link test with a stand-in tool, the
// confirmations, the statistics pages and their translations.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "children.h"
#include "display.h"
#include "harness/harness.h"
#include "helm_catalogue.h"
#include "menu.h"
#include "screens.h"
#include "status.h"
#include "text.h"

namespace {

const harness::StagedRoot &root() { return harness::process_root(); }

long g_clock = 100000;
long test_clock() { return g_clock; }

constexpr const char *kStats = "/proc/net/madwifi/ath0/vx_remote_stats";

std::string stats_line(const std::string &name, long local, long remote) {
  char line[128];
  std::snprintf(line, sizeof line, "%-15s%-11ld%-11ld%s", name.c_str(), local, remote, name.c_str());
  return line;
}

void write_stats(int local_rssi, int remote_rssi, int local_noise = -95, int remote_noise = -96) {
  std::string text = "Local          Local      Remote     Remote\n-----\n";
  text += stats_line("rssi", local_rssi, remote_rssi) + "\n";
  text += stats_line("noise", local_noise, remote_noise) + "\n";
  text += stats_line("tx power", 20, 19) + "\n";
  text += stats_line("tx ack", 1150, 1149) + "\n" + stats_line("rx ack", 1149, 1150) + "\n";
  text += stats_line("rx dup", 2, 0) + "\n" + stats_line("rx drop", 3, 1) + "\n";
  text += stats_line("tx timeout", 4, 5) + "\n" + stats_line("rx timeout", 1, 2) + "\n";
  root().write(kStats, text);
}

bool wait_for(const std::function<bool()> &pred, int ms = 20000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display_clock = test_clock;
    g_clock = 100000;
    g_exit_flag = 0;
    g_pin_set = 0;
    g_pin[0] = '\0';
    list_init(&queue_);
    display_context_init(&context_, &queue_, "eth0", "ath0");
    set_display_state(&context_, STATE_READY);
    sent();
    write_stats(42, 40);
  }
  void TearDown() override {
    set_display_state(&context_, STATE_ASLEEP);  // the current screen lets go
    queue_free_all(&queue_);
  }

  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (list_node *p = queue_.next; p != &queue_; p = p->next) {
      char line[128];
      int n = cmd_format(line, sizeof line, list_entry(p, display_command, link));
      out.emplace_back(line, static_cast<size_t>(n) - 2);
    }
    queue_free_all(&queue_);
    return out;
  }
  // The texts printed since the last call, by line: "y:text".
  std::vector<std::string> printed() {
    std::vector<std::string> out;
    for (const auto &l : sent()) {
      int x, y, font, used = 0;
      if (std::sscanf(l.c_str(), "$PRN,%d,%d,%d,%n", &x, &y, &font, &used) == 3 && used > 0)
        out.push_back(std::to_string(y) + ":" + l.substr(static_cast<size_t>(used)));
    }
    return out;
  }
  void go_to(const char *name) {
    menu_item *item = menu_find(context_.root, name);
    ASSERT_NE(item, nullptr) << name;
    menu_make_current(&context_, item);
    sent();
  }
  int event(int ev) {
    check_idle(&context_, ev);
    int before = queue_length(&queue_);
    dispatch_event(&context_, ev);
    return queue_length(&queue_) - before;
  }
  void button(int slot, int pressed, int ev) {
    context_.buttons[slot] = {pressed, 0, static_cast<int>(g_clock)};
    event(ev);
  }
  void draw() { context_.current->on_display(&context_); }

  list_node queue_;
  display_context context_;
};

// ---------------------------------------------------------------- lock

struct LockCase {
  const char *name;
  int state;
  const char *entry;
  bool pin_set;
  bool s_pressed;
  int s_age;  // seconds since the last event of S
  int event;
  int expect_state;
  const char *expect_entry;
  bool redraw;
};

class LockTableTest : public ScreenTest, public ::testing::WithParamInterface<LockCase> {};

TEST_P(LockTableTest, Row) {
  const LockCase &c = GetParam();
  go_to("Lock");
  event(EV_TICK);  // the lock's state is made
  auto *lock = static_cast<lock_screen *>(context_.current->state);
  ASSERT_NE(lock, nullptr);
  lock->state = c.state;
  std::snprintf(lock->entry, sizeof lock->entry, "%s", c.entry);
  g_pin_set = c.pin_set;
  std::strcpy(g_pin, "1234");
  context_.buttons[BUTTON_S] = {c.s_pressed ? 1 : 0, 0, static_cast<int>(g_clock - c.s_age)};
  sent();
  int rc = context_.current->on_event(c.event, &context_);
  lock = static_cast<lock_screen *>(menu_find(context_.root, "Lock")->state);
  EXPECT_EQ(lock->state, c.expect_state);
  EXPECT_STREQ(lock->entry, c.expect_entry);
  EXPECT_EQ(rc != 0, c.redraw);
}

const LockCase kLockRows[] = {
    {"locked_press_s_holds", 1, "", false, true, 0, EV_PRESS_S, 3, "", true},
    {"locked_ignores_down", 1, "", false, false, 0, EV_PRESS_DOWN, 1, "", false},
    {"locked_ignores_tick", 1, "", false, false, 0, EV_TICK, 1, "", false},
    {"unlocked_press_s_locks", 2, "", false, true, 0, EV_PRESS_S, 1, "", true},
    {"unlocked_ignores_tick", 2, "", false, false, 0, EV_TICK, 2, "", false},
    {"holding_release_locks", 3, "", false, false, 1, EV_RELEASE_S, 1, "", true},
    {"holding_s_let_go_locks", 3, "", false, false, 1, EV_TICK, 1, "", true},
    {"holding_over_3s_asks_release", 3, "", false, true, 4, EV_TICK, 4, "", true},
    {"holding_3s_counts_down", 3, "", false, true, 3, EV_TICK, 3, "", true},
    {"holding_other_button_locks", 3, "", false, true, 1, EV_PRESS_M, 1, "", true},
    {"release_press_s_holds_again", 4, "", false, true, 0, EV_PRESS_S, 3, "", true},
    {"release_in_time_unlocks", 4, "", false, false, 3, EV_TICK, 2, "", true},
    {"release_in_time_asks_pin", 4, "", true, false, 0, EV_RELEASE_S, 5, "", true},
    {"release_late_locks", 4, "", false, false, 4, EV_TICK, 1, "", true},
    {"release_held_over_6s_locks", 4, "", false, true, 7, EV_TICK, 1, "", true},
    {"release_held_6s_waits", 4, "", false, true, 6, EV_TICK, 4, "", true},
    {"pin_press_s_locks", 5, "12", true, true, 0, EV_PRESS_S, 1, "", true},
    {"pin_m_starts_place", 5, "", true, false, 0, EV_PRESS_M, 5, "0", true},
    {"pin_m_appends", 5, "12", true, false, 0, EV_PRESS_M, 5, "120", true},
    {"pin_m_right_unlocks", 5, "1234", true, false, 0, EV_PRESS_M, 2, "", true},
    {"pin_m_wrong_locks", 5, "1235", true, false, 0, EV_PRESS_M, 1, "", true},
    {"pin_up_from_empty", 5, "", true, false, 0, EV_PRESS_UP, 5, "0", true},
    {"pin_up_wraps", 5, "19", true, false, 0, EV_PRESS_UP, 5, "10", true},
    {"pin_down_from_empty", 5, "", true, false, 0, EV_PRESS_DOWN, 5, "9", true},
    {"pin_down_wraps", 5, "30", true, false, 0, EV_PRESS_DOWN, 5, "39", true},
    {"pin_ignores_tick", 5, "3", true, false, 0, EV_TICK, 5, "3", false},
};

INSTANTIATE_TEST_SUITE_P(Lock, LockTableTest, ::testing::ValuesIn(kLockRows),
                         [](const auto &info) { return std::string(info.param.name); });

// The unlock gesture as a person makes it: S pressed, a tick every second,
// S released after the given seconds.
struct GestureCase {
  const char *name;
  int release_after;
  int expect_state;
};

class GestureTest : public ScreenTest, public ::testing::WithParamInterface<GestureCase> {};

TEST_P(GestureTest, HoldAndRelease) {
  go_to("Lock");
  event(EV_TICK);
  button(BUTTON_S, 1, EV_PRESS_S);
  for (int s = 1; s <= GetParam().release_after; ++s) {
    ++g_clock;
    event(EV_TICK);
  }
  button(BUTTON_S, 0, EV_RELEASE_S);
  ++g_clock;
  event(EV_TICK);
  EXPECT_EQ(static_cast<lock_screen *>(context_.current->state)->state, GetParam().expect_state);
}

const GestureCase kGestures[] = {
    {"released_at_2s", 2, 1}, {"released_at_4s", 4, 2}, {"released_at_6s", 6, 2}, {"held_8s", 8, 1}};

INSTANTIATE_TEST_SUITE_P(Lock, GestureTest, ::testing::ValuesIn(kGestures),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ScreenTest, LockTexts) {
  go_to("Lock");
  EXPECT_TRUE(printed().empty());
  event(EV_TICK);
  EXPECT_EQ(printed(), (std::vector<std::string>{"0:Locked ...", "2:Press and hold S", "4:to unlock"}));
  button(BUTTON_S, 1, EV_PRESS_S);
  EXPECT_EQ(printed(), (std::vector<std::string>{"0:Locked ...", "2:Hold S for 3 seconds  ", "4:to unlock"}));
  g_clock += 4;
  event(EV_TICK);
  EXPECT_EQ(printed(), (std::vector<std::string>{"0:Locked ...", "2:Release S to unlock"}));
  g_pin_set = 1;
  std::strcpy(g_pin, "0009");
  button(BUTTON_S, 0, EV_RELEASE_S);
  EXPECT_EQ(printed(), (std::vector<std::string>{"0:Enter PIN code !", "2:PIN: - - - -", "4:^v: change digits",
                                                  "6:M: next digit / S: Lock"}));
  // 0, 0, 0, then 9 by going down from 0.
  for (int ev : {EV_PRESS_M, EV_PRESS_M, EV_PRESS_M, EV_PRESS_M, EV_PRESS_DOWN}) event(ev);
  sent();
  draw();
  std::vector<std::string> pin = printed();
  ASSERT_EQ(pin.size(), 4u);
  EXPECT_EQ(pin[1], "2:PIN: 0 0 0 9");
  EXPECT_EQ(pin[3], "6:M: finish / S: Lock        ");
  event(EV_PRESS_M);
  EXPECT_EQ(printed(), (std::vector<std::string>{"0:Unlocked ...", "2:Press S to lock"}));
}

// ---------------------------------------------------------------- alignment

TEST_F(ScreenTest, AlignmentLinesBarsPeaksAndPulse) {
  go_to("Align handle");
  write_stats(30, 20, -95, -90);
  draw();
  std::vector<std::string> lines = sent();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "$BEEP_PULSE,128,112");
  std::string bar15 = "(" + std::string(15, '|') + ")";
  bar15.resize(41, ' ');
  EXPECT_EQ(lines[1], std::string("$PRN,0,0,2,L: 30 (-65 / -95 dBm)                  ").substr(0, 11 + 51));
  EXPECT_EQ(lines[2], ("$PRN,0,2,2,L:" + bar15 + "     ").substr(0, 11 + 51));
  EXPECT_EQ(lines[3].substr(0, 29), "$PRN,0,4,2,R: 20 (-70 / -90 d");
  // The signal drops: the bars shrink, the peaks stay.
  write_stats(10, 90);
  draw();
  lines = sent();
  EXPECT_EQ(lines[0], "$BEEP_PULSE,50,4000");
  EXPECT_EQ(lines[2].substr(11, 19), "L:(|||||..........)");
  std::string full = "(" + std::string(40, '|');
  EXPECT_EQ(lines[4], "$PRN,0,6,2,R:" + full);
  EXPECT_EQ(alignment_bar(3, 5), "(|||..)" + std::string(34, ' '));
}

TEST_F(ScreenTest, AlignmentWithoutRemoteStatsShowsZeros) {
  go_to("Align handle");
  ::unlink((root() / kStats).c_str());
  draw();
  std::vector<std::string> lines = sent();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "$BEEP_PULSE,50,4000");
  EXPECT_EQ(lines[1].substr(0, 27), "$PRN,0,0,2,L: 0 (0 / 0 dBm)");
  // Leaving the screen turns the pulse off.
  event(EV_PRESS_DOWN);
  lines = sent();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "$BEEP_PULSE,0,0"), lines.end());
}

// ---------------------------------------------------------------- link test

class LinkTest : public ScreenTest {
 protected:
  void SetUp() override {
    ScreenTest::SetUp();
    harness::run({"/bin/rm", "-f", root() / "/var/record/pathprobe.log", root() / "/tmp/probe.pid",
                  root() / "/tmp/probe.mask"});
    go_to("Link test handle");
  }
  // The stand-in tool: records its arguments, its signal mask and its pid,
  // then prints the given lines and, when asked, hangs.
  void tool(const std::string &lines, bool hang = false) {
    root().write("/usr/bin/pathprobe",
                 "#!/bin/sh\n"
                 "echo \"$@\" >>\"$DEVICE_ROOT/var/record/pathprobe.log\"\n"
                 "grep SigBlk /proc/self/status >\"$DEVICE_ROOT/tmp/probe.mask\"\n"
                 "echo $$ >\"$DEVICE_ROOT/tmp/probe.pid\"\n"
                 "printf '" + lines + "'\n" + (hang ? "exec sleep 1000\n" : ""),
                 0755);
  }
  int state() const { return static_cast<link_test_screen *>(context_.current->state)->state; }
  // Ticks (a second apart) until the state is reached, at most n of them;
  // each tick waits for the tool's output a moment, as a real second does.
  bool tick_until(int wanted, int n = 20) {
    for (int i = 0; i < n && state() != wanted; ++i) {
      for (int w = 0; w < 100 && state() != wanted; ++w) {
        int before = state();
        event(EV_TICK);
        if (state() != before) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ++g_clock;
    }
    return state() == wanted;
  }
  std::string args() const {
    return harness::exists(root() / "/var/record/pathprobe.log") ? root().read("/var/record/pathprobe.log") : "";
  }
};

const char kHeader[] = "Sessions:3, Packets per session:100, Packet size:64\\n";

TEST_F(LinkTest, SizesCycleAndTheDefaultRun) {
  draw();
  EXPECT_EQ(printed(), (std::vector<std::string>{"0:Link test", "2:Packet size: 64", "4:M: change packet size",
                                                  "6:S: start test"}));
  std::vector<int> sizes;
  for (int i = 0; i < 4; ++i) {
    event(EV_PRESS_M);
    sizes.push_back(link_test_packet_sizes[static_cast<link_test_screen *>(context_.current->state)->size_index]);
  }
  EXPECT_EQ(sizes, (std::vector<int>{512, 1024, 2048, 64}));
  tool(std::string(kHeader) +
       "[1/3] Received:100/100, Lost:0.0%%, PPS:50, Throughput:10240 kbps\\n"
       "[2/3] Received:100/100, Lost:0.0%%, PPS:50, Throughput:10240 kbps\\n"
       "[3/3] Received:100/100, Lost:0.0%%, PPS:50, Throughput:10240 kbps\\n");
  event(EV_PRESS_S);
  EXPECT_EQ(state(), LT_STARTING);
  ASSERT_TRUE(tick_until(LT_RESULT)) << state();
  EXPECT_EQ(args(), "-t 10 -s 64\n");
  EXPECT_EQ(harness::read_file(root() / "/tmp/probe.mask"), "SigBlk:\t0000000000000000\n");
  sent();
  draw();
  EXPECT_EQ(printed(), (std::vector<std::string>{"0:Packet size: 64", "2:Progress: 100%", "4:10.0 Mbps,    50 pps",
                                                  "6:S: run again"}));
  sigset_t now;
  ::sigprocmask(SIG_SETMASK, nullptr, &now);
  EXPECT_EQ(sigismember(&now, SIGTERM), 0) << "the mask was not restored";
  event(EV_PRESS_S);
  EXPECT_EQ(state(), LT_IDLE);
}

TEST_F(LinkTest, ResultsAreAveragedOverTheSessions) {
  tool(std::string(kHeader) +
       "[1/3] Received:100/100, Lost:0.0%%, PPS:30, Throughput:3072 kbps\\n"
       "[2/3] Received:100/100, Lost:0.0%%, PPS:60, Throughput:6144 kbps\\n");
  event(EV_PRESS_S);
  ASSERT_TRUE(tick_until(LT_RUNNING));
  ASSERT_TRUE(wait_for([&] {
    event(EV_TICK);
    return static_cast<link_test_screen *>(context_.current->state)->progress == 66;
  }));
  auto *lt = static_cast<link_test_screen *>(context_.current->state);
  // The weight is the number of sessions: (2 * 30 + 60) / 3.
  EXPECT_EQ(lt->pps, 40);
  EXPECT_DOUBLE_EQ(lt->throughput, (2 * 3072.0 + 6144) / 3);
}

TEST_F(LinkTest, NoHeaderGoesBackToIdle) {
  tool("garbage\\n");
  event(EV_PRESS_S);
  ASSERT_TRUE(tick_until(LT_IDLE));
  EXPECT_EQ(args(), "-t 10 -s 64\n");
}

struct LostCase {
  const char *name;
  std::string lines;
  bool hang;
  bool link_down;
};

class LinkLostTest : public LinkTest, public ::testing::WithParamInterface<LostCase> {};

TEST_P(LinkLostTest, ShowsTheLostLink) {
  const LostCase &c = GetParam();
  tool(c.lines, c.hang);
  event(EV_PRESS_S);
  ASSERT_TRUE(tick_until(LT_RUNNING));
  ASSERT_TRUE(wait_for([&] { return harness::exists(root() / "/tmp/probe.pid"); }));
  pid_t tool_pid = std::stoi(root().read("/tmp/probe.pid"));
  if (c.link_down) ::unlink((root() / kStats).c_str());
  // Silence counts only once the bound has passed on the clock.
  ASSERT_TRUE(tick_until(LT_LINK_LOST, kLinkTestLineSeconds + 5));
  sent();
  draw();
  EXPECT_EQ(printed(), (std::vector<std::string>{"0:ERROR!", "2:PTP connection is lost", "6:S: continue..."}));
  // The tool is ended and reaped.
  EXPECT_TRUE(wait_for([&] {
    children_reap();
    return ::kill(tool_pid, 0) != 0 && children_watched() == 0;
  }));
  event(EV_PRESS_S);
  EXPECT_EQ(state(), LT_IDLE);
  sigset_t now;
  ::sigprocmask(SIG_SETMASK, nullptr, &now);
  EXPECT_EQ(sigismember(&now, SIGINT), 0);
}

const LostCase kLost[] = {
    {"results_stop", std::string(kHeader) + "[1/3] Received:100/100, Lost:0.0%%, PPS:50, Throughput:10240 kbps\\n",
     false, false},
    {"bad_result_line", std::string(kHeader) + "[x/3] nonsense\\n", true, false},
    {"hanging_tool", std::string(kHeader), true, false},
    {"link_down", std::string(kHeader), true, true},
};

INSTANTIATE_TEST_SUITE_P(Link, LinkLostTest, ::testing::ValuesIn(kLost),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(LinkTest, StartingWithTheLinkDown) {
  ::unlink((root() / kStats).c_str());
  event(EV_PRESS_S);
  EXPECT_EQ(state(), LT_LINK_LOST);
  EXPECT_EQ(args(), "");
}

TEST_F(LinkTest, LeavingEndsTheTool) {
  tool(std::string(kHeader), true);
  event(EV_PRESS_S);
  ASSERT_TRUE(tick_until(LT_RUNNING));
  ASSERT_TRUE(wait_for([&] { return harness::exists(root() / "/tmp/probe.pid"); }));
  pid_t tool_pid = std::stoi(root().read("/tmp/probe.pid"));
  set_display_state(&context_, STATE_ASLEEP);
  EXPECT_EQ(context_.current, context_.root);
  EXPECT_TRUE(wait_for([&] {
    children_reap();
    return ::kill(tool_pid, 0) != 0 && children_watched() == 0;
  }));
  sigset_t now;
  ::sigprocmask(SIG_SETMASK, nullptr, &now);
  EXPECT_EQ(sigismember(&now, SIGTERM), 0);
}

// ---------------------------------------------------------------- confirmations

TEST_F(ScreenTest, RebootNeedsSHeldOverThreeSeconds) {
  for (const char *cmd : {"/sbin/lumend", "/sbin/reboot"}) root().add_standin(cmd);
  harness::run({"/bin/rm", "-f", root() / "/var/record/reboot.log", root() / "/var/record/lumend.log"});
  go_to("Reboot handler");
  draw();
  EXPECT_EQ(printed(), (std::vector<std::string>{"0:To reboot device", "2:Press and hold S"}));
  context_.buttons[BUTTON_S] = {1, 0, static_cast<int>(g_clock)};
  g_clock += 3;
  event(EV_TICK);
  EXPECT_FALSE(static_cast<confirm_screen *>(context_.current->state)->triggered);
  g_clock += 1;
  event(EV_TICK);
  EXPECT_TRUE(static_cast<confirm_screen *>(context_.current->state)->triggered);
  EXPECT_TRUE(printed().empty());
  // Once triggered, buttons do nothing.
  event(EV_PRESS_DOWN);
  event(EV_TICK);
  EXPECT_EQ(std::string(context_.current->name), "Reboot handler");
  ASSERT_TRUE(wait_for([&] { return root().calls("reboot").size() == 1; }));
  EXPECT_EQ(root().calls("lumend"), (std::vector<std::vector<std::string>>{{"lumend", "-c", "reboot"}}));
  EXPECT_TRUE(wait_for([&] {
    children_reap();
    return children_watched() == 0;
  }));
}

TEST_F(ScreenTest, ResetRunsTheWipe) {
  for (const char *cmd : {"/sbin/lumend", "/sbin/factory_wipe"}) root().add_standin(cmd);
  harness::run({"/bin/rm", "-f", root() / "/var/record/factory_wipe.log", root() / "/var/record/lumend.log"});
  go_to("Reset to defaults handler");
  draw();
  EXPECT_EQ(printed(), (std::vector<std::string>{"0:Reset to defaults", "2:Press and hold S"}));
  context_.buttons[BUTTON_S] = {1, 0, static_cast<int>(g_clock)};
  g_clock += 4;
  event(EV_TICK);
  ASSERT_TRUE(wait_for([&] { return root().calls("factory_wipe").size() == 1; }));
  EXPECT_EQ(root().calls("lumend"), (std::vector<std::vector<std::string>>{{"lumend", "-c", "reset"}}));
  EXPECT_TRUE(wait_for([&] {
    children_reap();
    return children_watched() == 0;
  }));
}

// ---------------------------------------------------------------- pages

TEST_F(ScreenTest, RadioLinkPage) {
  go_to("Vexro statistics");
  draw();
  EXPECT_EQ(printed(), (std::vector<std::string>{"0:Ack: 1150 / 1150   ", "2:Dup: 2 / 0   ", "4:Drop: 3 / 1   ",
                                                  "6:Timeout: 4 / 2   "}));
  ::unlink((root() / kStats).c_str());
  draw();
  EXPECT_EQ(printed().front(), "0:Ack: 0 / 0   ");
}

TEST_F(ScreenTest, DevicePage) {
  root().write("/proc/loadavg", "0.42 0.30 0.20 1/45 812\n");
  root().write("/proc/meminfo", "MemTotal:      29404 kB\nMemFree:        1234 kB\n");
  root().write("/etc/product", "product.name=XS5 Outdoor\n");
  root().write("/usr/lib/version", "XS.ar7240.v5.10.2.2612.261221.1200\n");
  go_to("Device statistics");
  draw();
  EXPECT_EQ(printed(), (std::vector<std::string>{"0:CPU load: 42.00 %", "2:Free memory: 1234 K",
                                                  "4:Product: XS5 Outdoor", "6:Version: v5.10"}));
  ::unlink((root() / "/etc/product").c_str());
  root().write("/proc/meminfo", "MemFree: " + std::string(80, '9') + " kB\n");
  draw();
  std::vector<std::string> lines = printed();
  EXPECT_EQ(lines[1], "2:Free memory: " + std::string(49 - 13, '9'));
  EXPECT_EQ(lines[2], "4:Product: N/A");
}

// A translated page: the label and the format, both from the catalogue; a
// translated format whose conversions differ is not used.
TEST_F(ScreenTest, TranslatedTextsAndFormats) {
  root().write("/etc/lang", "xx\n");
  harness::run({"/bin/mkdir", "-p", root() / "/usr/share/locales/xx"});
  root().write("/usr/share/locales/xx/lumend.po",
               "msgid \"Ack\"\nmsgstr \"Quittung\"\n"
               "msgid \"%s: %ld / %ld   \"\nmsgstr \"%s = %ld | %ld\"\n"
               "msgid \"Dup\"\nmsgstr \"Doppelt\"\n"
               "msgid \"Timeout\"\nmsgstr \"Zeit\"\n"
               "msgid \"CPU load\"\nmsgstr \"Last\"\n"
               "msgid \"%s: %3.2f %%\"\nmsgstr \"%s: %s %%\"\n");
  ASSERT_EQ(set_po_access_path("lumend", "/usr/share/locales/"), 0);
  go_to("Vexro statistics");
  draw();
  std::vector<std::string> lines = printed();
  EXPECT_EQ(lines[0], "0:Quittung = 1150 | 1150");
  EXPECT_EQ(lines[1], "2:Doppelt = 2 | 0");
  go_to("Device statistics");
  root().write("/proc/loadavg", "0.5 0 0\n");
  draw();
  EXPECT_EQ(printed().at(0), "0:Last: 50.00 %");
  root().write("/etc/lang", "none\n");
  set_po_access_path("lumend", "/usr/share/locales/");
}


TEST_F(ScreenTest, WirelessPage) {
  const std::string state = root().read("/sim/radio/state");
  reset_product_offsets();
  root().write("/etc/product", "radio.1.frequency-offset=0\nradio.1.txpower-offset=3\n");
  harness::run({"/bin/rm", "-rf", root() / "/proc/sys/dev/wifi0"});
  go_to("Wireless statistics");
  draw();
  EXPECT_EQ(printed(), (std::vector<std::string>{"0:Channel: 5180 / 20 MHz", "2:Data rate: 54 M   ",
                                                  "4:TX power: 23 / 22    ", "6:RSSI: 42 / 40    "}));
  // Turbo ('T' in the protocol name) doubles the rate; the radio-link data
  // rate wins when the driver has one.
  root().write("/sim/radio/state", state + "ath0.frequency=5745\nath0.protocol=IEEE 802.11aT\n");
  draw();
  std::vector<std::string> lines = printed();
  EXPECT_EQ(lines.at(0), "0:Channel: 5745 / 40 MHz");
  EXPECT_EQ(lines.at(1), "2:Data rate: 108 M   ");
  harness::run({"/bin/mkdir", "-p", root() / "/proc/sys/dev/wifi0"});
  const char *names[] = {"vx_datarate", "vx_ackrate", "vx_txqlenmax", "ffmaxlen", "vx_maxaggregation"};
  for (const char *n : names) root().write(std::string("/proc/sys/dev/wifi0/") + n, "100000\n");
  draw();
  EXPECT_EQ(printed().at(1), "2:Data rate: 200 M   ");
  // Without the radio link's statistics the page shows zeros and goes on.
  ::unlink((root() / kStats).c_str());
  draw();
  EXPECT_EQ(printed().at(3), "6:RSSI: 0 / 0    ");
  root().write("/sim/radio/state", state);
  harness::run({"/bin/rm", "-rf", root() / "/proc/sys/dev/wifi0"});
  reset_product_offsets();
}

TEST(EthernetRates, Units) {
  EXPECT_EQ(ethernet_bytes_line(0, 0), "B/s RX: 0.0 TX: 0.0");
  EXPECT_EQ(ethernet_bytes_line(5000000, 1023), "MB/s RX: 4.8 TX: 0.0");
  EXPECT_EQ(ethernet_bytes_line(2048, 512), "kB/s RX: 2.0 TX: 0.5");
  EXPECT_EQ(ethernet_bytes_line(3u * 1024 * 1024 * 1024, 0), "MB/s RX: 3072.0 TX: 0.0");
}

// The wired pages in a namespace of their own: eth0 a veth whose far end is
// in a second namespace, the bridges with addresses.
class WiredPageTest : public ScreenTest {
 protected:
  void SetUp() override {
    REQUIRE_NETNS();
    ScreenTest::SetUp();
    far_ = std::make_unique<harness::NetNamespace>();
    ns_ = std::make_unique<harness::NetNamespace>();
    ns_->veth("eth0", "peer0", far_.get());
    ns_->address("eth0", "10.55.0.1/24");
    far_->address("peer0", "10.55.0.2/24");
    ns_->bridge("br1");
    ns_->address("br1", "10.77.0.1/24");
    inside_ = std::make_unique<harness::NetNamespace::Entered>(*ns_);
  }
  void TearDown() override {
    if (ns_ == nullptr) return;
    ScreenTest::TearDown();
    inside_.reset();
    ns_.reset();
    far_.reset();
  }
  std::unique_ptr<harness::NetNamespace> far_, ns_;
  std::unique_ptr<harness::NetNamespace::Entered> inside_;
};

TEST_F(WiredPageTest, EthernetRatesFollowTheTraffic) {
  go_to("Ethernet statistics");
  draw();
  EXPECT_EQ(printed(), (std::vector<std::string>{"0:10000 FD FIXED UP", "2:B/s RX: 0.0 TX: 0.0",
                                                  "4:pps RX:   0 TX:   0", "6:Err/s RX:   0 TX:   0"}));
  harness::RunOptions opts;
  opts.netns = far_->name();
  harness::RunResult ping = harness::run({"/bin/ping", "-c", "5", "-i", "0.2", "-W", "5", "10.55.0.1"}, opts);
  ASSERT_TRUE(ping.exited && ping.status == 0) << ping.out << ping.err;
  g_clock += 1;
  draw();
  std::vector<std::string> lines = printed();
  ASSERT_EQ(lines.size(), 4u);
  int rx = 0, tx = 0;
  ASSERT_EQ(std::sscanf(lines[2].c_str(), "4:pps RX: %d TX: %d", &rx, &tx), 2) << lines[2];
  EXPECT_GE(rx, 5);
  EXPECT_GE(tx, 5);
  EXPECT_NE(lines[1], "2:B/s RX: 0.0 TX: 0.0");
  context_.eth_name = "nosuch0";
  draw();
  EXPECT_EQ(printed(), (std::vector<std::string>{"0:No nosuch0 info", "2:No nosuch0 statistics"}));
  context_.eth_name = "eth0";
}

TEST_F(WiredPageTest, TcpIpPageAndThePeersAddress) {
  harness::run({"/bin/rm", "-rf", root() / "/tmp/ptp", root() / "/sys", root() / "/var/run/udhcpc.br1.pid"});
  root().write("/var/record/peerexec.out",
               "br1       Link encap:Ethernet  HWaddr 00:15:6D:00:00:03\n"
               "          inet addr:192.168.1.20  Bcast:192.168.1.255\n");
  go_to("TCP/IP statistics");
  draw();
  EXPECT_EQ(printed(), (std::vector<std::string>{"0:DHCP client: OFF", "2:L IP: 10.77.0.1", "4:R IP: ---",
                                                  "6:VLAN ID: N/A"}));
  ASSERT_TRUE(wait_for([&] { return harness::exists(root() / "/tmp/ptp/peer.ifconfig"); }));
  root().write("/var/run/udhcpc.br1.pid", std::to_string(::getpid()) + "\n");
  harness::run({"/bin/mkdir", "-p", root() / "/sys/class/net/br1/brif"});
  root().write("/sys/class/net/br1/brif/ath0", "");
  root().write("/sys/class/net/br1/brif/eth0.100", "");
  draw();
  EXPECT_EQ(printed(), (std::vector<std::string>{"0:DHCP client: ON", "2:L IP: 10.77.0.1", "4:R IP: 192.168.1.20",
                                                  "6:VLAN ID: 100"}));
  // A failing peer keeps the last listing.
  root().write("/var/record/peerexec.rc", "1\n");
  draw();
  printed();
  ASSERT_TRUE(wait_for([&] { return root().calls("peerexec").size() >= 3; }));
  draw();
  EXPECT_EQ(printed().at(2), "4:R IP: 192.168.1.20");
  ::unlink((root() / "/var/record/peerexec.rc").c_str());
  harness::run({"/bin/rm", "-rf", root() / "/sys", root() / "/var/run/udhcpc.br1.pid"});
}

struct FormatCase {
  const char *original;
  const char *translation;
  bool match;
};

TEST(Formats, ConversionsMustMatchInOrder) {
  const FormatCase cases[] = {
      {"%s: %d", "%s = %d", true},
      {"%s: %d", "%d: %s", false},
      {"%s: %d", "%s: %s", false},
      {"%s: %3.1f ", "%s: %.2f", true},
      {"%s: %ld / %ld   ", "%s: %d / %ld", false},
      {"%s: %3.2f %%", "%s %% %3.2f", true},
      {"%s: %d", "%s: %d %n", false},
      {"%s: %d", "%s: %*d", false},
      {"%s: %d", "%s: %d %s", false},
      {"Locked ...", "Gesperrt ...", true},
      {"%s:%4d%%", "%s:%4d%", false},
  };
  for (const auto &c : cases) EXPECT_EQ(conversions_match(c.original, c.translation), c.match) << c.translation;
}

}  // namespace
