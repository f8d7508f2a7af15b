// The screens behind the menu items: the lock, alignment, link test, the
// reboot and reset confirmations and the statistics pages.
#pragma once

#include "menu.h"

int screen_lock_event(int event, display_context *context);
void screen_lock_display(display_context *context);

void screen_alignment_display(display_context *context);
void screen_alignment_enter_leave(menu_item *item, int how);

int screen_link_test_event(int event, display_context *context);
void screen_link_test_display(display_context *context);
void screen_link_test_enter_leave(menu_item *item, int how);

int screen_reboot_event(int event, display_context *context);
void screen_reboot_display(display_context *context);
int screen_reset_event(int event, display_context *context);
void screen_reset_display(display_context *context);

void screen_wireless_display(display_context *context);
void screen_radio_link_display(display_context *context);
void screen_ethernet_display(display_context *context);
void screen_ethernet_enter_leave(menu_item *item, int how);
void screen_device_display(display_context *context);
void screen_tcpip_display(display_context *context);
