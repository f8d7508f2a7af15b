// The server's tasks. Not yet carried out: a task is acknowledged in the
// log and leaves no result line.
#include "jobs.h"
#include "jotter.h"

int run_task(agent_context *ctx, job_record *job) {
  (void)ctx;
  log_message(2, "task '%s' (id %s) is not supported yet\n", job->type_name, job->id);
  return -1;
}
