// Administrator sign-in over real HTTP against a started App: first-run
// setup, codes read from the mail the real SMTP server (aiosmtpd)
// received, token sign-in, and the session cookie with its attributes,
// its expiry second and every way a cookie value can be wrong.
#include "lib/log/log.h"
#include "server/admin/admin_auth.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/timeutil.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"
#include "server/base/helpers.h"
#include "tests/support/app_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/smtpd.h"

namespace lumbra {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Env = std::map<std::string, std::string>;

constexpr char adminToken[] = "test-admin-token-0123456789abcdef";  // set by TestApp
const std::string missingCode = "验证码不存在或已过期，请重新获取";

struct Answer {
  long status = 0;
  json::Value body;
  test::HttpResponse raw;
};

// from: the local address the request leaves from (another client on
// loopback); empty: 127.0.0.1.
// One request from `from` (the fixture's own address when empty), with
// `body` as JSON when asJSON.
Answer send(test::TestApp& t, const std::string& method, const std::string& path, const std::string& body,
            Headers headers, const std::string& from, bool asJSON) {
  test::HttpRequest req;
  req.method = method;
  req.url = t.url(path);
  req.fromAddress = from;
  req.headers = std::move(headers);
  if (asJSON) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = body;
    req.sendBody = true;
  }
  auto resp = test::http(req);
  EXPECT_EQ(resp.error, "");
  return Answer{resp.status, json::Value::parse(resp.body, nullptr, false), resp};
}

Answer post(test::TestApp& t, const std::string& path, const std::string& body, Headers headers = {},
            const std::string& from = "") {
  return send(t, "POST", path, body, std::move(headers), from, true);
}

long trafficStatus(test::TestApp& t, Headers headers) {
  return test::httpGet(t.url("/api/admin/traffic"), std::move(headers)).status;
}

std::string emailBody(const std::string& email) { return json::dump(json::Value{{"email", email}}); }
std::string codeBody(const std::string& email, const std::string& code) {
  return json::dump(json::Value{{"email", email}, {"code", code}});
}

std::map<std::string, std::string> mailEnv(uint16_t port, std::map<std::string, std::string> extra) {
  extra.emplace("LUMBRA_SMTP_HOST", "127.0.0.1");
  extra.emplace("LUMBRA_SMTP_PORT", std::to_string(port));
  extra.emplace("LUMBRA_SMTP_TLS", "none");
  extra.emplace("MAIL_FROM", "Lumbra <noreply@example.test>");
  return extra;
}

std::string mailedCode(const test::Smtpd& smtpd, const std::string& to) {
  auto mails = smtpd.messages();
  for (auto it = mails.rbegin(); it != mails.rend(); ++it) {
    const std::string mark = "验证码：";
    size_t at = it->data.find(mark);
    if (!it->rcptTos.empty() && it->rcptTos[0] == to && at != std::string::npos) {
      return it->data.substr(at + mark.size(), 6);
    }
  }
  ADD_FAILURE() << "no code mailed to " << to;
  return "";
}

struct MailedAdmin {
  explicit MailedAdmin(std::map<std::string, std::string> env, test::SmtpdOptions opt = {.mode = "plain"})
      : smtpd(opt, nullptr), t(mailEnv(smtpd.port(), std::move(env))) {}
  test::RunningApp& app() { return t.app(); }
  int64_t codeRows(const std::string& email) {
    auto row = app().db()->queryRow("SELECT COUNT(*) FROM admin_login_codes WHERE email = ?", email);
    return row && *row ? (*row)->int64(0) : -1;
  }
  // The clock of the code windows moves on by seconds: every window began
  // that much earlier, and so was every account code sent.
  void timePasses(int64_t seconds) {
    ASSERT_TRUE(app().db()->exec("UPDATE account_mail_limits SET window_start = window_start - ?", seconds));
    ASSERT_TRUE(app().db()->exec("UPDATE account_codes SET sent_at = sent_at - ?, expires_at = expires_at - ?",
                               seconds, seconds));
  }
  test::Smtpd smtpd;
  test::TestApp t;
};

// Code requests that a window refuses, for each address, asked while every
// window began age seconds ago: within one second of the clock, so that
// the waits they are told can be compared. A refusal changes nothing, so
// the requests may be asked again when the second turned meanwhile.
std::vector<Answer> refusedAt(MailedAdmin& s, int64_t age, const std::vector<std::string>& emails) {
  std::vector<Answer> answers;
  for (int round = 0; round < 20; round++) {
    const int64_t now = timeutil::nowUnix();
    EXPECT_TRUE(s.app().db()->exec("UPDATE account_mail_limits SET window_start = ?", now - age));
    answers.clear();
    for (const std::string& e : emails) answers.push_back(post(s.t, "/admin/auth/request", emailBody(e)));
    if (timeutil::nowUnix() == now) break;
  }
  return answers;
}

// The Set-Cookie value split into its value and attributes.
struct Cookie {
  std::string value;
  std::vector<std::string> attributes;
};
Cookie parseCookie(const std::string& header) {
  Cookie c;
  size_t start = 0;
  bool first = true;
  while (start <= header.size()) {
    size_t semi = header.find("; ", start);
    std::string part = header.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
    if (first) {
      EXPECT_TRUE(part.starts_with("lumbra_admin=")) << header;
      c.value = part.substr(std::string("lumbra_admin=").size());
      first = false;
    } else {
      c.attributes.push_back(part);
    }
    if (semi == std::string::npos) break;
    start = semi + 2;
  }
  return c;
}

std::string payloadOf(const std::string& value) {
  auto text = crypto::decodeBase64URLRaw(value.substr(0, value.find('.')));
  return text ? *text : "";
}

// ---- setup ----

TEST(AdminSetup, OnceWithTheBearerTokenThenCodeSignIn) {
  MailedAdmin s(Env{{"LUMBRA_ADMIN_TOKEN_LOGIN", "true"}});
  auto early = post(s.t, "/admin/auth/request", emailBody("root@example.test"));
  EXPECT_EQ(early.status, 503) << early.raw.body;
  EXPECT_EQ(early.body.value("code", ""), "ADMIN_SETUP_REQUIRED");
  EXPECT_EQ(early.body.value("error", ""), "请先在管理页面初始化管理员邮箱");
  EXPECT_EQ(early.body.value("action", ""), "setup_admin");
  EXPECT_EQ(early.body.value("hint", ""), "Open /admin/ to configure the first administrator");
  EXPECT_FALSE(early.body.value("retryable", true));
  EXPECT_EQ(early.raw.header("Retry-After"), "");

  struct Case {
    const char* name;
    Headers headers;
    std::string body;
    long status;
    std::string message;
  } refusals[] = {
      {"no credential", {}, emailBody("root@example.test"), 401, "请输入服务器的初始化凭据"},
      {"bare token", {{"Authorization", adminToken}}, emailBody("root@example.test"), 401, "请输入服务器的初始化凭据"},
      {"scheme in lower case", {{"Authorization", std::string("bearer ") + adminToken}}, emailBody("root@example.test"),
       401, "请输入服务器的初始化凭据"},
      {"wrong token", {{"Authorization", "Bearer test-admin-token-0123456789abcdeX"}}, emailBody("root@example.test"),
       401, "请输入服务器的初始化凭据"},
      {"not an address", {{"Authorization", std::string("Bearer ") + adminToken}}, emailBody("root"), 400,
       "请输入有效的管理员邮箱地址"},
      {"longer than 254 bytes", {{"Authorization", std::string("Bearer ") + adminToken}},
       emailBody(std::string(63, 'a') + "@" + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                 std::string(63, 'd') + ".test"),
       400, "请输入有效的管理员邮箱地址"},
  };
  for (const Case& c : refusals) {
    auto a = post(s.t, "/admin/setup", c.body, c.headers);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.raw.body;
    EXPECT_EQ(a.body.value("error", ""), c.message) << c.name;
    EXPECT_EQ(a.raw.header("Cache-Control"), "no-store") << c.name;
  }
  EXPECT_FALSE(s.app().adminAuth().adminConfigured());

  auto setup = post(s.t, "/admin/setup", emailBody(" Root@Example.TEST "),
                    {{"Authorization", std::string("Bearer ") + adminToken}});
  ASSERT_EQ(setup.status, 200) << setup.raw.body;
  EXPECT_EQ(setup.body, (json::Value{{"configured", true},
                                     {"email", "root@example.test"},
                                     {"emailReady", true},
                                     {"redirect", "/admin/"}}));
  EXPECT_TRUE(s.app().adminAuth().adminConfigured());
  auto again = post(s.t, "/admin/setup", emailBody("other@example.test"), {{"Authorization", "Bearer wrong"}});
  EXPECT_EQ(again.status, 409) << again.raw.body;
  EXPECT_EQ(again.body.value("error", ""), "管理员邮箱已配置，不能重复初始化");
  EXPECT_EQ(again.body.value("code", ""), "CONFLICT");

  // Token sign-in needs a configured address; the setup address is not one.
  auto token = post(s.t, "/admin/auth/token", json::dump(json::Value{{"token", adminToken}}));
  EXPECT_EQ(token.status, 404) << token.raw.body;
  EXPECT_EQ(token.body.value("error", ""), "This login method is not enabled");

  // The setup address signs in by code.
  ASSERT_EQ(post(s.t, "/admin/auth/request", emailBody("root@example.test")).status, 200);
  auto in = post(s.t, "/admin/auth/verify", codeBody("root@example.test", mailedCode(s.smtpd, "root@example.test")));
  ASSERT_EQ(in.status, 200) << in.raw.body;
  Cookie cookie = parseCookie(in.raw.header("Set-Cookie"));
  EXPECT_EQ(trafficStatus(s.t, {{"Cookie", "lumbra_admin=" + cookie.value}}), 200);
}

// ---- codes ----

TEST(AdminCodeSignIn, CodesTriesAndTheSessionCookie) {
  MailedAdmin s(Env{{"LUMBRA_ADMIN_EMAILS", "ops@example.test, Second@Example.test"}});
  test::LogCapture logs(s.app().log());
  const json::Value sent = {{"expiresInSeconds", 600}, {"sent", true}};

  // A stranger gets the same answer and nothing is stored or mailed.
  auto stranger = post(s.t, "/admin/auth/request", emailBody("stranger@example.test"));
  EXPECT_EQ(stranger.status, 200);
  EXPECT_EQ(stranger.body, sent);
  EXPECT_EQ(s.codeRows("stranger@example.test"), 0);
  EXPECT_TRUE(s.smtpd.messages().empty());
  auto bad = post(s.t, "/admin/auth/request", emailBody("ops"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body.value("error", ""), "请输入有效的邮箱地址");

  auto asked = post(s.t, "/admin/auth/request", emailBody(" OPS@example.test"));
  ASSERT_EQ(asked.status, 200) << asked.raw.body;
  EXPECT_EQ(asked.body, sent);
  EXPECT_EQ(asked.raw.header("Cache-Control"), "no-store");
  const std::string code = mailedCode(s.smtpd, "ops@example.test");
  auto row = s.app().db()->queryRow("SELECT code_hash, expires_at, sent_at, attempts FROM admin_login_codes");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->text(0), s.app().adminAuth().adminCodeHash("ops@example.test", code));
  auto expires = timeutil::parseRFC3339((*row)->text(1));
  auto sentAt = timeutil::parseRFC3339((*row)->text(2));
  ASSERT_TRUE(expires && sentAt) << (*row)->text(1) << " " << (*row)->text(2);
  EXPECT_EQ(*expires - *sentAt, std::chrono::minutes(10));
  EXPECT_EQ(timeutil::formatRFC3339Nano(*sentAt), (*row)->text(2)) << "fraction without trailing zeros";

  // The resend gap: the whole seconds still to wait.
  auto gap = refusedAt(s, 20, {"ops@example.test"})[0];
  EXPECT_EQ(gap.status, 429) << gap.raw.body;
  EXPECT_EQ(gap.body.value("error", ""), "发送过于频繁，请稍后再试");
  EXPECT_EQ(gap.body.value("code", ""), "RATE_LIMITED");
  EXPECT_EQ(gap.raw.header("Retry-After"), "40");
  EXPECT_EQ(gap.body.value("retryAfterSeconds", 0), 40);

  // Malformed codes touch nothing.
  for (const std::string& c : {code.substr(0, 5), code + "1", std::string("")}) {
    auto a = post(s.t, "/admin/auth/verify", codeBody("ops@example.test", c));
    EXPECT_EQ(a.status, 401) << c;
    EXPECT_EQ(a.body.value("error", ""), missingCode) << c;
  }
  EXPECT_EQ(post(s.t, "/admin/auth/verify", codeBody("stranger@example.test", code)).body.value("error", ""),
            missingCode);
  EXPECT_EQ(s.app().db()->queryRow("SELECT attempts FROM admin_login_codes").value()->int64(0), 0);

  // Five wrong tries count down; the sixth fails even with the right code.
  const std::string wrong = std::string(1, code[0] == '9' ? '0' : '9') + code.substr(1);
  for (int left = 4; left >= 0; left--) {
    auto a = post(s.t, "/admin/auth/verify", codeBody("ops@example.test", wrong));
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body.value("error", ""), "验证码不正确（还可尝试 " + std::to_string(left) + " 次）");
  }
  auto sixth = post(s.t, "/admin/auth/verify", codeBody("ops@example.test", code));
  EXPECT_EQ(sixth.status, 429) << sixth.raw.body;
  EXPECT_EQ(sixth.body.value("error", ""), "尝试次数过多，请重新获取验证码");
  EXPECT_EQ(s.codeRows("ops@example.test"), 0);

  // A used-up code does not lift the gap; once it has passed, a new code.
  // A trailing blank is trimmed; the cookie follows.
  EXPECT_EQ(post(s.t, "/admin/auth/request", emailBody("ops@example.test")).status, 429);
  s.timePasses(61);
  ASSERT_EQ(post(s.t, "/admin/auth/request", emailBody("ops@example.test")).status, 200);
  const int64_t before = timeutil::nowUnix();
  auto in = post(s.t, "/admin/auth/verify", codeBody("ops@example.test", mailedCode(s.smtpd, "ops@example.test") + " "));
  const int64_t after = timeutil::nowUnix();
  ASSERT_EQ(in.status, 200) << in.raw.body;
  EXPECT_EQ(in.body, (json::Value{{"authenticated", true}, {"email", "ops@example.test"}, {"redirect", "/admin/"}}));
  EXPECT_EQ(in.raw.header("Cache-Control"), "");
  EXPECT_EQ(s.codeRows("ops@example.test"), 0) << "a used code is gone";
  Cookie cookie = parseCookie(in.raw.header("Set-Cookie"));
  EXPECT_EQ(cookie.attributes, (std::vector<std::string>{"Path=/", "Max-Age=1209600", "HttpOnly", "SameSite=Strict"}));
  const std::string payload = payloadOf(cookie.value);
  ASSERT_TRUE(payload.starts_with("ops@example.test|")) << payload;
  const int64_t expiry = std::stoll(payload.substr(payload.find('|') + 1));
  EXPECT_GE(expiry, before + 1209600);
  EXPECT_LE(expiry, after + 1209600);
  EXPECT_EQ(trafficStatus(s.t, {{"Cookie", "theme=dark; lumbra_admin=" + cookie.value}}), 200);
  EXPECT_EQ(trafficStatus(s.t, {}), 401);

  // A code found expired is deleted, and stays missing.
  ASSERT_EQ(post(s.t, "/admin/auth/request", emailBody("second@example.test")).status, 200);
  const std::string late = mailedCode(s.smtpd, "second@example.test");
  ASSERT_TRUE(s.app().db()->exec("UPDATE admin_login_codes SET expires_at = ?", isoNow()));
  for (int i = 0; i < 2; i++) {
    auto a = post(s.t, "/admin/auth/verify", codeBody("second@example.test", late));
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body.value("error", ""), missingCode);
    EXPECT_EQ(s.codeRows("second@example.test"), 0);
  }

  const std::string logged = logs.all();
  EXPECT_NE(logged.find("admin login rejected email=stranger@example.test remote=127.0.0.1:"), std::string::npos)
      << logged;
  EXPECT_NE(logged.find("admin login code sent email=ops@example.test"), std::string::npos) << logged;
  EXPECT_NE(logged.find("admin login succeeded email=ops@example.test"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(code), std::string::npos) << "a code reached the log";
  EXPECT_EQ(logged.find(cookie.value.substr(cookie.value.find('.') + 1)), std::string::npos);
}

// A mail that failed leaves no code and no gap. A mailer that failed once
// may send the next time; with no mailer configured at all no retry can
// succeed, and the answer says that mail is not configured.
TEST(AdminCodeSignIn, FailedMailLeavesNoCodeAndNoGap) {
  struct Case {
    const char* name;
    bool mailer;  // an SMTP server that refuses the recipient, or none at all
    bool retryable;
    std::string code;
    std::string hint;  // a part of it
  };
  const Case cases[] = {
      {"a mailer that fails", true, true, "INTERNAL_ERROR", "Retry later"},
      {"no mailer", false, false, "MAIL_NOT_CONFIGURED", "Mail is not configured on this server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One server at a time: the mail settings are read from the process
    // environment that each one sets.
    const Env env{{"LUMBRA_ADMIN_EMAILS", "ops@example.test"}};
    std::optional<MailedAdmin> mailed;
    std::optional<test::TestApp> unmailed;
    if (c.mailer) {
      mailed.emplace(env, test::SmtpdOptions{.mode = "plain", .rejectRecipient = true});
    } else {
      unmailed.emplace(env);
    }
    test::TestApp& t = c.mailer ? mailed->t : *unmailed;
    for (int i = 0; i < 2; i++) {
      auto a = post(t, "/admin/auth/request", emailBody("ops@example.test"));
      EXPECT_EQ(a.status, 502) << a.raw.body;
      EXPECT_EQ(a.body.value("error", ""), "验证码发送失败，请联系管理员");
      EXPECT_EQ(a.body.value("retryable", !c.retryable), c.retryable) << a.raw.body;
      EXPECT_EQ(a.body.value("code", ""), c.code) << a.raw.body;
      EXPECT_NE(a.body.value("hint", "").find(c.hint), std::string::npos) << a.raw.body;
      auto rows = t.app().db()->queryRow("SELECT COUNT(*) FROM admin_login_codes");
      ASSERT_TRUE(rows && *rows);
      EXPECT_EQ((*rows)->int64(0), 0);
    }
  }
}

// ---- rationing of codes ----

// Request a code, guess until it is used up, ask again at once, and let a
// minute pass: an administrator's address gets no more codes in an hour
// than an account address does, and a used-up code lifts no limit.
TEST(AdminCodeLimits, GuessingLoopGetsNoMoreCodesThanAnAccountAddress) {
  MailedAdmin s(Env{{"LUMBRA_ADMIN_EMAILS", "ops@example.test"}});
  struct Road {
    const char* name;
    std::string request, verify, email;
    std::string capped;  // the refusal once the hour's codes are spent
  } roads[] = {
      {"account", "/api/auth/request-code", "/api/auth/verify-code", "guesser@example.test",
       "Email login request limit reached; try later"},
      {"administrator", "/admin/auth/request", "/admin/auth/verify", "ops@example.test", "发送过于频繁，请稍后再试"},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    int codes = 0;
    Answer refused;
    for (int round = 0; round < 30; round++) {
      Answer asked = post(s.t, road.request, emailBody(road.email));
      if (asked.status != 200) {
        refused = asked;
        break;
      }
      codes++;
      const std::string code = mailedCode(s.smtpd, road.email);
      const std::string wrong = std::string(1, code[0] == '9' ? '0' : '9') + code.substr(1);
      int guesses = 0;
      for (; guesses < 10; guesses++) {
        if (post(s.t, road.verify, codeBody(road.email, wrong)).status == 429) break;
      }
      EXPECT_LE(guesses, 5) << "the code is used up after five wrong guesses";
      Answer again = post(s.t, road.request, emailBody(road.email));
      EXPECT_EQ(again.status, 429) << "round " << round << ": " << again.raw.body;
      s.timePasses(61);
    }
    EXPECT_EQ(codes, 5);
    EXPECT_EQ(refused.status, 429) << refused.raw.body;
    EXPECT_EQ(refused.body.value("error", ""), road.capped);
    EXPECT_GT(refused.body.value("retryAfterSeconds", 0), 3000);
    int64_t mailed = 0;
    for (const auto& m : s.smtpd.messages()) mailed += !m.rcptTos.empty() && m.rcptTos[0] == road.email;
    EXPECT_EQ(mailed, 5);
  }
}

// An administrator's address and an unknown one get the same answer, in
// status and body: the first request, the one right after it, the one
// after five codes in an hour, and the one after twenty codes from one
// client.
TEST(AdminCodeLimits, AdministratorAndUnknownAddressesAnswerAlike) {
  std::string admins = "ops@example.test";
  for (int i = 2; i <= 7; i++) admins += ", ops" + std::to_string(i) + "@example.test";
  MailedAdmin s(Env{{"LUMBRA_ADMIN_EMAILS", admins}});
  const std::string admin = "ops@example.test", stranger = "stranger@example.test";
  // Alike but for what every answer has of its own: its request id and
  // its time.
  auto expectAlike = [](const Answer& a, const Answer& b, long status, const std::string& what) {
    EXPECT_EQ(a.status, status) << what << ": " << a.raw.body;
    EXPECT_EQ(b.status, a.status) << what;
    json::Value left = a.body, right = b.body;
    for (json::Value* v : {&left, &right}) {
      if (v->is_object()) v->erase("requestId");
      if (v->is_object()) v->erase("timestamp");
    }
    EXPECT_EQ(right, left) << what << ": " << a.raw.body << " / " << b.raw.body;
    EXPECT_EQ(b.raw.header("Retry-After"), a.raw.header("Retry-After")) << what;
  };

  Answer first = post(s.t, "/admin/auth/request", emailBody(admin));
  expectAlike(first, post(s.t, "/admin/auth/request", emailBody(stranger)), 200, "first");
  EXPECT_EQ(s.codeRows(admin), 1);
  EXPECT_EQ(s.codeRows(stranger), 0);

  auto second = refusedAt(s, 15, {admin, stranger});
  expectAlike(second[0], second[1], 429, "second at once");
  EXPECT_EQ(second[0].body.value("retryAfterSeconds", 0), 45);

  for (int i = 2; i <= 5; i++) {
    s.timePasses(61);
    for (const std::string& e : {admin, stranger}) {
      EXPECT_EQ(post(s.t, "/admin/auth/request", emailBody(e)).status, 200) << e << " code " << i;
    }
  }
  auto sixth = refusedAt(s, 400, {admin, stranger});
  expectAlike(sixth[0], sixth[1], 429, "sixth in the hour");
  EXPECT_EQ(sixth[0].body.value("error", ""), "发送过于频繁，请稍后再试");
  EXPECT_EQ(sixth[0].body.value("retryAfterSeconds", 0), 3200);

  // Ten codes were asked for from this client so far; ten more addresses,
  // half of them administrators', fill its hour.
  for (int i = 2; i <= 6; i++) {
    for (const char* who : {"ops", "nobody"}) {
      const std::string e = std::string(who) + std::to_string(i) + "@example.test";
      EXPECT_EQ(post(s.t, "/admin/auth/request", emailBody(e)).status, 200) << e;
    }
  }
  auto client = refusedAt(s, 400, {"ops7@example.test", "nobody7@example.test"});
  expectAlike(client[0], client[1], 429, "21st from one client");
  EXPECT_EQ(client[0].body.value("retryAfterSeconds", 0), 3200);
  EXPECT_EQ(s.codeRows("ops7@example.test"), 0);
}

TEST(AdminCodeSignIn, SimultaneousGuessesShareNoTry) {
  MailedAdmin s(Env{{"LUMBRA_ADMIN_EMAILS", "ops@example.test"}});
  ASSERT_EQ(post(s.t, "/admin/auth/request", emailBody("ops@example.test")).status, 200);
  const std::string code = mailedCode(s.smtpd, "ops@example.test");
  const std::string wrong = std::string(1, code[0] == '9' ? '0' : '9') + code.substr(1);
  std::vector<std::string> errors(8);
  std::vector<std::thread> guessers;
  for (size_t i = 0; i < errors.size(); i++) {
    guessers.emplace_back([&, i] {
      errors[i] = post(s.t, "/admin/auth/verify", codeBody("ops@example.test", wrong)).body.value("error", "");
    });
  }
  for (auto& g : guessers) g.join();
  int counted = 0;
  for (const std::string& e : errors) counted += e.starts_with("验证码不正确");
  EXPECT_EQ(counted, 5) << "five tries in all, however they arrive";
  EXPECT_EQ(s.codeRows("ops@example.test"), 0);
}

// ---- token sign-in ----

TEST(AdminTokenLogin, SessionForTheFirstAddressWithSecureOnHTTPS) {
  test::TestApp t({{"LUMBRA_ADMIN_TOKEN_LOGIN", "true"},
                   {"LUMBRA_ADMIN_EMAILS", "first@example.test,second@example.test"},
                   {"LUMBRA_BASE_URL", "https://files.example.test"},
                   {"LUMBRA_ADMIN_SESSION_TTL", "90m"}});
  auto wrong = post(t, "/admin/auth/token", json::dump(json::Value{{"token", std::string(adminToken) + " "}}));
  EXPECT_EQ(wrong.status, 401) << "the token is used as sent";
  EXPECT_EQ(wrong.body.value("error", ""), "管理员凭据不正确");
  EXPECT_EQ(post(t, "/admin/auth/token", "{}").status, 401);

  auto in = post(t, "/admin/auth/token", json::dump(json::Value{{"TOKEN", adminToken}}));
  ASSERT_EQ(in.status, 200) << in.raw.body;
  EXPECT_EQ(in.body, (json::Value{{"authenticated", true}, {"redirect", "/admin/"}}));
  EXPECT_EQ(in.raw.header("Cache-Control"), "no-store");
  Cookie cookie = parseCookie(in.raw.header("Set-Cookie"));
  EXPECT_EQ(cookie.attributes, (std::vector<std::string>{"Path=/", "Max-Age=5400", "HttpOnly", "Secure", "SameSite=Strict"}));
  EXPECT_TRUE(payloadOf(cookie.value).starts_with("first@example.test|"));
  EXPECT_TRUE(t.app().adminAuth().verifyAdminSession(cookie.value).value());

  test::TestApp off(Env{{"LUMBRA_ADMIN_EMAILS", "first@example.test"}});
  auto disabled = post(off, "/admin/auth/token", json::dump(json::Value{{"token", adminToken}}));
  EXPECT_EQ(disabled.status, 404);
  EXPECT_EQ(disabled.body.value("code", ""), "NOT_FOUND");
}

// Wrong tokens are rationed per client as code requests are: twenty an
// hour, whatever address the request says it was forwarded for. A full
// window refuses the right token too, so that guessing on tells nothing;
// another client still signs in, and the right token counts no try.
TEST(AdminTokenLogin, WrongTokensAreLimitedPerClient) {
  test::TestApp t({{"LUMBRA_ADMIN_TOKEN_LOGIN", "true"}, {"LUMBRA_ADMIN_EMAILS", "ops@example.test"}});
  const std::string wrong = json::dump(json::Value{{"token", "not-the-administrator-token"}});
  const std::string right = json::dump(json::Value{{"token", adminToken}});
  ASSERT_EQ(post(t, "/admin/auth/token", right).status, 200);

  int refused = 0;
  Answer limited;
  for (int i = 0; i < 200; i++) {
    const std::string claimed = "198.51.100." + std::to_string(i % 250);
    Answer a = post(t, "/admin/auth/token", wrong,
                    {{"X-Forwarded-For", claimed}, {"X-Real-IP", claimed}, {"Forwarded", "for=" + claimed}});
    if (a.status != 401) {
      limited = a;
      break;
    }
    refused++;
  }
  EXPECT_EQ(refused, 20);
  EXPECT_EQ(limited.status, 429) << limited.raw.body;
  EXPECT_EQ(limited.body.value("error", ""), "尝试过于频繁，请稍后再试");
  EXPECT_EQ(limited.body.value("code", ""), "RATE_LIMITED");
  EXPECT_TRUE(limited.body.value("retryable", false));
  const int64_t wait = limited.body.value("retryAfterSeconds", 0);
  EXPECT_GT(wait, 3500);
  EXPECT_LE(wait, 3600);
  EXPECT_EQ(limited.raw.header("Retry-After"), std::to_string(wait));
  EXPECT_EQ(limited.raw.header("Cache-Control"), "no-store");

  Answer sameClient = post(t, "/admin/auth/token", right);
  EXPECT_EQ(sameClient.status, 429) << "a full window refuses every try of the client";
  EXPECT_EQ(sameClient.raw.header("Set-Cookie"), "");

  Answer other = post(t, "/admin/auth/token", right, {}, "127.0.0.2");
  ASSERT_EQ(other.status, 200) << other.raw.body;
  EXPECT_TRUE(parseCookie(other.raw.header("Set-Cookie")).value.size() > 0);
  EXPECT_EQ(post(t, "/admin/auth/token", wrong, {}, "127.0.0.2").status, 401) << "a window of its own";

  // An hour after the window began the client has room again.
  ASSERT_TRUE(t.app().db()->exec("UPDATE account_mail_limits SET window_start = window_start - 3600"));
  EXPECT_EQ(post(t, "/admin/auth/token", right).status, 200);
  EXPECT_EQ(post(t, "/admin/auth/token", wrong).status, 401);
}

// The token in an Authorization header is held to the sign-in form's
// window of wrong tokens per client, also with token sign-in off: twenty
// wrong ones an hour, then every try of that client is refused as the
// form refuses it (the right token included, so guessing on tells
// nothing, and a change asked with it makes nothing); another client's
// right token still works, and the form and the header count in one
// window.
TEST(AdminTokenHeader, WrongTokensAreLimitedPerClientAsTheSignInFormLimitsThem) {
  test::TestApp t(Env{{"LUMBRA_ADMIN_EMAILS", "ops@example.test"}});
  const std::string bearer = std::string("Bearer ") + adminToken;
  auto call = [&](const std::string& method, const std::string& path, const std::string& auth, const std::string& from,
                  const std::string& body = "") {
    Headers headers;
    if (!auth.empty()) headers.push_back({"Authorization", auth});
    return send(t, method, path, body, std::move(headers), from, !body.empty());
  };
  auto keys = [&] {
    auto row = t.app().db()->queryRow("SELECT COUNT(*) FROM api_keys");
    return row && *row ? (*row)->int64(0) : -1;
  };
  ASSERT_EQ(call("GET", "/api/admin/traffic", bearer, "").status, 200);
  // A header that cannot be the token (another length: a proxy's Basic
  // credentials, an account's session token, an empty one) is no guess:
  // thirty of them use up nothing of the window.
  const std::vector<std::string> others = {"Basic dXNlcjpwYXNzd29yZA==", "Bearer not-the-token", "Bearer ",
                                           std::string("bearer ") + adminToken, bearer + "x"};
  for (int i = 0; i < 30; i++) {
    Answer a = call("GET", "/api/admin/traffic", others[static_cast<size_t>(i) % others.size()], "");
    ASSERT_EQ(a.status, 401) << "other " << i << ": " << a.raw.body;
  }
  // Twenty wrong tokens of the token's length, in both shapes the header
  // takes, on reads and changes.
  std::string flipped(adminToken);
  flipped[0] = flipped[0] == 'x' ? 'y' : 'x';
  const std::vector<std::string> wrongs = {"Bearer " + flipped, flipped, "Bearer " + std::string(flipped.size(), 'z')};
  for (int i = 0; i < 20; i++) {
    const std::string& wrong = wrongs[static_cast<size_t>(i) % wrongs.size()];
    Answer a = i % 2 ? call("POST", "/api/admin/api-keys", wrong, "", R"({"name": "guess"})")
                     : call("GET", "/api/admin/traffic", wrong, "");
    ASSERT_EQ(a.status, 401) << "try " << i << ": " << a.raw.body;
    EXPECT_EQ(a.body.value("error", ""), "Admin authentication required");
  }
  const int64_t keysBefore = keys();
  struct Case {
    const char* name;
    std::string method, path, auth, from, body;
    long status;
  } cases[] = {
      {"a wrong token past the window", "GET", "/api/admin/traffic", "Bearer " + flipped, "", "", 429},
      {"the right token of the same client", "GET", "/api/admin/traffic", bearer, "", "", 429},
      {"the bare right token of the same client", "GET", "/api/admin/overview", adminToken, "", "", 429},
      {"a change with the right token", "POST", "/api/admin/api-keys", bearer, "", R"({"name": "made"})", 429},
      {"the cleanup with the right token", "POST", "/api/admin/cleanup-expired", bearer, "", "", 429},
      {"another client's right token", "GET", "/api/admin/traffic", bearer, "127.0.0.2", "", 200},
      {"another client's wrong token", "GET", "/api/admin/traffic", "Bearer nope", "127.0.0.2", "", 401},
      {"no header at all", "GET", "/api/admin/traffic", "", "", "", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = call(c.method, c.path, c.auth, c.from, c.body);
    EXPECT_EQ(a.status, c.status) << a.raw.body;
    if (c.status != 429) continue;
    EXPECT_EQ(a.body.value("error", ""), "尝试过于频繁，请稍后再试");
    EXPECT_EQ(a.body.value("code", ""), "RATE_LIMITED");
    const int64_t wait = a.body.value("retryAfterSeconds", 0);
    EXPECT_GT(wait, 3500);
    EXPECT_LE(wait, 3600);
    EXPECT_EQ(a.raw.header("Retry-After"), std::to_string(wait));
  }
  EXPECT_EQ(keys(), keysBefore) << "a locked client made a key";

  // An hour after the window began the client has room again.
  ASSERT_TRUE(t.app().db()->exec("UPDATE account_mail_limits SET window_start = window_start - 3600"));
  EXPECT_EQ(call("GET", "/api/admin/traffic", bearer, "").status, 200);

  // The sign-in form and the header fill one window.
  test::TestApp form({{"LUMBRA_ADMIN_TOKEN_LOGIN", "true"}, {"LUMBRA_ADMIN_EMAILS", "ops@example.test"}});
  const std::string wrongBody = json::dump(json::Value{{"token", "not-the-administrator-token"}});
  for (int i = 0; i < 20; i++) {
    test::HttpRequest req;
    req.method = "GET";
    req.url = form.url("/api/admin/traffic");
    req.headers = {{"Authorization", "Bearer " + flipped}};
    ASSERT_EQ(i < 10 ? test::http(req).status : post(form, "/admin/auth/token", wrongBody).status, 401) << i;
  }
  EXPECT_EQ(post(form, "/admin/auth/token", json::dump(json::Value{{"token", adminToken}})).status, 429);
  EXPECT_EQ(test::httpGet(form.url("/api/admin/traffic"), {{"Authorization", bearer}}).status, 429);
}

// The setup's Bearer token is the administrator token, held to the same
// window: guessing it before setup stops at twenty wrong tries.
TEST(AdminTokenHeader, SetupTokenGuessesAreLimitedToo) {
  test::TestApp t;
  const std::string body = emailBody("root@example.test");
  for (int i = 0; i < 20; i++) {
    Answer a = post(t, "/admin/setup", body, {{"Authorization", "Bearer guess-" + std::to_string(i)}});
    ASSERT_EQ(a.status, 401) << a.raw.body;
    EXPECT_EQ(a.body.value("error", ""), "请输入服务器的初始化凭据");
  }
  Answer locked = post(t, "/admin/setup", body, {{"Authorization", std::string("Bearer ") + adminToken}});
  EXPECT_EQ(locked.status, 429) << locked.raw.body;
  EXPECT_EQ(locked.body.value("error", ""), "尝试过于频繁，请稍后再试");
  EXPECT_FALSE(t.app().adminAuth().adminConfigured());
  Answer other = post(t, "/admin/setup", body, {{"Authorization", std::string("Bearer ") + adminToken}}, "127.0.0.2");
  EXPECT_EQ(other.status, 200) << other.raw.body;
}

// ---- the session cookie and the gate ----

TEST(AdminSession, CookieValuesThatAreRefused) {
  test::TempDir dir;
  std::string issued;
  {
    test::TestApp t(Env{{"LUMBRA_ADMIN_EMAILS", "ops@example.test"}}, {}, dir.path());
    test::RunningApp& a = t.app();
    // Valid through its expiry second: sign and check within one second.
    for (int i = 0; i < 3; i++) {
      const int64_t now = timeutil::nowUnix();
      const bool accepted = a.adminAuth().verifyAdminSession(a.adminAuth().signAdminSession("ops@example.test", now)).value();
      if (timeutil::nowUnix() != now) continue;
      EXPECT_TRUE(accepted) << "a session is valid during its expiry second";
      break;
    }
    EXPECT_FALSE(a.adminAuth().verifyAdminSession(a.adminAuth().signAdminSession("ops@example.test", timeutil::nowUnix() - 1)).value());

    issued = a.adminAuth().signAdminSession("ops@example.test", timeutil::nowUnix() + 3600);
    ASSERT_TRUE(a.adminAuth().verifyAdminSession(issued).value());
    const size_t dot = issued.find('.');
    auto flip = [](std::string s, size_t i) {
      s[i] = s[i] == 'A' ? 'B' : 'A';
      return s;
    };
    auto signedPayload = [&](const std::string& text) {
      const std::string p = crypto::base64URLRaw(text);
      std::string labelled(adminSessionLabel);
      labelled += '\0';
      return p + "." + crypto::base64URLRaw(std::string(crypto::bytesView(crypto::hmacSha256(adminToken, labelled + p))));
    };
    ASSERT_TRUE(a.adminAuth().verifyAdminSession(signedPayload("ops@example.test|" + std::to_string(timeutil::nowUnix() + 60))).value());
    struct Case {
      const char* name;
      std::string value;
    } cases[] = {
        {"payload altered", flip(issued, 0)},
        {"signature altered", flip(issued, dot + 1)},
        {"no dot", issued.substr(0, dot) + issued.substr(dot + 1)},
        {"second dot in the signature", issued + ".x"},
        {"signature cut short", issued.substr(0, issued.size() - 1)},
        {"empty", ""},
        {"someone else's address", a.adminAuth().signAdminSession("stranger@example.test", timeutil::nowUnix() + 3600)},
        {"no address before the bar", signedPayload("|" + std::to_string(timeutil::nowUnix() + 60))},
        {"no bar", signedPayload("ops@example.test")},
        {"expiry not a number", signedPayload("ops@example.test|soon")},
        {"signed with another label", [&] {
           const std::string p = crypto::base64URLRaw("ops@example.test|" + std::to_string(timeutil::nowUnix() + 60));
           return p + "." +
                  crypto::base64URLRaw(std::string(crypto::bytesView(crypto::hmacSha256(adminToken, p))));
         }()},
    };
    for (const Case& c : cases) EXPECT_FALSE(a.adminAuth().verifyAdminSession(c.value).value()) << c.name;

    struct Gate {
      const char* name;
      Headers headers;
      long status;
    } gates[] = {
        {"valid cookie", {{"Cookie", "lumbra_admin=" + issued}}, 200},
        {"altered cookie", {{"Cookie", "lumbra_admin=" + flip(issued, 0)}}, 401},
        {"altered cookie and the token", {{"Cookie", "lumbra_admin=x"}, {"Authorization", adminToken}}, 200},
        {"bare token", {{"Authorization", adminToken}}, 200},
        {"bearer scheme only", {{"Authorization", "Bearer "}}, 401},
        {"lower-case scheme", {{"Authorization", std::string("bearer ") + adminToken}}, 401},
    };
    for (const Gate& g : gates) EXPECT_EQ(trafficStatus(t, g.headers), g.status) << g.name;
  }
  // The address taken out of the configuration, or a new token: refused.
  {
    test::TestApp moved(Env{{"LUMBRA_ADMIN_EMAILS", "new@example.test"}}, {}, dir.path());
    EXPECT_FALSE(moved.app().adminAuth().verifyAdminSession(issued).value()) << "address removed";
  }
  test::TestApp rotated({{"LUMBRA_ADMIN_EMAILS", "ops@example.test"}, {"LUMBRA_ADMIN_TOKEN", "another-token-abcdef"}},
                        {}, dir.path());
  EXPECT_FALSE(rotated.app().adminAuth().verifyAdminSession(issued).value()) << "token changed";
  EXPECT_TRUE(rotated.app().adminAuth().verifyAdminSession(
      rotated.app().adminAuth().signAdminSession("ops@example.test", timeutil::nowUnix() + 60)).value());
}

// What a browser sends with the cookie is the console's only when it comes
// from the server's own origin as JSON: pages of the same site (another
// port, a site host, a sandboxed upload) get the cookie sent along but not
// the change. The token in Authorization is a script's and is taken as it
// is. Every row is checked by its answer and by the keys it left.
TEST(AdminSession, ChangesUnderTheCookieComeFromTheOwnOriginAsJSON) {
  test::TestApp t(Env{{"LUMBRA_ADMIN_EMAILS", "ops@example.test"}, {"LUMBRA_BASE_URL", "https://files.example.test"}});
  test::RunningApp& a = t.app();
  const std::string cookie = "lumbra_admin=" + a.adminAuth().signAdminSession("ops@example.test", timeutil::nowUnix() + 3600);
  const std::string self = "http://127.0.0.1:" + std::to_string(t.port());
  const std::string sibling = "http://127.0.0.1:" + std::to_string(t.port() == 65535 ? 1 : t.port() + 1);
  const std::string json = "application/json";
  const std::string keyBody = json::dump(json::Value{{"name", "made here"}});
  auto keys = [&] {
    auto row = a.db()->queryRow("SELECT COUNT(*) FROM api_keys");
    return row && *row ? (*row)->int64(0) : -1;
  };
  auto send = [&](const std::string& method, const std::string& path, Headers headers, const std::string& body) {
    test::HttpRequest req{.method = method, .url = t.url(path), .headers = std::move(headers), .body = body};
    req.sendBody = !body.empty();
    return test::http(req);
  };

  struct Case {
    const char* name;
    Headers headers;
    std::string body;
    long status;
    std::string code;  // of the error body
  } cases[] = {
      {"cookie, the Host as origin", {{"Cookie", cookie}, {"Origin", self}, {"Content-Type", json}}, keyBody, 201, ""},
      {"cookie, the public address as origin (behind a proxy)",
       {{"Cookie", cookie}, {"Origin", "https://files.example.test"}, {"Content-Type", json}}, keyBody, 201, ""},
      {"cookie, fetch metadata same-origin without Origin",
       {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-origin"}, {"Content-Type", json}}, keyBody, 201, ""},
      {"cookie, JSON with parameters in capitals",
       {{"Cookie", cookie}, {"Origin", self}, {"Content-Type", "Application/JSON; charset=utf-8"}}, keyBody, 201, ""},
      {"cookie, no origin at all", {{"Cookie", cookie}, {"Content-Type", json}}, keyBody, 403, "FORBIDDEN"},
      {"cookie, a form of another port of the host",
       {{"Cookie", cookie}, {"Origin", sibling}, {"Sec-Fetch-Site", "same-site"}, {"Content-Type", "text/plain"}},
       keyBody, 403, "FORBIDDEN"},
      {"cookie, JSON from another port of the host",
       {{"Cookie", cookie}, {"Origin", sibling}, {"Sec-Fetch-Site", "same-site"}, {"Content-Type", json}}, keyBody,
       403, "FORBIDDEN"},
      {"cookie, a sandboxed page of the server itself",
       {{"Cookie", cookie}, {"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}, {"Content-Type", json}}, keyBody,
       403, "FORBIDDEN"},
      {"cookie, a site host of the same site",
       {{"Cookie", cookie}, {"Origin", "https://st-abcdefghij.files.example.test"}, {"Sec-Fetch-Site", "same-site"},
        {"Content-Type", json}},
       keyBody, 403, "FORBIDDEN"},
      {"cookie, an origin that begins like the public address",
       {{"Cookie", cookie}, {"Origin", "https://files.example.test.evil.test"}, {"Content-Type", json}}, keyBody, 403,
       "FORBIDDEN"},
      {"cookie, the Host under https", {{"Cookie", cookie}, {"Origin", "https://127.0.0.1:" + std::to_string(t.port())},
                                        {"Content-Type", json}},
       keyBody, 403, "FORBIDDEN"},
      {"cookie and a wrong token, another port",
       {{"Cookie", cookie}, {"Authorization", "Bearer wrong"}, {"Origin", sibling}, {"Content-Type", json}}, keyBody,
       403, "FORBIDDEN"},
      {"cookie, own origin, text/plain", {{"Cookie", cookie}, {"Origin", self}, {"Content-Type", "text/plain"}}, keyBody,
       415, "REQUEST_FAILED"},
      {"cookie, own origin, a URL-encoded form",
       {{"Cookie", cookie}, {"Origin", self}, {"Content-Type", "application/x-www-form-urlencoded"}}, "name=x", 415,
       "REQUEST_FAILED"},
      {"cookie, own origin, a multipart form",
       {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-origin"}, {"Content-Type", "multipart/form-data; boundary=b"}},
       "--b--", 415, "REQUEST_FAILED"},
      {"cookie, own origin, a body without a type", {{"Cookie", cookie}, {"Origin", self}}, keyBody, 415,
       "REQUEST_FAILED"},
      {"cookie, own origin, a type that only begins like JSON",
       {{"Cookie", cookie}, {"Origin", self}, {"Content-Type", "application/jsonx"}}, keyBody, 415, "REQUEST_FAILED"},
      {"no valid cookie, own origin", {{"Cookie", "lumbra_admin=forged.value"}, {"Origin", self}, {"Content-Type", json}},
       keyBody, 401, "UNAUTHORIZED"},
      {"token, no origin, text/plain", {{"Authorization", std::string("Bearer ") + adminToken}, {"Content-Type", "text/plain"}},
       keyBody, 201, ""},
      {"token and the cookie from another port",
       {{"Authorization", adminToken}, {"Cookie", cookie}, {"Origin", sibling}, {"Sec-Fetch-Site", "same-site"}},
       keyBody, 201, ""},
  };
  for (const Case& c : cases) {
    const int64_t before = keys();
    test::HttpResponse r = send("POST", "/api/admin/api-keys", c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(keys(), before + (c.status == 201 ? 1 : 0)) << c.name;
    if (!c.code.empty()) {
      auto body = json::Value::parse(r.body, nullptr, false);
      EXPECT_EQ(body.value("code", ""), c.code) << c.name;
      EXPECT_EQ(body.value("requestId", ""), r.header("X-Request-ID")) << c.name;
    }
  }

  // Reads under the cookie stay as they were, from wherever they come;
  // a change without a body needs the origin but no type.
  EXPECT_EQ(send("GET", "/api/admin/api-keys", {{"Cookie", cookie}, {"Origin", sibling}}, "").status, 200);
  EXPECT_EQ(send("HEAD", "/api/admin/traffic", {{"Cookie", cookie}}, "").status, 200);
  auto row = a.db()->queryRow("SELECT id FROM api_keys ORDER BY created_at LIMIT 1");
  ASSERT_TRUE(row && *row);
  const std::string id = (*row)->text(0);
  const std::string path = "/api/admin/api-keys/" + id;
  EXPECT_EQ(send("DELETE", path, {{"Cookie", cookie}, {"Origin", sibling}, {"Sec-Fetch-Site", "same-site"}}, "").status,
            403);
  EXPECT_EQ(send("PATCH", path, {{"Cookie", cookie}, {"Origin", sibling}, {"Content-Type", json}},
                 json::dump(json::Value{{"status", "disabled"}}))
                .status,
            403);
  auto status = a.db()->queryRow("SELECT status FROM api_keys WHERE id = ?", id);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->text(0), "active");
  EXPECT_EQ(send("DELETE", path, {{"Cookie", cookie}, {"Origin", self}}, "").status, 200);
  EXPECT_EQ(send("DELETE", path, {{"Cookie", cookie}, {"Origin", self}}, "").status, 404);
}

}  // namespace
}  // namespace lumbra
