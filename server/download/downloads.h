// Download serving: the public paths /d/{id} (download, counted against
// the file's limit), /i/{id} and /raw/{id} (inline view) of a stored file,
// with the file gate (file passwords, file_password.cpp), the redirect to a
// presigned bucket URL (direct_download.cpp) and the traffic booking and
// its report (traffic.cpp).
//
// Downloads holds only what these use: the configuration, the database,
// the storage manager, the logger and the log syncs of the limited files'
// counts; what it asks of the other domains (live transfers,
// share pages and events, receipts, the queue download rule, who the
// downloader is) it is handed as functions (Downloads::Needs).
// downloadFile and viewFile choose between the browser's share page and
// the bytes; serveStoredFile checks the file's state, runs the access
// gate, books the download count and burn-after-reading in one guarded
// UPDATE and sets the response headers; serveBlob streams the object with
// support for one byte range, If-Range and HEAD, and books the proxied
// traffic. Once the download that consumed a burn-after-reading file has
// ended (done or failed: its count stays), the file's stored bytes are
// freed (Needs::releaseConsumed).
//
// The free functions declared here need no Downloads: the plain-text error
// of these paths, the Content-Disposition header, the Repr-Digest of a
// stored checksum and the copy of a stored object to a response.
//
// No lock of this process is taken on this road but the database's and,
// for the count of a limited file, the log sync's: the one guarded UPDATE
// settles every race between downloads of one file, and a limited file's
// download completes only once its count is on disk. Bytes go from the
// store to the socket in bounded steps (sendfile for local files, a copy
// through one buffer of at most downloadCopyBuffer bytes otherwise); a
// file is never held in memory. Everything here may run on any number of request
// threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/core/result.h"
#include "lib/http/http.h"
#include "lib/log/log.h"
#include "lib/sql/log_sync.h"
#include "lib/sql/sqlite.h"
#include "server/base/config.h"
#include "server/base/content_disposition.h"
#include "server/base/db.h"
#include "server/base/gate.h"
#include "server/base/routes.h"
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
// beforeLast, when given, is asked right before the step that would
// complete the answer; false ends the copy there, incomplete.
BlobCopy copyBlob(http::ResponseWriter& w, BlobReadCloser& reader, int64_t length,
                  const std::function<bool()>& beforeLast = {});

class Downloads {
 public:
  // What the download paths ask of the other domains. A gate answers its
  // own refusal and then gives false.
  struct Needs {
    // Whether the file has a live-transfer row, or the failed read, which
    // the caller answers as a failure.
    std::function<Result<bool>(const http::Context&, const std::string& id)> liveState;
    // The answer for the bytes of a live file that is still preparing.
    std::function<void(http::ResponseWriter&, http::Request&, const fileRecord&)> serveLivePending;
    // A browser's visit of /d/{id} or /i/{id}: the share page, the waiting
    // page, or a refusal.
    std::function<void(http::ResponseWriter&, http::Request&)> fileSharePage;
    // Raises a share event of the file.
    std::function<void(const http::Context&, const std::string& id, const std::string& event)> shareEvent;
    // The receipt token a downloader hands back with a download event.
    std::function<std::string(const fileRecord&)> receiptToken;
    // The download rule of a file of a private queue.
    GateFn<bool(http::ResponseWriter&, http::Request&, const fileRecord&)> authorizeQueueDownload;
    // The usage identity of the downloader ("" for an anonymous one).
    std::function<std::string(http::Request&)> downloadActor;
    // Frees the stored bytes of a burn-after-reading file whose download
    // has ended (the row and its 410 stay); what it cannot free now the
    // cleanup pass frees.
    std::function<void(const std::string& id)> releaseConsumed;
  };

  // Everything given outlives the Downloads; the limited files' counts
  // are synced on db.
  Downloads(const Config& cfg, DB& db, StorageManager& stores, log::Logger& log, Needs needs)
      : cfg_(cfg), db_(db), stores_(stores), log_(log), needs_(std::move(needs)), countSyncs_(db) {}
  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;

  // GET, HEAD and POST of /d/{id}, /i/{id} and /raw/{id}.
  void routes(Routes& routes);

  // (file_password.cpp) The gate of every route that hands out a stored
  // file: true lets the caller go on (at most headers written); false
  // means it has answered.
  [[nodiscard]] bool authorizeFile(http::ResponseWriter& w, http::Request& r, const fileRecord& f);
  // Streams the file's object with one byte range, If-Range and HEAD, and
  // books the proxied traffic of a download. The answer's last bytes wait
  // for the sync of `counted` (see countOnDisk). Always answers.
  void serveBlob(http::ResponseWriter& w, http::Request& r, bool download, const fileRecord& f,
                 sql::LogSync::Ticket counted = {});
  // (traffic.cpp) Books one download (and, with a usage identity, its
  // usage event) under a context that the client's going away cannot
  // cancel; negative byte counts are booked as 0. Failures are logged,
  // never returned.
  void recordDownloadTraffic(const http::Context& ctx, const fileRecord& f, std::string_view mode, int64_t bytes,
                             bool estimated, std::string_view status, std::string_view identity = {});
  // GET /api/admin/traffic: the traffic report, for administrators only
  // (the administration's registrar puts it up behind its gate).
  void adminTraffic(http::ResponseWriter& w, http::Request& r);

 private:
  // GET, HEAD and POST /d/{id}: the share page for a browser, else the
  // bytes as an attachment, counted against the download limit.
  void downloadFile(http::ResponseWriter& w, http::Request& r);
  // GET, HEAD and POST /i/{id} and /raw/{id}: the bytes inline, never
  // counted (a view still consumes a burn-after-reading file); browsers
  // get the share page on /i/ only.
  void viewFile(http::ResponseWriter& w, http::Request& r);
  // The common road of the three paths; download is true for /d/. Always
  // answers.
  void serveStoredFile(http::ResponseWriter& w, http::Request& r, bool download);
  // (direct_download.cpp) True when the download was answered with a
  // redirect to the bucket; false (also for HEAD) when the caller serves
  // the bytes itself.
  [[nodiscard]] bool directDownload(http::ResponseWriter& w, http::Request& r, const fileRecord& f);
  // Waits for the sync of a limited file's count (and empties the ticket):
  // false, logged, when the count may not be on disk.
  bool countOnDisk(sql::LogSync::Ticket& counted, const fileRecord& f);

  const Config& cfg_;
  DB& db_;
  StorageManager& stores_;
  log::Logger& log_;
  Needs needs_;
  // The syncs of limited downloads' counts: each must be on disk before
  // its download completes; concurrent downloads share them.
  sql::LogSync countSyncs_;
};

}  // namespace lumbra
