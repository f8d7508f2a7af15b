// The screens behind the menu items: the lock, alignment, link test, the
// reboot and reset confirmations and the statistics pages.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>

#include "menu.h"

// ---- lock
enum lock_state { LOCK_LOCKED = 1, LOCK_UNLOCKED = 2, LOCK_HOLDING = 3, LOCK_RELEASE = 4, LOCK_PIN = 5 };
struct lock_screen {
  int state;
  char entry[5];
};
int screen_lock_event(int event, display_context *context);
void screen_lock_display(display_context *context);

// ---- alignment
struct alignment_screen {
  int local_peak;
  int remote_peak;
};
// '(' then bar '|', (peak - bar) '.', ')' and blanks, cut to 41 characters.
std::string alignment_bar(int bar, int peak);
void screen_alignment_display(display_context *context);
void screen_alignment_enter_leave(menu_item *item, int how);

// ---- link test
enum link_test_state {
  LT_IDLE = 0,
  LT_STARTING = 1,
  LT_RUNNING = 2,
  LT_NOT_STARTED = 3,
  LT_FINISHED = 4,
  LT_RESULT = 5,
  LT_LINK_LOST = 6,
};
extern const int link_test_packet_sizes[4];
// How long the link test waits for the tool's next line (its sessions take
// 10 s each): a tool silent for longer has lost the link.
constexpr int kLinkTestLineSeconds = 15;
struct link_test_screen {
  int state;
  int pps;
  double throughput;  // kbit/s
  int progress;       // %
  int size_index;
  int fd;             // the tool's output, -1 when none (0 in a zeroed state: see `running`)
  pid_t pid;          // the tool
  bool running;       // fd and pid are valid
  bool blocked;       // signals are blocked; saved holds the mask from before
  sigset_t saved;
  int line_deadline;  // seconds: the next line is due before this
  char partial[256];  // a line not yet complete
  size_t partial_length;
};
int screen_link_test_event(int event, display_context *context);
void screen_link_test_display(display_context *context);
void screen_link_test_enter_leave(menu_item *item, int how);

// ---- confirmations
struct confirm_screen {
  int triggered;
};
// Forks; the child runs the command with system() and exits. false (logged)
// when the process cannot be started.
bool run_in_background(const std::string &command);
int screen_reboot_event(int event, display_context *context);
void screen_reboot_display(display_context *context);
int screen_reset_event(int event, display_context *context);
void screen_reset_display(display_context *context);

// ---- statistics pages
struct ethernet_screen {
  int time;
  uint32_t counters[23];
};
void screen_wireless_display(display_context *context);
void screen_radio_link_display(display_context *context);
// Line 2 of the Ethernet page: the byte rates in B/s, kB/s or MB/s.
std::string ethernet_bytes_line(uint32_t rx_rate, uint32_t tx_rate);
void screen_ethernet_display(display_context *context);
void screen_ethernet_enter_leave(menu_item *item, int how);
void screen_device_display(display_context *context);
void screen_tcpip_display(display_context *context);

// The staged root's program for a device path, quoted for the shell.
std::string device_command(const char *fixed);
