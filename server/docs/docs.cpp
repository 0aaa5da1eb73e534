#include "server/docs/docs.h"

#include <stdexcept>

#include "lib/html/template.h"
#include "lib/http/mux.h"
#include "server/app.h"
#include "server/base/assets.h"
#include "server/base/helpers.h"

namespace lumbra {

std::string replaceAll(std::string_view text, std::string_view placeholder, std::string_view value) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  for (size_t i = text.find(placeholder); i != std::string_view::npos; i = text.find(placeholder, start)) {
    out.append(text.substr(start, i - start));
    out.append(value);
    start = i + placeholder.size();
  }
  out.append(text.substr(start));
  return out;
}

std::span<const clientWheel> clientWheels() {
  using enum wheelVariant;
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

std::string clientWheelName(std::string_view version) {
  return "lumbra-" + std::string(version) + "-py3-none-any.whl";
}

namespace {

std::string_view text(std::string_view name) {
  auto bytes = assets::find(name);
  if (!bytes) throw std::logic_error("missing carried text " + std::string(name));
  return *bytes;
}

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

void App::writeClientTemplate(http::ResponseWriter& w, http::Request& r, std::string_view stored) {
  writePlain(w, replaceAll(stored, serverPlaceholder, publicURL(r)));
}

// ---- HTML pages ----

void App::consumerHelp(http::ResponseWriter& w, http::Request&) { writeBytes(w, kHTML, text("docs/help.html")); }

namespace {
std::string page(App& app, http::Request& r, std::string_view name) {
  const std::string server = html::escapeText(app.publicURL(r), html::numericStyle);
  return replaceAll(text(name), serverPlaceholder, server);
}
}  // namespace

void App::developersPage(http::ResponseWriter& w, http::Request& r) {
  writeBytes(w, kHTML, page(*this, r, "docs/developers.html"));
}

void App::selfHostedPage(http::ResponseWriter& w, http::Request& r) {
  writeBytes(w, kHTML, replaceAll(page(*this, r, "docs/self-hosted.html"), versionPlaceholder, programVersion));
}

namespace {
std::string guide(App& app, http::Request& r, std::string_view name) {
  return replaceAll(page(app, r, name), guideScriptPlaceholder, text("docs/guide-script.js"));
}
}  // namespace

void App::commandGuide(http::ResponseWriter& w, http::Request& r) {
  writeBytes(w, kHTML, guide(*this, r, "docs/guide.html"));
}

void App::commandGuidePowerShell(http::ResponseWriter& w, http::Request& r) {
  writeBytes(w, kHTML, guide(*this, r, "docs/guide-powershell.html"));
}

void App::commandGuideChat(http::ResponseWriter& w, http::Request& r) {
  writeBytes(w, kHTML, guide(*this, r, "docs/guide-chat.html"));
}

// ---- agent texts ----

void App::skill(http::ResponseWriter& w, http::Request& r) {
  writeBytes(w, kMarkdown, replaceAll(text("docs/SKILL.md"), serverPlaceholder, publicURL(r)));
}

void App::skillRedirect(http::ResponseWriter& w, http::Request& r) { http::redirect(w, r, "/SKILL.md", 302); }

void App::robots(http::ResponseWriter& w, http::Request&) { writePlain(w, text("docs/robots.txt")); }

void App::llms(http::ResponseWriter& w, http::Request& r) { writeClientTemplate(w, r, text("docs/llms.txt")); }

void App::cliQuickstart(http::ResponseWriter& w, http::Request& r) { writeClientTemplate(w, r, text("docs/cli.txt")); }

// ---- install and update scripts ----

void App::installShell(http::ResponseWriter& w, http::Request& r) {
  writeClientTemplate(w, r, text("scripts/install.sh"));
}

void App::installPowerShell(http::ResponseWriter& w, http::Request& r) {
  writeClientTemplate(w, r, text("scripts/install.ps1"));
}

void App::managedClientInstallScript(http::ResponseWriter& w, http::Request&) {
  w.header().set("Content-Disposition", "attachment; filename=\"update-client.ps1\"");
  w.header().set("Cache-Control", "no-store");
  writePlain(w, text("scripts/update-client.ps1"));
}

// ---- protocol documents ----

void App::mailRelayDocs(http::ResponseWriter& w, http::Request&) { writeBytes(w, kMarkdown, text("docs/MAIL-SETUP.md")); }

void App::resumableDocs(http::ResponseWriter& w, http::Request&) {
  writeBytes(w, kMarkdown, text("docs/upload-docs.md"));
}

void App::cliRecoveryDocs(http::ResponseWriter& w, http::Request&) {
  writeBytes(w, kMarkdown, text("docs/client-docs.md"));
}

void App::passwordDocs(http::ResponseWriter& w, http::Request&) {
  writeBytes(w, kMarkdown, text("docs/password-docs.md"));
}

void App::queueDocs(http::ResponseWriter& w, http::Request&) { writeBytes(w, kMarkdown, text("docs/queue-docs.md")); }

// ---- client archives ----

http::Handler App::downloadClientWheel(std::string_view version) {
  const clientWheel* entry = nullptr;
  for (const clientWheel& c : clientWheels()) {
    if (c.version == version) entry = &c;
  }
  if (!entry) throw std::logic_error("no carried client archive " + std::string(version));
  const std::string name = clientWheelName(version);
  // Looked up once at registration: a missing archive is a build fault
  // found at start-up, never a request's failure.
  const std::string_view bytes = text("downloads/" + name);
  const wheelVariant variant = entry->variant;
  return [name, bytes, variant](http::ResponseWriter& w, http::Request&) {
    w.header().set("Content-Type", variant == wheelVariant::C ? "application/octet-stream" : "application/zip");
    w.header().set("Content-Disposition", "attachment; filename=\"" + name + "\"");
    if (variant != wheelVariant::A) w.header().set("Cache-Control", "public, max-age=31536000, immutable");
    w.header().set("Content-Length", std::to_string(bytes.size()));
    w.writeHeader(200);
    (void)w.write(bytes);
  };
}

// The documents, guides, install scripts and client archives.
void App::docsRoutes() {
  handle("GET /api/mail/docs", &App::mailRelayDocs);
  handle("GET /api/upload/docs", &App::resumableDocs);
  handle("GET /api/upload/client-docs", &App::cliRecoveryDocs);
  handle("GET /api/upload/password-docs", &App::passwordDocs);
  handle("GET /api/upload/queue-docs", &App::queueDocs);
  handle("GET /SKILL.md", &App::skill);
  handle("GET /skill", &App::skillRedirect);
  handle("GET /skill/", &App::skillRedirect);
  handle("GET /.well-known/skill", &App::skillRedirect);
  handle("GET /robots.txt", &App::robots);
  handle("GET /llms.txt", &App::llms);
  handle("GET /cli", &App::cliQuickstart);
  handle("GET /guide", &App::commandGuide);
  handle("GET /guide/powershell", &App::commandGuidePowerShell);
  handle("GET /guide/chat", &App::commandGuideChat);
  handle("GET /developers", &App::developersPage);
  handle("GET /help", &App::consumerHelp);
  handle("GET /developers/", &App::developersPage);
  handle("GET /self-hosted", &App::selfHostedPage);
  handle("GET /self-hosted/", &App::selfHostedPage);
  handle("GET /commands", &App::commandGuide);
  handle("GET /install", &App::cliQuickstart);
  handle("GET /install.sh", &App::installShell);
  handle("GET /install.ps1", &App::installPowerShell);
  for (const clientWheel& c : clientWheels()) {
    handle("GET /downloads/" + clientWheelName(c.version), downloadClientWheel(c.version));
    if (c.version == "2.16.7") handle("GET /update-client.ps1", &App::managedClientInstallScript);
  }
}

}  // namespace lumbra
