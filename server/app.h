// The application object, the composition root: the one holder of the
// process-wide state (configuration, database, storage manager, logger,
// router, mailer) shared by every request handler and background task for
// the life of the process, and of the domains that have a type of their
// own (Docs, Releases, Chat, Mail, Downloads, Sites, Queues, Uploads,
// Accounts, AdminAuth, Instances, Sharing). It builds each domain with what
// that domain needs of the others, bound as functions, and hands each the
// route table. The HTTP handlers still members of App are the front's
// (ServeHTTP, the entry of every request, and /, /api, /healthz), the
// administration console's (server/admin/) and the hourly cleanup's
// (server/base/cleanup.cpp), each defined in its own folder; the one-line
// forwarders below are what those units call of the domains.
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
#include "server/admin/admin_auth.h"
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
#include "server/upload/upload_domain.h"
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
  void adminRoutes();      // server/admin: the console, its sign-in and API

  // ---- foundation handlers ----
  void health(http::ResponseWriter& w, http::Request& r);
  void apiIndex(http::ResponseWriter& w, http::Request& r);
  void apiFallback(http::ResponseWriter& w, http::Request& r);
  void home(http::ResponseWriter& w, http::Request& r);

  // ---- shared helpers ----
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

  // ---- uploads (server/upload/upload_domain.h: Uploads) ----
  // [uploads]
  // The upload locks, the session deadline and the release of what an
  // upload holds in storage, for the administrator's file deletion and the
  // hourly cleanup.
  Result<UploadLock> lockUpload(const http::Context& ctx, const std::string& id, const std::string& kind,
                                bool exclusive) {
    return uploads_.lockUpload(ctx, id, kind, exclusive);
  }
  std::optional<UploadLock> acquireUpload(http::ResponseWriter& w, http::Request& r, const std::string& id,
                                          const std::string& kind, bool exclusive) {
    return uploads_.acquireUpload(w, r, id, kind, exclusive);
  }
  std::chrono::sys_time<std::chrono::nanoseconds> uploadDeadline(const fileRecord& f) const {
    return uploads_.uploadDeadline(f);
  }
  Result<void> releaseUploadResources(const http::Context& ctx, const fileRecord& f) {
    return uploads_.releaseUploadResources(ctx, f);
  }
  void cleanupLiveParts(const http::Context& ctx, std::chrono::sys_time<std::chrono::nanoseconds> now) {
    uploads_.cleanupLiveParts(ctx, now);
  }
  // Every upload mode, its sessions, locks and live transfers.
  Uploads& uploads() { return uploads_; }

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

  // ---- cleanup of expired data (cleanup.cpp) ----
  // [cleanup]
  // (server/base/cleanup.h) One cleanup pass at the instant now (the current
  // time when omitted); every statement runs on ctx. Never fails: what
  // cannot be removed now is left for the next pass.
  struct cleanupCounts cleanupExpired(const http::Context& ctx);
  struct cleanupCounts cleanupExpired(const http::Context& ctx,
                                      std::chrono::sys_time<std::chrono::nanoseconds> now);
  // Retires or deletes one file under its exclusive "task" lock, which the
  // caller holds: 1 when it retired a session now or deleted the row.
  int64_t cleanupUpload(const http::Context& ctx, const std::string& id,
                        std::chrono::sys_time<std::chrono::nanoseconds> now);
  // One tick of the hourly task: a pass, and the INFO line "expired data
  // cleaned" only when the pass removed something.
  struct cleanupCounts cleanupTick(const http::Context& ctx, std::chrono::sys_time<std::chrono::nanoseconds> now);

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
  void adminTraffic(http::ResponseWriter& w, http::Request& r) { downloads_.adminTraffic(w, r); }

  // ---- administrator sign-in and sessions (admin_auth.cpp) ----
  // [admin_auth]
  // (server/admin/admin_auth.h: AdminAuth) The administrator gate that the
  // route table holds, and what the console page asks of the sessions.
  bool requireAdmin(http::ResponseWriter& w, http::Request& r) { return adminAuth_.requireAdmin(w, r); }
  bool adminAuthorized(http::Request& r) { return adminAuth_.adminAuthorized(r); }
  bool adminConfigured() { return adminAuth_.adminConfigured(); }
  bool verifyAdminSession(std::string_view value) { return adminAuth_.verifyAdminSession(value); }
  void setAdminCookie(http::ResponseWriter& w, std::string_view value, int64_t maxAge) const {
    adminAuth_.setAdminCookie(w, value, maxAge);
  }
  // Administrator sign-in and sessions.
  AdminAuth& adminAuth() { return adminAuth_; }

  // ---- administration console page and API (admin.cpp, admin_storage.cpp) ----
  // [admin]
  // (server/admin/admin.h) GET /admin: 302 to /admin/.
  void adminRedirect(http::ResponseWriter& w, http::Request& r);
  // GET /admin/ and every GET below it that no route claims: the setup
  // page, the console, or a sign-in page, by the server's state.
  void adminPage(http::ResponseWriter& w, http::Request& r);
  // Writes an inline page with the light style sheet after its first
  // style element (status 200; the caller set the headers).
  void writeAdminAuth(http::ResponseWriter& w, std::string_view page);
  // POST /admin/logout: clears the session cookie, 303 to /admin/.
  void adminLogout(http::ResponseWriter& w, http::Request& r);
  void adminOverview(http::ResponseWriter& w, http::Request& r);
  void adminUsers(http::ResponseWriter& w, http::Request& r);
  void adminInstances(http::ResponseWriter& w, http::Request& r);
  void adminFiles(http::ResponseWriter& w, http::Request& r);
  // DELETE /api/admin/files/{id}: under the file's exclusive task lock,
  // releases its storage and deletes the row (409 for a site's file).
  void adminDeleteFile(http::ResponseWriter& w, http::Request& r);
  void adminSites(http::ResponseWriter& w, http::Request& r);
  void adminDeleteSite(http::ResponseWriter& w, http::Request& r);
  void adminKeys(http::ResponseWriter& w, http::Request& r);
  void adminCreateKey(http::ResponseWriter& w, http::Request& r);
  void adminUpdateKey(http::ResponseWriter& w, http::Request& r);
  void adminDeleteKey(http::ResponseWriter& w, http::Request& r);
  void adminCleanup(http::ResponseWriter& w, http::Request& r);
  // GET and PUT /api/admin/storage: the storage profiles without their
  // secrets; a whole new set checked, written to the storage profile file
  // and swapped into the running server.
  void adminStorage(http::ResponseWriter& w, http::Request& r);
  void adminUpdateStorage(http::ResponseWriter& w, http::Request& r);
  // The running settings live with the storage manager (stores), which
  // also serialises their updates; cfg.Storage is what the server started
  // with.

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
  // The site links that the administration API lists.
  siteLinkSet siteLinks(const http::Request& r, const std::string& siteID, const std::string& entryPath) const {
    return sites_.siteLinks(r, siteID, entryPath);
  }
  // The sites domain, for the callers that hold its thumbnail slots.
  Sites& sites() { return sites_; }

  // ---- background tasks; each runs for the life of the process ----
  void cleanupLoop();
  // The relay, the completion e-mails and the outbox worker
  // (Mail::notificationLoop).
  Mail& mail() { return mail_; }

  // The chat domain, for the callers that read its settings or hold its
  // model call slots; whether the assistant can answer now, from
  // chat-model.json as it is at this moment.
  Chat& chat() { return chat_; }
  bool chatModelReady() { return chat_.modelReady(); }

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
  Uploads uploads_;
  Accounts accounts_{cfg, *db, *mailer, log};
  AdminAuth adminAuth_{cfg, *db, *mailer, log};
  Instances instances_;
  Sharing sharing_;
  Routes routeTable_;

  // Registers one route; a conflicting pattern is a programming fault.
  void handle(std::string_view pattern, http::Handler h);
  using Method = void (App::*)(http::ResponseWriter&, http::Request&);
  // Registers a route that only an administrator reaches (requireAdmin
  // answers everyone else). noStore: the answer, the refusal included,
  // carries Cache-Control: no-store.
  void adminOnly(std::string_view pattern, Method method, bool noStore = false);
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
