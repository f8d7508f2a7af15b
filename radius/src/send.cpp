// Failover and backup sending: the library picks the domain and its servers,
// the host's builder makes the packet for each server, and the host's result
// callback gets exactly one outcome per request.
#include <sys/time.h>

#include <cstdlib>

#include "internal.h"
#include "platform/export.h"

using namespace radwire;

namespace {

// A listener's return value steers the request: 1 keeps it waiting after an answer that was turned
// down, 0 is returned in the other cases. It is declared early because failover_timeout passes it
// on again with each resend.
int failover_listener(radius_client *c, int outcome, radius_packet *answer, void *arg);
int backup_listener(radius_client *c, int outcome, radius_packet *answer, void *arg);

// Overwrites the previous time, so after a resend the context holds the time of the latest
// attempt, not of the first.
void stamp(radius_send_ctx *s) { gettimeofday(&s->sent, nullptr); }

// Steps back from the embedded link to its server, so the node must be a real entry; the list head
// itself would give a bogus pointer.
radius_server *server_of(list_node *node) { return list_entry(node, radius_server, link); }

// Sends the context's packet to its current server.
int send_current(radius_client *c, radius_send_ctx *s, radius_listener_cb listener) {
  // The address is looked up again for each send through the server's own hook; a null address
  // counts as a failed send.
  addrinfo *dst = s->current->resolve(s->current);
  if (dst == nullptr || s->packet == nullptr) return -1;
  // The context travels as the listener's argument, so it must stay allocated until the outcome
  // arrives. The timeout comes from the current server and therefore changes when failover moves
  // on.
  return radius_client_ll_send(c, dst, s->packet, listener, s, s->current->timeout_ms) < 0 ? -1 : 0;
}

// Gives the host its one result; marked first, so that a cancel from inside
// the result callback finds the request already reported.
void report(radius_client *c, radius_send_ctx *s, radius_server *server, int outcome, radius_packet *answer) {
  // When the result is held back, reported stays 0, and finish_failover then frees the packet
  // instead of leaving it to the host.
  if (s->reported || s->cancelled || s->result == nullptr) return;
  s->reported = 1;
  // The host gets the address of the packet pointer and takes over the packet with it; from here
  // on the library no longer frees it.
  s->result(c, &s->packet, s->domain, server, outcome, answer, s->user);
}

// Unlinks and frees a finished failover context; a packet the host never got
// through a result is the library's to free.
void finish_failover(radius_send_ctx *s) {
  list_unlink_clear(&s->link);
  if (!s->reported) radius_packet_destroy(s->packet);
  radius_send_ctx_destroy(s);
}

// Handles one expired attempt: resend to the same server, else move to the next one, else report
// the timeout. With retries 3, the first two timeouts resend and the third moves on, which makes
// three sends per server. A value of 0 or less is treated as 1, a single send.
void failover_timeout(radius_client *c, radius_send_ctx *s) {
  radius_server *srv = s->current;
  ++s->attempts;
  ++srv->timeouts;
  // The attempt that just expired is no longer pending; the check keeps the counter from dropping
  // below zero.
  if (srv->pending_requests > 0) --srv->pending_requests;
  int retries = srv->retries < 1 ? 1 : srv->retries;
  if (s->attempts < retries) {
    ++srv->retransmissions;
    // A resend reuses the packet already built and counts as pending again before it goes out, so
    // the failure path below has to take that count back.
    ++srv->pending_requests;
    stamp(s);
    if (send_current(c, s, failover_listener) == 0) return;
    // No further event would come for this request: it ends here.
    --srv->pending_requests;
    log_message(1, "%s failed resending radius packet, reporting a timeout\n", kFailoverTag);
  } else if (srv != s->last) {
    // The walk is circular and stops at s->last. With servers A, B, C and a start at B, last is A,
    // so the order is B, C, A, and only then is the timeout reported.
    s->current = server_of(list_next(s->servers, &srv->link));
    // The new server gets its own full number of attempts.
    s->attempts = 0;
    // The builder is handed the pointer that still holds the previous server's packet, and the
    // library does not free that one here. Without a builder the same packet goes to the next
    // server.
    if (s->builder != nullptr) s->builder(c, s->domain, s->current, &s->packet, s->user);
    stamp(s);
    if (s->packet != nullptr && send_current(c, s, failover_listener) == 0) {
      // Counted only after the send has succeeded, so a failure here leaves nothing to undo on the
      // new server.
      ++s->current->requests;
      ++s->current->pending_requests;
      return;
    }
    log_message(1, "%s failed sending radius packet to the next server, reporting a timeout\n", kFailoverTag);
  }
  // No server is named, since none of them answered.
  report(c, s, nullptr, RADIUS_OUTCOME_TIMEOUT, nullptr);
  finish_failover(s);
}

// Receives the outcomes of failover requests. An accepted answer or a final timeout frees the
// context, so after those steps only the client may be used. The sweep at the end frees other
// requests that the host cancelled from inside its result callback.
int failover_listener(radius_client *c, int outcome, radius_packet *answer, void *arg) {
  auto *s = static_cast<radius_send_ctx *>(arg);
  if (s == nullptr) {
    log_message(1, "%s BUG: %s called without a context!\n", kFailoverTag, "radius_client_send_failover_listener");
    return 0;
  }
  switch (outcome) {
    case RADIUS_OUTCOME_ANSWER:
      // A non-zero result means the answer is not accepted; the context stays linked and untouched
      // so that a later answer or the timeout can still finish it.
      if (radius_client_update_received_packet_stats(s, answer) != 0) {
        radius_client_send_cleanup(c);
        return 1;  // keep waiting for another answer or the timeout
      }
      report(c, s, s->current, RADIUS_OUTCOME_ANSWER, answer);
      finish_failover(s);
      break;
    case RADIUS_OUTCOME_CANCELLED:
      if (s->result != nullptr && !s->cancelled && !s->reported) {
        // Marking the request as reported also hands the packet to the host, so the later clean-up
        // frees only the context.
        s->reported = 1;
        s->result(c, &s->packet, s->domain, nullptr, RADIUS_OUTCOME_CANCELLED, nullptr, s->user);
      }
      // The context is only marked here, not freed: radius_client_cancel_failover_requests writes
      // to it after its cancel call, and freeing it now could pull it away. The early return skips
      // the sweep for the same reason.
      s->cancelled = 1;
      s->result = nullptr;
      return 0;
    case RADIUS_OUTCOME_TIMEOUT:
      failover_timeout(c, s);
      break;
    default:
      log_message(2, "%s unhandled response type: %d\n", kFailoverTag, outcome);
      break;
  }
  radius_client_send_cleanup(c);
  return 0;
}

// A request holds no pointer to its backup group, so the group is found by comparing link
// addresses across all groups. Null means the request is in no group linked to this client.
radius_backup_send_ctx *backup_of(radius_client *c, radius_send_ctx *ps) {
  list_node *head = &c->ctx->backup;
  for (list_node *n = head->next; n != head; n = n->next) {
    auto *b = list_entry(n, radius_backup_send_ctx, link);
    for (list_node *m = b->requests.next; m != &b->requests; m = m->next) {
      if (m == &ps->link) return b;
    }
  }
  return nullptr;
}

// Collects the outcomes of one packet per server into a single result: the first accepted answer
// wins, and a timeout counts only when no request is left. With servers A, B, C, if A times out
// and B answers, B is reported; C's later outcome only frees its packet, and the group goes with
// it.
int backup_listener(radius_client *c, int outcome, radius_packet *answer, void *arg) {
  auto *ps = static_cast<radius_send_ctx *>(arg);
  if (ps == nullptr) {
    log_message(1, "%s BUG: %s called without a context!\n", kBackupTag, "radius_client_send_backup_listener");
    return 0;
  }
  radius_backup_send_ctx *b = backup_of(c, ps);
  if (b == nullptr) {
    log_message(4, "%s BUG: %s called without matching backup_send context!\n", kBackupTag,
                "radius_client_send_backup_listener");
    return 0;
  }
  // A cancelled group keeps its requests and packets until radius_client_backup_cleanup frees
  // them, so nothing is released here.
  if (b->cancelled) {
    log_message(4, "%s %s called on already cancelled backup_ctx!\n", kBackupTag, "radius_client_send_backup_listener");
    return 0;
  }
  switch (outcome) {
    case RADIUS_OUTCOME_ANSWER:
      if (radius_client_update_received_packet_stats(ps, answer) != 0) return 1;
      // Unlinked before the callback, so a cancel from inside it no longer reaches this request,
      // and the emptiness test below sees only the others.
      list_unlink_clear(&ps->link);
      if (b->report && b->result != nullptr) {
        // Cleared before the call, so neither a cancel from inside the callback nor a later
        // outcome can report a second time.
        b->report = 0;
        b->result(c, &ps->packet, ps->domain, ps->current, RADIUS_OUTCOME_ANSWER, answer, b->user);
      } else {
        // The group has already reported or has no callback, so nobody takes over this packet and
        // the library frees it.
        radius_packet_destroy(ps->packet);
      }
      break;
    case RADIUS_OUTCOME_TIMEOUT:
      list_unlink_clear(&ps->link);
      if (ps->current->pending_requests > 0) --ps->current->pending_requests;
      ++ps->current->timeouts;
      // Only the last open request may report the timeout. With two servers, the first timeout
      // just frees its packet, and the second one reports and hands its own packet to the host.
      if (list_empty(&b->requests) && b->report && b->result != nullptr) {
        b->report = 0;
        b->result(c, &ps->packet, ps->domain, nullptr, RADIUS_OUTCOME_TIMEOUT, nullptr, b->user);
      } else {
        radius_packet_destroy(ps->packet);
      }
      break;
    case RADIUS_OUTCOME_CANCELLED:
      if (b->result != nullptr && b->report) {
        b->report = 0;
        // The host gets no packet here, unlike in the failover case: the packets of all open
        // requests stay in the group and are freed by the clean-up.
        b->result(c, nullptr, ps->domain, nullptr, RADIUS_OUTCOME_CANCELLED, nullptr, b->user);
      }
      b->result = nullptr;
      // One cancel is enough for the whole group; cancel outcomes of its other requests stop at
      // the check above.
      b->cancelled = 1;
      return 0;
    default:
      log_message(2, "%s BUG: %s unhandled response type: %d\n", kBackupTag, "radius_client_send_backup_listener",
                  outcome);
      list_unlink_clear(&ps->link);
      radius_packet_destroy(ps->packet);
      break;
  }
  // Each path that gets here has unlinked the request and has either handed over or freed its
  // packet, so only the context is left to free.
  radius_send_ctx_destroy(ps);
  // A backup request the host cancelled from inside its result is left to
  // the clean-up, which frees cancelled requests.
  if (list_empty(&b->requests) && !b->cancelled) {
    list_unlink_clear(&b->link);
    radius_backup_send_ctx_destroy(b);
  }
  // If the host cancelled this group from inside its result, the sweep frees it here, so the group
  // must not be used afterwards.
  radius_client_send_cleanup(c);
  return 0;
}

// The first server and the last one (the one before it in circular order).
radius_server *first_server(radius_domain *d, radius_server *preferred, bool accounting) {
  list_node *servers = accounting ? &d->acct_servers : &d->auth_servers;
  if (preferred != nullptr) {
    // A preferred server must belong to this very list: the last server is derived from its link,
    // and the failover walk would never meet that end if it started in another list.
    if (accounting ? d->is_acct_server(d, preferred) : d->is_auth_server(d, preferred)) return preferred;
    if (accounting) {
      log_message(4, "%s preferred server is not in the list of accounting servers of the given domain '%s'!\n",
                  kSendTag, d->name);
    } else {
      log_message(4, "%s preferred server is not in the list of auth servers of the given domain '%s'!\n", kSendTag,
                  d->name);
    }
  }
  // Also the fallback for a preferred server that was refused. The list must not be empty, which
  // route_for checks beforehand.
  return server_of(list_first(servers));
}

// How one style of sending starts its requests: the listener that gets their
// outcomes, the tag of its messages and the level a failed build is logged at.
struct Start {
  radius_listener_cb listener;
  const char *tag;
  // Level 1 for failover, 2 for backup, where a failed build skips one server and does not by
  // itself end the group.
  int build_fail_level;
};

// Makes one request to `first`, has the host build its packet, sends it and
// counts it, then links it into `into`. On any failure nothing is left
// behind and the result is null.
radius_send_ctx *start_request(radius_client *c, radius_domain *d, list_node *servers, radius_server *first,
                               radius_server *last, radius_result_cb result, radius_builder_cb builder,
                               void *user_arg, const Start &start, list_node *into) {
  // For backup, first and last are the same server and the result is null, because the group does
  // the reporting.
  radius_send_ctx *s = radius_send_ctx_create(result, builder, d, servers, first, last, user_arg);
  if (s == nullptr) {
    log_message(1, "%s failed creating radius send context\n", start.tag);
    return nullptr;
  }
  // The packet pointer starts out null, so a missing builder and one that leaves it null both end
  // as a failed build.
  if (builder != nullptr) builder(c, d, first, &s->packet, user_arg);
  if (s->packet == nullptr) {
    log_message(start.build_fail_level, "%s builder function failed building packet\n", start.tag);
    radius_send_ctx_destroy(s);
    return nullptr;
  }
  if (send_current(c, s, start.listener) != 0) {
    radius_packet_destroy(s->packet);
    radius_send_ctx_destroy(s);
    return nullptr;
  }
  stamp(s);
  ++first->requests;
  ++first->pending_requests;
  // Linked only once the send has succeeded, so the failure paths above can free the context
  // without unlinking it. The list decides who finds it later: the client's failover list or a
  // backup group.
  list_add(&s->link, into);
  return s;
}

// Where a request goes: its domain, the server tried first and the last one.
struct Route {
  radius_domain *domain;
  radius_server *first;
  radius_server *last;
};

// Finds the route of a request: the domain the host named, or else the one
// the user name selects, and the first and last of its authentication (or
// accounting) servers. False, after logging why, when there is none.
bool route_for(radius_client *c, radius_domain *d, radius_server *preferred, const char *user,
               unsigned int user_len, bool accounting, Route &route) {
  if (d == nullptr) {
    d = radius_client_select_domain(c, user, user_len);
    if (d == nullptr) {
      log_message(0, "%s no domain found (no default domain too?)\n", kSendTag);
      return false;
    }
  }
  list_node *servers = accounting ? &d->acct_servers : &d->auth_servers;
  if (accounting) {
    log_message(4, "%s selected domain '%s' (accounting)\n", kSendTag, d->name);
  } else {
    log_message(4, "%s selected domain '%s'\n", kSendTag, d->name);
  }
  // Without this check first_server would treat the list head as a server.
  if (list_empty(servers)) {
    if (accounting) {
      log_message(1, "%s domain '%s' has no accounting servers configured!\n", kSendTag, d->name);
    } else {
      log_message(1, "%s domain '%s' has no authentication servers configured!\n", kSendTag, d->name);
    }
    return false;
  }
  route.domain = d;
  route.first = first_server(d, preferred, accounting);
  // The server just before the first one closes the circle. With A, B, C and first B, last is A;
  // with a single server first and last are equal and there is no failover.
  route.last = server_of(list_prev(servers, &route.first->link));
  return true;
}

}  // namespace

extern "C" {

DEVICE_EXPORT struct radius_send_ctx *radius_send_ctx_create(radius_result_cb result, radius_builder_cb builder,
                                                             struct radius_domain *d, struct list_node *servers,
                                                             struct radius_server *current,
                                                             struct radius_server *last, void *user_arg) {
  // Zeroed memory sets the starting state: no packet, no attempts, neither reported nor cancelled.
  auto *s = static_cast<radius_send_ctx *>(std::calloc(1, sizeof(radius_send_ctx)));
  if (s == nullptr) return nullptr;
  // A node linked to itself belongs to no list yet.
  s->link.next = s->link.prev = &s->link;
  s->result = result;
  s->builder = builder;
  s->domain = d;
  // The server list, the servers and the domain are borrowed, not copied, so they must outlive the
  // request.
  s->servers = servers;
  s->current = current;
  s->last = last;
  s->user = user_arg;
  return s;
}

// Frees the context alone. The caller must have unlinked it and settled who owns its packet.
DEVICE_EXPORT void radius_send_ctx_destroy(struct radius_send_ctx *s) { std::free(s); }

DEVICE_EXPORT struct radius_backup_send_ctx *radius_backup_send_ctx_create(radius_result_cb result,
                                                                           radius_builder_cb builder,
                                                                           struct radius_domain * /*d*/,
                                                                           void *user_arg) {
  auto *b = static_cast<radius_backup_send_ctx *>(std::calloc(1, sizeof(radius_backup_send_ctx)));
  if (b == nullptr) return nullptr;
  b->link.next = b->link.prev = &b->link;
  b->result = result;
  b->builder = builder;
  // The group owes the host one outcome; the flag drops to 0 when that has been delivered.
  b->report = 1;
  b->user = user_arg;
  list_init(&b->requests);
  return b;
}

// Frees the group together with the request contexts still in it, but not their packets; a caller
// that leaves requests in the list has to destroy those first.
DEVICE_EXPORT void radius_backup_send_ctx_destroy(struct radius_backup_send_ctx *b) {
  if (b == nullptr) return;
  while (!list_empty(&b->requests)) {
    auto *ps = list_entry(b->requests.next, radius_send_ctx, link);
    list_unlink_clear(&ps->link);
    radius_send_ctx_destroy(ps);
  }
  std::free(b);
}

DEVICE_EXPORT int radius_client_send_failover(struct radius_client *c, struct radius_domain *d,
                                              struct list_node *servers, struct radius_server *first,
                                              struct radius_server *last, radius_result_cb result,
                                              radius_builder_cb builder, void *user_arg) {
  if (c == nullptr || c->ctx == nullptr || first == nullptr) return -1;
  Start start{failover_listener, kFailoverTag, 1};
  // On success the context belongs to the client's failover list, where cancel and clean-up look
  // for it.
  return start_request(c, d, servers, first, last, result, builder, user_arg, start, &c->ctx->failover) ? 0 : -1;
}

DEVICE_EXPORT int radius_client_send_backup(struct radius_client *c, struct radius_domain *d,
                                            struct list_node *servers, radius_result_cb result,
                                            radius_builder_cb builder, void *user_arg) {
  if (c == nullptr || c->ctx == nullptr || servers == nullptr) return -1;
  radius_backup_send_ctx *b = radius_backup_send_ctx_create(result, builder, d, user_arg);
  if (b == nullptr) {
    log_message(1, "%s failed creating radius send context\n", kBackupTag);
    return -1;
  }
  Start start{backup_listener, kBackupTag, 2};
  // Sends to each server in the list at once rather than in turn.
  for (list_node *n = servers->next; n != servers; n = n->next) {
    // A request that cannot be built or sent is skipped; the others still go out.
    radius_server *srv = server_of(n);
    // Passing the server as both first and last ties the request to it. The null result keeps the
    // outcome with the group.
    start_request(c, d, servers, srv, srv, nullptr, builder, user_arg, start, &b->requests);
  }
  if (list_empty(&b->requests)) {
    // Nothing went out, so no outcome would ever come: the start failed.
    radius_backup_send_ctx_destroy(b);
    return -1;
  }
  // The group becomes visible to backup_of only now, so an outcome delivered before this point
  // would not find it.
  list_add(&b->link, &c->ctx->backup);
  return 0;
}

DEVICE_EXPORT int radius_client_send_auth(struct radius_client *c, struct radius_domain *d,
                                          struct radius_server *preferred, const char *user, unsigned int user_len,
                                          radius_result_cb result, radius_builder_cb builder, void *user_arg) {
  if (c == nullptr || c->ctx == nullptr) return -1;
  Route route;
  if (!route_for(c, d, preferred, user, user_len, false, route)) return -1;
  // The domain may have been chosen from the user name, so the caller's pointer could still be
  // null here.
  d = route.domain;
  if (radius_client_send_failover(c, d, &d->auth_servers, route.first, route.last, result, builder, user_arg) != 0) {
    log_message(1, "%s failed sending radius packet (failover style)\n", kSendTag);
    return -1;
  }
  return 0;
}

DEVICE_EXPORT int radius_client_send_acct(struct radius_client *c, struct radius_domain *d,
                                          struct radius_server *preferred, const char *user, unsigned int user_len,
                                          radius_result_cb result, radius_builder_cb builder, void *user_arg) {
  if (c == nullptr || c->ctx == nullptr) return -1;
  Route route;
  if (!route_for(c, d, preferred, user, user_len, true, route)) return -1;
  d = route.domain;
  int rc;
  switch (d->accounting_mode) {
    case 0:
      rc = radius_client_send_failover(c, d, &d->acct_servers, route.first, route.last, result, builder, user_arg);
      break;
    case 1:
      // Backup mode sends to the whole list, so the preferred server has no influence here beyond
      // the route check.
      rc = radius_client_send_backup(c, d, &d->acct_servers, result, builder, user_arg);
      break;
    default:
      log_message(2, "%s discarding request to send accounting in unknown '%d' accounting mode\n", kSendTag,
                  d->accounting_mode);
      return 0;
  }
  if (rc != 0) {
    log_message(1, "%s failed sending accounting radius packet (failover style)\n", kSendTag);
    return -1;
  }
  return 0;
}

// Cancels the open requests carrying this user pointer and returns how many. They stay linked and
// allocated until a clean-up removes them.
DEVICE_EXPORT int radius_client_cancel_failover_requests(struct radius_client *c, void *user_arg) {
  if (c == nullptr || c->ctx == nullptr) return 0;
  int count = 0;
  list_node *head = &c->ctx->failover;
  for (list_node *n = head->next, *next; n != head; n = next) {
    next = n->next;
    auto *s = list_entry(n, radius_send_ctx, link);
    // A reported request is skipped because its result has already been given and finish_failover
    // frees it.
    if (s->user != user_arg || s->cancelled || s->reported) continue;
    // The callback is cleared only after this call, so a cancel outcome delivered during it can
    // still reach the host.
    radius_client_ll_cancel_all_requests(c, s);
    s->cancelled = 1;
    s->result = nullptr;
    ++count;
    // Read again, because a host callback run during the cancel may have changed the list.
    next = n->next;
  }
  return count;
}

DEVICE_EXPORT int radius_client_cancel_backup_requests(struct radius_client *c, void *user_arg) {
  if (c == nullptr || c->ctx == nullptr) return 0;
  int count = 0;
  list_node *head = &c->ctx->backup;
  for (list_node *n = head->next, *next; n != head; n = next) {
    next = n->next;
    auto *b = list_entry(n, radius_backup_send_ctx, link);
    if (b->user != user_arg || b->cancelled) continue;
    // A group that has already reported is still cancelled, to stop its remaining requests, but it
    // is not counted because the host has had its outcome.
    if (b->report) ++count;
    for (list_node *m = b->requests.next, *mnext; m != &b->requests; m = mnext) {
      mnext = m->next;
      // Each request was sent with its own context as the argument, so the group has to be
      // cancelled one request at a time.
      radius_client_ll_cancel_all_requests(c, list_entry(m, radius_send_ctx, link));
    }
    b->cancelled = 1;
    b->result = nullptr;
    next = n->next;
  }
  return count;
}

// Returns the number of cancelled requests from both styles, or -1 for an unusable client. Memory
// is released later by radius_client_send_cleanup.
DEVICE_EXPORT int radius_client_cancel_requests(struct radius_client *c, void *user_arg) {
  if (c == nullptr || c->ctx == nullptr) {
    log_message(1, "%s %s invalid parameters: client: %p\n", kSendTag, "radius_client_cancel_requests",
                static_cast<void *>(c));
    return -1;
  }
  int count = radius_client_cancel_failover_requests(c, user_arg) + radius_client_cancel_backup_requests(c, user_arg);
  if (is_level_enabled(4)) log_message(4, "%s cancelled %d requests\n", kSendTag, count);
  return count;
}

DEVICE_EXPORT int radius_client_failover_cleanup(struct radius_client *c) {
  if (c == nullptr || c->ctx == nullptr) return 0;
  int count = 0;
  list_node *head = &c->ctx->failover;
  for (list_node *n = head->next, *next; n != head; n = next) {
    // Saved first, because finish_failover frees the node the loop stands on.
    next = n->next;
    auto *s = list_entry(n, radius_send_ctx, link);
    if (!s->cancelled) continue;
    finish_failover(s);
    ++count;
  }
  return count;
}

DEVICE_EXPORT int radius_client_backup_cleanup(struct radius_client *c) {
  if (c == nullptr || c->ctx == nullptr) return 0;
  int count = 0;
  list_node *head = &c->ctx->backup;
  for (list_node *n = head->next, *next; n != head; n = next) {
    next = n->next;
    auto *b = list_entry(n, radius_backup_send_ctx, link);
    if (!b->cancelled) continue;
    list_unlink_clear(&b->link);
    for (list_node *m = b->requests.next; m != &b->requests; m = m->next) {
      // Packets go first, since destroying the group frees the contexts that point to them.
      radius_packet_destroy(list_entry(m, radius_send_ctx, link)->packet);
    }
    radius_backup_send_ctx_destroy(b);
    ++count;
  }
  return count;
}

// Sweeps both lists for cancelled requests. The listeners run it after handling an outcome, so
// requests cancelled inside a callback are freed once that callback has returned.
DEVICE_EXPORT int radius_client_send_cleanup(struct radius_client *c) {
  if (c == nullptr) return -1;
  int count = radius_client_failover_cleanup(c) + radius_client_backup_cleanup(c);
  if (count > 0 && is_level_enabled(4)) log_message(4, "%s cleaned up %d previously cancelled requests\n", kSendTag, count);
  return count;
}

}  // extern "C"
