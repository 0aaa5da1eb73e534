// A small outgoing HTTP client on libcurl for the server's calls to other
// services (mail APIs, centres, model APIs). Each call is one request with
// an overall time-out; redirects are never followed (a 3xx answer is
// handed back as the answer); the body read is capped so a hostile or
// broken peer cannot make the server hold more than the cap. The call
// ends early when the given context is done.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lib/core/result.h"
#include "lib/http/http.h"

namespace lumbra::http {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{20'000};
  size_t maxBody = 65536;   // bytes of the answer body kept; the rest is not read
  std::string caFile;       // extra CA bundle for TLS (tests); empty: system roots
};

struct ClientResponse {
  int status = 0;
  Headers header;
  std::string body;       // at most maxBody bytes
  bool truncated = false; // the answer had more than maxBody bytes
};

// Transport failures (no connection, time-out, TLS) are errors; any HTTP
// status is a response.
Result<ClientResponse> roundTrip(const ClientRequest& req, const Context& ctx = BackgroundContext::instance());

}  // namespace lumbra::http
