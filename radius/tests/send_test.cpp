// Transport, failover and backup sending against UDP peers on loopback whose
// answers the test crafts. Timeouts are short where only counts matter and
// generous where the peer must answer first (also under an emulator).
#include <cstdlib>

#include "support.h"

// Runs a client on an event loop and lets local UDP peers play the servers. The Send fixture owns
// loop, client and domain; builder makes and signs the request packet, and result logs what the
// client reports into outcomes. While the loop runs, the step given to run_until drains the peers
// and sends the chosen answers. Tests then compare outcomes, datagrams and counters. Some tests
// near the end call ll_send directly, without going through a domain or server.
HARNESS_PROCESS_ROOT();

using radtest::answer;
using radtest::u8;
using radtest::UdpPeer;

#include <ostream>

namespace {

const std::string kSecret = "peer-secret";

// server is null when the request timed out on the servers it tried, and code is -1 when no answer
// packet came with the result.
struct Outcome {
  int outcome;
  radius_server *server;
  int code;
};

class Send;

// Its address is the user argument of a request and the key cancel_requests matches, so it must
// outlive the request. cancelled_inside stays at -1 unless the result callback cancels.
struct Req {
  Send *t;
  bool cancel_in_result = false;
  int cancelled_inside = -1;
};

class Send : public ::testing::Test {
 protected:
  void SetUp() override {
    radtest::link_urandom();
    loop = evloop_create(nullptr);
    c = radius_client_create(nullptr, "nas-t");
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->register_evloop(c, loop), 0);
    d = radius_domain_create("corp", 4, 0, nullptr, nullptr);
    c->add_domain(c, d, 1);
  }
  void TearDown() override {
    // The client goes before the loop, because its listeners are registered there. c is null here
    // after the test that destroys the client itself.
    radius_client_destroy(c);
    evloop_destroy(loop);
  }

  // The order of the calls is the order in which the domain lists the servers. retries counts
  // sends in total: 3 means one request and two retransmissions.
  radius_server *server(const std::string &port, int retries, unsigned timeout_ms, bool acct = false) {
    radius_server *s = radius_server_create("127.0.0.1", port.c_str(), u8(kSecret.c_str()), unsigned(kSecret.size()),
                                            retries, timeout_ms, nullptr, nullptr);
    if (acct) d->add_acct_server(d, s);
    else d->add_auth_server(d, s);
    return s;
  }

  static void builder(radius_client *cl, radius_domain *, radius_server *srv, radius_packet **slot, void *user) {
    auto *r = static_cast<Req *>(user);
    // The slot may still hold an earlier packet, which would leak if overwritten. The new one is
    // signed with the secret of srv, so it does not suit a server with another secret.
    radius_packet_destroy(*slot);
    *slot = cl->new_packet(cl, r->t->accounting ? 4 : 1);
    (*slot)->add_attribute(*slot, 1, "alice", 5);
    (*slot)->finish_request(*slot, srv->secret, srv->secret_len);
  }
  static void result(radius_client *cl, radius_packet **slot, radius_domain *, radius_server *srv, int outcome,
                     radius_packet *ans, void *user) {
    auto *r = static_cast<Req *>(user);
    r->t->outcomes.push_back({outcome, srv, ans != nullptr ? ans->header[0] : -1});
    // The callback releases the request packet and clears the slot, so that it is not freed a
    // second time; ans is read but not freed here.
    if (slot != nullptr) {
      radius_packet_destroy(*slot);
      *slot = nullptr;
    }
    if (r->cancel_in_result) r->cancelled_inside = cl->cancel_requests(cl, r);
  }

  int send_auth(Req *r, radius_server *preferred = nullptr) {
    return c->send_auth(c, nullptr, preferred, "alice", 5, result, builder, r);
  }
  int send_acct(Req *r) { return c->send_acct(c, nullptr, nullptr, "alice", 5, result, builder, r); }

  template <typename Step>
  bool run(size_t outcomes_wanted, Step step, int deadline_ms = 20000) {
    return radtest::run_until(
        loop, [&] { return outcomes.size() >= outcomes_wanted; }, step, deadline_ms);
  }
  bool run(size_t outcomes_wanted) {
    return run(outcomes_wanted, [] {});
  }
  // Runs until every listener is gone (cancelled ones end at their timeout).
  bool run_idle() {
    return radtest::run_until(loop, [&] { return list_empty(&c->ctx->listeners); }, [] {});
  }

  evloop *loop = nullptr;
  radius_client *c = nullptr;
  radius_domain *d = nullptr;
  // Read by builder, so it must be set before an accounting request is sent: true gives code 4,
  // false code 1.
  bool accounting = false;
  std::vector<Outcome> outcomes;
};

TEST_F(Send, FailoverStartsAtThePreferredServerAndTriesEachOnce) {
  UdpPeer p[3];
  radius_server *s[3];
  for (int i = 0; i < 3; ++i) s[i] = server(p[i].port(), 0, 300);  // retries 0 acts as 1
  Req r{this};
  ASSERT_EQ(send_auth(&r, s[1]), 0);
  std::vector<int> order;
  ASSERT_TRUE(run(1, [&] {
    for (int i = 0; i < 3; ++i) {
      // Peers are scanned by index, so the real order shows because the 300 ms timeout spreads the
      // sends over separate steps. From index 1 it wraps round to 0.
      for (size_t n = p[i].drain().size(); n > 0; --n) order.push_back(i);
    }
  }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 0}));
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].outcome, RADIUS_OUTCOME_TIMEOUT);
  EXPECT_EQ(outcomes[0].server, nullptr);
  for (radius_server *srv : s) {
    EXPECT_EQ(srv->requests, 1u);
    EXPECT_EQ(srv->timeouts, 1u);
    EXPECT_EQ(srv->retransmissions, 0u);
    EXPECT_EQ(srv->pending_requests, 0u);
  }
}

TEST_F(Send, PreferredServerOutsideTheDomainFallsBackToTheFirst) {
  UdpPeer p, q;
  server(p.port(), 1, 40);
  // No domain holds this server, so the client does not own it and the test destroys it at the
  // end.
  radius_server *stranger = radius_server_create("127.0.0.1", q.port().c_str(), u8("x"), 1, 1, 40, nullptr, nullptr);
  Req r{this};
  ASSERT_EQ(send_auth(&r, stranger), 0);
  size_t first = 0, other = 0;
  ASSERT_TRUE(run(1, [&] {
    first += p.drain().size();
    other += q.drain().size();
  }));
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(other, 0u);
  radius_server_destroy(stranger);
}

// Three sends of 30 ms per server end the request after about 2 * 3 * 30 = 180 ms. The first send
// counts as the request, the other two as retransmissions, and all three as timeouts.
TEST_F(Send, SilentServersAreRetriedThenTimedOut) {
  UdpPeer p[2];
  radius_server *s[2] = {server(p[0].port(), 3, 30), server(p[1].port(), 3, 30)};
  Req r{this};
  ASSERT_EQ(send_auth(&r), 0);
  std::vector<std::vector<uint8_t>> got[2];
  ASSERT_TRUE(run(1, [&] {
    for (int i = 0; i < 2; ++i) {
      for (auto &g : p[i].drain()) got[i].push_back(g);
    }
  }));
  EXPECT_EQ(outcomes[0].outcome, RADIUS_OUTCOME_TIMEOUT);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(got[i].size(), 3u);
    EXPECT_EQ(got[i][1], got[i][0]);  // the same packet again: identifier and authenticator
    EXPECT_EQ(s[i]->requests, 1u);
    EXPECT_EQ(s[i]->retransmissions, 2u);
    EXPECT_EQ(s[i]->timeouts, 3u);
    EXPECT_EQ(s[i]->pending_requests, 0u);
  }
}

TEST_F(Send, AcceptAfterTwoRetransmissionsIsCounted) {
  UdpPeer p;
  radius_server *s = server(p.port(), 3, 500);
  Req r{this};
  ASSERT_EQ(send_auth(&r), 0);
  int seen = 0;
  ASSERT_TRUE(run(1, [&] {
    for (auto &g : p.drain()) {
      // Two timeouts of 500 ms pass before this third copy arrives; its answer stops the third
      // from counting.
      if (++seen == 3) p.reply(answer(g, 2, kSecret));
    }
  }));
  EXPECT_EQ(outcomes[0].outcome, RADIUS_OUTCOME_ANSWER);
  EXPECT_EQ(outcomes[0].server, s);
  EXPECT_EQ(outcomes[0].code, 2);
  EXPECT_EQ(s->requests, 1u);
  EXPECT_EQ(s->retransmissions, 2u);
  EXPECT_EQ(s->timeouts, 2u);
  EXPECT_EQ(s->responses, 1u);
  EXPECT_EQ(s->accepts, 1u);
  EXPECT_EQ(s->pending_requests, 0u);
}

// What the peer sends back at once, in this order, for the first request.
enum Crafted { kValid, kReject, kOtherPort, kGarbage, kWrongAuthenticator, kUnsigned, kTwoSignatures, kUnknownCode };

struct CraftCase {
  const char *name;
  std::vector<Crafted> sent;
  int outcome;
  int code;
  uint32_t invalid_addresses, malformed, bad_authenticators, responses, unknown;
};
void PrintTo(const CraftCase &c, std::ostream *os) { *os << c.name; }

class CraftTable : public Send, public ::testing::WithParamInterface<CraftCase> {};

TEST_P(CraftTable, AnswersAreCheckedBeforeTheyEndARequest) {
  const CraftCase &k = GetParam();
  UdpPeer p;
  // There is one send, and a refused answer must leave it waiting. Rows without a usable answer
  // therefore end by the 1500 ms timeout, the others by the answer that passes.
  radius_server *s = server(p.port(), 1, 1500);
  Req r{this};
  ASSERT_EQ(send_auth(&r), 0);
  ASSERT_TRUE(run(1, [&] {
    for (auto &g : p.drain()) {
      for (Crafted what : k.sent) {
        std::vector<uint8_t> a;
        switch (what) {
          case kValid: a = answer(g, 2, kSecret); break;
          case kReject: a = answer(g, 3, kSecret); break;
          // This answer has already gone out from another port, so continue moves on to the next
          // entry. Leaving the switch instead would also send the empty a from the right port.
          case kOtherPort: p.reply_from_elsewhere(answer(g, 2, kSecret)); continue;
          case kGarbage: a = {1, 2, 3}; break;
          case kWrongAuthenticator: a = answer(g, 2, "not-the-secret"); break;
          case kUnsigned: a = answer(g, 2, kSecret, 0); break;
          case kTwoSignatures: a = answer(g, 2, kSecret, 2); break;
          case kUnknownCode: a = answer(g, 40, kSecret); break;
        }
        p.reply(a);
      }
    }
  }));
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].outcome, k.outcome);
  EXPECT_EQ(outcomes[0].code, k.code);
  EXPECT_EQ(c->ctx->invalid_auth_server_addresses, k.invalid_addresses);
  EXPECT_EQ(s->malformed_responses, k.malformed);
  EXPECT_EQ(s->bad_authenticators, k.bad_authenticators);
  EXPECT_EQ(s->responses, k.responses);
  EXPECT_EQ(s->unknown_types, k.unknown);
  EXPECT_EQ(s->rejects, k.code == 3 ? 1u : 0u);
}

// Outcome 1 is an answer and 0 a timeout. In EveryFaultThenValid the wrong authenticator and the
// unsigned accept both count as bad authenticators, giving 2, while the other port and the garbage
// count 1 each. UnknownCode passes the checks, so it ends the request as a response and is counted
// as unknown besides.
INSTANTIATE_TEST_SUITE_P(
    Answers, CraftTable,
    ::testing::Values(
        CraftCase{"Valid", {kValid}, 1, 2, 0, 0, 0, 1, 0}, CraftCase{"Reject", {kReject}, 1, 3, 0, 0, 0, 1, 0},
        CraftCase{"OtherPortOnly", {kOtherPort}, 0, -1, 1, 0, 0, 0, 0},
        CraftCase{"GarbageOnly", {kGarbage}, 0, -1, 0, 1, 0, 0, 0},
        CraftCase{"WrongAuthenticatorThenValid", {kWrongAuthenticator, kValid}, 1, 2, 0, 0, 1, 1, 0},
        CraftCase{"UnsignedAcceptThenValid", {kUnsigned, kValid}, 1, 2, 0, 0, 1, 1, 0},
        CraftCase{"TwoSignaturesOnly", {kTwoSignatures}, 0, -1, 0, 0, 1, 0, 0},
        CraftCase{"EveryFaultThenValid", {kOtherPort, kGarbage, kWrongAuthenticator, kUnsigned, kValid}, 1, 2, 1, 1, 2, 1, 0},
        CraftCase{"UnknownCode", {kUnknownCode}, 1, 40, 0, 0, 0, 1, 1}),
    [](const ::testing::TestParamInfo<CraftCase> &i) { return std::string(i.param.name); });

TEST_F(Send, BackupReportsTheFirstAnswerOnce) {
  accounting = true;
  // Mode 1 sends the request to the accounting servers side by side instead of one after another.
  d->accounting_mode = 1;
  UdpPeer p[3];
  radius_server *s[3];
  for (int i = 0; i < 3; ++i) s[i] = server(p[i].port(), 1, 2000, true);
  Req r{this};
  ASSERT_EQ(send_acct(&r), 0);
  // The first answer already reports the outcome, so the wait is for three answered peers and an
  // empty backup list. Stopping earlier could check the counters before the other answers are
  // handled.
  int answered = 0;
  ASSERT_TRUE(radtest::run_until(
      loop, [&] { return answered == 3 && list_empty(&c->ctx->backup); },
      [&] {
        for (auto &peer : p) {
          for (auto &g : peer.drain()) {
            peer.reply(answer(g, 5, kSecret, 0));
            ++answered;
          }
        }
      }));
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].outcome, RADIUS_OUTCOME_ANSWER);
  EXPECT_EQ(outcomes[0].code, 5);
  for (radius_server *srv : s) {
    EXPECT_EQ(srv->requests, 1u);
    EXPECT_EQ(srv->responses, 1u);
    EXPECT_EQ(srv->pending_requests, 0u);
  }
}

TEST_F(Send, BackupTimesOutOnlyWhenEveryServerDid) {
  accounting = true;
  d->accounting_mode = 1;
  UdpPeer p[2];
  // The share at 30 ms gives up first and must not end the request; the timeout sum of 2 below
  // shows that the report waited for the one at 90 ms.
  radius_server *s[2] = {server(p[0].port(), 1, 30, true), server(p[1].port(), 1, 90, true)};
  Req r{this};
  ASSERT_EQ(send_acct(&r), 0);
  ASSERT_TRUE(run(1));
  EXPECT_EQ(outcomes[0].outcome, RADIUS_OUTCOME_TIMEOUT);
  EXPECT_EQ(s[0]->timeouts + s[1]->timeouts, 2u);
  EXPECT_TRUE(list_empty(&c->ctx->backup));
}

TEST_F(Send, UnknownAccountingModeSendsNothing) {
  accounting = true;
  d->accounting_mode = 2;
  UdpPeer p;
  radius_server *s = server(p.port(), 1, 30, true);
  Req r{this};
  EXPECT_EQ(send_acct(&r), 0);
  EXPECT_EQ(s->requests, 0u);
  EXPECT_TRUE(list_empty(&c->ctx->listeners));
}

TEST_F(Send, BackupOfWhichNothingWentOutFails) {
  accounting = true;
  d->accounting_mode = 1;
  // The service name cannot be resolved, so neither share goes out. With nothing left that could
  // report later, the call itself has to fail.
  server("no-such-radius-service", 1, 30, true);
  server("no-such-radius-service", 1, 30, true);
  Req r{this};
  EXPECT_EQ(send_acct(&r), -1);
  EXPECT_TRUE(list_empty(&c->ctx->backup));
}

// send_auth has already returned when the second send fails, so the failure reaches the host
// through the callback, as a timeout.
TEST_F(Send, FailedSendToTheNextServerEndsTheRequestAtOnce) {
  UdpPeer p;
  radius_server *first = server(p.port(), 1, 30);
  radius_server *broken = server("no-such-radius-service", 1, 30);
  Req r{this};
  ASSERT_EQ(send_auth(&r), 0);
  ASSERT_TRUE(run(1));
  EXPECT_EQ(outcomes[0].outcome, RADIUS_OUTCOME_TIMEOUT);
  EXPECT_EQ(first->timeouts, 1u);
  EXPECT_EQ(broken->requests, 0u);
  EXPECT_TRUE(list_empty(&c->ctx->failover));
}

TEST_F(Send, CancelByUserReportsOncePerRequest) {
  UdpPeer p, q;
  server(p.port(), 1, 80);
  server(q.port(), 1, 80, true);
  Req r{this};
  ASSERT_EQ(send_auth(&r), 0);
  // Set after the first request, so that one keeps code 1 and the second is built with code 4 and
  // sent as a backup request.
  d->accounting_mode = 1;
  accounting = true;
  ASSERT_EQ(send_acct(&r), 0);
  EXPECT_EQ(c->cancel_requests(c, &r), 2);
  EXPECT_EQ(c->cancel_requests(c, &r), 0);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].outcome, RADIUS_OUTCOME_CANCELLED);
  EXPECT_EQ(outcomes[1].outcome, RADIUS_OUTCOME_CANCELLED);
  // A cancelled request keeps its listener until the 80 ms timeout, which must not add a third
  // outcome.
  ASSERT_TRUE(run_idle());
  EXPECT_EQ(outcomes.size(), 2u);
  // Cancelled requests wait for the next clean-up.
  EXPECT_EQ(radius_client_send_cleanup(c), 2);
  EXPECT_EQ(radius_client_send_cleanup(c), 0);
  EXPECT_TRUE(list_empty(&c->ctx->failover));
  EXPECT_TRUE(list_empty(&c->ctx->backup));
}

// A host that cancels from inside its result callback gets no second result
// (and the request packet is freed once: the sanitizer build checks that).
TEST_F(Send, CancelInsideTheResultIsNoSecondResult) {
  for (int mode : {0, 1}) {
    outcomes.clear();
    UdpPeer p, silent;
    bool acct = mode == 1;
    accounting = acct;
    d->accounting_mode = 1;
    server(p.port(), 1, 2000, acct);
    if (acct) server(silent.port(), 1, 60, true);  // a second share of the backup request
    Req r{this, true};
    ASSERT_EQ(acct ? send_acct(&r) : send_auth(&r), 0);
    bool answered = false;
    // An outcome alone is not enough to stop: in mode 1 the silent share lives on for 60 ms, and
    // its timeout is where a second result could come from.
    ASSERT_TRUE(radtest::run_until(
        loop, [&] { return !outcomes.empty() && list_empty(&c->ctx->listeners); },
        [&] {
          for (auto &g : p.drain()) {
            if (!answered) p.reply(answer(g, acct ? 5 : 2, kSecret, acct ? 0 : 1));
            answered = true;
          }
        }));
    ASSERT_EQ(outcomes.size(), 1u) << "mode " << mode;
    EXPECT_EQ(outcomes[0].outcome, RADIUS_OUTCOME_ANSWER);
    // 0 means the cancel ran and found nothing, as the request already counts as finished inside
    // its callback; -1 would mean it did not run.
    EXPECT_EQ(r.cancelled_inside, 0);
    radius_client_send_cleanup(c);
    EXPECT_TRUE(list_empty(&c->ctx->failover));
    EXPECT_TRUE(list_empty(&c->ctx->backup));
  }
}

struct LowLevel {
  std::vector<int> outcomes;
  std::vector<bool> had_packet;
  int refuse_first = 0;
};

// A nonzero return refuses an answer and keeps the listener, 0 lets it end. The call is logged
// before that choice, so refused answers show in outcomes too.
int ll_callback(radius_client *, int outcome, radius_packet *ans, void *arg) {
  auto *ll = static_cast<LowLevel *>(arg);
  ll->outcomes.push_back(outcome);
  ll->had_packet.push_back(ans != nullptr);
  if (outcome == RADIUS_OUTCOME_ANSWER && ll->refuse_first > 0) {
    --ll->refuse_first;
    return 1;
  }
  return 0;
}

// SOCK_DGRAM keeps getaddrinfo from returning an entry per socket type. The caller releases the
// list with freeaddrinfo.
addrinfo *resolve(const std::string &port) {
  addrinfo hints{}, *ai = nullptr;
  hints.ai_socktype = SOCK_DGRAM;
  EXPECT_EQ(getaddrinfo("127.0.0.1", port.c_str(), &hints, &ai), 0);
  return ai;
}

TEST_F(Send, RefusedAnswerKeepsTheListenerForTheNext) {
  UdpPeer p;
  addrinfo *dst = resolve(p.port());
  radtest::PacketOwner req(c->new_packet(c, 1));
  req->finish_request(req.get(), u8("k"), 1);
  LowLevel ll;
  // The one refusal is used up by the garbage, which arrives as an answer with a null packet; the
  // proper answer is then accepted.
  ll.refuse_first = 1;
  ASSERT_GT(c->ll_send(c, dst, req.get(), ll_callback, &ll, 2000), 0);
  ASSERT_TRUE(radtest::run_until(
      loop, [&] { return ll.outcomes.size() == 2; },
      [&] {
        for (auto &g : p.drain()) {
          p.reply({0xde, 0xad});  // no packet: offered without one
          p.reply(answer(g, 2, "k"));
        }
      }));
  EXPECT_EQ(ll.outcomes, (std::vector<int>{1, 1}));
  EXPECT_EQ(ll.had_packet, (std::vector<bool>{false, true}));
  EXPECT_TRUE(list_empty(&c->ctx->listeners));
  freeaddrinfo(dst);
}

TEST_F(Send, CancellingTwiceCountsOnce) {
  UdpPeer p;
  addrinfo *dst = resolve(p.port());
  radtest::PacketOwner req(c->new_packet(c, 1));
  req->finish_request(req.get(), u8("k"), 1);
  LowLevel ll;
  ASSERT_GT(c->ll_send(c, dst, req.get(), ll_callback, &ll, 50), 0);
  // The cancel runs the callback with outcome 2. The entry stays until its timeout but is not
  // matched again, so the next two calls return 0.
  EXPECT_EQ(radius_client_ll_cancel_request(c, req.get(), ll_callback, &ll), 1);
  EXPECT_EQ(radius_client_ll_cancel_request(c, req.get(), ll_callback, &ll), 0);
  EXPECT_EQ(radius_client_ll_cancel_all_requests(c, &ll), 0);
  ASSERT_TRUE(run_idle());
  EXPECT_EQ(ll.outcomes, std::vector<int>{2});
  EXPECT_EQ(radius_client_ll_cancel_all_requests(nullptr, &ll), -1);
  freeaddrinfo(dst);
}

TEST_F(Send, NoLoopNoSocket) {
  radius_client *lonely = radius_client_create(nullptr, nullptr);
  UdpPeer p;
  addrinfo *dst = resolve(p.port());
  radtest::PacketOwner req(lonely->new_packet(lonely, 1));
  LowLevel ll;
  // Without a loop nothing could wait for the answer, so the send is refused before a datagram
  // leaves; the empty peer confirms it.
  EXPECT_EQ(lonely->ll_send(lonely, dst, req.get(), ll_callback, &ll, 50), -1);
  EXPECT_TRUE(list_empty(&lonely->ctx->listeners));
  EXPECT_TRUE(p.drain().empty());
  EXPECT_EQ(lonely->register_evloop(lonely, nullptr), -1);
  radius_client_destroy(lonely);
  freeaddrinfo(dst);
}

// A client destroyed with requests outstanding leaves nothing on the loop
// that could call into it later.
TEST_F(Send, DestroyingTheClientTakesItsRequestsOffTheLoop) {
  UdpPeer p;
  server(p.port(), 3, 20);
  Req r{this};
  ASSERT_EQ(send_auth(&r), 0);
  radius_client_destroy(c);
  // Keeps TearDown from destroying the same client a second time.
  c = nullptr;
  int ticks = 0;
  // Twenty more turns give a leftover 20 ms timeout the chance to fire. The host gets no result
  // for the dropped request either.
  EXPECT_TRUE(radtest::run_until(loop, [&] { return ticks >= 20; }, [&] { ++ticks; }));
  EXPECT_TRUE(outcomes.empty());
}

TEST_F(Send, DomainWithoutServersOrNoDomainFails) {
  Req r{this};
  EXPECT_EQ(send_auth(&r), -1);
  EXPECT_EQ(send_acct(&r), -1);
  radius_client *empty = radius_client_create(nullptr, nullptr);
  // This client has no domain at all, whereas the calls above find one without servers.
  EXPECT_EQ(empty->send_auth(empty, nullptr, nullptr, "a", 1, result, builder, &r), -1);
  radius_client_destroy(empty);
}

}  // namespace
