// The fixture of portald's program tests: a staged root, a hotspot's
// namespaces and the daemon running in the device namespace.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "portald_env.h"

namespace portald_test {

using harness::RunResult;
using harness::StagedRoot;

// The host is up1's address, so a test's portal has to listen in the upstream namespace.
inline const std::string kLogin = "http://10.60.0.2:8080/login";

class Portald : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here still leads to TearDown, which is why that checks daemon for null.
    if (!harness::can_use_netns()) GTEST_SKIP() << "needs root for netns";
    net = std::make_unique<Hotspot>();
    root.write("/etc/admitd.conf", admitd_conf());
  }
  void TearDown() override {
    if (daemon && daemon->running()) {
      // Requires the daemon to handle SIGTERM and exit with 0; being killed by the signal would
      // give 143.
      EXPECT_EQ(daemon->stop(), 0) << daemon->log();
    }
  }
  void nas(const std::string &file, const std::string &text) { root.write("/tmp/admitd/stats/" + file, text); }
  void certificate() { make_certificate(root / "/etc/persistent/private_key/srv_cnt.p12"); }
  // Starts the daemon and waits for its listener.
  Background &start(Background::Options opts = {}, bool wait = true, std::vector<std::string> args = {"-v"}) {
    opts.netns = net->device.name();
    opts.env["DEVICE_ROOT"] = root.path();
    std::vector<std::string> argv = {harness::built("portald")};
    argv.insert(argv.end(), args.begin(), args.end());
    // On a second start the new process is forked before the old Background is destroyed, so stop
    // the old one first. Both append to the same log, where the earlier listener line already
    // satisfies the wait below.
    daemon = std::make_unique<Background>(argv, root.path() + "/portald.log", opts);
    if (wait) {
      EXPECT_TRUE(daemon->wait_log("Register listener on 'br0' port: 38080")) << daemon->log();
    }
    return *daemon;
  }
  std::string get(const std::vector<std::string> &segments, int local_port = 0, int rcvbuf = 0) {
    return exchange(net->client, kNasAddress, 38080, segments, local_port, rcvbuf);
  }

  // Members are destroyed in reverse order: the daemon goes first, then the namespaces it runs in,
  // then its root.
  StagedRoot root;
  std::unique_ptr<Hotspot> net;
  std::unique_ptr<Background> daemon;
};

// Takes the first match, case-sensitively; 10 is the length of "Location: ". Without a line end
// the rest of the response is returned.
inline std::string location(const std::string &response) {
  size_t at = response.find("Location: ");
  if (at == std::string::npos) return "<none>";
  at += 10;
  return response.substr(at, response.find("\r\n", at) - at);
}

}  // namespace portald_test
