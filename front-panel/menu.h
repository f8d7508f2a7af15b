// The front panel's menu tree, its navigation and the display states.
#pragma once

#include "display.h"

using on_event_fn = int (*)(int event, display_context *context);
using on_display_fn = void (*)(display_context *context);
using on_enter_leave_fn = void (*)(menu_item *item, int how);

enum { MENU_ENTER = 1, MENU_LEAVE = 2 };

struct menu_item {
  char name[52];
  int timeout;  // ms
  on_event_fn on_event;
  on_display_fn on_display;
  on_enter_leave_fn on_enter_leave;
  void *state;
  list_node sibling;
  list_node children;
  menu_item *parent;
};

// Process-wide flags: the exit flag (SIGINT, SIGTERM, the exit state) and the
// lock PIN handed over by the boot scripts.
extern volatile int g_exit_flag;
extern int g_pin_set;
extern char g_pin[5];

menu_item *menu_item_new(const char *name, on_event_fn on_event, on_display_fn on_display, int timeout);
menu_item *menu_item_new(const char *name, on_event_fn on_event, on_display_fn on_display);
void menu_add_child(menu_item *parent, menu_item *child);
menu_item *build_menu_tree();
// The item's first child, next and previous sibling (null when none).
menu_item *menu_first_child(const menu_item *item);
menu_item *menu_find(menu_item *root, const char *name);

int menu_navigate(int event, display_context *context);
int menu_back(int event, display_context *context);
int menu_navigate_pulse_off(int event, display_context *context);
void display_title(display_context *context);
void display_welcome(display_context *context);
void state_enter_leave(menu_item *item, int how);

// Makes item current, calling the leave call of the item that stops being
// current and the enter call of the new one.
void menu_make_current(display_context *context, menu_item *item);

void set_display_state(display_context *context, display_state state);
void check_idle(display_context *context, int event);

// One event of the serial line or a poll timeout, once check_idle has seen
// it: the menu in the ready state, with a redraw when the item asks.
void dispatch_event(display_context *context, int event);

// A fresh context over the queue with the menu tree built.
void display_context_init(display_context *context, list_node *queue, const char *eth, const char *wireless);
