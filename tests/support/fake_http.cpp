/*
 * Plays an outside HTTP service on its own thread. Each request is read whole and recorded, then
 * answered from the script for its path or, failing that, from the general answer. One mutex
 * guards the scripts and the record, as the test changes them while the server thread runs.
 */
#include "tests/support/fake_http.h"

#include <span>
#include <stdexcept>

namespace lumbra::test {

FakeHTTP::FakeHTTP() : server_([this](http::ResponseWriter& w, http::Request& r) { serve(w, r); }) {
  if (!server_.listen("127.0.0.1:0")) throw std::runtime_error("fake http: cannot listen");
  thread_ = std::thread([this] { (void)server_.serve(); });
}

FakeHTTP::~FakeHTTP() {
  server_.stop();
  thread_.join();
}

std::string FakeHTTP::base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

void FakeHTTP::answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
  std::lock_guard l(mu_);
  status_ = status;
  body_ = std::move(body);
  headers_ = std::move(headers);
}

void FakeHTTP::answerPath(const std::string& path, int status, std::string body,
                          std::vector<std::pair<std::string, std::string>> headers) {
  std::lock_guard l(mu_);
  // Replaces an earlier script for the same path. A later answer() leaves it in force.
  paths_[path] = Scripted{status, std::move(body), std::move(headers)};
}

std::vector<FakeHTTP::Seen> FakeHTTP::seen() {
  std::lock_guard l(mu_);
  return seen_;
}

void FakeHTTP::serve(http::ResponseWriter& w, http::Request& r) {
  Seen s{r.method, r.path, r.header, ""};
  char buf[4096];
  for (;;) {
    auto n = r.body().read(std::span<char>(buf, sizeof buf));
    if (!n || *n == 0) break;
    s.body.append(buf, *n);
  }
  // Held until the answer is written, so answers go out one at a time and seen() waits for them.
  std::lock_guard l(mu_);
  seen_.push_back(std::move(s));
  // The path must match exactly; "/a" does not cover "/a/b".
  auto scripted = paths_.find(r.path);
  const Scripted chosen = scripted != paths_.end() ? scripted->second : Scripted{status_, body_, headers_};
  for (auto& [k, v] : chosen.headers) w.header().set(k, v);
  w.writeHeader(chosen.status);
  (void)w.write(chosen.body);
}

}  // namespace lumbra::test
