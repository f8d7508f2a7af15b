// The control socket's message (lumend_request), in host byte order: magic
// u32, mode u32 (the new display state), pin_len u32 (4 when a PIN follows),
// then, from a sender holding a PIN, pin char[5] (four digits and a zero).
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr uint32_t kRequestMagic = 0x2f2c2524;
constexpr size_t kRequestSize = 12;
constexpr size_t kRequestPinSize = 17;

struct control_request {
  int mode;
  bool has_pin;
  char pin[5];
};

// Accepts a message of at least 12 bytes with the magic, a mode of 1 to 6
// and pin_len 0, or pin_len 4 with 17 bytes and four digits. false (with a
// reason for the log line) for anything else.
bool parse_control_request(const uint8_t *data, size_t length, control_request *request, const char **reason);

// The message the client sends: 12 bytes, or 17 when it holds a PIN.
size_t build_control_request(uint8_t *out, int mode, bool holds_pin, bool send_pin, const char pin[4]);
