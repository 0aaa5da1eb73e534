// A loopback stand-in for an OpenAI-compatible chat-completions API: it
// records every request whole (path, headers, body) and answers what the
// test last asked for. It can hold its answers until released (to keep
// model calls in progress), and it counts the held calls whose caller hung
// up before the answer.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/server.h"

namespace lumbra::test {

class FakeChatModel {
 public:
  struct Seen {
    std::string method, path;
    http::Headers header;
    std::string body;
  };
  FakeChatModel();
  ~FakeChatModel();
  FakeChatModel(const FakeChatModel&) = delete;
  FakeChatModel& operator=(const FakeChatModel&) = delete;

  std::string base() const;  // "http://127.0.0.1:PORT"
  void answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {});
  // A 200 answer of one choice whose content is the given text.
  void answerContent(const std::string& content, const std::string& finishReason = "stop");
  // Calls wait until release() (or until their caller hangs up).
  void hold();
  void release();
  std::vector<Seen> seen();
  // Waits (up to a minute) until n calls are held right now.
  bool waitHeld(size_t n);
  // Waits (up to a minute) until n held calls were abandoned by their caller.
  bool waitAbandoned(size_t n);

 private:
  void serve(http::ResponseWriter& w, http::Request& r);
  http::Server server_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  int status_ = 200;
  std::string body_;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool holding_ = false;
  size_t held_ = 0;
  size_t abandoned_ = 0;
};

// The chat-completions answer body of one choice.
std::string chatCompletionBody(const std::string& content, const std::string& finishReason = "stop");

}  // namespace lumbra::test
