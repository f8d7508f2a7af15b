// Menu navigation, display states and idle sleep, in-process with a clock the
// test sets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "display.h"
#include "menu.h"

namespace {

long g_now = 1000;
// Time moves only when a test changes g_now, in seconds, so holds and idle spans need no real
// waiting.
long test_clock() { return g_now; }

class MenuTest : public ::testing::Test {
 protected:
  // The clock is replaced before the context is made, so a time read there is already the test's.
  // g_exit_flag is global and StatesAndTheirTexts leaves it at 1, hence the reset for the next
  // test.
  void SetUp() override {
    display_clock = test_clock;
    g_now = 1000;
    g_exit_flag = 0;
    list_init(&queue_);
    display_context_init(&context_, &queue_, "eth0", "ath0");
  }
  void TearDown() override { queue_free_all(&queue_); }

  // The lines queued since the last call, and the queue emptied.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (list_node *p = queue_.next; p != &queue_; p = p->next) {
      char line[128];
      int n = cmd_format(line, sizeof line, list_entry(p, display_command, link));
      out.emplace_back(line, static_cast<size_t>(n) - 2);  // without "\r\n"
    }
    queue_free_all(&queue_);
    return out;
  }
  // Makes the display ready and throws away the welcome lines, so that the next sent() shows just
  // what the test itself causes.
  void ready() {
    set_display_state(&context_, STATE_READY);
    sent();
  }
  // One button event as the server hands it over.
  void event(int ev) {
    // Idle time is judged before the event reaches the menu; swapping the two calls would test
    // another order than the server's.
    check_idle(&context_, ev);
    dispatch_event(&context_, ev);
  }
  std::string current() const { return context_.current->name; }
  // A button event with the button's slot set as the parser sets it.
  void button(int slot, int pressed, int ev) {
    // The slot is stamped with the test's time, so a later step of g_now counts as holding the
    // button.
    context_.buttons[slot] = {pressed, 0, static_cast<int>(g_now)};
    event(ev);
  }
  // The unlock gesture on the Lock (no PIN): S held over 3 s, then released.
  void unlock() {
    ASSERT_EQ(current(), "Lock");
    event(EV_TICK);  // the lock's state is made: locked
    button(BUTTON_S, 1, EV_PRESS_S);
    // 4 s is past the 3 s the gesture needs; the tick after it lets the lock notice the hold
    // before the release comes.
    g_now += 4;
    event(EV_TICK);
    button(BUTTON_S, 0, EV_RELEASE_S);
    // The lock's state is read as starting with an int, where 2 means unlocked. A failed ASSERT
    // leaves only this helper, not the calling test.
    ASSERT_EQ(static_cast<int *>(context_.current->state)[0], 2) << "not unlocked";
    sent();
  }

  list_node queue_;
  display_context context_;
};

// The order is part of the behaviour, as up and down walk these lists. The list head closes the
// circle and is not an item itself, so both loops stop there.
TEST_F(MenuTest, TreeHasTheItemsInOrder) {
  std::vector<std::string> top;
  for (list_node *p = context_.root->children.next; p != &context_.root->children; p = p->next)
    top.emplace_back(list_entry(p, menu_item, sibling)->name);
  EXPECT_EQ(top, (std::vector<std::string>{"Lock", "Antenna alignment", "Link test", "Statistics", "Reboot",
                                            "Reset to defaults"}));
  menu_item *stats = menu_find(context_.root, "Statistics");
  ASSERT_NE(stats, nullptr);
  std::vector<std::string> pages;
  for (list_node *p = stats->children.next; p != &stats->children; p = p->next)
    pages.emplace_back(list_entry(p, menu_item, sibling)->name);
  EXPECT_EQ(pages, (std::vector<std::string>{"Wireless statistics", "Vexro statistics", "Ethernet statistics",
                                              "Device statistics", "TCP/IP statistics", "BACK"}));
  EXPECT_EQ(menu_find(context_.root, "Lock")->timeout, 1000);
  EXPECT_EQ(stats->timeout, 10000);
}

TEST_F(MenuTest, ReadyShowsWelcomeAndFirstEventLandsOnLock) {
  set_display_state(&context_, STATE_READY);
  EXPECT_EQ(sent(), (std::vector<std::string>{"$WAKE", "$UART_WAKE", "$BEEP_PULSE,0,0", "$CLR",
                                               "$PRN,0,4,1,Welcome ..."}));
  // An acknowledgement doesn't move the menu off the root, but a tick does. The move itself queues
  // nothing; the lock's screen is drawn by the tick after it.
  event(EV_ACK);
  EXPECT_EQ(current(), "Root");
  event(EV_TICK);
  EXPECT_EQ(current(), "Lock");
  EXPECT_TRUE(sent().empty());
  event(EV_TICK);
  EXPECT_EQ(sent(), (std::vector<std::string>{"$BEEP,100,30", "$CLR", "$PRN,0,0,2,Locked ...",
                                               "$PRN,0,2,2,Press and hold S", "$PRN,0,4,2,to unlock"}));
}

TEST_F(MenuTest, NavigationWrapsAndBackReturns) {
  ready();
  event(EV_PRESS_DOWN);  // from the root: the first child
  unlock();
  // Down goes to the previous item and up to the next. From Lock, the first, down wraps to the
  // last, and up wraps back; three more ups pass the antenna and link items and reach Statistics.
  event(EV_PRESS_DOWN);
  EXPECT_EQ(current(), "Reset to defaults");
  event(EV_PRESS_UP);
  EXPECT_EQ(current(), "Lock");
  event(EV_PRESS_UP);
  event(EV_PRESS_UP);
  event(EV_PRESS_UP);
  EXPECT_EQ(current(), "Statistics");
  sent();
  event(EV_PRESS_S);
  EXPECT_EQ(current(), "Wireless statistics");
  EXPECT_EQ(sent().front(), "$BEEP,100,30");
  event(EV_PRESS_DOWN);
  EXPECT_EQ(current(), "BACK");
  EXPECT_EQ(sent(), (std::vector<std::string>{"$BEEP,10,30", "$CLR", "$CLR", "$PRN,0,0,2,BACK",
                                               "$PRN,0,2,2,S: back to main menu"}));
  event(EV_PRESS_S);
  EXPECT_EQ(current(), "Statistics");
  // A first-level item: BACK stays there and beeps.
  sent();
  event(EV_BACK);
  EXPECT_EQ(current(), "Statistics");
  EXPECT_EQ(sent().front(), "$BEEP,100,30");
}

TEST_F(MenuTest, StatesAndTheirTexts) {
  struct {
    display_state state;
    std::vector<std::string> lines;
  } cases[] = {
      {STATE_BOOTING, {"$WAKE", "$UART_WAKE", "$BEEP_PULSE,0,0", "$CLR", "$PRN,0,4,1,Booting ...", "$UART_SLEEP"}},
      {STATE_REBOOTING, {"$WAKE", "$UART_WAKE", "$BEEP_PULSE,0,0", "$CLR", "$PRN,0,4,1,Rebooting ...", "$UART_SLEEP"}},
      // From rebooting the screen is not cleared.
      {STATE_RESETTING, {"$WAKE", "$UART_WAKE", "$BEEP_PULSE,0,0", "$PRN,0,4,1,Resetting ...", "$UART_SLEEP"}},
      {STATE_ASLEEP, {}},  // only from ready
      {STATE_EXIT, {"$WAKE", "$UART_WAKE", "$BEEP_PULSE,0,0", "$SLEEP"}},
  };
  // One context runs through the cases in order, so each state is entered from the one before.
  // That is why the resetting case has no $CLR and why asleep, requested while resetting, queues
  // nothing.
  for (const auto &c : cases) {
    set_display_state(&context_, c.state);
    EXPECT_EQ(sent(), c.lines) << c.state;
  }
  EXPECT_EQ(g_exit_flag, 1);
  EXPECT_EQ(context_.state, STATE_EXIT);
}

TEST_F(MenuTest, ButtonsIdleWhileBooting) {
  set_display_state(&context_, STATE_BOOTING);
  sent();
  for (int ev : {EV_PRESS_S, EV_PRESS_DOWN, EV_TICK, EV_PRESS_M}) event(ev);
  EXPECT_EQ(current(), "Root");
  EXPECT_TRUE(sent().empty());
}

TEST_F(MenuTest, IdleSleepMakesTheLeaveCallAndAButtonWakes) {
  ready();
  event(EV_PRESS_DOWN);
  unlock();
  event(EV_PRESS_UP);
  event(EV_PRESS_S);
  ASSERT_EQ(current(), "Align handle");
  EXPECT_NE(context_.current->state, nullptr);
  // Kept because going to sleep moves current back to the root, and the item left behind is the
  // one to check.
  menu_item *align = context_.current;
  g_now += 300;
  check_idle(&context_, EV_NONE);
  EXPECT_EQ(context_.state, STATE_READY);
  // The limit is more than 300 s: at exactly 300 the display stays ready, at 301 it sleeps. An
  // EV_ACK doesn't count as use and so doesn't stop it.
  g_now += 1;
  check_idle(&context_, EV_ACK);  // not a real event
  EXPECT_EQ(context_.state, STATE_ASLEEP);
  EXPECT_EQ(current(), "Root");
  EXPECT_EQ(align->state, nullptr) << "the screen's state was not released";
  sent();
  event(EV_PRESS_M);
  EXPECT_EQ(context_.state, STATE_READY);
  EXPECT_EQ(current(), "Lock");
  std::vector<std::string> lines = sent();
  int beeps = 0;
  for (const auto &l : lines) beeps += l == "$BEEP,100,100";
  // Waking plays two beeps of its own, told apart from the key beeps by their second number.
  EXPECT_EQ(beeps, 2);
}

TEST_F(MenuTest, RealEventsKeepTheDisplayAwake) {
  ready();
  // 1000 s pass in all, far over the limit, but no gap is longer than 200 s because each press
  // starts the idle time again.
  for (int i = 0; i < 5; ++i) {
    g_now += 200;
    event(EV_PRESS_M);
    check_idle(&context_, EV_NONE);
  }
  EXPECT_EQ(context_.state, STATE_READY);
}

}  // namespace
