// Per-server and per-client counters, written as the objects of the RADIUS
// authentication and accounting client MIBs.
#include <sys/time.h>

#include <cstdio>

#include "internal.h"
#include "platform/export.h"

using namespace radwire;

namespace radwire {

// Keeps the counters of RADIUS servers up to date and prints them as text. The update call takes
// one received answer, checks it against the request it belongs to and adjusts the counters of the
// server that request currently uses. The export call walks the client's domains and writes those
// same counters, with authentication and accounting going to separate streams. Both sides meet
// only in the radius_server objects, so the export shows whatever the updates have left there.
uint32_t hundredths_between(const timeval &from, const timeval &to) {
  // Whole microseconds first, so that a borrowed second does not round up.
  long long usec = (static_cast<long long>(to.tv_sec) - from.tv_sec) * 1000000 +
                   (static_cast<long long>(to.tv_usec) - from.tv_usec);
  // Integer division drops the remainder: 1234000 microseconds give 123 hundredths.
  long long h = usec / 10000;
  // Wall-clock time can be set back between the two readings; a negative span becomes 0 instead of
  // wrapping to a huge unsigned value.
  return h < 0 ? 0 : static_cast<uint32_t>(h);
}

}  // namespace radwire

namespace {

// Runs only for answers that have passed verification, so a forged code cannot move these
// counters.
void count_type(radius_server *srv, uint8_t code) {
  switch (code) {
    case RADIUS_ACCESS_ACCEPT: ++srv->accepts; break;
    case RADIUS_ACCESS_REJECT: ++srv->rejects; break;
    case RADIUS_ACCESS_CHALLENGE: ++srv->challenges; break;
    // These are defined RADIUS codes without a counter of their own here; listing them keeps them
    // out of unknown_types.
    case 1: case 4: case 5: case 12: case 13: break;
    default: ++srv->unknown_types; break;
  }
}

// Remembers servers by address for the length of one walk. Entries from count onwards are
// uninitialised, which is why the lookup stops at count.
struct Written {
  const radius_server *seen[127];
  unsigned count = 0;
  bool already(const radius_server *s) const {
    for (unsigned i = 0; i < count; ++i) {
      if (seen[i] == s) return true;
    }
    return false;
  }
  void add(const radius_server *s) {
    if (count < 127) seen[count++] = s;
  }
};

// Calls write(index, server) for every server in the `servers` list of every
// domain, numbered from 1; a server that several domains share is written
// only the first time it is seen.
template <typename Write>
void for_each_server_once(radius_client_context *ctx, list_node radius_domain::*servers, Write write) {
  Written written;
  unsigned index = 0;
  for (list_node *dn = ctx->domains.next; dn != &ctx->domains; dn = dn->next) {
    auto *d = list_entry(dn, radius_domain, link);
    // The member pointer picks the authentication or accounting list. The lists are rings, so a
    // walk ends when it is back at the head, and an empty list ends at once.
    list_node *head = &(d->*servers);
    for (list_node *sn = head->next; sn != head; sn = sn->next) {
      auto *s = list_entry(sn, radius_server, link);
      // Skipping before the increment keeps the numbers consecutive: lists A, B and B, C give A=1,
      // B=2, C=3.
      if (written.already(s)) continue;
      written.add(s);
      write(++index, s);
    }
  }
}

void write_auth(radius_client_context *ctx, FILE *out) {
  std::fprintf(out, "radiusAuthClientIdentifier: %s\nradiusAuthClientInvalidServerAddresses: %u\n",
               ctx->nas_identifier != nullptr ? ctx->nas_identifier : "", ctx->invalid_auth_server_addresses);
  for_each_server_once(ctx, &radius_domain::auth_servers, [out](unsigned index, const radius_server *s) {
    std::fprintf(out,
                 "\nradiusAuthServerIndex: %u\nradiusAuthServerAddress: %s\nradiusAuthClientServerPortNumber: "
                 "%s\nradiusAuthClientRoundTripTime: %u\nradiusAuthClientAccessRequests: "
                 "%u\nradiusAuthClientAccessRetransmissions: %u\nradiusAuthClientAccessAccepts: "
                 "%u\nradiusAuthClientAccessRejects: %u\nradiusAuthClientAccessChallenges: "
                 "%u\nradiusAuthClientMalformedAccessResponses: %u\nradiusAuthClientBadAuthenticators: "
                 "%u\nradiusAuthClientPendingRequests: %u\nradiusAuthClientTimeouts: "
                 "%u\nradiusAuthClientUnknownTypes: %u\nradiusAuthClientPacketsDropped: %u\n",
                 index, s->host, s->service, s->round_trip_time, s->requests, s->retransmissions, s->accepts,
                 s->rejects, s->challenges, s->malformed_responses, s->bad_authenticators, s->pending_requests,
                 s->timeouts, s->unknown_types, s->packets_dropped);
  });
}

// Same layout as write_auth, but with one total of responses where that one splits answers by
// type.
void write_acct(radius_client_context *ctx, FILE *out) {
  std::fprintf(out, "radiusAccClientIdentifier: %s\nradiusAccClientInvalidServerAddresses: %u\n",
               ctx->nas_identifier != nullptr ? ctx->nas_identifier : "", ctx->invalid_acct_server_addresses);
  for_each_server_once(ctx, &radius_domain::acct_servers, [out](unsigned index, const radius_server *s) {
    std::fprintf(out,
                 "\nradiusAccServerIndex: %u\nradiusAccServerAddress: %s\nradiusAccClientServerPortNumber: "
                 "%s\nradiusAccClientRoundTripTime: %u\nradiusAccClientRequests: "
                 "%u\nradiusAccClientRetransmissions: %u\nradiusAccClientResponses: "
                 "%u\nradiusAccClientMalformedResponses: %u\nradiusAccClientBadAuthenticators: "
                 "%u\nradiusAccClientPendingRequests: %u\nradiusAccClientTimeouts: "
                 "%u\nradiusAccClientUnknownTypes: %u\nradiusAccClientPacketsDropped: %u\n",
                 index, s->host, s->service, s->round_trip_time, s->requests, s->retransmissions, s->responses,
                 s->malformed_responses, s->bad_authenticators, s->pending_requests, s->timeouts,
                 s->unknown_types, s->packets_dropped);
  });
}

}  // namespace

extern "C" {

// Returns 0 only for a verified answer. A null answer counts as malformed, and -1 comes back for
// it, for a failed check and for a missing context or current server.
DEVICE_EXPORT int radius_client_update_received_packet_stats(struct radius_send_ctx *s, struct radius_packet *answer) {
  if (s == nullptr || s->current == nullptr) return -1;
  radius_server *srv = s->current;
  if (answer == nullptr) {
    ++srv->malformed_responses;
    return -1;
  }
  // Verification needs the request packet as well as the secret. On failure the pending count and
  // the round trip time stay as they were.
  if (answer->verify_response(answer, srv->secret, srv->secret_len, s->packet) != 0) {
    ++srv->bad_authenticators;
    return -1;
  }
  // The guard keeps the count from wrapping below zero.
  if (srv->pending_requests > 0) --srv->pending_requests;
  ++srv->responses;
  timeval now;
  gettimeofday(&now, nullptr);
  // Holds the latest sample, not an average.
  srv->round_trip_time = hundredths_between(s->sent, now);
  count_type(srv, answer->header[0]);
  return 0;
}

DEVICE_EXPORT int radius_client_export_statistics(struct radius_client *c, FILE *auth, FILE *acct) {
  if (c == nullptr || c->ctx == nullptr) return -1;
  // A null stream just skips its half; with both null the call still returns 0.
  if (auth != nullptr) write_auth(c->ctx, auth);
  if (acct != nullptr) write_acct(c->ctx, acct);
  return 0;
}

}  // extern "C"
