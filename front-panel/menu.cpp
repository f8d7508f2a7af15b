// The menu tree, navigation, display states and idle sleep.
#include "menu.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "helm_catalogue.h"
#include "helm_readers.h"
#include "jotter.h"
#include "screens.h"

// Keeps the tree of menu items, the one item that is current, and the state of the display.
// dispatch_event hands an event to the current item and, when its handler returns nonzero, calls
// the display handler of the item that is current by then; the drawing code here only puts
// commands in the queue. display_context_init has to run first, and set_display_state must reach
// STATE_READY before events get through. Each real change of state goes back to the root item.
volatile int g_exit_flag = 0;
int g_pin_set = 0;
char g_pin[5] = "";

namespace {

constexpr int kIdleSeconds = 300;

menu_item *item_of(list_node *link) { return list_entry(link, menu_item, sibling); }

bool is_real_event(int event) { return event != EV_NONE && event != EV_ACK; }

void print_line(display_context *context, int y, int font, const char *text) {
  queue_print(context->queue, 0, y, font, text);
}

}  // namespace

// The name is stored already translated, so later comparisons need the translated text. The zeroed
// memory leaves parent, state and on_enter_leave null.
menu_item *menu_item_new(const char *name, on_event_fn on_event, on_display_fn on_display, int timeout) {
  auto *item = static_cast<menu_item *>(std::calloc(1, sizeof(menu_item)));
  if (item == nullptr) die("Unable to allocate memory for new menu item\n");
  std::snprintf(item->name, sizeof item->name, "%s", gettext(name));
  item->timeout = timeout;
  item->on_event = on_event;
  item->on_display = on_display;
  list_init(&item->sibling);
  list_init(&item->children);
  return item;
}

menu_item *menu_item_new(const char *name, on_event_fn on_event, on_display_fn on_display) {
  return menu_item_new(name, on_event, on_display, 10000);
}

void menu_add_child(menu_item *parent, menu_item *child) {
  list_add_tail(&child->sibling, &parent->children);
  child->parent = parent;
}

menu_item *menu_first_child(const menu_item *item) {
  if (list_empty(&item->children)) return nullptr;
  return item_of(item->children.next);
}

// Searches depth first, testing the item itself before its children, and the first match wins: a
// search from the root for the name of the BACK entries finds the one under Antenna alignment.
menu_item *menu_find(menu_item *root, const char *name) {
  if (std::strcmp(root->name, name) == 0) return root;
  for (list_node *p = root->children.next; p != &root->children; p = p->next) {
    if (menu_item *found = menu_find(item_of(p), name)) return found;
  }
  return nullptr;
}

menu_item *build_menu_tree() {
  menu_item *root = menu_item_new("Root", menu_navigate, display_welcome);
  auto add = [](menu_item *parent, menu_item *child, on_enter_leave_fn enter_leave = nullptr) {
    child->on_enter_leave = enter_leave;
    menu_add_child(parent, child);
    return child;
  };
  auto back = [&](menu_item *parent) { add(parent, menu_item_new("BACK", menu_back, display_title)); };

  // Children keep the order in which they are added. Lock must stay first, because menu_navigate
  // goes from the root to the first child.
  add(root, menu_item_new("Lock", screen_lock_event, screen_lock_display, 1000));

  menu_item *align = add(root, menu_item_new("Antenna alignment", menu_navigate, display_title));
  add(align, menu_item_new("Align handle", menu_navigate_pulse_off, screen_alignment_display, 1000),
      screen_alignment_enter_leave);
  back(align);

  menu_item *link = add(root, menu_item_new("Link test", menu_navigate, display_title));
  add(link, menu_item_new("Link test handle", screen_link_test_event, screen_link_test_display, 1000),
      screen_link_test_enter_leave);
  back(link);

  menu_item *stats = add(root, menu_item_new("Statistics", menu_navigate, display_title));
  add(stats, menu_item_new("Wireless statistics", menu_navigate, screen_wireless_display));
  add(stats, menu_item_new("Vexro statistics", menu_navigate, screen_radio_link_display));
  add(stats, menu_item_new("Ethernet statistics", menu_navigate, screen_ethernet_display),
      screen_ethernet_enter_leave);
  add(stats, menu_item_new("Device statistics", menu_navigate, screen_device_display));
  add(stats, menu_item_new("TCP/IP statistics", menu_navigate, screen_tcpip_display));
  back(stats);

  menu_item *reboot = add(root, menu_item_new("Reboot", menu_navigate, display_title));
  add(reboot, menu_item_new("Reboot handler", screen_reboot_event, screen_reboot_display, 1000));
  back(reboot);

  menu_item *reset = add(root, menu_item_new("Reset to defaults", menu_navigate, display_title));
  add(reset, menu_item_new("Reset to defaults handler", screen_reset_event, screen_reset_display, 1000));
  back(reset);
  return root;
}

// The old item lets go of what it holds before the new one is entered. Asking for the item that is
// already current runs neither hook.
void menu_make_current(display_context *context, menu_item *item) {
  menu_item *cur = context->current;
  if (cur == item) return;
  if (cur != nullptr && cur->on_enter_leave != nullptr) cur->on_enter_leave(cur, MENU_LEAVE);
  if (item->on_enter_leave != nullptr) item->on_enter_leave(item, MENU_ENTER);
  context->current = item;
}

int menu_navigate(int event, display_context *context) {
  menu_item *cur = context->current;
  // Any event on the welcome screen, a tick included, goes on to the first child. This path runs
  // no hooks; dropping the old state makes that screen start afresh.
  if (cur == context->root) {
    menu_item *first = menu_first_child(cur);
    if (first == nullptr) return 0;
    context->current = first;
    std::free(first->state);
    first->state = nullptr;
    return 1;
  }
  menu_item *target = cur;
  list_node *siblings = &cur->parent->children;
  switch (event) {
    case EV_BACK:
      // A top-level item has only the welcome screen above it, so it stays current; the beep is
      // queued all the same.
      if (cur->parent != context->root) target = cur->parent;
      queue_long_beep(context->queue);
      break;
    // A tick returns 1 without moving, so that dispatch_event redraws screens with changing
    // values.
    case EV_TICK:
      break;
    case EV_PRESS_S:
      if (menu_item *first = menu_first_child(cur)) target = first;
      queue_long_beep(context->queue);
      break;
    case EV_PRESS_DOWN:
      // The list head is not an item and is stepped over: on Lock, the first child, prev is the
      // head, so DOWN goes to siblings->prev, Reset to defaults. UP wraps the same way from the
      // last to the first.
      target = item_of(cur->sibling.prev != siblings ? cur->sibling.prev : siblings->prev);
      queue_short_beep(context->queue);
      break;
    case EV_PRESS_UP:
      target = item_of(cur->sibling.next != siblings ? cur->sibling.next : siblings->next);
      queue_short_beep(context->queue);
      break;
    default:
      return 0;
  }
  if (target != cur) {
    menu_make_current(context, target);
    queue_clear(context->queue);
  }
  return 1;
}

// S on a BACK entry becomes EV_BACK, which selects the parent; other events navigate as usual.
int menu_back(int event, display_context *context) {
  return menu_navigate(event == EV_PRESS_S ? EV_BACK : event, context);
}

int menu_navigate_pulse_off(int event, display_context *context) {
  int rc = menu_navigate(event, context);
  if (rc != 0 && event != EV_TICK) queue_pulse_off(context->queue);
  return rc;
}

void display_title(display_context *context) {
  menu_item *cur = context->current;
  queue_clear(context->queue);
  print_line(context, 0, 2, cur->name);
  // gettext's buffer is overwritten by the next call: keep the first result.
  char back[52];
  std::snprintf(back, sizeof back, "%s", gettext("BACK"));
  const char *hint = std::strcmp(cur->name, back) == 0 ? "S: back to main menu" : "Press S to enter";
  print_line(context, 2, 2, gettext(hint));
}

void display_welcome(display_context *context) { print_line(context, 4, 1, "Welcome ..."); }

void set_display_state(display_context *context, display_state state) {
  log_message(4, "OLED state change OLD:%d, NEW:%d\n", context->state, state);
  if (state == context->state) return;
  // Sleep is entered only from STATE_READY; in other states the request is logged above but
  // otherwise dropped.
  if (state == STATE_ASLEEP && context->state != STATE_READY) return;
  list_node *queue = context->queue;
  queue_wake(queue);
  queue_pulse_off(queue);
  // No clear is queued when leaving these two states, so a following STATE_EXIT does not wipe the
  // message.
  if (context->state != STATE_REBOOTING && context->state != STATE_RESETTING) queue_clear(queue);
  context->last_activity = display_now();
  // The item on screen stops being current with every change of state, so
  // that it releases what it holds (a running link test ends).
  menu_make_current(context, context->root);
  switch (state) {
    case STATE_BOOTING:
    case STATE_REBOOTING:
    case STATE_RESETTING: {
      const char *text = state == STATE_BOOTING ? "Booting ..." : state == STATE_REBOOTING ? "Rebooting ..." : "Resetting ...";
      print_line(context, 4, 1, gettext(text));
      cmd_enqueue(queue, CMD_UART_SLEEP, nullptr);
      break;
    }
    case STATE_READY:
      print_line(context, 4, 1, gettext("Welcome ..."));
      break;
    case STATE_ASLEEP:
      break;
    case STATE_EXIT:
      cmd_enqueue(queue, CMD_SLEEP, nullptr);
      // CMD_SLEEP is only queued at this point; it still has to be sent before the program stops
      // for it to take effect.
      g_exit_flag = 1;
      break;
    default:
      break;
  }
  // Set last, because the choice to clear above depends on the old state.
  context->state = state;
}

// A real event while awake restarts the idle time; exactly 300 seconds is not yet idle, 301 is.
// While asleep, a real event brings back STATE_READY with the welcome text and two beeps.
void check_idle(display_context *context, int event) {
  bool real = is_real_event(event);
  if (context->state != STATE_ASLEEP) {
    if (real) {
      context->last_activity = display_now();
    } else if (display_now() - context->last_activity > kIdleSeconds) {
      set_display_state(context, STATE_ASLEEP);
    }
    return;
  }
  if (real) {
    context->last_activity = display_now();
    set_display_state(context, STATE_READY);
    queue_beep(context->queue, 100, 100);
    queue_beep(context->queue, 100, 100);
  }
}

void dispatch_event(display_context *context, int event) {
  // The controller's acknowledgement belongs to the command queue, not to
  // the menus (on the root it would leave the welcome screen at once).
  if (context->state != STATE_READY || event == EV_ACK) return;
  menu_item *cur = context->current;
  if (cur->on_event != nullptr && cur->on_event(event, context) != 0) {
    if (context->current->on_display != nullptr) context->current->on_display(context);
  }
}

// The queue and both names are kept as pointers and must outlive the context.
void display_context_init(display_context *context, list_node *queue, const char *eth, const char *wireless) {
  std::memset(context, 0, sizeof *context);
  context->queue = queue;
  context->eth_name = eth;
  context->wireless_name = wireless;
  context->root = build_menu_tree();
  context->current = context->root;
  // Without this, cmd_send_next would wait for an acknowledgement that no command had asked for.
  context->ack = 1;
  context->last_activity = display_now();
  context->state = STATE_INITIAL;
}
