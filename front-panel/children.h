// Children the daemon starts (the link test's tool, the confirmations'
// commands): reaped by their pid, without blocking the loop, so that a
// reaper never takes a child another part of the daemon waits for.
#pragma once

#include <sys/types.h>

void child_watch(pid_t pid);
// Reaps every watched child that has ended.
void children_reap();
int children_watched();
