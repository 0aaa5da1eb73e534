// Mailer selection, the dynamic mailer re-reading its settings, and the
// e-mail API mailer against a loopback stand-in of the service that checks
// every request it receives.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "lib/http/server.h"
#include "lib/json/json.h"
#include "server/base/config.h"
#include "server/mail/mail_config.h"
#include "tests/support/env.h"
#include "tests/support/support.h"

namespace lumbra {
namespace {

using namespace std::chrono_literals;

// Checks which mailer a configuration yields and what requests and errors the e-mail API mailer
// produces. The selection table turns environment variables and saved settings into a Config,
// loads a mailer and compares its kind and readiness. The dynamic mailer is built once and then
// sees its settings file change under it. The API tests point LUMBRA_RESEND_API_URL at a
// FakeResend, which serves on its own thread and shares its canned answer and recorded requests
// with the test under one mutex. In these tests the variables are set before the mailer is built.
Config baseConfig(const std::string& dataDir) {
  Config c;
  c.DataDir = dataDir;
  c.BaseURL = "https://files.example.test";
  return c;
}

TEST(MailerSelection, Table) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    MailSettings saved;
    // An empty value keeps the address that baseConfig sets, which the saved relay cases are
    // compared with.
    std::string baseURL;
    std::string kind;
    // Kept apart from the kind because a mailer can be chosen and still be unable to send: a relay
    // over plain http to a remote host is of kind "relay" but not ready.
    bool ready;
  } cases[] = {
      {"nothing configured", {}, {}, "", "resend", false},
      {"smtp env beats saved relay",
       {{"LUMBRA_SMTP_HOST", "smtp.example.test"}, {"MAIL_FROM", "a@example.test"}},
       {.RelayURL = "https://c.example.test/api/mail/send", .RelayKey = "lmm_x"}, "", "smtp", true},
      {"smtp port with blank gives 587", {{"LUMBRA_SMTP_HOST", "h"}, {"LUMBRA_SMTP_PORT", " 25"}, {"MAIL_FROM", "a@b.c"}},
       {}, "", "smtp", true},
      {"resend env", {{"RESEND_API_KEY", "re_1"}, {"MAIL_FROM", "a@b.c"}}, {}, "", "resend", true},
      {"saved resend without sender", {}, {.ResendKey = "re_1"}, "", "resend", false},
      {"saved smtp and resend: smtp", {}, {.SMTPHost = "h", .SMTPPort = 25, .SMTPTLS = "none", .From = "a@b.c", .ResendKey = "re"},
       "", "smtp", true},
      {"saved relay, same instance modulo slashes", {},
       {.InstanceURL = "https://files.example.test//", .RelayURL = "https://c.example.test/api/mail/send", .RelayKey = "lmm_x"},
       "", "relay", true},
      {"saved relay for another address", {},
       {.InstanceURL = "https://old.example.test", .RelayURL = "https://c.example.test/api/mail/send", .RelayKey = "lmm_x"},
       "", "resend", false},
      {"relay env only url", {{"LUMBRA_MAIL_RELAY_URL", "https://c.example.test/api/mail/send"}}, {}, "", "resend", false},
      {"relay env both, no instance check",
       {{"LUMBRA_MAIL_RELAY_URL", "https://c.example.test/api/mail/send"}, {"LUMBRA_MAIL_RELAY_KEY", "lmm_y"}}, {}, "",
       "relay", true},
      {"relay over plain http to a remote host is not ready",
       {{"LUMBRA_MAIL_RELAY_URL", "http://c.example.test/api/mail/send"}, {"LUMBRA_MAIL_RELAY_KEY", "lmm_y"}}, {}, "",
       "relay", false},
      {"relay over plain http to loopback is ready",
       {{"LUMBRA_MAIL_RELAY_URL", "http://127.0.0.1:9/api/mail/send"}, {"LUMBRA_MAIL_RELAY_KEY", "lmm_y"}}, {}, "",
       "relay", true},
      {"relay with a base URL that is not an origin is not ready",
       {{"LUMBRA_MAIL_RELAY_URL", "https://c.example.test/api/mail/send"}, {"LUMBRA_MAIL_RELAY_KEY", "lmm_y"}}, {},
       "https://files.example.test/sub", "relay", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ServerEnv env;
    for (const auto& [k, v] : c.env) env.set(k, v);
    test::TempDir dir;
    // The saved settings are assigned after the base configuration, so a case starts from the same
    // data directory layout and address and differs in what its row names.
    Config cfg = baseConfig(dir.path());
    if (!c.baseURL.empty()) cfg.BaseURL = c.baseURL;
    cfg.Mail = c.saved;
    auto m = loadMailerForConfig(cfg);
    EXPECT_EQ(m->kind(), c.kind);
    EXPECT_EQ(m->NotificationReady(), c.ready);
    // The cast is unchecked and relies on this row giving an smtpAdminMailer. Its port text " 25"
    // has a leading blank, so it is not read as 25 and the port becomes 587.
    if (c.name == "smtp port with blank gives 587") {
      EXPECT_EQ(static_cast<smtpAdminMailer&>(*m).settings.SMTPPort, 587);
    }
  }
}

TEST(DynamicMailer, RereadsSettingsAtEveryUse) {
  test::ServerEnv env;
  test::TempDir dir;
  Config cfg = baseConfig(dir.path());
  cfg.Mail.From = "kept@example.test";
  // Built once, before the settings file exists. What follows uses this same object, so a changed
  // result can come from rereading the file and not from a new mailer.
  dynamicAdminMailer m(cfg);
  // A sender without a key or host is not enough to send.
  EXPECT_FALSE(m.NotificationReady());

  test::writeFile(dir.file("mail-settings.json"), R"({"resendKey":"re_live"})");
  // The result may hold an error, and its value points to the mailer, hence the two dereferences
  // below.
  auto cur = m.current();
  ASSERT_TRUE(cur);
  EXPECT_EQ((*cur)->kind(), "resend");
  // A key absent from the file keeps the value the configuration held.
  EXPECT_EQ(static_cast<resendAdminMailer&>(**cur).from, "kept@example.test");
  EXPECT_TRUE(m.NotificationReady());

  // A broken file must not leave the key read a moment ago in use: readiness turns false and both
  // send calls return the parse failure as their error.
  test::writeFile(dir.file("mail-settings.json"), "{not json");
  EXPECT_FALSE(m.NotificationReady());
  auto sent = m.SendCode("a@example.test", "123456", 10min);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "invalid mail-settings.json");
  auto note = m.SendNotification(http::BackgroundContext::instance(), "a@example.test", "s", "t", "k");
  ASSERT_FALSE(note);
  EXPECT_EQ(note.error().message(), "invalid mail-settings.json");
}

TEST(ResendMailer, CodeMinutes) {
  // Minutes are rounded to the nearest, halves upwards, with a floor of one: 89 s is 1.48 and
  // gives 1, 90 s is 1.5 and gives 2, 150 s is 2.5 and gives 3, while 20 s and 0 s are lifted to
  // 1.
  struct Case {
    std::chrono::nanoseconds validity;
    int64_t minutes;
  } cases[] = {{90s, 2}, {89s, 1}, {20s, 1}, {600s, 10}, {0s, 1}, {150s, 3}};
  for (const auto& c : cases) EXPECT_EQ(resendCodeMinutes(c.validity), c.minutes) << c.validity.count();
}

TEST(ResendMailer, UnconfiguredRefusesWithoutARequest) {
  resendAdminMailer unconfigured("", "");
  EXPECT_FALSE(unconfigured.NotificationReady());
  auto r = unconfigured.SendCode("a@example.test", "123456", 600s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "email is not configured: RESEND_API_KEY and MAIL_FROM are required");
  // A key alone does not make the mailer ready; the sender is required too.
  resendAdminMailer keyOnly("re_1", "");
  EXPECT_FALSE(keyOnly.NotificationReady());
}

// The loopback stand-in of the e-mail API: records each request and
// answers what the test asks for.
class FakeResend {
 public:
  struct Seen {
    std::string method, path, auth, contentType, idempotency, body;
    // Presence is stored beside the value so that a test can tell an absent header from one sent
    // empty.
    bool hasIdempotency = false;
  };
  // The handler captures this while the later members are not yet constructed. That is sound
  // because requests are served from the thread started in the body, after construction of the
  // members. Listening on port 0 lets the system pick a free port, and doing it before the thread
  // starts makes base() usable at once.
  FakeResend() : server_([this](http::ResponseWriter& w, http::Request& r) { serve(w, r); }) {
    EXPECT_TRUE(server_.listen("127.0.0.1:0"));
    thread_ = std::thread([this] { (void)server_.serve(); });
  }
  // The server is stopped first because join waits for serve() to return. The join must come
  // before the members go, since the handler uses them.
  ~FakeResend() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  // The answer stays in force for later requests until the next call replaces it.
  void answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    std::lock_guard l(mu_);
    status_ = status;
    body_ = std::move(body);
    headers_ = std::move(headers);
  }
  // Returns a copy, so the caller can inspect it while the server thread goes on recording.
  std::vector<Seen> seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  void serve(http::ResponseWriter& w, http::Request& r) {
    Seen s{r.method, r.path, r.header.get("Authorization"), r.header.get("Content-Type"),
           r.header.get("Idempotency-Key"), "", r.header.has("Idempotency-Key")};
    char buf[4096];
    // Bodies longer than the buffer arrive in several pieces; an error or a read of zero bytes
    // ends the loop.
    for (;;) {
      auto n = r.body().read(std::span<char>(buf, sizeof buf));
      if (!n || *n == 0) break;
      s.body.append(buf, *n);
    }
    // Taken after the body has been read, so a slow sender does not block the test. The request is
    // recorded before the answer is written, so a client that has its response will find the
    // request in seen().
    std::lock_guard l(mu_);
    seen_.push_back(s);
    // Headers have to be set before writeHeader sends them off.
    for (auto& [k, v] : headers_) w.header().set(k, v);
    w.writeHeader(status_);
    (void)w.write(body_);
  }
  http::Server server_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  int status_ = 200;
  std::string body_ = R"({"id":"msg_1"})";
  std::vector<std::pair<std::string, std::string>> headers_;
};

TEST(ResendMailer, SendCodeRequestShape) {
  test::ServerEnv env;
  FakeResend fake;
  // The trailing slash is deliberate: the path must still come out as "/emails", not "//emails".
  env.set("LUMBRA_RESEND_API_URL", fake.base() + "/");
  resendAdminMailer m("re_secret", "Lumbra <noreply@example.test>");
  // The 90 s validity appears as 2 minutes in the text checked below.
  ASSERT_TRUE(m.SendCode("user@example.test", "042917", 90s));
  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/emails");
  EXPECT_EQ(seen[0].auth, "Bearer re_secret");
  EXPECT_EQ(seen[0].contentType, "application/json");
  // Login codes go out without this header, unlike notifications.
  EXPECT_FALSE(seen[0].hasIdempotency);
  // Keys in byte order, the sender untouched.
  EXPECT_EQ(seen[0].body,
            R"({"from":"Lumbra \u003cnoreply@example.test\u003e","subject":"Lumbra 登录验证码 042917",)"
            R"("text":"你正在验证 Lumbra 邮箱账户。\r\n\r\n验证码：042917\r\n\r\n有效期 2 分钟。如果不是你本人操作，请忽略本邮件。\r\n",)"
            R"("to":["user@example.test"]})");
}

TEST(ResendMailer, AnswersBecomeErrors) {
  test::ServerEnv env;
  FakeResend fake;
  env.set("LUMBRA_RESEND_API_URL", fake.base());
  resendAdminMailer m("re_secret", "noreply@example.test");
  struct Case {
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty codeError marks a case where both calls succeed. The two texts differ because a
    // code error repeats the API's message while a notification error gives just the status.
    std::string codeError, noteError;
  } cases[] = {
      {422, R"({"message":"Invalid `to` field"})", {}, "Resend HTTP 422: Invalid `to` field", "email provider HTTP 422"},
      {500, "<html>oops</html>", {}, "Resend HTTP 500", "email provider HTTP 500"},
      {302, "", {{"Location", "https://elsewhere.example.test/"}}, "Resend HTTP 302", "email provider HTTP 302"},
      {200, std::string(200000, 'x'), {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fake.answer(c.status, c.body, c.headers);
    auto code = m.SendCode("user@example.test", "123456", 600s);
    auto note = m.SendNotification(http::BackgroundContext::instance(), "user@example.test", "s", "t", "");
    // The 200 case carries 200000 bytes that are not JSON, so success rests on the status and not
    // on a readable body.
    if (c.codeError.empty()) {
      EXPECT_TRUE(code);
      EXPECT_TRUE(note);
    } else {
      ASSERT_FALSE(code);
      EXPECT_EQ(code.error().message(), c.codeError);
      // The API key must not leak into an error text.
      EXPECT_EQ(code.error().message().find("re_secret"), std::string::npos);
      ASSERT_FALSE(note);
      EXPECT_EQ(note.error().message(), c.noteError);
    }
  }
  // A notification with an empty key still names the prefix.
  auto seen = fake.seen();
  ASSERT_FALSE(seen.empty());
  // The last request recorded is a notification, because the loop sends the code first.
  EXPECT_TRUE(seen.back().hasIdempotency);
  EXPECT_EQ(seen.back().idempotency, "lumbra-completion/");
  // Four cases with two calls apiece make 8 requests, so nothing was retried either.
  EXPECT_EQ(seen.size(), 8u);  // the 302 was not followed
}

TEST(ResendMailer, TransportFailures) {
  test::ServerEnv env;
  // The port was free a moment ago and gets no listener here, so the connection is expected to
  // fail.
  env.set("LUMBRA_RESEND_API_URL", "http://127.0.0.1:" + std::to_string(test::freePort()));
  resendAdminMailer m("re_secret", "noreply@example.test");
  auto code = m.SendCode("user@example.test", "123456", 600s);
  ASSERT_FALSE(code);
  // Searching with rfind from position 0 tests for a prefix; what follows depends on the system's
  // error text. The notification error below stays generic.
  EXPECT_EQ(code.error().message().rfind("call Resend: ", 0), 0u) << code.error().message();
  auto note = m.SendNotification(http::BackgroundContext::instance(), "user@example.test", "s", "t", "k1");
  ASSERT_FALSE(note);
  EXPECT_EQ(note.error().message(), "email transport failed");
}

}  // namespace
}  // namespace lumbra
