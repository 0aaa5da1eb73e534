// The console dialogue of a new instance, run in this process on string
// streams: against a scripted centre (tests/support/fake_http.h) for the
// answers a real centre never gives, and against a real centre App for the
// code tries. What was saved is read back from the data directory.
#include "server/centre/instance_init.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "lib/json/json.h"
#include "server/base/config.h"
#include "server/mail/mail_config.h"
#include "server/platform/host.h"
#include "tests/support/centre.h"
#include "tests/support/fake_http.h"
#include "tests/support/support.h"

namespace lumbra {
namespace {

const std::string kBase = "https://instance.example.test";

struct Dialogue {
  Result<void> result;
  std::string out;
};

Dialogue run(Config& cfg, const std::string& center, const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out;
  auto r = initializeInstance(cfg, in, out, center);
  return {r, out.str()};
}

Config instanceConfig(const test::TempDir& dir) {
  Config cfg;
  cfg.DataDir = dir.path();
  cfg.BaseURL = kBase;
  return cfg;
}

json::Value savedMail(const test::TempDir& dir) {
  return json::Value::parse(test::readFile(dir.file("mail-settings.json")), nullptr, false);
}

std::string registration(const std::string& key, const std::string& id, const std::string& base,
                         const std::string& scope = "mail:send") {
  return json::dump(json::Ordered{{"apiKey", key}, {"baseUrl", base}, {"instanceId", id}, {"scope", scope}});
}

const std::string kToken = R"({"token":"lms_session_token_for_tests"})";

TEST(InstanceInit, OriginsAndInputEndings) {
  struct Case {
    std::string name, center, base, input, error;
  } cases[] = {
      {"plain http to another host", "http://center.example.test", kBase, "skip\n", "registration center requires HTTPS"},
      {"plain http to a lookalike", "http://127.0.0.2:8080", kBase, "skip\n", "registration center requires HTTPS"},
      {"centre with a path", "https://center.example.test/api", kBase, "skip\n", "invalid registration center origin"},
      {"own origin with a path", "https://center.example.test", kBase + "/x", "skip\n",
       "LUMBRA_BASE_URL must be an instance origin"},
      {"input closed at once", "http://127.0.0.1:9", kBase, "", "初始化输入已结束；配置 SMTP 后重启，或运行 --init 重试"},
      {"not an address", "http://[::1]:9", kBase, "no address\n", "请输入有效的邮箱地址"},
      {"address of 255 bytes", "http://localhost:9", kBase, std::string(243, 'a') + "@example.test\n",
       "请输入有效的邮箱地址"},
      {"centre down", "http://127.0.0.1:" + std::to_string(test::freePort()), kBase, "owner@example.test\n",
       "无法连接中心服务，请检查网络后重试"},
  };
  for (const auto& k : cases) {
    test::TempDir dir;
    Config cfg = instanceConfig(dir);
    cfg.BaseURL = k.base;
    auto d = run(cfg, k.center, k.input);
    ASSERT_FALSE(d.result) << k.name;
    EXPECT_EQ(d.result.error().message(), k.error) << k.name;
  }
}

TEST(InstanceInit, SkipInAnyCaseSavesOnlyTheNewIdentifier) {
  for (const char* answer : {"SKIP\n", "  Skip  \n", "skip"}) {
    test::TempDir dir;
    test::writeFile(dir.file("mail-settings.json"), R"({"from":"keep@example.test"})");
    Config cfg = instanceConfig(dir);
    cfg.Mail.From = "keep@example.test";
    auto d = run(cfg, "http://127.0.0.1:9", answer);
    ASSERT_TRUE(d.result) << d.result.error().message();
    EXPECT_EQ(d.out,
              "首次初始化：通过中心邮箱验证码注册本实例，自动领取实例 Key（邮件 / AI 共用）。\n"
              "中心：http://127.0.0.1:9；实例：" + kBase + "\n"
              "管理员邮箱（输入 skip 暂时跳过；自有邮件可配置 SMTP 环境变量或 settings.json）："
              "已跳过邮件初始化，邮箱登录暂不可用。\n");
    json::Value saved = savedMail(dir);
    const std::string id = saved.value("instanceId", "");
    EXPECT_TRUE(id.starts_with("inst_")) << id;
    EXPECT_EQ(id.size(), 37u);
    EXPECT_EQ(saved, (json::Value{{"instanceId", id}, {"from", "keep@example.test"}}));
  }
}

TEST(InstanceInit, IdentifierComesFromMailThenChatSettings) {
  test::TempDir dir;
  test::writeFile(dir.file("chat-model.json"), R"({"mode":"own","instanceId":"inst_from_chat_settings_01"})");
  Config cfg = instanceConfig(dir);
  ASSERT_TRUE(run(cfg, "http://127.0.0.1:9", "skip\n").result);
  EXPECT_EQ(savedMail(dir).value("instanceId", ""), "inst_from_chat_settings_01");
  cfg.Mail.InstanceID = "inst_already_saved_000001";
  ASSERT_TRUE(run(cfg, "http://127.0.0.1:9", "skip\n").result);
  EXPECT_EQ(cfg.Mail.InstanceID, "inst_already_saved_000001");
}

// A scripted centre: each route answers as the case says; what the
// instance sent is checked afterwards.
TEST(InstanceInit, ScriptedCentreAnswersEndTheDialogueWithTheirTexts) {
  const std::string bigBody = "{\"token\":\"lms_" + std::string(70000, 'x') + "\"}";
  struct Route {
    std::string path;
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers = {};
  };
  struct Case {
    std::string name;
    std::vector<Route> routes;
    std::string error;
    bool signsOut;
  } cases[] = {
      {"redirect is not followed",
       {{"/api/auth/request-code", 302, "", {{"Location", "/elsewhere"}}}},
       "中心服务请求失败（HTTP 302）",
       false},
      {"centre without registration", {{"/api/auth/request-code", 404, "{}"}}, "中心服务尚未升级实例注册接口", false},
      {"too many requests", {{"/api/auth/request-code", 429, "{}"}}, "请求过于频繁，请稍后重试", false},
      {"server error", {{"/api/auth/request-code", 500, R"({"error":"centre secret detail"})"}},
       "中心服务请求失败（HTTP 500）", false},
      {"malformed session answer", {{"/api/auth/verify-code", 200, "{\"token\":"}}, "中心服务响应无效", false},
      {"oversized session answer", {{"/api/auth/verify-code", 200, bigBody}}, "中心服务响应无效", false},
      {"token of the wrong type", {{"/api/auth/verify-code", 200, R"({"token":5})"}}, "中心服务响应无效", false},
      {"token without lms_", {{"/api/auth/verify-code", 200, R"({"token":"abc"})"}}, "中心登录响应缺少账户凭据",
       false},
      {"registration refused by another owner",
       {{"/api/auth/verify-code", 200, kToken}, {"/api/instances/register", 409, "{}"}},
       "中心服务请求失败（HTTP 409）",
       true},
      {"registration with a trailing slash",
       {{"/api/auth/verify-code", 200, kToken},
        {"/api/instances/register", 200, registration("lmm_k", "inst_scripted_instance_01", kBase + "/")}},
       "中心实例注册响应无效",
       true},
      {"registration for another id",
       {{"/api/auth/verify-code", 200, kToken},
        {"/api/instances/register", 200, registration("lmm_k", "inst_other", kBase)}},
       "中心实例注册响应无效",
       true},
      {"registration with another scope",
       {{"/api/auth/verify-code", 200, kToken},
        {"/api/instances/register", 200, registration("lmm_k", "inst_scripted_instance_01", kBase, "chat")}},
       "中心实例注册响应无效",
       true},
      {"registration with another kind of key",
       {{"/api/auth/verify-code", 200, kToken},
        {"/api/instances/register", 200, registration("lmf_k", "inst_scripted_instance_01", kBase)}},
       "中心实例注册响应无效",
       true},
  };
  for (const auto& k : cases) {
    test::FakeHTTP centre;
    centre.answer(200, "{}");
    for (const auto& r : k.routes) centre.answerPath(r.path, r.status, r.body, r.headers);
    centre.answerPath("/elsewhere", 200, "{}");
    test::TempDir dir;
    Config cfg = instanceConfig(dir);
    cfg.Mail.InstanceID = "inst_scripted_instance_01";
    auto d = run(cfg, centre.base(), "Owner@Example.test\n123456\n");
    ASSERT_FALSE(d.result) << k.name;
    EXPECT_EQ(d.result.error().message(), k.error) << k.name;
    auto seen = centre.seen();
    bool signedOut = false;
    for (const auto& s : seen) {
      EXPECT_NE(s.path, "/elsewhere") << k.name;
      if (s.path == "/api/auth/logout") {
        signedOut = true;
        EXPECT_EQ(s.header.get("Authorization"), "Bearer lms_session_token_for_tests") << k.name;
        EXPECT_EQ(s.body, "{}");
      }
    }
    EXPECT_EQ(signedOut, k.signsOut) << k.name;
    EXPECT_EQ(test::readFile(dir.file("mail-settings.json")).find("relayKey"), std::string::npos) << k.name;
  }
}

TEST(InstanceInit, ScriptedCentreRegistrationSavesExactlyFiveMembers) {
  test::FakeHTTP centre;
  centre.answer(200, "{}");
  centre.answerPath("/api/auth/verify-code", 200, kToken);
  const std::string key = "lmm_" + std::string(54, 'k');
  centre.answerPath("/api/instances/register", 200, registration(key, "inst_scripted_instance_01", kBase));
  test::TempDir dir;
  test::writeFile(dir.file("mail-settings.json"), R"({"instanceId":"inst_scripted_instance_01","from":"x@example.test",
    "smtpHost":"old.example.test","resendKey":"re_old"})");
  Config cfg = instanceConfig(dir);
  ASSERT_TRUE(readLocalMail(cfg));
  cfg.AdminEmails = {placeholderAdminEmail};
  auto d = run(cfg, centre.base(), " Owner@Example.test \n 654321 \n");
  ASSERT_TRUE(d.result) << d.result.error().message();
  EXPECT_EQ(savedMail(dir), (json::Value{{"instanceId", "inst_scripted_instance_01"},
                                         {"instanceUrl", kBase},
                                         {"adminEmail", "owner@example.test"},
                                         {"relayUrl", centre.base() + "/api/mail/send"},
                                         {"relayKey", key}}));
  EXPECT_EQ(cfg.AdminEmails, std::vector<std::string>{"owner@example.test"});
  EXPECT_NE(d.out.find("验证码已发送。\n邮箱验证码："), std::string::npos) << d.out;
  EXPECT_TRUE(d.out.ends_with("实例已注册，实例 Key（邮件 / AI 共用） 已保存。以后启动自动使用，验证码由本机验证。\n"));

  auto seen = centre.seen();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].path, "/api/auth/request-code");
  EXPECT_EQ(seen[0].body, R"({"email":"owner@example.test"})");
  EXPECT_EQ(seen[0].header.get("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header.get("Authorization"), "");
  EXPECT_EQ(seen[1].body, R"({"email":"owner@example.test","code":"654321"})");
  EXPECT_EQ(seen[2].path, "/api/instances/register");
  EXPECT_EQ(seen[2].header.get("Authorization"), "Bearer lms_session_token_for_tests");
  std::string host = platform::hostName();
  if (host.empty()) host = "Lumbra instance";
  EXPECT_EQ(seen[2].body, json::dump(json::Ordered{{"id", "inst_scripted_instance_01"}, {"name", host},
                                                   {"baseUrl", kBase}}));
  EXPECT_EQ(seen[3].path, "/api/auth/logout");
}

TEST(InstanceInit, ScriptedCentreRefusingEveryCodeEndsAfterFiveTries) {
  test::FakeHTTP centre;
  centre.answer(200, "{}");
  centre.answerPath("/api/auth/verify-code", 401, "{}");
  test::TempDir dir;
  Config cfg = instanceConfig(dir);
  auto d = run(cfg, centre.base(), "owner@example.test\n1\n2\n3\n4\n5\n6\n");
  ASSERT_FALSE(d.result);
  EXPECT_EQ(d.result.error().message(), "邮箱验证码错误或已过期，请重新初始化");
  size_t verifies = 0;
  for (const auto& s : centre.seen()) verifies += s.path == "/api/auth/verify-code";
  EXPECT_EQ(verifies, 5u);
}

// Standard input as a person types it: each line is made when the dialogue
// asks for it, so a line may depend on what happened before (a mailed code).
class typedLines : public std::streambuf {
 public:
  explicit typedLines(std::function<std::optional<std::string>()> next) : next_(std::move(next)) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    auto line = next_();
    if (!line) return traits_type::eof();
    buf_ = *line + "\n";
    setg(buf_.data(), buf_.data(), buf_.data() + buf_.size());
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::function<std::optional<std::string>()> next_;
  std::string buf_;
};

// Runs the dialogue against a real centre: the address, `wrong` wrong
// codes, then the mailed code.
Dialogue typeCodes(Config& cfg, test::Centre& centre, const std::string& email, int wrong) {
  int asked = 0;
  typedLines lines([&]() -> std::optional<std::string> {
    if (asked++ == 0) return email;
    std::string code = test::mailedCode(centre.smtpd, email);
    if (code.size() != 6) return std::nullopt;
    if (asked - 1 <= wrong) code[0] = code[0] == '9' ? '0' : static_cast<char>(code[0] + 1);
    return code;
  });
  std::istream in(&lines);
  std::ostringstream out;
  auto r = initializeInstance(cfg, in, out, centre.origin());
  return {r, out.str()};
}

TEST(InstanceInit, RealCentreRegistersAfterFourWrongCodesAndRelaysTheMail) {
  test::Centre centre;
  test::TempDir dir;
  Config cfg = instanceConfig(dir);
  auto d = typeCodes(cfg, centre, "owner@example.test", 4);
  ASSERT_TRUE(d.result) << d.result.error().message() << "\n" << d.out;
  size_t refused = 0;
  for (size_t at = 0; (at = d.out.find("邮箱验证码错误或已过期，请重新初始化\n", at)) != std::string::npos; at++)
    refused++;
  EXPECT_EQ(refused, 4u) << d.out;

  json::Value saved = savedMail(dir);
  const std::string key = saved.value("relayKey", "");
  EXPECT_TRUE(key.starts_with("lmm_"));
  EXPECT_EQ(saved.value("relayUrl", ""), centre.origin() + "/api/mail/send");
  // The session of the dialogue was ended at the centre.
  auto sessions = centre.app.app().db()->queryRow("SELECT COUNT(*) FROM account_sessions");
  ASSERT_TRUE(sessions && *sessions);
  EXPECT_EQ((*sessions)->int64(0), 0);

  // The instance's mailer now relays through the centre to the sink.
  auto mailer = loadMailerForConfig(cfg);
  EXPECT_EQ(mailer->kind(), "relay");
  ASSERT_TRUE(mailer->SendCode("reader@example.test", "246810", std::chrono::minutes(5)));
  auto mail = centre.smtpd.messages().back();
  EXPECT_EQ(mail.rcptTos, std::vector<std::string>{"reader@example.test"});
  EXPECT_NE(mail.data.find("登录实例：" + kBase), std::string::npos) << mail.data;
  EXPECT_NE(mail.data.find("验证码：246810"), std::string::npos);

  // Running it again registers the same id and replaces the key.
  auto again = typeCodes(cfg, centre, "owner2@example.test", 5);
  ASSERT_FALSE(again.result);
  // The centre refuses the fifth wrong entry of one code with 429.
  EXPECT_EQ(again.result.error().message(), "请求过于频繁，请稍后重试");
  EXPECT_EQ(savedMail(dir).value("relayKey", ""), key);
}

}  // namespace
}  // namespace lumbra
