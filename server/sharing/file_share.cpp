// The share page of a share link, and what both share pages have in common.
#include "server/sharing/file_share.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "lib/core/timeutil.h"
#include "server/base/assets.h"
#include "server/base/db.h"
#include "server/base/helpers.h"
#include "server/base/plain_error.h"
#include "server/base/public_url.h"
#include "server/sharing/sharing.h"

namespace lumbra {

// Parses a template on first use and keeps it for the life of the process. The reference outlives
// the lock, which works because a std::map never moves its entries and nothing here erases one. A
// template that is absent or does not parse ends the process.
const html::Template& carriedTemplate(const char* name) {
  static std::mutex mu;
  static std::map<std::string, html::Template, std::less<>> parsed;
  // The lock is held through the parse as well, so two first callers cannot change the map at
  // once.
  std::lock_guard lock(mu);
  if (auto it = parsed.find(name); it != parsed.end()) return it->second;
  const std::string path = std::string("templates/") + name + ".html";
  auto text = assets::find(path);
  if (!text) {
    std::fprintf(stderr, "fatal: template %s: not carried by this build\n", name);
    std::abort();
  }
  auto t = html::Template::parse(*text);
  if (!t) {
    std::fprintf(stderr, "fatal: template %s: %s\n", name, t.error().message().c_str());
    std::abort();
  }
  return parsed.emplace(name, std::move(*t)).first->second;
}

// Takes a finished page, because the status is sent before the body and a later failure could not
// change it. no-store keeps a page from being shown again after its file has expired or finished
// uploading.
void writeSharePage(http::ResponseWriter& w, const std::string& page) {
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.header().set("Cache-Control", "private, no-store");
  w.writeHeader(200);
  (void)w.write(page);
}

bool wantsFileSharePage(const http::Request& r) {
  return r.method == "GET" && r.header.get("Range").empty() && r.queryValue("download") != "1" &&
         r.queryValue("play") != "1" && r.header.get("Accept").find("text/html") != std::string::npos;
}

// Parsing both templates ahead makes a broken one end the process here and not at a visitor's
// first request.
void initFileShareTemplates() {
  (void)carriedTemplate("file-share");
  (void)carriedTemplate("pending-share");
}

// Examples: "a/b.tar.gz" gives GZ, ".env" gives ENV, and "README" and "notes." give FILE.
std::string shareExtensionLabel(std::string_view name) {
  // The folders go first, or the dot in "v1.2/readme" would make "2/readme" the extension.
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "FILE";
  std::string label(name.substr(dot + 1));
  // The limit counts bytes: "markdown" with 8 still fits, a longer ending gives FILE.
  if (label.empty() || label.size() > 8) return "FILE";
  // toupper is undefined for negative values, which a plain char may hold for bytes beyond ASCII.
  for (auto& c : label) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return label;
}

std::string displayUploadTime(std::string_view rfc3339) {
  auto t = timeutil::parseRFC3339(rfc3339);
  if (!t) return "—";
  using namespace std::chrono;
  const auto day = floor<days>(*t);
  const year_month_day ymd{day};
  // Seconds are cut off, not rounded: 23:59:59 at +02:00 shows as 21:59 UTC, and the date is the
  // UTC day too.
  const hh_mm_ss hms{floor<minutes>(*t - day)};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d UTC", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()));
  return buf;
}

Result<std::string> renderFileSharePage(const fileSharePageData& d) {
  return carriedTemplate("file-share").render({
      {"Name", d.Name},
      {"Size", d.Size},
      {"UploadedAt", d.UploadedAt},
      {"Extension", d.Extension},
      {"Status", d.Status},
      {"DownloadURL", d.DownloadURL},
      {"ShareURL", d.ShareURL},
      {"ThumbnailURL", d.ThumbnailURL},
      {"ClientURL", d.ClientURL},
      {"Encrypted", d.Encrypted},
  });
}

// The checks run from the file's state to the caller's right to it, and each failing step has its
// answer written before the return. Nothing of the page is sent until it has been rendered.
void Sharing::fileSharePage(http::ResponseWriter& w, http::Request& r) {
  auto got = plainFile(w, r, db_, r.pathValue("id"));
  if (!got) return;
  // A file in any other state gets a plain 404.
  if (got->Status != fileStatus::done && got->Status != fileStatus::preparing) {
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
  if (!needs_.authorizeFile(w, r, f)) return;

  const bool done = f.Status == fileStatus::done;
  auto live = needs_.liveState(r.ctx(), f.ID);
  if (!live) {
    plainError(w, 503, "暂时无法显示分享文件", live.error());
    return;
  }
  // An unfinished file without live state gets the waiting page; with live state it gets the
  // normal page, since the client can download while the upload runs.
  if (!done && !*live) {
    pendingSharePage(w, r, f.Name, f.ExpectedSize, 0);
    return;
  }

  // A field that is present but empty counts as not set, here and for the password.
  const bool encrypted = f.ClientEncryption && !f.ClientEncryption->empty();
  const bool locked = f.PasswordHash && !f.PasswordHash->empty();
  const std::string base = publicURL(cfg_, r);
  fileSharePageData d;
  d.Name = f.Name;
  // Until the file is done, the size shown is the expected one.
  d.Size = formatBytes(done ? f.Size : f.ExpectedSize);
  d.UploadedAt = displayUploadTime(f.CreatedAt);
  d.Extension = shareExtensionLabel(f.Name);
  d.Status = done ? "可下载" : "正在上传 · 客户端可边传边下载";
  // Every link points to /d/, whichever path was opened.
  d.ShareURL = base + "/d/" + f.ID;
  d.DownloadURL = d.ShareURL + "?download=1";
  // A thumbnail would show what a password, a single reading or the
  // client's encryption is meant to keep back.
  if (!f.BurnAfterRead && !locked && !encrypted &&
      (f.ContentType.starts_with("image/") || f.ContentType.starts_with("video/"))) {
    d.ThumbnailURL = base + "/api/files/" + f.ID + "/thumbnail";
  }
  // Escaping keeps the whole share URL inside the url parameter, whatever separators it contains.
  d.ClientURL = html::TrustedURL{"lumbra://download?url=" + html::queryEscape(d.ShareURL)};
  d.Encrypted = encrypted;
  // Rendering comes before any header of the page is set, so a failure can still be answered with
  // 500.
  auto page = renderFileSharePage(d);
  if (!page) {
    log_.warn("render share page", {{"id", f.ID}, {"error", page.error().message()}});
    plainError(w, 500, "暂时无法显示分享文件", page.error());
    return;
  }
  w.header().set("X-Content-Type-Options", "nosniff");
  writeSharePage(w, *page);
}

}  // namespace lumbra
