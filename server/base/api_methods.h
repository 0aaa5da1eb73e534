// The API method table of the front: which methods an API path accepts,
// derived from the routes the domains registered, so that an endpoint is
// one registration. The front consults it before the router for every
// path under "/api" outside "/api/admin/": a path without an entry gets the
// JSON 404, a known path with another method the JSON 405 with "Allow".
//
// How a registered pattern ("METHOD /path") becomes an entry:
// - a pattern without wildcards is an exact path ("{$}" keeps its final
//   "/": "/api/{$}" is the path "/api/");
// - a pattern under one of the prefix families given makes every path
//   that begins with that prefix and is longer accept its methods;
// - a family given as one-segment makes every path that is the prefix and
//   a remainder without "/" (an empty one too) accept them;
// - any other pattern is a shape: a path of as many "/"-separated
//   segments (empty ones count), each literal segment equal and a
//   wildcard any segment, except that the empty segment right after an
//   exact path ("/api/queues/" beside "/api/queues") is that path's own.
// Exact paths come first, then the one-segment families, the shapes, and
// the prefix families. A methods text lists each method once, in the
// order GET, HEAD, POST, PUT, PATCH, DELETE. Only what is registered for
// HEAD is listed as HEAD: the router's own HEAD on a GET route does not
// reach an API path.
//
// Threads: built once after the routes, read-only afterwards.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumbra {

class ApiMethods {
 public:
  struct Families {
    std::vector<std::string> prefixes;     // "any longer path"
    std::vector<std::string> oneSegment;   // "one segment below, empty included"
  };

  ApiMethods() = default;
  // patterns: every registered pattern; those outside "/api", under
  // "/api/admin/" or without a method are left out.
  ApiMethods(const std::vector<std::string>& patterns, Families families);

  // (methods text, found).
  std::pair<std::string, bool> lookup(std::string_view path) const;

 private:
  struct Shape {
    std::vector<std::string> segments;  // "" in a wildcard's place
    std::vector<bool> wildcard;
    unsigned methods = 0;
  };
  static std::string text(unsigned methods);

  std::map<std::string, unsigned, std::less<>> exact_;
  std::vector<std::pair<std::string, unsigned>> prefixes_;
  std::vector<std::pair<std::string, unsigned>> oneSegment_;
  std::vector<Shape> shapes_;
};

}  // namespace lumbra
