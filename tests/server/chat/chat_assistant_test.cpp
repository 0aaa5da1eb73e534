// The chat assistant over a real App and a loopback chat-completions
// stand-in: the plan path, the model's failures, the input screens, the
// local language rule, the owners and their hourly windows, and the four
// chat slots under real concurrency.
#include "lib/log/log.h"
#include "server/chat/chat.h"
#include "server/chat/chat_assistant.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/base/helpers.h"
#include "tests/support/app_fixture.h"
#include "tests/support/fake_chat_model.h"
#include "tests/support/support.h"

namespace lumbra {
namespace {

const std::string adminToken = "Bearer test-admin-token-0123456789abcdef";
// Tests search replies and log lines for this exact text, so it must be distinctive enough not to
// appear there for another reason.
const std::string modelKey = "sk-test-model-secret-0001";
const std::string uploadMessage = "Please upload C:/test/report.pdf";
// The target repeats the path in uploadMessage character for character; a plan whose target
// differs from the message is refused as ungrounded. Replies are compared as text, so the order of
// the members matters too.
const std::string uploadPlan = R"({"action":"upload","target":"C:/test/report.pdf","options":{"notify":true},"message":"Uploading."})";

// The reply is kept both parsed and as text: body for single members, raw for exact comparison and
// failure output.
struct Answer {
  long status = 0;
  json::Value body;
  std::string raw;
  test::HttpResponse resp;
};

// Parsing is told not to throw, so a reply that is no JSON gives a discarded value and the test
// fails on its checks instead of an exception.
Answer answerOf(test::HttpResponse resp) {
  return {resp.status, json::Value::parse(resp.body, nullptr, false), resp.body, resp};
}

// One chat app over one stand-in, with the key holders of the tests.
struct ChatApp {
  // Declared before the application, so it is destroyed after it: the server goes down while its
  // model address still answers.
  test::FakeChatModel model;
  std::unique_ptr<test::TestApp> t;
  // Guards logLines, which the log sink extends while a test may be reading it through logged().
  std::mutex logMu;
  std::vector<std::string> logLines;

  explicit ChatApp(int64_t hourlyLimit = 1000, std::string baseURL = "") {
    t = std::make_unique<test::TestApp>(test::Env{{"LUMBRA_BASE_URL", "https://files.example"}});
    t->app().log().setSink([this](const std::string& line) {
      std::lock_guard l(logMu);
      logLines.push_back(line);
    });
    auto& db = *t->app().db();
    const std::string now = isoNow();
    // The constructor checks with EXPECT because the ASSERT macros return from the function, which
    // a constructor does not allow. A failed insert is reported and the setup goes on.
    EXPECT_TRUE(db.exec("INSERT INTO accounts (id, email, created_at) VALUES ('acct1', 'a@example.com', ?)", now));
    for (auto [id, key] : std::initializer_list<std::pair<const char*, const char*>>{
             {"keyA", "lmf_key_a"}, {"keyB", "lmf_key_b"}, {"keyC", "lmf_key_c"}}) {
      // The tables hold the hash of each key, while requests send the key itself.
      EXPECT_TRUE(db.exec("INSERT INTO api_keys (id, name, key_prefix, key_hash, created_at) VALUES (?, 'k', 'lmf_', ?, ?)",
                          id, hashString(key), now));
    }
    // keyA and keyB share acct1 and so share one usage window. keyC is left out and counts under
    // its own id.
    EXPECT_TRUE(db.exec("INSERT INTO account_api_keys (key_id, account_id) VALUES ('keyA', 'acct1'), ('keyB', 'acct1')"));
    // The queue belongs to keyA. Its credential therefore leads from qkey_1 to q1, on to keyA and
    // finally to acct1.
    EXPECT_TRUE(db.exec("INSERT INTO queues (id, name, owner_id, mode, retention, lease_seconds, max_bytes, created_at) "
                        "VALUES ('q1', 'inbox', 'keyA', 'work', 86400, 60, 1000000, ?)",
                        now));
    EXPECT_TRUE(db.exec("INSERT INTO queue_keys (id, queue_id, name, role, key_hash, key_prefix, created_at) VALUES "
                        "('qkey_1', 'q1', 'p', 'producer', ?, 'qk_', ?)",
                        hashString("qk_queue_credential_of_inbox_000000000000000"), now));
    configure(hourlyLimit, baseURL.empty() ? model.base() + "/v1" : baseURL);
  }
  // The sink uses logMu and logLines, which are destroyed before the application because they are
  // declared after it. It has to be removed first, or a late log line would reach dead members.
  ~ChatApp() { t->app().log().setSink({}); }

  // May be called again on a running application; one test uses that to move the server to an
  // address where nothing listens.
  void configure(int64_t hourlyLimit, const std::string& baseURL) {
    json::Value body = {{"enabled", true}, {"baseUrl", baseURL}, {"model", "test-model"}, {"apiKey", modelKey},
                        {"hourlyLimit", hourlyLimit}};
    auto a = answerOf(test::http({.method = "PUT",
                                  .url = t->url("/api/admin/chat-model"),
                                  .headers = {{"Authorization", adminToken}},
                                  .body = body.dump()}));
    EXPECT_EQ(a.status, 200) << a.raw;
  }

  Answer chat(const json::Value& body, std::vector<std::pair<std::string, std::string>> headers = {},
              long timeoutMs = 60000) {
    return chatRaw(body.dump(), std::move(headers), timeoutMs);
  }
  // Takes the body as text so that tests can send what is not valid JSON; chat() is the same
  // request with a JSON value.
  Answer chatRaw(const std::string& body, std::vector<std::pair<std::string, std::string>> headers = {},
                 long timeoutMs = 60000) {
    headers.push_back({"Content-Type", "application/json"});
    return answerOf(test::http({.method = "POST",
                                .url = t->url("/api/chat/interpret"),
                                .headers = std::move(headers),
                                .body = body,
                                .timeoutMs = timeoutMs}));
  }
  // Gives the window's start and its count. A failed query and a missing row both give nullopt, so
  // a test that reads ->second relies on the row being there.
  std::optional<std::pair<int64_t, int64_t>> usage(const std::string& owner) {
    auto row = t->app().db()->queryRow("SELECT window_start, count FROM chat_model_usage WHERE owner_id = ?", owner);
    if (!row || !*row) return std::nullopt;
    return std::pair{(*row)->int64(0), (*row)->int64(1)};
  }
  bool logged(const std::string& text) {
    std::lock_guard l(logMu);
    for (const auto& line : logLines)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  // Takes all four chat slots (waiting for those still held by requests
  // that are ending) and gives them back: true when they all came back.
  bool slotsAllFree() {
    // A reply can arrive a moment before the server gives its slot back, hence the polling for up
    // to a minute. try_acquire does not block, so the deadline holds.
    int taken = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (taken < 4 && std::chrono::steady_clock::now() < until) {
      if (t->app().chat().slots().try_acquire()) {
        ++taken;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    // Returns exactly as many as were taken, also after a timeout with, say, three of four. The
    // check thus leaves the count of free slots as it found it.
    t->app().chat().slots().release(taken);
    return taken == 4;
  }
};

// The default context is an explicit empty object, because a default JSON value would be null.
json::Value msg(const std::string& message, json::Value context = json::Value::object()) {
  return {{"message", message}, {"context", context}};
}

// Wall-clock seconds since 1970, the unit and clock the tests use for window_start when they seed
// usage rows.
int64_t nowSeconds() { return std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                            .count(); }

TEST(ChatAssistantTest, OwnModelAnswersOneValidatedPlan) {
  ChatApp c;
  c.model.answerContent(uploadPlan);

  // The administrator's test asks like a chat request, outside the quotas.
  auto test = answerOf(test::http({.method = "POST",
                                   .url = c.t->url("/api/admin/chat-model/test"),
                                   .headers = {{"Authorization", adminToken}},
                                   .body = "{}"}));
  ASSERT_EQ(test.status, 200) << test.raw;
  // The members come in another order than in a chat reply: success, plan, model here, against
  // model, plan below.
  EXPECT_EQ(test.raw, R"({"success":true,"plan":)" + uploadPlan + R"(,"model":"test-model"})" "\n");
  EXPECT_EQ(test.resp.header("Cache-Control"), "no-store");
  // No row for the whole server exists yet, which shows the administrator's call went uncounted.
  EXPECT_FALSE(c.usage("global"));

  auto a = c.chat(msg(uploadMessage, {{"language", "en"}, {"recent", {"hello"}}}), {{"X-API-Key", "lmf_key_c"}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.raw, R"({"model":"test-model","plan":)" + uploadPlan + "}\n");
  EXPECT_EQ(a.resp.header("Cache-Control"), "no-store");
  // One chat request adds one to the asker's window and one to the server's.
  EXPECT_EQ(c.usage("keyC")->second, 1);
  EXPECT_EQ(c.usage("global")->second, 1);

  auto seen = c.model.seen();
  // The first entry is the administrator's test, the second the chat request. The count is
  // asserted because both are read by index below.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.path, "/v1/chat/completions");
    EXPECT_EQ(s.header.get("Authorization"), "Bearer " + modelKey);
    EXPECT_EQ(s.header.get("Content-Type"), "application/json");
  }
  auto body = json::Ordered::parse(seen[1].body);
  EXPECT_EQ(body["model"], "test-model");
  EXPECT_EQ(body["messages"][0]["content"], chatSystemPrompt());
  EXPECT_EQ(body["messages"][1]["role"], "user");
  // The user message is itself a JSON text. In it recent stands before language, although the test
  // passed them the other way round, so the server's own order is what is checked.
  EXPECT_EQ(body["messages"][1]["content"],
            R"({"context":{"recent":["hello"],"language":"en"},"message":"Please upload C:/test/report.pdf"})");
  EXPECT_EQ(body["response_format"]["type"], "json_object");
  EXPECT_FALSE(body.contains("thinking"));
  // The administrator's request had an empty body, so this message is the server's own sample. It
  // equals uploadMessage, which is why the same plan is accepted for both.
  EXPECT_EQ(json::Ordered::parse(seen[0].body)["messages"][1]["content"],
            R"({"context":{},"message":"Please upload C:/test/report.pdf"})");
}

TEST(ChatAssistantTest, ModelFailuresAnswerChatModelError) {
  ChatApp c;
  // With 70000 spaces the answer passes 64 KiB, which is 65536 bytes. Spaces after a JSON document
  // are allowed, so the size is what makes this answer fail.
  const std::string big(70000, ' ');
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string message;
  };
  // The cases move from HTTP status through the completion envelope to the plan inside it. The
  // redirect points at another address, and the expected message names status 302, not a failed
  // connection. The ungrounded target differs from the user's path only in its backslashes.
  const std::vector<Case> cases = {
      {"depleted account", 402, "{}", {}, "模型账户余额不足（HTTP 402），请到模型供应商充值后重试"},
      {"provider failure", 500, "{}", {}, "model provider HTTP 500"},
      {"redirect is not followed", 302, "", {{"Location", "http://127.0.0.1:1/elsewhere"}}, "model provider HTTP 302"},
      {"malformed JSON", 200, "{\"choices\":[", {}, "invalid or truncated model response"},
      {"two choices", 200,
       R"({"choices":[{"message":{"content":"{}"},"finish_reason":"stop"},{"message":{"content":"{}"},"finish_reason":"stop"}]})",
       {}, "invalid or truncated model response"},
      {"cut off by length", 200, test::chatCompletionBody(uploadPlan, "length"), {}, "invalid or truncated model response"},
      {"answer over 64 KiB", 200, test::chatCompletionBody(uploadPlan) + big, {}, "invalid or truncated model response"},
      {"repeats the model key", 200,
       test::chatCompletionBody(R"({"action":"help","options":{},"message":")" + modelKey + R"("})"), {},
       "model returned sensitive data"},
      {"a key the plan does not have", 200, test::chatCompletionBody(R"({"action":"help","options":{},"run":"x"})"), {},
       "model did not return a valid task plan"},
      {"not JSON content", 200, test::chatCompletionBody("Sure! Uploading now."), {},
       "model did not return a valid task plan"},
      {"a second JSON value", 200, test::chatCompletionBody(uploadPlan + R"( {"action":"help"})"), {},
       "model returned trailing content"},
      {"ungrounded target", 200,
       test::chatCompletionBody(R"({"action":"upload","target":"C:\\test\\report.pdf","options":{}})"), {},
       "model returned an unsupported or ungrounded task plan"},
      {"refused options", 200,
       test::chatCompletionBody(R"({"action":"upload","target":"C:/test/report.pdf","options":{"decrypt":true}})"), {},
       "model returned an unsupported or ungrounded task plan"},
  };
  for (const auto& k : cases) {
    c.model.answer(k.status, k.body, k.headers);
    auto a = c.chat(msg(uploadMessage), {{"X-API-Key", "lmf_key_c"}});
    EXPECT_EQ(a.status, 502) << k.name << ": " << a.raw;
    EXPECT_EQ(a.body["code"], "CHAT_MODEL_ERROR") << k.name;
    EXPECT_EQ(a.body["message"], k.message) << k.name;
    EXPECT_EQ(a.body["hint"], "Rephrase or use a basic local command") << k.name;
    EXPECT_EQ(a.body["action"], "retry_chat") << k.name;
    // The action is retry_chat although retryable is false: the hint asks for a rephrased message,
    // and no Retry-After goes with it.
    EXPECT_EQ(a.body["retryable"], false) << k.name;
    EXPECT_EQ(a.resp.header("Retry-After"), "") << k.name;
    // Checked for each case, including the one where the model itself sends the key back.
    EXPECT_EQ(a.raw.find(modelKey), std::string::npos) << k.name;
  }
  // Each failed call stays counted.
  EXPECT_EQ(c.usage("keyC")->second, static_cast<int64_t>(cases.size()));

  c.model.answer(500, "{}");
  auto test = answerOf(test::http({.method = "POST",
                                   .url = c.t->url("/api/admin/chat-model/test"),
                                   .headers = {{"Authorization", adminToken}},
                                   .body = "{}"}));
  EXPECT_EQ(test.status, 502);
  EXPECT_EQ(test.body["code"], "CHAT_MODEL_ERROR");
  EXPECT_EQ(test.body["message"], "model provider HTTP 500");
  // The same model failure carries another hint and action here than in chat, aimed at whoever
  // sets up the model.
  EXPECT_EQ(test.body["hint"], "Check the API URL, model name and API key");
  EXPECT_EQ(test.body["action"], "configure_model");

  // A model that cannot be reached.
  c.configure(1000, "http://127.0.0.1:" + std::to_string(test::freePort()));
  auto down = c.chat(msg(uploadMessage), {{"X-API-Key", "lmf_key_c"}});
  EXPECT_EQ(down.body["message"], "model connection failed or timed out") << down.raw;
  EXPECT_FALSE(c.logged(modelKey));
  EXPECT_NE(test::readFile(c.t->dataDir() + "/chat-model.json").find(modelKey), std::string::npos);
}

TEST(ChatAssistantTest, InputScreensAnswerBeforeAnyModelCall) {
  ChatApp c;
  c.model.answerContent(uploadPlan);
  // The common beginning of the parse errors. A case with an empty message is checked against this
  // beginning alone, since the parser's own wording follows it.
  const std::string valid = "Request body must be valid JSON: ";
  struct Case {
    const char* name;
    std::string body;
    std::string message;
  };
  const std::string secret = "Do not put passwords, API keys or verification codes in chat; use the separate local prompts";
  // Sizes lie close to their limits: 17000 letters exceed 16 KiB (16384), 4001 is one byte over
  // the message limit, and 4000 + 4096 + 1905 makes 10001 for the texts together. An empty message
  // gets the same text as one that is too long.
  const std::vector<Case> cases = {
      {"not JSON", "{", ""},
      {"body over 16 KiB", msg(std::string(17000, 'a')).dump(), valid + "http: request body too large"},
      {"wrong type", R"({"message":5})", ""},
      {"empty message", msg("").dump(), "Chat input is too long"},
      {"message of 4001 bytes", msg(std::string(4001, 'a')).dump(), "Chat input is too long"},
      {"seven recent entries", msg("hi", {{"recent", {"1", "2", "3", "4", "5", "6", "7"}}}).dump(), "Chat input is too long"},
      {"unknown language", msg("hi", {{"language", "fr"}}).dump(), "Chat input is too long"},
      {"password after a full-width colon", msg("我的密码：hunter2").dump(), secret},
      {"link with a token", msg("download https://x.example/d/1?token=abc").dump(), secret},
      {"API key of this system in recent", msg("hi", {{"recent", {"lmf_abcdefghijklmnop"}}}).dump(), secret},
      {"secret in lastQuestion", msg("hi", {{"lastQuestion", "api key: x"}}).dump(), secret},
      {"texts over 10000 bytes", msg(std::string(4000, 'a'), {{"lastUpload", std::string(4096, 'b')},
                                                             {"lastDownload", std::string(1905, 'c')}})
                                     .dump(),
       "Chat context is too long"},
  };
  for (const auto& k : cases) {
    auto a = c.chatRaw(k.body);
    EXPECT_EQ(a.status, 400) << k.name << ": " << a.raw;
    if (k.message.empty()) {
      EXPECT_TRUE(a.body["message"].get<std::string>().starts_with(valid)) << k.name;
    } else {
      EXPECT_EQ(a.body["message"], k.message) << k.name;
    }
  }
  // 10000 bytes in all is still allowed.
  auto edge = c.chat(msg(uploadMessage + std::string(4000 - uploadMessage.size(), ' '),
                         {{"lastUpload", std::string(4096, 'b')}, {"lastDownload", std::string(1904, 'c')}}));
  EXPECT_EQ(edge.status, 200) << edge.raw;
  // The one call seen is the request just above, so none of the refused inputs reached the model.
  EXPECT_EQ(c.model.seen().size(), 1u);
  // The refused password must not appear in the log either.
  EXPECT_FALSE(c.logged("hunter2"));
}

TEST(ChatAssistantTest, LanguageRuleNeedsReadinessButNoModelSlotOrQuota) {
  {
    // A bare application with no model configured. The message just names a language, and is still
    // answered with 503: readiness is checked before the local rule.
    test::TestApp notReady;
    auto a = answerOf(test::http({.method = "POST", .url = notReady.url("/api/chat/interpret"), .body = msg("中文").dump()}));
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body["code"], "CHAT_MODEL_UNAVAILABLE");
    EXPECT_EQ(a.body["message"], "Intelligent chat is not configured on this server");
    EXPECT_EQ(a.body["hint"], "Use local chat or ask the administrator to configure DeepSeek");
    EXPECT_EQ(a.body["action"], "configure_model");
    EXPECT_EQ(a.body["retryable"], false);
  }
  // With a limit of one request an hour, the three local answers below would run into the quota if
  // they were counted.
  ChatApp c(1);
  c.model.answerContent(uploadPlan);
  // Every slot taken: the local rule answers anyway.
  ASSERT_TRUE(c.t->app().chat().slots().try_acquire());
  // Each call takes one of the four slots for the test itself, without blocking. They stay taken
  // until release(4) further down, so the two numbers have to agree.
  ASSERT_TRUE(c.t->app().chat().slots().try_acquire());
  ASSERT_TRUE(c.t->app().chat().slots().try_acquire());
  ASSERT_TRUE(c.t->app().chat().slots().try_acquire());
  for (int i = 0; i < 3; ++i) {
    // Spaces around the words and a tab between them do not keep the rule from matching. The
    // plan's value keeps the language word as it was typed.
    auto a = c.chat(msg(" 切换成 \t汉语 "), {{"X-API-Key", "lmf_key_c"}});
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.raw, R"({"model":"local-language-rule","plan":{"action":"set_language","value":"汉语","options":{},"message":"已切换为中文。"}})" "\n");
  }
  // An ordinary request does need a slot and is refused.
  auto busy = c.chat(msg(uploadMessage), {{"X-API-Key", "lmf_key_c"}});
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.body["message"], "Intelligent chat is busy; retry shortly");
  c.t->app().chat().slots().release(4);
  EXPECT_EQ(c.model.seen().size(), 0u);
  // No row exists for the key even after the busy refusal, so a request that gets no slot is not
  // charged to its owner.
  EXPECT_FALSE(c.usage("keyC"));
}

TEST(ChatAssistantTest, OwnersShareTheirAccountsWindow) {
  ChatApp c(2);
  c.model.answerContent(uploadPlan);
  // A key of the account, then a queue credential of a queue of that key.
  EXPECT_EQ(c.chat(msg(uploadMessage), {{"X-API-Key", "lmf_key_a"}}).status, 200);
  // The spaces around the credential are ignored. This is the second request of acct1, which fills
  // its window of two.
  EXPECT_EQ(c.chat(msg(uploadMessage), {{"X-API-Key", " qk_queue_credential_of_inbox_000000000000000 "}}).status, 200);
  EXPECT_EQ(c.usage("acct1")->second, 2);
  // The account's other key finds the window full.
  auto full = c.chat(msg(uploadMessage), {{"X-API-Key", "lmf_key_b"}});
  EXPECT_EQ(full.status, 429) << full.raw;
  EXPECT_EQ(full.body["message"], "Intelligent chat hourly limit reached");
  // The wait is given as a full hour, in the body and in the header alike.
  EXPECT_EQ(full.body["retryAfterSeconds"], 3600);
  EXPECT_EQ(full.resp.header("Retry-After"), "3600");
  EXPECT_EQ(full.body["retryable"], true);
  // A key of no account counts under its own id.
  EXPECT_EQ(c.chat(msg(uploadMessage), {{"X-API-Key", "lmf_key_c"}}).status, 200);
  EXPECT_EQ(c.usage("keyC")->second, 1);
  // A key that is not active, or a credential of a stopped queue, is anonymous.
  ASSERT_TRUE(c.t->app().db()->exec("UPDATE queues SET status = 'deleted'"));
  EXPECT_EQ(c.chat(msg(uploadMessage), {{"X-API-Key", "qk_queue_credential_of_inbox_000000000000000"}}).status, 200);
  EXPECT_EQ(c.chat(msg(uploadMessage), {{"X-API-Key", "lmf_unknown"}}).status, 200);
  // Both requests came from the loopback address and carry no usable key, so they share one row,
  // named by the hash of that address.
  EXPECT_EQ(c.usage("anonymous:" + hashString("127.0.0.1"))->second, 2);
  // Five served requests: keyA, the queue credential, keyC, and two anonymous ones. The refused
  // request with keyB is not among them.
  EXPECT_EQ(c.usage("global")->second, 5);
}

// A window that cannot be counted is answered as a full one, with the
// failure in the log, and the model is not called; nothing is counted.
TEST(ChatAssistantTest, AWindowThatCannotBeCountedAnswersAsAFullOne) {
  ChatApp c;
  c.model.answerContent(uploadPlan);
  // Fails only statements that begin with this UPDATE. Others still run, so the request gets as
  // far as the counting itself.
  c.t->app().db()->setFault([](std::string_view sql) -> std::optional<Error> {
    if (sql.starts_with("UPDATE chat_model_usage")) return Error("disk I/O error (injected)");
    return std::nullopt;
  });
  auto refused = c.chat(msg(uploadMessage), {{"X-API-Key", "lmf_key_a"}});
  // The fault has to be lifted before the last request of this test, which must be counted
  // normally.
  c.t->app().db()->setFault({});
  EXPECT_EQ(refused.status, 429) << refused.raw;
  EXPECT_EQ(refused.body["message"], "Intelligent chat hourly limit reached");
  EXPECT_EQ(refused.body["retryAfterSeconds"], 3600);
  EXPECT_TRUE(c.logged("chat usage window unavailable")) << "no log line for the failure";
  EXPECT_TRUE(c.logged("disk I/O error (injected)"));
  EXPECT_TRUE(c.model.seen().empty()) << "the model was called uncounted";
  // A row left with a count of zero is accepted as well as no row; what matters is that the
  // refused request was not counted.
  EXPECT_FALSE(c.usage("acct1") && c.usage("acct1")->second > 0);
  // The same request once the database is well is served and counted once.
  EXPECT_EQ(c.chat(msg(uploadMessage), {{"X-API-Key", "lmf_key_a"}}).status, 200);
  EXPECT_EQ(c.usage("acct1")->second, 1);
}

TEST(ChatAssistantTest, AnonymousAndGlobalWindows) {
  ChatApp c(100);
  c.model.answerContent(uploadPlan);
  // Taken before the first request, so a window the server opens later cannot start earlier than
  // this.
  const int64_t now = nowSeconds();
  auto& db = *c.t->app().db();
  // Behind a proxy on this machine the proxy's X-Real-IP names the asker;
  // anonymous askers get 20 an hour whatever the limit.
  const std::string proxied = "anonymous:" + hashString("2001:db8::1");
  // Starting at 19, the next request is the twentieth and still served; the one after it is
  // refused, although the configured limit is 100.
  ASSERT_TRUE(db.exec("INSERT INTO chat_model_usage (owner_id, window_start, count) VALUES (?, ?, 19)", proxied, now));
  EXPECT_EQ(c.chat(msg(uploadMessage), {{"X-Real-IP", " 2001:DB8:0:0::1 "}}).status, 200);
  EXPECT_EQ(c.usage(proxied)->second, 20);
  auto full = c.chat(msg(uploadMessage), {{"X-Real-IP", "2001:db8::1"}});
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.resp.header("Retry-After"), "3600");
  // A header that is no address leaves the peer's own.
  EXPECT_EQ(c.chat(msg(uploadMessage), {{"X-Real-IP", "proxy.example"}}).status, 200);
  EXPECT_EQ(c.usage("anonymous:" + hashString("127.0.0.1"))->second, 1);

  // A window that began an hour ago starts again; rows idle for more than
  // two hours are removed by the next reservation.
  ASSERT_TRUE(db.exec("INSERT INTO chat_model_usage (owner_id, window_start, count) VALUES ('keyC', ?, 100) "
                      "ON CONFLICT (owner_id) DO UPDATE SET window_start = excluded.window_start, count = 100",
                      now - 3600));
  // Here 7300 seconds is past the two hours (7200) of idleness. The keyC row above holds a full
  // count of 100 and began exactly 3600 seconds ago, so its request is served only if that window
  // starts again.
  ASSERT_TRUE(db.exec("INSERT INTO chat_model_usage (owner_id, window_start, count) VALUES ('old', ?, 1)", now - 7300));
  EXPECT_EQ(c.chat(msg(uploadMessage), {{"X-API-Key", "lmf_key_c"}}).status, 200);
  EXPECT_EQ(c.usage("keyC")->second, 1);
  // The start moved forward along with the count; a reset count on the old start would not pass.
  EXPECT_GE(c.usage("keyC")->first, now);
  EXPECT_FALSE(c.usage("old"));

  // The server's own window: 1000 an hour for everybody together; a full
  // window changes nothing else.
  ASSERT_TRUE(db.exec("UPDATE chat_model_usage SET count = 1000 WHERE owner_id = 'global'"));
  // keyC has used 1 of its 100, so this refusal can only come from the server's window. The UPDATE
  // before it relies on earlier requests having created the global row, since an UPDATE that
  // matches no row is no error in SQL.
  auto server = c.chat(msg(uploadMessage), {{"X-API-Key", "lmf_key_c"}});
  EXPECT_EQ(server.status, 429);
  EXPECT_EQ(server.body["message"], "Intelligent chat hourly limit reached");
  // Still 1: a request refused by the server's window is not charged to the key either.
  EXPECT_EQ(c.usage("keyC")->second, 1);
}

TEST(ChatAssistantTest, FourSlotsTakenWithoutWaiting) {
  ChatApp c;
  c.model.answerContent(uploadPlan);
  // Must come before the calls start, or some could finish and free their slots for the fifth.
  c.model.hold();
  // Futures from std::async wait for their thread when destroyed. Declared after c, they are
  // destroyed first, so no thread outlives the ChatApp it uses.
  std::vector<std::future<Answer>> calls;
  for (int i = 0; i < 5; ++i)
    calls.push_back(std::async(std::launch::async, [&c] { return c.chat(msg(uploadMessage), {{"X-API-Key", "lmf_key_c"}}); }));
  ASSERT_TRUE(c.model.waitHeld(4));
  // The fifth is refused at once, while the four are still held.
  int ready = 0;
  // One pass waits at most 5 * 2 ms, so 6000 passes give up after about a minute. The loop ends
  // with the first pass that finds a finished call.
  for (int tries = 0; tries < 6000 && ready == 0; ++tries) {
    for (auto& f : calls)
      if (f.wait_for(std::chrono::milliseconds(2)) == std::future_status::ready) ++ready;
  }
  EXPECT_EQ(ready, 1);
  c.model.release();
  // Which of the five is refused depends on timing, so the replies are counted by status and not
  // by position.
  int ok = 0, busy = 0;
  for (auto& f : calls) {
    Answer a = f.get();
    if (a.status == 200) ++ok;
    if (a.status == 429) {
      ++busy;
      EXPECT_EQ(a.body["message"], "Intelligent chat is busy; retry shortly");
      EXPECT_EQ(a.resp.header("Retry-After"), "5");
    }
  }
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(busy, 1);
  EXPECT_TRUE(c.slotsAllFree());
  // The refused request never reached the model.
  EXPECT_EQ(c.model.seen().size(), 4u);
}

// A client that sends its request and hangs up when told to.
class HangingClient {
 public:
  // Writes the request by hand on a plain socket and returns without reading, so the caller can
  // close the connection while the server is still at work.
  HangingClient(uint16_t port, const std::string& body) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Content-Length must be the body's exact byte count; with a larger one the server would wait
    // for the rest instead of calling the model.
    std::string req = "POST /api/chat/interpret HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: lmf_key_c\r\n"
                      "Content-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    // The request is small and is expected to go out in a single send; there is no loop for a
    // partial one.
    EXPECT_EQ(::send(fd_, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  }
  ~HangingClient() { hangUp(); }
  // May be called twice, as the destructor calls it again. Setting fd_ to -1 keeps the second call
  // from closing a descriptor number that has since been given to something else.
  void hangUp() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

TEST(ChatAssistantTest, ClientsThatHangUpGiveTheirSlotsBack) {
  ChatApp c;
  c.model.answerContent(uploadPlan);
  c.model.hold();
  // Held by pointer because the class owns a descriptor and can be copied: a copy would close the
  // same descriptor a second time.
  std::vector<std::unique_ptr<HangingClient>> clients;
  for (int i = 0; i < 4; ++i)
    clients.push_back(std::make_unique<HangingClient>(c.t->port(), msg(uploadMessage).dump()));
  // All four model calls are in progress; then every client goes away.
  ASSERT_TRUE(c.model.waitHeld(4));
  // Only now, with the calls known to be at the model, does closing test the abandoning of a call
  // in progress. Earlier, a request might not have taken its slot yet.
  for (auto& client : clients) client->hangUp();
  // The server abandons each call when its client is gone.
  ASSERT_TRUE(c.model.waitAbandoned(4));
  EXPECT_TRUE(c.slotsAllFree());
  // Needed before the last request, which would be held too. Its 200 shows that the server still
  // serves chat after the four lost clients.
  c.model.release();
  EXPECT_EQ(c.chat(msg(uploadMessage), {{"X-API-Key", "lmf_key_c"}}).status, 200);
}

}  // namespace
}  // namespace lumbra
