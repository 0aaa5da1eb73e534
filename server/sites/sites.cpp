// Static sites: publishing (prepare, complete) and serving (site paths,
// the manifest for whole-site downloads).
#include "server/sites/sites.h"

#include <cstdio>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "lib/crypto/crypto.h"
#include "server/base/db.h"
#include "server/base/helpers.h"
#include "server/base/jsonapi.h"
#include "server/base/plain_error.h"
#include "server/base/public_url.h"
#include "server/base/refusal.h"
#include "server/download/file_password.h"
#include "server/upload/resumable.h"

namespace lumbra {

// Turns a declared folder into a served web site held as rows of sites, site_manifest and
// site_files. prepareSite checks the declared paths and sizes and hands out an id and a token;
// completeSite takes both back and binds uploaded files to the declared paths. The serving
// handlers load the row through readSite by way of openableSite, then look up site_files.
// Publishing and serving share normalizeSitePath, so a requested path matches a stored one only
// while both keep the same rule. No handler keeps state here between requests: the database row
// and its status carry the site from one step to the next.
void describe(json::Fields& f, siteManifestInput& m) {
  f("Path", m.Path);
  f("Size", m.Size);
  f("ContentType", m.ContentType);
}

void describe(json::Fields& f, sitePrepareInput& p) {
  f("SiteName", p.SiteName);
  f("EntryPath", p.EntryPath);
  f("ExpiresAt", p.ExpiresAt);
  f("Files", p.Files);
}

void describe(json::Fields& f, siteFileInput& s) {
  f("RelativePath", s.RelativePath);
  f("FileID", s.FileID);
  f("UploadToken", s.UploadToken);
}

void describe(json::Fields& f, siteCompleteInput& c) {
  f("SiteID", c.SiteID);
  f("SiteToken", c.SiteToken);
  f("Files", c.Files);
}

namespace {

// The lexical clean of a slash-separated path: "//" collapsed, "."
// dropped, ".." taking back the element before it (or kept at the start
// of a relative path, and dropped at the root of a rooted one), no final
// "/". An empty path cleans to ".".
std::string cleanSlashPath(std::string_view p) {
  const bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> parts;
  // These elements can't be taken back by a later "..". For "../../a/.." kept is 2, the last ".."
  // removes only "a", and the result is "../..".
  size_t kept = 0;  // leading ".." elements of a relative path
  size_t i = 0;
  // The bound is "<=" so that the element after the last slash, or an empty path, gets its turn; i
  // then becomes size + 1 and ends the loop.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // Only an ordinary element can be popped: "a/./b//../c" drops "b" and gives "a/c". At the
      // root of a rooted path neither branch runs, so the ".." vanishes.
      if (parts.size() > kept) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
        kept++;
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Only a relative path can end up empty here, such as "a/..", since a rooted one already holds
  // its "/".
  if (out.empty()) return ".";
  return out;
}

// At most max bytes of s, never ending inside a UTF-8 character.
std::string cutUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  // s[n] is the first byte left out, and it exists because s is longer than max. While it is a
  // continuation byte the cut would split a character, so n moves back to that character's first
  // byte. With max 100 and a three-byte character at bytes 99 to 101, n goes from 100 to 99 and
  // the whole character is dropped.
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  return std::string(s.substr(0, n));
}

json::Ordered nullableExpiry(const std::optional<std::string>& t) {
  // An absent and an empty expiry both become JSON null, so a client has one form of "no expiry"
  // to handle.
  if (!t || t->empty()) return nullptr;
  return *t;
}

// The host (with its port) of a base URL such as "https://h:8443/prefix".
std::string baseHost(std::string_view base) {
  size_t sep = base.find("://");
  std::string_view rest = sep == std::string_view::npos ? base : base.substr(sep + 3);
  // The path is cut off before the "@" is looked for, so an "@" inside the path can't be taken for
  // the end of user information. Without any delimiter the whole rest is kept.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(rest);
}

// readSite reads these columns by position, 0 for id up to 10 for token_hash. A column added or
// moved here needs the same change in its type check and its assignments.
constexpr const char* kSiteColumns =
    "SELECT id, name, entry_path, status, file_count, total_size, api_key_id, created_at, completed_at, expires_at, "
    "token_hash "
    "FROM sites WHERE id = ?";

}  // namespace

std::pair<std::string, bool> normalizeSitePath(std::string_view path) {
  // White space goes first, so that a slash behind it is still seen as the leading one.
  // Backslashes are turned before the clean, so "..\x" is refused just as "../x" is. For example "
  // \docs\..\img\a.png" becomes "img/a.png".
  std::string p(trimSpace(path));
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (!p.empty() && p.front() == '/') p.erase(0, 1);
  std::string clean = cleanSlashPath(p);
  // The test is for ".." as a whole element, so a name that merely starts with two dots, such as
  // "..notes/a", is accepted. After the clean, a relative path that climbs out has its ".." at the
  // start, so looking there is enough.
  if (clean == "." || clean == ".." || clean.starts_with("../") || clean.find('\0') != std::string::npos) {
    return {"", false};
  }
  return {clean, true};
}

std::string siteLabel(std::string_view siteID) {
  std::string label(siteID);
  for (char& c : label) {
    if (c == '_') c = '-';
  }
  return label;
}

// Three outcomes must be kept apart by callers: a failure for a database error or a malformed row,
// an empty optional for an unknown id, and the record.
Result<std::optional<siteRecord>> readSite(sql::Executor& db, std::string_view id) {
  auto row = db.queryRow(kSiteColumns, std::string(id));
  if (!row) return fail(row.error());
  if (!*row) return std::optional<siteRecord>();
  const sql::Row& r = **row;
  // Columns 6, 8 and 9 (key id, completion, expiry) are left out because they may be NULL; they
  // are read with optText below.
  if (r.type(0) != sql::Type::Text || r.type(1) != sql::Type::Text || r.type(2) != sql::Type::Text ||
      r.type(3) != sql::Type::Text || r.type(4) != sql::Type::Integer || r.type(5) != sql::Type::Integer ||
      r.type(7) != sql::Type::Text || r.type(10) != sql::Type::Text) {
    return fail("read site " + std::string(id) + ": unexpected column types");
  }
  siteRecord s;
  s.ID = r.text(0);
  s.Name = r.text(1);
  s.EntryPath = r.text(2);
  s.Status = r.text(3);
  s.FileCount = r.int64(4);
  s.TotalSize = r.int64(5);
  s.APIKeyID = r.optText(6);
  s.CreatedAt = r.text(7);
  s.CompletedAt = r.optText(8);
  s.ExpiresAt = r.optText(9);
  s.TokenHash = r.text(10);
  return std::optional<siteRecord>(std::move(s));
}

Result<bool> siteServesFile(sql::Executor& db, std::string_view siteID, std::string_view fileID) {
  // The join yields a row only when the site exists and binds this file. One row is enough,
  // because the answer doesn't depend on the path under which the file is bound.
  auto row = db.queryRow(
      "SELECT s.status, s.expires_at FROM sites s JOIN site_files sf ON sf.site_id = s.id "
      "WHERE s.id = ? AND sf.file_id = ? LIMIT 1",
      std::string(siteID), std::string(fileID));
  if (!row) return fail(row.error());
  // An unknown site and a file it doesn't bind give the same false, so the caller can't tell them
  // apart.
  if (!*row) return false;
  return (*row)->text(0) == siteStatus::active && !expired((*row)->optText(1));
}

siteLinkSet Sites::siteLinks(const http::Request& r, const std::string& siteID, const std::string& entryPath) const {
  siteLinkSet out;
  const std::string label = siteLabel(siteID);
  std::string_view domain = cfg_.SiteDomain;
  // The configured domain may be written with or without a leading dot; onSiteHost strips it in
  // the same way, and the two must agree for a link made here to be recognised there.
  if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  if (!domain.empty()) {
    // An underscore isn't valid in a host name, hence the label: id "st_ab" gives a host that
    // starts with "st-ab.". The path form below keeps the id unchanged, since serveSite looks the
    // site up by it.
    out.Hostname = label + "." + std::string(domain);
    out.SiteURL = "https://" + out.Hostname + "/";
  } else {
    const std::string base = publicURL(cfg_, r);
    out.Hostname = baseHost(base);
    out.SiteURL = base + "/sites/" + siteID + "/";
  }
  out.EntryURL = out.SiteURL;
  // The root URL already opens the entry file, so "index.html" adds nothing to it; another entry
  // is appended. SiteURL ends in "/", which is why a leading slash of the entry is dropped.
  if (!entryPath.empty() && entryPath != "index.html") {
    std::string_view entry = entryPath;
    if (entry.front() == '/') entry.remove_prefix(1);
    out.EntryURL += entry;
  }
  return out;
}

// ---- publishing ----

void Sites::prepareSite(http::ResponseWriter& w, http::Request& r) {
  // Every check of the request comes before the insert, so a refusal needs no cleanup of site
  // rows. The key lookup comes first because the expiry policy and the size limit both depend on
  // the sender.
  sitePrepareInput req;
  if (!decodeJSON(w, r, req)) return;
  auto use = needs_.useKey(r);
  if (!use) {
    writeRefusal(w, use.error());
    return;
  }
  auto [keyID, known] = *use;
  // An empty keyID alone is no refusal: it marks an anonymous sender, who goes on with known set
  // to true.
  if (!known) {
    errorJSON(w, 401, "Invalid API key");
    return;
  }
  if (req.Files.empty()) {
    errorJSON(w, 400, "目录中没有可上传的文件，请选择包含文件的目录。");
    return;
  }
  // A configured limit below 1 counts as not set and gives 300 files.
  const int64_t maxFiles = cfg_.SiteMaxFiles >= 1 ? cfg_.SiteMaxFiles : 300;
  const int64_t count = static_cast<int64_t>(req.Files.size());
  if (count > maxFiles) {
    char msg[256];
    std::snprintf(msg, sizeof msg, "目录文件数量超出限制：当前 %lld 个文件，服务器最多允许 %lld 个文件。请拆分目录后重试。",
                  static_cast<long long>(count), static_cast<long long>(maxFiles));
    errorJSON(w, 400, msg);
    return;
  }
  // From here on the checked value is used and not req.ExpiresAt. An empty one means no expiry and
  // is stored as NULL.
  auto expiry = needs_.sharingExpiry(keyID, req.ExpiresAt);
  if (!expiry) {
    writeRefusal(w, expiry.error());
    return;
  }

  struct entry {
    std::string path;
    int64_t size;
    std::string type;
  };
  std::vector<entry> entries;
  entries.reserve(req.Files.size());
  std::set<std::string> seen;
  int64_t total = 0;
  for (const siteManifestInput& in : req.Files) {
    auto [path, ok] = normalizeSitePath(in.Path);
    if (!ok) {
      errorJSON(w, 400, "目录中的文件路径无效：" + in.Path);
      return;
    }
    // Besides refusing empty files, this keeps total from ever going below zero, which the
    // overflow test further down relies on when it subtracts total from the largest value.
    if (in.Size < 1) {
      errorJSON(w, 400, "目录中存在空文件或文件大小无效：" + path);
      return;
    }
    // Duplicates are found on the normalized path: "a/b" and "a\b" are the same file. completeSite
    // also needs distinct paths for its count check to mean that nothing is left out.
    if (!seen.insert(path).second) {
      errorJSON(w, 400, "目录中存在重复的文件路径：" + path);
      return;
    }
    // Sizes near the 64-bit limit must not wrap the total below the
    // limit: it stops at the largest value, which every limit refuses.
    total = in.Size > std::numeric_limits<int64_t>::max() - total ? std::numeric_limits<int64_t>::max()
                                                                  : total + in.Size;
    entries.push_back({path, in.Size, contentType(path, in.ContentType)});
  }

  const int64_t limit = needs_.siteTotalLimit(keyID);
  if (total > limit) {
    char msg[512];
    std::snprintf(msg, sizeof msg, "目录总大小超出限制：当前 %s，最多允许 %s（%lld 字节）。", formatBytes(total).c_str(),
                  formatBytes(limit).c_str(), static_cast<long long>(limit));
    std::string text = msg;
    // Any non-empty id asks for the limit of a sender with a key. The hint to log in is given only
    // when the sender is anonymous and would really gain by it; msg can be reused because its text
    // was copied first.
    const int64_t keyedLimit = needs_.siteTotalLimit("key");
    if (keyID.empty() && limit < keyedLimit) {
      std::snprintf(msg, sizeof msg, "注册/登录后可上传更大的文件和目录，目录总大小最多 %s。请点击“登录”或输入“注册”。",
                    formatBytes(keyedLimit).c_str());
      text += msg;
    } else {
      text += "请拆分目录后重试。";
    }
    errorJSON(w, 400, text);
    return;
  }

  std::string entryPath;
  // A named entry has to be one of the declared files. Without one, "index.html" at the root is
  // taken if declared; otherwise the entry stays empty and serveSite shows the directory page.
  if (!req.EntryPath.empty()) {
    auto [path, ok] = normalizeSitePath(req.EntryPath);
    if (!ok || !seen.contains(path)) {
      errorJSON(w, 400, "目录入口文件不存在：" + req.EntryPath);
      return;
    }
    entryPath = path;
  } else if (seen.contains("index.html")) {
    entryPath = "index.html";
  }

  std::string name(trimSpace(req.SiteName));
  if (name.empty()) name = "site";
  // The limit is 100 bytes and not characters, so a name in three-byte characters keeps 33 of
  // them.
  name = cutUTF8(name, 100);
  const std::string id = "st_" + newID(10);
  // The plain token leaves only in this answer. The row holds its hash, which completeSite
  // compares with the hash of what the client sends back.
  const std::string token = randomString(24);
  const std::string now = isoNow();
  const std::optional<std::string> expiresAt =
      expiry->empty() ? std::nullopt : std::optional<std::string>(*expiry);

  auto created = db_.transaction([&](sql::Tx& tx) -> Result<void> {
    // An anonymous sender is stored as NULL and not as an empty string. completeSite matches the
    // owner of each file against this value with "IS", where NULL equals NULL.
    auto site = tx.exec(
        "INSERT INTO sites (id, token_hash, name, entry_path, status, file_count, total_size, api_key_id, created_at, "
        "expires_at) VALUES (?, ?, ?, ?, 'preparing', ?, ?, ?, ?, ?)",
        id, hashString(token), name, entryPath, count, total,
        keyID.empty() ? std::optional<std::string>() : std::optional<std::string>(keyID), now, expiresAt);
    if (!site) return fail(site.error());
    for (const entry& e : entries) {
      auto row = tx.exec("INSERT INTO site_manifest (site_id, relative_path, size, content_type) VALUES (?, ?, ?, ?)",
                         id, e.path, e.size, e.type);
      if (!row) return fail(row.error());
    }
    return ok();
  });
  if (!created) {
    log_.error("create site", {{"error", created.error().message()}});
    errorJSON(w, 503, "Failed to create site", created.error());
    return;
  }

  const siteLinkSet links = siteLinks(r, id, entryPath);
  jsonResponse(w, 200,
               json::Ordered{{"success", true},
                             {"siteId", id},
                             {"siteToken", token},
                             {"subdomain", siteLabel(id)},
                             {"siteHostname", links.Hostname},
                             {"siteName", name},
                             {"entryPath", entryPath},
                             {"pathRoot", ""},
                             {"fileCount", count},
                             {"totalSize", total},
                             {"expiresAt", nullableExpiry(expiresAt)},
                             {"siteUrl", links.SiteURL},
                             {"entryUrl", links.EntryURL},
                             {"uploadStrategy", "reuse-file-upload-api"},
                             {"updateMode", false},
                             {"releaseId", "rel_" + newID(10)},
                             {"versionNo", 1}});
}

void Sites::completeSite(http::ResponseWriter& w, http::Request& r) {
  siteCompleteInput req;
  if (!decodeJSON(w, r, req)) return;
  if (req.SiteID.size() < 3 || !req.SiteID.starts_with("st_")) {
    errorJSON(w, 400, "Invalid site ID");
    return;
  }
  auto read = readSite(db_, req.SiteID);
  if (!read) {
    log_.error("read site", {{"id", req.SiteID}, {"error", read.error().message()}});
    errorJSON(w, 503, "Failed to read site", read.error());
    return;
  }
  if (!*read) {
    errorJSON(w, 404, "Site upload session not found");
    return;
  }
  // This refers into read, which has to stay alive for the rest of the handler; the lambdas below
  // capture it by reference too.
  const siteRecord& site = **read;
  const std::string& tokenHash = site.TokenHash;
  const std::string presented = hashString(req.SiteToken);
  // The lengths are compared first, and the contents in constant time, so the duration doesn't
  // tell how many leading characters of the hash were right.
  if (presented.size() != tokenHash.size() || !crypto::constantTimeEqual(presented, tokenHash)) {
    errorJSON(w, 403, "Invalid site completion token");
    return;
  }

  const siteLinkSet links = siteLinks(r, site.ID, site.EntryPath);
  // Both success answers go through here, so a replay carries the same site fields as the first
  // completion. The values come from the row read above; completion changes only status and
  // completed_at, which aren't among them.
  auto answer = [&](json::Ordered head) {
    head["subdomain"] = siteLabel(site.ID);
    head["siteHostname"] = links.Hostname;
    head["siteName"] = site.Name;
    head["siteUrl"] = links.SiteURL;
    head["entryUrl"] = links.EntryURL;
    head["entryPath"] = site.EntryPath;
    head["publishOrigin"] = publicURL(cfg_, r);
    head["fileCount"] = site.FileCount;
    head["totalSize"] = site.TotalSize;
    head["expiresAt"] = nullableExpiry(site.ExpiresAt);
    jsonResponse(w, 200, head);
  };
  // A client that lost the first answer can send the request again and still get a success. The
  // token has been checked by then, but the file list is ignored and no second event is sent.
  if (site.Status == siteStatus::active) {
    answer(json::Ordered{{"success", true}, {"idempotentReplay", true}, {"siteId", site.ID}});
    return;
  }
  if (site.Status != siteStatus::preparing) {
    errorJSON(w, 409, "Site is not in a completable state");
    return;
  }
  // Equal counts, distinct paths and a manifest row for each path together prove that every
  // declared path is bound. With 3 declared files, 3 different paths that are all in the manifest
  // can only be those 3.
  if (static_cast<int64_t>(req.Files.size()) != site.FileCount) {
    errorJSON(w, 409, "Site file count does not match the prepare phase");
    return;
  }

  // The first refusal inside the transaction rolls everything back.
  auto done = refusableTransaction(db_, [&](sql::Tx& tx) -> Refusable<void> {
    std::set<std::string> bound;
    for (const siteFileInput& in : req.Files) {
      auto [path, ok] = normalizeSitePath(in.RelativePath);
      if (!ok || !bound.insert(path).second) return refuse(400, "Invalid relativePath");
      auto declared = tx.queryRow("SELECT size FROM site_manifest WHERE site_id = ? AND relative_path = ?", site.ID,
                                  path);
      if (!declared) return passOn(declared.error(), 503, "Failed to complete site");
      if (!*declared) return refuse(409, "File is not present in the prepare manifest: " + path);
      const int64_t declaredSize = (*declared)->int64(0);
      // Only files of the site's owner: the same key, or none for an
      // anonymous site.
      auto file = tx.queryRow(
          "SELECT status, size, queue_id, password_hash, upload_token_hash FROM files WHERE id = ? AND api_key_id IS ?",
          in.FileID, site.APIKeyID);
      if (!file) return passOn(file.error(), 503, "Failed to complete site");
      if (!*file) return refuse(409, "File has not finished uploading: " + path);
      // Anonymous files have no owner to compare, and their ids are share
      // links that anyone may hold: only the upload token shows that the
      // publisher uploaded the file. Checked before anything else is said
      // about the file.
      const bool anonymous = !site.APIKeyID || site.APIKeyID->empty();
      if (anonymous && !uploadTokenMatches(in.UploadToken, (*file)->optText(4))) {
        return refuse(403, "Anonymous site files need the uploadToken of their own upload: " + path);
      }
      if ((*file)->text(0) != fileStatus::done) return refuse(409, "File has not finished uploading: " + path);
      const auto queue = (*file)->optText(2);
      const auto password = (*file)->optText(3);
      // A file with a queue or a password stays out because site files are served publicly; an
      // empty string counts as having neither.
      if ((queue && !queue->empty()) || (password && !password->empty())) {
        return refuse(400, "Private queue or password-protected files cannot become public site assets");
      }
      // prepareSite checked the size limit against the declared sizes. Holding each file to its
      // declared size keeps that check and the stored total true for the real files.
      if ((*file)->int64(1) != declaredSize) return refuse(409, "File size does not match manifest: " + path);
      auto mapped =
          tx.exec("INSERT INTO site_files (site_id, relative_path, file_id) VALUES (?, ?, ?)", site.ID, path, in.FileID);
      if (!mapped) return passOn(mapped.error(), 503, "Failed to map site file");
    }
    // The status changes in the same transaction as the bindings, so no reader sees an active site
    // with only part of its files.
    auto activated =
        tx.exec("UPDATE sites SET status = 'active', completed_at = ? WHERE id = ?", isoNow(), site.ID);
    if (!activated) return passOn(activated.error(), 503, "Failed to complete site");
    return {};
  });
  if (!done) {
    const auto& refusal = done.error().refusal;
    // A plain database error has no refusal of its own and becomes the 503 given here. Only
    // statuses from 500 up are logged; the 4xx ones are the client's to correct.
    const Refusal why = done.error().refusalOr(Refusal{.status = 503, .message = "Failed to complete site"});
    if (why.status >= 500) {
      log_.error("complete site",
                 {{"id", site.ID}, {"error", refusal ? refusal->message : done.error().error.message()}});
    }
    writeRefusal(w, why);
    return;
  }

  // Sent only after the transaction has succeeded, so a rolled back completion is never announced.
  needs_.notifyShareReady(r.ctx(), site.ID);
  answer(json::Ordered{{"success", true},
                       {"siteId", site.ID},
                       {"releaseId", "rel_" + newID(10)},
                       {"versionNo", 1},
                       {"updateMode", false}});
}

// ---- serving ----

namespace {

// The site that the serving routes may show (active or still preparing,
// not expired); otherwise its 404 or 410 is written and nothing returned.
[[nodiscard]] std::optional<siteRecord> openableSite(http::ResponseWriter& w, sql::Executor& db,
                                                     const std::string& siteID) {
  auto read = readSite(db, siteID);
  if (!read) {
    plainError(w, 503, "Storage temporarily unavailable", read.error());
    return std::nullopt;
  }
  // An unknown id and a site in some other state get the same 404. Expiry is tested afterwards, so
  // 410 is given only for a site that could otherwise be opened.
  if (!*read || ((*read)->Status != siteStatus::active && (*read)->Status != siteStatus::preparing)) {
    plainError(w, 404, "404 page not found");
    return std::nullopt;
  }
  if (expired((*read)->ExpiresAt)) {
    plainError(w, 410, "Site expired");
    return std::nullopt;
  }
  return std::move(**read);
}

}  // namespace

void Sites::serveSite(http::ResponseWriter& w, http::Request& r) {
  const std::string siteID = r.pathValue("site");
  auto found = openableSite(w, db_, siteID);
  if (!found) return;
  const siteRecord& site = *found;
  // Until completion there are no bindings to look up, so each path of the site shows the waiting
  // page.
  if (site.Status == siteStatus::preparing) {
    auto pending = db_.queryRow("SELECT name, file_count, total_size FROM sites WHERE id = ?", site.ID);
    if (!pending) {
      plainError(w, 503, "暂时无法读取上传状态", pending.error());
      return;
    }
    if (!*pending) {
      plainError(w, 500, "暂时无法读取上传状态", Error("the preparing site has no row"));
      return;
    }
    // The page takes the bytes before the file count, the reverse of the order in the SELECT,
    // hence column 2 before column 1.
    needs_.pendingSharePage(w, r, (*pending)->text(0), (*pending)->int64(2), (*pending)->int64(1));
    return;
  }

  std::string wanted = r.pathValue("path");
  if (!wanted.empty() && wanted.front() == '/') wanted.erase(0, 1);
  // The order of fallbacks is the requested path, then the entry file, then the directory page of
  // the whole site.
  if (wanted.empty()) wanted = site.EntryPath;
  if (wanted.empty()) {
    renderSiteDirectory(w, r, site.ID, "");
    return;
  }
  // site_files holds normalized paths, so a request for "css//main.css" has to become
  // "css/main.css" before the lookup can match.
  auto [path, ok] = normalizeSitePath(wanted);
  if (!ok) {
    plainError(w, 404, "404 page not found");
    return;
  }
  auto binding = db_.queryRow("SELECT file_id FROM site_files WHERE site_id = ? AND relative_path = ?", site.ID, path);
  if (!binding) {
    plainError(w, 503, "Storage error", binding.error());
    return;
  }
  if (*binding) {
    serveSiteFile(w, r, (*binding)->text(0));
    return;
  }
  // The raw request path is tested because normalizing has dropped the final "/" from path. A
  // bound file was looked for first, so it wins over a folder of the same name.
  if (r.path.ends_with("/")) {
    renderSiteDirectory(w, r, site.ID, path);
    return;
  }
  // A folder without its final "/". A visitor on the site's own host name
  // sent the path without the "/sites/{site}" that the front put before
  // it: the redirect goes to what that visitor used.
  std::string target = escapedPath(r);
  const std::string routed = "/sites/" + siteID;
  if (onSiteHost(r) && target.starts_with(routed + "/")) target.erase(0, routed.size());
  w.header().set("Location", target + "/");
  w.writeHeader(301);
}

bool Sites::onSiteHost(const http::Request& r) const {
  std::string_view domain = cfg_.SiteDomain;
  if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  if (domain.empty()) return false;
  std::string_view host = r.host;
  // The Host header may carry a port, which would defeat the suffix test below.
  host = host.substr(0, host.find(':'));
  const std::string suffix = "." + std::string(domain);
  // The suffix starts with a dot, so the bare domain and a name that merely ends in the same
  // letters don't match. The "st-" start sets site hosts apart from other hosts under the domain.
  return host.size() > suffix.size() && host.ends_with(suffix) && host.starts_with("st-");
}

void Sites::serveSiteFile(http::ResponseWriter& w, http::Request& r, const std::string& fileID) {
  auto got = plainFile(w, r, db_, fileID);
  if (!got) return;
  const fileRecord& f = *got;
  // The gate has already written its refusal when it gives false, so nothing more may be sent. The
  // headers below have to be set before serveBlob starts the answer.
  if (!needs_.authorizeFile(w, r, f)) return;
  w.header().set("Content-Type", f.ContentType);
  w.header().set("Content-Security-Policy", siteContentPolicy);
  // completeSite refuses such files, but the file row is read anew for each request and may have
  // changed since. It is then kept out of shared caches and offered as a download instead of a
  // page.
  if (f.QueueID || hasPassword(f)) {
    w.header().set("Cache-Control", "private, no-store");
    w.header().set("Content-Disposition", "attachment");
  } else {
    // A cache may go on showing the file for up to 300 seconds after the site expires or the file
    // changes.
    w.header().set("Cache-Control", "public, max-age=300");
    // Seen from the sandbox, the site's own files are another origin's:
    // module scripts, fonts and the site's fetch of its own data are read
    // in CORS mode and need this to load. The files are public already.
    w.header().set("Access-Control-Allow-Origin", "*");
  }
  if (f.ETag && !f.ETag->empty()) w.header().set("ETag", "\"" + *f.ETag + "\"");
  // A site's files are its pages: no download count, traffic or event.
  needs_.serveBlob(w, r, f);
}

void Sites::siteManifest(http::ResponseWriter& w, http::Request& r) {
  const std::string siteID = r.pathValue("site");
  auto found = openableSite(w, db_, siteID);
  if (!found) return;
  const siteRecord& site = *found;
  // A client that polls gets a 202 and a wait of 3 seconds instead of an empty list, which it
  // could take for a finished site. The answer must not be cached, or the client would miss the
  // change to active.
  if (site.Status == siteStatus::preparing) {
    w.header().set("Cache-Control", "private, no-store");
    w.header().set("Retry-After", "3");
    jsonResponse(w, 202,
                 json::Ordered{
                     {"siteId", site.ID}, {"status", siteStatus::preparing}, {"message", "发送方正在上传目录，请稍候"}});
    return;
  }

  const std::string base = publicURL(cfg_, r);
  json::Ordered files = json::Ordered::array();
  {
    // The size comes from the manifest, which completion found equal to the file's own. The outer
    // join keeps a bound path in the list even without a files row or a checksum; its checksum is
    // then an empty string.
    auto rows = db_.rows(
        "SELECT sf.relative_path, m.size, COALESCE(f.checksum, ''), sf.file_id FROM site_files sf "
        "JOIN site_manifest m ON m.site_id = sf.site_id AND m.relative_path = sf.relative_path "
        "LEFT JOIN files f ON f.id = sf.file_id WHERE sf.site_id = ? ORDER BY sf.relative_path",
        site.ID);
    if (!rows) {
      errorJSON(w, 503, "Cannot list site files", rows.error());
      return;
    }
    for (;;) {
      auto more = rows->next();
      // The rows are gathered before anything is written, so a failure halfway through can still
      // be answered with a proper 503 and not a cut-off list.
      if (!more) {
        errorJSON(w, 503, "Cannot read site files", more.error());
        return;
      }
      if (!*more) break;
      if (rows->type(0) != sql::Type::Text || rows->type(1) != sql::Type::Integer ||
          rows->type(2) != sql::Type::Text || rows->type(3) != sql::Type::Text) {
        errorJSON(w, 500, "Cannot read site files", Error("a site file row of an unexpected type"));
        return;
      }
      files.push_back(json::Ordered{{"path", rows->text(0)},
                                    {"size", rows->int64(1)},
                                    {"checksum", rows->text(2)},
                                    {"downloadUrl", base + "/d/" + rows->text(3)}});
    }
  }
  auto given = needs_.siteReceipt(r.ctx(), site.ID);
  if (!given) {
    errorJSON(w, 503, "Cannot read the site's receipt", given.error());
    return;
  }
  // When no receipt was issued the field stays in the answer as an empty string, so clients always
  // find it.
  auto [receipt, issued] = *given;
  w.header().set("Cache-Control", "no-store");
  jsonResponse(w, 200,
               json::Ordered{{"siteId", site.ID}, {"files", std::move(files)}, {"receiptToken", issued ? receipt : ""}});
}

// Sites, and the thumbnails of files and of site entries.
void Sites::routes(Routes& routes) {
  routes.handle("POST /api/site/prepare", *this, &Sites::prepareSite);
  routes.handle("POST /api/site/complete", *this, &Sites::completeSite);
  routes.handle("GET /api/sites/{site}/manifest", *this, &Sites::siteManifest);
  routes.handle("GET /api/sites/{site}/thumbnails/{id}", *this, &Sites::siteThumbnail);
  // The last part may hold slashes or be empty; serveSite takes an empty one as a request for the
  // site's root.
  routes.handle("GET /sites/{site}/{path...}", *this, &Sites::serveSite);
  routes.handle("GET /api/files/{id}/thumbnail", *this, &Sites::fileThumbnail);
  routes.handle("PUT /api/upload/thumbnail/{id}", *this, &Sites::putFileThumbnail);
}

}  // namespace lumbra
