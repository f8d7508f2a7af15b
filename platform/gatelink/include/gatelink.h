// libgatelink: the client side of the AAA daemon's control socket of one NAS
// interface (/tmp/admitd/nas.<interface>.ctrl).
//
//   struct aaa_ext_client *c = aaa_ext_client_create("ath0");
//   uint8_t *req = c->send_login(c, 0, mac, "alice", 5, "secret", 6);
//   uint8_t *resp = req != NULL ? c->receive(c, 20000) : NULL;
//   free(req); free(resp);
//   aaa_ext_client_destroy(c);
//
// Every request and response buffer returned is a heap buffer the caller
// frees. A response is returned only when it is whole: at least 6 bytes,
// byte 1 the id of the last request sent, bytes 2-3 the status and bytes 4-5
// the data length n (both big-endian), and n data bytes of NUL-terminated
// text lines following (the last data byte is a NUL). Anything else is no
// response: null, with a log line.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct aaa_ext_client_state;

struct aaa_ext_client {
  // The response to the last request, waiting at most timeout_ms (a negative
  // value is taken as 0), or null.
  uint8_t *(*receive)(struct aaa_ext_client *c, int timeout_ms);
  // Sends a login request; the request buffer as sent, or null.
  uint8_t *(*send_login)(struct aaa_ext_client *c, int flags, const uint8_t mac[6], const char *user,
                         int user_len, const char *password, int password_len);
  // Sends a logout request; the request buffer as sent, or null.
  uint8_t *(*send_logout)(struct aaa_ext_client *c, int flags, const uint8_t mac[6]);
  struct aaa_ext_client_state *state;
};

// A client connected to the daemon's control socket of the interface, or
// null (an interface name over 15 bytes or holding "/" is refused).
struct aaa_ext_client *aaa_ext_client_create(const char *ifname);
void aaa_ext_client_destroy(struct aaa_ext_client *c);

#ifdef __cplusplus
}
#endif
