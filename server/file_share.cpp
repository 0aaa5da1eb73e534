// The share page and the waiting page of a share link.
#include "server/file_share.h"

#include <cstdio>
#include <cstdlib>
#include <kainjow/mustache.hpp>
#include <string>

#include "server/app.h"
#include "server/assets.h"
#include "server/db.h"
#include "server/downloads.h"
#include "server/helpers.h"

namespace lumbra {

namespace {

// Maps "file-share" to the asset "templates/file-share.html" and parses a copy of its text. A
// missing asset and a parse error both abort the process, so callers get a valid template or never
// return.
kainjow::mustache::mustache loadTemplate(const char* name) {
  const std::string path = std::string("templates/") + name + ".html";
  auto text = assets::find(path);
  if (!text) {
    std::fprintf(stderr, "fatal: template %s: not carried by this build\n", name);
    std::abort();
  }
  kainjow::mustache::mustache m{std::string(*text)};
  if (!m.is_valid()) {
    std::fprintf(stderr, "fatal: template %s: %s\n", name, m.error_message().c_str());
    std::abort();
  }
  return m;
}

// The function-local static is parsed on the first call only, and C++ makes that initialization
// safe when several threads arrive at once. Later calls share the same const object.
const kainjow::mustache::mustache& shareTemplate() {
  static const kainjow::mustache::mustache tmpl = loadTemplate("file-share");
  return tmpl;
}

const kainjow::mustache::mustache& pendingTemplate() {
  static const kainjow::mustache::mustache tmpl = loadTemplate("pending-share");
  return tmpl;
}

// Rendering writes into the template object (its error state), so every
// page renders a copy of the one parsed at start.
Result<std::string> render(const kainjow::mustache::mustache& parsed, const char* name,
                           const kainjow::mustache::data& values) {
  kainjow::mustache::mustache tmpl = parsed;
  std::string page = tmpl.render(values);
  // The engine reports a rendering error through the template's state, not through the returned
  // string, so validity is checked after render and a partial page is dropped.
  if (!tmpl.is_valid()) return fail(std::string("template ") + name + ": " + tmpl.error_message());
  return page;
}

void writePage(http::ResponseWriter& w, const std::string& page) {
  // Headers have to be set before writeHeader sends them. With no-store, a reload asks the server
  // again and does not show an outdated upload state.
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.header().set("Cache-Control", "private, no-store");
  w.writeHeader(200);
  (void)w.write(page);
}

}  // namespace

bool wantsFileSharePage(const http::Request& r) {
  return r.method == "GET" && r.header.get("Range").empty() && r.queryValue("download") != "1" &&
         r.queryValue("play") != "1" && r.header.get("Accept").find("text/html") != std::string::npos;
}

// Calling both accessors forces their statics to be parsed now, so a bad template stops the server
// at start and not during a visitor's request.
void initFileShareTemplates() {
  (void)shareTemplate();
  (void)pendingTemplate();
}

Result<std::string> renderFileSharePage(const fileSharePageData& d) {
  kainjow::mustache::data values;
  values.set("Name", d.Name);
  values.set("Size", d.Size);
  values.set("Status", d.Status);
  values.set("DownloadURL", d.DownloadURL);
  values.set("ShareURL", d.ShareURL);
  return render(shareTemplate(), "file-share", values);
}

Result<std::string> renderPendingSharePage(std::string_view name, std::string_view size, int64_t count) {
  kainjow::mustache::data values;
  values.set("Name", std::string(name));
  values.set("Size", std::string(size));
  // A section opens for any non-false value, so "no count" must be false.
  values.set("Count", count != 0 ? kainjow::mustache::data(std::to_string(count)) : kainjow::mustache::data(false));
  return render(pendingTemplate(), "pending-share", values);
}

void App::pendingSharePage(http::ResponseWriter& w, http::Request&, const std::string& name, int64_t bytes,
                           int64_t count) {
  auto page = renderPendingSharePage(name, formatBytes(bytes), count);
  if (!page) {
    plainError(w, 500, "暂时无法显示上传状态");
    return;
  }
  // Asks the client to come back after 5 seconds. It must precede writePage, which sends the
  // headers.
  w.header().set("Retry-After", "5");
  writePage(w, *page);
}

// Checks run in a fixed order: existence and status (404), expiry or burn (410), then the gate, so
// a dead link is refused before any password is asked for.
void App::fileSharePage(http::ResponseWriter& w, http::Request& r) {
  auto got = getFile(r.ctx(), *db, r.pathValue("id"));
  if (!got || (got->Status != "done" && got->Status != "preparing")) {
    plainError(w, 404, "404 page not found");
    return;
  }
  const fileRecord& f = *got;
  // The download limit is the download route's business: a used-up file
  // still shows its page.
  if (expired(f.ExpiresAt) || f.BurnConsumedAt) {
    plainError(w, 410, "文件已过期或已失效");
    return;
  }
  // On false the handler returns without writing anything, leaving the response to the gate.
  if (!authorizeFile(w, r, f)) return;

  const bool done = f.Status == "done";
  // Liveness is queried only for a file still "preparing"; one that is not live gets the waiting
  // page, where count 0 keeps the Count section closed.
  if (!done && !isLive(r.ctx(), f.ID)) {
    pendingSharePage(w, r, f.Name, f.ExpectedSize, 0);
    return;
  }

  fileSharePageData d;
  d.Name = f.Name;
  d.Size = formatBytes(done ? f.Size : f.ExpectedSize);
  d.Status = done ? "可下载" : "正在上传 · 客户端可边传边下载";
  d.ShareURL = publicURL(r) + "/d/" + f.ID;
  // The query makes wantsFileSharePage false, so a browser following this link is not taken for a
  // page visit again, although its Accept header still names text/html.
  d.DownloadURL = d.ShareURL + "?download=1";
  auto page = renderFileSharePage(d);
  if (!page) {
    plainError(w, 500, "暂时无法显示分享文件");
    return;
  }
  w.header().set("X-Content-Type-Options", "nosniff");
  writePage(w, *page);
}

}  // namespace lumbra
