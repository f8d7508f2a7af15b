// libjotter: the logging library of the device's programs and libraries.
//
// Levels: 0 fatal, 1 error, 2 warning, 3 info, 4 debug. A message is emitted
// when its level is at most the level set. Messages go to standard error until
// set_facility() is called, and to the system log after it.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void log_message(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// As log_message, for use right after a failed system call: the text of the
// errno value current at entry is appended to the message.
void log_message_errno(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The highest level emitted.
void set_level(int level);

// From now on, messages reach the system log.
void set_facility(int facility);

// Non-zero exactly when log_message at this level would emit.
int is_level_enabled(int level);

#ifdef __cplusplus
}
#endif
