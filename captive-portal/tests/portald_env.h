// What the program tests of portald share: processes running in the
// background inside a namespace, the hotspot's namespaces, and clients.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace portald_test {

// A program started in the background inside a network namespace, its
// standard output and error going to a file; killed (with its process group)
// when it is still running at the end.
class Background {
 public:
  struct Options {
    std::string netns;
    std::string argv0;  // as the program sees it (the file is still argv[0] of the vector)
    std::map<std::string, std::string> env;
    int nofile = 0;  // RLIMIT_NOFILE for the program, when not 0
  };
  Background(const std::vector<std::string> &argv, const std::string &log_path, const Options &opts);
  ~Background();
  Background(const Background &) = delete;
  Background &operator=(const Background &) = delete;

  pid_t pid() const { return pid_; }
  std::string log() const;
  // Waits until the log holds text (at least count times); false at the deadline.
  bool wait_log(const std::string &text, int count = 1, int timeout_ms = 15000) const;
  bool running();
  // SIGTERM, then the exit status (-1 when it did not exit by itself in time).
  int stop(int timeout_ms = 15000);
  // Waits for the program to end by itself: its exit status, or -1.
  int wait_exit(int timeout_ms);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string log_path_;
};

// Occurrences of text in s.
int count(const std::string &s, const std::string &text);

// The hotspot: a device namespace whose bridge br0 (10.50.0.1/24) has the
// port ath0, a client namespace at ath0's far end (cl0, 10.50.0.2, MAC
// 02:00:00:00:00:02), a WAN link eth1 (192.0.2.1/24) and an upstream
// namespace (up1, 10.60.0.2/24) behind the device's up0 (10.60.0.1/24).
struct Hotspot {
  harness::NetNamespace device, client, upstream;
  Hotspot();
};

constexpr const char *kNasAddress = "10.50.0.1";
constexpr const char *kClientAddress = "10.50.0.2";
constexpr const char *kClientMac = "02:00:00:00:00:02";
constexpr const char *kWanAddress = "192.0.2.1";
constexpr const char *kUpstreamAddress = "10.60.0.2";

// A NAS information file of a hotspot NAS on br0 with the bridge port ath0
// as its NAS interface, and the login URL given; extra lines follow.
std::string nas_info(const std::string &login_url, const std::string &extra = "");
// /etc/admitd.conf naming eth1 as the WAN device of br0.
std::string admitd_conf();
// Writes a fresh self-signed unencrypted PKCS#12 certificate to path.
void make_certificate(const std::string &path);
// A PEM certificate and key for a TLS peer: files cert.pem and key.pem in dir.
void make_pem(const std::string &dir);

// Connects from a namespace to addr:port (optionally from local_port), sends
// the segments (each flushed on its own), and reads until the peer closes
// (bounded by the deadline). rcvbuf > 0 sets a small receive buffer and reads
// slowly.
std::string exchange(const harness::NetNamespace &from, const std::string &addr, int port,
                     const std::vector<std::string> &segments, int local_port = 0, int rcvbuf = 0);
// A socket connected from the namespace, or -1.
int connect_from(const harness::NetNamespace &from, const std::string &addr, int port, int local_port = 0);
// Waits until addr:port accepts connections from the namespace.
bool wait_port(const harness::NetNamespace &from, const std::string &addr, int port, int timeout_ms = 15000);

// curl inside the client namespace.
harness::RunResult curl(const Hotspot &net, const std::vector<std::string> &args);

}  // namespace portald_test
