// The client run.
#include "dovex.h"

void dovex_client_run() {
  dovex_pipe_set_init(&dovex_pipe_set);
  dovex_run_loop();
}
