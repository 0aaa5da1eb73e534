// Direct transfers between a client and an S3 bucket: downloads redirected
// to a presigned GET of the object (Downloads::directDownload,
// direct_download.cpp) and multipart parts sent straight to the bucket
// with a presigned UploadPart URL (Uploads::directUploadPart,
// direct_upload.cpp).
//
// A part goes planned -> granted (its SHA-256 bound, size 0, no ETag) ->
// sent by the client to the bucket (the server does not see it) ->
// confirmed (the bucket's own view of the part checked, its ETag recorded).
// The whole-file digest is still verified by the completion. Nothing of a
// presigned URL is stored; a URL lives only until its expiry.
//
// Both part routes hold the upload's "task" lock shared and the part's lock
// exclusively for the whole request, like a part PUT through the server;
// directDownload takes no lock. Everything here may run on any request
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "lib/json/json.h"
#include "server/storage/direct_url.h"

namespace lumbra {

// The JSON body of both part routes; other keys are ignored.
struct directPartRequest {
  std::string Checksum;  // "sha256 <base64>" of the part; both routes
  std::string MD5;       // standard base64 of the part's MD5; the grant only
};

inline void describe(json::Fields& f, directPartRequest& r) {
  f("checksum", r.Checksum);
  f("md5", r.MD5);
}

class DirectTransfers;

// A direct part as its request and its row have it under the part's lock:
// what both part routes act on (Uploads::checkDirectPart).
struct directPart {
  const DirectTransfers* store = nullptr;  // the session's store, able to sign
  int number = 0;
  std::string checksum;  // canonical, of the request
  int64_t expected = 0;  // the planned size
  std::string storedChecksum;
  std::string storedETag;  // empty until the part was confirmed
};

}  // namespace lumbra
