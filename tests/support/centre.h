// A centre for the tests: a real App whose own mail goes to the real SMTP
// server (aiosmtpd) on loopback, with helpers that sign an account in by
// the mailed code and register instances. Its mail settings live in its
// data directory (not in the environment), so an instance App started in
// the same test process does not disturb them.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "lib/json/json.h"
#include "tests/support/app_fixture.h"
#include "tests/support/smtpd.h"
#include "tests/support/support.h"

namespace lumbra::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Answer {
  long status = 0;
  json::Value body;
  HttpResponse raw;
};

// A JSON request to base + path.
Answer callJSON(const std::string& url, const std::string& method, const std::string& body,
                HeaderList headers = {});

// The latest six-digit code mailed to the address after the mark
// "验证码：", or "" when none came.
std::string mailedCode(const Smtpd& smtpd, const std::string& to);

class Centre {
 public:
  explicit Centre(std::map<std::string, std::string> env = {});
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(app.port()); }
  Answer call(const std::string& method, const std::string& path, const std::string& body, HeaderList headers = {}) {
    return callJSON(app.url(path), method, body, std::move(headers));
  }
  // A full sign-in by the mailed code; the session token.
  std::string signIn(const std::string& email);
  // Registers an instance; the whole answer.
  Answer registerInstance(const std::string& token, const std::string& id, const std::string& baseURL,
                          const std::string& name = "Test instance");
  // Registers and returns the key ("" on failure).
  std::string instanceKey(const std::string& email, const std::string& id, const std::string& baseURL);
  // An ordinary active API key of the centre.
  std::string apiKey();

  Smtpd smtpd;
  TempDir dir;
  bool prepared;
  TestApp app;
};

}  // namespace lumbra::test
