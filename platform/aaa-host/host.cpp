// aaa-host: the AAA daemon's part towards the RADIUS client library, for
// tests and benchmarks. It loads libradwire from the staged root, hands it
// its event loop and the crypto primitives (crypto.cpp), runs a script of
// requests and prints each outcome and, at the end, the statistics.
//
//   aaa-host [-v] SCRIPT
//
// Script lines (blank lines and lines starting with # are skipped):
//   nas IDENTIFIER                  NAS identifier of the client (first line)
//   server NAME HOST PORT SECRET RETRIES TIMEOUT_MS
//   domain NAME MODE [default]      MODE 0 failover, 1 backup accounting
//   auth DOMAIN SERVER | acct DOMAIN SERVER
//   pap|chap|mschap1|mschap2 USER PASSWORD [COUNT [IN_FLIGHT]]
//   start|stop USER SESSION         accounting start or stop
//   stats                           print the statistics after the run
//   challenges                      print two MS-CHAP challenges (hex) at once
// Each outcome is printed as
//   result N KIND USER outcome O code C server HOST:PORT [mppe SEND RECV [derived]]
// (an MS-CHAP v2 accept: the decrypted key lengths, and "derived" when the
// keys are those of RFC 3079 for the password and NT response sent).
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/sha.h>

#include "jotter.h"
#include "radwire_imports.h"
#include "platform/paths.h"
#include "radwire.h"
#include "whirl.h"

namespace {

// Library entry points, looked up by name at run time. decltype takes their types from the
// library's header, so the calls are still checked by the compiler. main fills every field before
// using any.
struct Api {
  decltype(&radius_client_create) client_create;
  decltype(&radius_client_destroy) client_destroy;
  decltype(&radius_domain_create) domain_create;
  decltype(&radius_server_create) server_create;
  decltype(&radius_packet_destroy) packet_destroy;
};
Api api;

// One request line of the script. in_flight is how many requests main starts at once; each
// finished one starts the next until started reaches count.
struct Job {
  std::string kind, user, password, session;
  long count = 1, in_flight = 1;
  long started = 0, done = 0;
};

// The user pointer of one send call. start_next allocates it, and either result or a refused start
// deletes it. The Job is owned by main and outlives it.
struct Request {
  Job *job;
  long number;
};

evloop *g_loop = nullptr;
radius_client *g_client = nullptr;
// Requests started but not yet finished. The loop is stopped when result brings this to 0, and
// main's exit code depends on it.
long g_outstanding = 0;
long g_counter = 0;

template <typename T>
bool load(void *lib, const char *name, T &out) {
  out = reinterpret_cast<T>(dlsym(lib, name));
  if (out == nullptr) std::fprintf(stderr, "aaa-host: %s missing from the library\n", name);
  return out != nullptr;
}

// Builds the request packet for the server being tried. Password hiding and the final request step
// use that server's secret, so a packet built for another server is destroyed and built anew. On
// failure the slot is left null, so no half-built packet remains in it.
void builder(radius_client *c, radius_domain *, radius_server *server, radius_packet **slot, void *user) {
  auto *req = static_cast<Request *>(user);
  Job *job = req->job;
  if (*slot != nullptr) api.packet_destroy(*slot);  // built for the previous server
  bool accounting = job->kind == "start" || job->kind == "stop";
  radius_packet *p = c->new_packet(c, accounting ? RADIUS_ACCOUNTING_REQUEST : RADIUS_ACCESS_REQUEST);
  *slot = p;
  if (p == nullptr) return;
  // Each later step runs only while ok is true, so the first failure skips the rest.
  bool ok = p->add_attribute(p, RADIUS_ATTR_USER_NAME, job->user.data(), static_cast<unsigned>(job->user.size())) == 0;
  ok = ok && p->add_attribute(p, 32, "aaa-host", 8) == 0;  // NAS-Identifier
  if (accounting) {
    ok = ok && p->add_uint32(p, 40, job->kind == "start" ? 1 : 2) == 0;  // Acct-Status-Type
    ok = ok && p->add_attribute(p, 44, job->session.data(), static_cast<unsigned>(job->session.size())) == 0;
  } else {
    int method = job->kind == "chap" ? RADIUS_AUTH_CHAP
                 : job->kind == "mschap1" ? RADIUS_AUTH_MSCHAP1
                 : job->kind == "mschap2" ? RADIUS_AUTH_MSCHAP2
                                          : RADIUS_AUTH_PAP;
    ok = ok && p->add_password(p, method, job->password.data(), static_cast<unsigned>(job->password.size()),
                               server->secret, server->secret_len) == 0;
  }
  ok = ok && p->finish_request(p, server->secret, server->secret_len) == 0;
  if (!ok) {
    api.packet_destroy(p);
    *slot = nullptr;
  }
}

void start_next(Job *job);

// The MPPE keys a server derives for an MS-CHAP v2 login (RFC 3079 3.3 and
// 3.4): send and receive key of the server's side.
void expected_mppe_keys(const std::string &password, const uint8_t nt_response[24], uint8_t send[16],
                        uint8_t recv[16]) {
  static const char kMagic1[] = "This is the MPPE Master Key";
  static const char kMagic2[] =
      "On the client side, this is the send key; on the server side, it is the receive key.";
  static const char kMagic3[] =
      "On the client side, this is the receive key; on the server side, it is the send key.";
  // Widens each password byte to a 16-bit little-endian unit with a zero high byte: "ab" becomes
  // 61 00 62 00. This equals UTF-16 only for ASCII and Latin-1 passwords. At most 256 bytes fit
  // the 512-byte buffer.
  uint8_t unicode[512] = {}, hash[16], hash_hash[16];
  size_t n = password.size() > 256 ? 256 : password.size();
  for (size_t i = 0; i < n; ++i) unicode[2 * i] = static_cast<uint8_t>(password[i]);
  md4_calc(hash, unicode, static_cast<unsigned>(2 * n));
  md4_calc(hash_hash, hash, 16);
  uint8_t digest[20], master[16];
  SHA_CTX sha;
  SHA1_Init(&sha);
  SHA1_Update(&sha, hash_hash, 16);
  SHA1_Update(&sha, nt_response, 24);
  // The terminating NUL is not part of the hashed text.
  SHA1_Update(&sha, kMagic1, sizeof kMagic1 - 1);
  SHA1_Final(digest, &sha);
  // SHA-1 yields 20 bytes, of which the key takes the first 16.
  std::memcpy(master, digest, 16);
  uint8_t pad1[40], pad2[40];
  std::memset(pad1, 0, sizeof pad1);
  std::memset(pad2, 0xf2, sizeof pad2);
  // The first round gives the server's send key, which the client receives with, hence kMagic3;
  // the second gives the receive key from kMagic2.
  for (int k = 0; k < 2; ++k) {
    const char *magic = k == 0 ? kMagic3 : kMagic2;
    SHA1_Init(&sha);
    SHA1_Update(&sha, master, 16);
    SHA1_Update(&sha, pad1, sizeof pad1);
    // Both strings are 84 characters long without their NUL.
    SHA1_Update(&sha, magic, 84);
    SHA1_Update(&sha, pad2, sizeof pad2);
    SHA1_Final(digest, &sha);
    std::memcpy(k == 0 ? send : recv, digest, 16);
  }
}

struct NtResponse {
  const uint8_t *value = nullptr;
};

// Called for each Microsoft attribute of the request. Length 52 is 2 bytes of type and length plus
// a 50-byte value: identifier 1, flags 1, peer challenge 16, reserved 8, NT response 24. The
// response thus starts at 2 + 26. The pointer refers into the packet and is valid only while that
// lives.
void find_nt_response(uint8_t *sub, void *arg) {
  if (sub[0] == RADIUS_MS_CHAP2_RESPONSE && sub[1] == 52) static_cast<NtResponse *>(arg)->value = sub + 2 + 26;
}

// Completion callback of one request. It builds the outcome line, checks the keys of an MS-CHAP v2
// accept while the request packet still exists, then frees packet and Request and keeps the job
// going.
void result(radius_client *, radius_packet **slot, radius_domain *, radius_server *server, int outcome,
            radius_packet *answer, void *user) {
  auto *req = static_cast<Request *>(user);
  Job *job = req->job;
  std::string line = "result " + std::to_string(req->number) + " " + job->kind + " " + job->user + " outcome " +
                     std::to_string(outcome) + " code " + std::to_string(answer != nullptr ? answer->header[0] : 0) +
                     " server " + (server != nullptr ? std::string(server->host) + ":" + server->service : "-");
  if (answer != nullptr && server != nullptr && slot != nullptr && *slot != nullptr && job->kind == "mschap2" &&
      answer->header[0] == RADIUS_ACCESS_ACCEPT) {
    // The secret is passed on without a length, and decrypt_mppe_key measures it with strlen, so a
    // NUL-terminated copy is made.
    std::string secret(reinterpret_cast<const char *>(server->secret), server->secret_len);
    uint8_t *send = nullptr, *recv = nullptr;
    uint8_t send_len = 0, recv_len = 0;
    // The request authenticator follows the code, identifier and two length bytes, so it starts at
    // offset 4 of the header.
    int rc = answer->get_mppe_keys(answer, reinterpret_cast<const uint8_t *>(secret.c_str()), (*slot)->header + 4,
                                   nullptr, &send, &send_len, &recv, &recv_len);
    line += " mppe " + (rc == 0 ? std::to_string(send_len) + " " + std::to_string(recv_len) : "error " + std::to_string(rc));
    NtResponse nt;
    (*slot)->foreach_vendor_attribute(*slot, RADIUS_VENDOR_MICROSOFT, find_nt_response, &nt);
    if (rc == 0 && nt.value != nullptr && send_len == 16 && recv_len == 16) {
      uint8_t want_send[16], want_recv[16];
      expected_mppe_keys(job->password, nt.value, want_send, want_recv);
      bool same = std::memcmp(send, want_send, 16) == 0 && std::memcmp(recv, want_recv, 16) == 0;
      line += same ? " derived" : " not-derived";
    }
    // The keys come from malloc in decrypt_mppe_key; a key that was not set is null, which free
    // accepts.
    std::free(send);
    std::free(recv);
  }
  // Repeated requests print no line each, which keeps load runs quiet.
  if (job->count == 1) std::printf("%s\n", line.c_str());
  if (slot != nullptr && *slot != nullptr) {
    api.packet_destroy(*slot);
    *slot = nullptr;
  }
  delete req;
  ++job->done;
  --g_outstanding;
  // The next request must start before the test for 0, or the loop would stop between two
  // requests. With count 3 and two in flight, the first result takes the counter from 2 to 1 and
  // back to 2; the last one leaves 0 and stops the loop.
  start_next(job);
  if (g_outstanding == 0) g_loop->stop(g_loop);
}

// Starts one more request of the job, or does nothing once count is reached. The counters go up
// before the send call and are corrected if it refuses the request, as no result is then expected.
void start_next(Job *job) {
  if (job->started >= job->count) return;
  auto *req = new Request{job, ++g_counter};
  ++job->started;
  ++g_outstanding;
  bool accounting = job->kind == "start" || job->kind == "stop";
  int rc = accounting ? g_client->send_acct(g_client, nullptr, nullptr, job->user.data(),
                                            static_cast<unsigned>(job->user.size()), result, builder, req)
                      : g_client->send_auth(g_client, nullptr, nullptr, job->user.data(),
                                            static_cast<unsigned>(job->user.size()), result, builder, req);
  if (rc != 0) {
    std::printf("result %ld %s %s failed to start\n", req->number, job->kind.c_str(), job->user.c_str());
    delete req;
    ++job->done;
    --g_outstanding;
  }
}

// Deadline handler: it leaves g_outstanding above 0, which makes main return 3.
void give_up(evloop *loop, void *, void *) {
  std::fprintf(stderr, "aaa-host: requests still outstanding at the deadline\n");
  loop->stop(loop);
}

}  // namespace

int main(int argc, char **argv) {
  int argi = 1;
  set_level(3);
  if (argi < argc && std::strcmp(argv[argi], "-v") == 0) {
    set_level(4);
    ++argi;
  }
  if (argi + 1 != argc) {
    std::fprintf(stderr, "usage: %s [-v] SCRIPT\n", argv[0]);
    return 2;
  }
  std::ifstream script(argv[argi]);
  if (!script) {
    std::fprintf(stderr, "aaa-host: cannot read %s\n", argv[argi]);
    return 1;
  }
  std::string library = platform::path("/usr/lib/libradwire.so.1");
  // RTLD_NOW resolves the library's function references here, so a missing one fails at load and
  // not in the middle of a run.
  void *lib = dlopen(library.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "aaa-host: %s\n", dlerror());
    return 1;
  }
  if (!load(lib, "radius_client_create", api.client_create) || !load(lib, "radius_client_destroy", api.client_destroy) ||
      !load(lib, "radius_domain_create", api.domain_create) || !load(lib, "radius_server_create", api.server_create) ||
      !load(lib, "radius_packet_destroy", api.packet_destroy)) {
    return 1;
  }

  std::vector<std::vector<std::string>> lines;
  std::string text;
  std::string nas = "aaa-host";
  // The script is read completely before anything is created, because the client needs the NAS
  // identifier at creation. Words are split at white space, so names and passwords cannot contain
  // any.
  while (std::getline(script, text)) {
    std::istringstream words(text);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.empty() || w[0][0] == '#') continue;
    if (w[0] == "nas" && w.size() == 2) nas = w[1];
    else lines.push_back(w);
  }

  g_loop = evloop_create(nullptr);
  g_client = api.client_create(nullptr, nas.c_str());
  if (g_loop == nullptr || g_client == nullptr) {
    std::fprintf(stderr, "aaa-host: cannot create the loop or the client\n");
    return 1;
  }
  // The loop is registered before any domain or request is added.
  g_client->register_evloop(g_client, g_loop);

  std::map<std::string, radius_server *> servers;
  std::map<std::string, radius_domain *> domains;
  // Servers already put in a list, whether for authentication or accounting, across all domains.
  std::set<std::string> placed;
  std::vector<std::unique_ptr<Job>> jobs;
  bool stats = false;
  // Lines are handled in script order: an auth or acct line must follow the server and domain it
  // names, or it falls through to the bad line error. Requests are only collected here and start
  // after the last line.
  for (const auto &w : lines) {
    if (w[0] == "server" && w.size() == 7) {
      servers[w[1]] = api.server_create(w[2].c_str(), w[3].c_str(), reinterpret_cast<const uint8_t *>(w[4].data()),
                                        static_cast<unsigned>(w[4].size()), std::atoi(w[5].c_str()),
                                        static_cast<unsigned>(std::atol(w[6].c_str())), nullptr, nullptr);
    } else if (w[0] == "domain" && (w.size() == 3 || w.size() == 4)) {
      radius_domain *d = api.domain_create(w[1].c_str(), static_cast<unsigned>(w[1].size()), std::atoi(w[2].c_str()),
                                           nullptr, nullptr);
      domains[w[1]] = d;
      g_client->add_domain(g_client, d, w.size() == 4 && w[3] == "default");
    } else if ((w[0] == "auth" || w[0] == "acct") && w.size() == 3 && domains.count(w[1]) && servers.count(w[2])) {
      radius_domain *d = domains[w[1]];
      if (!placed.insert(w[2]).second) {
        std::fprintf(stderr, "aaa-host: server %s is already in a list (a server sits in one list)\n", w[2].c_str());
        return 1;
      }
      if (w[0] == "auth") d->add_auth_server(d, servers[w[2]]);
      else d->add_acct_server(d, servers[w[2]]);
    } else if ((w[0] == "pap" || w[0] == "chap" || w[0] == "mschap1" || w[0] == "mschap2") && w.size() >= 3) {
      auto job = std::make_unique<Job>();
      job->kind = w[0];
      job->user = w[1];
      job->password = w[2];
      // atol gives 0 for text that is not a number, and a count of 0 starts no request.
      if (w.size() >= 4) job->count = std::atol(w[3].c_str());
      if (w.size() >= 5) job->in_flight = std::atol(w[4].c_str());
      jobs.push_back(std::move(job));
    } else if ((w[0] == "start" || w[0] == "stop") && w.size() == 3) {
      auto job = std::make_unique<Job>();
      job->kind = w[0];
      job->user = w[1];
      job->session = w[2];
      jobs.push_back(std::move(job));
    } else if (w[0] == "stats") {
      stats = true;
    } else if (w[0] == "challenges") {
      // Looked up only here, so a library without this function still runs scripts that do not ask
      // for challenges.
      decltype(&do_mschap1) mschap1 = nullptr;
      if (!load(lib, "do_mschap1", mschap1)) return 1;
      for (int i = 0; i < 2; ++i) {
        uint8_t challenge[8], response[50];
        mschap1(challenge, response, 0, "x", 1);
        std::printf("challenge ");
        for (uint8_t b : challenge) std::printf("%02x", b);
        std::printf("\n");
      }
    } else {
      std::fprintf(stderr, "aaa-host: bad script line starting '%s'\n", w[0].c_str());
      return 1;
    }
  }

  auto begin = std::chrono::steady_clock::now();
  long total = 0;
  // All jobs run side by side. start_next ignores calls beyond count, so a count of 2 with 5 in
  // flight starts just 2.
  for (auto &job : jobs) {
    total += job->count;
    for (long i = 0; i < job->in_flight; ++i) start_next(job.get());
  }
  if (g_outstanding > 0) {
    // Limits the whole run to 120000 ms, two minutes, so an unanswered request cannot hang it.
    g_loop->add_timeout(g_loop, 120000, give_up, nullptr);
    g_loop->run(g_loop);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::printf("done %ld requests in %.3f s\n", total, seconds);
  if (stats) {
    std::fflush(stdout);
    g_client->export_statistics(g_client, stdout, stdout);
  }
  std::fflush(stdout);
  // The timer is removed while the loop still exists, and the client goes before the loop it was
  // registered with.
  g_loop->del_timeout(g_loop, give_up, nullptr);
  api.client_destroy(g_client);
  evloop_destroy(g_loop);
  return g_outstanding == 0 ? 0 : 3;
}
