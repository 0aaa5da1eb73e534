// Two real lumbra-server processes on loopback: a centre whose own mail
// goes to the real SMTP server (aiosmtpd), and a new instance started with
// -init whose console dialogue the test answers as an operator would (the
// address, then the code read from the sink). Afterwards the instance's
// administrator code and a completion notice travel instance -> centre
// relay -> sink. The start on a terminal runs under tmux.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "lib/json/json.h"
#include "server/base/helpers.h"
#include "server/mail/mail_config.h"
#include "tests/support/centre.h"
#include "tests/support/smtpd.h"
#include "tests/support/support.h"

namespace lumbra {
namespace {

const std::string kBin = test::serverBin();
const std::string kToken = "test-admin-token-0123456789abcdef";

test::Env serverEnv(const std::string& dataDir, uint16_t port) {
  return {{"LUMBRA_DATA_DIR", dataDir},
          {"LUMBRA_ADDR", "127.0.0.1:" + std::to_string(port)},
          {"LUMBRA_BASE_URL", "http://127.0.0.1:" + std::to_string(port)},
          {"LUMBRA_ADMIN_TOKEN", kToken}};
}

template <class F>
bool eventually(F&& cond, int seconds = 30) {
  for (int i = 0; i < seconds * 20; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

// The latest mail to the address whose text holds the mark.
std::string mailWith(const test::Smtpd& smtpd, const std::string& to, const std::string& mark) {
  auto mails = smtpd.messages();
  for (auto it = mails.rbegin(); it != mails.rend(); ++it) {
    if (!it->rcptTos.empty() && it->rcptTos[0] == to && it->data.find(mark) != std::string::npos) return it->data;
  }
  return "";
}

struct CentreProcess {
  test::Smtpd smtpd{{.mode = "plain"}, nullptr};
  test::TempDir dir;
  uint16_t port = test::freePort();
  std::unique_ptr<test::Child> child;
  CentreProcess() {
    test::Env env = serverEnv(dir.file("data"), port);
    env["LUMBRA_SMTP_HOST"] = "127.0.0.1";
    env["LUMBRA_SMTP_PORT"] = std::to_string(smtpd.port());
    env["LUMBRA_SMTP_TLS"] = "none";
    env["MAIL_FROM"] = "Lumbra Centre <centre@example.test>";
    child = std::make_unique<test::Child>(std::vector<std::string>{kBin, "-no-init"}, env);
    EXPECT_TRUE(child->waitServing(port)) << child->err();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
};

TEST(CentreProcesses, ConsoleRegistrationThenCodesAndNoticesTravelThroughTheCentre) {
  CentreProcess centre;
  test::TempDir dir;
  const uint16_t port = test::freePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  test::Env env = serverEnv(dir.file("data"), port);
  env["LUMBRA_REGISTRATION_CENTER"] = "  " + centre.origin() + "/ ";
  {
    test::Child instance({kBin, "-init"}, env, test::Child::Interactive{});
    ASSERT_TRUE(instance.waitForOut("管理员邮箱（输入 skip 暂时跳过；自有邮件可配置 SMTP 环境变量或 settings.json）："))
        << instance.out() << instance.err();
    EXPECT_NE(instance.out().find("中心：" + centre.origin() + "；实例：" + base + "\n"), std::string::npos);
    instance.writeIn("Owner@Example.test\n");
    ASSERT_TRUE(instance.waitForOut("验证码已发送。\n邮箱验证码：")) << instance.out() << instance.err();
    const std::string code = test::mailedCode(centre.smtpd, "owner@example.test");
    ASSERT_EQ(code.size(), 6u);
    instance.writeIn(code + "\n");
    ASSERT_TRUE(instance.waitForOut("实例已注册，实例 Key（邮件 / AI 共用） 已保存。")) << instance.out() << instance.err();
    ASSERT_TRUE(instance.waitServing(port)) << instance.err();
    EXPECT_EQ(instance.err().find("Email is not configured"), std::string::npos);

    json::Value saved = json::Value::parse(test::readFile(dir.file("data/mail-settings.json")), nullptr, false);
    EXPECT_EQ(saved.size(), 5u) << saved.dump();
    const std::string key = saved.value("relayKey", "");
    EXPECT_EQ(saved.value("relayUrl", ""), centre.origin() + "/api/mail/send");
    EXPECT_EQ(saved.value("adminEmail", ""), "owner@example.test");
    EXPECT_EQ(saved.value("instanceUrl", ""), base);

    // The typed address is the administrator's: its sign-in code goes
    // out through the centre.
    auto asked = test::callJSON(base + "/admin/auth/request", "POST", R"({"email":"owner@example.test"})");
    EXPECT_EQ(asked.status, 200) << asked.raw.body;
    std::string adminMail;
    ASSERT_TRUE(eventually([&] { return !(adminMail = mailWith(centre.smtpd, "owner@example.test", "登录实例：" + base)).empty(); }));
    EXPECT_NE(adminMail.find("验证码："), std::string::npos);

    // A completion notice of a client command goes out by the outbox.
    auto created = test::callJSON(base + "/api/admin/api-keys", "POST", R"({"name":"client"})",
                                  {{"Authorization", "Bearer " + kToken}});
    ASSERT_EQ(created.status, 201) << created.raw.body;
    const std::string apiKey = created.body["apiKey"].value("key", "");
    const std::string boundary = "----centreBoundary";
    test::HttpRequest up;
    up.method = "POST";
    up.url = base + "/api/upload/quick";
    up.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}, {"X-API-Key", apiKey}};
    up.body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"notes.txt\"\r\n\r\nhello\r\n--" +
              boundary + "--\r\n";
    up.sendBody = true;
    auto uploaded = test::http(up);
    ASSERT_EQ(uploaded.status, 200) << uploaded.body;
    const std::string fileID = json::Value::parse(uploaded.body).value("id", "");
    auto notice = test::callJSON(base + "/api/notifications/completed", "POST",
                                 json::dump(json::Value{{"commandID", "cmd_centre_process_01"},
                                                        {"kind", "upload"},
                                                        {"fileID", fileID},
                                                        {"email", "reader@example.test"}}),
                                 {{"X-API-Key", apiKey}});
    ASSERT_LT(notice.status, 300) << notice.raw.body;
    std::string noticeMail;
    ASSERT_TRUE(eventually([&] { return !(noticeMail = mailWith(centre.smtpd, "reader@example.test", "来自实例：" + base)).empty(); }));

    // The centre answers a repeat of what it sent once, without mailing.
    const size_t mails = centre.smtpd.messages().size();
    const std::string request = json::dump(encodeRelayMailRequest({.RequestID = "notice_" + std::string(64, 'a'),
                                                                   .Template = "notification",
                                                                   .To = "reader@example.test",
                                                                   .InstanceURL = base,
                                                                   .Subject = "Repeat",
                                                                   .Text = "Once."}));
    auto first = test::callJSON(centre.origin() + "/api/mail/send", "POST", request, {{"X-API-Key", key}});
    auto second = test::callJSON(centre.origin() + "/api/mail/send", "POST", request, {{"X-API-Key", key}});
    EXPECT_EQ(first.status, 200) << first.raw.body;
    EXPECT_FALSE(first.body.contains("idempotentReplay"));
    EXPECT_EQ(second.body.value("idempotentReplay", false), true) << second.raw.body;
    EXPECT_EQ(centre.smtpd.messages().size(), mails + 1);
  }

  // The next start without -init does not ask again, even on a pipe that
  // would answer.
  auto again = test::runProcess({kBin}, env, "skip\n", 4000);
  EXPECT_TRUE(again.timedOut);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err.find("Email is not configured"), std::string::npos) << again.err;
}

TEST(CentreProcesses, FailedRegistrationEndsStartUpWithStatusOne) {
  CentreProcess centre;
  // The centre has an account session limit of its own; a wrong code five
  // times meets its 429.
  test::TempDir dir;
  test::Env env = serverEnv(dir.file("data"), test::freePort());
  env["LUMBRA_REGISTRATION_CENTER"] = centre.origin();
  test::Child instance({kBin, "--init"}, env, test::Child::Interactive{});
  ASSERT_TRUE(instance.waitForOut("管理员邮箱")) << instance.err();
  instance.writeIn("owner@example.test\n");
  ASSERT_TRUE(instance.waitForOut("邮箱验证码：")) << instance.out() << instance.err();
  std::string code = test::mailedCode(centre.smtpd, "owner@example.test");
  code[0] = code[0] == '9' ? '0' : static_cast<char>(code[0] + 1);
  for (int i = 0; i < 5; i++) instance.writeIn(code + "\n");
  EXPECT_EQ(instance.wait(30000), 1) << instance.out() << instance.err();
  EXPECT_NE(instance.err().find("ERROR instance initialization failed; run --init to retry error=请求过于频繁，请稍后重试"),
            std::string::npos)
      << instance.err();
  EXPECT_EQ(instance.err().find("Lumbra Core listening"), std::string::npos);
}

// ---- on a terminal ----

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A tmux server of the test's own (its socket in a directory of the
// test), ended with the test.
class Tmux {
 public:
  Tmux() : socket_(dir_.file("tmux.sock")) {}
  ~Tmux() { (void)tmux({"kill-server"}); }
  test::ProcessResult tmux(std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/tmux", "-S", socket_};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::runProcess(argv, {{"TERM", "xterm"}});
  }
  // Runs the command line in a new window of a detached session.
  bool start(const std::string& command) {
    return tmux({"new-session", "-d", "-s", "t", "-x", "200", "-y", "50", command}).exitCode == 0;
  }
  std::string screen() { return tmux({"capture-pane", "-p", "-J", "-t", "t"}).out; }
  bool waitScreen(const std::string& text, int seconds = 20) {
    return eventually([&] { return screen().find(text) != std::string::npos; }, seconds);
  }
  void type(const std::string& text) { (void)tmux({"send-keys", "-t", "t", text, "Enter"}); }

 private:
  test::TempDir dir_;
  std::string socket_;
};

std::string commandLine(const test::Env& env, const std::vector<std::string>& args, const std::string& errFile) {
  std::string cmd = "env -i PATH=/usr/bin:/bin";
  for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = getenv(k)) cmd += " " + std::string(k) + "=" + shellQuote(v);
  }
  for (const auto& [k, v] : env) cmd += " " + k + "=" + shellQuote(v);
  for (const auto& a : args) cmd += " " + shellQuote(a);
  return cmd + " 2>" + shellQuote(errFile) + "; sleep 30";
}

TEST(CentreTerminal, StartWithoutMailOnATerminalAsksAndSkipGoesOn) {
  if (access("/usr/bin/tmux", X_OK) != 0) GTEST_FAIL() << "tmux is missing; scripts/install-deps.sh installs it";
  test::TempDir dir;
  const uint16_t port = test::freePort();
  test::Env env = serverEnv(dir.file("data"), port);
  env["LUMBRA_REGISTRATION_CENTER"] = "http://127.0.0.1:9";
  const std::string errFile = dir.file("err.log");
  Tmux t;
  ASSERT_TRUE(t.start(commandLine(env, {kBin}, errFile)));
  ASSERT_TRUE(t.waitScreen("管理员邮箱（输入 skip 暂时跳过")) << t.screen() << test::readFile(errFile);
  EXPECT_NE(t.screen().find("首次初始化：通过中心邮箱验证码注册本实例"), std::string::npos);
  t.type("Skip");
  ASSERT_TRUE(t.waitScreen("已跳过邮件初始化，邮箱登录暂不可用。")) << t.screen();
  ASSERT_TRUE(eventually([&] { return test::readFile(errFile).find("Lumbra Core listening") != std::string::npos; }))
      << test::readFile(errFile);
  ASSERT_TRUE(test::waitForPort(port));
  EXPECT_EQ(test::httpGet("http://127.0.0.1:" + std::to_string(port) + "/healthz").status, 200);
}

TEST(CentreTerminal, NoInitOnATerminalDoesNotAsk) {
  if (access("/usr/bin/tmux", X_OK) != 0) GTEST_FAIL() << "tmux is missing; scripts/install-deps.sh installs it";
  test::TempDir dir;
  test::Env env = serverEnv(dir.file("data"), test::freePort());
  const std::string errFile = dir.file("err.log");
  Tmux t;
  ASSERT_TRUE(t.start(commandLine(env, {kBin, "-no-init"}, errFile)));
  ASSERT_TRUE(eventually([&] { return test::readFile(errFile).find("Lumbra Core listening") != std::string::npos; }))
      << test::readFile(errFile);
  EXPECT_NE(test::readFile(errFile).find("WARN Email is not configured"), std::string::npos);
  EXPECT_EQ(t.screen().find("管理员邮箱"), std::string::npos) << t.screen();
}

}  // namespace
}  // namespace lumbra
