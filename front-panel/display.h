// The serial line to the front-panel display controller: line settings, the
// receive ring and its reply parser, the command queue with its
// acknowledgement rule, and the display probe.
#pragma once

#include <stdint.h>
#include <termios.h>

#include <cstddef>

#include "list_node.h"

struct menu_item;

enum display_event {
  EV_NONE = 0,
  EV_BACK = 4,
  EV_TICK = 5,
  EV_ACK = 7,
  EV_START = 8,
  EV_PRESS_S = 9,
  EV_PRESS_M = 10,
  EV_PRESS_DOWN = 11,
  EV_PRESS_UP = 12,
  EV_RELEASE_S = 13,
  EV_RELEASE_M = 14,
  EV_RELEASE_DOWN = 15,
  EV_RELEASE_UP = 16,
};

enum display_state {
  STATE_INITIAL = 0,
  STATE_BOOTING = 1,
  STATE_REBOOTING = 2,
  STATE_RESETTING = 3,
  STATE_READY = 4,
  STATE_ASLEEP = 5,
  STATE_EXIT = 6,
};

enum command_type {
  CMD_CLR = 1,
  CMD_PRN = 2,
  CMD_BEEP = 3,
  CMD_INFO = 4,
  CMD_GTMP = 5,
  CMD_GADC = 6,
  CMD_UART_WAKE = 7,
  CMD_UART_SLEEP = 8,
  CMD_BEEP_PULSE = 9,
  CMD_WAKE = 10,
  CMD_SLEEP = 11,
};

// Button slots: 0 M, 1 S, 2 up, 3 down.
enum { BUTTON_M = 0, BUTTON_S = 1, BUTTON_UP = 2, BUTTON_DOWN = 3 };

struct button_slot {
  int pressed;
  int value;
  int time;  // seconds of the real-time clock
};

struct display_context {
  button_slot buttons[4];
  int ack;  // 1 when no acknowledgement is outstanding
  int temperature;
  int adc;
  char info[256];
  menu_item *root;
  menu_item *current;
  int last_activity;
  display_state state;
  list_node *queue;
  const char *eth_name;
  const char *wireless_name;
};

struct print_arg {
  int x;
  int y;
  int font;
  char text[52];
};

struct beep_arg {
  int a;
  int b;
};

struct display_command {
  list_node link;
  uint32_t type;
  bool needs_ack;
  void *argument;
};

constexpr int kRingSize = 512;
constexpr int kSerialRead = 128;

struct input_ring {
  int read;
  int write;
  uint8_t data[kRingSize];
};

// The clock of the front panel: seconds of the real-time clock. Tests set
// their own.
using clock_fn = long (*)();
extern clock_fn display_clock;
inline int display_now() { return static_cast<int>(display_clock()); }

void serial_setup(int fd, termios *saved, speed_t speed);
void serial_restore(int fd, const termios *saved);
long write_all(int fd, const void *buffer, size_t length);

// Appends n bytes. Bytes not yet parsed are never overwritten: what does not
// fit is dropped, and a ring filled by one unterminated reply is emptied so
// that the next reply can arrive. Returns the number of bytes stored.
int ring_put(input_ring *ring, const uint8_t *bytes, int n);
int ring_pending(const input_ring *ring);
display_event parse_reply(display_context *context, input_ring *ring);
// Takes every complete reply out of the ring, handing each event (also none,
// for replies such as INFO) to handle; parse_reply alone stops at the first
// reply without an event.
template <typename F>
void drain_replies(display_context *context, input_ring *ring, F &&handle) {
  for (;;) {
    int before = ring_pending(ring);
    display_event event = parse_reply(context, ring);
    if (event != EV_NONE) {
      handle(event);
    } else if (ring_pending(ring) == before) {
      return;
    }
  }
}

void cmd_enqueue(list_node *queue, uint32_t type, void *argument);
void queue_clear(list_node *queue);
void queue_print(list_node *queue, int x, int y, int font, const char *text);
void queue_wake(list_node *queue);
void queue_beep(list_node *queue, int a, int b);
void queue_short_beep(list_node *queue);
void queue_long_beep(list_node *queue);
void queue_beep_pulse(list_node *queue, int rssi);
void queue_pulse_off(list_node *queue);
void queue_free_all(list_node *queue);
int queue_length(const list_node *queue);

// The pulse table row for an rssi.
beep_arg beep_pulse_row(int rssi);

int cmd_format(char *buffer, size_t size, const display_command *command);
// 1 when a command was written (or its write failed: the command is dropped
// and no acknowledgement is awaited), 0 when the queue is empty or an
// acknowledgement is outstanding.
int cmd_send_next(int fd, display_context *context);

// 1 when the controller answered on the device, else 0; creates
// /var/run/lumend_present when it answered.
int detect_display(const char *device, speed_t speed);
