// What libradwire takes from the process that loads it: no library provides
// these to it at link time. The digests are OpenSSL's MD5_* and SHA1_*
// (declared by <openssl/md5.h> and <openssl/sha.h>); the rest is declared here
// and defined by the host.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// HMAC-MD5 (RFC 2104) of data keyed with key.
void hmac_md5(const uint8_t *data, int length, const uint8_t *key, int key_length, uint8_t out[16]);
// MD4 (RFC 1320).
void md4_calc(uint8_t out[16], const uint8_t *data, unsigned int length);
// One DES block encrypted with a 56-bit key given as 7 bytes (MS-CHAP).
void smbhash(uint8_t out[8], const uint8_t in[8], const uint8_t key[7]);
// MS-MPPE key decryption (RFC 2548): value is the attribute's value (salt and
// encrypted key). The host defines the key material: here the first is the
// shared secret as NUL-terminated text, the second the 16-byte request
// authenticator, the third is unused. Returns a heap key (the caller frees
// it) and its length, or null.
uint8_t *decrypt_mppe_key(const uint8_t *key_material1, const uint8_t *key_material2,
                          const uint8_t *key_material3, const uint8_t *value, unsigned int value_length,
                          uint8_t *key_length);

#ifdef __cplusplus
}
#endif
