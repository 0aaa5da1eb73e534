// The request router: method-and-path patterns to handlers.
//
// A pattern is "[METHOD ]PATH". Without a method it matches every method;
// "GET" also matches HEAD. PATH starts with "/" and is made of segments:
//   literal     matches the same segment (compared after percent-decoding
//               both sides, so "%2F" inside a segment never splits it);
//   {name}      matches exactly one non-empty segment;
//   {name...}   last only: the rest of the path, possibly empty;
//   {$}         last only: the path ends here, with its final "/";
//   a final "/" matches every path below it, as an unnamed {...}.
// Wildcard values are the percent-decoded segment (or rest) and reach the
// handler through Request::pathValue. They may contain "/" and, after
// decoding, ".." — a handler that builds a file name from one must check it.
//
// The most specific matching pattern wins, whatever the registration
// order: P1 beats P2 when every request P1 matches is also matched by P2
// (a literal over a wildcard, a {name} over a rest, a method over no
// method, HEAD over GET for a HEAD request). handle() refuses a pattern
// that matches some request together with an already registered one while
// neither is more specific (identical patterns included); callers treat
// that as a start-up fault.
//
// Before matching, a path with empty, "." or ".." segments is redirected
// (301) to its cleaned form, and a path that only a final "/" keeps from
// an exact match of a subtree or rest pattern is redirected to the path
// with the "/". A path that patterns match for other methods only gets
// 405 with "Allow"; a path no pattern matches gets 404.
//
// Threads: register every route before the first request. After that the
// mux is read-only and serveHTTP/find may run on any number of threads at
// once without locking; handle() must never run concurrently with them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/core/result.h"
#include "lib/http/http.h"

namespace lumbra::http {

namespace detail {
struct MuxRoute;
}

class ServeMux {
 public:
  // What the router decided for one request.
  struct Match {
    enum class Outcome { route, redirect, methodNotAllowed, notFound };
    Outcome outcome = Outcome::notFound;
    // route: the winning pattern as registered, its handler and the values
    // of its named wildcards in pattern order.
    std::string pattern;
    const Handler* handler = nullptr;
    std::vector<std::pair<std::string, std::string>> values;
    // redirect: the Location (path, and "?" + query when there is one).
    std::string location;
    // methodNotAllowed: the Allow header value.
    std::string allow;

    // The status the router itself answers with: 301, 404, 405; 0 for a
    // route (its handler decides).
    int status() const;
    // A wildcard value by name; empty when absent.
    std::string value(std::string_view name) const;
  };

  ServeMux();
  ~ServeMux();
  ServeMux(const ServeMux&) = delete;
  ServeMux& operator=(const ServeMux&) = delete;
  ServeMux(ServeMux&&) noexcept;
  ServeMux& operator=(ServeMux&&) noexcept;

  // Registers a route. Fails on a malformed pattern, an empty handler, or
  // a conflict with a registered pattern (the message names both).
  Result<void> handle(std::string_view pattern, Handler handler);

  // Routes one request: sets the path values on r and calls the winning
  // handler, or answers the redirect, 405 or 404 itself.
  void serveHTTP(ResponseWriter& w, Request& r) const;

  // The decision for a request, without answering it. rawPath is the path
  // as sent (percent-encoded).
  Match find(std::string_view method, std::string_view rawPath, std::string_view rawQuery = {}) const;

  size_t size() const { return routes_.size(); }
  // The registered patterns, as registered, most specific first.
  std::vector<std::string> patterns() const;

 private:
  // Most specific first: a route never comes after a route that it is
  // more specific than, so the first route that matches a request wins.
  std::vector<std::unique_ptr<const detail::MuxRoute>> routes_;
  // The routes that can match a path, by the path's first segment: those
  // whose first segment is that literal, with those that start otherwise,
  // in the order of routes_; and those that start otherwise alone, for a
  // first segment no route names. Rebuilt by handle().
  std::unordered_map<std::string, std::vector<const detail::MuxRoute*>> byFirst_;
  std::vector<const detail::MuxRoute*> otherFirst_;
  const std::vector<const detail::MuxRoute*>& candidates(const std::string* first) const;
};

// The standard redirect answer: Location, and for GET a short HTML body
// naming the target ("Found", "Moved Permanently", ...).
void redirect(ResponseWriter& w, const Request& r, std::string_view location, int status);

}  // namespace lumbra::http
