/*
 * Gives the tests a throwaway directory, whole-file reads, substring checks and a bounded process
 * wait, reporting a missing file or a timeout as an empty string or false so that polling callers
 * can simply try again.
 */
#include "daemon_process.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quilld_test {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  char tmpl[] = "/tmp/qt.XXXXXX";
  // mkdtemp fills in the X's in place, hence the writable array; on failure path_ stays empty and
  // the destructor removes nothing.
  if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
  else ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

size_t count_of(const std::string &text, const std::string &part) {
  size_t n = 0;
  // Resumes behind each match, so overlapping ones are not counted: "aa" in "aaaa" gives 2. part
  // must not be empty, or p would stand still.
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + part.size())) ++n;
  return n;
}

bool wait_exit(harness::Process &p, int timeout_ms, int *status) {
  if (p.pid() <= 0 || !p.wait(timeout_ms)) return false;
  harness::RunResult r = p.result();
  // A death by signal 15 is stored as -15, which cannot be mistaken for an exit status.
  if (status != nullptr) *status = r.exited ? r.status : -r.signal;
  return true;
}

}  // namespace quilld_test
