/*
 * Builds an App from the environment, a database file and its stores, and serves it on loopback
 * for one test. start() keeps a fixed order: variables, configuration, the caller's edit,
 * database, stores, App, the caller's hook, listening socket, serving thread. A failure to load,
 * open or listen throws out of the constructor. RunningApp keeps a pointer to the App and forwards
 * each call to it.
 */
#include "tests/support/app_fixture.h"

#include <stdexcept>

#include "server/app.h"
#include "server/base/config.h"
#include "server/base/db.h"
#include "server/load_config.h"
#include "server/schema.h"

namespace lumbra::test {

const Config& RunningApp::config() const { return app_->config(); }
const std::shared_ptr<DB>& RunningApp::db() const { return app_->db(); }
const std::shared_ptr<StorageManager>& RunningApp::stores() const { return app_->stores(); }
log::Logger& RunningApp::log() { return app_->log(); }
http::ServeMux& RunningApp::mux() { return app_->mux(); }
std::string RunningApp::publicURL(const http::Request& r) const { return app_->publicURL(r); }
Accounts& RunningApp::accounts() { return app_->accounts(); }
AdminAuth& RunningApp::adminAuth() { return app_->adminAuth(); }
Chat& RunningApp::chat() { return app_->chat(); }
Cleanup& RunningApp::cleanup() { return app_->cleanup(); }
Downloads& RunningApp::downloads() { return app_->downloads(); }
Mail& RunningApp::mail() { return app_->mail(); }
Queues& RunningApp::queues() { return app_->queues(); }
Sharing& RunningApp::sharing() { return app_->sharing(); }
Sites& RunningApp::sites() { return app_->sites(); }
Uploads& RunningApp::uploads() { return app_->uploads(); }

TestApp::TestApp(std::map<std::string, std::string> env, std::function<void(RunningApp&)> beforeServe,
                 std::string dataDir, ConfigEdit edit)
    : dataDir_(dataDir.empty() ? dir_.path() : std::move(dataDir)) {
  start(std::move(env), std::move(beforeServe), std::move(edit));
}

TestApp::TestApp(const ExistingDataDir& dataDir, std::map<std::string, std::string> env,
                 std::function<void(RunningApp&)> beforeServe, ConfigEdit edit)
    : TestApp(std::move(env), std::move(beforeServe), dataDir.path, std::move(edit)) {}

void TestApp::start(std::map<std::string, std::string> env, std::function<void(RunningApp&)> beforeServe,
                    ConfigEdit edit) {
  // The caller's variables go in last, so an env entry for LUMBRA_ADMIN_TOKEN replaces the token
  // set here. The database path comes from dataDir_, whatever env or edit say.
  env_.set("LUMBRA_DATA_DIR", dataDir_);
  env_.set("LUMBRA_ADMIN_TOKEN", "test-admin-token-0123456789abcdef");
  for (const auto& [k, v] : env) env_.set(k, v);
  auto cfg = loadConfig();
  if (!cfg) throw std::runtime_error("loadConfig: " + cfg.error().message());
  if (edit) edit(*cfg);
  auto db = openDB(dataDir_ + "/lumbra.db");
  if (!db) throw std::runtime_error("openDB: " + db.error().message());
  auto stores = newStorageManager(*cfg);
  if (!stores) throw std::runtime_error("newStorageManager: " + stores.error().message());
  app_ = newAppWithStores(*db, std::move(*stores), *cfg);
  view_ = std::make_unique<RunningApp>(*app_);
  // The server does not exist yet, so the hook can add routes without racing a request.
  if (beforeServe) beforeServe(*view_);
  std::shared_ptr<App> app = app_;
  server_ = std::make_unique<http::Server>([app](http::ResponseWriter& w, http::Request& r) { app->ServeHTTP(w, r); },
                                           httpServerOptions(*cfg));
  // Port 0 lets the system pick a free port, so the number is known only after listen().
  if (auto r = server_->listen("127.0.0.1:0"); !r) throw std::runtime_error("listen: " + r.error().message());
  port_ = server_->port();
  // Started last: a throw from an earlier step skips ~TestApp, and destroying a joinable thread
  // would end the process.
  thread_ = std::thread([this] { (void)server_->serve(); });
}

TestApp::~TestApp() {
  // The join relies on stop() making serve() return. The members go afterwards, the server before
  // the App and the App before the temporary directory.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace lumbra::test
