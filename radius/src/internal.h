// What the library's sources share and do not export.
#pragma once

#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "jotter.h"
#include "radwire.h"
#include "radwire_imports.h"

namespace radwire {

inline constexpr const char *kPacketTag = "[radpacket]:";
inline constexpr const char *kClientTag = "[radclient]";
inline constexpr const char *kContextTag = "[radclientctx]";
inline constexpr const char *kServersTag = "[radservers]:";
inline constexpr const char *kSenderTag = "[radsender]";
inline constexpr const char *kSendTag = "[radsend]";
inline constexpr const char *kFailoverTag = "[radsend-failover]";
inline constexpr const char *kBackupTag = "[radsend-backup]";
inline constexpr const char *kMschapTag = "[mschap]:";
inline constexpr const char *kStatsTag = "[radstats]";

inline constexpr unsigned kHeaderLength = 20;
inline constexpr unsigned kMaxValueLength = 253;

// MD5 over a list of byte ranges.
struct Range {
  const void *data;
  size_t length;
};
void md5(uint8_t out[16], std::initializer_list<Range> parts);

// n bytes from the process-wide random source (never fails).
void random_bytes(uint8_t *out, size_t n);

inline uint16_t get_be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t get_be32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline void put_be16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void put_be32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Number of attributes in the packet's index and the index itself.
inline uint32_t attribute_count(const radius_packet *p) {
  return p->state.attrs->used / static_cast<uint32_t>(sizeof(uint8_t *));
}
inline uint8_t **attribute_index(const radius_packet *p) {
  return reinterpret_cast<uint8_t **>(p->state.attrs->data);
}

// MS-CHAP responses (24 bytes) for given challenges.
void nt_response_v1(const uint8_t challenge[8], const char *password, unsigned int len, uint8_t out[24]);
void nt_response_v2(const uint8_t auth_challenge[16], const uint8_t peer_challenge[16], const char *user,
                    unsigned int user_len, const char *password, unsigned int len, uint8_t out[24]);

// Takes a listener's socket and timer off the loop (the context is being
// destroyed); the listener itself is then freed by the caller.
void unregister_listener(evloop *loop, radius_client_listener *l);

// The client's statistics for an answer, and the time difference in
// hundredths of a second.
uint32_t hundredths_between(const timeval &from, const timeval &to);

}  // namespace radwire
