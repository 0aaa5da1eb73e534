// The application object, the composition root: the one holder of the
// process-wide state (configuration, database, storage manager, logger,
// router, mailer) shared by every request handler and background task for
// the life of the process, and of the domains, each a type of its own
// (Docs, Releases, Chat, Mail, Downloads, Sites, Queues, Uploads, Accounts,
// AdminAuth, AdminConsole, Instances, Sharing, Cleanup). It builds each
// domain with what that domain needs of the others, bound as functions,
// and hands each the route table. The HTTP handlers still members of App
// are the front's: ServeHTTP, the entry of every request, and /, /api,
// /healthz.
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
  Cleanup cleanup_;
  AdminConsole adminConsole_;
  Routes routeTable_;

  // Registers one route; a conflicting pattern is a programming fault.
  void handle(std::string_view pattern, http::Handler h);
  using Method = void (App::*)(http::ResponseWriter&, http::Request&);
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
