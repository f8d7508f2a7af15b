// lumend -c MODE: tells the running daemon which display state to show.
#pragma once

// Connects to the control socket (three attempts, 10 ms apart), sends one
// message and returns; failures end the process with a message.
void send_client_state(const char *mode);
