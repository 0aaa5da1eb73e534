// A real App over a fresh data directory, served on 127.0.0.1 with a free
// port by the real HTTP server in a background thread.
//
// This header does not pull in the App: a test reaches it through
// RunningApp, whose domains are types declared here only by name. A test
// includes the header of each domain it calls (server/upload/upload_domain.h
// for uploads(), say), so it compiles against those and not all of them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "lib/http/server.h"
#include "server/base/config.h"
#include "server/base/db.h"
#include "server/storage/storage.h"
#include "tests/support/env.h"
#include "tests/support/support.h"

namespace lumbra {

class App;
class Accounts;
class AdminAuth;
class Chat;
class Cleanup;
class Downloads;
class Mail;
class Queues;
class Sharing;
class Sites;
class Uploads;
namespace log {
class Logger;
}
namespace http {
class ServeMux;
}

namespace test {

// What the tests reach of a built App: its state and its domains. The
// configuration is read-only: a test that needs other settings gives them
// before the App is built (the environment or a ConfigEdit of TestApp), or
// restarts the TestApp over the same data directory.
class RunningApp {
 public:
  explicit RunningApp(App& app) : app_(&app) {}

  const Config& config() const;
  const std::shared_ptr<DB>& db() const;
  const std::shared_ptr<StorageManager>& stores() const;
  log::Logger& log();
  // The router; routes added before serving join the domains' own.
  http::ServeMux& mux();
  // The public URL the App gives for a request.
  std::string publicURL(const http::Request& r) const;

  Accounts& accounts();
  AdminAuth& adminAuth();
  Chat& chat();
  Cleanup& cleanup();
  Downloads& downloads();
  Mail& mail();
  Queues& queues();
  Sharing& sharing();
  Sites& sites();
  Uploads& uploads();

 private:
  App* app_;
};

// Names a data directory that a TestApp uses instead of a fresh one (a
// restart: a new App over what an earlier one left). The caller owns the
// directory and keeps it for as long as the apps live.
struct ExistingDataDir {
  explicit ExistingDataDir(std::string p) : path(std::move(p)) {}
  std::string path;
};

// Runs on the configuration read from the environment, before the App is
// built from it: for values the environment does not give (0 for a limit
// whose variable takes only positive numbers, say).
using ConfigEdit = std::function<void(Config&)>;

class TestApp {
 public:
  // env: extra variables set before the configuration is read.
  // beforeServe: runs after the App is built and before serving (to add
  // routes of a test, say).
  // dataDir: serve over this existing directory instead of a fresh one;
  // the caller owns it, so a later TestApp over it sees this one's data
  // (a restart).
  // edit: changes the configuration before the App is built.
  explicit TestApp(std::map<std::string, std::string> env = {}, std::function<void(RunningApp&)> beforeServe = {},
                   std::string dataDir = {}, ConfigEdit edit = {});
  // The same over an existing data directory.
  explicit TestApp(const ExistingDataDir& dataDir, std::map<std::string, std::string> env = {},
                   std::function<void(RunningApp&)> beforeServe = {}, ConfigEdit edit = {});
  ~TestApp();

  RunningApp& app() { return *view_; }
  // The App itself, for the App's own tests (which include server/app.h).
  App& whole() { return *app_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  uint16_t port() const { return port_; }
  const std::string& dataDir() const { return dataDir_; }

 private:
  void start(std::map<std::string, std::string> env, std::function<void(RunningApp&)> beforeServe, ConfigEdit edit);

  ServerEnv env_;
  TempDir dir_;
  std::string dataDir_;
  std::shared_ptr<App> app_;
  std::unique_ptr<RunningApp> view_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  uint16_t port_ = 0;
};

}  // namespace test
}  // namespace lumbra
