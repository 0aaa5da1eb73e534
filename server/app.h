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
  bool authorizeQueueUpload(http::ResponseWriter& w, http::Request& r, bool readOnly, const fileRecord& f);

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
