// Real ten-second rounds of the alert core in a device program, on a staged
// root in a network namespace: the simulated radio's peers, eth0 as one end
// of a veth pair, snmpd as the device's own agent, and an agent way that
// refuses once before it accepts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/harness.h"
#include "harness/snmpd.h"

namespace {

using harness::NetNamespace;

std::vector<std::string> lines_of_round(const std::string &journal, int round) {
  std::vector<std::string> out;
  std::string text = harness::read_file(journal);
  std::string prefix = std::to_string(round) + " ";
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl - pos);
    if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

TEST(RoundProgram, TriggersAndRetriesOverRealRounds) {
  REQUIRE_NETNS();
  harness::StagedRoot root;
  NetNamespace ns;
  ns.veth("eth0", "eth0peer");
  std::string value = root / "/tmp/snmp-value";
  std::string script = root / "/tmp/snmp-pass.sh";
  harness::write_file(value, "10\n");
  harness::write_file(script,
                      "#!/bin/sh\n"
                      "if [ \"$1\" = -g ] && [ \"$2\" = .1.3.6.1.4.1.8072.9999.1 ]; then\n"
                      "  echo \"$2\"; echo integer; cat '" + value + "'\n"
                      "elif [ \"$1\" = -g ] && [ \"$2\" = .1.3.6.1.4.1.8072.9999.2 ]; then\n"
                      "  echo \"$2\"; echo integer; echo 5\n"
                      "fi\n",
                      0755);
  harness::SnmpdPeer snmpd("udp:127.0.0.1:161",
                           "rocommunity watch 127.0.0.1\npass .1.3.6.1.4.1.8072.9999 /bin/sh " + script + "\n",
                           ns.name());
  auto peers = [&](const std::vector<std::string> &macs) {
    std::string text = "Local          Local      Remote     Remote\n--------------\n";
    for (const std::string &m : macs) text += "Node: " + m + "\n";
    root.write("/proc/net/madwifi/ath0/vx_remote_stats", text);
  };
  peers({"00:15:6D:00:00:01", "00:15:6D:00:00:02"});

  std::string journal = root / "/journal";
  harness::RunOptions opts;
  opts.root = &root;
  opts.netns = ns.name();
  harness::Process probe({harness::built("klaxd_round_probe"), journal, "4", "1", "etherstatus,2,0,6",
                          "radiostatus,2,0,1", "oid,0,50,2,.1.3.6.1.4.1.8072.9999.1",
                          // snmpd keeps the output of its last pass command for 30 s: a
                          // second object read in between makes every round run it anew.
                          "oid,0,50,2,.1.3.6.1.4.1.8072.9999.2"},
                         opts);
  auto run_round = [&](int r) {
    root.write("/journal.go" + std::to_string(r), "");
    bool done = harness::eventually(
        [&] {
          return harness::exists(journal) &&
                 harness::read_file(journal).find("round " + std::to_string(r) + "\n") != std::string::npos;
        },
        90000);
    EXPECT_TRUE(done) << "round " << r << "\n" << probe.err();
    return lines_of_round(journal, r);
  };

  // 1: first values, nothing to compare with.
  EXPECT_TRUE(run_round(1).empty());

  // 2: the link goes down, a peer is replaced, the agent's value crosses 50.
  ns.ip({"link", "set", "eth0peer", "down"});
  peers({"00:15:6D:00:00:01", "00:15:6D:00:00:03"});
  harness::write_file(value, "60\n");
  EXPECT_EQ(run_round(2), (std::vector<std::string>{
                              "agent-refused kind=4 id=104 status=1 value=0 peermac= ifname=eth0",
                              "trap kind=4 id=104 status=1 value=0 peermac= ifname=eth0",
                              "mail kind=5 id=105 status=3 value=0 peermac=00:15:6D:00:00:02 ifname=ath0",
                              "mail kind=5 id=105 status=3 value=1 peermac=00:15:6D:00:00:03 ifname=ath0",
                              "trap kind=0 id=100 status=1 value=60 peermac= ifname=ath0",
                          }));

  // 3: nothing changes; the refused alarm goes to the agent, and only there.
  EXPECT_EQ(run_round(3),
            (std::vector<std::string>{"agent kind=4 id=104 status=1 value=0 peermac= ifname=eth0"}));

  // 4: the link is back: the alert closes on both of its ways.
  ns.ip({"link", "set", "eth0peer", "up"});
  std::vector<std::string> last = run_round(4);
  EXPECT_EQ(last, (std::vector<std::string>{"agent kind=4 id=104 status=2 value=1 peermac= ifname=eth0",
                                            "trap kind=4 id=104 status=2 value=1 peermac= ifname=eth0"}));
  EXPECT_TRUE(probe.wait(30000));
  harness::RunResult r = probe.result();
  EXPECT_TRUE(r.exited && r.status == 0) << r.err;
  EXPECT_EQ(r.err.find("Timeout"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Alarm sending failed. Retry count=1, max retry = 721 (id=4, name=etherstatus, oid=, type=4)"),
            std::string::npos);
}

}  // namespace
