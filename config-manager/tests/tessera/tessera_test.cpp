// The built tessera run against a staged device root: command line, run
// flow, fallback through re-execution and the plug-in host.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <openssl/evp.h>

#include "harness/harness.h"

namespace fs = std::filesystem;
using harness::RunResult;
using harness::StagedRoot;

namespace {

// Follows "Usage: " and the program's path. The comparison is byte for byte, so a change to the
// program's help text has to be made here too, down to tabs and spelling.
const char kUsageTail[] =
    " [options...]\n"
    "Options:\n"
    "\t-h\t\t- Help. This message.\n"
    "\t-e[config]\t- Execute configuration (from flash or specified file).\n"
    "\t-i\t\t- Special init mode - executes only plugins supporting this mode.\n"
    "\t-C\t\t- Print configuration checksum to stdout.\n"
    "\t-r\t\t- Print configuration to stdout.\n"
    "\t-c\t\t- Check configuration.\n"
    "\t-w\t\t- Write configuration to flash.\n"
    "\t-z <product>\t- Write given product file to flash.\n"
    "\t-Z <product>\t- Print produt file content to stdout.\n"
    "\t-o <config>\t- Overwrite configuration with config file.\n"
    "\t-m <config>\t- Merge configuration with config file.\n"
    "\t-t <type>\t- Type of configuration: [active|backup|default].\n"
    "\t-d <level>\t- Debug level.\n"
    "\n"
    "\tNOTE: If there is no -t in the command options list then 'active' type\n"
    "\twill be used by default.\n"
    "\n\n";

// The same path is argument 0 of each run started through the fixture, so it turns up in the usage
// text and in the command lines that the recorders log.
std::string tessera() { return harness::built("tessera"); }

// Configuration that switches the recording plug-ins on or off.
const char kConfig[] =
    "radio.status=enabled\n"
    "radio.marker=from-config\n"
    "supp.status=enabled\n"
    "early.status=enabled\n"
    "nobody.reads=this\n";

const char kProduct[] = "product.name=Test Outdoor\nproduct.model=T1\n";

// Nothing to start: no plug-in is enabled.
const char kIdle[] = "other.key=1\n";

// Each test gets a root of its own with kConfig in flash and as factory default. A test that needs
// other contents calls stage() again before it copies plug-ins, since those go into the current
// root.
class TesseraTest : public ::testing::Test {
 protected:
  void SetUp() override { stage(kConfig); }

  // A fresh root whose flash (both sets) holds the configuration text;
  // /usr/etc/system.cfg, the factory default, gets default_config.
  void stage(const std::string &flash_config, const std::string &default_config = kConfig) {
    // The old root is destroyed before the new one is built, so a reference obtained from root()
    // earlier is no longer valid after this.
    root_.reset();
    harness::StageOptions so;
    so.config = flash_config;
    so.product = kProduct;
    root_ = std::make_unique<StagedRoot>(so);
    harness::write_file(root() / "/usr/etc/system.cfg", default_config);
  }

  const StagedRoot &root() const { return *root_; }

  // Copies a built test plug-in into a plug-in directory of the root.
  std::string plugin(const std::string &target, const std::string &dir = "/sbin/plugins",
                     int mode = 0755) const {
    // The destination is a path on the host, inside the staged root, and is returned so that a
    // test can change the owner or look for the path in a message.
    std::string dst = root() / (dir + "/" + target + ".so");
    fs::copy_file(harness::built(target + ".so"), dst, fs::copy_options::overwrite_existing);
    // Sets the exact mode whatever the umask is; the ownership test depends on 0775 really being
    // group-writable.
    chmod(dst.c_str(), static_cast<mode_t>(mode));
    return dst;
  }

  // The always-enabled recorder stays in the run without any status key, so a test that wants
  // nothing to start has to leave it out by passing false.
  void recorders(bool with_always = true) const {
    for (auto t : {"rec_supp", "rec_radio", "rec_early"}) plugin(t);
    if (with_always) plugin("rec_always");
  }

  // A configuration file outside the flash, as given with -e<file>.
  std::string config_file(const std::string &text) const {
    // There is one fixed path, so a second call replaces the text of the first.
    std::string p = root() / "/tmp/exec.cfg";
    harness::write_file(p, text);
    return p;
  }

  // Arguments are given without the program name, which is put in front here. The timeout can be
  // raised for runs that load user plug-ins, as these take longer.
  RunResult run(std::vector<std::string> args, int timeout_ms = 10000) const {
    args.insert(args.begin(), tessera());
    harness::RunOptions ro;
    ro.root = root_.get();
    ro.timeout_ms = timeout_ms;
    return harness::run(args, ro);
  }

  // The callbacks the recording plug-ins saw: "<name> <init|run>".
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    // The log is created by the first callback, so a missing file means that none ran and gives an
    // empty list.
    if (!root().has("/var/record/plugins.log")) return out;
    std::string text = root().read("/var/record/plugins.log");
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl - pos);
      // Finds the second space, which ends the callback's name. In "radio run from-config ..." the
      // first space is at 5, the search goes on from 6 and stops at 9, leaving "radio run".
      size_t sp = line.find(' ', line.find(' ') + 1);
      out.push_back(line.substr(0, sp));
      // A last line without a newline is still taken: substr stops at the end of the text, and the
      // position is moved there to end the loop.
      pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
  }

  // Returns whole lines with marker and command line, for tests that ask which configuration a
  // plug-in saw or how the program was started again. Without a log it is empty, so a search in it
  // fails cleanly.
  std::string log() const {
    return root().has("/var/record/plugins.log") ? root().read("/var/record/plugins.log") : "";
  }

 private:
  std::unique_ptr<StagedRoot> root_;
};

using Calls = std::vector<std::string>;

// ------------------------------------------------------------ command line

TEST_F(TesseraTest, WithoutArgumentsPrintsTheUsageAndFails) {
  RunResult r = run({});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 255);
  // Equality and not a search: nothing else may be printed along with the usage.
  EXPECT_EQ(r.err, "Usage: " + tessera() + kUsageTail);
  EXPECT_EQ(r.out, "");
}

struct UsageCase {
  std::vector<std::string> args;
  std::string also;  // a further line expected on standard error
};

// The parameter comes in through the interface class because TesseraTest already derives from
// Test; TestWithParam would add a second Test base.
class TesseraUsageTest : public TesseraTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(TesseraUsageTest, PrintsTheUsageAndFails) {
  RunResult r = run(GetParam().args);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("Usage: " + tessera() + kUsageTail), std::string::npos) << r.err;
  // An empty string is found at position 0, so a case without a further line passes here.
  EXPECT_NE(r.err.find(GetParam().also), std::string::npos) << r.err;
  EXPECT_FALSE(root().has("/var/record/plugins.log"));
}

// In the last case -e takes a file only when it is attached, so "-t" is read as an option of its
// own and lacks its type.
INSTANTIATE_TEST_SUITE_P(Cases, TesseraUsageTest,
                         ::testing::Values(UsageCase{{"-h"}, ""}, UsageCase{{"-x"}, "invalid option"},
                                           UsageCase{{"-t", "foo", "-r"}, "Bad cfg type: 'foo'\n"},
                                           UsageCase{{"-e", "-t"}, "requires an argument"}),
                         [](const auto &info) { return "case" + std::to_string(info.index); });

TEST_F(TesseraTest, TypeIsCaseInsensitive) {
  recorders();
  // The default set is read from /usr/etc/system.cfg, which stage() fills with kConfig, so all
  // four recorders end up in the list.
  RunResult r = run({"-e", "-t", "DeFaulT"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("Bad cfg type"), std::string::npos);
  EXPECT_EQ(root().read("/etc/startup.list"), "early\nradio\nalways\nsupp\n");
}

// ------------------------------------------------------------ plug-in interface

// A plug-in built with device_plugin() exports get_plugin under K731_1_0 and
// nothing else.
TEST(PluginInterface, OnlyGetPluginIsExported) {
  if (!fs::exists("/usr/bin/readelf")) GTEST_SKIP() << "needs readelf";
  RunResult r = harness::run({"/usr/bin/readelf", "--dyn-syms", "-W", harness::built("rec_radio.so")});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> defined;
  size_t pos = 0;
  while (pos < r.out.size()) {
    size_t nl = r.out.find('\n', pos);
    std::string line = r.out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? r.out.size() : nl + 1;
    // Splits a row at runs of spaces. Counted from 0, field 3 is the symbol's type, 6 its section
    // and 7 its name.
    std::vector<std::string> f;
    size_t i = 0;
    while (i < line.size()) {
      size_t j = line.find_first_not_of(' ', i);
      if (j == std::string::npos) break;
      size_t k = line.find(' ', j);
      f.push_back(line.substr(j, k == std::string::npos ? std::string::npos : k - j));
      i = k == std::string::npos ? line.size() : k;
    }
    // Title and heading lines do not begin with a digit, and the unnamed entry 0 has only seven
    // fields, so neither gets through.
    bool symbol_row = f.size() >= 8 && isdigit(static_cast<unsigned char>(f[0][0]));
    // Section symbols (some targets' linkers list .init) are not exports.
    if (symbol_row && f[6] != "UND" && f[3] != "SECTION") defined.push_back(f[7]);
  }
  // The linker defines the version name itself as a symbol, which is why it is listed next to the
  // function. The order of the symbol table counts in this comparison.
  EXPECT_EQ(defined, (std::vector<std::string>{"K731_1_0", "get_plugin@@K731_1_0"}));
}

// ------------------------------------------------------------ plug-in run

TEST_F(TesseraTest, ExecuteRunsEnabledPluginsInPriorityOrder) {
  // The four recorders are copied in an order other than the one expected below, so the order of
  // the calls has to come from their priorities.
  recorders();
  std::string file = config_file(
      "radio.status=enabled\nradio.marker=from-config\nsupp.status=on\nearly.status=disabled\n");
  // The file is joined to -e in one word; as a separate word it would not be taken as the file to
  // execute.
  RunResult r = run({"-e" + file});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.err;
  // Every init callback runs, the disabled plug-in is dropped before the run
  // pass, the always-enabled one stays without a status key.
  EXPECT_EQ(calls(), (Calls{"early init", "radio init", "always init", "supp init", "radio run",
                            "always run", "supp run"}));
  // The list follows the run pass: early is missing as it is disabled, and supp is present because
  // "on" counts like "enabled".
  EXPECT_EQ(root().read("/etc/startup.list"), "radio\nalways\nsupp\n");
  struct stat st;
  ASSERT_EQ(stat((root() / "/etc/startup.list").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // All three remaining plug-ins ran, but only supp belongs in this second list.
  EXPECT_EQ(root().read("/etc/udhcpc_services"), "supp\n");
  // Plug-ins read the configuration being executed.
  EXPECT_NE(log().find("radio init from-config"), std::string::npos);
}

// Mixes four good plug-ins with one that returns no record, one without the entry point, a text
// file, a directory and a link to a directory. The two that fail to load or resolve are named in
// the output, the directories are passed over without a word, and the good ones still run.
TEST_F(TesseraTest, PluginsThatCannotBeUsedArePassedOver) {
  recorders();
  plugin("tp_declines");
  plugin("tp_no_entry");
  harness::write_file(root() / "/sbin/plugins/README", "not a shared object\n");
  fs::create_directory(root() / "/sbin/plugins/subdir");
  fs::create_directory_symlink(root() / "/etc", root() / "/sbin/plugins/etc-link");
  RunResult r = run({"-e" + config_file(kConfig)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("/sbin/plugins/README dlopen() failed: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("/sbin/plugins/tp_no_entry.so dlsym() failed: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("subdir"), std::string::npos);
  EXPECT_EQ(r.err.find("etc-link"), std::string::npos);
  EXPECT_EQ(root().read("/etc/startup.list"), "early\nradio\nalways\nsupp\n");
}

TEST_F(TesseraTest, LoadingIsLoggedWithDebug) {
  plugin("rec_radio");
  RunResult r = run({"-e" + config_file(kConfig), "-d", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Each line is searched for on its own, so their order is not checked. The last one needs
  // nobody.reads in kConfig, a key that no plug-in asks for.
  for (const char *line :
       {"Loading plugins from '/sbin/plugins'\n", "Got 1 system's plugin(s)\n",
        "Got 0 user's plugin(s)\n", "Sorting plugins\n", "Initializing plugins\n",
        "Plugin 'radio' init...\n", "Plugin 'radio' init succeed.\n", "Checking binaries\n",
        "Removing disabled plugins\n", "Runing plugins\n", "Plugin 'radio' run succeed.\n",
        "Creating startup '/etc/startup.list'\n", "Creating startup '/etc/udhcpc_services'\n",
        "Unloading plugins\n", "Unused key: nobody.reads=this\n"}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  }
}

TEST_F(TesseraTest, CheckAloneCallsInitOnlyAndWritesNoStartupList) {
  recorders();
  // Without -e the configuration comes from the active set in flash.
  RunResult r = run({"-c", "-d", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(calls(), (Calls{"early init", "radio init", "always init", "supp init"}));
  EXPECT_FALSE(root().has("/etc/startup.list"));
  EXPECT_FALSE(root().has("/etc/udhcpc_services"));
  // The failed init of this plug-in is reported but does not change the exit status, which is 0
  // above.
  EXPECT_NE(r.err.find("Plugin 'always' init failed.\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Unused key: nobody.reads=this\n"), std::string::npos) << r.err;
  EXPECT_FALSE(root().has("/tmp/system.cfg"));
  // The product description is published even by a check, whereas the running file and the serial
  // number are not.
  EXPECT_EQ(root().read("/etc/product"), kProduct);
  EXPECT_FALSE(root().has("/etc/serial-no"));
}

TEST_F(TesseraTest, InitModeCallsOnlyInitModePlugins) {
  recorders();
  // A second copy goes where user plug-ins live; the missing message about user plug-ins shows
  // that this directory is not searched in init mode.
  plugin("rec_radio", "/etc/persistent/plugins");
  RunResult r = run({"-e" + config_file(kConfig), "-i", "-d", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Only early supports the mode. It gets both callbacks, and the others, though enabled, do not
  // even get init.
  EXPECT_EQ(calls(), (Calls{"early init", "early run"}));
  EXPECT_EQ(r.err.find("user's plugin"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Unused key"), std::string::npos) << r.err;
  EXPECT_FALSE(root().has("/etc/startup.list"));
  EXPECT_FALSE(root().has("/etc/udhcpc_services"));
  EXPECT_FALSE(root().has("/tmp/system.cfg"));
}

TEST_F(TesseraTest, InitModeWithNothingLeftAndAFileFails) {
  plugin("rec_radio");
  // The recorder here does not support init mode, so it is dropped before its init callback and
  // nothing is left. An attached file rules out a fallback, and the run fails at once.
  RunResult r = run({"-e" + config_file("radio.status=disabled\n"), "-i"});
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_EQ(r.err.find("Trying"), std::string::npos) << r.err;
  EXPECT_TRUE(calls().empty());
}

TEST_F(TesseraTest, CrashInAPluginNamesIt) {
  recorders();
  plugin("tp_crasher");
  RunResult r = run({"-e" + config_file(kConfig)});
  // The fault must not kill the process by signal: it is caught, reported with the plug-in's name
  // and turned into exit status 1.
  ASSERT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Tessera exit with signal SIGSEGV[11], module: crasher\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Tessera terminated with 'Segmentation fault' signal, last: crasher\n"),
            std::string::npos)
      << r.err;
  // The crasher sorts after early (5), before radio (20).
  EXPECT_EQ(calls(), (Calls{"early init"}));
}

// ------------------------------------------------------------ user plug-ins

TEST_F(TesseraTest, UserPluginsMustBeRootOwnedRegularFilesWritableOnlyByRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own and hand over files";
  std::string good = plugin("rec_radio", "/etc/persistent/plugins");
  // Each rejected file breaks one rule: this one is group-writable, the next belongs to another
  // user, and the last is a symbolic link to a file outside the directory. supp and early are
  // enabled in kConfig and always needs no key, so any of them would show up in the calls if it
  // were accepted.
  std::string group_writable = plugin("rec_supp", "/etc/persistent/plugins", 0775);
  std::string foreign = plugin("rec_always", "/etc/persistent/plugins");
  ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  std::string target = plugin("rec_early", "/usr/lib");
  fs::create_symlink(target, root() / "/etc/persistent/plugins/link.so");
  // Each user plug-in is read through slowly before it is opened.
  RunResult r = run({"-e" + config_file(kConfig), "-d", "1"}, 60000);
  EXPECT_EQ(r.status, 0) << r.err;
  // The link gets no message check of its own; the count of 1 covers it.
  EXPECT_NE(r.err.find("Got 1 user's plugin(s)\n"), std::string::npos) << r.err;
  for (const std::string &p : {group_writable, foreign}) {
    EXPECT_NE(r.err.find(p + " is not a regular file owned by root"), std::string::npos) << r.err;
  }
  EXPECT_EQ(calls(), (Calls{"radio init", "radio run"}));
}

// ------------------------------------------------------------ execute file and fallback

TEST_F(TesseraTest, AttachedFileNeverFallsBack) {
  plugin("rec_radio");
  // The file has no status key for radio, so the plug-in is initialized and then dropped. With
  // nothing left the run ends in 255 and does not turn to the backup set.
  RunResult r = run({"-e" + config_file("other.key=1\n")});
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_EQ(r.err.find("Trying"), std::string::npos) << r.err;
  EXPECT_EQ(calls(), (Calls{"radio init"}));
}

TEST_F(TesseraTest, UnreadableExecuteFileFails) {
  plugin("rec_radio");
  // The division binds tighter than the plus, so the path is built first and "-e" is then put in
  // front of it.
  RunResult r = run({"-e" + root() / "/tmp/missing.cfg"});
  EXPECT_EQ(r.status, 255) << r.err;
  // The run ends before any plug-in is initialized.
  EXPECT_TRUE(calls().empty());
}

// Active and backup have nothing to start: the run replaces itself twice and
// executes the factory defaults. A separate word after -e is a stray
// argument, not a file.
TEST_F(TesseraTest, FallsBackThroughBackupToDefault) {
  // The fallback executes tessera again, which an emulated run cannot do
  // without an emulator registered with the kernel.
  if (harness::under_emulator()) GTEST_SKIP() << "re-executes itself: not under an emulator";
  // Both flash sets get the idle text, while the factory default keeps kConfig and is the first to
  // enable anything.
  stage(kIdle);
  // An always-enabled plug-in would count as something to start and end the chain at the active
  // set.
  recorders(false);
  RunResult r = run({"-e", root() / "/tmp/stray.cfg", "-d", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Nothing to start up. Trying backup config\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Nothing to start up. Trying default config\n"), std::string::npos) << r.err;
  EXPECT_EQ(root().read("/etc/startup.list"), "early\nradio\nsupp\n");
  // The logged command line is that of the last execution: the stray word is gone, "-t default"
  // has been put in after -e, and the debug level is passed on.
  EXPECT_NE(log().find("radio run from-config " + tessera() + " -e -t default -d 1\n"),
            std::string::npos)
      << log();
}

TEST_F(TesseraTest, DefaultWithNothingToStartHalts) {
  // The fallback executes tessera again, which an emulated run cannot do
  // without an emulator registered with the kernel.
  if (harness::under_emulator()) GTEST_SKIP() << "re-executes itself: not under an emulator";
  // The factory default disables the only plug-in as well, so the end of the chain has nothing to
  // run either.
  stage(kIdle, "radio.status=disabled\n");
  plugin("rec_radio");
  // Starting at backup enters the chain halfway, so only the step to default may be announced.
  RunResult r = run({"-e", "-t", "backup"});
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_NE(r.err.find("Nothing to start up. Trying default config\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("System halted. Nothing to run.\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Trying backup"), std::string::npos) << r.err;
  // The whole chain from active.
  fs::remove(root() / "/var/record/plugins.log");
  // The recorder appends to its log, which is why the log was removed before this run: the calls
  // below belong to it alone.
  r = run({"-e"});
  EXPECT_EQ(r.status, 255) << r.err;
  size_t backup = r.err.find("Nothing to start up. Trying backup config\n");
  size_t dflt = r.err.find("Nothing to start up. Trying default config\n");
  size_t halt = r.err.find("System halted. Nothing to run.\n");
  // Only halt needs this check. A message that is not found has the largest position there is, so
  // a missing backup or default message fails one of the two comparisons below.
  ASSERT_NE(halt, std::string::npos) << r.err;
  EXPECT_LT(backup, dflt);
  EXPECT_LT(dflt, halt);
  // One init for each of active, backup and default; the log survives the re-executions because it
  // is a file in the root.
  EXPECT_EQ(calls(), (Calls{"radio init", "radio init", "radio init"}));
}

// Started through PATH, argument 0 is a bare name; the re-execution still
// finds the program and passes the name on.
TEST_F(TesseraTest, FallbackWorksWhenStartedThroughPath) {
  // The fallback executes tessera again, which an emulated run cannot do
  // without an emulator registered with the kernel.
  if (harness::under_emulator()) GTEST_SKIP() << "re-executes itself: not under an emulator";
  stage(kIdle);
  recorders(false);
  // The directory of the built program goes first in PATH, so the bare name finds this build and
  // not an installed one.
  std::string dir = fs::path(tessera()).parent_path();
  harness::RunOptions ro;
  ro.root = &root();
  ro.env["PATH"] = dir + ":/usr/bin:/bin";
  // exec replaces the shell, so the status is that of tessera itself and its argument 0 is the
  // bare name. With -i only early is left, and the idle sets do not enable it, so the run moves on
  // to default.
  RunResult r = harness::run({"/bin/sh", "-c", "exec tessera -e -r -C -c -i"}, ro);
  EXPECT_EQ(r.status, 0) << r.err;
  // The dash stands for the marker, as kConfig sets none for early. The remaining options follow
  // "-t default" in their old order.
  EXPECT_NE(log().find("early run - tessera -e -t default -r -C -c -i\n"),
            std::string::npos)
      << log();
}

// ------------------------------------------------------------ trace switch

TEST_F(TesseraTest, TraceSwitchCreatesAndRemovesTheMarker) {
  plugin("rec_radio");
  // The switch is read from the configuration of the type, not from -e<file>.
  harness::write_file(root() / "/usr/etc/system.cfg", std::string(kConfig) + "tessera.trace=true\n");
  // The default type is used because its file can be rewritten directly, without writing to flash.
  RunResult r = run({"-e", "-t", "default"});
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat((root() / "/etc/tessera-trace").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  // The key is now absent, not set to false, and that alone is enough for the next run to remove
  // the marker.
  harness::write_file(root() / "/usr/etc/system.cfg", kConfig);
  r = run({"-e", "-t", "default"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(root().has("/etc/tessera-trace"));
}

// ------------------------------------------------------------ boot from flash

TEST_F(TesseraTest, BootExecutesTheActiveSetAndPublishesIt) {
  recorders();
  RunResult r = run({"-e"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(root().read("/etc/startup.list"), "early\nradio\nalways\nsupp\n");
  EXPECT_EQ(root().read("/tmp/system.cfg"), kConfig);
  EXPECT_EQ(root().read("/etc/product"), kProduct);
  ASSERT_TRUE(root().has("/etc/serial-no"));
  // Only the size is checked: twelve digits with a newline and the zero-filled file written when
  // no address is found are both 13 bytes long.
  EXPECT_EQ(root().read("/etc/serial-no").size(), 13u);
  EXPECT_EQ(r.err.find("Trying"), std::string::npos) << r.err;
}

// ------------------------------------------------------------ printing

std::string md5_hex(const std::string &text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr);
  std::string out;
  // Room for two digits and the terminating zero.
  char hex[3];
  for (unsigned i = 0; i < len; ++i) {
    // Upper case and zero-padded, as the program prints it: the byte 0x0a becomes "0A".
    snprintf(hex, sizeof hex, "%02X", md[i]);
    out += hex;
  }
  return out;
}

TEST_F(TesseraTest, ChecksumIsOneLineOfThirtyTwoDigits) {
  RunResult r = run({"-C"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out.size(), 33u) << r.out;
  // The first character that is not an upper-case hex digit must be at 32, right after the digits;
  // the next check shows that it is the newline.
  EXPECT_EQ(r.out.find_first_not_of("0123456789ABCDEF"), 32u) << r.out;
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out, md5_hex(kConfig) + "\n");
}

TEST_F(TesseraTest, ChecksumComesBeforeTheText) {
  // -r is given first, yet the checksum is printed first: the order of the options does not decide
  // the order of the output.
  RunResult r = run({"-r", "-C"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, md5_hex(kConfig) + "\n" + kConfig);
  r = run({"-r"});
  EXPECT_EQ(r.out, kConfig);
}

TEST_F(TesseraTest, ProductIsPrintedToStandardOutput) {
  // A dash in place of the file name selects standard output.
  RunResult r = run({"-Z", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kProduct);
}

TEST_F(TesseraTest, ProductFileIsStoredInBothSets) {
  std::string file = root() / "/tmp/new-product";
  harness::write_file(file, "product.name=Other\n");
  RunResult r = run({"-z", file});
  EXPECT_EQ(r.status, 0) << r.err;
  // Each set is read back by its own type, since -z was given none and has to change both.
  for (const char *type : {"active", "backup"}) {
    r = run({"-Z", "-", "-t", type});
    EXPECT_EQ(r.out, "product.name=Other\n") << type;
  }
  // An empty file is refused rather than stored as an empty product.
  harness::write_file(file, "");
  r = run({"-z", file});
  EXPECT_EQ(r.status, 255) << r.err;
}

// ------------------------------------------------------------ changing the configuration

TEST_F(TesseraTest, MergeChangesRunningFileAndFlash) {
  std::string merge = root() / "/tmp/changes";
  // The key is matched in lower case and the spaces around the equals sign are dropped. The line
  // with the minus removes its key, also with a space after the minus.
  harness::write_file(merge, "Radio.Marker = merged\n- nobody.reads\n");
  RunResult r = run({"-m", merge});
  EXPECT_EQ(r.status, 0) << r.err;
  // The changed key keeps its place as the second line; it is not moved to the end.
  std::string expected = "radio.status=enabled\nradio.marker=merged\nsupp.status=enabled\n"
                         "early.status=enabled\n";
  EXPECT_EQ(root().read("/tmp/system.cfg"), expected);
  r = run({"-r"});
  EXPECT_EQ(r.out, expected);
  // The set that was active is now the backup.
  r = run({"-r", "-t", "backup"});
  EXPECT_EQ(r.out, kConfig);
}

// Words in args that do not begin with a dash are names of files in /tmp of the root, and status
// is the expected exit status.
struct ConflictCase {
  std::vector<std::string> args;
  std::string logged;
  int status;
};

class TesseraConflictTest : public TesseraTest, public ::testing::WithParamInterface<ConflictCase> {};

// -m and -o exclude each other: the later one is used. -w is dropped with
// either. "bad" cannot be read as a configuration; "good" sets one key.
TEST_P(TesseraConflictTest, TheLaterOptionWins) {
  // Only "good" is created; "bad" stays a name without a file.
  harness::write_file(root() / "/tmp/good", "radio.marker=changed\n");
  std::vector<std::string> args;
  // The names become paths here because the parameters are built before any root exists. "good"
  // turns into <root>/tmp/good, while options pass unchanged.
  for (const auto &a : GetParam().args) args.push_back(a[0] == '-' ? a : root() / ("/tmp/" + a));
  RunResult r = run(args);
  EXPECT_EQ(r.status, GetParam().status) << r.err;
  EXPECT_NE(r.err.find(GetParam().logged), std::string::npos) << r.err;
}

// The exit status tells which option was used: 255 when the unreadable file was the later one, 0
// when it was given up in favour of the readable one. The last case reports the file of -o
// although -w came first.
INSTANTIATE_TEST_SUITE_P(
    Cases, TesseraConflictTest,
    ::testing::Values(
        ConflictCase{{"-m", "good", "-o", "bad"},
                     "Options -m and -o are mutually exclusive, ignoring -m\n", 255},
        ConflictCase{{"-o", "bad", "-m", "good"},
                     "Options -o and -m are mutually exclusive, ignoring -o\n", 0},
        ConflictCase{{"-w", "-o", "bad"}, "could not parse configuration file", 255}),
    [](const auto &info) { return "case" + std::to_string(info.index); });

TEST_F(TesseraTest, WriteIsDroppedWithOverwrite) {
  // Without -o, -w stores the running file of the type; it fails here as
  // there is none yet.
  RunResult r = run({"-w"});
  EXPECT_EQ(r.status, 255) << r.err;
  std::string file = root() / "/tmp/replacement";
  harness::write_file(file, "radio.status=enabled\n");
  r = run({"-w", "-o", file});
  EXPECT_EQ(r.status, 0) << r.err;
  // The running file did not exist before this run, so its text can only have come from the
  // replacement.
  EXPECT_EQ(root().read("/tmp/system.cfg"), "radio.status=enabled\n");
}

}  // namespace
