// The chat model settings over a real App: the view, the save rules, the
// private file and the reuse of the mail relay's instance key.
#include "lib/log/log.h"
#include "server/chat/chat.h"
#include "server/chat/chat_model.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/app_fixture.h"
#include "tests/support/support.h"

namespace lumbra {
namespace {

// The complete Authorization value with its scheme, so call() can add it unchanged. The routes
// under /api/admin used here answer 401 when it is left out.
const std::string adminToken = "Bearer test-admin-token-0123456789abcdef";
const std::string baseURL = "https://files.example";

// Keeps the reply twice: body for looking up single fields, raw for byte-exact comparisons and for
// searching the whole text for a leaked key.
struct Answer {
  long status = 0;
  json::Value body;
  std::string raw;
  std::string cacheControl;
};

// An empty body means that no body is sent at all, so a test that wants a JSON body has to pass at
// least "{}". With admin set to false the Authorization header is left out and the rest of the
// request stays the same.
Answer call(test::TestApp& t, const std::string& method, const std::string& path, const std::string& body = "",
            bool admin = true) {
  test::HttpRequest req;
  req.method = method;
  req.url = t.url(path);
  req.body = body;
  req.sendBody = !body.empty();
  req.headers.push_back({"Content-Type", "application/json"});
  if (admin) req.headers.push_back({"Authorization", adminToken});
  auto resp = test::http(req);
  // A non-fatal check, because a function that returns a value cannot use ASSERT. After a
  // transport failure the caller still gets an Answer and its own status check fails as well.
  EXPECT_EQ(resp.error, "");
  // The false argument turns parse exceptions off. A reply that is not JSON gives a discarded
  // value in body, and raw still shows what arrived.
  return {resp.status, json::Value::parse(resp.body, nullptr, false), resp.body, resp.header("Cache-Control")};
}

Answer save(test::TestApp& t, const json::Value& body) { return call(t, "PUT", "/api/admin/chat-model", body.dump()); }

// Reads the stored bytes rather than the admin view, since the view hides keys and cannot show
// what was written to disk.
std::string fileOf(test::TestApp& t) { return test::readFile(t.dataDir() + "/chat-model.json"); }

TEST(ChatModelSettingsTest, DefaultsWithoutAFile) {
  test::TestApp t({{"LUMBRA_BASE_URL", baseURL}});
  auto a = call(t, "GET", "/api/admin/chat-model");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.cacheControl, "no-store");
  // Compares the raw text, so field order and the closing line feed count too. A comparison of
  // parsed values would let the line feed change unnoticed.
  EXPECT_EQ(a.raw,
            R"({"enabled":false,"mode":"own","centralUrl":"https://center.lumbra.dev","hasCentralApiKey":false,)"
            R"("usesInstanceKey":false,"instanceId":"","baseUrl":"https://api.deepseek.com","model":"deepseek-flash",)"
            R"("hasApiKey":false,"hourlyLimit":100})"
            "\n");
  EXPECT_FALSE(t.app().chat().modelReady());
  // Fetched without the admin token: this public document has to agree with modelReady() about
  // whether chat can use a model.
  auto cfgDoc = test::httpGet(t.url("/api/upload/config"));
  EXPECT_EQ(json::Value::parse(cfgDoc.body)["chat"]["modelEnabled"], false);
}

TEST(ChatModelSettingsTest, AdministratorOnly) {
  test::TestApp t;
  // The body is well-formed JSON, so a 401 here comes from the missing token and not from a parse
  // error.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/admin/chat-model"}, {"PUT", "/api/admin/chat-model"}, {"POST", "/api/admin/chat-model/test"}}) {
    auto a = call(t, method, path, "{}", false);
    EXPECT_EQ(a.status, 401) << method << " " << path;
  }
  EXPECT_EQ(call(t, "GET", "/api/admin/chat-model", "", false).cacheControl, "no-store");
}

TEST(ChatModelSettingsTest, SaveRules) {
  const std::string rangeText =
      "Use an HTTPS model API URL (HTTP allowed for localhost), a model name and an hourly limit of 1\u20131000";
  struct Case {
    const char* name;
    json::Value body;
    long status;
    std::string message;  // the error text, or "" for 200
  };
  const std::vector<Case> cases = {
      {"not JSON", nullptr, 400, ""},
      {"bad mode", {{"mode", "cloud"}}, 400, "Choose own or central model mode"},
      {"http model on another host", {{"baseUrl", "http://models.example"}}, 400, rangeText},
      {"model URL with a query", {{"baseUrl", "https://models.example/v1?x=1"}}, 400, rangeText},
      {"model URL with user information", {{"baseUrl", "https://u@models.example"}}, 400, rangeText},
      {"hourly limit 1001", {{"hourlyLimit", 1001}}, 400, rangeText},
      {"negative hourly limit", {{"hourlyLimit", -1}}, 400, rangeText},
      {"model of 101 bytes", {{"model", std::string(101, 'm')}}, 400, rangeText},
      {"model key with a line feed", {{"apiKey", "sk-a\nb"}}, 400, rangeText},
      {"centre key of another family", {{"centralApiKey", "abc_0123456789"}}, 400,
       "Use an HTTPS center origin and an instance service key"},
      {"http centre", {{"centralUrl", "http://center.example"}}, 400,
       "Use an HTTPS center origin and an instance service key"},
      {"enable own without a key", {{"enabled", true}}, 400,
       "Configure the model and API key before enabling intelligent chat"},
      {"enable central without a key", {{"enabled", true}, {"mode", "central"}}, 400,
       "Verify the center email to authorize intelligent chat first"},
      {"enable a local model without a key",
       {{"enabled", true}, {"baseUrl", "http://localhost:11434/v1/"}, {"hourlyLimit", 0}}, 200, ""},
  };
  // A new app for each row, so a file or key saved by one row cannot change the result of the next
  // or upset the check that no file exists.
  for (const auto& c : cases) {
    test::TestApp t({{"LUMBRA_BASE_URL", baseURL}});
    // A null body stands for the row that is not JSON and is sent as a lone "{", an object that
    // never closes.
    auto a = call(t, "PUT", "/api/admin/chat-model", c.body.is_null() ? "{" : c.body.dump());
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.raw;
    EXPECT_EQ(a.cacheControl, "no-store") << c.name;
    // The row that is not JSON also has an empty message although it expects 400. Its text ends in
    // parser detail, so only the prefix is compared, after the loop.
    if (!c.message.empty()) {
      EXPECT_EQ(a.body["message"], c.message) << c.name;
    }
    // Validation has to finish before anything is written: a refused first save leaves no file
    // behind.
    if (c.status == 400) {
      EXPECT_FALSE(std::filesystem::exists(t.dataDir() + "/chat-model.json")) << c.name;
    }
  }
  test::TestApp t({{"LUMBRA_BASE_URL", baseURL}});
  auto bad = call(t, "PUT", "/api/admin/chat-model", "{");
  EXPECT_TRUE(bad.body["message"].get<std::string>().starts_with("Request body must be valid JSON: ")) << bad.raw;
}

TEST(ChatModelSettingsTest, KeysAreKeptHiddenAndNeverFollowAnotherHost) {
  test::TestApp t({{"LUMBRA_BASE_URL", baseURL}});
  // The spaces around the key are trimmed before it is stored. The instanceId in the body is not a
  // setting a client can choose, so the reply still shows it empty.
  auto a = save(t, {{"enabled", true}, {"apiKey", " sk-first-model-key "}, {"hourlyLimit", 2}, {"instanceId", "inst_x"}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["hasApiKey"], true);
  EXPECT_EQ(a.body["instanceId"], "");
  EXPECT_EQ(a.raw.find("sk-first"), std::string::npos);
  EXPECT_TRUE(t.app().chat().modelReady());
  // Neither the instanceId that was sent nor an empty centralApiKey appears in the file. The exact
  // text also fixes the field order, the two-space indent and the final line feed.
  EXPECT_EQ(fileOf(t),
            "{\n  \"mode\": \"own\",\n  \"centralUrl\": \"https://center.lumbra.dev\",\n  \"enabled\": true,\n"
            "  \"baseUrl\": \"https://api.deepseek.com\",\n  \"model\": \"deepseek-flash\",\n"
            "  \"apiKey\": \"sk-first-model-key\",\n  \"hourlyLimit\": 2\n}\n");
  struct stat st{};
  ASSERT_EQ(::stat((t.dataDir() + "/chat-model.json").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. The file holds the key in plain
  // text, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An empty key keeps the saved one; a new host without a key is refused.
  a = save(t, {{"enabled", true}, {"model", "other-model"}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["hasApiKey"], true);
  // The first save stored 2 and this body has no hourlyLimit. The result is 100, so a missing
  // limit goes back to the default and not to the saved value.
  EXPECT_EQ(a.body["hourlyLimit"], 100);
  a = save(t, {{"baseUrl", "https://models.example/v1"}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["message"], "Changing model provider requires a new API key or clearing the old key");
  // The refused move to another host must not have touched the file, so the old key is still
  // there.
  EXPECT_NE(fileOf(t).find("sk-first-model-key"), std::string::npos);
  a = save(t, {{"baseUrl", "https://models.example/v1"}, {"clearApiKey", true}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["hasApiKey"], false);
  // Unlike the hourly limit, a model name missing from the body keeps its saved value.
  EXPECT_EQ(a.body["model"], "other-model");
  EXPECT_EQ(fileOf(t).find("sk-first"), std::string::npos);
}

TEST(ChatModelSettingsTest, CentreKeyStaysWithItsCentre) {
  test::TestApp t({{"LUMBRA_BASE_URL", baseURL}});
  auto a = save(t, {{"mode", "central"}, {"enabled", true}, {"centralUrl", "https://c1.example/"},
                    {"centralApiKey", "lmf_0123456789abcdef"}});
  ASSERT_EQ(a.status, 200) << a.raw;
  // The trailing slash is removed before the centre is stored, so later comparisons work on the
  // bare origin.
  EXPECT_EQ(a.body["centralUrl"], "https://c1.example");
  EXPECT_EQ(a.body["hasCentralApiKey"], true);
  EXPECT_EQ(a.body["usesInstanceKey"], false);
  EXPECT_NE(fileOf(t).find("\"centralApiKey\": \"lmf_0123456789abcdef\""), std::string::npos);
  a = save(t, {{"mode", "central"}, {"centralUrl", "https://c2.example"}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["message"], "Changing the center requires new authorization or clearing the saved central key");
  // Only the letter case of the host differs from the saved centre. That counts as the same
  // centre, so no new key is asked for.
  a = save(t, {{"mode", "central"}, {"centralUrl", "https://C1.example"}});
  EXPECT_EQ(a.status, 200) << a.raw;
  a = save(t, {{"mode", "central"}, {"centralUrl", "https://c2.example"}, {"clearCentralApiKey", true}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["hasCentralApiKey"], false);
  // The key rule holds in own mode too.
  a = save(t, {{"centralApiKey", "xyz_0123456789abcdef"}});
  EXPECT_EQ(a.status, 400);
}

TEST(ChatModelSettingsTest, InstanceKeyOfTheMailRelayIsReusedNotCopied) {
  struct Case {
    const char* name;
    // An empty instanceURL leaves the field out of the mail settings instead of writing an empty
    // string.
    std::string relayURL, instanceURL;
    bool reused;
  };
  const std::vector<Case> cases = {
      {"same centre", "https://center.example/api/mail/send", baseURL, true},
      {"same centre in other case, no instance URL", "https://CENTER.example/api/mail/send", "", true},
      {"another centre", "https://other.example/api/mail/send", baseURL, false},
      {"issued for another base URL", "https://center.example/api/mail/send", "https://old.example", false},
  };
  for (const auto& c : cases) {
    // Declared before the app, so it is destroyed after it and the directory outlives the server
    // that uses it.
    test::TempDir dir;
    json::Value mail = {{"instanceId", "inst_abc"}, {"relayUrl", c.relayURL}, {"relayKey", "lmm_instance_key_0123456789"}};
    if (!c.instanceURL.empty()) mail["instanceUrl"] = c.instanceURL;
    test::writeFile(dir.file("mail-settings.json"), mail.dump());
    test::writeFile(dir.file("chat-model.json"), R"({"mode":"central","centralUrl":"https://center.example"})");
    test::TestApp t(test::ExistingDataDir(dir.path()), {{"LUMBRA_BASE_URL", baseURL}});
    auto view = call(t, "GET", "/api/admin/chat-model");
    EXPECT_EQ(view.body["usesInstanceKey"], c.reused) << c.name;
    EXPECT_EQ(view.body["hasCentralApiKey"], c.reused) << c.name;
    EXPECT_EQ(view.body["instanceId"], c.reused ? "inst_abc" : "") << c.name;
    // The body carries no central key. Enabling can only succeed through the relay's key, so the
    // rows without reuse get 400.
    auto a = save(t, {{"mode", "central"}, {"enabled", true}});
    EXPECT_EQ(a.status, c.reused ? 200 : 400) << c.name << ": " << a.raw;
    if (c.reused) {
      EXPECT_EQ(a.body["usesInstanceKey"], true) << c.name;
      // The relay key is looked up where it already lives. A copy in this file would stay behind
      // when the mail settings change.
      EXPECT_EQ(fileOf(t).find("lmm_"), std::string::npos) << c.name;
      EXPECT_EQ(fileOf(t).find("centralApiKey"), std::string::npos) << c.name;
      EXPECT_TRUE(t.app().chat().modelReady()) << c.name;
    }
  }
}

TEST(ChatModelSettingsTest, RelayKeyFromTheEnvironment) {
  // No chat file exists, so the default centre applies. Its host equals the relay's host, and the
  // spaces around both values have to be trimmed for the match to work.
  test::TestApp t({{"LUMBRA_BASE_URL", baseURL},
                   {"LUMBRA_MAIL_RELAY_URL", " https://center.lumbra.dev/api/mail/send "},
                   {"LUMBRA_MAIL_RELAY_KEY", " lmm_from_environment_123456 "}});
  auto view = call(t, "GET", "/api/admin/chat-model");
  EXPECT_EQ(view.body["usesInstanceKey"], true) << view.raw;
}

TEST(ChatModelSettingsTest, CorruptFileMakesEveryReaderFailUntilSaved) {
  test::TempDir dir;
  // The object itself is complete and the text after it makes the file invalid, so a reader that
  // stopped at the closing brace would wrongly accept it.
  test::writeFile(dir.file("chat-model.json"), R"({"enabled":true,"apiKey":"sk-corrupt-file-secret"} trailing)");
  test::TestApp t(test::ExistingDataDir(dir.path()));
  std::mutex mu;
  std::vector<std::string> lines;
  t.app().log().setSink([&](const std::string& line) {
    // The sink may be called from server threads while the test runs, so appending to the shared
    // vector needs the lock.
    std::lock_guard l(mu);
    lines.push_back(line);
  });
  EXPECT_FALSE(t.app().chat().modelReady());
  auto view = call(t, "GET", "/api/admin/chat-model");
  EXPECT_EQ(view.status, 500);
  EXPECT_EQ(view.body["message"], "Cannot read chat model settings");
  auto test = call(t, "POST", "/api/admin/chat-model/test", "{}");
  EXPECT_EQ(test.status, 503);
  EXPECT_EQ(test.body["message"], "Save and enable the model configuration first");
  // The local variable test does not hide the namespace here, because a name before :: is looked
  // up only among namespaces and types.
  auto chat = test::http({.method = "POST", .url = t.url("/api/chat/interpret"), .body = R"({"message":"hi"})"});
  EXPECT_EQ(chat.status, 503);
  EXPECT_EQ(json::Value::parse(chat.body)["code"], "CHAT_MODEL_UNAVAILABLE");
  // A valid save starts over from the defaults and replaces the file.
  auto a = save(t, {{"enabled", true}, {"baseUrl", "http://localhost:1"}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(call(t, "GET", "/api/admin/chat-model").status, 200);
  EXPECT_TRUE(t.app().chat().modelReady());
  // The sink refers to lines and mu, which are destroyed before the app, so it must be removed
  // first. It also lets the loop below read lines without the lock.
  t.app().log().setSink({});
  // Without this check the loop would pass on an empty list and prove nothing about the log.
  EXPECT_FALSE(lines.empty());
  for (const auto& line : lines) EXPECT_EQ(line.find("sk-corrupt"), std::string::npos) << line;
}

}  // namespace
}  // namespace lumbra
