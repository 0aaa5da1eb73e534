// The upload-session routes on a TestApp's mux, as the route table wires
// them, plus small clients for them.
// The finalize route stands in for the completion route: it holds the
// upload (the exclusive "task" lock, then the row and the checksum its
// prepare declared) and runs finalizeSequential with the X-Checksum header
// as the expected checksum.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lib/core/ascii.h"
#include "lib/http/mux.h"
#include "lib/json/json.h"
#include "server/base/jsonapi.h"
#include "server/storage/storage.h"
#include "server/upload/resumable.h"
#include "server/upload/upload_domain.h"
#include "server/upload/upload_lock.h"
#include "tests/support/app_fixture.h"
#include "tests/support/support.h"

namespace lumbra::test {

inline void addUploadSessionRoutes(RunningApp& app) {
  auto res = app.mux().handle("POST /t/finalize/{id}", [&app](http::ResponseWriter& w, http::Request& r) {
    const std::string id = r.pathValue("id");
    auto held = app.uploads().holdUpload(r.ctx(), id, true);
    if (!held) {
      writeRefusal(w, holdRefusal(held.error()));
      return;
    }
    auto info = app.uploads().finalizeSequential(r.ctx(), r.header.get("X-Checksum"), held->declared, held->f);
    if (!info) {
      answerBodyFailure(w, info.error());
      return;
    }
    jsonResponse(w, 200, json::Value{{"etag", info->ETag}, {"size", info->Size}});
  });
  ASSERT_TRUE(res) << res.error().message();
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// POST /api/upload/prepare with a JSON body; the answer parsed.
inline json::Value prepareSession(TestApp& t, const std::string& body, const HeaderList& headers = {}) {
  HttpRequest req;
  req.method = "POST";
  req.url = t.url("/api/upload/prepare");
  req.headers = {{"Content-Type", "application/json"}};
  for (const auto& h : headers) req.headers.push_back(h);
  req.body = body;
  req.sendBody = true;
  auto resp = http(req);
  EXPECT_EQ(resp.status, 200) << resp.body;
  return json::Value::parse(resp.body, nullptr, false);
}

// A header value that removes the header instead of sending it.
inline const std::string dropHeader = "<drop>";

// PATCH of one append with a declared length; extra headers replace
// Content-Type and Upload-Offset or are added after them (dropHeader
// leaves one out; an empty value is sent as an empty header).
inline HttpResponse patchAppend(TestApp& t, const std::string& id, int64_t offset, const std::string& body,
                                const HeaderList& extra = {}) {
  HttpRequest req;
  req.method = "PATCH";
  req.url = t.url("/api/upload/session/" + id);
  req.headers = {{"Content-Type", "application/partial-upload"}, {"Upload-Offset", std::to_string(offset)}};
  for (const auto& h : extra) {
    std::erase_if(req.headers, [&](const auto& have) { return asciiEqualFold(have.first, h.first); });
    if (h.second != dropHeader) req.headers.push_back(h);
  }
  req.body = body;
  req.sendBody = true;
  return http(req);
}

inline HttpResponse headSession(TestApp& t, const std::string& id) {
  HttpRequest req;
  req.method = "HEAD";
  req.url = t.url("/api/upload/session/" + id);
  return http(req);
}

}  // namespace lumbra::test
