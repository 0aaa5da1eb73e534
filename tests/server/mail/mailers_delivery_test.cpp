// End to end through the application's dynamic mailer: login codes and
// notifications go out by SMTP (the real aiosmtpd), the e-mail API and a
// centre's relay (loopback stand-ins), as the environment and the saved
// settings file choose at each use.
#include <gtest/gtest.h>

#include <cstdio>

#include "lib/json/json.h"
#include "server/base/config.h"
#include "server/mail/mail_config.h"
#include "tests/support/env.h"
#include "tests/support/fake_http.h"
#include "tests/support/smtpd.h"

namespace lumbra {
namespace {

using namespace std::chrono_literals;

TEST(MailDelivery, EveryWayChosenAtEachUse) {
  test::ServerEnv env;
  test::TempDir dir;
  test::TestCA ca;
  test::TrustCA trust(ca);
  test::Smtpd smtpd({.mode = "starttls", .user = "test", .password = "pw"}, &ca);
  test::FakeHTTP resend, centre;
  resend.answer(200, R"({"id":"msg_1"})");
  centre.answer(200, R"({"success":true,"sent":true})");

  Config cfg;
  cfg.DataDir = dir.path();
  cfg.BaseURL = "https://files.example.test";
  dynamicAdminMailer m(cfg);
  const std::string settings = dir.file("mail-settings.json");
  const std::string port = std::to_string(smtpd.port());
  auto sendBoth = [&m](const std::string& tag) {
    auto code = m.SendCode("user@example.test", "042917", 600s);
    EXPECT_TRUE(code) << tag << ": " << code.error().message();
    auto note = m.SendNotification(http::BackgroundContext::instance(), "user@example.test", "Ready " + tag,
                                   "Your file is ready.", "job-" + tag);
    EXPECT_TRUE(note) << tag << ": " << note.error().message();
  };
  auto counts = [&] {
    return std::vector<size_t>{smtpd.messages().size(), resend.seen().size(), centre.seen().size()};
  };

  // Nothing configured: not ready, and a code cannot go out.
  EXPECT_FALSE(m.NotificationReady());
  auto none = m.SendCode("user@example.test", "042917", 600s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "email is not configured: RESEND_API_KEY and MAIL_FROM are required");

  // Saved SMTP settings, written while the server runs.
  test::writeFile(settings, R"({"smtpHost":"localhost","smtpPort":)" + port +
                                R"(,"smtpUser":"test","smtpPassword":"pw","smtpTls":"starttls",)"
                                R"("from":"Lumbra <noreply@example.test>"})");
  EXPECT_TRUE(m.NotificationReady());
  sendBoth("smtp");
  EXPECT_EQ(counts(), (std::vector<size_t>{2, 0, 0}));
  auto mail = smtpd.messages();
  EXPECT_TRUE(mail[0].data.starts_with("From: \"Lumbra\" <noreply@example.test>\r\nTo: user@example.test\r\n"
                                       "Subject: =?UTF-8?B?"))
      << mail[0].data;
  EXPECT_NE(mail[0].data.find("验证码：042917\r\n有效期 10 分钟。\r\n"), std::string::npos);
  EXPECT_NE(mail[1].data.find("Subject: Ready smtp\r\n"), std::string::npos);
  EXPECT_TRUE(mail[1].data.ends_with("\r\n\r\nYour file is ready.\r\n"));
  EXPECT_TRUE(mail[1].tls);
  EXPECT_EQ(mail[1].login, "test");

  // The e-mail API from the environment overrides the saved file.
  env.set("RESEND_API_KEY", "re_live");
  env.set("MAIL_FROM", "API <api@example.test>");
  env.set("LUMBRA_RESEND_API_URL", resend.base());
  EXPECT_TRUE(m.NotificationReady());
  sendBoth("api");
  EXPECT_EQ(counts(), (std::vector<size_t>{2, 2, 0}));
  auto api = resend.seen();
  EXPECT_EQ(api[0].header.get("Authorization"), "Bearer re_live");
  EXPECT_FALSE(api[0].header.has("Idempotency-Key"));
  EXPECT_EQ(api[1].header.get("Idempotency-Key"), "lumbra-completion/job-api");
  auto body = json::parseStrict(api[1].body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["from"], "API <api@example.test>");
  EXPECT_EQ((*body)["subject"], "Ready api");

  // The saved file now names a relay for this very address.
  env.unset("RESEND_API_KEY");
  env.unset("MAIL_FROM");
  test::writeFile(settings, R"({"relayUrl":")" + centre.base() +
                                R"(/api/mail/send","relayKey":"lmm_inst","instanceUrl":"https://files.example.test/"})");
  EXPECT_TRUE(m.NotificationReady());
  sendBoth("relay");
  EXPECT_EQ(counts(), (std::vector<size_t>{2, 2, 2}));
  auto relayed = centre.seen();
  EXPECT_EQ(relayed[0].header.get("X-API-Key"), "lmm_inst");
  auto code = json::parseStrict(relayed[0].body);
  auto note = json::parseStrict(relayed[1].body);
  ASSERT_TRUE(code && note);
  EXPECT_EQ((*code)["template"], "verification-code");
  EXPECT_EQ((*code)["instanceUrl"], "https://files.example.test");
  EXPECT_EQ((*note)["template"], "notification");
  EXPECT_EQ((*note)["subject"], "Ready relay");

  // SMTP from the environment overrides the saved relay key; the sender is MAIL_FROM.
  env.set("LUMBRA_SMTP_HOST", " localhost ");
  env.set("LUMBRA_SMTP_PORT", port);
  env.set("LUMBRA_SMTP_USER", "test");
  env.set("LUMBRA_SMTP_PASSWORD", "pw");
  env.set("MAIL_FROM", "ops@example.test");
  sendBoth("env-smtp");
  EXPECT_EQ(counts(), (std::vector<size_t>{4, 2, 2}));
  EXPECT_TRUE(smtpd.messages()[3].data.starts_with("From: <ops@example.test>\r\n"));
  EXPECT_EQ(smtpd.messages()[3].mailFrom, "ops@example.test");
  for (const char* v : {"LUMBRA_SMTP_HOST", "LUMBRA_SMTP_PORT", "LUMBRA_SMTP_USER", "LUMBRA_SMTP_PASSWORD", "MAIL_FROM"}) {
    env.unset(v);
  }

  // A saved relay key registered for another address is not used.
  test::writeFile(settings, R"({"relayUrl":")" + centre.base() +
                                R"(/api/mail/send","relayKey":"lmm_inst","instanceUrl":"https://old.example.test"})");
  EXPECT_FALSE(m.NotificationReady());
  EXPECT_FALSE(m.SendCode("user@example.test", "042917", 600s));

  // Without a saved key, the relay variables of the environment serve.
  ASSERT_EQ(std::remove(settings.c_str()), 0);
  env.set("LUMBRA_MAIL_RELAY_URL", centre.base() + "/api/mail/send");
  env.set("LUMBRA_MAIL_RELAY_KEY", "lmm_env");
  sendBoth("env-relay");
  EXPECT_EQ(counts(), (std::vector<size_t>{4, 2, 4}));
  EXPECT_EQ(centre.seen()[3].header.get("X-API-Key"), "lmm_env");

  // A broken settings file stops every send until it is mended.
  test::writeFile(settings, "{broken");
  EXPECT_FALSE(m.NotificationReady());
  auto broken = m.SendNotification(http::BackgroundContext::instance(), "user@example.test", "s", "t", "k");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "invalid mail-settings.json");
  EXPECT_EQ(counts(), (std::vector<size_t>{4, 2, 4}));
}

}  // namespace
}  // namespace lumbra
