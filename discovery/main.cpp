// beacond [-f] [-r] [-v]: the discovery responder.
//   -f  stay in the foreground
//   -r  reset mode: wait about 3 seconds for the reset frame instead
//   -v  debug lines
#include "beacond.h"

#include "platform/paths.h"

#include <cstdlib>
#include <syslog.h>
#include <unistd.h>

int main(int argc, char **argv) {
  responder_context ctx{};
  if (responder_init(&ctx, argc, argv) != 0) return 255;
  int rc = run_loop(&ctx);
  if (ctx.netlink_socket >= 0) ::close(ctx.netlink_socket);
  for (int i = 0; i < ctx.socket_count; ++i) ::close(ctx.sockets[i]);
  std::free(ctx.sockets);
  ::unlink(platform::path(kPidFile).c_str());
  closelog();
  return rc;
}
