/*
 * Holds the queue of the server's tasks and runs them one at a time from the head. A job belongs
 * to the list until run_next_job unlinks it, passes it to run_task and frees it; jobs_clear frees
 * whatever is still queued at shutdown. task_type_from_name sets the numeric type from the task's
 * text through a fixed table. Result lines are appended to a file of limited size.
 */
#include "jobs.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "helm_xml.h"
#include "jotter.h"
#include "platform/paths.h"

namespace {

struct task_type {
  const char *name;
  int code;
};

const task_type kTaskTypes[] = {
    {"config-upload", TASK_CONFIG_UPLOAD},         {"config-download", TASK_CONFIG_DOWNLOAD},
    {"firmware-upgrade", TASK_FIRMWARE_UPGRADE},   {"firmware-download", TASK_FIRMWARE_DOWNLOAD},
    {"reboot", TASK_REBOOT},                       {"troubleshoot-upload", TASK_TROUBLESHOOT_UPLOAD},
};

std::string escaped(const char *text) {
  char *e = escape_xml(text, nullptr);
  std::string out = e != nullptr ? e : "";
  std::free(e);
  return out;
}

}  // namespace

job_record *job_alloc(void) {
  auto *job = static_cast<job_record *>(std::calloc(1, sizeof(job_record)));
  if (job != nullptr) list_init(&job->link);
  return job;
}

void job_free(job_record *job) {
  if (job == nullptr) return;
  std::free(job->id);
  std::free(job->type_name);
  std::free(job->data);
  std::free(job->result);
  std::free(job);
}

// Zero means equal, as with strcmp. A null argument is unequal to everything, another null
// included.
int str_equal(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) return 1;
  size_t la = std::strlen(a), lb = std::strlen(b);
  return la == lb && std::memcmp(a, b, la) == 0 ? 0 : 1;
}

// A job without an id fails even if its type is known, and its type stays TASK_NONE.
int task_type_from_name(job_record *job) {
  job->type = TASK_NONE;
  if (job->type_name == nullptr || job->id == nullptr) return -1;
  for (const task_type &t : kTaskTypes)
    if (str_equal(job->type_name, t.name) == 0) job->type = t.code;
  if (job->type == TASK_NONE) {
    log_message(4, "#### unknown content type'%s'.\n", job->type_name);
    return -1;
  }
  return 0;
}

// Returns -1 just for an empty queue. The result of run_task is not passed on: a failed task also
// returns 0, and agent_turn then sends a heartbeat at once.
int run_next_job(agent_context *ctx) {
  if (list_empty(&ctx->jobs)) return -1;
  auto *job = list_entry(ctx->jobs.next, job_record, link);
  list_del_init(&job->link);
  // The data of a config-download is a whole configuration, passwords and
  // keys included: its length is logged, never its text.
  log_message(4, "Got task: task_id: %s data_in %zu bytes\r\n", job->id, job->data_length);
  run_task(ctx, job);
  job_free(job);
  return 0;
}

void jobs_clear(agent_context *ctx) {
  if (ctx->jobs.next == nullptr) return;
  while (!list_empty(&ctx->jobs)) {
    list_node *n = ctx->jobs.next;
    list_del_init(n);
    job_free(list_entry(n, job_record, link));
  }
}

// The text goes into the element unescaped, so it must already be valid XML content.
int write_task_result(const char *id, int status, const char *type, const char *text, const char *path) {
  if (id == nullptr || type == nullptr || text == nullptr || path == nullptr) return -1;
  std::string p = platform::path(path);
  FILE *f = std::fopen(p.c_str(), "a");
  if (f == nullptr) {
    log_message(1, "Failed file %s opening\n", path);
    return -1;
  }
  struct stat st;
  // Measured before the append, so the last accepted line may take the file past the limit.
  if (fstat(fileno(f), &st) == 0 && st.st_size > QRUX_FILE_LIMIT) {
    log_message(1, "File %s size exceeds the limit %i, skip appending\n", path, QRUX_FILE_LIMIT);
    std::fclose(f);
    return -1;
  }
  // The id and the type are the server's texts, written back in attributes.
  std::fprintf(f, "\t<task-result id=\"%s\" status=\"%s\" type=\"%s\">%s</task-result>\n", escaped(id).c_str(),
               status == 1 ? "ok" : "failed", escaped(type).c_str(), text);
  std::fclose(f);
  return 0;
}
