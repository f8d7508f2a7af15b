// MS-CHAP version 1 (RFC 2433) and version 2 (RFC 2759) as the authenticator
// side, and the random source behind the challenges and request
// authenticators.
#include <fcntl.h>
#include <cerrno>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "internal.h"
#include "platform/export.h"
#include "platform/paths.h"

using namespace radwire;

namespace {

// The random source: /dev/urandom while it serves, then for the life of the
// process a pool stirred by MD5.
struct RandomSource {
  int fd = -1;
  bool opened = false;
  bool fallback = false;
  bool pool_seeded = false;
  uint32_t counter = 0;
  uint8_t pool[32] = {0x5b, 0x1e, 0xc4, 0x72, 0x09, 0xad, 0x33, 0xe8, 0x61, 0xf0, 0x2c, 0x97, 0x48, 0xbe, 0x15, 0xd3,
                      0x8a, 0x04, 0x6f, 0xc9, 0x27, 0x5d, 0xe1, 0x90, 0x3b, 0x76, 0xa2, 0x0e, 0xfb, 0x44, 0xc8, 0x19};
};

RandomSource g_random;

void pool_block(uint8_t out[16]) {
  RandomSource &r = g_random;
  if (!r.pool_seeded) {
    std::srand(static_cast<unsigned>(std::time(nullptr)) + static_cast<unsigned>(getpid()));
    for (uint8_t &b : r.pool) b = static_cast<uint8_t>(b + (std::rand() & 0xff));
    md5(r.pool, {{r.pool, sizeof r.pool}});
    r.pool_seeded = true;
  }
  ++r.counter;
  r.pool[16] = static_cast<uint8_t>(r.pool[16] + r.counter);
  md5(r.pool, {{r.pool, sizeof r.pool}});
  md5(out, {{r.pool, sizeof r.pool}});
}

void random_block(uint8_t out[16]) {
  RandomSource &r = g_random;
  if (!r.opened && !r.fallback) {
    r.opened = true;
    std::string path = platform::path("/dev/urandom");
    r.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (r.fd < 0) {
      log_message(2, "%s: Can't open /dev/urandom, will use rand()\n", kMschapTag);
      r.fallback = true;
    }
  }
  if (!r.fallback) {
    ssize_t n;
    do {
      n = ::read(r.fd, out, 16);
    } while (n < 0 && errno == EINTR);
    if (n == 16) return;
    log_message(2, "%s: Can't read enough data from /dev/urandom, will use rand()\n", kMschapTag);
    r.fallback = true;
    ::close(r.fd);
    r.fd = -1;
  }
  pool_block(out);
}

// NtPasswordHash: MD4 of the password's bytes as 16-bit little-endian units,
// over at most its first 256 bytes.
void nt_password_hash(const char *password, unsigned int len, uint8_t hash[16]) {
  if (len > 256) len = 256;
  uint8_t unicode[512];
  for (unsigned int i = 0; i < len; ++i) {
    unicode[2 * i] = static_cast<uint8_t>(password[i]);
    unicode[2 * i + 1] = 0;
  }
  md4_calc(hash, unicode, 2 * len);
}

// ChallengeResponse: the challenge under each of the three 7-byte keys of the
// hash padded to 21 bytes.
void challenge_response(const uint8_t challenge[8], const uint8_t hash[16], uint8_t response[24]) {
  uint8_t keys[21] = {};
  std::memcpy(keys, hash, 16);
  for (int i = 0; i < 3; ++i) smbhash(response + 8 * i, challenge, keys + 7 * i);
}

}  // namespace

namespace radwire {

void random_bytes(uint8_t *out, size_t n) {
  while (n > 0) {
    uint8_t block[16];
    random_block(block);
    size_t take = n < 16 ? n : 16;
    std::memcpy(out, block, take);
    out += take;
    n -= take;
  }
}

}  // namespace radwire

namespace radwire {

void nt_response_v1(const uint8_t challenge[8], const char *password, unsigned int len, uint8_t out[24]) {
  uint8_t hash[16];
  nt_password_hash(password != nullptr ? password : "", password != nullptr ? len : 0, hash);
  challenge_response(challenge, hash, out);
}

void nt_response_v2(const uint8_t auth_challenge[16], const uint8_t peer_challenge[16], const char *user,
                    unsigned int user_len, const char *password, unsigned int len, uint8_t out[24]) {
  // ChallengeHash: SHA-1 over peer challenge, authenticator challenge and
  // user name exactly as handed in; its first 8 bytes are the challenge.
  SHA_CTX sha;
  SHA1_Init(&sha);
  SHA1_Update(&sha, peer_challenge, 16);
  SHA1_Update(&sha, auth_challenge, 16);
  if (user != nullptr && user_len > 0) SHA1_Update(&sha, user, user_len);
  uint8_t digest[20];
  SHA1_Final(digest, &sha);
  nt_response_v1(digest, password, len, out);
}

}  // namespace radwire

extern "C" {

DEVICE_EXPORT void do_mschap1(uint8_t challenge[8], uint8_t response[50], uint8_t identifier, const char *password,
                              unsigned int password_len) {
  random_bytes(challenge, 8);
  std::memset(response, 0, 50);
  response[0] = identifier;
  response[1] = 1;  // use the NT response
  nt_response_v1(challenge, password, password_len, response + 26);
}

DEVICE_EXPORT void do_mschap2(uint8_t challenge[16], uint8_t response[50], uint8_t identifier, const char *user,
                              unsigned int user_len, const char *password, unsigned int password_len) {
  random_bytes(challenge, 16);
  std::memset(response, 0, 50);
  response[0] = identifier;
  response[1] = 0;
  random_bytes(response + 2, 16);  // the peer challenge
  nt_response_v2(challenge, response + 2, user, user_len, password, password_len, response + 26);
}

}  // extern "C"
