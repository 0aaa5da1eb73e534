// The application object: the composition root and the front. It holds
// the process-wide state (configuration, database, storage manager,
// logger, router, mailer) for the life of the process and builds the
// domains from it, each a type of its own (Docs, Releases, Chat, Mail,
// Downloads, Sites, Queues, Uploads, Accounts, AdminAuth, AdminConsole,
// Instances, Sharing, Cleanup), binding what a domain needs of the others
// straight to those domains' members, and hands each the route table. Its
// own handlers are the front's: ServeHTTP, the entry of every request,
// and /, /api, /healthz, and the API method table it derives from the
// routes. No domain holds App; the accessors below are for main
// and the tests only.
//
// Threads: built once before serving; afterwards its state is read by
// any number of request threads and the background tasks. The database,
// the storage manager and the mailer guard themselves; the router is
// read-only once built.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lib/http/http.h"
#include "lib/http/mux.h"
#include "lib/log/log.h"
#include "server/accounts/accounts.h"
#include "server/admin/admin.h"
#include "server/admin/admin_auth.h"
#include "server/base/api_methods.h"
#include "server/cleanup/cleanup.h"
#include "server/base/config.h"
#include "server/base/db.h"
#include "server/base/routes.h"
#include "server/centre/instance_registration.h"
#include "server/mail/relay_caller.h"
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
  // and declares its routes' gate (administrator) there.
  void routes();
  void frontRoutes();      // server/app.cpp: /, /api, /healthz
  static ApiMethods::Families apiFamilies();

  // ---- foundation handlers ----
  void health(http::ResponseWriter& w, http::Request& r);
  void apiIndex(http::ResponseWriter& w, http::Request& r);
  void apiFallback(http::ResponseWriter& w, http::Request& r);
  void home(http::ResponseWriter& w, http::Request& r);

  // ---- shared helpers ----
  std::string publicURL(const http::Request& r) const;

  // ---- the domains main and the tests reach ----
  // Uploads: every upload mode, its sessions, locks and live transfers.
  Uploads& uploads() { return uploads_; }
  // Downloads: the download paths, their file gate and the traffic booking.
  Downloads& downloads() { return downloads_; }
  // Queues: the queues, their credentials and the upload reservations.
  Queues& queues() { return queues_; }
  // Sharing: the sharing policy, the share pages, events and receipts.
  Sharing& sharing() { return sharing_; }
  // AdminAuth: administrator sign-in and sessions; the route table's
  // administrator gate is its requireAdmin.
  AdminAuth& adminAuth() { return adminAuth_; }
  // Sites: the static sites and the thumbnail slots.
  Sites& sites() { return sites_; }
  // Chat: its settings, model call slots and whether the model is ready.
  Chat& chat() { return chat_; }
  // Accounts: sign-in, sessions and account keys.
  Accounts& accounts() { return accounts_; }
  // The background tasks, each run for the life of the process: the
  // hourly cleanup (Cleanup::cleanupLoop, and a pass on request) and the
  // relay, completion e-mails and outbox worker (Mail::notificationLoop).
  Cleanup& cleanup() { return cleanup_; }
  Mail& mail() { return mail_; }

  // ---- the process-wide state, for main and the tests ----
  // The configuration every domain holds by reference; read-only once the
  // App is built.
  const Config& config() const { return cfg_; }
  const std::shared_ptr<DB>& db() const { return db_; }
  const std::shared_ptr<StorageManager>& stores() const { return stores_; }
  log::Logger& log() { return log_; }
  // The router; routes added before serving join the domains' own.
  http::ServeMux& mux() { return mux_; }
  // The front's API method table, derived from the routes by routes().
  const ApiMethods& apiMethods() const { return apiMethods_; }

 private:
  // Declared before the domains: each domain is built from them.
  Config cfg_;
  std::shared_ptr<DB> db_;
  std::shared_ptr<StorageManager> stores_;
  log::Logger& log_;
  http::ServeMux mux_;
  std::unique_ptr<dynamicAdminMailer> mailer_;

  // The domains that hold only what they use; routes() hands each of
  // them the route table.
  Docs docs_{cfg_};
  Releases releases_{cfg_};
  Chat chat_;
  Mail mail_;
  Downloads downloads_;
  Sites sites_;
  Queues queues_;
  Uploads uploads_;
  Accounts accounts_{cfg_, *db_, *mailer_, log_};
  AdminAuth adminAuth_{cfg_, *db_, *mailer_, log_};
  Instances instances_;
  Sharing sharing_;
  Cleanup cleanup_;
  AdminConsole adminConsole_;
  Routes routeTable_;
  ApiMethods apiMethods_;
};

// Builds the App and registers every route.
std::unique_ptr<App> newAppWithStores(std::shared_ptr<DB> db, std::shared_ptr<StorageManager> stores, Config cfg);

}  // namespace lumbra
