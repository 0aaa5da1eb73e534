// The directory page of a site folder.
#include "server/sites/site_directory.h"

#include <cctype>
#include <string>

#include "server/base/helpers.h"
#include "server/base/plain_error.h"
#include "server/base/public_url.h"
#include "server/download/file_password.h"
#include "server/sharing/file_share.h"
#include "server/sites/sites.h"

namespace lumbra {

namespace {

// The last element of a slash-separated path, trailing slashes ignored;
// "/" for a path of slashes only, "." for an empty one.
std::string_view lastElement(std::string_view p) {
  // Handled before the trimming loop, which stops at one character, so "/" and "///" both end as
  // "/" while an empty path gives ".".
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  // With trailing slashes already gone, the last slash is followed by a name: "docs/img/" became
  // "docs/img" and yields "img". A path without a slash is returned whole.
  if (size_t slash = p.rfind('/'); slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return p;
}

html::Row itemRow(const directoryItem& it) {
  return html::Row{{
      {"Name", it.Name},
      {"Folder", it.Folder},
      {"SizeLabel", it.SizeLabel},
      {"UploadedAt", it.UploadedAt},
      {"Timestamp", it.Timestamp},
      {"PreviewURL", it.PreviewURL},
      {"DownloadURL", it.DownloadURL},
      {"ThumbnailURL", it.ThumbnailURL},
      {"Icon", it.Icon},
      {"Size", it.Size},
  }};
}

}  // namespace

directoryIcon directoryIconFor(std::string_view contentType) {
  // Without a ";" find gives npos and substr takes the whole string, so "image/PNG; a=b" and
  // "image/PNG" both compare as "image/png" below.
  std::string base(contentType.substr(0, contentType.find(';')));
  // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
  // char can hold for non-ASCII bytes.
  for (char& c : base) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (base == "image/jpeg" || base == "image/png" || base == "image/gif") return {"图片", true};
  if (contentType.starts_with("video/")) return {"视频", true};
  if (contentType.starts_with("audio/")) return {"音频", false};
  if (contentType.starts_with("text/")) return {"TXT", false};
  // Other image types end here too: "image/webp" gets "FILE" and no thumbnail link.
  return {"FILE", false};
}

// The returned template is dropped because the call is made only for its parsing.
void initSiteDirectoryTemplate() { (void)carriedTemplate("directory"); }

Result<std::string> renderDirectoryPage(const directoryPage& page) {
  html::List items;
  items.rows.reserve(page.Items.size());
  for (const directoryItem& it : page.Items) items.rows.push_back(itemRow(it));
  return carriedTemplate("directory").render({
      {"Name", page.Name},
      {"TotalSize", page.TotalSize},
      {"CreatedAt", page.CreatedAt},
      {"SiteURL", page.SiteURL},
      {"ClientURL", page.ClientURL},
      {"Count", page.Count},
      {"Items", std::move(items)},
  });
}

void Sites::renderSiteDirectory(http::ResponseWriter& w, http::Request& r, const std::string& siteID,
                                const std::string& folder) {
  auto site = db_.queryRow("SELECT name, created_at FROM sites WHERE id = ?", siteID);
  if (!site) {
    plainError(w, 503, "Storage temporarily unavailable", site.error());
    return;
  }
  // The outer result failing means the query failed (503); an empty inner one means no such site
  // (404). The column types are tested before text() reads them.
  if (!*site || (*site)->type(0) != sql::Type::Text || (*site)->type(1) != sql::Type::Text) {
    plainError(w, 404, "404 page not found");
    return;
  }
  const std::string siteName = (*site)->text(0);
  const std::string createdAt = (*site)->text(1);

  std::string_view trimmed = folder;
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  // The closing slash keeps the match on whole folder names: "docs" and "docs/" both become
  // "docs/", which "docs2/a.txt" does not start with. An empty folder gives an empty prefix, which
  // matches every path.
  const std::string prefix = trimmed.empty() ? std::string() : std::string(trimmed) + "/";

  const std::string base = publicURL(cfg_, r);
  const std::string siteRoot = "/sites/" + siteID + "/";
  directoryPage page;
  int64_t total = 0;
  {
    // The cursor holds the connection until this block ends; nothing in
    // the walk touches the database.
    auto rows = db_.rows(
        "SELECT sf.relative_path, f.id, f.size, f.created_at, f.content_type FROM site_files sf "
        "JOIN files f ON f.id = sf.file_id WHERE sf.site_id = ? AND f.status = 'done' ORDER BY sf.relative_path",
        siteID);
    if (!rows) {
      plainError(w, 503, "暂时无法读取文件列表", rows.error());
      return;
    }
    // next() has three outcomes: an error, false at the end of the rows, or true with a row to
    // read. Nothing has been sent yet, so an error midway can still be answered with a status of
    // its own.
    for (;;) {
      auto more = rows->next();
      if (!more) {
        plainError(w, 503, "暂时无法读取文件列表", more.error());
        return;
      }
      if (!*more) break;
      // Tested before the folder filter, so one malformed row fails the page even when it lies
      // outside the requested folder.
      if (rows->type(0) != sql::Type::Text || rows->type(1) != sql::Type::Text ||
          rows->type(2) != sql::Type::Integer || rows->type(3) != sql::Type::Text ||
          rows->type(4) != sql::Type::Text) {
        plainError(w, 500, "暂时无法读取文件列表", Error("a site file row of an unexpected type"));
        return;
      }
      const std::string path = rows->text(0);
      if (!path.starts_with(prefix)) continue;
      // A view into path, which lives until the end of this iteration. For prefix "docs/" and path
      // "docs/img/a.png" it is "img/a.png", giving Name "a.png" and Folder "img".
      std::string_view rest = std::string_view(path).substr(prefix.size());
      while (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
      directoryItem it;
      it.Name = std::string(lastElement(rest));
      if (size_t slash = rest.rfind('/'); slash != std::string_view::npos) it.Folder = std::string(rest.substr(0, slash));
      const std::string id = rows->text(1);
      it.Size = rows->int64(2);
      it.Timestamp = rows->text(3);
      it.SizeLabel = formatBytes(it.Size);
      it.UploadedAt = displayUploadTime(it.Timestamp);
      // Built from the full path, not from rest, because the link starts at the site's root.
      it.PreviewURL = base + escapePathText(siteRoot + path);
      it.DownloadURL = base + "/d/" + id + "?download=1";
      directoryIcon icon = directoryIconFor(rows->text(4));
      it.Icon = icon.Icon;
      if (icon.Thumbnail) it.ThumbnailURL = base + "/api/sites/" + siteID + "/thumbnails/" + id;
      total += it.Size;
      page.Items.push_back(std::move(it));
    }
  }
  // A folder that does not exist and one without finished files look the same here; both answer
  // 404.
  if (page.Items.empty()) {
    plainError(w, 404, "404 page not found");
    return;
  }

  page.Name = folder.empty() ? siteName : std::string(lastElement(folder));
  page.TotalSize = formatBytes(total);
  page.CreatedAt = displayUploadTime(createdAt);
  page.SiteURL = base + siteRoot;
  // Needs SiteURL set first. Escaping it as a query value keeps its own reserved characters from
  // being read as part of the outer link.
  page.ClientURL = html::TrustedURL{"lumbra://download?url=" + html::queryEscape(page.SiteURL)};
  page.Count = static_cast<int64_t>(page.Items.size());
  // Rendered before any header is set, so a failure can still become a 500.
  auto rendered = renderDirectoryPage(page);
  if (!rendered) {
    log_.warn("render directory page", {{"site", siteID}, {"error", rendered.error().message()}});
    plainError(w, 500, "无法显示目录", rendered.error());
    return;
  }
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Cache-Control", "private, no-store");
  w.writeHeader(200);
  (void)w.write(*rendered);
}

}  // namespace lumbra
