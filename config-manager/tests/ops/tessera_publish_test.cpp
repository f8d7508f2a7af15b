// The built tessera publishing the configuration, the product description,
// the serial number and the certificate in a staged root.
#include "harness/harness.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <zlib.h>

namespace {

using harness::RunOptions;
using harness::RunResult;
using harness::StagedRoot;

std::string tessera() { return harness::built("tessera"); }

// Puts the program's path in front of the arguments. The options keep only a pointer to the root,
// which therefore has to live until the run returns.
RunResult run_in(const StagedRoot &root, std::vector<std::string> args, const std::string &netns = "") {
  args.insert(args.begin(), tessera());
  RunOptions o;
  o.root = &root;
  o.netns = netns;
  return harness::run(args, o);
}

// Joins size and CRC, "0:0" for empty data, so a failed comparison prints two short strings and
// not a whole flash image.
std::string digest(const std::string &raw) {
  return std::to_string(raw.size()) + ":" +
         std::to_string(::crc32(0, reinterpret_cast<const Bytef *>(raw.data()), static_cast<uInt>(raw.size())));
}

TEST(TesseraPublish, ExecuteWritesSerialProductAndCertificateInANamespace) {
  REQUIRE_NETNS();
  harness::StageOptions so;
  so.product = "product.name=XS5 Outdoor\nproduct.model=XS5\n";
  StagedRoot root(so);
  harness::NetNamespace ns;
  ns.veth("eth0", "eth0-peer");
  ns.mac("eth0", "00:15:6d:01:02:03");
  // The namespace goes in by name, so the child sees the eth0 made above while the test process
  // stays where it is.
  RunResult r = run_in(root, {"-e"}, ns.name());
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(root.read("/etc/serial-no"), "00156D010203\n") << r.err;
  EXPECT_EQ(root.read("/etc/product"), "product.name=XS5 Outdoor\nproduct.model=XS5\n");
  // The staged boot partition holds no factory record: the default one.
  EXPECT_EQ(root.read("/etc/persistent/private_key/srv_cnt.p12"), root.read(TESSERA_DEFAULT_CERT));
  struct stat st{};
  ASSERT_EQ(::stat((root / "/etc/persistent/private_key/srv_cnt.p12").c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so the mode has to be
  // exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(TesseraPublish, MergeThenPrint) {
  StagedRoot root;
  std::string merge = root.path() + "/merge.txt";
  // The first line is expected back in lower case and without the spaces around the equals sign;
  // the leading minus asks for a key to be removed.
  harness::write_file(merge, "SNMP.Status = enabled\n-users.1.password\n");
  RunResult m = run_in(root, {"-m", merge});
  ASSERT_TRUE(m.exited);
  EXPECT_EQ(m.status, 0) << m.err;
  std::string running = root.read("/tmp/system.cfg");
  EXPECT_NE(running.find("snmp.status=enabled\n"), std::string::npos) << running;
  EXPECT_EQ(running.find("users.1.password"), std::string::npos) << running;
  RunResult p = run_in(root, {"-r"});
  EXPECT_EQ(p.status, 0) << p.err;
  // A second process prints the set, which must match the running file byte for byte.
  EXPECT_EQ(p.out, running);
}

TEST(TesseraPublish, OverwriteWithAnUnreadableFileFailsAndChangesNothing) {
  StagedRoot root;
  root.write("/tmp/system.cfg", "users.1.name=admin\n");
  // Taken before the run, so that the failed overwrite can be shown to leave the flash as it was.
  const std::string flash = digest(root.read("/dev/mtdblock3"));
  RunResult r = run_in(root, {"-o", root.path() + "/no-such-file"});
  ASSERT_TRUE(r.exited);
  // An exit value of -1 reaches the parent as 255, since only the low eight bits are kept.
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("could not parse configuration file"), std::string::npos) << r.err;
  EXPECT_EQ(digest(root.read("/dev/mtdblock3")), flash);
  EXPECT_EQ(root.read("/tmp/system.cfg"), "users.1.name=admin\n");
}

TEST(TesseraPublish, StoredProductIsPrinted) {
  StagedRoot root;
  std::string product = root.path() + "/product.txt";
  harness::write_file(product, "product.model=NEW\n");
  RunResult z = run_in(root, {"-z", product});
  ASSERT_TRUE(z.exited);
  EXPECT_EQ(z.status, 0) << z.err;
  RunResult p = run_in(root, {"-Z", "-"});
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out, "product.model=NEW\n");
  // No type was given with -z, yet the backup set holds the new product as well.
  RunResult b = run_in(root, {"-Z", "-", "-t", "backup"});
  EXPECT_EQ(b.out, "product.model=NEW\n");

  // An empty product file is refused.
  harness::write_file(product, "");
  RunResult empty = run_in(root, {"-z", product});
  EXPECT_EQ(empty.status, 255);
}

}  // namespace
