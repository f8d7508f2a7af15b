// The system-log client used by the host profile: it sends RFC 3164 style
// datagrams to the staged root's /dev/log instead of this machine's own.
#pragma once

namespace platform {

// Sends one message with priority pri (facility | severity). ident may be
// null (the program's short name is used); with LOG_PID in option the pid
// follows it; with LOG_PERROR the message is also written to standard error.
// A message that cannot be delivered is dropped.
void syslog_send(int pri, const char *ident, int option, const char *msg);

}  // namespace platform
