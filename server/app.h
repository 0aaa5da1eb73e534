// The application object: the one holder of the process-wide state
// (configuration, database, storage manager, logger, router, mailer, chat
// guards) shared by every request handler and background task for the
// life of the process. Every HTTP handler is a member function, defined in
// the unit of the component it belongs to; ServeHTTP (the front) is the
// entry of every request.
//
// Threads: built once before serving; afterwards its fields are read by
// any number of request threads and the background tasks. The database,
// the storage manager and the mailer guard themselves; the router is
// read-only once built.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <type_traits>
#include <utility>

#include "lib/http/http.h"
#include "lib/http/mux.h"
#include "lib/log/log.h"
#include "server/config.h"
#include "server/db.h"
#include "server/sharing.h"

namespace lumbra {

inline constexpr const char* programVersion = "2026.10.23.1";

class StorageManager;
class dynamicAdminMailer;

class App {
 public:
  App(std::shared_ptr<DB> db, std::shared_ptr<StorageManager> stores, Config cfg);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- the front (every request) ----
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
  void methodNotAllowed(http::ResponseWriter& w, http::Request& r, const std::string& methods);

  // ---- route table ----
  void routes();
  void accountRoutes();
  void chatModelRoutes();
  void queueRoutes();
  void adminRoutes();
  void sharingRoutes();

  // ---- foundation handlers ----
  void health(http::ResponseWriter& w, http::Request& r);
  void apiIndex(http::ResponseWriter& w, http::Request& r);
  void apiFallback(http::ResponseWriter& w, http::Request& r);
  void home(http::ResponseWriter& w, http::Request& r);

  // ---- shared helpers ----
  int64_t appendLimit() const;
  std::chrono::nanoseconds sessionTTL() const;
  std::string publicURL(const http::Request& r) const;
  // (API key id, ok): "" and ok for an anonymous caller.
  std::pair<std::string, bool> actor(http::Request& r);

  // ---- accounts, queues and sharing (their least form for now) ----
  SharingPolicy sharingPolicy();
  void notifyShareReady(const http::Context& ctx, const std::string& id);
  void shareEvent(const http::Context& ctx, const std::string& id, const std::string& event);
  std::string receiptToken(const fileRecord& f) const;
  std::string downloadActor(http::Request& r);
  http::Handler queueUploadGuard(http::Handler wrapped, bool readOnly);
  // (access, ok): resolves the request's X-API-Key against the queue named
  // by ref (an id or a name); refusals are answered.
  std::pair<queueAccess, bool> resolveQueueAccess(http::ResponseWriter& w, http::Request& r, const std::string& ref);
  struct UploadQueueResult {
    std::string keyID;
    std::optional<queueAccess> access;
    bool ok = false;
  };
  UploadQueueResult uploadQueue(http::ResponseWriter& w, http::Request& r, const std::string& ref);
  bool reserveQueue(http::ResponseWriter& w, http::Request& r, const queueAccess* access, const std::string& fileID,
                    int64_t size);
  // (expiry, error): the requested expiry checked against the link lifetime
  // policy; without a request the policy's limit.
  Result<std::string> sharingExpiry(const std::string& keyID, const std::string& requested);
  bool authorizeQueueUpload(http::ResponseWriter& w, http::Request& r, bool readOnly, const fileRecord& f);

  // ---- upload locks (upload_lock.cpp) ----
  // [upload_lock]
  // Waits for the named upload lock until it is granted or ctx ends; the
  // UploadLock (server/upload_lock.h) holds it until released or destroyed.
  Result<class UploadLock> lockUpload(const http::Context& ctx, const std::string& id, const std::string& kind,
                                      bool exclusive);

  // ---- upload session plumbing (resumable.cpp) ----
  // [resumable]
  // (server/resumable.h) Byte limits: of a sender ("" = anonymous) and of a row.
  int64_t uploadLimit(std::string_view keyID) const;
  int64_t fileUploadLimit(const fileRecord& f) const;
  // The session's deadline: upload_expires_at, else created_at + 24 h;
  // an earlier expires_at wins.
  std::chrono::sys_time<std::chrono::nanoseconds> uploadDeadline(const fileRecord& f) const;
  // True when the session may be written; otherwise 410 or 409 is answered.
  bool activeUpload(http::ResponseWriter& w, const fileRecord& f);
  // Takes one per-upload lock for the rest of the request (kind "task"
  // first checks that the file exists). Empty: refused and answered.
  std::optional<class UploadLock> acquireUpload(http::ResponseWriter& w, http::Request& r, const std::string& id,
                                                const std::string& kind, bool exclusive);
  // Spools at most limit + 1 bytes of reader to tmp/upload-bodies while
  // hashing them, then checks limit, expected size (-1: any) and checksum.
  Result<struct CheckedBody> checkedBody(BlobReader& reader, int64_t expected, int64_t limit,
                                         std::string_view checksum);
  // The staging file of a sequential upload.
  std::string streamPath(std::string_view id) const;
  // Cache-Control and the "Upload-" headers of the session (before the status).
  void setUploadHeaders(http::ResponseWriter& w, const fileRecord& f);

  // ---- file results and preparation (uploads.cpp) ----
  // [uploads]
  // POST /api/upload/prepare: checks the request, then answers with a
  // reusable published file or opens a new upload session.
  void prepareUpload(http::ResponseWriter& w, http::Request& r);
  // The download limit and expiry of a new file of the sender ("" =
  // anonymous): a given limit must be above 0; anonymous senders get the
  // configured limit otherwise; the expiry obeys the lifetime policy.
  Result<struct effectiveOptionsResult> effectiveOptions(const std::string& keyID,
                                                         std::optional<int64_t> maxDownloads,
                                                         const std::string& expiresAt);
  // (server/uploads.h) The file result: raises the share event, then the
  // base result plus the row's queue_id, checksum and client_encryption and
  // the caller's facts. No maxDownloads: null limit and remaining count.
  json::Value fileResult(http::Request& r, const std::string& id, const std::string& contentType,
                         const std::string& etag, bool burnAfterRead, const std::string& expiresAt,
                         std::optional<int64_t> maxDownloads, int64_t downloadCount, bool passwordProtected);

  // ---- data transfer: single and part PUTs (uploads_put.cpp) ----
  // [transfer]
  // PUT /api/upload/data/{id}: the whole body of a single-mode session.
  void putUpload(http::ResponseWriter& w, http::Request& r);
  // PUT /api/upload/data/{id}/parts/{part}: one part of a multipart session.
  void putUploadPart(http::ResponseWriter& w, http::Request& r);

  // ---- whole-file digest of multipart objects (multipart_digest.cpp) ----
  // [multipart_digest]
  // (server/multipart_digest.h) Reads the assembled object of a multipart
  // upload back from its store and hashes it in saved 32 MiB steps; with
  // step set, one step per call. The caller holds the "task" lock
  // exclusively.
  struct multipartDigestResult verifyMultipartDigest(const http::Context& ctx, BlobStore& store,
                                                     const std::string& expected, bool step, const fileRecord& f,
                                                     const BlobInfo& object);

  // ---- upload completion (uploads_complete.cpp) ----
  // [completion]
  // POST /api/upload/complete: publishes a prepared session (or answers the
  // published file again as a replay).
  void completeUpload(http::ResponseWriter& w, http::Request& r);

  // ---- sequential uploads (sequential.cpp) ----
  // [sequential]

  // ---- cancellation and release of uploads (cancel.cpp) ----
  // [cancel]

  // ---- upload status (upload_status.cpp) ----
  // [status]

  // ---- prepare idempotency (idempotency.cpp) ----
  // [idempotency]

  // ---- upload capability document (upload_config.cpp) ----
  // [upload_config]

  // ---- quick form upload (quick_upload.cpp) ----
  // [quick_upload]

  // ---- direct S3 transfers (direct_download.cpp, direct_upload.cpp) ----
  // [direct]
  // True when the download was answered with a redirect to the bucket;
  // false (also for HEAD) when the caller serves the bytes itself.
  bool directDownload(http::ResponseWriter& w, http::Request& r, const fileRecord& f);

  // ---- live transfers (live_upload.cpp) ----
  // [live_upload]
  // True when the file has a live-transfer row; a failed read is false.
  bool isLive(const http::Context& ctx, const std::string& id);

  // ---- download serving (downloads.cpp) ----
  // [downloads]

  // ---- cleanup of expired data (cleanup.cpp) ----
  // [cleanup]

  // ---- file passwords and the download gate (file_password.cpp) ----
  // [file_password]
  // The gate of every route that hands out a stored file: true lets the
  // caller go on (at most headers written); false means it has answered.
  bool authorizeFile(http::ResponseWriter& w, http::Request& r, const fileRecord& f);
  // The download rule of a file of a private queue; answers its refusals.
  bool authorizeQueueDownload(http::ResponseWriter& w, http::Request& r, const fileRecord& f);

  // ---- download traffic (traffic.cpp) ----
  // [traffic]
  // Books one download (and, with a usage identity, its usage event) under
  // a context that the client's going away cannot cancel; negative byte
  // counts are booked as 0. Failures are logged, never returned.
  void recordDownloadTraffic(const http::Context& ctx, const fileRecord& f, std::string_view mode, int64_t bytes,
                             bool estimated, std::string_view status, std::string_view identity = {});
  // GET /api/admin/traffic: the traffic report, for administrators only.
  void adminTraffic(http::ResponseWriter& w, http::Request& r);
  // The gate of administrator API handlers: true for the administrator
  // token in Authorization (with or without "Bearer "); otherwise it has
  // answered 401 "Admin authentication required".
  bool requireAdmin(http::ResponseWriter& w, http::Request& r);

  // ---- background tasks; each runs for the life of the process ----
  void cleanupLoop();
  void notificationLoop();

  Config cfg;
  std::shared_ptr<DB> db;
  std::shared_ptr<StorageManager> stores;
  log::Logger& log;
  http::ServeMux mux;
  std::unique_ptr<dynamicAdminMailer> mailer;
  std::mutex chatMu;
  std::counting_semaphore<4> chatSlots{4};

 private:
  // Registers one route; a conflicting pattern is a programming fault.
  void handle(std::string_view pattern, http::Handler h);
  template <class M>
    requires std::is_member_function_pointer_v<M>
  void handle(std::string_view pattern, M method) {
    handle(pattern, [this, method](http::ResponseWriter& w, http::Request& r) { (this->*method)(w, r); });
  }
};

// Builds the App and registers every route.
std::unique_ptr<App> newAppWithStores(std::shared_ptr<DB> db, std::shared_ptr<StorageManager> stores, Config cfg);

// The API method table of the front: the methods an API path accepts.
std::pair<std::string, bool> apiRouteMethod(std::string_view path);

}  // namespace lumbra
