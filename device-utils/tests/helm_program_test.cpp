// libhelm in programs: each run of helm_probe is a fresh process, so the
// library's process-wide state (stores, the product file's missing flag, the
// detected chip, the sender socket) starts out clean.
#include "harness/harness.h"

#include "case_name.h"

#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

namespace {

using harness::RunResult;
using harness::StagedRoot;

// Runs helm_probe with a list of operations against a staged root and compares everything it
// prints. Operations in one list share a process and so its stores and flags, while a second call
// starts with none of them but sees the same files. That difference is what most of these tests
// use to separate remembered state from what is on disk. The write, remove and close operations
// print nothing, so the expected text has lines only for the others. The last test runs a
// different program, which carries the readers without the library.
RunResult probe(const StagedRoot &root, std::vector<std::string> args) {
  args.insert(args.begin(), harness::built("helm_probe"));
  harness::RunOptions o;
  o.root = &root;
  return harness::run(args, o);
}

std::string out_of(const StagedRoot &root, std::vector<std::string> args) {
  RunResult r = probe(root, std::move(args));
  // An EXPECT is used because the ASSERT macros cannot appear in a function that returns a value.
  // On failure the program's error output is shown.
  EXPECT_TRUE(r.exited && r.status == 0) << r.err;
  return r.out;
}

// ---------------------------------------------------------------- product description

TEST(ProductDescription, MissingFlagNeverClears) {
  StagedRoot root;
  // The first lookup has to meet a missing file, since that is what sets the flag under test.
  ASSERT_FALSE(root.has("/etc/product"));
  // The first lookup sets the flag, so the file written next stays unseen. Closing does not help:
  // the open gives -1 and the name falls back to "product".
  EXPECT_EQ(out_of(root, {"prod_spec_get", "product.name",                          //
                          "write", "/etc/product", "product.name=XS5 Outdoor\n",   //
                          "prod_spec_get", "product.name",                          //
                          "prod_spec_close", "prod_spec_open", "product_name"}),
            "(null)\n(null)\n-1\nproduct\n");
  // A process that starts after the file exists reads it.
  EXPECT_EQ(out_of(root, {"prod_spec_get", "product.name"}), "XS5 Outdoor\n");
}

TEST(ProductDescription, NamesWithDefaultsAndReopening) {
  StagedRoot root;
  root.write("/etc/product", "product.name=XS5 Outdoor\nproduct.enterprise-name=Northwind\n");
  // The rewritten file has neither name, yet the loaded store still answers "XS5 Outdoor". Only
  // after the close do the defaults appear, and the gain of 23 shows that the new file was read.
  EXPECT_EQ(out_of(root, {"product_name", "product_manufacturer",                        //
                          "write", "/etc/product", "radio.1.antenna-gain=23\n",          //
                          "product_name",                                                //
                          "prod_spec_close", "product_name", "product_manufacturer",     //
                          "prod_spec_get", "radio.1.antenna-gain"}),
            "XS5 Outdoor\nNorthwind\nXS5 Outdoor\nproduct\nmanufacturer\n23\n");
}

// The counterpart of the product test: here two failures come first, and the same process still
// reads the file once it exists.
TEST(RunningConfiguration, FailureIsNotRemembered) {
  StagedRoot root;
  ASSERT_FALSE(root.has("/tmp/system.cfg"));
  EXPECT_EQ(out_of(root, {"tessera_get", "snmpd.name", "tessera_open",       //
                          "write", "/tmp/system.cfg", "snmpd.name=mast\n",   //
                          "tessera_get", "snmpd.name"}),
            "(null)\n-1\nmast\n");
}

// ---------------------------------------------------------------- chip detection

struct ChipCase {
  const char *version;
  int id;  // -1: no chip
};
// Lets a failing case be shown by its version text.
std::ostream &operator<<(std::ostream &os, const ChipCase &c) { return os << '"' << c.version << '"'; }

class Chip : public testing::TestWithParam<ChipCase> {};

TEST_P(Chip, FirstTableTextInTheVersionLine) {
  StagedRoot root;
  root.write("/usr/lib/version", std::string(GetParam().version) + "\n");
  std::vector<std::string> args;
  std::string expected;
  // Asks for each id from -1 to 11 in one process, so a wrong extra match is noticed as well as a
  // missing one. For id 9 the eleventh of the 13 lines is "1" and the rest are "0".
  for (int id = -1; id <= 11; ++id) {
    args.insert(args.end(), {"cpu_detect", std::to_string(id)});
    // A query for -1 must answer 0 even in the cases where no chip is expected.
    expected += id == GetParam().id && id != -1 ? "1\n" : "0\n";
  }
  EXPECT_EQ(out_of(root, args), expected) << GetParam().version;
}

// The last case shows that a table text may be part of a longer word: "x86" is found in "x86_64".
// The index in each generated name keeps the names distinct even if two texts reduce to the same
// characters.
INSTANTIATE_TEST_SUITE_P(Cases, Chip,
                         testing::Values(ChipCase{"XS.rt3052.rt3050.v1.0", 9},  // rt3052 is searched first
                                         ChipCase{"XS.rt3050.rt3052.v1.0", 9},  // wherever it stands
                                         ChipCase{"XS.rt3050.v1.0", 10},
                                         ChipCase{"XM.ar2316.v5.2", 2},
                                         ChipCase{"SL3512 build", 6},
                                         ChipCase{"sl3512 build", -1},  // case matters
                                         ChipCase{"XS.ar7240.v1.0.0.2612.261221.1200", -1},
                                         ChipCase{"x86_64 host", 7}),
                         [](const auto &info) { return case_name(info.index, info.param.version); });

TEST(ChipDetection, DetectedChipIsKeptAndAMissIsRetried) {
  StagedRoot root;
  root.write("/usr/lib/version", "XS.ar7240.v1.0\n");
  // The miss on the first line is not kept, so x86 is found after the first write. After the
  // second write the file names rt3052, but the answers for 9 and 7 still follow the kept x86.
  EXPECT_EQ(out_of(root, {"cpu_detect", "7",                                  // no chip: detect again later
                          "write", "/usr/lib/version", "XS.x86.v1.0\n",       //
                          "cpu_detect", "7",                                  //
                          "write", "/usr/lib/version", "XS.rt3052.v1.0\n",    //
                          "cpu_detect", "9", "cpu_detect", "7"}),             // kept
            "0\n1\n0\n1\n");
  root.write("/usr/lib/version", "XS.rt3052.v1.0\n");
  // A new process has no kept chip, so with the version file removed before the first query there
  // is nothing to detect.
  EXPECT_EQ(out_of(root, {"remove", "/usr/lib/version", "cpu_detect", "9"}), "0\n");
}

// ---------------------------------------------------------------- catalogue

TEST(CatalogueInAProgram, ProgramGetsTheLibrarysLookup) {
  StagedRoot root;
  root.write("/etc/lang", "de\n");
  root.write("/usr/share/locales/de/lumend.po", "msgid \"Reboot\"\nmsgstr \"Neustart\"\n");
  // The probe includes the C library's declaration as well as libhelm's.
  EXPECT_EQ(out_of(root, {"gettext", "Reboot", "set_po", "lumend", "/usr/share/locales/", "gettext", "Reboot",
                          "gettext", "Link test"}),
            "Reboot\n0\nNeustart\nLink test\n");
}

TEST(CatalogueInAProgram, WithoutLanguageEveryTextStaysUnchanged) {
  StagedRoot root;
  ASSERT_FALSE(root.has("/etc/lang"));
  root.write("/usr/share/locales/de/lumend.po", "msgid \"Reboot\"\nmsgstr \"Neustart\"\n");
  // This is the path that an empty language name would produce. Getting "Reboot" and not "Leer"
  // shows that no catalogue is opened under it.
  root.write("/usr/share/locales//lumend.po", "msgid \"Reboot\"\nmsgstr \"Leer\"\n");
  EXPECT_EQ(out_of(root, {"set_po", "lumend", "/usr/share/locales/", "gettext", "Reboot"}), "-1\nReboot\n");
}

// ---------------------------------------------------------------- die

TEST(Die, MessageOnStandardErrorAndStatusOne) {
  StagedRoot root;
  RunResult r = probe(root, {"die", "no netlink"});
  // The status means something only if the program exited by itself, so this is checked before it.
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "stopped: no netlink\n");
  // The message must not reach standard output, which other programs may be reading.
  EXPECT_EQ(r.out, "");
}

// ---------------------------------------------------------------- built in without the library

TEST(ReadersBuiltIn, ProgramWithoutLibhelmWritesItsDocument) {
  StagedRoot root;
  root.write("/etc/product", "product.name=XS5 Outdoor\n");
  root.write("/etc/serial-no", "00156D010203\n");
  // The name contains characters that are special in XML, and the document below must hold them as
  // entities.
  root.write("/tmp/system.cfg", "snmpd.name=mast <north> & 'south'\n");
  harness::RunOptions o;
  o.root = &root;
  RunResult r = harness::run({harness::built("helm_readers_probe")}, o);
  ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  EXPECT_EQ(r.out,
            "<status>\n"
            "  <productName>XS5 Outdoor</productName>\n"
            "  <serial>00156D010203</serial>\n"
            "  <firmware>XS.ar7240.v1.0.0.2612.261221.1200</firmware>\n"
            "  <name>mast &lt;north&gt; &amp; &apos;south&apos;</name>\n"
            "</status>\n");
  // It carries its own copies: libhelm is not among the libraries it loads.
  RunResult elf = harness::run({"/usr/bin/readelf", "-d", harness::built("helm_readers_probe")});
  ASSERT_TRUE(elf.exited && elf.status == 0) << elf.err;
  EXPECT_EQ(elf.out.find("libhelm"), std::string::npos) << elf.out;
  // Finding libparamdb shows that readelf did list the dependencies, so the absence of libhelm is
  // not just the result of empty output.
  EXPECT_NE(elf.out.find("libparamdb"), std::string::npos) << elf.out;
}

}  // namespace
