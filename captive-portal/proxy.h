// The walled garden and its relay: what the proxy's sources and tests share.
#pragma once

#include <netdb.h>

#include <string>

#include "portald.h"
#include "sift.h"

struct proxy_conn {
  list_node link;  // in the daemon's list of running relays
  int upstream;    // -1 until made
  int client;
  int is_connect;
  char *method, *path, *version;
  int connected;
  int close_after;
  int held;
  char buf[4096];
};

// The method, target and version tokens of a request line (separators CR,
// LF, tab and space).
struct request_tokens {
  std::string method, target, version;
};
request_tokens split_request(const char *text);
// 0 plain request, 1 absolute http:// target, 2 CONNECT; -1 for a method
// that is not GET, POST, HEAD or CONNECT as a whole token.
int proxy_mode_of(const request_tokens &t);

int resolve_url(const url *u, struct addrinfo **result);
int is_allowed_destination(const url *u, const struct addrinfo *addr, const client_info *client,
                           const placeholder_table *table);
int is_accessible(const struct addrinfo *addr, const client_info *client);
int proxy_start(evloop *loop, int client, const struct addrinfo *addr, const char *method, const url *u,
                const char *version);
void proxy_event_handler(evloop *loop, int fd, int revents, void *user, void *arg);
// The first line of the held request becomes "method path HTTP/1.0"; -1
// when it has no end or is shorter than method, path and 10 characters.
int rewrite_request_line(char *buf, int *held, int size, const char *method, const char *path);
