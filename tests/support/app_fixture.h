// A real App over a fresh data directory, served on 127.0.0.1 with a free
// port by the real HTTP server in a background thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "lib/http/server.h"
#include "server/app.h"
#include "server/storage/storage.h"
#include "tests/support/env.h"
#include "tests/support/support.h"

namespace lumbra::test {

// Names a data directory that a TestApp uses instead of a fresh one (a
// restart: a new App over what an earlier one left). The caller owns the
// directory and keeps it for as long as the apps live.
struct ExistingDataDir {
  explicit ExistingDataDir(std::string p) : path(std::move(p)) {}
  std::string path;
};

class TestApp {
 public:
  // env: extra variables set before the configuration is read.
  // beforeServe: runs after the App is built and before serving (to add
  // routes of a test, say).
  // dataDir: serve over this existing directory instead of a fresh one;
  // the caller owns it, so a later TestApp over it sees this one's data
  // (a restart).
  explicit TestApp(std::map<std::string, std::string> env = {}, std::function<void(App&)> beforeServe = {},
                   std::string dataDir = {});
  // The same over an existing data directory.
  explicit TestApp(const ExistingDataDir& dataDir, std::map<std::string, std::string> env = {},
                   std::function<void(App&)> beforeServe = {});
  ~TestApp();

  App& app() { return *app_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  uint16_t port() const { return port_; }
  const std::string& dataDir() const { return dataDir_; }

 private:
  void start(std::map<std::string, std::string> env, std::function<void(App&)> beforeServe);

  ServerEnv env_;
  TempDir dir_;
  std::string dataDir_;
  std::shared_ptr<App> app_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  uint16_t port_ = 0;
};

}  // namespace lumbra::test
