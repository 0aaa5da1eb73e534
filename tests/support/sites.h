// Publishing a static site the way a client does, for tests: prepare the
// site from the folder's manifest, upload every file through the ordinary
// upload road (prepare, PUT, complete), then complete the site.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "server/download/file_password.h"
#include "tests/support/transfer.h"

namespace lumbra::test {

struct SiteFile {
  std::string path;     // relative path in the folder
  std::string content;  // its bytes
  std::string type;     // declared content type ("" lets the server choose)
};

struct PublishedSite {
  std::string id;
  std::string token;
  std::string entryPath;
  std::string siteURL;
  std::map<std::string, std::string> files;  // path -> file id
};

// A finished file of a site: its id and the upload token its prepare
// answered, which an anonymous site's completion presents.
struct SiteUpload {
  std::string id;
  std::string token;
};

// A finished file of the owner key (nullptr: anonymous), uploaded with its
// upload token.
inline SiteUpload uploadSiteFile(TestApp& t, const std::string& name, const std::string& content, const char* key,
                                 const std::string& type = "") {
  json::Value body{{"filename", name}, {"size", content.size()}};
  if (!type.empty()) body["contentType"] = type;
  Answer p = prepare(t, body, key);
  EXPECT_EQ(p.status, 200) << p.raw.body;
  SiteUpload u{p.body.value("id", ""), p.body.value("uploadToken", "")};
  std::vector<std::pair<std::string, std::string>> headers = {{"Upload-Token", u.token}};
  Answer data = put(t, "/api/upload/data/" + u.id, content, headers);
  EXPECT_EQ(data.status, 200) << data.raw.body;
  HttpRequest req{.method = "POST", .url = t.url("/api/upload/complete"), .headers = headers};
  req.headers.push_back({"Content-Type", "application/json"});
  if (key) req.headers.push_back({"X-API-Key", key});
  req.body = json::dump(json::Value{{"id", u.id}});
  req.sendBody = true;
  Answer done = answerOf(http(req));
  EXPECT_EQ(done.status, 200) << done.raw.body;
  return u;
}

// A finished file of the owner key (nullptr: anonymous); its id.
inline std::string uploadFile(TestApp& t, const std::string& name, const std::string& content, const char* key,
                              const std::string& type = "") {
  return uploadSiteFile(t, name, content, key, type).id;
}

inline PublishedSite publishSite(TestApp& t, const std::string& name, const std::vector<SiteFile>& files,
                                 const char* key, const std::string& entryPath = "") {
  json::Value manifest = json::Value::array();
  for (const SiteFile& f : files) {
    json::Value e{{"path", f.path}, {"size", f.content.size()}};
    if (!f.type.empty()) e["contentType"] = f.type;
    manifest.push_back(e);
  }
  json::Value body{{"siteName", name}, {"files", manifest}};
  if (!entryPath.empty()) body["entryPath"] = entryPath;
  Answer p = postJSON(t, "/api/site/prepare", body, key);
  EXPECT_EQ(p.status, 200) << p.raw.body;
  PublishedSite site;
  site.id = p.body.value("siteId", "");
  site.token = p.body.value("siteToken", "");
  site.entryPath = p.body.value("entryPath", "");
  site.siteURL = p.body.value("siteUrl", "");
  json::Value bindings = json::Value::array();
  for (const SiteFile& f : files) {
    std::string base = f.path.substr(f.path.rfind('/') + 1);
    SiteUpload u = uploadSiteFile(t, base, f.content, key, f.type);
    site.files[f.path] = u.id;
    bindings.push_back({{"relativePath", f.path}, {"fileId", u.id}, {"uploadToken", u.token}});
  }
  Answer c = postJSON(t, "/api/site/complete", {{"siteId", site.id}, {"siteToken", site.token}, {"files", bindings}});
  EXPECT_EQ(c.status, 200) << c.raw.body;
  return site;
}

// A site path as a URL path.
inline std::string escapeSitePath(const std::string& path) { return escapePathText(path); }

}  // namespace lumbra::test
