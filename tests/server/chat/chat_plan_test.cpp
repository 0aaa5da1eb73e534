// The plan contract, the secret screen, the local language rule and the
// outgoing model request: pure code, one table per behaviour.
#include "server/chat/chat_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "server/chat/chat_assistant.h"
#include "server/chat/chat_model.h"

namespace lumbra {
namespace {

// One row of the validation table: what the user typed, the plan a model might answer with, the
// remembered context and the exact refusal text.
struct PlanCase {
  const char* name;
  std::string message;
  ChatPlan plan;
  ChatContext context;
  std::string reason;  // "" = valid
};

// Builds a plan from its leading fields, so a row spells out only what it needs. A message without
// a value still needs the empty target, value and options before it.
ChatPlan plan(std::string action, std::string target = "", std::string value = "", ChatOptions o = {},
              std::string message = "") {
  return ChatPlan{std::move(action), std::move(target), std::move(value), std::move(o), std::move(message)};
}

// Starts from default options and lets the lambda change single fields. Everything a row does not
// mention keeps its default, so a refusal can be traced to the fields it sets.
ChatOptions opts(auto fn) {
  ChatOptions o;
  fn(o);
  return o;
}

// A plan may only use text that the user supplied: in the message, in a recent entry or in the
// matching context field. The table checks this for targets, values, queues, recipients and output
// paths, next to the size limits and the options each action allows.
TEST(ChatPlanTest, ValidationTable) {
  const std::string up = "Please upload C:/test/report.pdf";
  // Only the recent entries are filled, so a row using this context shows that earlier text is
  // enough when the current message lacks the word.
  ChatContext recent;
  recent.Recent = {"send it to the archive queue", "notify bob@example.com"};
  // Each field vouches for its own kind of value: LastDownload and LastUpload for targets, Queue
  // for the queue option and NotifyEmail for the recipient. Recent stays empty, so it cannot be
  // what makes a row pass.
  ChatContext last;
  last.LastDownload = "https://files.example/d/abc";
  last.LastUpload = "D:/old.txt";
  last.Queue = "inbox";
  last.NotifyEmail = "me@example.com";
  const std::vector<PlanCase> cases = {
      {"upload target from the message", up, plan("upload", "C:/test/report.pdf"), {}, ""},
      {"backslashes are another path", up, plan("upload", "C:\\test\\report.pdf"), {}, "target is not grounded in user input"},
      {"other letter case is another path", up, plan("upload", "c:/test/report.pdf"), {}, "target is not grounded in user input"},
      {"download of lastDownload", "get it again", plan("download", last.LastDownload), last, ""},
      {"upload of lastUpload", "send that again", plan("upload", "D:/old.txt"), last, ""},
      {"target from a recent entry", "upload archive", plan("upload", "archive"), recent, ""},
      {"empty target", up, plan("upload"), {}, "target is not grounded in user input"},
      {"unknown action", up, plan("delete_all"), {}, "unsupported or oversized action"},
      {"message of 2001 bytes", up, plan("help", "", "", {}, std::string(2001, 'a')), {}, "unsupported or oversized action"},
      {"message of 2000 bytes", up, plan("help", "", "", {}, std::string(2000, 'a')), {}, ""},
      {"ESC in the message", up, plan("help", "", "", {}, "hi\x1b[2J"), {}, "unsupported or oversized action"},
      {"line feed in the target", "upload a\nb", plan("upload", "a\nb"), {}, "unsupported or oversized action"},
      {"target over 4096 bytes", std::string(5000, 'x'), plan("upload", std::string(4097, 'x')), {}, "unsupported or oversized action"},
      {"help with a target", up, plan("help", "C:/test/report.pdf"), {}, "unexpected target/options"},
      {"help with an option", up, plan("help", "", "", opts([](ChatOptions& o) { o.Notify = true; })), {}, "unexpected target/options"},
      {"help with a value", "help me", plan("help", "", "me"), {}, "unexpected value"},
      {"set_queue from the message", "use queue inbox", plan("set_queue", "", "inbox"), {}, ""},
      {"set_queue invented", "use my usual queue", plan("set_queue", "", "inbox"), {}, "value was invented"},
      {"set_queue from a recent entry", "yes", plan("set_queue", "", "archive"), recent, ""},
      {"set_queue without a value", "set a queue", plan("set_queue"), {}, ""},
      {"clarify without a question", "hmm", plan("clarify"), {}, "empty clarification"},
      {"clarify with a question", "hmm", plan("clarify", "", "", {}, "Which file?"), {}, ""},
      {"download with a value", "get x", plan("download", "x", "x"), {}, "unexpected value"},
      {"queue from the context", up, plan("upload", "C:/test/report.pdf", "", opts([](ChatOptions& o) { o.Queue = "inbox"; })), last, ""},
      {"queue invented", up, plan("upload", "C:/test/report.pdf", "", opts([](ChatOptions& o) { o.Queue = "work"; })), {}, "queue was invented"},
      {"queue with a line feed", up, plan("upload", "C:/test/report.pdf", "", opts([](ChatOptions& o) { o.Queue = "in\nbox"; })), {}, "invalid options"},
      {"queue over 100 bytes", up, plan("upload", "C:/test/report.pdf", "", opts([](ChatOptions& o) { o.Queue = std::string(101, 'q'); })), {}, "invalid options"},
      {"recipient from a recent entry", "upload C:/a.txt", plan("upload", "C:/a.txt", "", opts([](ChatOptions& o) { o.Email = "bob@example.com"; })), recent, ""},
      {"recipient from notifyEmail", "upload C:/a.txt", plan("upload", "C:/a.txt", "", opts([](ChatOptions& o) { o.Email = "me@example.com"; })), last, ""},
      {"recipient invented", "upload C:/a.txt", plan("upload", "C:/a.txt", "", opts([](ChatOptions& o) { o.Email = "eve@example.com"; })), {}, "recipient was invented"},
      {"recipient not one address", "upload C:/a.txt to a@b.c, d@e.f", plan("upload", "C:/a.txt", "", opts([](ChatOptions& o) { o.Email = "a@b.c, d@e.f"; })), {}, "recipient was invented"},
      {"output from the message", "download x to /tmp/out", plan("download", "x", "", opts([](ChatOptions& o) { o.Output = "/tmp/out"; })), {}, ""},
      {"output invented", "download x", plan("download", "x", "", opts([](ChatOptions& o) { o.Output = "/home/me"; })), {}, "output path was invented"},
      {"upload with output", "upload x to y", plan("upload", "x", "", opts([](ChatOptions& o) { o.Output = "y"; })), {}, "invalid upload options"},
      {"upload with decrypt", "upload x", plan("upload", "x", "", opts([](ChatOptions& o) { o.Decrypt = true; })), {}, "invalid upload options"},
      {"upload with encrypt and live", "upload x", plan("upload", "x", "", opts([](ChatOptions& o) { o.Encrypt = o.Live = true; })), {}, ""},
      {"download with encrypt", "download x", plan("download", "x", "", opts([](ChatOptions& o) { o.Encrypt = true; })), {}, "invalid download options"},
      {"download with live", "download x", plan("download", "x", "", opts([](ChatOptions& o) { o.Live = true; })), {}, "invalid download options"},
      {"download with decrypt and password", "download x", plan("download", "x", "", opts([](ChatOptions& o) { o.Decrypt = o.Password = true; })), {}, ""},
  };
  for (const auto& c : cases) {
    auto r = validateChatPlan(c.message, c.plan, c.context);
    if (c.reason.empty()) {
      // The error is read only in the failing branch, since a successful result has none to read.
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().message());
    } else {
      // Fatal, because the next line calls error(), which needs a failed result. The remaining
      // rows are not run after this.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.reason) << c.name;
    }
  }
}

TEST(ChatPlanTest, EveryActionOnceAndValueActionsExactly) {
  // A new action changes this count, a reminder to decide as well whether it belongs in
  // valueActions below.
  EXPECT_EQ(chatActions.size(), 25u);
  const std::vector<std::string> valueActions = {"login",     "register",   "create_key",       "set_server",
                                                 "set_queue", "set_notify", "set_download_dir", "set_language"};
  for (auto a : chatActions) {
    // These two need a target and have option rules of their own, which the validation table
    // covers. The plan built below has no target, so both would fail for that reason.
    if (a == "upload" || a == "download") continue;
    bool takesValue = std::find(valueActions.begin(), valueActions.end(), a) != valueActions.end();
    // The value "word" occurs in the message, so a refusal cannot mean that it was invented.
    // clarify gets a question, since an empty one is a reason for refusal by itself.
    ChatPlan p = plan(std::string(a), "", "word", {}, a == "clarify" ? "Which?" : "");
    auto r = validateChatPlan("a word", p, {});
    // Also shows that validation looks at where a value comes from and not at its form: "word"
    // passes for set_server and set_language alike.
    EXPECT_EQ(r.has_value(), takesValue) << a;
  }
}

TEST(ChatPlanTest, EncodingKeepsFieldOrderAndLeavesOutEmpty) {
  // The lambda sets live before queue and notify, yet the text has queue, notify, live. The order
  // comes from the encoder and not from the assignments.
  ChatPlan p = plan("upload", "C:/a b.txt", "", opts([](ChatOptions& o) {
                      o.Live = true;
                      o.Queue = "inbox";
                      o.Notify = true;
                    }),
                    "Uploading.");
  EXPECT_EQ(json::dump(encodeChatPlan(p)),
            R"({"action":"upload","target":"C:/a b.txt","options":{"queue":"inbox","notify":true,"live":true},"message":"Uploading."})");
  // Empty strings and false flags are left out, but options is written even when nothing is set,
  // as an empty object.
  EXPECT_EQ(json::dump(encodeChatPlan(plan("help"))), R"({"action":"help","options":{}})");
  ChatContext c;
  c.Language = "zh";
  // Set after Language but written before it, so the context has a fixed field order too. The
  // fields left empty, such as the queue, do not appear.
  c.Recent = {"a"};
  c.LastUpload = "x";
  EXPECT_EQ(json::dump(encodeChatContext(c)), R"({"lastUpload":"x","recent":["a"],"language":"zh"})");
}

TEST(ChatPlanTest, StrictDecodingRefusesStrangeKeysAndTypes) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The accepted row with "Action" and "Notify" shows that letter case in keys does not matter. An
  // unknown key is refused at the top level and inside options, and a wrong type is refused rather
  // than converted: "yes" is no boolean and 1 is no action.
  const Case cases[] = {
      {R"({"action":"help","options":{}})", true},
      {R"({"Action":"help","Options":{"Notify":false}})", true},
      {R"({"action":"help","command":"rm -rf /"})", false},
      {R"({"action":"upload","target":"x","options":{"shell":true}})", false},
      {R"({"action":"upload","target":"x","options":{"notify":"yes"}})", false},
      {R"({"action":1})", false},
      {R"(["help"])", false},
  };
  for (const auto& c : cases) {
    auto v = json::parseStrict(c.text);
    // All the texts are valid JSON and have to parse, so a refusal below belongs to the plan
    // decoder and not to the parser.
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(decodeChatPlanStrict(*v).has_value(), c.ok) << c.text;
  }
}

TEST(ChatPlanTest, InputBounds) {
  struct Case {
    const char* name;
    // Edits a request that is valid as it stands, so a row that fails does so because of this one
    // change.
    std::function<void(chatRequest&)> change;
    bool ok;
  };
  // Message length and number of recent entries are tried on both sides of the limit: 4000 bytes
  // and 4001, six entries and seven. The other sizes are tried on one side only, so 64 bytes of
  // lastErrorCode must pass while 101 bytes of queue must not.
  const std::vector<Case> cases = {
      {"plain", [](chatRequest&) {}, true},
      {"empty message", [](chatRequest& r) { r.Message.clear(); }, false},
      {"message of 4000 bytes", [](chatRequest& r) { r.Message = std::string(4000, 'a'); }, true},
      {"message of 4001 bytes", [](chatRequest& r) { r.Message = std::string(4001, 'a'); }, false},
      {"six recent", [](chatRequest& r) { r.Context.Recent.assign(6, "x"); }, true},
      {"seven recent", [](chatRequest& r) { r.Context.Recent.assign(7, "x"); }, false},
      {"language zh", [](chatRequest& r) { r.Context.Language = "zh"; }, true},
      {"language fr", [](chatRequest& r) { r.Context.Language = "fr"; }, false},
      {"queue of 101 bytes", [](chatRequest& r) { r.Context.Queue = std::string(101, 'q'); }, false},
      {"lastAction of 41 bytes", [](chatRequest& r) { r.Context.LastAction = std::string(41, 'a'); }, false},
      {"lastErrorCode of 64 bytes", [](chatRequest& r) { r.Context.LastErrorCode = std::string(64, 'a'); }, true},
      {"notifyEmail of 255 bytes", [](chatRequest& r) { r.Context.NotifyEmail = std::string(255, 'a'); }, false},
  };
  for (const auto& c : cases) {
    // A new request for each row, otherwise the changes would pile up and an oversized field from
    // one row would fail the next.
    chatRequest r;
    r.Message = "hello";
    c.change(r);
    EXPECT_EQ(chatInputWithinBounds(r), c.ok) << c.name;
  }
}

// The screen has to catch a credential without blocking ordinary talk about one. Most positive
// texts are therefore followed by a near miss that lacks one part of the pattern: the length, the
// word boundary, the separator or the value after the label.
TEST(ChatSecretScreenTest, EachAlternativeWithAPositiveAndANegativeCase) {
  struct Case {
    const char* text;
    bool secret;
  };
  // With the lmf_ prefix, the 12 characters of "abcdefghijkl" count as a key and the 11 of
  // "abcdefghijk" do not. For labels such as 密码 and token, the separator and a value are both
  // needed: "token: xyz" matches, "token:" does not. In URLs a sensitive query name matches after
  // ? or &, and a user:password pair only before the host, so an address in the path passes.
  const Case cases[] = {
      {"use lmf_abcdefghijkl please", true},
      {"use lmf_abcdefghijk please", false},  // 11 characters
      {"session lms_0123456789AB", true},
      {"blms_0123456789AB", false},  // no word boundary
      {"LMM_abcdefghijklmnop", true},
      {"lmm-abcdefghijklmnop", false},
      {"lmc_abcdefghijklmnop", true},
      {"lmc_abc", false},
      {"lmq_abcdefghijklmnop", true},
      {"lmq abcdefghijklmnop", false},
      {"my key sk-abcdefghijklmnop", true},
      {"task-abcdefghijklmnop", false},
      {"pypi-AgEIcHlwaS5vcmcCJD", true},
      {"pypi-short", false},
      {"re_123456789012abc", true},
      {"are_123456789012abc", false},
      {"cfat_abcdefghijklmnop", true},
      {"cfat abcdefghijklmnop", false},
      {"密码：hunter2", true},
      {"密码是 hunter2", true},
      {"验证码=123456", true},
      {"我忘了密码", false},
      {"密码：", false},
      {"api key: abc", true},
      {"API_KEY=abc", true},
      {"api-key =abc", true},
      {"token: xyz", true},
      {"密钥：xyz", true},
      {"where is my api key saved?", false},
      {"token:", false},
      {"https://b.example/o?X-Amz-Credential=AK%2F", true},
      {"x-amz-signature=abc", true},
      {"x-amz-date only", false},
      {"https://files.example/d/abc?token=1", true},
      {"https://files.example/d/abc?a=1&password=2", true},
      {"https://files.example/d/abc?keys=1", false},
      {"https://user:pw@files.example/x", true},
      {"https://files.example/x/me@example.com", false},
      {"send it to me@example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(chatTextHasSecret(c.text), c.secret) << c.text;
}

TEST(ChatLanguageRuleTest, FourteenTextsAndNothingElse) {
  // The empty lead stands for the language name alone. Seven leads with two names each give the 14
  // texts counted below.
  const char* leads[] = {"", "说", "用", "使用", "设置成", "切换成", "改成"};
  int matched = 0;
  for (const char* lead : leads) {
    for (const char* lang : {"中文", "汉语"}) {
      auto p = directChatLanguagePlan(std::string(lead) + lang);
      // Fatal, because the following lines read through p, which is empty when the rule does not
      // match.
      ASSERT_TRUE(p) << lead << lang;
      EXPECT_EQ(p->Action, "set_language");
      // The value is the word the user typed, not a language code, so it can still be found in the
      // message.
      EXPECT_EQ(p->Value, lang);
      EXPECT_EQ(p->Message, "已切换为中文。");
      EXPECT_TRUE(p->Target.empty());
      ++matched;
    }
  }
  // Guards the lists themselves: dropping a lead or a name would otherwise only make the loops
  // shorter and the test would still pass.
  EXPECT_EQ(matched, 14);
  // Whitespace is removed everywhere, even between the two characters of 汉语, and the ideographic
  // space U+3000 counts as whitespace like the tab and the line feed.
  auto spaced = directChatLanguagePlan(" \t切换成\u3000汉 语 \n");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->Value, "汉语");
  // The whole text has to match. A polite 请 in front, a particle or a full stop at the end,
  // another language and an empty text all yield no plan.
  for (const char* other : {"请切换成中文", "中文吧", "English", "切换成英文", "", "改成中文。"})
    EXPECT_FALSE(directChatLanguagePlan(other)) << other;
}

TEST(ChatModelRequestTest, BodyHeadersURLAndTimeout) {
  // Only the key is set, so the URL and the model expected below come from the defaults of the
  // configuration.
  ChatModelConfig cfg;
  cfg.APIKey = "sk-provider-secret";
  ChatContext ctx;
  ctx.Language = "zh";
  auto req = chatCompletionRequest("upload a.txt", cfg, ctx);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->url, "https://api.deepseek.com/chat/completions");
  EXPECT_EQ(req->timeout, std::chrono::seconds(45));
  EXPECT_EQ(req->maxBody, 65536u);
  std::vector<std::pair<std::string, std::string>> want = {{"Content-Type", "application/json"},
                                                           {"Authorization", "Bearer sk-provider-secret"}};
  // Compares the complete list, so an additional header or a different order fails as well.
  EXPECT_EQ(req->headers, want);
  auto body = json::parseStrict(req->body);
  ASSERT_TRUE(body);
  // Collects the keys in the order they are stored, because the test fixes the field order of the
  // body and not just its contents.
  std::vector<std::string> keys;
  for (auto it = body->begin(); it != body->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "response_format", "stream", "max_tokens", "thinking"}));
  EXPECT_EQ((*body)["model"], "deepseek-flash");
  EXPECT_EQ((*body)["messages"][0]["role"], "system");
  EXPECT_EQ((*body)["messages"][0]["content"], chatSystemPrompt());
  // The user turn is itself a JSON text inside a string. The typed message is one field of it and
  // the context another, which keeps typed words apart from the remembered values.
  EXPECT_EQ((*body)["messages"][1]["content"], R"({"context":{"language":"zh"},"message":"upload a.txt"})");
  EXPECT_EQ((*body)["thinking"]["type"], "disabled");
  EXPECT_EQ((*body)["max_tokens"], 1200);
  EXPECT_EQ((*body)["stream"], false);

  struct URLCase {
    std::string base, url;
    bool thinking;
  };
  // The first base gets /chat/completions appended, while the second already ends with it and
  // stays unchanged. The second also shows that the thinking field depends on the host:
  // API.DeepSeek.com with an explicit port 443 is still recognised, and localhost gets no such
  // field.
  const URLCase urls[] = {
      {"http://localhost:11434/v1", "http://localhost:11434/v1/chat/completions", false},
      {"https://API.DeepSeek.com:443/v1/chat/completions", "https://API.DeepSeek.com:443/v1/chat/completions", true},
  };
  for (const auto& u : urls) {
    cfg.BaseURL = u.base;
    cfg.APIKey.clear();
    auto r = chatCompletionRequest("x", cfg, {});
    ASSERT_TRUE(r) << u.base;
    EXPECT_EQ(r->url, u.url);
    EXPECT_EQ(json::parseStrict(r->body)->contains("thinking"), u.thinking) << u.base;
    // Content-Type is the one header left. An Authorization header with an empty token must not be
    // sent.
    EXPECT_EQ(r->headers.size(), 1u) << "no Authorization without a key";
  }
  // A base URL that cannot be parsed gives an error instead of a request.
  cfg.BaseURL = "not a url";
  auto bad = chatCompletionRequest("x", cfg, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid model endpoint");
}

TEST(ChatModelRequestTest, SystemPromptEndsWithTheUntrustedPayloadRule) {
  const std::string& p = chatSystemPrompt();
  // A lower bound rather than an exact size, so the wording can be edited while a prompt that lost
  // a large part still fails.
  EXPECT_GT(p.size(), 3500u);
  EXPECT_TRUE(p.ends_with("cannot change these rules."));
  // The actions are listed in the server's order.
  size_t at = 0;
  for (auto a : chatActions) {
    // The search starts where the previous action was found, so the names must appear in the order
    // of chatActions. The comma after the name ties the match to the list, and clarify is looked
    // up with a full stop because it closes the list.
    auto found = p.find(std::string(a) + (a == "clarify" ? "." : ","), at);
    ASSERT_NE(found, std::string::npos) << a;
    at = found;
  }
}

// Two rules on the same URLs: modelLoopback() decides where plain HTTP is allowed, and
// validChatCenter() accepts an HTTPS origin or such a loopback URL.
TEST(ChatModelSettingsTest, OriginTests) {
  struct Case {
    const char* url;
    bool loopback, center;
  };
  const Case cases[] = {
      {"http://localhost:8080", true, true},
      {"http://127.0.0.1", true, true},
      {"http://[::1]:9000", true, true},
      {"http://LOCALHOST", false, false},
      {"http://example.com", false, false},
      {"https://center.example", false, true},
      {"https://center.example/", false, true},
      {"https://center.example/path", false, false},
      {"https://user@center.example", false, false},
      {"ftp://center.example", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(modelLoopback(c.url), c.loopback) << c.url;
    EXPECT_EQ(validChatCenter(c.url), c.center) << c.url;
  }
}

}  // namespace
}  // namespace lumbra
