// Watched children, reaped by pid.
#include "children.h"

#include <sys/wait.h>

#include <vector>

namespace {
// Keeps the pids of watched children and reaps them one by one without blocking, dropping a pid
// once it has ended or waitpid reports an error.
std::vector<pid_t> g_children;
}

void child_watch(pid_t pid) {
  if (pid > 0) g_children.push_back(pid);
}

void children_reap() {
  for (size_t i = 0; i < g_children.size();) {
    pid_t r = ::waitpid(g_children[i], nullptr, WNOHANG);
    if (r == g_children[i] || r < 0) {
      g_children.erase(g_children.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
}

int children_watched() { return static_cast<int>(g_children.size()); }
