/*
 * Assembles the server's domains into one App and takes every HTTP request first. The constructor
 * joins the domains through Needs, small callbacks that lead back into this object, so that none
 * of them holds another directly; the route table's gate is AdminAuth's requireAdmin. routes()
 * must run once before serving, because it fills the mux and then derives from its patterns the
 * method table that ServeHTTP consults. ServeHTTP sets the common headers, answers OPTIONS itself,
 * turns away API requests with an unknown path or method, rewrites site hosts to /sites/ paths and
 * leaves the rest to the mux. The index, health and home handlers are here too.
 */
#include "server/app.h"

#include <stdexcept>

#include "lib/core/ascii.h"
#include "lib/html/template.h"
#include "server/base/assets.h"
#include "server/base/helpers.h"
#include "server/base/jsonapi.h"
#include "server/base/public_url.h"
#include "server/docs/docs.h"
#include "server/mail/mail_config.h"
#include "server/storage/storage.h"
#include "server/upload/upload_config.h"

namespace lumbra {

// The callbacks capture this and touch a member only when called, so they may name domains that
// are constructed later, and two domains may need each other, as uploads_ and downloads_ do. A
// plain reference such as *db_, *stores_ or *mailer_ is different: it is dereferenced during
// construction, so its pointer must already be set. Members are constructed in the order the class
// declares them, not in the order of this list. No domain may call a Needs callback from its own
// constructor if the callback leads to a later member.
App::App(std::shared_ptr<DB> d, std::shared_ptr<StorageManager> s, Config c)
    : cfg_(std::move(c)),
      db_(std::move(d)),
      stores_(std::move(s)),
      log_(log::processLogger()),
      mailer_(std::make_unique<dynamicAdminMailer>(cfg_)),
      chat_(cfg_, db_, log_,
            Chat::Needs{
                .useKey = [this](http::Request& r) { return accounts_.useKey(r); },
                .queueOwner = [this](const std::string& key) -> Result<std::optional<std::string>> {
                  // Three outcomes are kept apart: a failed lookup is passed on as the error, a
                  // key that belongs to no queue gives an empty optional inside a success, and a
                  // queue's key gives its owner. Merging the first two would make a database
                  // failure look like an unknown key.
                  auto access = queues_.queueCredential(key);
                  if (!access) return fail(access.error());
                  if (!*access) return std::optional<std::string>();
                  return std::optional<std::string>((*access)->Q.Owner);
                },
                .centreCaller = [this](http::Request& r) { return instances_.relayIdentity(r); },
            }),
      mail_(cfg_, *db_, *mailer_, log_,
            Mail::Needs{
                .relayIdentity = [this](http::Request& r) { return instances_.relayIdentity(r); },
                .useKey = [this](http::Request& r) { return accounts_.useKey(r); },
                .fileQueueAccess = [this](http::ResponseWriter& w, http::Request& r,
                                          const std::string& queueID) { return queues_.fileQueueAccess(w, r, queueID); },
                .authorizeQueueUpload = [this](http::ResponseWriter& w, http::Request& r,
                                               const fileRecord& f) {
                  // Mail's callback has no readOnly parameter, so its checks run with false;
                  // Uploads has the parameter in its callback and passes its own value through.
                  return queues_.authorizeQueueUpload(w, r, false, f);
                },
                .authorizeQueueDownload = [this](http::ResponseWriter& w, http::Request& r,
                                                 const fileRecord& f) {
                  return queues_.authorizeQueueDownload(w, r, f);
                },
                .authorizeFile = [this](http::ResponseWriter& w, http::Request& r,
                                        const fileRecord& f) { return downloads_.authorizeFile(w, r, f); },
            }),
      downloads_(cfg_, *db_, *stores_, log_,
                 Downloads::Needs{
                     .liveState = [this](const http::Context&,
                                         const std::string& id) { return uploads_.liveState(id); },
                     .serveLivePending = [this](http::ResponseWriter& w, http::Request& r,
                                                const fileRecord& f) { uploads_.serveLivePending(w, r, f); },
                     .fileSharePage = [this](http::ResponseWriter& w,
                                             http::Request& r) { sharing_.fileSharePage(w, r); },
                     .shareEvent = [this](const http::Context& ctx, const std::string& id,
                                          const std::string& event) { sharing_.shareEvent(ctx, id, event); },
                     .receiptToken = [this](const fileRecord& f) { return sharing_.receiptToken(f); },
                     .authorizeQueueDownload = [this](http::ResponseWriter& w, http::Request& r,
                                                      const fileRecord& f) {
                       return queues_.authorizeQueueDownload(w, r, f);
                     },
                     .downloadActor = [this](http::Request& r) { return sharing_.downloadActor(r); },
                     .releaseConsumed = [this](const std::string& id) { uploads_.releaseConsumed(id); },
                 }),
      sites_(cfg_, *db_, *stores_, log_,
             Sites::Needs{
                 .useKey = [this](http::Request& r) { return accounts_.useKey(r); },
                 .sharingExpiry = [this](const std::string& keyID, const std::string& requested) {
                   return sharing_.sharingExpiry(keyID, requested);
                 },
                 .siteTotalLimit = [this](const std::string& keyID) { return uploads_.siteTotalLimit(keyID); },
                 .uploadDeadline = [this](const fileRecord& f) { return uploads_.uploadDeadline(f); },
                 .authorizeFile = [this](http::ResponseWriter& w, http::Request& r,
                                         const fileRecord& f) { return downloads_.authorizeFile(w, r, f); },
                 .serveBlob = [this](http::ResponseWriter& w, http::Request& r,
                                     const fileRecord& f) { downloads_.serveBlob(w, r, false, f); },
                 .notifyShareReady = [this](const http::Context& ctx,
                                            const std::string& id) { sharing_.notifyShareReady(ctx, id); },
                 .pendingSharePage = [this](http::ResponseWriter& w, http::Request& r, const std::string& name,
                                            int64_t bytes,
                                            int64_t count) { sharing_.pendingSharePage(w, r, name, bytes, count); },
                 .siteReceipt = [this](const http::Context& ctx,
                                       const std::string& siteID) { return sharing_.siteReceipt(ctx, siteID); },
                 .storeClientThumbnail = [this](const http::Context& ctx, const std::string& id, int64_t bytes,
                                                const std::function<Result<void>()>& write) {
                   return uploads_.storeClientThumbnail(ctx, id, bytes, write);
                 },
             }),
      queues_(cfg_, *db_, Queues::Needs{.useKey = [this](http::Request& r) { return accounts_.useKey(r); }}),
      uploads_(cfg_, *db_, *stores_, log_,
               Uploads::Needs{
                   .useKey = [this](http::Request& r) { return accounts_.useKey(r); },
                   .uploadQueue = [this](http::ResponseWriter& w, http::Request& r,
                                         const std::string& ref) { return queues_.uploadQueue(w, r, ref); },
                   .reserveQueue = [this](http::ResponseWriter& w, http::Request& r, const queueAccess* access,
                                          const std::string& fileID,
                                          int64_t size) { return queues_.reserveQueue(w, r, access, fileID, size); },
                   .authorizeQueueUpload = [this](http::ResponseWriter& w, http::Request& r, bool readOnly,
                                                  const fileRecord& f) {
                     return queues_.authorizeQueueUpload(w, r, readOnly, f);
                   },
                   .queueCredential = [this](const std::string& key) { return queues_.queueCredential(key); },
                   .sharingPolicy = [this] { return sharing_.sharingPolicy(); },
                   .notifyShareReady = [this](const http::Context& ctx,
                                              const std::string& id) { sharing_.notifyShareReady(ctx, id); },
                   .downloadActor = [this](http::Request& r) { return sharing_.downloadActor(r); },
                   .authorizeFile = [this](http::ResponseWriter& w, http::Request& r,
                                           const fileRecord& f) { return downloads_.authorizeFile(w, r, f); },
                   .recordDownloadTraffic =
                       [this](const http::Context& ctx, const fileRecord& f, std::string_view mode, int64_t bytes,
                              bool estimated, std::string_view status, std::string_view identity) {
                         downloads_.recordDownloadTraffic(ctx, f, mode, bytes, estimated, status, identity);
                       },
                   .notificationsReady = [this] { return mailer_->NotificationReady(); },
                   .mailRelayReady = [this] { return mailer_->RelayReady(); },
                   .chatModelReady = [this] { return chat_.modelReady(); },
               }),
      instances_(*db_, *mailer_, log_,
                 Instances::Needs{
                     .account = [this](http::ResponseWriter& w, http::Request& r) -> std::optional<std::string> {
                       // No identity becomes an empty optional, and of a found one only the
                       // account's ID is handed on. The writer goes along because identity() takes
                       // it.
                       auto who = accounts_.identity(w, r);
                       if (!who) return std::nullopt;
                       return who->AccountID;
                     },
                     .useKey = [this](http::Request& r) { return accounts_.useKey(r); },
                 }),
      sharing_(cfg_, *db_, log_,
               Sharing::Needs{
                   .useKey = [this](http::Request& r) { return accounts_.useKey(r); },
                   .authorizeFile = [this](http::ResponseWriter& w, http::Request& r,
                                           const fileRecord& f) { return downloads_.authorizeFile(w, r, f); },
                   .liveState = [this](const http::Context&,
                                       const std::string& id) { return uploads_.liveState(id); },
                   .notificationsReady = [this] { return mailer_->NotificationReady(); },
               }),
      cleanup_(*db_, log_,
               Cleanup::Needs{
                   .holdFile = [this](const http::Context& ctx,
                                      const std::string& id) { return uploads_.holdUpload(ctx, id, true); },
                   .releaseUpload = [this](const http::Context& ctx,
                                           const fileRecord& f) { return uploads_.releaseUploadResources(ctx, f); },
                   .releaseBurnt = [this](const http::Context& ctx,
                                          const fileRecord& f) { return uploads_.releaseBurntAgain(ctx, f); },
                   .uploadDeadline = [this](const fileRecord& f) { return uploads_.uploadDeadline(f); },
                   .cleanupLiveParts = [this](const http::Context& ctx,
                                              timeutil::Instant now) { return uploads_.cleanupLiveParts(ctx, now); },
                   .removeLeftovers = [this](std::chrono::nanoseconds minAge,
                                             timeutil::Instant now) { return uploads_.removeLeftovers(minAge, now); },
               }),
      adminConsole_(cfg_, *db_, *stores_, log_, adminAuth_,
                    AdminConsole::Needs{
                        .holdFile = [this](const http::Context& ctx,
                                           const std::string& id) { return uploads_.holdUpload(ctx, id, true); },
                        .releaseUpload = [this](const http::Context& ctx,
                                                const fileRecord& f) { return uploads_.releaseUploadResources(ctx, f); },
                        .siteURL = [this](const http::Request& r, const std::string& siteID,
                                          const std::string& entryPath) {
                          // Only the link to the site itself is needed here; the other results of
                          // siteLinks are dropped.
                          return sites_.siteLinks(r, siteID, entryPath).SiteURL;
                        },
                        .cleanupExpired = [this](const http::Context& ctx) { return cleanup_.cleanupExpired(ctx); },
                        .trafficReport = [this](http::ResponseWriter& w,
                                                http::Request& r) { downloads_.adminTraffic(w, r); },
                    }),
      routeTable_(mux_, [this](http::ResponseWriter& w, http::Request& r) { return adminAuth_.requireAdmin(w, r); }) {}

// Members are destroyed in the reverse of their declared order, so whatever the domains hold by
// reference, such as *mailer_, must be declared before them to outlive them.
App::~App() = default;

// Gives back an App that is ready to serve: constructed, then given its routes. The App is built
// in place on the heap and must stay at that address, because the callbacks made in its
// constructor hold its this pointer; a moved or copied App would leave them pointing at the old
// object.
std::unique_ptr<App> newAppWithStores(std::shared_ptr<DB> db, std::shared_ptr<StorageManager> stores, Config cfg) {
  auto app = std::make_unique<App>(std::move(db), std::move(stores), std::move(cfg));
  app->routes();
  return app;
}

// Every domain registers its own routes. The router picks the most
// specific pattern whatever the order, so the order here is only for the
// reader.
void App::routes() {
  // Registration only fills the mux; ServeHTTP cannot judge an API path until the method table is
  // built at the end.
  frontRoutes();
  docs_.routes(routeTable_);
  releases_.routes(routeTable_);
  instances_.routes(routeTable_);
  accounts_.routes(routeTable_);
  chat_.routes(routeTable_);
  queues_.routes(routeTable_);
  uploads_.routes(routeTable_);
  downloads_.routes(routeTable_);
  sites_.routes(routeTable_);
  mail_.routes(routeTable_);
  sharing_.routes(routeTable_);
  adminAuth_.routes(routeTable_);
  adminConsole_.routes(routeTable_);
  // This comes after the last registration, because the table is made from the patterns the mux
  // holds at this moment. A route under /api (but not /api/admin/) added later would be in the mux
  // and still be judged by the old table.
  apiMethods_ = ApiMethods(mux_.patterns(), apiFamilies());
}

// The paths the front knows by their beginning alone: every longer path
// under such a prefix accepts the methods of the routes below it, and
// one segment below "/api/account/api-keys/" (an empty one too) those of
// its routes.
ApiMethods::Families App::apiFamilies() {
  return {.prefixes = {"/api/files/", "/api/upload/thumbnail/", "/api/sites/", "/api/upload/session/",
                       "/api/upload/data/", "/api/upload/direct/", "/api/upload/status/", "/api/download/live/"},
          .oneSegment = {"/api/account/api-keys/"}};
}

// Registers the handlers that belong to no domain: the API index under both spellings, the health
// check and the home page.
void App::frontRoutes() {
  routeTable_.handle("GET /api", *this, &App::apiIndex);
  // Exactly "/api/" is the index too; nothing below it is.
  routeTable_.handle("GET /api/{$}", *this, &App::apiIndex);
  routeTable_.handle("GET /healthz", *this, &App::health);
  // A pattern ending in a slash matches everything below it, so this one also receives each GET
  // that no closer route claims; home() tells the two cases apart by the path.
  routeTable_.handle("GET /", *this, &App::home);
}

// ---- the front ----

namespace {

// substr cuts at the end of s, so a string shorter than the prefix compares unequal instead of
// being read past its end: "/ap" against "/api" compares "/ap" with "/api" and is false.
bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A browser hides response headers from a script of another origin, apart from a few basic ones,
// unless they are named here. A new header that browser clients must read has to be added to this
// list.
const char* kExposeHeaders =
    "ETag, Repr-Digest, Lumbra-Client-Encryption, Lumbra-Download-Mode, Lumbra-Direct-URL, Lumbra-Storage-Origin, "
    "X-Request-ID, Retry-After, Upload-Offset, Upload-Length, Upload-Complete, Upload-Expires, Upload-Limit, "
    "Upload-Checksum";
// The request headers a cross-origin script may send, as told to the browser's preflight.
// Authorization has to be named, since a "*" in this header does not cover it. A header missing
// here makes the browser withhold the real request.
const char* kAllowHeaders =
    "Idempotency-Key, Content-Type, Range, X-Download-Password, Queue-Receipt, X-API-Key, Authorization, "
    "X-Request-ID, Upload-Token, Upload-Offset, Upload-Length, Upload-Complete, Upload-Checksum";
// One list for all paths, whatever a path supports; the real request is still held to the methods
// of its own route.
const char* kAllowMethods = "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS";

}  // namespace

// HTTP requires the Allow header on a 405, and it must be set before protocolError writes the
// response. The same list goes into the body for clients that read only the JSON. methods is the
// text that the method table's lookup gave for the path.
void App::methodNotAllowed(http::ResponseWriter& w, http::Request& r, const std::string& methods) {
  w.header().set("Allow", methods);
  protocolError(w, 405, "METHOD_NOT_ALLOWED", "Method not allowed", false, 0,
                "Use the method named by the allow field.", "change_method",
                json::Value{{"allow", methods}, {"docs", publicURL(r) + "/SKILL.md#errors"}});
}

// The order of the steps matters. The common headers come first, so that every early return
// carries them; OPTIONS comes before the method check, which would otherwise judge it like any
// other method; the site host rewrite comes last before routing, because it changes the path the
// mux sees.
void App::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // A caller's own ID is kept, which lets it match its request to the answer. The value is echoed
  // into a response header, so one that fails validRequestID, an absent one included, is replaced
  // by a new ID.
  std::string requestID(trimSpace(r.header.get("X-Request-ID")));
  if (!validRequestID(requestID)) requestID = newRequestID();
  w.header().set("X-Request-ID", requestID);
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Referrer-Policy", "strict-origin-when-cross-origin");

  // The prefix has no closing slash so that "/api" itself counts; a path such as "/apix" therefore
  // counts as well.
  const bool apiPath = hasPrefix(r.path, "/api");
  if (apiPath) {
    // Any origin may read the answers, but browsers refuse a "*" answer to a script that sends
    // cookies along. Cross-origin callers therefore have to identify themselves by a header such
    // as X-API-Key.
    w.header().set("Access-Control-Allow-Origin", "*");
    w.header().set("Access-Control-Expose-Headers", kExposeHeaders);
  }

  // Answered here for every path and host, without any credentials: a browser's preflight carries
  // none, and it must succeed before the real request is sent. No handler sees an OPTIONS request.
  if (r.method == "OPTIONS") {
    // Set again because a path outside /api has not been given it above.
    w.header().set("Access-Control-Allow-Origin", "*");
    w.header().set("Access-Control-Allow-Headers", kAllowHeaders);
    w.header().set("Access-Control-Allow-Methods", kAllowMethods);
    // Upload clients can learn the limits from an OPTIONS request before sending any data: the
    // largest file, the largest single append and the lifetime of a session.
    if (hasPrefix(r.path, "/api/upload/")) {
      // The header counts in whole seconds and the cast drops any fraction, so a lifetime of one
      // hour is sent as max-age=3600.
      int64_t maxAge = std::chrono::duration_cast<std::chrono::seconds>(uploads_.sessionTTL()).count();
      w.header().set("Upload-Limit", "max-size=" + std::to_string(cfg_.MaxUploadSize) +
                                         ", max-append-size=" + std::to_string(uploads_.appendLimit()) +
                                         ", max-age=" + std::to_string(maxAge));
    }
    w.writeHeader(204);
    return;
  }

  // Paths under /api/admin/ skip the method table and go to the mux as they are, so an unknown
  // path or method there gets the mux's answer, not the JSON errors below.
  if (apiPath && !hasPrefix(r.path, "/api/admin/")) {
    // The path is judged before the method: an unknown path is a 404 whatever the method, and a
    // 405 is given only where some other method would work.
    auto [methods, found] = apiMethods_.lookup(r.path);
    if (!found) {
      apiFallback(w, r);
      return;
    }
    // The separators at both ends make the search match whole names only. With methods "GET, HEAD"
    // the list is ", GET, HEAD, ": HEAD is looked up as ", HEAD, " and found, while a method "HEA"
    // is not, though it is part of the text.
    std::string list = ", " + methods + ", ";
    if (list.find(", " + r.method + ", ") == std::string::npos) {
      methodNotAllowed(w, r, methods);
      return;
    }
  }

  // A site is also served at a host of its own under the site domain. Such a request is turned
  // into the matching /sites/ path; with no site domain configured the step is skipped.
  if (!cfg_.SiteDomain.empty()) {
    std::string_view host = r.host;
    // Drops the port. Without a colon find gives npos, and substr then keeps the whole host.
    host = host.substr(0, host.find(':'));
    std::string_view domain = cfg_.SiteDomain;
    // The domain may be configured with or without a leading dot: "site.test" and ".site.test"
    // both give the suffix ".site.test".
    if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
    std::string suffix(1, '.');
    suffix += domain;
    // The size test must come first: it keeps the subtraction, which is unsigned, from wrapping on
    // a short host, and being strict it leaves a label of at least one character. The dot in the
    // suffix keeps "notsite.test" from matching "site.test".
    if (host.size() > suffix.size() && host.substr(host.size() - suffix.size()) == suffix) {
      std::string_view label = host.substr(0, host.size() - suffix.size());
      // Any other label under the domain falls through and is routed like the main host.
      if (hasPrefix(label, "st-")) {
        // The rewrite is made on a copy, so the caller's request keeps the path that was asked
        // for.
        http::Request copy = r;
        std::string_view rest = r.path;
        // One leading slash is removed because the new path supplies its own.
        if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
        // The raw path is the form before decoding and may be empty; the decoded rest, already
        // without its slash, then stands in for it.
        std::string_view rawRest = r.rawPath.empty() ? rest : std::string_view(r.rawPath);
        // Only a raw path of the request's own still has its slash. Without the first test, the
        // path "//a" would lose a second slash, and for "/" front() would be called on an empty
        // view.
        if (!r.rawPath.empty() && rawRest.front() == '/') rawRest.remove_prefix(1);
        // Host names cannot hold an underscore, so the ID's "st_" is written "st-" in the host.
        // For "st-abc.site.test:8080" the label is "st-abc" and the site "st_abc"; the path
        // "/img/a.png" becomes "/sites/st_abc/img/a.png".
        std::string site = "st_" + std::string(label.substr(3));
        copy.path = "/sites/" + site + "/" + std::string(rest);
        // Both forms are rewritten together, so that a handler reading either one sees the same
        // site and file.
        copy.rawPath = "/sites/" + site + "/" + std::string(rawRest);
        mux_.serveHTTP(w, copy);
        return;
      }
    }
  }

  mux_.serveHTTP(w, r);
}

// ---- foundation handlers ----

void App::health(http::ResponseWriter& w, http::Request&) {
  // The text cannot change while the process runs, so it is built once, on the first request; the
  // language makes that initialisation happen once even under concurrent requests. Neither
  // database nor stores are asked, so a 200 says only that the process is answering.
  static const std::string body = json::dump(json::Value{{"ok", true}, {"version", programVersion}}) + "\n";
  jsonTextResponse(w, 200, body);
}

// Describes the protocol to a client that knows only the server's address. The flows and endpoints
// are written by hand, not taken from the mux, so a change to those routes has to be repeated
// here.
void App::apiIndex(http::ResponseWriter& w, http::Request& r) {
  // Read anew for each request, since the administrator can replace the storage profiles while the
  // server runs.
  json::Value storage = {{"default", stores_->DefaultID()}, {"profiles", stores_->PublicInfo()}};
  json::Value body = {
      {"name", "Lumbra Core"},
      {"protocolVersion", "2"},
      {"compatible", true},
      {"server", publicURL(r)},
      {"auth", {{"optional", true}, {"header", "X-API-Key"}}},
      {"storage", storage},
      {"uploadModes", {"quick", "single", "multipart", "sequential"}},
      {"recommendedFlows",
       {{"smallFile", {"GET /api/upload/config", "POST /api/upload/quick"}},
        {"largeFile", {"POST /api/upload/prepare", "PUT uploadUrl", "POST /api/upload/complete"}},
        {"sequential",
         {"POST /api/upload/prepare with mode=sequential", "HEAD uploadUrl", "PATCH uploadUrl with Upload-Offset",
          "POST /api/upload/complete or Upload-Complete: ?1"}},
        {"staticSite", {"POST /api/site/prepare", "upload each file", "POST /api/site/complete"}}}},
      {"retrySafety", {{"putUpload", true}, {"completeUpload", true}, {"completeSite", true}, {"quickUpload", false}}},
      {"errorProtocol", errorProtocolInfo()},
      {"endpoints",
       {"GET /api/upload/config", "GET /api/upload/docs", "POST /api/upload/quick", "POST /api/upload/prepare",
        "PUT <uploadUrl>", "POST /api/upload/complete", "GET /api/upload/status/{id}",
        "HEAD /api/upload/session/{id}", "PATCH /api/upload/session/{id}", "DELETE /api/upload/session/{id}",
        "POST /api/site/prepare", "POST /api/site/complete"}},
  };
  jsonResponse(w, 200, body);
}

// Gives API clients a JSON error with a hint, where home() would answer an unknown path in plain
// text. ServeHTTP calls it when the method table does not know the path.
void App::apiFallback(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET" && (r.path == "/api" || r.path == "/api/")) {
    apiIndex(w, r);
    return;
  }
  protocolError(w, 404, "NOT_FOUND", "API endpoint not found", false, 0, "Use GET /api to list supported endpoints.",
                "check_endpoint", json::Value{{"docs", publicURL(r) + "/SKILL.md#errors"}});
}

void App::home(http::ResponseWriter& w, http::Request& r) {
  // Anything but "/" is here only because no other route matched.
  if (r.path != "/") {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.header().set("X-Content-Type-Options", "nosniff");
    w.writeHeader(404);
    (void)w.write("404 page not found\n");
    return;
  }
  // Looked up once and kept as a view; each request works on its own copy, since the replacement
  // below alters the text. If the asset is not found, the page is empty.
  static const std::string_view page = assets::find("pages/home.html").value_or("");
  std::string out(page);
  const std::string placeholder = "__LUMBRA_SERVER__";
  // The address is worked out for each request and placed into HTML, so it is escaped before it is
  // inserted.
  const std::string server = html::escapeText(publicURL(r), html::numericStyle);
  // The search goes on behind the inserted text: an address of 20 characters put in at 100 resumes
  // at 120. The loop thus ends even if the address itself contained the placeholder.
  for (size_t i = out.find(placeholder); i != std::string::npos; i = out.find(placeholder, i + server.size())) {
    out.replace(i, placeholder.size(), server);
  }
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(200);
  (void)w.write(out);
}

// ---- caller and public address ----

std::string App::publicURL(const http::Request& r) const { return lumbra::publicURL(cfg_, r); }

}  // namespace lumbra
