// Download serving: the public paths /d/{id} (download, counted against
// the file's limit), /i/{id} and /raw/{id} (inline view) of a stored file.
//
// The handlers are members of App (downloads.cpp): downloadFile and
// viewFile choose between the browser's share page and the bytes;
// serveStoredFile checks the file's state, runs the access gate, books
// the download count and burn-after-reading in one guarded UPDATE and sets
// the response headers; serveBlob streams the object with support for one
// byte range, If-Range and HEAD, and books the proxied traffic.
//
// What is declared here are the pieces that need no App: the plain-text
// error of these paths, the Content-Disposition header, the Repr-Digest of
// a stored checksum and the copy of a stored object to a response.
//
// No lock of this process is taken on this road: the one guarded UPDATE
// settles every race between downloads of one file. Bytes go from the
// store to the socket in bounded steps (sendfile for local files, a copy
// through one buffer of at most downloadCopyBuffer bytes otherwise); a
// file is never held in memory. Everything here may run on any number of
// request threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/core/result.h"
#include "lib/http/http.h"
#include "lib/sql/sqlite.h"
#include "server/base/db.h"
#include "server/storage/storage.h"

namespace lumbra {

// The copy buffer of stores that have no file descriptor to offer.
inline constexpr size_t downloadCopyBuffer = 256 << 10;
// A local file goes to sendfile in steps of this many bytes, so that a
// transfer the client breaks off is booked with the bytes handed to the
// socket up to the last whole step.
inline constexpr uint64_t downloadSendStep = 2 << 20;

// The Content-Security-Policy of every answer that carries a stored file's
// bytes. Uploads are anyone's content on this server's own host: as a
// sandbox the browser gives such a document an opaque origin and runs none
// of its scripts, so a page opened by a signed-in administrator cannot act
// with the administrator's cookie. It still renders (markup, images,
// media, the browser's own viewers), and saving it stays possible.
inline constexpr std::string_view storedContentPolicy = "sandbox allow-downloads";

// The answer of these paths when they refuse or fail: the message and a
// line end as text/plain, with nosniff. A Content-Length of earlier steps
// is dropped; every other header set before stays on the answer.
void plainError(http::ResponseWriter& w, int status, std::string_view message);

// The Content-Disposition value: the type ("attachment" or "inline"), then
// "; filename=" and the name as a token when it is one, else in double
// quotes with quotes and backslashes escaped. A name holding a control
// character other than tab, or any byte outside printable ASCII, becomes
// "; filename*=utf-8''" followed by the name with every byte that is not
// an attribute character percent-encoded (upper-case hex digits).
std::string contentDisposition(std::string_view type, std::string_view filename);

// "sha-256=:<base64>:" for a stored checksum "sha256 <base64>"; nothing
// for any other text.
std::optional<std::string> reprDigest(std::string_view checksum);

// The file's ETag as the quoted entity tag of ETag and If-Range.
std::string quotedETag(const fileRecord& f);

// How a copy of a stored object to a response ended.
struct BlobCopy {
  int64_t copied = 0;  // bytes handed to the response
  bool complete = false;  // every byte of the answer went out without error
};

// Sends `length` bytes of the reader to the response: by sendFile when the
// reader offers a file descriptor, else through one bounded buffer. A
// reader that ends before `length` bytes leaves the copy incomplete.
BlobCopy copyBlob(http::ResponseWriter& w, BlobReadCloser& reader, int64_t length);

// The password gate's and the traffic's tables (downloads_schema.cpp):
// their part of the first schema migration.
Result<void> createDownloadsSchema(sql::Executor& db);

}  // namespace lumbra
