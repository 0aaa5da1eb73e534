#include "tests/support/app_fixture.h"

#include <stdexcept>

#include "server/base/config.h"
#include "server/base/db.h"
#include "server/load_config.h"
#include "server/schema.h"

namespace lumbra::test {

TestApp::TestApp(std::map<std::string, std::string> env, std::function<void(App&)> beforeServe, std::string dataDir)
    : dataDir_(dataDir.empty() ? dir_.path() : std::move(dataDir)) {
  start(std::move(env), std::move(beforeServe));
}

TestApp::TestApp(const ExistingDataDir& dataDir, std::map<std::string, std::string> env,
                 std::function<void(App&)> beforeServe)
    : TestApp(std::move(env), std::move(beforeServe), dataDir.path) {}

void TestApp::start(std::map<std::string, std::string> env, std::function<void(App&)> beforeServe) {
  env_.set("LUMBRA_DATA_DIR", dataDir_);
  env_.set("LUMBRA_ADMIN_TOKEN", "test-admin-token-0123456789abcdef");
  for (const auto& [k, v] : env) env_.set(k, v);
  auto cfg = loadConfig();
  if (!cfg) throw std::runtime_error("loadConfig: " + cfg.error().message());
  auto db = openDB(dataDir_ + "/lumbra.db");
  if (!db) throw std::runtime_error("openDB: " + db.error().message());
  auto stores = newStorageManager(*cfg);
  if (!stores) throw std::runtime_error("newStorageManager: " + stores.error().message());
  app_ = newAppWithStores(*db, std::move(*stores), *cfg);
  if (beforeServe) beforeServe(*app_);
  std::shared_ptr<App> app = app_;
  server_ = std::make_unique<http::Server>([app](http::ResponseWriter& w, http::Request& r) { app->ServeHTTP(w, r); });
  if (auto r = server_->listen("127.0.0.1:0"); !r) throw std::runtime_error("listen: " + r.error().message());
  port_ = server_->port();
  thread_ = std::thread([this] { (void)server_->serve(); });
}

TestApp::~TestApp() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace lumbra::test
