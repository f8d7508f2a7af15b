// portald: answers hotspot clients' web requests on every NAS interface with
// a redirect to the login portal (plain HTTP and TLS on one port), and
// relays requests for the walled garden. Options, start-up, the loop and
// shutdown; the rest lives beside this file by concern.
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "jotter.h"
#include "platform/paths.h"
#include "portald.h"

extern char **environ;

namespace {

void on_exit_signal(evloop *loop, int signo, void *, void *) {
  log_message(3, "%s Got exit signal [%d]\n", PORTALD_TAG, signo);
  loop->stop(loop);
}

void on_ignored_signal(evloop *, int, void *, void *) {}

void usage(const char *argv0) {
  std::fprintf(stderr,
               "Usage: %s [options]\nOptions:\n  -h\t\t print usage instructions and quit\n  -d\t\t become a "
               "daemon\n  -v\t\t be verbose - print diagnostic messages\n",
               argv0);
}

}  // namespace

int main(int argc, char **argv) {
  g.argv = argv;
  g.envp = environ;
  list_init(&g.nas_list);
  list_init(&g.relays);
  // The program file itself, for the restart: argv[0] may be a bare name or
  // a relative path that no longer leads to it.
  char exe[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) g.self_exe.assign(exe, static_cast<size_t>(n));

  set_level(3);
  bool detach = false;
  int opt;
  while ((opt = getopt(argc, argv, "hdv")) != -1) {
    switch (opt) {
      case 'd':
        detach = true;
        break;
      case 'v':
        set_level(4);
        break;
      default:
        usage(argv[0]);
        return 255;
    }
  }
  log_message(3, "%s Redirect Server started\n", PORTALD_TAG);
  g.ssl_ctx = ssl_init();
  evloop *loop = evloop_create(g.ssl_ctx);
  if (loop == nullptr) {
    log_message(1, "%s Can not create event loop\n", PORTALD_TAG);
    SSL_CTX_free(g.ssl_ctx);
    return 253;
  }
  if (detach && daemon(0, 0) != 0) log_message_errno(1, "%s daemon\n", PORTALD_TAG);

  bool have_nas = false;
  for (int elapsed = 0;;) {
    if (discover_nas_entries(loop) > 0) {
      have_nas = true;
      break;
    }
    elapsed += 2 - static_cast<int>(sleep(2));
    if (elapsed > 20) {
      log_message(3, "%s Could not read any NAS with UAM enabled info within %d seconds\n", PORTALD_TAG, elapsed);
      break;
    }
  }
  if (have_nas) {
    for (int signo : {SIGQUIT, SIGTERM, SIGINT}) loop->add_signal(loop, signo, on_exit_signal, nullptr);
    loop->add_signal(loop, SIGPIPE, on_ignored_signal, nullptr);
    g.conntrack = std::fopen(platform::path("/proc/net/ip_conntrack").c_str(), "re");
    if (g.conntrack != nullptr) loop->run(loop);
  }

  log_message(3, "%s Redirect/UAM Server exit\n", PORTALD_TAG);
  if (g.conntrack != nullptr) std::fclose(g.conntrack);
  free_relays(loop);
  free_nas_entries(loop);
  SSL_CTX_free(g.ssl_ctx);
  evloop_destroy(loop);
  return 0;
}
