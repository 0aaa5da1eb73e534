/*
 * Checks how mail settings are read, judged and chosen, from single addresses up to the provider
 * in force. Most tests are tables: each case gives an input and the wanted result, and the failure
 * message prints the input or the name of the case. The address and mailbox tables cover the
 * syntax a sender or recipient may have, and the JSON tests cover the stored form of MailSettings
 * in both directions. The last test sets environment variables, then asks configuredMail for a
 * result, so the variables must be in place before the call.
 */
#include "server/mail/mail_config.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "server/base/config.h"
#include "tests/support/env.h"

namespace lumbra {
namespace {

// Only a bare address passes: a display name, angle brackets, comments, lists, groups and outer
// blanks are all refused, though parseMailbox accepts some of these. Quotes count as valid only
// where the local part needs them, as in "john doe" with its blank.
TEST(ValidEmailAddress, Table) {
  struct Case {
    // Some literals below are split in two because a hex escape in C++ takes every hex digit that
    // follows: "\xBC" directly before "cher" would swallow the c.
    std::string text;
    bool want;
  } cases[] = {
      {"user@example.com", true},
      {"first.last+tag@sub.example.co", true},
      {"a@localhost", true},
      {"User@Example.COM", true},
      {"x@[192.0.2.1]", true},
      {"o'brien@example.com", true},
      {"\xC3\xBC" "ser@b\xC3\xBC" "cher.example", true},  // UTF-8 local part and domain
      {"\"john doe\"@example.com", true},              // a quoted local part that needs its quotes
      {"\"john\"@example.com", false},                 // quotes that are not needed are not the address
      {"John <user@example.com>", false},
      {"<user@example.com>", false},
      {"\"John\" <user@example.com>", false},
      {"user@example.com ", false},
      {" user@example.com", false},
      {"user@example.com (comment)", false},
      {"user(comment)@example.com", false},
      {"user@example.com, other@example.com", false},
      {"group: user@example.com;", false},
      {"userexample.com", false},
      {"user@", false},
      {"@example.com", false},
      {"user@@example.com", false},
      {".user@example.com", false},
      {"user.@example.com", false},
      {"us..er@example.com", false},
      {"user@example..com", false},
      {"user@example.com.", false},
      {"us er@example.com", false},
      {"user@exa mple.com", false},
      {"user@example.com\r\n", false},
      {"user\n@example.com", false},
      {"\"\"@example.com", false},
      {"user@[]", false},
      {"\xFFuser@example.com", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validEmailAddress(c.text), c.want) << c.text;
}

// The address comes back in its shortest form: "x"@example.com loses its quotes, while "a
// b"@example.com keeps them because of the blank. Comments in parentheses are dropped.
TEST(ParseMailbox, NamesAndAddresses) {
  struct Case {
    // Encoded words in a name are decoded to UTF-8, from ISO-8859-1 too, and the blank between two
    // adjacent words disappears, so two words of one character each give a name of two characters.
    // A word whose base64 is broken stays in the name as it was written.
    std::string text, name, address;
  } cases[] = {
      {"user@example.com", "", "user@example.com"},
      {"  user@example.com  ", "", "user@example.com"},
      {"Lumbra <noreply@example.com>", "Lumbra", "noreply@example.com"},
      {"\"Lumbra, Inc.\" <noreply@example.com>", "Lumbra, Inc.", "noreply@example.com"},
      {"John Q. Public <jqp@example.com>", "John Q. Public", "jqp@example.com"},
      {"\"a \\\"q\\\" b\" <x@example.com>", "a \"q\" b", "x@example.com"},
      {"<x@example.com>", "", "x@example.com"},
      {"Name (team) <x@example.com> (trailing)", "Name", "x@example.com"},
      {"(lead) x@example.com", "", "x@example.com"},
      {"=?UTF-8?B?5byg5LiJ?= <zs@example.com>", "\xE5\xBC\xA0\xE4\xB8\x89", "zs@example.com"},
      {"=?utf-8?q?Caf=C3=A9_Bar?= <c@example.com>", "Caf\xC3\xA9 Bar", "c@example.com"},
      {"=?ISO-8859-1?Q?Andr=E9?= <a@example.com>", "Andr\xC3\xA9", "a@example.com"},
      {"=?UTF-8?B?5byg?= =?UTF-8?B?5LiJ?= <zs@example.com>", "\xE5\xBC\xA0\xE4\xB8\x89", "zs@example.com"},
      {"=?UTF-8?B?not base64!?= <n@example.com>", "=?UTF-8?B?not base64!?=", "n@example.com"},
      {"\xE5\xBC\xA0\xE4\xB8\x89 <zs@example.com>", "\xE5\xBC\xA0\xE4\xB8\x89", "zs@example.com"},
      {"\"x\"@example.com", "", "x@example.com"},
      {"\"a b\"@example.com", "", "\"a b\"@example.com"},
      {"\"a\\\\b\"@example.com", "", "\"a\\\\b\"@example.com"},
  };
  for (const auto& c : cases) {
    auto m = parseMailbox(c.text);
    ASSERT_TRUE(m.has_value()) << c.text << ": " << m.error().message();
    EXPECT_EQ(m->Name, c.name) << c.text;
    EXPECT_EQ(m->Address, c.address) << c.text;
  }
}

// Lists and groups are refused even when they hold a single address, since the caller needs
// exactly one mailbox. An unknown charset is an error, unlike broken base64, which
// NamesAndAddresses keeps as text.
TEST(ParseMailbox, RefusesWhatIsNotOneMailbox) {
  const char* cases[] = {
      "",
      "   ",
      "Name",
      "Name <x@example.com",
      "Name x@example.com",
      "a@example.com, b@example.com",
      "Name <a@example.com>, b@example.com",
      "group: a@example.com;",
      "group:;",
      "x@example.com (unclosed",
      "\"unclosed <x@example.com>",
      "=?KOI8-R?B?5byg?= <x@example.com>",  // a well-formed word we cannot show
      "Name <>",
      "a\x01@example.com",
  };
  for (const char* c : cases) EXPECT_FALSE(parseMailbox(c).has_value()) << c;
}

TEST(NormalizeAdminEmail, TrimsAndLowerCases) {
  EXPECT_EQ(normalizeAdminEmail("  Admin@Example.COM \t"), "admin@example.com");
  // Lower-casing goes beyond ASCII: the bytes C3 84 (Ä) become C3 A4 (ä). The literal is split
  // because the D after the escape is itself a hex digit.
  EXPECT_EQ(normalizeAdminEmail("\xC3\x84" "DMIN@EXAMPLE.COM"), "\xC3\xA4" "dmin@example.com");
  EXPECT_EQ(normalizeAdminEmail(""), "");
}

TEST(GenerateAdminCode, SixDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; i++) {
    auto code = generateAdminCode();
    ASSERT_TRUE(code.has_value());
    // Codes are text of fixed width, so a small number must keep its leading zeros to reach six
    // characters.
    ASSERT_EQ(code->size(), 6u) << *code;
    EXPECT_EQ(code->find_first_not_of("0123456789"), std::string::npos) << *code;
    seen.insert(*code);
  }
  // Among a million possible codes, 500 even draws give about 0.12 repeated pairs on average (500
  // * 499 / 2 / 1000000). A bound of 400 therefore catches a stuck generator without failing by
  // chance.
  EXPECT_GT(seen.size(), 400u);
}

TEST(ValidMailInstance, Table) {
  std::string at512 = "https://" + std::string(512 - 8 - 4, 'a') + ".com";
  std::string at513 = "https://" + std::string(513 - 8 - 4, 'a') + ".com";
  ASSERT_EQ(at512.size(), 512u);
  ASSERT_EQ(at513.size(), 513u);
  // An instance is a bare http or https origin. One closing slash is allowed, but a second slash,
  // a path, or even an empty query or an empty user part ("?" or "@" alone) is refused.
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"https://center.example.com", true},
      {"https://center.example.com:8443/", true},
      {"http://127.0.0.1:8080", true},
      {"http://[::1]:8080/", true},
      {"HTTPS://Center.Example.com", true},
      {at512, true},
      {at513, false},
      {"https://center.example.com/path", false},
      {"https://center.example.com//", false},
      {"https://center.example.com/?a=1", false},
      {"https://center.example.com?", false},
      {"https://center.example.com#top", false},
      {"https://user:pw@center.example.com", false},
      {"https://@center.example.com", false},
      {"ftp://center.example.com", false},
      {"https://", false},
      {"https://:443", false},
      {"https:center.example.com", false},
      {"center.example.com", false},
      {"https://exa mple.com", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validMailInstance(c.text), c.want) << c.text;
}

TEST(MailSettingsJSON, EmptyFieldsLeftOutInFieldOrder) {
  MailSettings m;
  EXPECT_EQ(json::dump(encodeMailSettings(m)), "{}");
  // Set in another order than the output shows, to prove that the JSON follows the order of the
  // fields and not that of the assignments.
  m.ResendKey = "re_1";
  m.SMTPPort = 587;
  m.InstanceID = "inst_x";
  m.From = "a@b.c";
  EXPECT_EQ(json::dump(encodeMailSettings(m)),
            R"({"instanceId":"inst_x","smtpPort":587,"from":"a@b.c","resendKey":"re_1"})");
  // Filled by position, so this follows the declaration order of MailSettings; a field added or
  // moved there needs a change here. The values all differ, so two swapped fields show up in the
  // text below.
  MailSettings all{"i", "u", "a", "r", "k", "h", 25, "us", "pw", "tls", "f", "rk"};
  EXPECT_EQ(json::dump(encodeMailSettings(all)),
            R"({"instanceId":"i","instanceUrl":"u","adminEmail":"a","relayUrl":"r","relayKey":"k",)"
            R"("smtpHost":"h","smtpPort":25,"smtpUser":"us","smtpPassword":"pw","smtpTls":"tls",)"
            R"("from":"f","resendKey":"rk"})");
  MailSettings back;
  ASSERT_TRUE(decodeMailSettings(json::dump(encodeMailSettings(all)), back).has_value());
  EXPECT_EQ(back, all);
}

// Decoding writes over a record that already holds values: a member absent from the text leaves
// its field alone. Unknown members are ignored and "null" changes nothing.
TEST(MailSettingsJSON, DecodesOverExistingRecord) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"{}", true},
      {"null", true},
      {R"({"SMTPHOST":"mail.example.com","unknown":1})", true},
      {R"({"smtpPort":"587"})", false},
      {R"({"smtpPort":5.5})", false},
      {"", false},
      {"[]", false},
      {"{} {}", false},
      {"{", false},
  };
  for (const auto& c : cases) {
    MailSettings m;
    m.RelayKey = "lmm_keep";
    auto r = decodeMailSettings(c.text, m);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    // Checked for the refused texts as well, so a failed decode must not wipe the key that was
    // there.
    EXPECT_EQ(m.RelayKey, "lmm_keep") << c.text;
  }
  MailSettings m;
  // Member names match whatever their case; the encoder writes this one as "smtpHost".
  ASSERT_TRUE(decodeMailSettings(R"({"SmtpHost":"mail.example.com"})", m).has_value());
  EXPECT_EQ(m.SMTPHost, "mail.example.com");
}

// Each case changes one field of settings that are complete, so a refusal can only come from that
// field. The TLS mode is compared exactly: "starttls" passes and "STARTTLS" does not.
TEST(SMTPSettingsReady, Table) {
  MailSettings good;
  good.SMTPHost = "mail.example.com";
  good.SMTPPort = 587;
  good.SMTPTLS = "starttls";
  good.From = "Lumbra <noreply@example.com>";
  struct Case {
    const char* name;
    void (*change)(MailSettings&);
    bool want;
  } cases[] = {
      {"complete", [](MailSettings&) {}, true},
      {"bare sender", [](MailSettings& m) { m.From = "noreply@example.com"; }, true},
      {"tls", [](MailSettings& m) { m.SMTPTLS = "tls"; }, true},
      {"none", [](MailSettings& m) { m.SMTPTLS = "none"; }, true},
      {"port 1", [](MailSettings& m) { m.SMTPPort = 1; }, true},
      {"port 65535", [](MailSettings& m) { m.SMTPPort = 65535; }, true},
      {"no host", [](MailSettings& m) { m.SMTPHost = ""; }, false},
      {"host with line break", [](MailSettings& m) { m.SMTPHost = "mail\n.example.com"; }, false},
      {"port 0", [](MailSettings& m) { m.SMTPPort = 0; }, false},
      {"port 65536", [](MailSettings& m) { m.SMTPPort = 65536; }, false},
      {"STARTTLS in capitals", [](MailSettings& m) { m.SMTPTLS = "STARTTLS"; }, false},
      {"ssl", [](MailSettings& m) { m.SMTPTLS = "ssl"; }, false},
      {"no sender", [](MailSettings& m) { m.From = ""; }, false},
      {"two senders", [](MailSettings& m) { m.From = "a@example.com, b@example.com"; }, false},
      {"sender with line break", [](MailSettings& m) { m.From = "a@example.com\r\n"; }, false},
      {"sender not an address", [](MailSettings& m) { m.From = "noreply"; }, false},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that one change does not reach the next.
    MailSettings m = good;
    c.change(m);
    EXPECT_EQ(smtpSettingsReady(m), c.want) << c.name;
  }
}

class ConfiguredMail : public ::testing::Test {
 protected:
  test::ServerEnv env;
};

// The order shown is SMTP variables, then Resend variables, then saved settings with a provider,
// then the relay variables, which count only when both the URL and the key are set. If none
// applies, the saved settings come back as they are.
TEST_F(ConfiguredMail, PrecedenceTable) {
  MailSettings savedRelay;
  savedRelay.RelayURL = "https://center.example.com/api/mail/send";
  savedRelay.RelayKey = "lmm_saved";
  savedRelay.InstanceID = "inst_1";
  // Has an instance id and an administrator but no way to send, which is what lets the relay
  // variables win. The result then holds the relay values alone, without this id or address.
  MailSettings savedNothing;
  savedNothing.InstanceID = "inst_2";
  savedNothing.AdminEmail = "a@example.com";

  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    MailSettings saved;
    // Given by position in the field order of MailSettings. Blanks are cut from the host, sender,
    // TLS mode and keys but kept in the SMTP user and password, where they may be part of the
    // secret. The TLS mode is passed on unchecked, so "SSL" comes out as given.
    MailSettings want;
  } cases[] = {
      {"SMTP variables beat a saved relay key",
       {{"LUMBRA_SMTP_HOST", " smtp.example.com "},
        {"LUMBRA_SMTP_USER", " u "},
        {"LUMBRA_SMTP_PASSWORD", " p "},
        {"MAIL_FROM", " from@example.com "},
        {"RESEND_API_KEY", "re_x"}},
       savedRelay,
       {"", "", "", "", "", "smtp.example.com", 587, " u ", " p ", "starttls", "from@example.com", ""}},
      {"SMTP port with a leading blank falls back to 587",
       {{"LUMBRA_SMTP_HOST", "h"}, {"LUMBRA_SMTP_PORT", " 2525"}, {"LUMBRA_SMTP_TLS", " tls "}},
       {},
       {"", "", "", "", "", "h", 587, "", "", "tls", "", ""}},
      {"SMTP port 0 falls back to 587",
       {{"LUMBRA_SMTP_HOST", "h"}, {"LUMBRA_SMTP_PORT", "0"}},
       {},
       {"", "", "", "", "", "h", 587, "", "", "starttls", "", ""}},
      {"SMTP port as given",
       {{"LUMBRA_SMTP_HOST", "h"}, {"LUMBRA_SMTP_PORT", "2525"}, {"LUMBRA_SMTP_TLS", "SSL"}},
       {},
       {"", "", "", "", "", "h", 2525, "", "", "SSL", "", ""}},
      {"Resend variables beat the saved settings",
       {{"RESEND_API_KEY", " re_env "}, {"MAIL_FROM", "f@example.com"}, {"LUMBRA_MAIL_RELAY_KEY", "k"}},
       savedRelay,
       {"", "", "", "", "", "", 0, "", "", "", "f@example.com", "re_env"}},
      {"saved settings beat the relay variables",
       {{"LUMBRA_MAIL_RELAY_URL", "https://other/api/mail/send"}, {"LUMBRA_MAIL_RELAY_KEY", "lmm_env"}},
       savedRelay,
       savedRelay},
      {"relay variables when nothing is saved",
       {{"LUMBRA_MAIL_RELAY_URL", " https://c.example.com/api/mail/send "}, {"LUMBRA_MAIL_RELAY_KEY", " lmm_env "}},
       savedNothing,
       {"", "", "", "https://c.example.com/api/mail/send", "lmm_env", "", 0, "", "", "", "", ""}},
      {"only one relay variable gives the saved settings",
       {{"LUMBRA_MAIL_RELAY_KEY", "lmm_env"}},
       savedNothing,
       savedNothing},
      {"blank SMTP host is no SMTP host",
       {{"LUMBRA_SMTP_HOST", "   "}},
       savedNothing,
       savedNothing},
  };
  for (const auto& c : cases) {
    // A new scope for each case: the SMTP host of the first case would otherwise beat everything
    // in the later ones.
    test::ServerEnv scope;
    for (const auto& [k, v] : c.vars) scope.set(k, v);
    Config cfg;
    cfg.Mail = c.saved;
    EXPECT_EQ(configuredMail(cfg), c.want) << c.name;
  }
}

}  // namespace
}  // namespace lumbra
