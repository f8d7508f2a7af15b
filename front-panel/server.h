// The display daemon (lumend -s).
#pragma once

#include <termios.h>

// Detaches, takes the pid file, opens the serial line and the control socket
// and runs the loop until the exit state or SIGINT/SIGTERM.
void run_server(const char *device, speed_t speed, const char *eth_name, const char *wireless_name);
