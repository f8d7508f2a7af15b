// The frames of the control-socket protocol between libgatelink and the AAA
// daemon (one message per request or response on a local sequenced-packet
// socket). Shared by the library and the daemon's stand-in.
//
// Request:  [0] kind (1 login, 2 logout), [1] id, [2-3] flags (big-endian),
//           [4-9] MAC; a login adds [10-11] user length, the user name,
//           2 bytes password length, the password (lengths big-endian).
// Response: [0] 0, [1] id of the request, [2-3] status, [4-5] data length n
//           (big-endian), then n bytes: NUL-terminated text lines.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

namespace gatelink {

inline constexpr uint8_t kLogin = 1;
inline constexpr uint8_t kLogout = 2;
inline constexpr size_t kResponseHeader = 6;
inline constexpr size_t kMaxText = 1024;  // user name or password
inline constexpr size_t kMaxMessage = kResponseHeader + 65535;

inline void put16(std::string &out, unsigned v) {
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}
inline unsigned get16(const uint8_t *p) { return (unsigned{p[0]} << 8) | p[1]; }

// The checks of a response: the data length n it announces when the
// response is whole and answers request `id`, else -1 (why in *reason).
inline long check_response(const uint8_t *data, size_t size, uint8_t id, const char **reason) {
  if (size < kResponseHeader) {
    *reason = "shorter than its header";
    return -1;
  }
  size_t n = get16(data + 4);
  if (kResponseHeader + n > size) {
    *reason = "announces more data than it holds";
    return -1;
  }
  if (n > 0 && data[kResponseHeader + n - 1] != '\0') {
    *reason = "data does not end with a NUL";
    return -1;
  }
  if (data[1] != id) {
    *reason = "answers another request";
    return -1;
  }
  return static_cast<long>(n);
}

struct Request {
  uint8_t kind = 0;
  uint8_t id = 0;
  unsigned flags = 0;
  uint8_t mac[6] = {};
  std::string user, password;
};

// Parses a request frame; false when it is malformed.
inline bool parse_request(const uint8_t *data, size_t size, Request *r) {
  if (size < 10) return false;
  r->kind = data[0];
  r->id = data[1];
  r->flags = get16(data + 2);
  for (int i = 0; i < 6; ++i) r->mac[i] = data[4 + i];
  if (r->kind == kLogout) return size == 10;
  if (r->kind != kLogin || size < 12) return false;
  size_t ul = get16(data + 10);
  if (12 + ul + 2 > size) return false;
  r->user.assign(reinterpret_cast<const char *>(data + 12), ul);
  size_t pl = get16(data + 12 + ul);
  if (14 + ul + pl != size) return false;
  r->password.assign(reinterpret_cast<const char *>(data + 14 + ul), pl);
  return true;
}

// A response frame.
inline std::string response(uint8_t id, unsigned status, std::string_view data) {
  std::string out;
  out.push_back('\0');
  out.push_back(static_cast<char>(id));
  put16(out, status);
  put16(out, static_cast<unsigned>(data.size()));
  out.append(data);
  return out;
}

}  // namespace gatelink
