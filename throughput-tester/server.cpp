// The server run.
#include "dovex.h"

void dovex_server_run() {
  dovex_pipe_set_init(&dovex_pipe_set);
  dovex_run_loop();
}
