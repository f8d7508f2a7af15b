// The client object, its context, domains and servers, the user/realm split
// and domain selection.
#include <netdb.h>

#include <cstdlib>
#include <string>

#include "internal.h"
#include "platform/export.h"
#include "whirl.h"

using namespace radwire;

namespace {

// getaddrinfo for datagram sockets of any family, retried while the
// resolver answers EAI_AGAIN (5 attempts in all).
int resolve_datagram(const char *host, const char *service, addrinfo **out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // Starting from EAI_AGAIN lets the loop condition admit the first attempt; any other result,
  // success included, ends the loop.
  int rc = EAI_AGAIN;
  for (int attempt = 0; attempt < 5 && rc == EAI_AGAIN; ++attempt) {
    *out = nullptr;
    rc = getaddrinfo(host, service, &hints, out);
  }
  // Callers store the result straight into an object's field, so a failure must leave null there:
  // srv_resolve takes a non-null pointer as a finished lookup, and the destroy functions pass it
  // to freeaddrinfo.
  if (rc != 0) *out = nullptr;
  return rc;
}

char *copy_text(const char *text) {
  size_t n = std::strlen(text);
  auto *copy = static_cast<char *>(std::malloc(n + 1));
  if (copy != nullptr) std::memcpy(copy, text, n + 1);
  return copy;
}

// Compares node addresses, not contents. The lists are circular, so the walk ends when it is back
// at the head, and an empty list gives false at once.
bool in_list(list_node *head, list_node *node) {
  for (list_node *n = head->next; n != head; n = n->next) {
    if (n == node) return true;
  }
  return false;
}

// --- domain operations ----------------------------------------------------

int dom_has_servers(radius_domain *d) { return d != nullptr && !list_empty(&d->auth_servers) ? 1 : 0; }

// Linking hands the server over: radius_domain_destroy destroys what it finds in either list. A
// server has a single link node, shared by both lists, so it may be in one list of one domain at a
// time. A host that does both jobs needs two server objects.
int dom_add_auth_server(radius_domain *d, radius_server *s) {
  if (d == nullptr || s == nullptr) return -1;
  list_add_tail(&s->link, &d->auth_servers);
  return 0;
}

int dom_add_acct_server(radius_domain *d, radius_server *s) {
  if (d == nullptr || s == nullptr) return -1;
  list_add_tail(&s->link, &d->acct_servers);
  return 0;
}

// The question is about this very object: a second server object with the same host and service is
// not a member.
int dom_is_auth_server(radius_domain *d, radius_server *s) {
  return d != nullptr && s != nullptr && in_list(&d->auth_servers, &s->link) ? 1 : 0;
}

int dom_is_acct_server(radius_domain *d, radius_server *s) {
  return d != nullptr && s != nullptr && in_list(&d->acct_servers, &s->link) ? 1 : 0;
}

// --- server operation -----------------------------------------------------

addrinfo *srv_resolve(radius_server *s) {
  if (s == nullptr) return nullptr;
  // The first successful lookup is kept for the life of the server and freed by
  // radius_server_destroy, so callers only borrow the list. A failed lookup leaves addresses null,
  // and the next call tries again.
  if (s->addresses != nullptr) return s->addresses;
  int rc = resolve_datagram(s->host, s->service, &s->addresses);
  if (rc != 0) {
    log_message_errno(2, "%s failed resolving radius server '%s' address: %s\n", kServersTag, s->host,
                      gai_strerror(rc));
    return nullptr;
  }
  return s->addresses;
}

// --- client operations ----------------------------------------------------

int cl_register_evloop(radius_client *c, evloop *loop) {
  if (c == nullptr || c->ctx == nullptr || loop == nullptr) return -1;
  radius_client_context_register_evloop(c->ctx, loop);
  return 0;
}

// No flag marks the default domain; it is whichever stands first in the list. A default added
// later goes in front of the earlier one, which stays as an ordinary domain. If none was added as
// default, the first domain added takes that place. The context owns the domain from here on and
// destroys it with itself.
int cl_add_domain(radius_client *c, radius_domain *d, int is_default) {
  if (c == nullptr || c->ctx == nullptr || d == nullptr) return -1;
  if (is_default) {
    log_message(4, "%s adding default domain '%s'\n", kClientTag, d->name);
    list_add(&d->link, &c->ctx->domains);
  } else {
    log_message(4, "%s adding domain '%s'\n", kClientTag, d->name);
    list_add_tail(&d->link, &c->ctx->domains);
  }
  return 0;
}

radius_domain *cl_find_domain(radius_client *c, const char *name) {
  if (c == nullptr || c->ctx == nullptr || name == nullptr) return nullptr;
  size_t len = std::strlen(name);
  list_node *head = &c->ctx->domains;
  for (list_node *n = head->next; n != head; n = n->next) {
    auto *d = list_entry(n, radius_domain, link);
    // The stored length is compared first, so memcmp only sees names of equal length and "corp"
    // does not match "corp2". The comparison is by bytes, so case matters.
    if (d->name_len == len && std::memcmp(d->name, name, len) == 0) return d;
  }
  return nullptr;
}

radius_domain *cl_default_domain(radius_client *c) {
  if (c == nullptr || c->ctx == nullptr || list_empty(&c->ctx->domains)) return nullptr;
  return list_entry(c->ctx->domains.next, radius_domain, link);
}

radius_packet *cl_new_packet(radius_client *c, uint8_t code) {
  if (c == nullptr || c->ctx == nullptr) return nullptr;
  radius_packet *p = radius_packet_create(code, c->ctx->next_identifier);
  // The number is used up only when a packet was really created. The field is one byte, so 255 is
  // followed by 0 and identifiers repeat after 256 packets.
  if (p != nullptr) c->ctx->next_identifier = static_cast<uint8_t>(c->ctx->next_identifier + 1);
  return p;
}

}  // namespace

extern "C" {

DEVICE_EXPORT struct radius_client_context *radius_client_context_create(const char *local_address,
                                                                         const char *nas_identifier) {
  auto *ctx = static_cast<radius_client_context *>(std::calloc(1, sizeof(radius_client_context)));
  if (ctx == nullptr) return nullptr;
  // An empty circular list is a head that points to itself. The zeroes from calloc are not that,
  // and the walks and destroy loops would follow a null pointer.
  list_init(&ctx->listeners);
  list_init(&ctx->domains);
  list_init(&ctx->failover);
  list_init(&ctx->backup);
  // Without a local address nothing is resolved and local stays null. When resolving fails there
  // is no address list to release, so freeing the context is enough.
  if (local_address != nullptr && resolve_datagram(local_address, nullptr, &ctx->local) != 0) {
    log_message_errno(1, "%s failed resolving local node address '%s'\n", kContextTag, local_address);
    std::free(ctx);
    return nullptr;
  }
  if (nas_identifier != nullptr && (ctx->nas_identifier = copy_text(nas_identifier)) == nullptr) {
    if (ctx->local != nullptr) freeaddrinfo(ctx->local);
    std::free(ctx);
    return nullptr;
  }
  return ctx;
}

// Each loop takes the first entry off its list before destroying it, because the link is part of
// the object being freed. That also moves the next entry to the front, so the loop ends when the
// head points to itself again.
DEVICE_EXPORT void radius_client_context_destroy(struct radius_client_context *ctx) {
  if (ctx == nullptr) return;
  if (ctx->local != nullptr) freeaddrinfo(ctx->local);
  while (!list_empty(&ctx->listeners)) {
    auto *l = list_entry(ctx->listeners.next, radius_client_listener, link);
    list_unlink_clear(&l->link);
    // This must come before the listener is freed, or the loop would keep a socket and timer whose
    // owner is gone.
    unregister_listener(ctx->loop, l);
    radius_client_listener_destroy(l);
  }
  while (!list_empty(&ctx->domains)) {
    auto *d = list_entry(ctx->domains.next, radius_domain, link);
    list_unlink_clear(&d->link);
    radius_domain_destroy(d);
  }
  while (!list_empty(&ctx->failover)) {
    auto *s = list_entry(ctx->failover.next, radius_send_ctx, link);
    list_unlink_clear(&s->link);
    if (!s->reported) radius_packet_destroy(s->packet);  // never handed to the host
    radius_send_ctx_destroy(s);
  }
  while (!list_empty(&ctx->backup)) {
    auto *b = list_entry(ctx->backup.next, radius_backup_send_ctx, link);
    list_unlink_clear(&b->link);
    // The walk may read n->next after the packet is destroyed, because the node is embedded in the
    // send context and not in the packet.
    for (list_node *n = b->requests.next; n != &b->requests; n = n->next) {
      radius_packet_destroy(list_entry(n, radius_send_ctx, link)->packet);
    }
    radius_backup_send_ctx_destroy(b);
  }
  std::free(ctx->nas_identifier);
  std::free(ctx);
}

DEVICE_EXPORT void radius_client_context_register_evloop(struct radius_client_context *ctx, struct evloop *loop) {
  if (ctx == nullptr || loop == nullptr) {
    log_message(2, "%s cannot register evloop (ctx: %p, loop: %p)\n", kContextTag, static_cast<void *>(ctx),
                static_cast<void *>(loop));
    return;
  }
  // A change of loop is logged but not refused: the new loop replaces the old one. Registering the
  // same loop again is silent.
  if (ctx->loop != nullptr && ctx->loop != loop) {
    log_message(2, "%s registering to evloop '%p', but was already registered to evloop '%p'!\n", kContextTag,
                static_cast<void *>(loop), static_cast<void *>(ctx->loop));
  }
  ctx->loop = loop;
}

DEVICE_EXPORT struct radius_client *radius_client_create(const char *local_address, const char *nas_identifier) {
  radius_client_context *ctx = radius_client_context_create(local_address, nas_identifier);
  if (ctx == nullptr) {
    log_message(1, "%s failed creating radius client context\n", kClientTag);
    return nullptr;
  }
  auto *c = static_cast<radius_client *>(std::calloc(1, sizeof(radius_client)));
  if (c == nullptr) {
    log_message(1, "%s failed allocating space for radius client\n", kClientTag);
    radius_client_context_destroy(ctx);
    return nullptr;
  }
  // The client owns the context from this point, and radius_client_destroy releases both. Before
  // it, each failure path has to clean up by itself.
  c->ctx = ctx;
  c->register_evloop = cl_register_evloop;
  c->add_domain = cl_add_domain;
  c->find_domain = cl_find_domain;
  c->default_domain = cl_default_domain;
  c->select_domain = radius_client_select_domain;
  c->export_statistics = radius_client_export_statistics;
  c->split_user_domain = radius_client_split_user_domain;
  c->new_packet = cl_new_packet;
  c->send_auth = radius_client_send_auth;
  c->send_acct = radius_client_send_acct;
  c->cancel_requests = radius_client_cancel_requests;
  c->ll_send = radius_client_ll_send;
  return c;
}

DEVICE_EXPORT void radius_client_destroy(struct radius_client *c) {
  if (c == nullptr) return;
  // The cleanup is given the client, so it has to run while c->ctx still points to a live context.
  radius_client_send_cleanup(c);
  radius_client_context_destroy(c->ctx);
  std::free(c);
}

DEVICE_EXPORT struct radius_domain *radius_domain_create(const char *name, unsigned int name_len,
                                                         int accounting_mode, void *user_data,
                                                         radius_release_fn release) {
  // The name is given by length and need not end in NUL. The copy gets a terminator of its own,
  // because the domain's name is logged with %s, while name_len leaves that byte out.
  if (name == nullptr || name_len == 0) return nullptr;
  auto *d = static_cast<radius_domain *>(std::calloc(1, sizeof(radius_domain)));
  char *copy = static_cast<char *>(std::malloc(name_len + 1));
  if (d == nullptr || copy == nullptr) {
    std::string shown(name, name_len);
    log_message(1, "%s failed allocating memory for radius domain '%s'\n", kClientTag, shown.c_str());
    // Either allocation may be the one that failed; free() ignores null, so both cases share this
    // path. The release callback is not called here, so user_data stays with the caller when
    // creation fails.
    std::free(d);
    std::free(copy);
    return nullptr;
  }
  std::memcpy(copy, name, name_len);
  copy[name_len] = '\0';
  d->name = copy;
  d->name_len = name_len;
  d->has_servers = dom_has_servers;
  d->add_auth_server = dom_add_auth_server;
  d->add_acct_server = dom_add_acct_server;
  d->is_auth_server = dom_is_auth_server;
  d->is_acct_server = dom_is_acct_server;
  d->accounting_mode = accounting_mode;
  d->user_data = user_data;
  d->release = release;
  list_init(&d->auth_servers);
  list_init(&d->acct_servers);
  return d;
}

DEVICE_EXPORT void radius_domain_destroy(struct radius_domain *d) {
  if (d == nullptr) return;
  // The callback runs only if both it and the data were given, and before the servers and the name
  // are freed.
  if (d->release != nullptr && d->user_data != nullptr) d->release(d->user_data);
  for (list_node *head : {&d->auth_servers, &d->acct_servers}) {
    while (!list_empty(head)) {
      auto *s = list_entry(head->next, radius_server, link);
      list_unlink_clear(&s->link);
      radius_server_destroy(s);
    }
  }
  std::free(d->name);
  std::free(d);
}

DEVICE_EXPORT struct radius_server *radius_server_create(const char *host, const char *service,
                                                         const uint8_t *secret, unsigned int secret_len,
                                                         int retries, unsigned int timeout_ms, void *user_data,
                                                         radius_release_fn release) {
  // An empty secret is refused, so a server object that exists has at least one byte of secret.
  if (host == nullptr || service == nullptr || secret == nullptr || secret_len == 0) return nullptr;
  auto *s = static_cast<radius_server *>(std::calloc(1, sizeof(radius_server)));
  if (s != nullptr) {
    s->host = copy_text(host);
    s->service = copy_text(service);
    s->secret = static_cast<uint8_t *>(std::malloc(secret_len));
  }
  if (s == nullptr || s->host == nullptr || s->service == nullptr || s->secret == nullptr) {
    log_message(1, "%s failed allocating memory for radius server '%s' information\n", kServersTag, host);
    // The struct came zeroed from calloc, so a field whose allocation failed is null and free()
    // ignores it. As with domains, user_data remains the caller's on failure.
    if (s != nullptr) {
      std::free(s->host);
      std::free(s->service);
      std::free(s->secret);
      std::free(s);
    }
    return nullptr;
  }
  std::memcpy(s->secret, secret, secret_len);
  s->secret_len = secret_len;
  s->retries = retries;
  s->timeout_ms = timeout_ms;
  s->user_data = user_data;
  s->release = release;
  s->resolve = srv_resolve;
  // Until a domain takes the server in, its node forms a list of its own, so the link pointers are
  // not left null.
  s->link.next = s->link.prev = &s->link;
  return s;
}

DEVICE_EXPORT void radius_server_destroy(struct radius_server *s) {
  if (s == nullptr) return;
  if (s->release != nullptr && s->user_data != nullptr) s->release(s->user_data);
  if (s->addresses != nullptr) freeaddrinfo(s->addresses);
  std::free(s->host);
  std::free(s->service);
  if (s->secret != nullptr) std::memset(s->secret, 0, s->secret_len);
  std::free(s->secret);
  std::free(s);
}

// The separator that comes first decides. "corp/ann@x" has its slash at 4 and its at sign at 8,
// giving realm "corp" and user "ann@x"; "ann@corp/x" gives user "ann" and realm "corp/x". With
// neither separator the whole name is the user and the realm is empty. Returns 1 for a null or
// empty name and then leaves the outputs untouched.
DEVICE_EXPORT int radius_client_split_user_domain(const char *name, unsigned int len, char *user,
                                                  unsigned int *user_len, char *realm, unsigned int *realm_len) {
  if (name == nullptr || len == 0) return 1;
  const char *end = name + len;
  const char *slash = static_cast<const char *>(std::memchr(name, '/', len));
  const char *at = static_cast<const char *>(std::memchr(name, '@', len));
  const char *u = name, *u_end = end, *r = end, *r_end = end;
  if (slash != nullptr && (at == nullptr || at > slash)) {
    r = name;
    r_end = slash;
    u = slash + 1;
    u_end = end;
  } else if (at != nullptr) {
    u = name;
    u_end = at;
    r = at + 1;
    r_end = end;
  }
  auto copy_part = [](const char *from, const char *to, char *out, unsigned int *cap) {
    if (out == nullptr || cap == nullptr) return;
    auto n = static_cast<unsigned int>(to - from);
    // The length argument is the room on entry and the number of bytes copied on return. With room
    // for 4, "admin" becomes "admi" and 4. No terminator is written, so the caller has to provide
    // for one.
    if (n > *cap) n = *cap;
    if (n > 0) std::memcpy(out, from, n);
    *cap = n;
  };
  copy_part(u, u_end, user, user_len);
  copy_part(r, r_end, realm, realm_len);
  return 0;
}

DEVICE_EXPORT struct radius_domain *radius_client_select_domain(struct radius_client *c, const char *user,
                                                                unsigned int len) {
  if (c == nullptr || c->ctx == nullptr) return nullptr;
  if (user != nullptr && len > 0) {
    // The array is zeroed and one byte longer than the room offered, so the realm ends in NUL even
    // when cut to 254 bytes; cl_find_domain takes its strlen.
    char realm[255] = {};
    unsigned int realm_len = 254;
    radius_client_split_user_domain(user, len, nullptr, nullptr, realm, &realm_len);
    if (realm_len > 0) {
      if (radius_domain *d = cl_find_domain(c, realm); d != nullptr) return d;
    }
  }
  // A name without a realm and a realm that no domain carries both end here. The result is null
  // only when there are no domains.
  return cl_default_domain(c);
}

// On an empty list this is the head itself, which is not part of any entry, so check for an empty
// list before converting the result.
DEVICE_EXPORT struct list_node *list_first(struct list_node *head) { return head->next; }

// Steps round the ring and passes over the head: in A, B, C the node after C is A, and a single
// node is its own successor. A loop over it must therefore stop by its own count or by comparing
// with its start.
DEVICE_EXPORT struct list_node *list_next(struct list_node *head, struct list_node *node) {
  return node->next == head ? head->next : node->next;
}

DEVICE_EXPORT struct list_node *list_prev(struct list_node *head, struct list_node *node) {
  return node->prev == head ? head->prev : node->prev;
}

}  // extern "C"
