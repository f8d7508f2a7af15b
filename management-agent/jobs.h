// The job queue of the server's tasks and their result lines.
#pragma once

#include <stddef.h>

#include "agent.h"

enum task_code {
  TASK_NONE = 0,
  TASK_CONFIG_UPLOAD = 2,
  TASK_CONFIG_DOWNLOAD = 3,
  TASK_FIRMWARE_UPGRADE = 5,
  TASK_FIRMWARE_DOWNLOAD = 6,
  TASK_REBOOT = 7,
  TASK_TROUBLESHOOT_UPLOAD = 12,
};

struct job_record {
  struct list_node link;
  int type;  // enum task_code
  char *id;
  char *type_name;
  char *data;
  size_t data_length;
  char *result;
};

struct job_record *job_alloc(void);
void job_free(struct job_record *job);
int str_equal(const char *a, const char *b);
int task_type_from_name(struct job_record *job);
// Appends a task-result line; status 1 is "ok", anything else "failed".
int write_task_result(const char *id, int status, const char *type, const char *text, const char *path);
// Runs the task of the job (tasks.cpp).
int run_task(struct agent_context *ctx, struct job_record *job);
