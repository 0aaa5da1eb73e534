// The relay mailer against a loopback stand-in of a centre's mail-send
// endpoint that records every request: readiness, the relay mail request
// as sent, request ids, and how the centre's answers are judged.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <thread>

#include "lib/crypto/crypto.h"
#include "lib/http/context.h"
#include "lib/json/json.h"
#include "server/mail/mail_config.h"
#include "tests/support/fake_http.h"
#include "tests/support/support.h"

namespace lumbra {
namespace {

using namespace std::chrono_literals;

// Both send methods must fail with exactly this text for each unready row of the Readiness table,
// so a change of wording in the mailer has to be repeated here.
const std::string notReady = "mail relay requires an HTTPS endpoint, a central-server API key and the local instance URL";
const std::string instance = "https://files.example.test";

// Folds a result into one string, so that a table can keep success and failure in a single column:
// "ok" means the send succeeded, and anything else is compared with the whole error message.
std::string errorOf(const Result<void>& r) { return r ? "ok" : r.error().message(); }

// Holds address, subject and text fixed and lets only the key vary, so two calls with the same key
// ask for the same mail. NotificationRequest spells out these exact values in its expected body,
// including the line break at the end of the text.
Result<void> notify(relayAdminMailer& m, const std::string& key = "job-1") {
  return m.SendNotification(http::BackgroundContext::instance(), "user@example.test", "Your file is ready",
                            "It is here.\r\n", key);
}

// Collects the keys in the order in which the parsed object yields them. Comparing the list
// therefore checks the order of the keys as well as their presence, and an extra key fails too.
std::vector<std::string> keysOf(const json::Ordered& o) {
  std::vector<std::string> keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(RelayMailer, Readiness) {
  test::FakeHTTP centre;
  std::string good = centre.base() + "/api/mail/send";
  struct Case {
    std::string name, endpoint, key, instance;
    bool ready;
  } cases[] = {
      {"http to 127.0.0.1 with a port", good, "lmm_k", instance, true},
      {"https", "https://centre.example.test/api/mail/send", "lmm_k", instance, true},
      {"scheme in capitals", "HTTPS://centre.example.test/api/mail/send", "lmm_k", instance, true},
      {"http to localhost", "http://localhost:9/api/mail/send", "lmm_k", instance, true},
      {"http to ::1", "http://[::1]:9/api/mail/send", "lmm_k", instance, true},
      {"http to another host", "http://centre.example.test/api/mail/send", "lmm_k", instance, false},
      {"http to 127.0.0.2", "http://127.0.0.2/api/mail/send", "lmm_k", instance, false},
      {"user information", "https://u:p@centre.example.test/api/mail/send", "lmm_k", instance, false},
      {"query", "https://centre.example.test/api/mail/send?x=1", "lmm_k", instance, false},
      {"fragment", "https://centre.example.test/api/mail/send#f", "lmm_k", instance, false},
      {"no host", "https:///api/mail/send", "lmm_k", instance, false},
      {"not a URL", "centre.example.test/api/mail/send", "lmm_k", instance, false},
      {"other scheme", "ftp://centre.example.test/api/mail/send", "lmm_k", instance, false},
      {"empty key", good, "", instance, false},
      {"instance with a path", good, "lmm_k", "https://files.example.test/sub", false},
      {"instance with a slash only", good, "lmm_k", "https://files.example.test/", true},
      {"no instance", good, "lmm_k", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relayAdminMailer m(c.endpoint, c.key, c.instance);
    EXPECT_EQ(m.NotificationReady(), c.ready);
    if (c.ready) continue;
    EXPECT_EQ(errorOf(m.SendCode("user@example.test", "123456", 600s)), notReady);
    EXPECT_EQ(errorOf(notify(m)), notReady);
  }
  // The rows with an empty key or a bad instance address point at this live server, so a request
  // sent in spite of the refusal would be recorded here.
  EXPECT_TRUE(centre.seen().empty());
}

// Sends the same code twice with different validity. The first request is checked field by field,
// the second only for what must differ from it: the request id and the expiry.
TEST(RelayMailer, CodeRequest) {
  test::FakeHTTP centre;
  centre.answer(200, R"({"success":true,"sent":true})");
  relayAdminMailer m(centre.base() + "/api/mail/send", "lmm_secret", instance);
  ASSERT_TRUE(m.SendCode("user@example.test", "042917", 600s));
  ASSERT_TRUE(m.SendCode("user@example.test", "042917", std::chrono::milliseconds(90999)));
  auto seen = centre.seen();
  // This has to stop the test on failure, because the lines below index both requests.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/mail/send");
  EXPECT_EQ(seen[0].header.get("X-API-Key"), "lmm_secret");
  EXPECT_EQ(seen[0].header.get("Content-Type"), "application/json");
  auto first = json::parseStrict(seen[0].body);
  ASSERT_TRUE(first) << seen[0].body;
  EXPECT_EQ(keysOf(*first), (std::vector<std::string>{"requestId", "template", "to", "instanceUrl", "code",
                                                      "expiresInSeconds"}));
  std::string id = (*first)["requestId"].get<std::string>();
  // The id cannot be predicted, so only its form is checked. FullMatch anchors both ends, so
  // nothing may follow the 32 characters after the prefix.
  EXPECT_TRUE(RE2::FullMatch(id, "code_[a-z0-9]{32}")) << id;
  EXPECT_EQ((*first)["template"], "verification-code");
  EXPECT_EQ((*first)["to"], "user@example.test");
  EXPECT_EQ((*first)["instanceUrl"], instance);
  // The code travels as a JSON string; as a number, 042917 would lose its leading zero.
  EXPECT_EQ((*first)["code"], "042917");
  EXPECT_EQ((*first)["expiresInSeconds"], 600);
  auto second = json::parseStrict(seen[1].body);
  ASSERT_TRUE(second);
  // Every code mail is a new request; the fraction of a second is cut off.
  EXPECT_NE((*second)["requestId"], id);
  // 90999 ms is 90.999 s, so 90 shows that the value is cut, while rounding would give 91.
  EXPECT_EQ((*second)["expiresInSeconds"], 90);
}

// The request id of a notification is derived from the caller's key, unlike that of a code mail.
// Two sends with job-1 must therefore match byte for byte, and job-2 must get another id.
TEST(RelayMailer, NotificationRequest) {
  test::FakeHTTP centre;
  centre.answer(200, R"({"success":true,"sent":true})");
  relayAdminMailer m(centre.base() + "/api/mail/send", "lmm_secret", instance);
  ASSERT_TRUE(notify(m, "job-1"));
  ASSERT_TRUE(notify(m, "job-1"));
  ASSERT_TRUE(notify(m, "job-2"));
  auto seen = centre.seen();
  ASSERT_EQ(seen.size(), 3u);
  std::string expectedId = "notice_" + crypto::sha256Hex("job-1");
  // The prefix has 7 characters and a SHA-256 digest in hex has 64, which makes 71.
  EXPECT_EQ(expectedId.size(), 71u);
  // Keys in record order, no code and no expiry.
  EXPECT_EQ(seen[0].body, R"({"requestId":")" + expectedId +
                              R"(","template":"notification","to":"user@example.test",)"
                              R"("instanceUrl":"https://files.example.test","subject":"Your file is ready",)"
                              R"("text":"It is here.\r\n"})");
  // A retry of the same notification carries the same id.
  EXPECT_EQ(seen[1].body, seen[0].body);
  auto third = json::parseStrict(seen[2].body);
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)["requestId"], "notice_" + crypto::sha256Hex("job-2"));

  // Empty subject and text are left out.
  ASSERT_TRUE(m.SendNotification(http::BackgroundContext::instance(), "user@example.test", "", "", ""));
  // The list taken above was copied before this send, so the newest request is fetched afresh.
  auto bare = json::parseStrict(centre.seen().back().body);
  ASSERT_TRUE(bare);
  EXPECT_EQ(keysOf(*bare), (std::vector<std::string>{"requestId", "template", "to", "instanceUrl"}));
  // An empty key is hashed like any other, so notifications without a key all share this one id.
  EXPECT_EQ((*bare)["requestId"], "notice_" + crypto::sha256Hex(""));
}

// A send counts as confirmed only with status 200 and a JSON object whose success and sent are
// both the boolean true, whatever the case of the keys. The string "true" does not count, nor does
// a good body under 201 or 429. Each failure text carries the status but nothing from the centre's
// own error message.
TEST(RelayMailer, Answers) {
  test::FakeHTTP centre;
  relayAdminMailer m(centre.base() + "/api/mail/send", "lmm_secret", instance);
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string error;
  } cases[] = {
      {"confirmed", 200, R"({"success":true,"sent":true,"id":"m1"})", {}, "ok"},
      {"keys in any case", 200, R"({"Success":true,"SENT":true})", {}, "ok"},
      {"not sent", 200, R"({"success":true,"sent":false})", {}, "mail relay did not confirm sending (HTTP 200)"},
      {"no sent key", 200, R"({"success":true})", {}, "mail relay did not confirm sending (HTTP 200)"},
      {"not JSON", 200, "<html>ok</html>", {}, "mail relay did not confirm sending (HTTP 200)"},
      {"wrong type", 200, R"({"success":"true","sent":true})", {}, "mail relay did not confirm sending (HTTP 200)"},
      {"not an object", 200, "[true,true]", {}, "mail relay did not confirm sending (HTTP 200)"},
      {"too many requests", 429, R"({"success":true,"sent":true})", {}, "mail relay did not confirm sending (HTTP 429)"},
      {"bad request", 400, R"({"error":"expiresInSeconds out of range"})", {},
       "mail relay did not confirm sending (HTTP 400)"},
      {"created is not confirmation", 201, R"({"success":true,"sent":true})", {},
       "mail relay did not confirm sending (HTTP 201)"},
      {"redirect not followed", 302, "", {{"Location", "/elsewhere"}}, "mail relay did not confirm sending (HTTP 302)"},
  };
  size_t requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    centre.answer(c.status, c.body, c.headers);
    EXPECT_EQ(errorOf(m.SendCode("user@example.test", "123456", 600s)), c.error);
    EXPECT_EQ(errorOf(notify(m)), c.error);
    requests += 2;
    // Exactly two requests per row means that a failed send is not tried again by the mailer. It
    // also shows that the redirect was not followed, since /elsewhere would lead back to this same
    // server and be counted.
    EXPECT_EQ(centre.seen().size(), requests);
  }
}

// A closed port, a cancelled context and a failed TLS handshake all end without an HTTP answer, so
// they share one text that has no status in it.
TEST(RelayMailer, Unavailable) {
  relayAdminMailer closed("http://127.0.0.1:" + std::to_string(test::freePort()) + "/api/mail/send", "lmm_k", instance);
  EXPECT_EQ(errorOf(closed.SendCode("user@example.test", "123456", 600s)), "mail relay is unavailable");
  EXPECT_EQ(errorOf(notify(closed)), "mail relay is unavailable");

  test::FakeHTTP centre;
  relayAdminMailer m(centre.base() + "/api/mail/send", "lmm_k", instance);
  http::CancelContext cancelled;
  cancelled.cancel();
  // The context is cancelled before the call, so the send must fail although the endpoint is valid
  // and its server is running.
  EXPECT_EQ(errorOf(m.SendNotification(cancelled, "user@example.test", "s", "t", "k")), "mail relay is unavailable");
  // https to a loopback server that speaks plain HTTP: a TLS failure.
  std::string port = centre.base().substr(centre.base().rfind(':') + 1);
  relayAdminMailer tls("https://127.0.0.1:" + port + "/api/mail/send", "lmm_k", instance);
  EXPECT_EQ(errorOf(tls.SendCode("user@example.test", "123456", 600s)), "mail relay is unavailable");
}

}  // namespace
}  // namespace lumbra
