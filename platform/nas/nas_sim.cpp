// Host profile: the simulated NAS control device. An fd opened on the staged
// root's /dev/nas (a plain file there) answers NAS_GET_LIST from the list
// file /sim/nas/list; each request appends its capacity to /sim/nas/calls.
// Every other request, and requests on other fds, go on unchanged.
//
// List file: one entry a line, "flags ifname protocol address mask first
// last" ("-" for an empty interface name, dotted addresses, decimal ports);
// "#" lines and empty lines are skipped. See docs/captive-portal.md.
#include <arpa/inet.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "nas_ctl.h"
#include "platform/ioctl_seam.h"
#include "platform/paths.h"

namespace {

bool is_nas_device(int fd) {
  struct stat dev {}, opened {};
  if (::stat(platform::path("/dev/nas").c_str(), &dev) != 0 || ::fstat(fd, &opened) != 0) return false;
  return dev.st_dev == opened.st_dev && dev.st_ino == opened.st_ino;
}

std::vector<nas_ctl_entry> read_list() {
  std::vector<nas_ctl_entry> out;
  std::ifstream in(platform::path("/sim/nas/list"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    unsigned flags = 0, proto = 0, first = 0, last = 0;
    std::string ifname, addr, mask;
    if (!(words >> flags >> ifname >> proto >> addr >> mask >> first >> last)) continue;
    nas_ctl_entry e{};
    e.flags = static_cast<uint8_t>(flags);
    if (ifname != "-") std::strncpy(e.ifname, ifname.c_str(), sizeof e.ifname - 1);
    e.protocol = static_cast<uint8_t>(proto);
    inet_pton(AF_INET, addr.c_str(), &e.address);
    inet_pton(AF_INET, mask.c_str(), &e.mask);
    e.first_port = htons(static_cast<uint16_t>(first));
    e.last_port = htons(static_cast<uint16_t>(last));
    out.push_back(e);
  }
  return out;
}

bool answer(int fd, unsigned long request, void *arg, int *result) {
  if (request != NAS_GET_LIST || !is_nas_device(fd)) return false;
  auto *req = static_cast<nas_list_request *>(arg);
  if (req == nullptr) {
    errno = EFAULT;
    *result = -1;
    return true;
  }
  if (FILE *calls = std::fopen(platform::path("/sim/nas/calls").c_str(), "a")) {
    std::fprintf(calls, "%u\n", req->count);
    std::fclose(calls);
  }
  std::vector<nas_ctl_entry> list = read_list();
  uint32_t fill = std::min<uint32_t>(req->count, static_cast<uint32_t>(list.size()));
  if (fill > 0 && req->entries == nullptr) {
    errno = EFAULT;
    *result = -1;
    return true;
  }
  if (fill > 0) std::memcpy(req->entries, list.data(), fill * sizeof(nas_ctl_entry));
  req->count = static_cast<uint32_t>(list.size());
  *result = 0;
  return true;
}

__attribute__((constructor)) void install() { platform::register_ioctl_handler(answer); }

}  // namespace
