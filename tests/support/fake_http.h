// A loopback HTTP stand-in for an outside service (an e-mail API, a
// centre): it records every request it receives, whole, and answers what
// the test last asked for. Served by the project's own HTTP server on
// 127.0.0.1 with a port of its own.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/http/server.h"

namespace lumbra::test {

class FakeHTTP {
 public:
  struct Seen {
    std::string method, path;
    http::Headers header;
    std::string body;
  };
  FakeHTTP();
  ~FakeHTTP();
  FakeHTTP(const FakeHTTP&) = delete;
  FakeHTTP& operator=(const FakeHTTP&) = delete;

  std::string base() const;  // "http://127.0.0.1:PORT"
  void answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {});
  // The answer for requests to one path (a scripted centre's routes);
  // other paths keep the answer above.
  void answerPath(const std::string& path, int status, std::string body,
                  std::vector<std::pair<std::string, std::string>> headers = {});
  std::vector<Seen> seen();

 private:
  void serve(http::ResponseWriter& w, http::Request& r);
  http::Server server_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  int status_ = 200;
  std::string body_;
  std::vector<std::pair<std::string, std::string>> headers_;
  struct Scripted {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  std::map<std::string, Scripted> paths_;
};

}  // namespace lumbra::test
