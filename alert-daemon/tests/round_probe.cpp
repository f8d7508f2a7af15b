// A device program built from the alert core that runs real rounds: the
// ten-second wait on a listen socket, gathering from the radio, the Ethernet
// link and the local SNMP agent, evaluation and dispatch to recording ways.
//
//   klaxd_round_probe <journal> <rounds> <refusals> <alert>...
//   alert: <kind name or "oid">,<op>,<threshold>,<sources>[,<oid>]
//
// Before round r it waits (at most two minutes) for the file <journal>.go<r>,
// so the test can change the world between rounds; after the round it appends
// "round r" to the journal. The agent way refuses its first <refusals> tries.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "alert.h"
#include "helm_msgsock.h"
#include "jotter.h"

namespace {

std::string g_journal;
int g_refusals = 0;
int g_round = 0;

void note(const char *way, const trigger_record *t) {
  FILE *f = std::fopen(g_journal.c_str(), "a");
  if (f == nullptr) return;
  std::fprintf(f, "%d %s kind=%d id=%d status=%d value=%lld peermac=%s ifname=%s\n", g_round, way, t->kind, t->id,
               t->status, static_cast<long long>(t->value), t->peermac, t->ifname);
  std::fclose(f);
}

int agent(alert_context *, const trigger_record *t) {
  if (g_refusals > 0) {
    --g_refusals;
    note("agent-refused", t);
    return -1;
  }
  note("agent", t);
  return 0;
}
void trap(alert_context *, const trigger_record *t) { note("trap", t); }
void mail(alert_context *, const trigger_record *t) { note("mail", t); }

bool add(alert_context *ctx, const char *spec) {
  char kind[32] = {}, oid[128] = {};
  int op = 0, sources = 0;
  long long threshold = 0;
  int n = std::sscanf(spec, "%31[^,],%d,%lld,%d,%127s", kind, &op, &threshold, &sources, oid);
  if (n < 4) return false;
  alert_record *a = alert_create();
  if (a == nullptr) return false;
  a->kind = kind_from_name(kind);
  a->op = op;
  a->threshold = threshold;
  a->sources = sources;
  a->id_extern = 100 + a->kind;
  alert_set_text(&a->name, a->kind != KIND_OID ? kind : nullptr);
  if (n == 5) alert_set_text(&a->oid, oid);
  list_add_tail(&a->link, &ctx->alerts);
  return true;
}

bool wait_for(const std::string &path) {
  for (int i = 0; i < 1200; ++i) {
    if (access(path.c_str(), F_OK) == 0) return true;
    usleep(100000);
  }
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s journal rounds refusals alert...\n", argv[0]);
    return 2;
  }
  g_journal = argv[1];
  int rounds = std::atoi(argv[2]);
  g_refusals = std::atoi(argv[3]);
  set_level(4);
  alert_context ctx;
  ctx.ways = {agent, trap, mail, nullptr};
  ctx.subscribed = 1;
  ctx.mail_mask = 1;
  ctx.trap_mask = 1;
  ctx.read_community = strdup("watch");
  for (int i = 4; i < argc; ++i)
    if (!add(&ctx, argv[i])) {
      std::fprintf(stderr, "bad alert %s\n", argv[i]);
      return 2;
    }
  ctx.listen_fd = socket_input_init("/tmp/.tavo_listen_alarm");
  connect_snmp_server(&ctx);
  take_snapshot(&ctx);
  for (g_round = 1; g_round <= rounds; ++g_round) {
    if (!wait_for(g_journal + ".go" + std::to_string(g_round))) return 3;
    do {
      wait_listen_socket(&ctx);
    } while (run_round_work(&ctx) != 0);
    FILE *f = std::fopen(g_journal.c_str(), "a");
    if (f != nullptr) {
      std::fprintf(f, "round %d\n", g_round);
      std::fclose(f);
    }
  }
  socket_input_shutdown(ctx.listen_fd, "/tmp/.tavo_listen_alarm");
  release_snmp(&ctx);
  free_alerts(&ctx);
  free_triggers(&ctx);
  std::free(ctx.read_community);
  return 0;
}
