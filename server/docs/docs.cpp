/*
 * Answers GET requests for documentation pages, scripts and client archives from assets carried in
 * the process. The route table leads to a handler, which looks its text up by asset name, fills in
 * placeholders where that kind of text has them, and sends the whole body with status 200 and its
 * exact length. HTML pages pass through page(), which escapes the public URL first, while plain
 * texts take it raw through writeClientTemplate. Archives work differently: one table drives both
 * their routes and their lookup, and each handler is a closure made at registration with its bytes
 * already found.
 */
#include "server/docs/docs.h"

#include <stdexcept>

#include "lib/html/template.h"
#include "lib/http/mux.h"
#include "server/base/assets.h"
#include "server/base/helpers.h"
#include "server/base/public_url.h"
#include "server/version.h"

namespace lumbra {

// One pass from left to right. The search resumes behind each match in the source text, so a
// placeholder that occurs inside value is not expanded again. With "a__X__b", "__X__" and "V", the
// match at 1 appends "a" and "V", start becomes 6, and the tail "b" gives "aVb". The placeholder
// must not be empty, since start would then never advance.
std::string replaceAll(std::string_view text, std::string_view placeholder, std::string_view value) {
  std::string out;
  // Only a first estimate: the string still grows when value is longer than the placeholder.
  out.reserve(text.size());
  size_t start = 0;
  for (size_t i = text.find(placeholder); i != std::string_view::npos; i = text.find(placeholder, start)) {
    out.append(text.substr(start, i - start));
    out.append(value);
    start = i + placeholder.size();
  }
  // Without a match start is still 0 and this copies the whole text; after a match at the very end
  // it appends nothing.
  out.append(text.substr(start));
  return out;
}

// The order is that of registration, not of versions: 2.17.0 stands before 2.16.7. Each row needs
// an asset under downloads/ with the name clientWheelName gives it, or registration throws.
std::span<const clientWheel> clientWheels() {
  using enum wheelVariant;
  // Static, because the returned span and the entry pointer in downloadClientWheel refer to it
  // after the call.
  static const clientWheel table[] = {
      {"2.0.0", "downloadClientWheel", A},       {"2.1.0", "downloadClientWheelV21", A},
      {"2.1.1", "downloadClientWheelV211", A},   {"2.1.2", "downloadClientWheelV212", A},
      {"2.1.3", "downloadClientWheelV213", A},   {"2.1.4", "downloadClientWheelV214", A},
      {"2.2.0", "downloadClientWheelV220", A},   {"2.2.1", "downloadClientWheelV221", A},
      {"2.3.0", "downloadClientWheelV230", A},   {"2.4.0", "downloadClientWheelV240", A},
      {"2.5.0", "downloadClientWheelV250", A},   {"2.6.0", "downloadClientWheelV260", A},
      {"2.7.0", "downloadClientWheelV270", A},   {"2.7.1", "downloadClientWheelV271", A},
      {"2.8.0", "downloadClientWheelV280", A},   {"2.8.1", "downloadClientWheelV281", A},
      {"2.8.2", "downloadClientWheelV282", A},   {"2.9.0", "downloadClientWheelV290", A},
      {"2.9.1", "downloadClientWheelV291", A},   {"2.10.0", "downloadClientWheelV2100", A},
      {"2.11.0", "downloadClientWheelV2110", A}, {"2.12.0", "downloadClientWheelV2120", A},
      {"2.12.1", "downloadClientWheelV2121", A}, {"2.12.2", "downloadClientWheelV2122", A},
      {"2.13.0", "downloadClientWheelV2130", A}, {"2.13.1", "downloadClientWheelV2131", A},
      {"2.13.2", "downloadClientWheelV2132", A}, {"2.14.0", "downloadClientWheelV2140", A},
      {"2.15.0", "downloadClientWheelV2150", A}, {"2.15.1", "downloadClientWheelV2151", A},
      {"2.15.2", "downloadClientWheelV2152", A}, {"2.15.3", "downloadClientWheelV2153", B},
      {"2.15.4", "downloadClientWheelV2154", B}, {"2.16.1", "downloadClientWheelV2161", B},
      {"2.16.2", "downloadClientWheelV2162", B}, {"2.16.3", "downloadClientWheelV2163", B},
      {"2.16.5", "downloadClientWheelV2165", C}, {"2.16.8", "downloadClientWheelV2168", C},
      {"2.17.0", "downloadClientWheelV2170", C}, {"2.16.7", "downloadClientWheelV2167", C},
      {"2.16.4", "downloadClientWheelV2164", B}, {"2.16.0", "downloadClientWheelV2160", B},
      {"2.15.5", "downloadClientWheelV2155", B},
  };
  return table;
}

// The route path, the asset key and the offered file name all come from here, so they cannot drift
// apart. A change here also requires the assets to be renamed.
std::string clientWheelName(std::string_view version) {
  return "lumbra-" + std::string(version) + "-py3-none-any.whl";
}

namespace {

// Returns a view of the asset, not a copy. Page and script handlers call this on each request, so
// a missing text throws there and not at start-up.
std::string_view text(std::string_view name) {
  auto bytes = assets::find(name);
  if (!bytes) throw std::logic_error("missing carried text " + std::string(name));
  return *bytes;
}

// The headers have to be set before writeHeader sends them. The length is that of the bytes after
// any replacement, so callers pass the finished text. A failed write is dropped because the status
// has already gone out.
void writeBytes(http::ResponseWriter& w, std::string_view contentType, std::string_view bytes) {
  w.header().set("Content-Type", contentType);
  w.header().set("Content-Length", std::to_string(bytes.size()));
  w.writeHeader(200);
  (void)w.write(bytes);
}

void writePlain(http::ResponseWriter& w, std::string_view bytes) {
  writeBytes(w, "text/plain; charset=utf-8", bytes);
}

constexpr std::string_view kHTML = "text/html; charset=utf-8";
constexpr std::string_view kMarkdown = "text/markdown; charset=utf-8";

}  // namespace

void Docs::writeClientTemplate(http::ResponseWriter& w, http::Request& r, std::string_view stored) {
  writePlain(w, replaceAll(stored, serverPlaceholder, publicURL(cfg_, r)));
}

// ---- HTML pages ----

void Docs::consumerHelp(http::ResponseWriter& w, http::Request&) { writeBytes(w, kHTML, text("docs/help.html")); }

// Only the inserted URL is escaped; the carried text is markup already and must stay as it is.
std::string Docs::page(http::Request& r, std::string_view name) const {
  const std::string server = html::escapeText(publicURL(cfg_, r), html::numericStyle);
  return replaceAll(text(name), serverPlaceholder, server);
}

void Docs::developersPage(http::ResponseWriter& w, http::Request& r) {
  writeBytes(w, kHTML, page(r, "docs/developers.html"));
}

void Docs::selfHostedPage(http::ResponseWriter& w, http::Request& r) {
  // The version goes in as it stands, without the escaping that page() gives the URL.
  writeBytes(w, kHTML, replaceAll(page(r, "docs/self-hosted.html"), versionPlaceholder, programVersion));
}

// The script is inserted after page() has filled in the URL, so a server placeholder inside the
// script itself would stay unreplaced.
std::string Docs::guide(http::Request& r, std::string_view name) const {
  return replaceAll(page(r, name), guideScriptPlaceholder, text("docs/guide-script.js"));
}

void Docs::commandGuide(http::ResponseWriter& w, http::Request& r) {
  writeBytes(w, kHTML, guide(r, "docs/guide.html"));
}

void Docs::commandGuidePowerShell(http::ResponseWriter& w, http::Request& r) {
  writeBytes(w, kHTML, guide(r, "docs/guide-powershell.html"));
}

void Docs::commandGuideChat(http::ResponseWriter& w, http::Request& r) {
  writeBytes(w, kHTML, guide(r, "docs/guide-chat.html"));
}

// ---- agent texts ----

void Docs::skill(http::ResponseWriter& w, http::Request& r) {
  // Filled in as writeClientTemplate does, but sent as Markdown, which that helper cannot do.
  writeBytes(w, kMarkdown, replaceAll(text("docs/SKILL.md"), serverPlaceholder, publicURL(cfg_, r)));
}

void Docs::skillRedirect(http::ResponseWriter& w, http::Request& r) { http::redirect(w, r, "/SKILL.md", 302); }

void Docs::robots(http::ResponseWriter& w, http::Request&) { writePlain(w, text("docs/robots.txt")); }

void Docs::llms(http::ResponseWriter& w, http::Request& r) { writeClientTemplate(w, r, text("docs/llms.txt")); }

void Docs::cliQuickstart(http::ResponseWriter& w, http::Request& r) { writeClientTemplate(w, r, text("docs/cli.txt")); }

// ---- install and update scripts ----

void Docs::installShell(http::ResponseWriter& w, http::Request& r) {
  writeClientTemplate(w, r, text("scripts/install.sh"));
}

void Docs::installPowerShell(http::ResponseWriter& w, http::Request& r) {
  writeClientTemplate(w, r, text("scripts/install.ps1"));
}

// Sent unchanged, with no public URL filled in. Its own headers are set first, since writePlain
// ends the header phase.
void Docs::managedClientInstallScript(http::ResponseWriter& w, http::Request&) {
  w.header().set("Content-Disposition", "attachment; filename=\"update-client.ps1\"");
  w.header().set("Cache-Control", "no-store");
  writePlain(w, text("scripts/update-client.ps1"));
}

// ---- protocol documents ----

void Docs::mailRelayDocs(http::ResponseWriter& w, http::Request&) { writeBytes(w, kMarkdown, text("docs/MAIL-SETUP.md")); }

// The protocol documents are sent verbatim, so a placeholder written into one would reach the
// reader as it is.
void Docs::resumableDocs(http::ResponseWriter& w, http::Request&) {
  writeBytes(w, kMarkdown, text("docs/upload-docs.md"));
}

void Docs::cliRecoveryDocs(http::ResponseWriter& w, http::Request&) {
  writeBytes(w, kMarkdown, text("docs/client-docs.md"));
}

void Docs::passwordDocs(http::ResponseWriter& w, http::Request&) {
  writeBytes(w, kMarkdown, text("docs/password-docs.md"));
}

void Docs::queueDocs(http::ResponseWriter& w, http::Request&) { writeBytes(w, kMarkdown, text("docs/queue-docs.md")); }

// ---- client archives ----

http::Handler Docs::downloadClientWheel(std::string_view version) {
  const clientWheel* entry = nullptr;
  for (const clientWheel& c : clientWheels()) {
    // The loop does not stop at a match, so of two rows with the same version the later would win.
    if (c.version == version) entry = &c;
  }
  if (!entry) throw std::logic_error("no carried client archive " + std::string(version));
  const std::string name = clientWheelName(version);
  // Looked up once at registration: a missing archive is a build fault
  // found at start-up, never a request's failure.
  const std::string_view bytes = text("downloads/" + name);
  const wheelVariant variant = entry->variant;
  // The handler outlives this call, so it owns copies of the name and variant; bytes stays a view
  // into the asset.
  return [name, bytes, variant](http::ResponseWriter& w, http::Request&) {
    w.header().set("Content-Type", variant == wheelVariant::C ? "application/octet-stream" : "application/zip");
    w.header().set("Content-Disposition", "attachment; filename=\"" + name + "\"");
    // 31536000 seconds are 365 days. Caches may keep a B or C archive that long without asking
    // again, so changed bytes need a new version and thus a new name.
    if (variant != wheelVariant::A) w.header().set("Cache-Control", "public, max-age=31536000, immutable");
    w.header().set("Content-Length", std::to_string(bytes.size()));
    w.writeHeader(200);
    (void)w.write(bytes);
  };
}

// The member handlers are bound to this object, which cannot be copied, so it has to outlive the
// route table.
void Docs::routes(Routes& routes) {
  routes.handle("GET /api/mail/docs", *this, &Docs::mailRelayDocs);
  routes.handle("GET /api/upload/docs", *this, &Docs::resumableDocs);
  routes.handle("GET /api/upload/client-docs", *this, &Docs::cliRecoveryDocs);
  routes.handle("GET /api/upload/password-docs", *this, &Docs::passwordDocs);
  routes.handle("GET /api/upload/queue-docs", *this, &Docs::queueDocs);
  routes.handle("GET /SKILL.md", *this, &Docs::skill);
  routes.handle("GET /skill", *this, &Docs::skillRedirect);
  routes.handle("GET /skill/", *this, &Docs::skillRedirect);
  routes.handle("GET /.well-known/skill", *this, &Docs::skillRedirect);
  routes.handle("GET /robots.txt", *this, &Docs::robots);
  routes.handle("GET /llms.txt", *this, &Docs::llms);
  routes.handle("GET /cli", *this, &Docs::cliQuickstart);
  routes.handle("GET /guide", *this, &Docs::commandGuide);
  routes.handle("GET /guide/powershell", *this, &Docs::commandGuidePowerShell);
  routes.handle("GET /guide/chat", *this, &Docs::commandGuideChat);
  routes.handle("GET /developers", *this, &Docs::developersPage);
  routes.handle("GET /help", *this, &Docs::consumerHelp);
  routes.handle("GET /developers/", *this, &Docs::developersPage);
  routes.handle("GET /self-hosted", *this, &Docs::selfHostedPage);
  routes.handle("GET /self-hosted/", *this, &Docs::selfHostedPage);
  routes.handle("GET /commands", *this, &Docs::commandGuide);
  // Gives the same quickstart text as /cli; the scripts themselves are at /install.sh and
  // /install.ps1.
  routes.handle("GET /install", *this, &Docs::cliQuickstart);
  routes.handle("GET /install.sh", *this, &Docs::installShell);
  routes.handle("GET /install.ps1", *this, &Docs::installPowerShell);
  for (const clientWheel& c : clientWheels()) {
    // For 2.1.0 this registers "GET /downloads/lumbra-2.1.0-py3-none-any.whl".
    routes.handle("GET /downloads/" + clientWheelName(c.version), downloadClientWheel(c.version));
    // The update script's route hangs on this one row and is registered right after its archive;
    // dropping 2.16.7 from the table would drop /update-client.ps1 too.
    if (c.version == "2.16.7") routes.handle("GET /update-client.ps1", *this, &Docs::managedClientInstallScript);
  }
}

}  // namespace lumbra
