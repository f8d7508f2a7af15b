// The screens. Each one shows its item's title for now; its own texts and
// handling join here screen by screen.
#include "screens.h"

#include <cstdlib>

#include "helm_readers.h"

namespace {

// Zeroed private state on entering an item, released on leaving it.
template <size_t Size>
void sized_state(menu_item *item, int how) {
  if (how == MENU_ENTER) {
    std::free(item->state);
    item->state = std::calloc(1, Size);
    if (item->state == nullptr) die("Malloc failed");
  } else if (how == MENU_LEAVE) {
    std::free(item->state);
    item->state = nullptr;
  }
}

}  // namespace

int screen_lock_event(int event, display_context *context) { return menu_navigate(event, context); }
void screen_lock_display(display_context *context) { display_title(context); }

void screen_alignment_display(display_context *context) { display_title(context); }
void screen_alignment_enter_leave(menu_item *item, int how) { sized_state<2 * sizeof(int)>(item, how); }

int screen_link_test_event(int event, display_context *context) { return menu_navigate(event, context); }
void screen_link_test_display(display_context *context) { display_title(context); }
void screen_link_test_enter_leave(menu_item *item, int how) { sized_state<64>(item, how); }

int screen_reboot_event(int event, display_context *context) { return menu_navigate(event, context); }
void screen_reboot_display(display_context *context) { display_title(context); }
int screen_reset_event(int event, display_context *context) { return menu_navigate(event, context); }
void screen_reset_display(display_context *context) { display_title(context); }

void screen_wireless_display(display_context *context) { display_title(context); }
void screen_radio_link_display(display_context *context) { display_title(context); }
void screen_ethernet_display(display_context *context) { display_title(context); }
void screen_ethernet_enter_leave(menu_item *item, int how) { sized_state<24 * sizeof(unsigned)>(item, how); }
void screen_device_display(display_context *context) { display_title(context); }
void screen_tcpip_display(display_context *context) { display_title(context); }
