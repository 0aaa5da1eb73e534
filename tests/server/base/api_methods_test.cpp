// The front's method table as the routes make it: a route is known by
// its registration alone, in each of the ways a pattern becomes an entry.
#include "server/base/api_methods.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace lumbra {
namespace {

TEST(ApiMethods, EntriesFollowTheRegisteredRoutes) {
  const ApiMethods table(
      {
          "DELETE /api/things/{id}",  // listed out of order: the text is in a fixed order
          "GET /api/things",
          "POST /api/things",
          "GET /api/things/{id}",
          "GET /api/{$}",
          "HEAD /api/things/{id}/info",
          "GET /api/things/{id}/info",
          "PUT /api/blobs/{id}",
          "PUT /api/blobs/{id}/parts/{n}",
          "GET /api/blobs/{id}/meta",
          "DELETE /api/keys/{id}",
          "POST /api/jobs/{id}/done",
          "GET /pages/{name}",                // not an API path
          "GET /api/admin/things",            // the console's own
          "GET /",
      },
      {.prefixes = {"/api/blobs/", "/api/empty/"}, .oneSegment = {"/api/keys/"}});
  struct Case {
    std::string path;
    std::string methods;  // "" = no entry
  } cases[] = {
      {"/api/things", "GET, POST"},
      {"/api/things/", ""},  // the exact path's own slash, not an empty id
      {"/api/things/t1", "GET, DELETE"},
      {"/api/things/t1/info", "GET, HEAD"},
      {"/api/things//info", "GET, HEAD"},  // an inner empty segment is a value
      {"/api/things/t1/other", ""},
      {"/api/things/t1/info/x", ""},
      {"/api/", "GET"},
      {"/api", ""},
      {"/api/blobs/b1", "GET, PUT"},  // a prefix family: every longer path
      {"/api/blobs/b1/anything/at/all", "GET, PUT"},
      {"/api/blobs/", ""},
      {"/api/empty/x", ""},  // a family no route is under
      {"/api/keys/", "DELETE"},
      {"/api/keys/k1", "DELETE"},
      {"/api/keys/k1/x", ""},
      {"/api/jobs/j1/done", "POST"},
      {"/api/jobs/j1/drop", ""},
      {"/api/admin/things", ""},
      {"/pages/x", ""},
  };
  for (const auto& c : cases) {
    auto [methods, found] = table.lookup(c.path);
    EXPECT_EQ(found, !c.methods.empty()) << c.path;
    EXPECT_EQ(methods, c.methods) << c.path;
  }
}

TEST(ApiMethods, AnApiRouteTheFrontCannotListIsAFault) {
  for (const char* pattern : {"OPTIONS /api/things", "GET /api/files/{rest...}"}) {
    EXPECT_THROW(ApiMethods({pattern}, {}), std::logic_error) << pattern;
  }
}

}  // namespace
}  // namespace lumbra
