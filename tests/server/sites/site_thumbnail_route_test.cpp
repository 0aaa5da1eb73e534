// The thumbnail route of a published site: only a file that an active,
// unexpired site binds gets one; everything else is a plain 404.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/app_fixture.h"
#include "tests/support/images.h"
#include "tests/support/sites.h"
#include "tests/support/transfer.h"

namespace lumbra {
namespace {

using test::HttpResponse;

// Publishes two sites through a running app and requests thumbnails over HTTP, first for a bound
// picture and then for combinations that must be refused. The refusals share one status and body,
// so a caller cannot learn which part was wrong. The last step edits the site's row directly and
// repeats the request that succeeded, so the row's state alone decides the answer.
TEST(SiteThumbnails, OnlyAFileTheActiveSiteBindsGetsOne) {
  auto t = test::newTransferApp();
  const std::string png = test::makePNG(320, 240, test::solid({200, 10, 10, 255}));
  const test::PublishedSite site =
      test::publishSite(*t, "photos", {{"index.html", "<p>hi</p>", "text/html"}, {"img/a.png", png, "image/png"}},
                        test::ownerKey);
  // This site has the same owner and the same picture bytes, so only the missing binding can
  // refuse its file under the first site.
  const test::PublishedSite other =
      test::publishSite(*t, "other", {{"b.png", png, "image/png"}}, test::ownerKey);
  const std::string photo = site.files.at("img/a.png");

  HttpResponse ok = test::httpGet(t->url("/api/sites/" + site.id + "/thumbnails/" + photo));
  EXPECT_EQ(ok.status, 200) << ok.body.substr(0, 200);
  EXPECT_EQ(ok.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(ok.header("Cache-Control"), "public, max-age=300");
  // FF D8 opens a JPEG stream. The source is a PNG, so the picture was encoded anew and not passed
  // through.
  EXPECT_EQ(ok.body.substr(0, 2), "\xFF\xD8");

  struct Case {
    const char* name;
    std::string site, file;
  };
  const Case refused[] = {
      {"a file of another site", site.id, other.files.at("b.png")},
      {"a site that does not exist", "st_nosuchsite", photo},
      {"a file id that does not exist", site.id, "nosuchfile"},
  };
  for (const Case& c : refused) {
    HttpResponse r = test::httpGet(t->url("/api/sites/" + c.site + "/thumbnails/" + c.file));
    EXPECT_EQ(r.status, 404) << c.name;
    EXPECT_EQ(r.body, "404 page not found\n") << c.name;
  }

  // A site that is preparing again, or one past its expiry, shows nothing.
  for (const char* change : {"UPDATE sites SET status = 'preparing' WHERE id = ?",
                             "UPDATE sites SET expires_at = '2000-01-01T00:00:00Z' WHERE id = ?"}) {
    // Both columns are reset before each change; otherwise the expiry case would still find the
    // site preparing and pass for the wrong reason.
    ASSERT_TRUE(t->app().db()->exec("UPDATE sites SET status = 'active', expires_at = NULL WHERE id = ?", site.id));
    ASSERT_TRUE(t->app().db()->exec(change, site.id));
    HttpResponse r = test::httpGet(t->url("/api/sites/" + site.id + "/thumbnails/" + photo));
    EXPECT_EQ(r.status, 404) << change;
  }
}

}  // namespace
}  // namespace lumbra
