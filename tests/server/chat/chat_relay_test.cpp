// The chat relay with real peers: a centre App (its own mail on the real
// SMTP server, its model a loopback chat-completions stand-in) and an
// instance App that connects to it from the console routes; and a scripted
// centre (tests/support/fake_http.h) for the answers a real centre never
// gives.
#include "server/chat/chat.h"
#include "server/chat/chat_relay.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/json/json.h"
#include "server/base/helpers.h"
#include "tests/support/centre.h"
#include "tests/support/fake_chat_model.h"
#include "tests/support/fake_http.h"

namespace lumbra {
namespace {

using test::Answer;

// Sent whole as the Authorization header by console(); the console routes answer 401 when it is
// left off.
const std::string kAdmin = "Bearer test-admin-token-0123456789abcdef";
// The instance's own address, and the URL its centre key is bound to. The scripted registration
// answers and the expected request body further down spell the same origin out as text, so a
// change here has to be made there too.
const std::string kBase = "https://instance.example.test";
// The path in this text is what grounds a plan: a plan's target has to occur in the message. The
// text is also spliced unescaped into an expected JSON body, so it must hold no quote or
// backslash.
const std::string kMessage = "Please upload C:/test/report.pdf";
// Its target repeats the path of kMessage, so the two change together. The key order matters as
// well: one test compares it as dumped text with the output of encodeChatPlan.
const std::string kPlan =
    R"({"action":"upload","target":"C:/test/report.pdf","options":{"notify":true},"message":"Uploading."})";

// Uses EXPECT, so a failed row does not stop the rows after it. The message must match exactly,
// and an answer without an "error" field reads as the empty string.
void expectRefusal(const Answer& a, long status, const std::string& message, const std::string& what) {
  EXPECT_EQ(a.status, status) << what << ": " << a.raw.body;
  EXPECT_EQ(a.body.value("error", ""), message) << what;
}

// A centre whose chat asks the stand-in model.
struct ChatCentre {
  // Declared before the centre because the centre's configuration needs its address, and because
  // members are destroyed in reverse order: the centre goes first, while the model it calls still
  // listens.
  test::FakeChatModel model;
  test::Centre centre;
  ChatCentre() { configureOwn(); }
  void configureOwn() {
    // The file is written after the centre App has been built, so the settings have to be picked
    // up from disk later. The hourly limit of 100 is far above the few calls a test makes, so the
    // quota stays out of the results.
    test::writeFile(centre.dir.file("chat-model.json"),
                    json::dump(json::Ordered{{"mode", "own"},
                                             {"enabled", true},
                                             {"baseUrl", model.base() + "/v1"},
                                             {"model", "centre-model"},
                                             {"apiKey", "sk-centre-model-key-000001"},
                                             {"hourlyLimit", 100}}));
  }
};

// Plays the instance's part by posting straight to the centre's relay route, so a test can choose
// a key and an instance URL that a real instance would not send.
Answer relay(test::Centre& c, const std::string& key, const std::string& instanceURL,
             const std::string& message = kMessage) {
  test::HeaderList h;
  // An empty key means no header at all, which tests a missing key and not a blank one.
  if (!key.empty()) h.push_back({"X-API-Key", key});
  return c.call("POST", "/api/chat/relay/interpret",
                json::dump(json::Ordered{{"context", json::Ordered::object()},
                                         {"instanceUrl", instanceURL},
                                         {"message", message}}),
                h);
}

// With admin false the request goes out without the Authorization header but is otherwise the
// same, so a 401 can come from nothing else in it.
Answer console(test::TestApp& t, const std::string& route, const json::Value& body, bool admin = true) {
  test::HeaderList h;
  if (admin) h.push_back({"Authorization", kAdmin});
  return test::callJSON(t.url("/api/admin/chat-model/central/" + route), "POST", json::dump(body), h);
}

Answer interpret(test::TestApp& t, const std::string& message = kMessage) {
  return test::callJSON(t.url("/api/chat/interpret"), "POST", json::dump(json::Value{{"message", message}}));
}

// Signs the instance in at the centre from the console: code request,
// then the mailed code.
Answer connect(test::TestApp& instance, test::Centre& centre, const std::string& email) {
  // The trailing slash is deliberate: the saved centralUrl is later expected to equal the bare
  // origin, which shows that the instance strips it.
  const json::Value ask = {{"centralUrl", centre.origin() + "/"}, {"email", email}};
  auto sent = console(instance, "request-code", ask);
  // The ASSERT macros return without a value and so do not compile in a function that returns an
  // Answer. A failure here is recorded and the helper goes on.
  EXPECT_EQ(sent.status, 200) << sent.raw.body;
  EXPECT_EQ(sent.body, (json::Value{{"sent", true}}));
  json::Value with = ask;
  // The code is read from the centre's mail server, so this has to follow the request that sends
  // it. The rest of the body is the one used for that request.
  with["code"] = test::mailedCode(centre.smtpd, email);
  return console(instance, "connect", with);
}

// The steps build on each other: the id and key of the first connection are kept, and the second
// connection must return the same id with a different key.
TEST(ChatRelay, ConsoleConnectionMakesTheInstanceAskTheCentresModel) {
  ChatCentre c;
  test::TestApp instance({{"LUMBRA_BASE_URL", kBase}});
  auto connected = connect(instance, c.centre, "owner@example.test");
  ASSERT_EQ(connected.status, 200) << connected.raw.body;
  EXPECT_EQ(connected.raw.header("Cache-Control"), "no-store");
  EXPECT_EQ(connected.body.value("mode", ""), "central");
  EXPECT_EQ(connected.body.value("enabled", false), true);
  EXPECT_EQ(connected.body.value("hasCentralApiKey", false), true);
  EXPECT_EQ(connected.body.value("usesInstanceKey", false), true);
  EXPECT_EQ(connected.body.value("centralUrl", ""), c.centre.origin());
  const std::string id = connected.body.value("instanceId", "");
  EXPECT_TRUE(id.starts_with("inst_")) << id;

  // The key lives in the mail settings only.
  json::Value chat = json::Value::parse(test::readFile(instance.dataDir() + "/chat-model.json"), nullptr, false);
  EXPECT_FALSE(chat.contains("centralApiKey"));
  // Also proves that the file was parsed: parsing runs with exceptions off, and a discarded
  // document would pass the contains() check above as well.
  EXPECT_EQ(chat.value("mode", ""), "central");
  json::Value mail = json::Value::parse(test::readFile(instance.dataDir() + "/mail-settings.json"), nullptr, false);
  const std::string key = mail.value("relayKey", "");
  EXPECT_TRUE(key.starts_with("lmm_"));
  // One registration serves both mail and chat: the key saved for the mail relay is the one the
  // chat uses, which usesInstanceKey reported above.
  EXPECT_EQ(mail.value("relayUrl", ""), c.centre.origin() + "/api/mail/send");
  EXPECT_EQ(mail.value("instanceId", ""), id);
  EXPECT_EQ(mail.value("instanceUrl", ""), kBase);
  // The centre session of the connection was ended.
  auto sessions = c.centre.app.app().db()->queryRow("SELECT COUNT(*) FROM account_sessions");
  // The outer value says that the query ran, the inner one that it returned a row; both are
  // checked before the row is read.
  ASSERT_TRUE(sessions && *sessions);
  EXPECT_EQ((*sessions)->int64(0), 0);

  c.model.answerContent(kPlan);
  auto a = interpret(instance);
  ASSERT_EQ(a.status, 200) << a.raw.body;
  EXPECT_EQ(a.body["plan"], json::Value::parse(kPlan));
  EXPECT_EQ(a.body.value("model", ""), instance.app().chat().modelConfig()->Model);
  auto seen = c.model.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].body.find("C:/test/report.pdf"), std::string::npos);
  // The message travels on to the model, but the instance's key stops at the centre.
  EXPECT_EQ(seen[0].body.find(key), std::string::npos);
  // Counted at the centre under the account that registered the instance.
  auto usage = c.centre.app.app().db()->queryRow(
      "SELECT u.count FROM chat_model_usage u JOIN accounts a ON a.id = u.owner_id WHERE a.email = ?",
      "owner@example.test");
  ASSERT_TRUE(usage && *usage);
  // One question has been asked so far, so the count is 1; the refused answer below comes after
  // this check.
  EXPECT_EQ((*usage)->int64(0), 1);

  // The model stand-in makes up a target: the centre refuses it already;
  // the instance answers with the centre's status in its own text.
  c.model.answerContent(R"({"action":"upload","target":"C:/secret/other.pdf","options":{},"message":"x"})");
  auto invented = interpret(instance);
  EXPECT_EQ(invented.status, 502) << invented.raw.body;
  EXPECT_EQ(invented.body.value("code", ""), "CHAT_MODEL_ERROR");
  EXPECT_EQ(invented.body.value("error", ""), "中心智能聊天暂不可用（HTTP 502）");

  // Connecting again reuses the id; the centre replaces the key.
  ASSERT_TRUE(c.centre.app.app().db()->exec("UPDATE account_codes SET sent_at = sent_at - 61"));
  // With sent_at moved 61 seconds back, the first code no longer looks recent, and a second one
  // can be requested for the same address at once.
  auto again = connect(instance, c.centre, "owner@example.test");
  ASSERT_EQ(again.status, 200) << again.raw.body;
  EXPECT_EQ(again.body.value("instanceId", ""), id);
  json::Value mail2 = json::Value::parse(test::readFile(instance.dataDir() + "/mail-settings.json"), nullptr, false);
  EXPECT_NE(mail2.value("relayKey", ""), key);
  // The replaced key gets the same answer as a key the centre has never seen.
  expectRefusal(relay(c.centre, key, kBase), 401, "Center AI requires an active instance service key", "old key");

  // Another account cannot take this instance id over.
  auto other = connect(instance, c.centre, "intruder@example.test");
  // The centre's 409 reaches the console as a 502, with the original status only in the text.
  expectRefusal(other, 502, "中心服务请求失败（HTTP 409）", "other account");
}

TEST(ChatRelay, CentreSideIdentifiesAndBindsTheCaller) {
  ChatCentre c;
  const std::string key = c.centre.instanceKey("owner@example.test", "inst_chat_relay_test_01", kBase);
  c.model.answerContent(kPlan);
  expectRefusal(relay(c.centre, "", kBase), 401, "Center AI requires an active instance service key", "no key");
  expectRefusal(relay(c.centre, "lmm_unknown_key_0000000", kBase), 401,
                "Center AI requires an active instance service key", "unknown key");
  // The key itself is valid here, so the answer is 403 and not the 401 of the two cases before it.
  expectRefusal(relay(c.centre, key, "https://other.example.test"), 403, "Chat key belongs to a different instance URL",
                "other host");
  auto slashes = relay(c.centre, key, kBase + "//");
  EXPECT_EQ(slashes.status, 200) << slashes.raw.body;
  EXPECT_EQ(slashes.raw.header("Cache-Control"), "no-store");
  EXPECT_EQ(slashes.body.value("model", ""), "centre-model");

  // An ordinary key of the centre: any instance URL, counted under its id.
  const std::string apiKey = c.centre.apiKey();
  EXPECT_EQ(relay(c.centre, apiKey, "https://anywhere.example.test").status, 200);
  // The row is looked up by the hash of the key, as api_keys is searched by key_hash. The count is
  // 1 although the instance key has made a call too, because that one is counted under another
  // owner.
  auto keyRow = c.centre.app.app().db()->queryRow(
      "SELECT u.count FROM chat_model_usage u JOIN api_keys k ON k.id = u.owner_id WHERE k.key_hash = ?",
      hashString(apiKey));
  ASSERT_TRUE(keyRow && *keyRow);
  EXPECT_EQ((*keyRow)->int64(0), 1);

  // Sent without relay(), which can only produce well-formed JSON.
  auto broken = c.centre.call("POST", "/api/chat/relay/interpret", "{", {{"X-API-Key", key}});
  EXPECT_EQ(broken.status, 400);
  EXPECT_TRUE(broken.body.value("error", "").starts_with("Request body must be valid JSON")) << broken.raw.body;
  // This body is valid JSON with a message of 17 * 1024 = 17408 characters. It is refused for its
  // size, yet with the same opening words as broken JSON.
  auto large = relay(c.centre, key, kBase, std::string(17 * 1024, 'a'));
  EXPECT_EQ(large.status, 400);
  EXPECT_TRUE(large.body.value("error", "").starts_with("Request body must be valid JSON")) << large.raw.body;

  // A centre that itself relays its chat refuses relayed requests.
  test::writeFile(c.centre.dir.file("chat-model.json"),
                  R"({"mode":"central","enabled":true,"centralUrl":"https://up.example.test","centralApiKey":"lmm_up"})");
  // The key and URL are the ones accepted above, so the refusal comes from the new mode. This
  // check stands last because the centre's own configuration has now been overwritten.
  expectRefusal(relay(c.centre, key, kBase), 503, "A relay instance cannot proxy chat through another center",
                "central centre");
}

TEST(ChatRelay, ConsoleRefusalsAndScriptedCentreAnswers) {
  test::TestApp instance({{"LUMBRA_BASE_URL", kBase}});
  test::FakeHTTP centre;
  // The answer for each path that has no script of its own.
  centre.answer(200, "{}");
  const json::Value good = {{"centralUrl", centre.base()}, {"email", "owner@example.test"}, {"code", "123456"}};
  // Copies the good body and changes one field, so each refusal has a single cause.
  auto with = [&good](const std::string& k, const std::string& v) {
    json::Value b = good;
    b[k] = v;
    return b;
  };
  const std::string badRequest = "Provide a center HTTPS origin and one valid owner email";
  EXPECT_EQ(console(instance, "connect", good, false).status, 401);
  EXPECT_EQ(console(instance, "request-code", good, false).status, 401);
  expectRefusal(console(instance, "connect", with("centralUrl", "http://center.example.test")), 400, badRequest,
                "plain http");
  expectRefusal(console(instance, "request-code", with("centralUrl", "https://center.example.test/path")), 400,
                badRequest, "path");
  expectRefusal(console(instance, "connect", with("email", "two@example.test, three@example.test")), 400, badRequest,
                "two addresses");
  expectRefusal(console(instance, "connect", with("code", "12345")), 400,
                "Enter the six-digit center email verification code", "five digits");
  // All the refusals above happen before any request leaves the instance. This has to be checked
  // before the cases below that do reach this centre.
  EXPECT_TRUE(centre.seen().empty());

  // verify and registration are the centre's bodies for the two steps of a connection. signsOut
  // tells whether a logout must follow: the first row yields no usable session token, so there is
  // none to end, while the others fail after signing in.
  struct Case {
    std::string name;
    std::string verify, registration;
    long status;
    std::string message;
    bool signsOut;
  } cases[] = {
      {"session token without lms_", R"({"token":"abc"})", "{}", 502, "Invalid center session response", false},
      {"registration for another origin", R"({"token":"lms_t"})",
       R"({"apiKey":"lmm_k","baseUrl":"https://elsewhere.example.test","instanceId":"ID","scope":"mail:send"})", 502,
       "Invalid center authorization response", true},
      {"registration with another scope", R"({"token":"lms_t"})",
       R"({"apiKey":"lmm_k","baseUrl":"https://instance.example.test","instanceId":"ID","scope":"chat"})", 502,
       "Invalid center authorization response", true},
  };
  for (const auto& k : cases) {
    // A fresh server for each case, so that seen() lists the requests of this case alone.
    test::FakeHTTP scripted;
    scripted.answer(200, "{}");
    scripted.answerPath("/api/auth/verify-code", 200, k.verify);
    // The instance id is not known before the first connection: the
    // answer echoes what the instance will have saved by then.
    auto chat = instance.app().chat().modelConfig();
    std::string id = chat ? chat->InstanceID : "";
    std::string reg = k.registration;
    // The search includes the quotes, so four characters are replaced and the "instanceId" key is
    // not touched. The first row's registration is "{}" and has no placeholder.
    if (auto at = reg.find("\"ID\""); at != std::string::npos) reg.replace(at, 4, "\"" + id + "\"");
    scripted.answerPath("/api/instances/register", 200, reg);
    json::Value body = good;
    body["centralUrl"] = scripted.base();
    expectRefusal(console(instance, "connect", body), k.status, k.message, k.name);
    bool signedOut = false;
    for (const auto& s : scripted.seen()) signedOut = signedOut || s.path == "/api/auth/logout";
    EXPECT_EQ(signedOut, k.signsOut) << k.name;
    // A connection that fails midway must not leave a key behind in the mail settings.
    EXPECT_EQ(test::readFile(instance.dataDir() + "/mail-settings.json").find("relayKey"), std::string::npos);
  }
  centre.answerPath("/api/auth/request-code", 429, "{}");
  // The centre's 429 is not passed on as a status: the console answers 502 and gives the reason in
  // its own text.
  expectRefusal(console(instance, "request-code", good), 502, "请求过于频繁，请稍后重试", "centre 429");
  centre.answerPath("/api/auth/verify-code", 401, "{}");
  expectRefusal(console(instance, "connect", good), 502, "邮箱验证码错误或已过期，请重新初始化", "wrong code");
  // Nothing is expected to listen on a free port, so the connection itself fails and there is no
  // centre status to report.
  expectRefusal(console(instance, "request-code", with("centralUrl", "http://127.0.0.1:" +
                                                                         std::to_string(test::freePort()))),
                502, "无法连接中心服务，请检查网络后重试", "centre down");
}

// The instance's side against a scripted centre: only a plan and a model
// name pass, checked again against the instance's own message and for the
// key it sent.
TEST(ChatRelay, InstanceTakesOnlyAStrictGroundedAnswer) {
  test::FakeHTTP centre;
  const std::string key = "lmm_instance_key_for_tests_0000000000000000000000000000";
  ChatModelConfig cfg;
  cfg.Mode = "central";
  cfg.Enabled = true;
  // The trailing slash must not double up in the request: the path seen below is exactly
  // "/api/chat/relay/interpret".
  cfg.CentralURL = centre.base() + "/";
  cfg.CentralAPIKey = key;
  cfg.InstanceURL = kBase;
  const std::string plan = kPlan;
  // The rows fall into groups by error text: a wrong shape, a plan that does not fit the message,
  // the key in the answer, and a centre status other than 200. Text after a complete object falls
  // under the second group, not the first.
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;  // "" for a plan
  } cases[] = {
      {"plan and model", 200, R"({"model":"m","plan":)" + plan + "}", ""},
      {"plan without a model", 200, R"({"plan":)" + plan + "}", ""},
      {"an extra key", 200, R"({"model":"m","plan":)" + plan + R"(,"note":"x"})", "invalid center task response"},
      {"a plan key the plan has not", 200,
       R"({"model":"m","plan":{"action":"help","options":{},"command":"rm"}})", "invalid center task response"},
      {"an option the plan has not", 200,
       R"({"model":"m","plan":{"action":"upload","target":"C:/test/report.pdf","options":{"shell":true}}})",
       "invalid center task response"},
      {"a model that is not text", 200, R"({"model":5,"plan":)" + plan + "}", "invalid center task response"},
      {"a broken object", 200, R"({"model":"m","plan":)", "invalid center task response"},
      {"not an object", 200, R"(["plan"])", "invalid center task response"},
      {"content after the object", 200, R"({"model":"m","plan":)" + plan + "} x",
       "center returned an unsupported or ungrounded task plan"},
      {"an invented target", 200,
       R"({"model":"m","plan":{"action":"upload","target":"C:/other.pdf","options":{},"message":"x"}})",
       "center returned an unsupported or ungrounded task plan"},
      {"the key echoed back", 200,
       R"({"model":"m","plan":{"action":"help","options":{},"message":"your key is )" + key + R"("}})",
       "center returned sensitive data"},
      {"unauthorised", 401, "{}", "中心智能聊天授权无效，请在后台重新连接中心"},
      {"forbidden", 403, "{}", "中心智能聊天授权无效，请在后台重新连接中心"},
      {"busy or over quota", 429, "{}", "中心智能聊天调用额度已用完，请稍后重试"},
      {"a redirect", 302, "", "中心智能聊天暂不可用（HTTP 302）"},
      {"unavailable", 503, "{}", "中心智能聊天暂不可用（HTTP 503）"},
  };
  for (const auto& k : cases) {
    // Only the 302 carries a Location. Its "/x" is a marker, looked for among the requests after
    // the loop to show that the redirect was not followed.
    centre.answer(k.status, k.body, k.status == 302 ? std::vector<std::pair<std::string, std::string>>{{"Location", "/x"}}
                                                    : std::vector<std::pair<std::string, std::string>>{});
    // Called directly, without an instance App, so the error texts are those of the function
    // itself and not of a route.
    auto got = requestCentralChatPlan(http::BackgroundContext::instance(), kMessage, cfg, ChatContext{});
    if (k.error.empty()) {
      ASSERT_TRUE(got) << k.name << ": " << got.error().message();
      // Both sides are compared as dumped text with ordered keys, so a change in the field order
      // of encodeChatPlan fails here too.
      EXPECT_EQ(json::dump(encodeChatPlan(*got)), json::dump(json::Ordered::parse(plan))) << k.name;
    } else {
      ASSERT_FALSE(got) << k.name;
      EXPECT_EQ(got.error().message(), k.error) << k.name;
    }
  }
  auto seen = centre.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].path, "/api/chat/relay/interpret");
  EXPECT_EQ(seen[0].header.get("X-API-Key"), key);
  EXPECT_EQ(seen[0].header.get("Content-Type"), "application/json");
  // Compared byte for byte: the keys come in the order context, instanceUrl, message, and an empty
  // ChatContext is sent as {} and not left out.
  EXPECT_EQ(seen[0].body, R"({"context":{},"instanceUrl":"https://instance.example.test","message":")" + kMessage + "\"}");
  for (const auto& s : seen) EXPECT_NE(s.path, "/x");

  ChatModelConfig unset = cfg;
  // An instance URL with a path is treated as if none were configured. Everything else is copied
  // from the working settings.
  unset.InstanceURL = "https://instance.example.test/path";
  auto missing = requestCentralChatPlan(http::BackgroundContext::instance(), kMessage, unset, ChatContext{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "中心智能聊天授权或实例地址未配置");
  ChatModelConfig down = cfg;
  // As with the console, a port with no listener stands for a centre that is down; the chat call
  // reports it with a text of its own.
  down.CentralURL = "http://127.0.0.1:" + std::to_string(test::freePort());
  auto gone = requestCentralChatPlan(http::BackgroundContext::instance(), kMessage, down, ChatContext{});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "中心智能聊天连接失败或超时");
}

}  // namespace
}  // namespace lumbra
