// The test binary links libhelm: every gettext call here must reach its
// catalogue lookup, not the C library's.
#include <libintl.h>

#include "helm_catalogue.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <ostream>

#include <string>

namespace {

// Checks the catalogue lookup behind gettext against files written into a staged root. The fixture
// selects German and the domain lumend, a test then writes the catalogue text, and the lookup is
// expected to find it although the path was set earlier. Single tests cover the path, a failing
// language file and the shared result buffer, while a table of cases covers how entries are
// matched.
const char *const k_dir = "/usr/share/locales/";

class Catalogue : public testing::Test {
 protected:
  void SetUp() override {
    test_root().write("/etc/lang", "de\n");
    ASSERT_EQ(set_po_access_path("lumend", k_dir), 0);
  }
  // The path repeats the directory, language and domain chosen in SetUp; if one of them changes,
  // this must follow.
  void catalogue(const std::string &text) const { test_root().write("/usr/share/locales/de/lumend.po", text); }
};

TEST_F(Catalogue, PathIsDirectoryLanguageDomain) {
  catalogue("msgid \"Reboot\"\nmsgstr \"Neustart\"\n");
  EXPECT_STREQ(gettext("Reboot"), "Neustart");

  // The first word of the first line is the language.
  test_root().write("/etc/lang", "fr_FR  utf8\nde\n");
  test_root().write("/srv/po/fr_FR/panel.po", "msgid \"Reboot\"\nmsgstr \"Red\xc3\xa9marrer\"\n");
  // This directory has no closing slash, unlike k_dir, so both forms are covered.
  ASSERT_EQ(set_po_access_path("panel", "/srv/po"), 0);
  EXPECT_STREQ(gettext("Reboot"), "Red\xc3\xa9marrer");
}

TEST_F(Catalogue, UnreadableLanguageKeepsTheCatalogue) {
  catalogue("msgid \"Reboot\"\nmsgstr \"Neustart\"\n");
  remove_fixed("/etc/lang");
  // A failed call must leave the earlier domain and directory in force. It is tried with the
  // language file missing and then empty, and the last check still finds the German text.
  EXPECT_EQ(set_po_access_path("other", "/nowhere"), -1);
  test_root().write("/etc/lang", "");
  EXPECT_EQ(set_po_access_path("other", "/nowhere"), -1);
  EXPECT_STREQ(gettext("Reboot"), "Neustart");
}

TEST_F(Catalogue, MissingCatalogueReturnsTheText) {
  // An earlier test in the same process may have written this catalogue, so it is removed first.
  remove_fixed("/usr/share/locales/de/lumend.po");
  EXPECT_STREQ(gettext("Reboot"), "Reboot");
  EXPECT_STREQ(gettext(""), "");
}

struct LookupCase {
  // Also becomes the test's name, so it must be unique and consist of letters, digits and
  // underscores.
  const char *name;
  std::string catalogue;
  std::string text;
  std::string expected;
};
std::ostream &operator<<(std::ostream &os, const LookupCase &c) { return os << c.name; }

class Lookup : public Catalogue, public testing::WithParamInterface<LookupCase> {};

TEST_P(Lookup, FindsExactEntries) {
  const LookupCase &c = GetParam();
  catalogue(c.catalogue);
  // The expected value is a std::string, so this compares the characters and not the pointers.
  EXPECT_EQ(gettext(c.text.c_str()), c.expected);
}

// "Link" occurs here only as the start of "Link test", which lets a case show that part of a msgid
// is no match.
const std::string k_entries =
    "# front panel\n"
    "msgid \"\"\n"
    "msgstr \"Content-Type: text/plain\"\n"
    "\n"
    "msgid \"Link test\"\n"
    "msgstr \"Verbindungstest\"\n"
    "msgid \"Reboot\"\n"
    "msgstr \"Neustart\"\n";

// The long cases lie on both sides of the 4095-character piece. With 8 characters before the
// translation, 4000 characters end with their quote at position 4009 and fit, while 5000 put the
// quote at 5009, beyond the piece.
INSTANTIATE_TEST_SUITE_P(
    Cases, Lookup,
    testing::Values(
        LookupCase{"translated", k_entries, "Reboot", "Neustart"},
        LookupCase{"not_in_catalogue", k_entries, "Signal", "Signal"},
        LookupCase{"only_inside_another_msgid", k_entries, "Link", "Link"},
        LookupCase{"longer_entry_itself", k_entries, "Link test", "Verbindungstest"},
        LookupCase{"blank_before_msgid", " msgid \"Reboot\"\nmsgstr \"Neustart\"\n", "Reboot", "Reboot"},
        LookupCase{"text_after_msgid", "msgid \"Reboot\" \nmsgstr \"Neustart\"\n", "Reboot", "Reboot"},
        LookupCase{"msgstr_not_next", "msgid \"Reboot\"\n# note\nmsgstr \"Neustart\"\n", "Reboot", "Reboot"},
        LookupCase{"msgid_at_end_of_file", "msgid \"Reboot\"\n", "Reboot", "Reboot"},
        LookupCase{"empty_translation", "msgid \"Reboot\"\nmsgstr \"\"\n", "Reboot", ""},
        LookupCase{"no_closing_quote", "msgid \"Reboot\"\nmsgstr \"Neustart\n", "Reboot", "Reboot"},
        LookupCase{"text_after_translation", "msgid \"Reboot\"\nmsgstr \"Neustart\" # ok\n", "Reboot", "Neustart"},
        LookupCase{"crlf_lines", "msgid \"Reboot\"\r\nmsgstr \"Neustart\"\r\n", "Reboot", "Neustart"},
        LookupCase{"first_exact_entry_wins", "msgid \"Reboot\"\nmsgstr \"Eins\"\nmsgid \"Reboot\"\nmsgstr \"Zwei\"\n",
                   "Reboot", "Eins"},
        LookupCase{"format_texts", "msgid \"%d%% done\"\nmsgstr \"%d%% fertig\"\n", "%d%% done", "%d%% fertig"},
        // A comment line longer than a piece of 4095 characters does not hide
        // the entries behind it.
        LookupCase{"after_a_long_line", "# " + std::string(9000, 'c') + "\n" + k_entries, "Reboot", "Neustart"},
        // A translation longer than a piece has no closing quote in it.
        LookupCase{"translation_longer_than_a_piece",
                   "msgid \"Reboot\"\nmsgstr \"" + std::string(5000, 't') + "\"\n", "Reboot", "Reboot"},
        LookupCase{"long_translation_that_fits",
                   "msgid \"Reboot\"\nmsgstr \"" + std::string(4000, 't') + "\"\n", "Reboot",
                   std::string(4000, 't')}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Catalogue, ResultIsOneBufferOfAtMost4095Characters) {
  catalogue(k_entries);
  char *first = gettext("Reboot");
  char *second = gettext("Link test");
  // Since the second call overwrites the first result, first now reads as the second translation.
  // A caller that needs two texts at once has to copy one.
  EXPECT_EQ(first, second) << "every call overwrites the same buffer";
  EXPECT_STREQ(first, "Verbindungstest");

  std::string long_text(5000, 'z');
  // An untranslated text goes through the same buffer, so 5000 characters come back as 4095.
  EXPECT_EQ(std::string(gettext(long_text.c_str())), std::string(4095, 'z'));
}

}  // namespace
