// The digests and MS-CHAP primitives that the AAA daemon hands to the RADIUS
// client library, on OpenSSL 3. MD4 and single DES are legacy algorithms:
// their low-level calls need no provider, unlike EVP.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md4.h>

#include <cstdlib>
#include <cstring>

#include "platform/export.h"
#include "radwire_imports.h"

extern "C" {

DEVICE_EXPORT void hmac_md5(const uint8_t *data, int length, const uint8_t *key, int key_length, uint8_t out[16]) {
  unsigned int n = 16;
  static const uint8_t none = 0;
  if (HMAC(EVP_md5(), key != nullptr ? key : &none, key_length, data != nullptr ? data : &none,
           static_cast<size_t>(length), out, &n) == nullptr) {
    std::memset(out, 0, 16);
  }
}

DEVICE_EXPORT void md4_calc(uint8_t out[16], const uint8_t *data, unsigned int length) {
  static const uint8_t none = 0;
  MD4(data != nullptr ? data : &none, length, out);
}

DEVICE_EXPORT void smbhash(uint8_t out[8], const uint8_t in[8], const uint8_t key7[7]) {
  // 56 key bits spread over 8 bytes, 7 bits each, with odd parity.
  DES_cblock key;
  key[0] = key7[0] >> 1;
  key[1] = static_cast<uint8_t>(((key7[0] & 0x01) << 6) | (key7[1] >> 2));
  key[2] = static_cast<uint8_t>(((key7[1] & 0x03) << 5) | (key7[2] >> 3));
  key[3] = static_cast<uint8_t>(((key7[2] & 0x07) << 4) | (key7[3] >> 4));
  key[4] = static_cast<uint8_t>(((key7[3] & 0x0f) << 3) | (key7[4] >> 5));
  key[5] = static_cast<uint8_t>(((key7[4] & 0x1f) << 2) | (key7[5] >> 6));
  key[6] = static_cast<uint8_t>(((key7[5] & 0x3f) << 1) | (key7[6] >> 7));
  key[7] = key7[6] & 0x7f;
  for (auto &b : key) b = static_cast<uint8_t>(b << 1);
  DES_set_odd_parity(&key);
  DES_key_schedule schedule;
  DES_set_key_unchecked(&key, &schedule);
  DES_cblock block;
  std::memcpy(block, in, 8);
  DES_cblock result;
  DES_ecb_encrypt(&block, &result, &schedule, DES_ENCRYPT);
  std::memcpy(out, result, 8);
}

// RFC 2548 2.4.2: value = salt (2 bytes) and the hidden key (a multiple of 16
// bytes); b(1) = MD5(secret, request authenticator, salt), b(i) =
// MD5(secret, c(i-1)). The plain text is the key length, the key, padding.
DEVICE_EXPORT uint8_t *decrypt_mppe_key(const uint8_t *secret, const uint8_t *request_authenticator,
                                        const uint8_t * /*unused*/, const uint8_t *value, unsigned int value_length,
                                        uint8_t *key_length) {
  if (secret == nullptr || request_authenticator == nullptr || value == nullptr || key_length == nullptr) return nullptr;
  if (value_length < 18 || (value_length - 2) % 16 != 0) return nullptr;
  size_t secret_len = std::strlen(reinterpret_cast<const char *>(secret));
  unsigned int n = value_length - 2;
  auto *plain = static_cast<uint8_t *>(std::malloc(n));
  if (plain == nullptr) return nullptr;
  const uint8_t *cipher = value + 2;
  for (unsigned int off = 0; off < n; off += 16) {
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    uint8_t b[16];
    unsigned int blen = 16;
    bool ok = md != nullptr && EVP_DigestInit_ex(md, EVP_md5(), nullptr) == 1 &&
              EVP_DigestUpdate(md, secret, secret_len) == 1;
    if (ok && off == 0) {
      ok = EVP_DigestUpdate(md, request_authenticator, 16) == 1 && EVP_DigestUpdate(md, value, 2) == 1;
    } else if (ok) {
      ok = EVP_DigestUpdate(md, cipher + off - 16, 16) == 1;
    }
    ok = ok && EVP_DigestFinal_ex(md, b, &blen) == 1;
    EVP_MD_CTX_free(md);
    if (!ok) {
      std::free(plain);
      return nullptr;
    }
    for (int i = 0; i < 16; ++i) plain[off + i] = cipher[off + i] ^ b[i];
  }
  unsigned int len = plain[0];
  if (len == 0 || len > n - 1) {
    std::free(plain);
    return nullptr;
  }
  auto *key = static_cast<uint8_t *>(std::malloc(len));
  if (key != nullptr) std::memcpy(key, plain + 1, len);
  std::memset(plain, 0, n);
  std::free(plain);
  if (key != nullptr) *key_length = static_cast<uint8_t>(len);
  return key;
}

}  // extern "C"
