// The reboot file and the check at start: restarts, boots with either
// marker, stored pairs of every shape, and writers cut off at every step.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "fixture.h"
#include "reboot_file.h"

using namespace fixture;

namespace {

// The unlink result is ignored, so a file that is not there, such as a marker the tested code has
// already removed, is no failure.
void clear_files() {
  for (const char *f : {REBOOT_FILE, INSTANT_CHANGE_MARKER, ADMIN_REBOOT_MARKER})
    ::unlink((root() / f).c_str());
}

std::string stored() { return root().has(REBOOT_FILE) ? root().read(REBOOT_FILE) : "<none>"; }

class Reboot : public Core {
 protected:
  void SetUp() override {
    Core::SetUp();
    // Clearing before and after each test keeps a pair or marker from an earlier test from turning
    // a plain boot into another case.
    clear_files();
  }
  void TearDown() override {
    clear_files();
    Core::TearDown();
  }
  // The list is circular and its head sits in the context without being a record, so the walk ends
  // on reaching the head again. The pointers still belong to the list: call this again after a
  // dispatch, which may take records out.
  std::vector<const trigger_record *> triggers() {
    std::vector<const trigger_record *> out;
    for (list_node *n = ctx->triggers.next; n != &ctx->triggers; n = n->next)
      out.push_back(list_entry(n, trigger_record, link));
    return out;
  }
};

TEST_F(Reboot, ARestartSendsNothingAndRemovesBothMarkers) {
  root().write(REBOOT_FILE, "-1 1");
  root().write(INSTANT_CHANGE_MARKER, "");
  root().write(ADMIN_REBOOT_MARKER, "");
  // This alert matches the stored pair, so the empty trigger list below is due to the restart and
  // not to a lack of anything to report.
  add_alert(ctx.get(), KIND_REBOOT, OP_EQUALS, 1, SOURCE_MAIL);
  EXPECT_EQ(check_reboot_at_start(ctx.get()), 0);
  EXPECT_TRUE(triggers().empty());
  EXPECT_FALSE(root().has(INSTANT_CHANGE_MARKER));
  EXPECT_FALSE(root().has(ADMIN_REBOOT_MARKER));
  EXPECT_EQ(ctx->reboot_reason, 0);
  EXPECT_EQ(stored(), "-1 1");
}

// The file and the alert both ask for mail, yet one trigger results. Its id -1 is the first stored
// number, and the administrator's marker turns the reason from 1 into 2.
TEST_F(Reboot, ABootOrderedByTheAdministratorMailsOnce) {
  root().write(REBOOT_FILE, "-1 1");
  root().write(ADMIN_REBOOT_MARKER, "");
  add_alert(ctx.get(), KIND_REBOOT, OP_EQUALS, 1, SOURCE_MAIL);
  EXPECT_EQ(check_reboot_at_start(ctx.get()), 1);
  auto t = triggers();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0]->sources, SOURCE_MAIL);
  EXPECT_EQ(t[0]->id, -1);
  EXPECT_EQ(t[0]->kind, KIND_REBOOT);
  EXPECT_EQ(t[0]->status, STATE_INACTIVE);
  EXPECT_STREQ(t[0]->name, "reboot");
  EXPECT_EQ(ctx->reboot_reason, 2);
  EXPECT_FALSE(root().has(ADMIN_REBOOT_MARKER));
  // With a static reboot alert configured the pair stays for the next boot; the next test has no
  // such alert and loses its file.
  EXPECT_EQ(stored(), "-1 1");
}

TEST_F(Reboot, AManagementRebootWaitsForTheAgentAndTheFileGoes) {
  root().write(REBOOT_FILE, "7 4");
  // No alert is configured here, so the trigger is built from the file alone: 7 becomes the id and
  // 4 is the agent's source bit.
  EXPECT_EQ(check_reboot_at_start(ctx.get()), 1);
  EXPECT_EQ(ctx->reboot_reason, 1);
  auto t = triggers();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0]->id, 7);
  EXPECT_EQ(t[0]->sources, SOURCE_AGENT);
  EXPECT_EQ(stored(), "<none>");
  // An open mail way must not take a trigger that carries only the agent's bit, so this dispatch
  // sends nothing and the trigger stays queued until the subscription.
  ctx->mail_mask = 1;
  dispatch_triggers(ctx.get());
  EXPECT_TRUE(records.empty());
  ctx->subscribed = 1;
  dispatch_triggers(ctx.get());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].way, "agent");
  EXPECT_EQ(records[0].id, 7);
  EXPECT_EQ(records[0].name, "reboot");
  EXPECT_EQ(records[0].status, STATE_INACTIVE);
  EXPECT_EQ(records[0].value, 0);
}

// The stored management alert and a static e-mail one: the mail goes out in
// the first round, the alarm record once the agent said "hello", each once.
TEST_F(Reboot, AMixedRebootTriggerIsMailedOnceAndSentToTheAgentOnce) {
  root().write(REBOOT_FILE, "7 4");
  add_alert(ctx.get(), KIND_REBOOT, OP_EQUALS, 1, SOURCE_MAIL);
  ctx->mail_mask = 1;
  EXPECT_EQ(check_reboot_at_start(ctx.get()), 1);
  ASSERT_EQ(triggers().size(), 1u);
  // The stored 4 and the alert's 1 join in one trigger with sources 5, which keeps the stored id 7
  // for the agent.
  EXPECT_EQ(triggers()[0]->sources, SOURCE_AGENT | SOURCE_MAIL);
  EXPECT_EQ(stored(), "7 4");  // a static alert leaves an existing file alone
  // The first dispatch sends the mail. The two others find only the agent's part open, so a mail
  // repeated on each retry would show up in the record count.
  for (int round = 0; round < 3; ++round) dispatch_triggers(ctx.get());
  ctx->subscribed = 1;
  for (int round = 0; round < 3; ++round) dispatch_triggers(ctx.get());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].way, "mail");
  EXPECT_EQ(records[1].way, "agent");
  EXPECT_EQ(records[1].id, 7);
  EXPECT_TRUE(triggers().empty());
}

TEST_F(Reboot, AStaticAlertWritesOnlyAMissingFile) {
  alert_record *a = add_alert(ctx.get(), KIND_REBOOT, OP_EQUALS, 1, SOURCE_MAIL | SOURCE_TRAP);
  write_reboot_file(a);
  // The alert was added without an id and is stored as -1; mail (1) and trap (2) add up to 3.
  EXPECT_EQ(stored(), "-1 3");
  root().write(REBOOT_FILE, "7 4");
  write_reboot_file(a);
  EXPECT_EQ(stored(), "7 4");
}

// Unlike a static alert, one from the management side replaces an existing pair, because the id
// the agent is to be told has changed from 7 to 9.
TEST_F(Reboot, AManagementAlertRewritesAnotherPair) {
  root().write(REBOOT_FILE, "7 4");
  alert_record *a = add_alert(ctx.get(), KIND_REBOOT, OP_EQUALS, 1, SOURCE_AGENT, 9);
  write_reboot_file(a);
  EXPECT_EQ(stored(), "9 4");
  remove_reboot_file();
  EXPECT_EQ(stored(), "<none>");
  // The file is already gone, and the call has to return normally all the same.
  remove_reboot_file();
}

TEST_F(Reboot, AFileWithoutTwoNumbersIsRemovedAtBoot) {
  root().write(REBOOT_FILE, "x 4");
  root().write(ADMIN_REBOOT_MARKER, "");
  std::string log = log_of([&] { EXPECT_EQ(check_reboot_at_start(ctx.get()), -1); });
  EXPECT_EQ(log, "Failed reading reboot alarm file\n");
  EXPECT_EQ(stored(), "<none>");
  EXPECT_TRUE(triggers().empty());
  // The check gives up on the bad file before it looks at the reason, so the marker is still there
  // and the reason stays 0.
  EXPECT_TRUE(root().has(ADMIN_REBOOT_MARKER));
  EXPECT_EQ(ctx->reboot_reason, 0);
}

// A missing file is no error: the result is still 1 for a boot, and without the administrator's
// marker the reason is 1.
TEST_F(Reboot, ABootWithoutFileOnlySetsTheReason) {
  EXPECT_EQ(check_reboot_at_start(ctx.get()), 1);
  EXPECT_TRUE(triggers().empty());
  EXPECT_EQ(ctx->reboot_reason, 1);
}

struct TextCase {
  const char *name;
  // A std::string carries its length, which the case with a NUL inside needs.
  std::string text;
  bool ok;
  int32_t id, sources;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TextCase.
void PrintTo(const TextCase &c, std::ostream *os) { *os << c.name; }

class RebootText : public ::testing::TestWithParam<TextCase> {};

TEST_P(RebootText, ExactlyTwoDecimalNumbers) {
  const TextCase &c = GetParam();
  // No case expects 99, so a parser that reports success without setting both outputs fails.
  int32_t id = 99, sources = 99;
  EXPECT_EQ(parse_reboot_text(c.text.data(), c.text.size(), &id, &sources), c.ok ? 0 : -1);
  if (c.ok) {
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(sources, c.sources);
  }
}

// The NUL case passes its length of 6, since the literal would otherwise end at "7 4", a valid
// text. The long case has 62 + 3 = 65 bytes, one over the limit, and 2147483648 is one above
// INT32_MAX.
INSTANTIATE_TEST_SUITE_P(
    Texts, RebootText,
    ::testing::Values(TextCase{"management", "7 4", true, 7, 4}, TextCase{"static", "-1 1", true, -1, 1},
                      TextCase{"with_newline", "7 4\n", true, 7, 4},
                      TextCase{"int32_limits", "-2147483648 2147483647", true, INT32_MIN, INT32_MAX},
                      TextCase{"one_number", "7", false, 0, 0}, TextCase{"three_numbers", "7 4 5", false, 0, 0},
                      TextCase{"a_letter", "x 4", false, 0, 0}, TextCase{"trailing_letter", "7 4x", false, 0, 0},
                      TextCase{"no_gap", "7-4", false, 0, 0}, TextCase{"hexadecimal", "0x7 4", false, 0, 0},
                      TextCase{"out_of_range", "2147483648 4", false, 0, 0}, TextCase{"empty", "", false, 0, 0},
                      TextCase{"embedded_nul", std::string("7 4\0 9", 6), false, 0, 0},
                      TextCase{"over_64_bytes", std::string(62, ' ') + "7 4", false, 0, 0}),
    [](const ::testing::TestParamInfo<TextCase> &info) { return std::string(info.param.name); });

// A writer that dies after any step of a rewrite leaves the old pair or the
// new one, never none and never a mix.
TEST_F(Reboot, AWriterCutAtAnyStepLeavesTheOldOrTheNewPair) {
  // Each pass writes the old pair anew and forks a child that dies in the hook after step "cut";
  // the parent then examines the file as a later start would.
  for (int cut = 1; cut <= 5; ++cut) {
    root().write(REBOOT_FILE, "7 4");
    pid_t pid = ::fork();
    if (pid == 0) {
      // The hook is a lambda without captures, so it can reach the step number only through a
      // static variable.
      static int at;
      at = cut;
      reboot_write_hook = [](int step) {
        // _exit ends the child at once, without running destructors or the test framework's own
        // exit work a second time.
        if (step == at) ::_exit(0);
      };
      alert_record *a = alert_create();
      a->kind = KIND_REBOOT;
      a->id_extern = 9;
      a->sources = SOURCE_AGENT;
      write_reboot_file(a);
      ::_exit(3);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    std::string pair = stored();
    EXPECT_TRUE(pair == "7 4" || pair == "9 4") << "cut after step " << cut << ": " << pair;
    // Up to step 3 either pair is allowed; from step 4 on the new one must be in place.
    if (cut >= 4) {
      EXPECT_EQ(pair, "9 4") << "cut after step " << cut;
    }
    trigger_record t{};
    EXPECT_EQ(read_reboot_file(&t), 0);
  }
  // What the cut writers left behind.
  for (const auto &e : std::filesystem::directory_iterator(root() / "/etc/persistent"))
    if (e.path().filename().string().rfind("klaxd_reboot_subscribed.", 0) == 0) std::filesystem::remove(e.path());
}

}  // namespace
