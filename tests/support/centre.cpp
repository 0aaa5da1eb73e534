/*
 * Runs an App as a centre and drives it over HTTP the way a client would. Requests pass through
 * callJSON, and sign-in codes come back through the test SMTP server, where mailedCode finds them.
 * signIn turns a code into a session token, and registerInstance spends that token to register an
 * instance. apiKey alone skips HTTP and writes its row straight into the database.
 */
#include "tests/support/centre.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "server/base/helpers.h"

namespace lumbra::test {

Answer callJSON(const std::string& url, const std::string& method, const std::string& body, HeaderList headers) {
  HttpRequest req;
  req.method = method;
  req.url = url;
  req.headers = std::move(headers);
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = body;
  req.sendBody = true;
  auto resp = http(req);
  // A transport error marks the test as failed but does not stop it; the caller still gets an
  // Answer.
  EXPECT_EQ(resp.error, "") << url;
  return Answer{resp.status, json::Value::parse(resp.body, nullptr, false), resp};
}

std::string mailedCode(const Smtpd& smtpd, const std::string& to) {
  auto mails = smtpd.messages();
  // Newest first, so a second request for a code wins over the first. Only the first recipient is
  // compared, and a mail without the mark is passed over for an older one.
  for (auto it = mails.rbegin(); it != mails.rend(); ++it) {
    if (it->rcptTos.empty() || it->rcptTos[0] != to) continue;
    const std::string mark = "验证码：";
    size_t at = it->data.find(mark);
    if (at == std::string::npos) continue;
    // mark.size() counts bytes, not characters. The six bytes after it are taken as they are,
    // without a check that they are digits.
    return it->data.substr(at + mark.size(), 6);
  }
  return "";
}

namespace {

bool writeCentreMail(const TempDir& dir, uint16_t port) {
  json::Ordered m = {{"smtpHost", "127.0.0.1"},
                     {"smtpPort", port},
                     {"smtpTls", "none"},
                     {"from", "Lumbra Centre <centre@example.test>"}};
  writeFile(dir.file("mail-settings.json"), json::dump(m));
  return true;
}

}  // namespace

// Member order matters: the SMTP port must be known before the settings file is written, and the
// file must exist before the App starts. The bool result of writeCentreMail exists to give that
// step its place among the initializers.
Centre::Centre(std::map<std::string, std::string> env)
    : smtpd({.mode = "plain"}, nullptr),
      prepared(writeCentreMail(dir, smtpd.port())),
      app(ExistingDataDir(dir.path()), std::move(env)) {}

std::string Centre::signIn(const std::string& email) {
  auto asked = call("POST", "/api/auth/request-code", json::dump(json::Value{{"email", email}}));
  EXPECT_EQ(asked.status, 200) << asked.raw.body;
  // mailedCode looks once without waiting, so the mail must have arrived by the time request-code
  // answers.
  std::string code = mailedCode(smtpd, email);
  auto verified = call("POST", "/api/auth/verify-code", json::dump(json::Value{{"email", email}, {"code", code}}));
  EXPECT_EQ(verified.status, 200) << verified.raw.body;
  return verified.body.value("token", "");
}

Answer Centre::registerInstance(const std::string& token, const std::string& id, const std::string& baseURL,
                                const std::string& name) {
  return call("POST", "/api/instances/register",
              json::dump(json::Value{{"id", id}, {"name", name}, {"baseUrl", baseURL}}),
              {{"Authorization", "Bearer " + token}});
}

std::string Centre::instanceKey(const std::string& email, const std::string& id, const std::string& baseURL) {
  auto a = registerInstance(signIn(email), id, baseURL);
  EXPECT_EQ(a.status, 200) << a.raw.body;
  return a.body.value("apiKey", "");
}

std::string Centre::apiKey() {
  const std::string key = "lmf_" + randomString(24);
  // The row holds the hash and the first 12 characters ("lmf_" and eight random ones); the whole
  // key is only returned.
  auto added = app.app().db()->exec(
      "INSERT INTO api_keys (id, name, key_prefix, key_hash, status, created_at) VALUES (?, 'test', ?, ?, 'active', ?)",
      "key_" + newID(10), key.substr(0, 12), hashString(key), isoNow());
  EXPECT_TRUE(added);
  return key;
}

}  // namespace lumbra::test
