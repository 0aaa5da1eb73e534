// The application object: the one holder of the process-wide state
// (configuration, database, storage manager, logger, router, mailer)
// shared by every request handler and background task for the life of the
// process, and of the domains that have a type of their own (Docs,
// Releases, Chat, Mail, Downloads, Sites, Queues, Accounts, AdminAuth,
// Instances, Sharing, AdminConsole, Cleanup).
// Every other HTTP handler is a member function, defined in the unit of
// the component it belongs to; ServeHTTP (the front) is the entry of
// every request.
//
// Threads: built once before serving; afterwards its fields are read by
// any number of request threads and the background tasks. The database,
// the storage manager and the mailer guard themselves; the router is
// read-only once built.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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
#include "server/accounts/accounts.h"
#include "server/admin/admin.h"
#include "server/admin/admin_auth.h"
#include "server/base/cleanup.h"
#include "server/base/config.h"
#include "server/base/db.h"
#include "server/base/routes.h"
#include "server/centre/instance_registration.h"
#include "server/centre/relay_caller.h"
#include "server/centre/server_releases.h"
#include "server/chat/chat.h"
#include "server/docs/docs.h"
#include "server/download/downloads.h"
#include "server/mail/mail.h"
#include "server/queues/queues.h"
#include "server/sharing/sharing.h"
#include "server/sites/sites.h"
#include "server/version.h"

namespace lumbra {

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
  // Every route, registered by its domain: routes() (app.cpp) is the one
  // list of the registrars below; each is defined in its domain's folder
  // and declares its routes' gates (administrator, queue guard) there.
  void routes();
  void frontRoutes();      // server/app.cpp: /, /api, /healthz
  void uploadRoutes();     // server/upload: every upload mode, live manifests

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
  // The sharing calls the other domains make (Sharing, server/sharing/sharing.h).
  SharingPolicy sharingPolicy() { return sharing_.sharingPolicy(); }
  void notifyShareReady(const http::Context& ctx, const std::string& id) { sharing_.notifyShareReady(ctx, id); }
  void shareEvent(const http::Context& ctx, const std::string& id, const std::string& event) {
    sharing_.shareEvent(ctx, id, event);
  }
  std::string receiptToken(const fileRecord& f) const { return sharing_.receiptToken(f); }
  std::string downloadActor(http::Request& r) { return sharing_.downloadActor(r); }
  // The queue gates the other domains call (Queues, server/queues/queues.h).
  http::Handler queueUploadGuard(http::Handler wrapped, bool readOnly) {
    return queues_.queueUploadGuard(std::move(wrapped), readOnly);
  }
  std::optional<queueAccess> resolveQueueAccess(http::ResponseWriter& w, http::Request& r, const std::string& ref) {
    return queues_.resolveQueueAccess(w, r, ref);
  }
  std::optional<queueAccess> queueCredential(const std::string& key) { return queues_.queueCredential(key); }
  using UploadQueueResult = Queues::UploadQueueResult;
  std::optional<UploadQueueResult> uploadQueue(http::ResponseWriter& w, http::Request& r, const std::string& ref) {
    return queues_.uploadQueue(w, r, ref);
  }
  bool reserveQueue(http::ResponseWriter& w, http::Request& r, const queueAccess* access, const std::string& fileID,
                    int64_t size) {
    return queues_.reserveQueue(w, r, access, fileID, size);
  }
  Result<std::string> sharingExpiry(const std::string& keyID, const std::string& requested) {
    return sharing_.sharingExpiry(keyID, requested);
  }
  bool authorizeQueueUpload(http::ResponseWriter& w, http::Request& r, bool readOnly, const fileRecord& f) {
    return queues_.authorizeQueueUpload(w, r, readOnly, f);
  }
  std::string usageIdentity(const http::Context& ctx, const std::string& keyID) {
    return sharing_.usageIdentity(ctx, keyID);
  }

  // ---- upload locks (upload_lock.cpp) ----
  // [upload_lock]
  // Waits for the named upload lock until it is granted or ctx ends; the
  // UploadLock (server/upload/upload_lock.h) holds it until released or destroyed.
  Result<class UploadLock> lockUpload(const http::Context& ctx, const std::string& id, const std::string& kind,
                                      bool exclusive);

  // ---- upload session plumbing (resumable.cpp) ----
  // [resumable]
  // (server/upload/resumable.h) Byte limits: of a sender ("" = anonymous) and of a row.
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
  // The row read again once the handler's locks are held: what the lock's
  // own check saw may have changed while it waited. Empty: 404 answered.
  std::optional<fileRecord> lockedUploadFile(http::ResponseWriter& w, http::Request& r, const std::string& id);
  // Whether the request carries the session's Upload-Token or comes with
  // the API key that prepared it.
  bool uploadOwner(http::Request& r, const fileRecord& f);
  // The gate of every write to a session (data and part PUTs, appends,
  // completion): a queued file answers to the queue's own checks instead
  // (the guard of its route, or the completion's), any other file needs
  // uploadOwner. Otherwise 403 with the refusal is answered and false
  // returned.
  bool uploadWriter(http::ResponseWriter& w, http::Request& r, const fileRecord& f, std::string_view refusal);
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
  // (server/upload/uploads.h) The file result: raises the share event, then the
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
  // (server/upload/multipart_digest.h) Reads the assembled object of a multipart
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
  // (server/upload/sequential.h) HEAD /api/upload/session/{id}: 204 with the
  // session's upload headers (any mode; a published file stays 204).
  void headUpload(http::ResponseWriter& w, http::Request& r);
  // PATCH /api/upload/session/{id}: one append of a sequential session at
  // its confirmed offset; the completing append publishes the file.
  void appendUpload(http::ResponseWriter& w, http::Request& r);
  // Publishes a sequential session that holds all of its bytes (expected
  // size fixed and equal to upload_offset): hashes the staging file,
  // checks it against expectedChecksum when that is not empty ("sha256" or
  // "sha1" input form), stores it and marks the row done; the staging file
  // is deleted afterwards. The caller holds the exclusive "task" lock and
  // answers an error with checksumError.
  Result<struct BlobInfo> finalizeSequential(const http::Context& ctx, std::string_view expectedChecksum,
                                             const fileRecord& f);
  // Writes the first upload_offset bytes of the open staging file (read by
  // position, so its file offset does not matter) to f's storage_path in
  // the store: one Put up to 25 MiB, a multipart upload above, whose id is
  // recorded in provider_upload_id while it is open.
  Result<struct BlobInfo> publishSequential(const http::Context& ctx, class BlobStore& store, int stagingFd,
                                            const fileRecord& f);

  // ---- cancellation and release of uploads (cancel.cpp) ----
  // [cancel]
  // (server/upload/cancel.h) DELETE /api/upload/session/{id}: the sender gives up
  // an unfinished upload (Upload-Token or the owning X-API-Key; queued
  // files are admitted by the queue guard); the row becomes "cancelled"
  // and everything it holds in storage is released.
  void cancelUpload(http::ResponseWriter& w, http::Request& r);
  // Frees everything an upload holds in storage: live part objects, an
  // open provider multipart upload, the stored object, the sequential
  // staging file, its part rows and saved digest state, and clears
  // provider_upload_id. Repeatable; the first failure is returned and
  // running it again finishes the job. The caller holds the exclusive
  // "task" lock and decides the row's fate itself.
  Result<void> releaseUploadResources(const http::Context& ctx, const fileRecord& f);

  // ---- upload status (upload_status.cpp) ----
  // [status]
  // (server/upload/upload_status.h) GET /api/upload/status/{id}: where an upload
  // stands, for a client that resumes it; a short summary once published.
  void uploadStatus(http::ResponseWriter& w, http::Request& r);

  // ---- prepare idempotency (idempotency.cpp) ----
  // [idempotency]
  // (server/upload/idempotency.h) The Idempotency-Key step of a prepare, run after
  // the caller is resolved and before any field is checked: no key gives no
  // task; otherwise it takes the task's lock and either answers (a replay,
  // a conflict or a refusal: empty) or gives the task to record.
  std::optional<struct idempotencyBegin> beginPrepareIdempotency(http::ResponseWriter& w, http::Request& r,
                                                                 const std::string& keyID,
                                                                 const struct queueAccess* access,
                                                                 const struct prepareRequest& req);

  // ---- upload capability document (upload_config.cpp) ----
  // [upload_config]
  // GET /api/upload/config: the upload capability document for the caller.
  void uploadConfig(http::ResponseWriter& w, http::Request& r);
  // The largest site of a sender ("" = anonymous): key holders may send
  // sites as large as their file limit.
  int64_t siteTotalLimit(const std::string& keyID) const;
  // Whether the mailer can send notifications now (settings re-read).
  bool notificationsReady();
  // Notification e-mails per owner and hour (20 when unset).
  int64_t notificationLimit() const;
  // Whether the chat assistant can answer now, from chat-model.json as it
  // is at this moment; an unreadable file is "not ready".
  bool chatModelReady();
  // Whether this server can relay mail for other instances: a mailer of
  // its own (not a relay) that is ready now.
  bool mailRelayReady();

  // ---- quick form upload (quick_upload.cpp) ----
  // [quick_upload]
  // POST /api/upload/quick: a small file and its options in one
  // multipart/form-data request, published at once (no session, no lock).
  void quickUpload(http::ResponseWriter& w, http::Request& r);
  // (server/upload/quick_upload.h) Reads the form of a quick upload: its values
  // and its "file" part spooled, of which at most maxFile bytes are kept.
  Result<struct QuickForm> readQuickForm(http::Request& r, int64_t maxFile);

  // ---- direct S3 transfers (direct_upload.cpp) ----
  // [direct]
  // (server/upload/direct_upload.h) Whether the upload may take parts sent
  // straight to its S3 bucket: a multipart session with an open provider
  // upload, not live, on a profile whose store is S3.
  bool canDirectUpload(const http::Context& ctx, const fileRecord& f);
  // POST /api/upload/direct/{id}/parts/{part}: a presigned UploadPart URL
  // bound to the part's SHA-256 and MD5 (or the finished part again);
  // with "/complete" at the end, the confirmation of the part sent to the
  // bucket.
  void directUploadPart(http::ResponseWriter& w, http::Request& r);

  // ---- live transfers (live_upload.cpp) ----
  // [live_upload]
  // True when the file has a live-transfer row; a failed read is false.
  bool isLive(const http::Context& ctx, const std::string& id);
  // (server/upload/live_upload.h) Stores one checked part of a live file: the
  // spooled body as the part's own object under its row's storage_path,
  // then as the part of the file's multipart upload (a copy inside the
  // bucket on S3, a second write otherwise); gives the part's ETag. The
  // caller holds the part's lock.
  Result<std::string> putLivePart(const http::Context& ctx, class BlobStore& store, int partNumber,
                                  class SpooledBody& body, int64_t size, const fileRecord& f);
  // True when the live transfer of f may be read; false: answered (the
  // gate's refusal, 410, 422 or the plain 404 of a file that is not live).
  bool liveAvailable(http::ResponseWriter& w, http::Request& r, const fileRecord& f);
  // The answer for the bytes of a live file that is still preparing: 202
  // with the manifest URL (HEAD: the declared length; else a waiting page).
  void serveLivePending(http::ResponseWriter& w, http::Request& r, const fileRecord& f);
  // GET /api/download/live/{id}: the manifest of ready parts, from ?from=.
  void liveManifest(http::ResponseWriter& w, http::Request& r);
  // GET /api/download/live/{id}/parts/{part}: one finished live part.
  void livePart(http::ResponseWriter& w, http::Request& r);
  // Deletes the live part objects of a live file once (no-op for other
  // files and after a release); the first failure is returned and a later
  // call deletes again.
  Result<void> releaseLiveParts(const http::Context& ctx, const fileRecord& f);
  // One cleanup step: releases the live parts of every live file published
  // more than 10 minutes before now. Never fails; what fails waits for
  // next time.
  void cleanupLiveParts(const http::Context& ctx, std::chrono::sys_time<std::chrono::nanoseconds> now);

  // ---- download serving (server/download/downloads.h: Downloads) ----
  // [downloads]
  // The callers in other domains reach Downloads through these.
  void serveBlob(http::ResponseWriter& w, http::Request& r, bool download, const fileRecord& f) {
    downloads_.serveBlob(w, r, download, f);
  }
  // The share link pages (Sharing, server/sharing/file_share.h).
  void fileSharePage(http::ResponseWriter& w, http::Request& r) { sharing_.fileSharePage(w, r); }
  void pendingSharePage(http::ResponseWriter& w, http::Request& r, const std::string& name, int64_t bytes,
                        int64_t count) {
    sharing_.pendingSharePage(w, r, name, bytes, count);
  }

  // ---- file passwords and the download gate (Downloads; the queue rule in queues.cpp) ----
  // [file_password]
  bool authorizeFile(http::ResponseWriter& w, http::Request& r, const fileRecord& f) {
    return downloads_.authorizeFile(w, r, f);
  }
  // The download rule of a file of a private queue (Queues); answers its refusals.
  bool authorizeQueueDownload(http::ResponseWriter& w, http::Request& r, const fileRecord& f) {
    return queues_.authorizeQueueDownload(w, r, f);
  }

  // ---- download traffic (Downloads) ----
  // [traffic]
  void recordDownloadTraffic(const http::Context& ctx, const fileRecord& f, std::string_view mode, int64_t bytes,
                             bool estimated, std::string_view status, std::string_view identity = {}) {
    downloads_.recordDownloadTraffic(ctx, f, mode, bytes, estimated, status, identity);
  }

  // ---- administrator sign-in and sessions (admin_auth.cpp) ----
  // [admin_auth]
  // (server/admin/admin_auth.h: AdminAuth) Administrator sign-in and
  // sessions; the route table's administrator gate is its requireAdmin.
  AdminAuth& adminAuth() { return adminAuth_; }

  // ---- share receipts (Sharing, server/sharing/sharing.h) ----
  // [share_events]
  std::pair<std::string, bool> siteReceipt(const http::Context& ctx, const std::string& siteID) {
    return sharing_.siteReceipt(ctx, siteID);
  }

  // ---- the centre role (Instances, server/centre/instance_registration.h) ----
  // [centre]
  // Who calls a centre service: an instance key bound to its origin, or
  // another active API key.
  relayCaller relayIdentity(http::Request& r) { return instances_.relayIdentity(r); }

  // ---- static sites and thumbnails (server/sites: Sites) ----
  // The sites domain, for the callers that hold its thumbnail slots.
  Sites& sites() { return sites_; }

  // ---- background tasks; each runs for the life of the process ----
  // The hourly cleanup (Cleanup::cleanupLoop) and a pass on request.
  Cleanup& cleanup() { return cleanup_; }
  // The relay, the completion e-mails and the outbox worker
  // (Mail::notificationLoop).
  Mail& mail() { return mail_; }

  // The chat domain, for the callers that read its settings or hold its
  // model call slots.
  Chat& chat() { return chat_; }

  // The download paths, their file gate and the traffic booking.
  Downloads& downloads() { return downloads_; }
  // Sign-in, sessions and account keys.
  Accounts& accounts() { return accounts_; }

  Config cfg;
  std::shared_ptr<DB> db;
  std::shared_ptr<StorageManager> stores;
  log::Logger& log;
  http::ServeMux mux;
  std::unique_ptr<dynamicAdminMailer> mailer;

 private:
  // The domains that hold only what they use; routes() hands each of
  // them the route table.
  Docs docs_{cfg};
  Releases releases_{cfg};
  Chat chat_;
  Mail mail_;
  Downloads downloads_;
  Sites sites_;
  Queues queues_;
  Accounts accounts_{cfg, *db, *mailer, log};
  AdminAuth adminAuth_{cfg, *db, *mailer, log};
  Instances instances_;
  Sharing sharing_;
  Cleanup cleanup_;
  AdminConsole adminConsole_;
  Routes routeTable_;

  // Registers one route; a conflicting pattern is a programming fault.
  void handle(std::string_view pattern, http::Handler h);
  using Method = void (App::*)(http::ResponseWriter&, http::Request&);
  // Registers an upload route behind the queue upload guard.
  void guarded(std::string_view pattern, Method method, bool readOnly = false);
  template <class M>
    requires std::is_member_function_pointer_v<M>
  void handle(std::string_view pattern, M method) {
    handle(pattern, Routes::bind(*this, method));
  }
};

// Builds the App and registers every route.
std::unique_ptr<App> newAppWithStores(std::shared_ptr<DB> db, std::shared_ptr<StorageManager> stores, Config cfg);

// The API method table of the front: the methods an API path accepts.
std::pair<std::string, bool> apiRouteMethod(std::string_view path);

}  // namespace lumbra
