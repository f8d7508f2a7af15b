// What the library's tests share: the staged root with its /dev/urandom, an
// event loop, and a UDP peer on loopback that plays a RADIUS server (its
// answers are crafted by the test).
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include "harness/harness.h"
#include "radwire.h"
#include "whirl.h"

namespace radtest {

inline const uint8_t *u8(const char *s) { return reinterpret_cast<const uint8_t *>(s); }

// The process root's /dev/urandom leads to the machine's.
inline void link_urandom() {
  std::string dev = harness::process_root() / "/dev";
  ::mkdir(dev.c_str(), 0755);
  std::string link = dev + "/urandom";
  if (::access(link.c_str(), F_OK) != 0) {
    ASSERT_EQ(::symlink("/dev/urandom", link.c_str()), 0);
  }
}

struct PacketOwner {
  radius_packet *p;
  explicit PacketOwner(radius_packet *packet) : p(packet) {}
  ~PacketOwner() { radius_packet_destroy(p); }
  PacketOwner(const PacketOwner &) = delete;
  PacketOwner &operator=(const PacketOwner &) = delete;
  radius_packet *operator->() const { return p; }
  radius_packet *get() const { return p; }
};

// A datagram socket on 127.0.0.1 with a port of the kernel's choice.
class UdpPeer {
 public:
  UdpPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~UdpPeer() { ::close(fd_); }
  UdpPeer(const UdpPeer &) = delete;
  UdpPeer &operator=(const UdpPeer &) = delete;

  std::string port() const { return std::to_string(port_); }
  int fd() const { return fd_; }

  // The datagrams waiting now (none is waited for).
  std::vector<std::vector<uint8_t>> drain() {
    std::vector<std::vector<uint8_t>> got;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return got;
      uint8_t buf[4096];
      socklen_t len = sizeof from_;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from_), &len);
      if (n < 0) return got;
      from_len_ = len;
      got.emplace_back(buf, buf + n);
    }
  }
  // Answers the last sender.
  void reply(const uint8_t *data, size_t n) const {
    ::sendto(fd_, data, n, 0, reinterpret_cast<const sockaddr *>(&from_), from_len_);
  }
  void reply(const std::vector<uint8_t> &d) const { reply(d.data(), d.size()); }
  // Answers the last sender from another socket (another source port).
  void reply_from_elsewhere(const std::vector<uint8_t> &d) const {
    UdpPeer other;
    ::sendto(other.fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&from_), from_len_);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  sockaddr_storage from_{};
  socklen_t from_len_ = 0;
};

// An answer to a request, made by hand as a server makes it: code, the
// request's identifier, extra attributes, `signatures` Message-Authenticators
// (HMAC-MD5 with the request authenticator in place), then the response
// authenticator over it all and the secret.
inline std::vector<uint8_t> answer(const std::vector<uint8_t> &request, uint8_t code, const std::string &secret,
                                   int signatures = 1, const std::vector<uint8_t> &attrs = {}) {
  std::vector<uint8_t> p = {code, request[1], 0, 0};
  p.insert(p.end(), request.begin() + 4, request.begin() + 20);
  p.insert(p.end(), attrs.begin(), attrs.end());
  std::vector<size_t> ma;
  for (int i = 0; i < signatures; ++i) {
    ma.push_back(p.size());
    p.push_back(80);
    p.push_back(18);
    p.insert(p.end(), 16, 0);
  }
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  if (!ma.empty()) {
    uint8_t mac[16];
    unsigned int n = 16;
    HMAC(EVP_md5(), secret.data(), int(secret.size()), p.data(), p.size(), mac, &n);
    for (size_t off : ma) std::memcpy(p.data() + off + 2, mac, 16);
  }
  std::vector<uint8_t> all = p;
  all.insert(all.end(), secret.begin(), secret.end());
  uint8_t auth[16];
  unsigned int n = 16;
  EVP_Digest(all.data(), all.size(), auth, &n, EVP_md5(), nullptr);
  std::memcpy(p.data() + 4, auth, 16);
  return p;
}

// Runs the loop until done() holds or the deadline passes; step() runs
// every few milliseconds (for the test's peers).
template <typename Done, typename Step>
bool run_until(evloop *loop, Done done, Step step, int deadline_ms = 20000) {
  struct Tick {
    evloop *loop;
    Done *done;
    Step *step;
    std::chrono::steady_clock::time_point end;
    bool ok = false;
    static void fire(evloop *l, void *, void *arg) {
      auto *t = static_cast<Tick *>(arg);
      (*t->step)();
      if ((*t->done)()) {
        t->ok = true;
        l->stop(l);
      } else if (std::chrono::steady_clock::now() > t->end) {
        l->stop(l);
      } else {
        l->add_timeout(l, 5, fire, t);
      }
    }
  };
  Tick t{loop, &done, &step, std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms)};
  loop->add_timeout(loop, 0, Tick::fire, &t);
  loop->run(loop);
  loop->del_timeout(loop, Tick::fire, &t);
  return t.ok;
}

}  // namespace radtest
