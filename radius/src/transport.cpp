// The request transport: every request travels on a UDP socket of its own,
// registered with the host's event loop together with its timeout; the
// listener reports exactly one outcome (answer, timeout or cancel).
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal.h"
#include "platform/export.h"
#include "whirl.h"

using namespace radwire;

namespace {

// Sends RADIUS requests over UDP and delivers their outcomes through callbacks driven by the event
// loop. A send creates a listener, which owns the socket, then registers it for reading and for a
// timeout and links it into the client context. From there the receive or the timeout handler
// reports to the callback and frees the listener. Cancelling only reports and disarms: the
// listener stays registered until a handler disposes of it. The listener's state field ties these
// paths together, with 0 meaning that an outcome may still be reported.
const char *const T = kSenderTag;

// Internal state of a listener whose callback is running: a cancel from
// inside that callback must not report a second outcome.
constexpr int kReporting = 2;

// Numeric text form of a socket address for log lines. The numeric flags avoid name lookups, which
// could block the event loop.
struct NumericName {
  char host[NI_MAXHOST] = "?";
  char port[NI_MAXSERV] = "?";
  NumericName(const sockaddr *sa, socklen_t len) {
    if (getnameinfo(sa, len, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
      // A failed call may leave the buffers partly written, so both go back to the placeholder.
      std::strcpy(host, "?");
      std::strcpy(port, "?");
    }
  }
};

// Declared early because finish() must name this handler, together with the listener, to delete
// the timeout.
void timeout_handler(evloop *loop, void *user, void *arg);

// Removes the listener from the loop and the context and frees it.
void finish(evloop *loop, radius_client_listener *l) {
  // The descriptor leaves the loop before destroy closes it; otherwise the loop would still watch
  // a closed number that the system can hand out again.
  if (l->sock >= 0) loop->del_fd(loop, l->sock);
  loop->del_timeout(loop, timeout_handler, l);
  list_unlink_clear(&l->link);
  radius_client_listener_destroy(l);
}

void receive_handler(evloop *loop, int fd, int /*revents*/, void * /*user*/, void *arg) {
  auto *l = static_cast<radius_client_listener *>(arg);
  // 4096 bytes is the largest RADIUS packet; recvfrom cuts off anything beyond that.
  uint8_t data[4096];
  sockaddr_storage from{};
  socklen_t from_len;
  ssize_t n;
  do {
    // recvfrom overwrites the length, so it is set again before each retry.
    from_len = sizeof from;
    n = recvfrom(fd, data, sizeof data, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    log_message_errno(1, "%s failed receiving Radius packet on socket %d\n", T, fd);
    // The listener stays registered, so a later answer or the timeout still completes the request.
    return;
  }
  // Only the address the request was sent to may answer. A datagram from elsewhere is counted and
  // dropped without touching the listener, so the real answer can still arrive.
  if (from_len != l->server_len || std::memcmp(&from, &l->server, from_len) != 0) {
    NumericName expected(reinterpret_cast<const sockaddr *>(&l->server), l->server_len);
    NumericName got(reinterpret_cast<const sockaddr *>(&from), from_len);
    log_message_errno(2, "%s expected response from '%s:%s', but received from '%s:%s', dropping..\n", T,
                      expected.host, expected.port, got.host, got.port);
    radius_client_context *ctx = l->client->ctx;
    // The code of the request, not of the datagram, decides which counter is raised.
    if (l->code == RADIUS_ACCOUNTING_REQUEST || l->code == RADIUS_ACCOUNTING_RESPONSE) {
      ++ctx->invalid_acct_server_addresses;
    } else {
      ++ctx->invalid_auth_server_addresses;
    }
    return;
  }
  radius_packet *answer = radius_packet_parse(data, static_cast<unsigned int>(n));
  if (answer != nullptr) {
    log_message(4, "%s received Radius packet (code: %d, id: %d, length: %d); listener %p, ctx: %p\n", T,
                answer->header[0], answer->header[1], answer->get_length(answer), static_cast<void *>(l),
                l->cb_ctx);
  }
  // A cancelled listener has no callback and state 1, so its late answer is dropped and the
  // listener is freed below. If parsing failed, the callback still runs, with a null answer.
  if (l->callback != nullptr && l->state == 0) {
    l->state = kReporting;
    int keep = l->callback(l->client, RADIUS_OUTCOME_ANSWER, answer, l->cb_ctx);
    // The answer belongs to this handler and is gone once the callback returns; a callback must
    // not keep the pointer.
    radius_packet_destroy(answer);
    // A nonzero return keeps the listener waiting, for example after an answer the callback
    // rejects. State goes back to 0 so that the next answer, a timeout or a cancel can be
    // reported; the original timeout keeps running.
    if (keep != 0) {
      if (l->state == kReporting) l->state = 0;
      return;
    }
  } else {
    radius_packet_destroy(answer);
  }
  finish(loop, l);
}

// Ends the request whatever the callback returns, unlike an answer. A listener cancelled earlier
// is freed here without a second report.
void timeout_handler(evloop *loop, void * /*user*/, void *arg) {
  auto *l = static_cast<radius_client_listener *>(arg);
  if (is_level_enabled(4)) {
    log_message(4, "%s timed out waiting for Radius packet, listener %p (ctx: %p; state: %d), t/o: %d\n", T,
                static_cast<void *>(l), l->cb_ctx, l->state, static_cast<int>(l->timeout_ms));
  }
  if (l->callback != nullptr && l->state == 0) {
    // Set before the call so that cancel_matching skips this listener if the callback cancels its
    // own request.
    l->state = kReporting;
    l->callback(l->client, RADIUS_OUTCOME_TIMEOUT, nullptr, l->cb_ctx);
  }
  if (l->sock >= 0) loop->del_fd(loop, l->sock);
  list_unlink_clear(&l->link);
  radius_client_listener_destroy(l);
}

// Reports a cancel to each matching listener that is still open and returns how many there were.
// Nothing is unlinked or freed, so it can be called from inside a listener callback.
template <typename Match>
int cancel_matching(radius_client *c, Match match) {
  int count = 0;
  list_node *head = &c->ctx->listeners;
  for (list_node *n = head->next, *next; n != head; n = next) {
    next = n->next;
    auto *l = list_entry(n, radius_client_listener, link);
    if (l->state != 0 || !match(l)) continue;
    radius_listener_cb cb = l->callback;
    // Callback and state are changed before the call, so a nested cancel from within it finds this
    // listener already closed.
    l->callback = nullptr;
    l->state = 1;
    ++count;
    if (cb != nullptr) cb(c, RADIUS_OUTCOME_CANCELLED, nullptr, l->cb_ctx);
    next = n->next;  // the callback may have added listeners, never removed this one
  }
  return count;
}

}  // namespace

namespace radwire {

// Detaches the listener from the loop only; unlinking and freeing it remain with the caller.
void unregister_listener(evloop *loop, radius_client_listener *l) {
  if (loop == nullptr || l == nullptr) return;
  if (l->sock >= 0) loop->del_fd(loop, l->sock);
  loop->del_timeout(loop, timeout_handler, l);
}

}  // namespace radwire

extern "C" {

DEVICE_EXPORT struct radius_client_listener *radius_client_listener_create(struct radius_client *c,
                                                                           radius_listener_cb cb, void *cb_ctx,
                                                                           const struct addrinfo *dst,
                                                                           unsigned int timeout_ms,
                                                                           const struct radius_packet *p) {
  auto *l = static_cast<radius_client_listener *>(std::calloc(1, sizeof(radius_client_listener)));
  if (l == nullptr) return nullptr;
  l->link.next = l->link.prev = &l->link;
  // calloc leaves 0 here, which is a valid descriptor that destroy would close; -1 marks that
  // there is no socket yet.
  l->sock = -1;
  l->timeout_ms = timeout_ms;
  l->callback = cb;
  l->cb_ctx = cb_ctx;
  if (dst != nullptr && dst->ai_addr != nullptr) {
    // The copy is limited to the size of the storage, and the stored length is what
    // receive_handler later compares.
    socklen_t len = dst->ai_addrlen <= sizeof l->server ? dst->ai_addrlen : sizeof l->server;
    std::memcpy(&l->server, dst->ai_addr, len);
    l->server_len = len;
  }
  // The packet is borrowed: destroy does not free it, and cancelling only compares the pointer.
  // The code is copied because it is needed when an answer comes in.
  l->request = p;
  l->code = p != nullptr && p->header != nullptr ? p->header[0] : 0;
  l->client = c;
  return l;
}

DEVICE_EXPORT void radius_client_listener_destroy(struct radius_client_listener *l) {
  if (l == nullptr) return;
  // close can change errno, so the value from before the cleanup is put back.
  int saved = errno;
  if (l->sock >= 0) ::close(l->sock);
  std::free(l);
  errno = saved;
}

// Returns the number of bytes sent, or -1, in which case the callback has not been called and will
// not be. Each failure after the listener exists must destroy it, which also closes the socket.
DEVICE_EXPORT int radius_client_ll_send(struct radius_client *c, const struct addrinfo *dst, struct radius_packet *p,
                                        radius_listener_cb cb, void *cb_ctx, unsigned int timeout_ms) {
  if (c == nullptr || c->ctx == nullptr || dst == nullptr || p == nullptr) {
    log_message(1, "%s %s invalid parameters: client: %p, dst: %p, packet: %p\n", T, "radius_client_ll_send",
                static_cast<void *>(c), static_cast<const void *>(dst), static_cast<void *>(p));
    return -1;
  }
  evloop *loop = c->ctx->loop;
  if (loop == nullptr) {
    log_message(0, "%s radius client is not registered to event loop! send() aborted!\n", T);
    return -1;
  }
  radius_client_listener *l = radius_client_listener_create(c, cb, cb_ctx, dst, timeout_ms, p);
  if (l == nullptr) {
    log_message_errno(1, "%s failed allocating memory for radius_client listener\n", T);
    return -1;
  }
  l->sock = ::socket(dst->ai_family, dst->ai_socktype | SOCK_CLOEXEC, dst->ai_protocol);
  if (l->sock < 0) {
    log_message_errno(1, "%s failed creating socket\n", T);
    radius_client_listener_destroy(l);
    return -1;
  }
  if (c->ctx->local != nullptr && ::bind(l->sock, c->ctx->local->ai_addr, c->ctx->local->ai_addrlen) != 0) {
    log_message_errno(1, "%s failed binding socket to a local address\n", T);
    radius_client_listener_destroy(l);
    return -1;
  }
  ssize_t sent;
  do {
    sent = ::sendto(l->sock, p->get_data(p), static_cast<size_t>(p->get_length(p)), 0, dst->ai_addr, dst->ai_addrlen);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    log_message_errno(1, "%s %s failed sending radius packet\n", T, "radius_client_ll_send");
    radius_client_listener_destroy(l);
    return -1;
  }
  if (is_level_enabled(4)) {
    NumericName to(dst->ai_addr, dst->ai_addrlen);
    log_message(4, "%s Sent %d bytes to '%s:%s', listener %p, ctx: %p, socket: %d, t/o: %d\n", T,
                static_cast<int>(sent), to.host, to.port, reinterpret_cast<void *>(cb), cb_ctx, l->sock,
                static_cast<int>(timeout_ms));
  }
  // Registering after the send loses nothing: an answer that arrives in between waits in the
  // socket's buffer.
  if (loop->add_fd(loop, l->sock, EVLOOP_READ, receive_handler, l) != 0) {
    log_message_errno(1, "%s failed registering socket to event loop\n", T);
    radius_client_listener_destroy(l);
    return -1;
  }
  if (loop->add_timeout(loop, timeout_ms, timeout_handler, l) != 0) {
    log_message_errno(1, "%s failed registering timeout to event loop\n", T);
    // The descriptor is already registered at this point, so it must leave the loop before destroy
    // closes it.
    loop->del_fd(loop, l->sock);
    radius_client_listener_destroy(l);
    return -1;
  }
  // Linked last, so none of the failure paths above has to unlink.
  list_add(&l->link, &c->ctx->listeners);
  return static_cast<int>(sent);
}

DEVICE_EXPORT int radius_client_ll_cancel_all_requests(struct radius_client *c, void *cb_ctx) {
  if (c == nullptr || c->ctx == nullptr) {
    log_message(1, "%s %s invalid parameters: client: %p\n", T, "radius_client_ll_cancel_all_requests",
                static_cast<void *>(c));
    return -1;
  }
  return cancel_matching(c, [cb_ctx](const radius_client_listener *l) { return l->cb_ctx == cb_ctx; });
}

// Packet, callback and context must all match, so other requests that share a context keep
// running.
DEVICE_EXPORT int radius_client_ll_cancel_request(struct radius_client *c, const struct radius_packet *p,
                                                  radius_listener_cb cb, void *cb_ctx) {
  if (c == nullptr || c->ctx == nullptr) {
    log_message(1, "%s %s invalid parameters: client: %p\n", T, "radius_client_ll_cancel_request",
                static_cast<void *>(c));
    return -1;
  }
  return cancel_matching(c, [&](const radius_client_listener *l) {
    return l->request == p && l->callback == cb && l->cb_ctx == cb_ctx;
  });
}

}  // extern "C"
