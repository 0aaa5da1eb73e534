// lumbra-server: reads the command line and the configuration, prepares
// the data directory, decides about the console initialisation, opens the
// database, builds the application and serves HTTP until the listener
// fails. Every start-up failure is logged once and ends the process.
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/os.h"
#include "lib/core/timeutil.h"
#include "lib/flags/flags.h"
#include "lib/http/context.h"
#include "lib/http/server.h"
#include "lib/log/log.h"
#include "server/app.h"
#include "server/base/config.h"
#include "server/base/db.h"
#include "server/base/fsutil.h"
#include "server/base/package.h"
#include "server/centre/instance_init.h"
#include "server/download/file_password.h"
#include "server/load_config.h"
#include "server/mail/mail_config.h"
#include "server/platform/console.h"
#include "server/platform/memory.h"
#include "server/platform/terminal.h"
#include "server/schema.h"
#include "server/sharing/file_share.h"
#include "server/sites/site_directory.h"
#include "server/storage/storage.h"

using namespace lumbra;

namespace {

std::string registrationCenter() {
  std::string s = os::getEnv("LUMBRA_REGISTRATION_CENTER");
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  s = b == std::string::npos ? "" : s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
  if (s.empty()) s = defaultRegistrationCenter;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  platform::setUpConsole();
  platform::setUpAllocator();
  initPackage();
  // The page templates, built now so that a fault shows at start.
  initFilePasswordTemplate();
  initFileShareTemplates();
  initSiteDirectoryTemplate();
  log::Logger& logger = log::processLogger();

  flags::FlagSet fs("lumbra-server");
  bool* version = fs.boolean("version", "Show the server program version and exit");
  bool* init = fs.boolean("init", "Register this instance using a central email verification code");
  bool* noInit = fs.boolean("no-init", "Start without interactive mail initialization");
  std::vector<std::string> args(argv + 1, argv + argc);
  switch (fs.parse(args)) {
    case flags::FlagSet::Outcome::Help:
      std::cerr << fs.usage();
      return 0;
    case flags::FlagSet::Outcome::Error:
      std::cerr << fs.error() << "\n" << fs.usage();
      return 2;
    case flags::FlagSet::Outcome::Ok:
      break;
  }

  if (*version) {
    std::cout << "lumbra-server " << programVersion << "\n" << std::flush;
    return 0;
  }
  if (*init && *noInit) {
    logger.error("--init and --no-init cannot be used together");
    return 1;
  }

  auto cfg = loadConfig();
  if (!cfg) {
    logger.error("configuration error", {{"error", cfg.error().message()}});
    return 1;
  }

  const std::string dataDir = cfg->DataDir;
  // Synced into their parents: what the server acknowledges later lives
  // below them, and a power cut must not take a folder the uploads'
  // own syncs rely on.
  for (const auto& dir : {dataDir, joinPath(dataDir, "files"), joinPath(dataDir, "tmp")}) {
    if (auto r = mkdirAllSynced(dir, 0700); !r) {
      logger.error("create data directory", {{"error", r.error().message()}});
      return 1;
    }
  }

  bool mailReady = loadMailerForConfig(*cfg)->NotificationReady();
  bool runInit = *init || (!mailReady && platform::stdinIsTerminal() && !*noInit);
  if (runInit) {
    if (auto r = initializeInstance(*cfg, std::cin, std::cout, registrationCenter()); !r) {
      logger.error("instance initialization failed; run --init to retry", {{"error", r.error().message()}});
      return 1;
    }
  } else if (!mailReady) {
    logger.warn("Email is not configured; run lumbra-server --init in a console, or configure your own SMTP server");
  }

  // The default local store keeps its objects in the data directory: an
  // empty database beside them has lost its records.
  auto db = openDB(joinPath(dataDir, "lumbra.db"), joinPath(dataDir, "objects"));
  if (!db) {
    logger.error("open database", {{"error", db.error().message()}});
    return 1;
  }

  auto stores = newStorageManager(*cfg);
  if (!stores) {
    logger.error("initialize storage", {{"error", stores.error().message()}});
    return 1;
  }

  std::shared_ptr<App> app = newAppWithStores(*db, *stores, *cfg);
  // What a killed process left mid-request goes before this one takes any.
  app->cleanup().cleanupAtStart(timeutil::now());

  std::thread([app] { app->cleanup().cleanupLoop(); }).detach();
  // The outbox worker is joined on the way out, so the process never ends
  // in the middle of a send it could still finish.
  http::CancelContext stopNotifications;
  std::thread notifier([app, &stopNotifications] { app->mail().notificationLoop(stopNotifications); });

  // Each connection is a descriptor, idle ones too: the server takes all
  // the system allows (a login shell's soft limit is 1,024), and keeps a
  // part of it for its files (http::ServerOptions::maxConns).
  const size_t softLimit = os::descriptorLimit();
  const size_t openLimit = os::raiseDescriptorLimit();
  if (openLimit != softLimit) {
    logger.info("descriptor limit raised", {{"from", softLimit}, {"to", openLimit}});
  }
  http::Server server([app](http::ResponseWriter& w, http::Request& r) { app->ServeHTTP(w, r); },
                      httpServerOptions(*cfg));
  logger.info("Lumbra Core listening",
              {{"addr", cfg->Addr}, {"base_url", cfg->BaseURL}, {"data_dir", cfg->DataDir}});
  auto served = server.listenAndServe(cfg->Addr);
  logger.error("server stopped", {{"error", served ? std::string("server closed") : served.error().message()}});
  stopNotifications.cancel();
  notifier.join();
  return 1;
}
