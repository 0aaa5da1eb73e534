/*
 * Plays a chat-completions server on its own thread and lets the test script it from outside. Each
 * request is read whole, recorded, held if the test asked for that, and then given the answer set
 * at that moment. The script, the record and the counters share one mutex, and one condition
 * variable wakes both held calls and waiting tests.
 */
#include "tests/support/fake_chat_model.h"

#include <chrono>
#include <span>
#include <stdexcept>

#include "lib/json/json.h"

namespace lumbra::test {

FakeChatModel::FakeChatModel() : server_([this](http::ResponseWriter& w, http::Request& r) { serve(w, r); }) {
  if (!server_.listen("127.0.0.1:0")) throw std::runtime_error("fake chat model: cannot listen");
  thread_ = std::thread([this] { (void)server_.serve(); });
}

FakeChatModel::~FakeChatModel() {
  // Released first, since a held handler would otherwise wait on until its caller hung up.
  release();
  server_.stop();
  thread_.join();
}

std::string FakeChatModel::base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

// A call already held gets this answer too, because serve() reads it after the wait.
void FakeChatModel::answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
  std::lock_guard l(mu_);
  status_ = status;
  body_ = std::move(body);
  headers_ = std::move(headers);
}

void FakeChatModel::answerContent(const std::string& content, const std::string& finishReason) {
  answer(200, chatCompletionBody(content, finishReason), {{"Content-Type", "application/json"}});
}

void FakeChatModel::hold() {
  std::lock_guard l(mu_);
  holding_ = true;
}

void FakeChatModel::release() {
  {
    std::lock_guard l(mu_);
    holding_ = false;
  }
  cv_.notify_all();
}

std::vector<FakeChatModel::Seen> FakeChatModel::seen() {
  std::lock_guard l(mu_);
  return seen_;
}

bool FakeChatModel::waitHeld(size_t n) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, std::chrono::minutes(1), [&] { return held_ >= n; });
}

bool FakeChatModel::waitAbandoned(size_t n) {
  // Unlike held_, abandoned_ never goes down, so n counts from the start of the object.
  std::unique_lock l(mu_);
  return cv_.wait_for(l, std::chrono::minutes(1), [&] { return abandoned_ >= n; });
}

void FakeChatModel::serve(http::ResponseWriter& w, http::Request& r) {
  // The body is read before the lock is taken, so a slow sender does not block other calls or the
  // test. A read error ends the body like its normal end.
  Seen s{r.method, r.path, r.header, ""};
  char buf[4096];
  for (;;) {
    auto n = r.body().read(std::span<char>(buf, sizeof buf));
    if (!n || *n == 0) break;
    s.body.append(buf, *n);
  }
  std::unique_lock l(mu_);
  seen_.push_back(std::move(s));
  if (holding_) {
    ++held_;
    // Wakes waitHeld(). The loop below looks again every 10 ms because a caller hanging up does
    // not signal cv_; each wait gives up the lock meanwhile.
    cv_.notify_all();
    while (holding_ && !r.ctx().done()) cv_.wait_for(l, std::chrono::milliseconds(10));
    --held_;
    if (r.ctx().done()) {
      ++abandoned_;
      cv_.notify_all();
      return;
    }
  }
  for (auto& [k, v] : headers_) w.header().set(k, v);
  // Copied so that the network writes happen without the lock.
  int status = status_;
  std::string body = body_;
  l.unlock();
  w.writeHeader(status);
  (void)w.write(body);
}

std::string chatCompletionBody(const std::string& content, const std::string& finishReason) {
  json::Ordered choice = {{"index", 0},
                          {"message", {{"role", "assistant"}, {"content", content}}},
                          {"finish_reason", finishReason}};
  json::Ordered body = {{"id", "cmpl-1"}, {"object", "chat.completion"}, {"choices", json::Ordered::array({choice})}};
  return json::dump(body);
}

}  // namespace lumbra::test
