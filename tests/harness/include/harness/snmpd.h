// Debian's snmpd as the device's own SNMP agent in tests: started in the
// foreground on an address of the test's choosing, with its configuration,
// pid file, log and persistent directory in a temporary directory of its own,
// and stopped with SIGTERM when the peer goes out of scope.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <memory>
#include <string>

#include "harness/harness.h"

namespace harness {

// A UDP port on 127.0.0.1 that was free a moment ago (chosen by the kernel).
inline int free_udp_port() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

class SnmpdPeer {
 public:
  // listen: snmpd's agent address ("udp:127.0.0.1:16161"); config: the rest
  // of its configuration (communities, system texts). netns: run there.
  SnmpdPeer(const std::string &listen, const std::string &config, const std::string &netns = "") {
    char tmpl[] = "/tmp/sn.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
    write_file(dir_ + "/snmpd.conf", "agentAddress " + listen + "\n" + config);
    RunOptions o;
    o.netns = netns;
    o.env = {{"SNMP_PERSISTENT_DIR", dir_ + "/persist"}, {"SNMPCONFPATH", dir_ + "/persist"}, {"MIBS", ""}};
    proc_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/sbin/snmpd", "-f", "-C", "-c", dir_ + "/snmpd.conf", "-p", dir_ + "/pid",
                                 "-Lf", dir_ + "/log"},
        o);
    // snmpd writes its version line once its ports are open.
    bool up = eventually([this] { return log().find("NET-SNMP version") != std::string::npos || !proc_->running(); },
                         20000);
    if (!up || !proc_->running()) ADD_FAILURE() << "snmpd did not start: " << log() << proc_->err();
  }
  ~SnmpdPeer() {
    if (proc_) {
      proc_->signal(SIGTERM);
      if (!proc_->wait(10000)) proc_.reset();
    }
    proc_.reset();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  SnmpdPeer(const SnmpdPeer &) = delete;
  SnmpdPeer &operator=(const SnmpdPeer &) = delete;

  std::string log() const { return exists(dir_ + "/log") ? read_file(dir_ + "/log") : std::string(); }
  bool running() { return proc_ && proc_->running(); }

 private:
  std::string dir_;
  std::unique_ptr<Process> proc_;
};

}  // namespace harness
