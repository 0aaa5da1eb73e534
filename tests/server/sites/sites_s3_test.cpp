// ctest: whole-executable
// A static site whose files live on an S3 profile (a real RADOS Gateway):
// published through the ordinary upload road and served from the bucket
// by path, with ranges, and by the site's own host name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/radosgw.h"
#include "tests/support/sites.h"
#include "tests/support/transfer.h"

namespace lumbra {
namespace {

// Every file is fetched by path and then again by host name, so both routes have to read the same
// bucket. The declared types vary too: app.js is published without one.
TEST(SiteServingS3, FilesComeFromTheBucket) {
  LUMBRA_REQUIRE_RADOSGW(gw);
  test::TempDir dir;
  auto env = test::gatewayDefaultEnv(dir, gw, "sites-" + newID(8));
  env["LUMBRA_SITE_DOMAIN"] = "sites.example.test";
  auto t = test::newTransferApp(env);
  const std::vector<test::SiteFile> files = {
      {"index.html", "<h1>bucket</h1>", "text/html"},
      {"assets/app.js", "console.log(1)", ""},
      {"assets/img/big.bin", test::patternBytes(3 << 20, 9), "application/octet-stream"},
  };
  const test::PublishedSite site = test::publishSite(*t, "bucket site", files, test::ownerKey);
  for (const auto& [path, id] : site.files) {
    // Without this check the reads below could be answered from another storage profile and still
    // pass.
    EXPECT_EQ(test::queryText(*t, "SELECT storage_profile FROM files WHERE id = ?", id), "bucket") << path;
  }
  // The "_" of the "st_" prefix is not allowed in a host name, so the label swaps it: st_abc
  // becomes st-abc.
  const std::string host = "st-" + site.id.substr(3) + ".sites.example.test";
  for (const std::string& prefix : {"/sites/" + site.id + "/", std::string("/")}) {
    std::vector<std::pair<std::string, std::string>> headers;
    // The short form needs the Host header, as nothing in the path "/" names the site.
    if (prefix == "/") headers.push_back({"Host", host});
    for (const test::SiteFile& f : files) {
      test::HttpResponse r = test::httpGet(t->url(prefix + f.path), headers);
      EXPECT_EQ(r.status, 200) << prefix << f.path;
      EXPECT_TRUE(r.body == f.content) << prefix << f.path << ": " << r.body.size() << " bytes";
      EXPECT_EQ(r.header("Cache-Control"), "public, max-age=300");
    }
    auto headersWithRange = headers;
    // Both ends are inclusive, so this asks for 20 bytes: six before the 1 MiB mark at 1048576 and
    // fourteen from it on.
    headersWithRange.push_back({"Range", "bytes=1048570-1048589"});
    test::HttpResponse part = test::httpGet(t->url(prefix + "assets/img/big.bin"), headersWithRange);
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, files[2].content.substr(1048570, 20));
    test::HttpResponse page = test::httpGet(t->url(prefix + "assets/"), headers);
    EXPECT_EQ(page.status, 200);
    // The count covers sub-folders: app.js directly in assets/ and img/big.bin one level down.
    EXPECT_NE(page.body.find("<span id=\"count\">2 个文件</span>"), std::string::npos);
  }
  // Whole files, ranges and directory pages served from a site must not add traffic rows.
  EXPECT_EQ(test::queryInt(*t, "SELECT COUNT(*) FROM download_traffic WHERE file_id <> ?", ""), 0);
}

}  // namespace
}  // namespace lumbra
