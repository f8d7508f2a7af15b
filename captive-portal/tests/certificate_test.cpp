// Loading the device certificate: each way a file can fail, and a good one.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <memory>
#include <ostream>
#include <string>

#include "harness/harness.h"
#include "portald.h"
#include "portald_env.h"

namespace {

// Calls load_certificate on files staged under the process-wide root and compares its return code.
// The suite setup prepares the files once, before the first case, and each case then hands one
// path and a fresh SSL_CTX to the loader. Inside the setup make_certificate goes first, since the
// later steps read key.pem and cert.pem from the same directory.
const harness::StagedRoot &root() { return harness::process_root(); }

struct CertificateCase {
  const char *name;
  const char *fixed;  // the path given, under the staged root
  int result;
};
void PrintTo(const CertificateCase &c, std::ostream *os) { *os << c.name; }

const CertificateCase kCertificates[] = {
    {"path_without_p12", "/etc/cert/good.pem", -1},
    {"missing_file", "/etc/cert/missing.p12", -1},
    {"not_der", "/etc/cert/garbage.p12", -2},
    {"wrong_password", "/etc/cert/locked.p12", -3},
    {"good", "/etc/cert/good.p12", 0},
};

class PortaldCertificate : public ::testing::TestWithParam<CertificateCase> {
 protected:
  static void SetUpTestSuite() {
    portald_test::make_certificate(root() / "/etc/cert/good.p12");
    root().write("/etc/cert/garbage.p12", "not a certificate\n");
    // Real certificate text under a name without .p12, so the -1 of that case comes from the name
    // and not from an absent file.
    root().write("/etc/cert/good.pem", root().read("/etc/cert/cert.pem"));
    harness::RunOptions o;
    o.timeout_ms = 60000;
    // Same key and certificate under the password "secret", which the loader is not given.
    harness::RunResult r = harness::run({"/usr/bin/openssl", "pkcs12", "-export", "-inkey", root() / "/etc/cert/key.pem",
                                         "-in", root() / "/etc/cert/cert.pem", "-out", root() / "/etc/cert/locked.p12",
                                         "-passout", "pass:secret"},
                                        o);
    ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  }
};

TEST_P(PortaldCertificate, LoadResult) {
  // The deleter frees the context on an early return from a failed assertion too.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(load_certificate(ctx.get(), GetParam().fixed, nullptr), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(Portald, PortaldCertificate, ::testing::ValuesIn(kCertificates),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
