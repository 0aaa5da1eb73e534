// Live transfers: files whose parts downloaders may fetch while the upload
// is still running.
#include "server/upload/live_upload.h"


#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "lib/core/os.h"
#include "lib/core/timeutil.h"
#include "lib/html/template.h"
#include "lib/http/context.h"
#include "server/base/db.h"
#include "server/base/fsutil.h"
#include "server/base/helpers.h"
#include "server/base/jsonapi.h"
#include "server/base/leftovers.h"
#include "server/base/plain_error.h"
#include "server/base/public_url.h"
#include "server/download/downloads.h"
#include "server/storage/storage.h"
#include "server/upload/resumable.h"
#include "server/upload/upload_domain.h"
#include "server/upload/uploads.h"
#include "server/upload/uploads_put.h"

namespace lumbra {

// Takes the authority up to the first "/", "?" or "#" and returns it behind a lower-case scheme.
// The authority keeps its spelling and port: "Host:8443/a?b" after the scheme gives "Host:8443".
// The scheme matches in any letter case; other schemes give nothing.
std::optional<std::string> httpsOrigin(std::string_view url) {
  static constexpr std::string_view scheme = "https://";
  // Keeps url[i] in range in the loop below and refuses a bare scheme as well.
  if (url.size() <= scheme.size()) return std::nullopt;
  for (size_t i = 0; i < scheme.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return std::nullopt;
  }
  std::string_view rest = url.substr(scheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // An "@" would put user information in front of the host, and that is no part of an origin.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  for (unsigned char c : authority) {
    if (c <= 0x20 || c >= 0x7f) return std::nullopt;
  }
  return "https://" + std::string(authority);
}

namespace {

// "/api/download/live/<id>": the manifest path of a file.
std::string manifestPath(const std::string& id) { return "/api/download/live/" + id; }

// This page does not poll the manifest. It reloads itself every 3 seconds, so the server decides
// anew each time whether to show the page again or deliver the file.
std::string passwordWaitingPage(const fileRecord& f) {
  std::string page;
  page +=
      "<!doctype html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>文件正在上传 · Lumbra</title>\n</head>\n<body>\n"
      "<h1>密码已验证，文件正在上传</h1>\n<p>";
  // The name is free text from the file's record, so it is escaped before it enters the markup.
  page += html::escapeText(f.Name, html::numericStyle);
  page +=
      "</p>\n<p>此页面将自动刷新，上传完成后即可下载。CLI 可输入同一密码边上传边下载。</p>\n"
      "<script>setTimeout(function () { location.reload(); }, 3000);</script>\n"
      "</body>\n</html>\n";
  return page;
}

// Shows the command for a download during the upload and follows the progress by script. The
// download link is in the page from the start but hidden until the manifest reports the file as
// done.
std::string waitingPage(const fileRecord& f, const std::string& base) {
  const std::string shareURL = base + "/d/" + f.ID;
  std::string page;
  page +=
      "<!doctype html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>文件正在上传 · Lumbra</title>\n"
      "<style>body{font-family:system-ui,sans-serif;max-width:40rem;margin:3rem auto;padding:0 1rem;"
      "line-height:1.6;color:#222}code{display:block;padding:.75rem;background:#f4f4f4;border-radius:4px;"
      "overflow-x:auto;white-space:pre}#state{font-weight:600}</style>\n"
      "</head>\n<body>\n<h1>文件正在上传</h1>\n<p>";
  page += html::escapeText(f.Name, html::numericStyle);
  page += "</p>\n<p>新版 CLI 可以边上传边下载，完整校验通过后才交付文件：</p>\n<pre><code>lumbra download &#34;";
  page += html::escapeText(shareURL, html::numericStyle);
  page +=
      "&#34;</code></pre>\n<p>浏览器请等待上传完成后再下载。</p>\n"
      "<p id=\"state\">正在等待发送方……</p>\n"
      "<p><a id=\"download\" href=\"/d/";
  page += f.ID;
  page +=
      "\" hidden>上传完成，点击下载</a></p>\n"
      "<script>\n"
      "(function () {\n"
      "  var state = document.getElementById('state');\n"
      "  var link = document.getElementById('download');\n"
      "  function later() { setTimeout(poll, 2000); }\n"
      "  function poll() {\n"
      "    fetch('/api/download/live/";
  page += f.ID;
  // The script reads status, size and bytesReady from liveManifestAnswer, so those keys and the
  // status texts must change together with it. 30 of 120 bytes shows 25%, and size 0 shows 0%
  // instead of dividing by zero. An error status ends the polling with a message; a network
  // failure or a body that is not JSON lands in catch and is tried again after 2 seconds.
  page +=
      "', {cache: 'no-store', credentials: 'same-origin'}).then(function (res) {\n"
      "      return res.json().then(function (body) { return {res: res, body: body}; });\n"
      "    }).then(function (a) {\n"
      "      var b = a.body || {};\n"
      "      if (!a.res.ok) { state.textContent = b.error || '传输已停止'; return; }\n"
      "      if (b.status === 'done') { state.textContent = '文件已校验完成'; link.hidden = false; return; }\n"
      "      if (b.status === 'verifying') {\n"
      "        state.textContent = '服务器正在校验';\n"
      "      } else {\n"
      "        var pct = b.size > 0 ? Math.round(100 * b.bytesReady / b.size) : 0;\n"
      "        state.textContent = '发送方正在上传，已收到 ' + pct + '%';\n"
      "      }\n"
      "      later();\n"
      "    }).catch(later);\n"
      "  }\n"
      "  poll();\n"
      "})();\n"
      "</script>\n</body>\n</html>\n";
  return page;
}

}  // namespace

// True as soon as the file has a live_uploads row, also after a failed verification or the release
// of its parts. A failed read is an error rather than false, so that canDirectUpload can refuse
// when the state is unknown.
Result<bool> Uploads::liveState(const std::string& id) {
  auto row = db_.queryRow("SELECT 1 FROM live_uploads WHERE file_id = ?", id);
  if (!row) return fail(row.error());
  return row->has_value();
}

// Stores the part twice: as an object of its own, which downloaders read during the upload, and as
// a part of the provider's multipart upload, which builds the final object. The separate object
// comes first, because the manifest and livePart offer a part on the strength of its row, and the
// object must be readable before the caller marks that row complete.
Result<std::string> Uploads::putLivePart(const http::Context& ctx, BlobStore& store, int partNumber,
                                         SpooledBody& body, int64_t size, const fileRecord& f) {
  // The path, the row and the multipart upload are all checked before the first write, so a
  // refusal here leaves nothing in the store.
  auto row = db_.queryRow("SELECT COALESCE(storage_path, '') FROM upload_parts WHERE file_id = ? AND part_number = ?",
                          f.ID, int64_t{partNumber});
  if (!row) return fail(row.error());
  if (!*row) return fail("live part " + std::to_string(partNumber) + " of " + f.ID + " has no part row");
  const std::string partPath = (*row)->text(0);
  if (partPath.empty()) return fail("live part " + std::to_string(partNumber) + " of " + f.ID + " has no storage path");
  if (!f.ProviderUploadID) return fail("live upload " + f.ID + " has no multipart upload");

  if (auto put = store.Put(ctx, partPath, body, size, "application/octet-stream"); !put) return fail(put.error());

  // A store that copies inside itself has the bytes already: the copy
  // spares the second upload. Whatever goes wrong with the copy, the
  // upload below still gives the part.
  if (const PartCopies* copies = store.Copies()) {
    auto copied = copies->copyPart(ctx, f.StoragePath, *f.ProviderUploadID, partNumber, partPath);
    // An empty answer counts as no copy and falls through to the upload.
    if (copied && !copied->empty()) return *copied;
  }

  // Put has read from this same descriptor; without the rewind PutPart would start where Put
  // stopped and not at the first byte.
  if (os::seek(body.fd(), 0) < 0) return fail(osError("seek", body.path(), errno));
  return store.PutPart(ctx, f.StoragePath, *f.ProviderUploadID, partNumber, body, size);
}

// The common gate of the pending page, the manifest and the part route; on false they return
// without writing more. Authorization comes first, so a caller without access does not learn the
// file's state. After it come 410 for an ended session, 404 for a file that is not live and 422
// for a failed verification.
bool Uploads::liveAvailable(http::ResponseWriter& w, http::Request& r, const fileRecord& f) {
  if (!needs_.authorizeFile(w, r, f)) return false;
  // The upload deadline binds only an unfinished file. A finished one passes until its own expiry,
  // so readers who began during the upload can still ask for the manifest and see it done.
  if (f.Status == fileStatus::cancelled || f.Status == fileStatus::expired || expired(f.ExpiresAt) ||
      (f.Status != fileStatus::done && timeutil::now() > uploadDeadline(f))) {
    protocolError(w, 410, "LIVE_UPLOAD_UNAVAILABLE", "The sender cancelled the upload or the session expired", false,
                  0, "Partial data was not published as a complete file", "stop_live_download");
    return false;
  }
  auto row = db_.queryRow("SELECT failure FROM live_uploads WHERE file_id = ?", f.ID);
  if (!row) {
    plainError(w, 503, "Storage temporarily unavailable", row.error());
    return false;
  }
  if (!*row) {
    plainError(w, 404, "404 page not found");
    return false;
  }
  // The failure text is the verdict: empty means that no failed verification has been recorded.
  if ((*row)->text(0).empty()) return true;
  protocolError(w, 422, "LIVE_CHECKSUM_MISMATCH", "The uploaded file failed integrity verification", false, 0,
                "Do not use the partial file; ask the sender to restart", "stop_live_download");
  return false;
}

void Uploads::serveLivePending(http::ResponseWriter& w, http::Request& r, const fileRecord& f) {
  // Set before the gate, so refusals carry the header too.
  if (f.ClientEncryption && !f.ClientEncryption->empty())
    w.header().set("Lumbra-Client-Encryption", *f.ClientEncryption);
  if (!liveAvailable(w, r, f)) return;
  const std::string base = publicURL(cfg_, r);
  w.header().set("Cache-Control", "no-store");
  w.header().set("Lumbra-Live-Manifest", base + manifestPath(f.ID));
  w.header().set("Retry-After", "1");
  // HEAD reports the planned size of the file, whereas GET below reports the length of the waiting
  // page. A client must not take the two for the same number.
  if (r.method == "HEAD") {
    w.header().set("Content-Length", std::to_string(f.ExpectedSize));
    w.writeHeader(202);
    return;
  }
  // The password page says that the password was verified; that holds here because liveAvailable
  // has already authorized the request.
  const std::string page =
      hasPassword(f) ? passwordWaitingPage(f) : waitingPage(f, base);
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.header().set("Content-Length", std::to_string(page.size()));
  w.writeHeader(202);
  (void)w.write(page);
}

void Uploads::liveManifest(http::ResponseWriter& w, http::Request& r) {
  auto got = plainFile(w, r, db_, r.pathValue("id"));
  if (!got) return;
  const fileRecord& f = *got;
  // Both headers are set before the gate, so its refusals are not cached either.
  w.header().set("Cache-Control", "no-store");
  w.header().set("Retry-After", "1");
  if (!liveAvailable(w, r, f)) return;
  auto plan = checkLiveManifest(r.ctx(), f, r.queryValue("from"));
  if (!plan) {
    writeRefusal(w, plan.error());
    return;
  }
  jsonResponse(w, 200, liveManifestAnswer(r, f, *plan));
}

// Gathers everything the manifest needs before any of it is written, so each failure can still
// become a refusal with its own status.
Checked<liveManifestPlan> Uploads::checkLiveManifest(const http::Context& ctx, const fileRecord& f,
                                                       const std::string& from) {
  auto live = db_.queryRow("SELECT checksum, part_size FROM live_uploads WHERE file_id = ?", f.ID);
  if (!live) return refuse(503, "Cannot read live transfer", live.error());
  // liveAvailable has just seen this row, so its absence now is an internal error and not a 404.
  if (!*live) return refuse(500, "Cannot read live transfer", errNotFound);
  liveManifestPlan plan{.checksum = (*live)->text(0), .partSize = (*live)->int64(1)};

  // A finished file is done whatever its multipart state says. If neither branch applies, the plan
  // keeps its default status.
  if (f.Status == fileStatus::done) {
    plan.status = fileStatus::done;
  } else if (auto assembled = multipartAssembled(f.ID); !assembled) {
    return refuse(503, "Cannot check multipart verification state", assembled.error());
  } else if (*assembled) {
    plan.status = uploadProgress::verifying;
  }

  if (!from.empty()) {
    // Without "from" the plan's default cursor stays. A given cursor is bounded here because
    // liveManifestAnswer adds the window to it.
    auto v = parseDecimalInt(from);
    if (!v || *v < 1 || *v > liveMaxCursor) return refuse(400, "Invalid live part cursor");
    plan.cursor = *v;
  }

  auto parts = readUploadParts(ctx, db_, f.ID);
  if (!parts) return refuse(503, "Cannot read live parts", parts.error());
  plan.parts = std::move(*parts);
  auto store = stores_.Select(f.StorageProfile);
  if (!store) return refuse(503, "Storage profile unavailable", store.error());
  plan.store = std::move(*store);
  return plan;
}

// Walks all parts once for two results: bytesReady counts every finished part, while entries lists
// only those inside the cursor's window. A client moves the cursor forward to see later parts, and
// its progress figure does not depend on the cursor.
json::Value Uploads::liveManifestAnswer(http::Request& r, const fileRecord& f, const liveManifestPlan& plan) {
  // Readers of a password file must pass the gate for every part, so only
  // an open file gets URLs straight into the store.
  const DirectTransfers* direct = plan.store->Direct();
  const bool presign = direct && !hasPassword(f);
  const std::string base = publicURL(cfg_, r);
  std::string actorID;
  bool actorKnown = false;

  int64_t bytesReady = 0;
  json::Value entries = json::Value::array();
  for (const uploadPartRecord& p : plan.parts) {
    // A part is finished when it has an ETag, a checksum and its full planned size; a part that
    // fails one of these is neither counted nor listed.
    if (p.ETag.empty() || p.Checksum.empty() || p.Size != p.ExpectedSize) continue;
    bytesReady += p.Size;
    // The window starts at the cursor and excludes its end: with cursor 5 and a window of 4, parts
    // 5 to 8 are listed. A done file lists none, as readers then use downloadUrl.
    if (plan.status == fileStatus::done || p.PartNumber < plan.cursor ||
        p.PartNumber >= plan.cursor + liveManifestWindow) {
      continue;
    }

    // The URL through livePart is the fallback. It stays, with an empty origin, when the store
    // cannot sign, the file has a password, signing fails or the signed URL is not HTTPS.
    std::string url = base + manifestPath(f.ID) + "/parts/" + std::to_string(p.PartNumber);
    std::string origin;
    if (presign) {
      // Computed for each part, so the validity asked for never reaches past the upload deadline,
      // however long the loop has run.
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(uploadDeadline(f) - timeutil::now());
      if (left > livePresignMaxValidity) left = livePresignMaxValidity;
      // Less than a second leaves nothing to sign for; the part waits for
      // the next manifest (it counts in bytesReady all the same).
      if (left < std::chrono::seconds(1)) continue;
      // The signer takes a file record, so a copy is pointed at the part's object and given a name
      // of its own. f must stay unchanged, since the traffic record and the answer below use it.
      fileRecord object = f;
      object.StoragePath = p.StoragePath;
      object.Name = f.Name + ".part-" + std::to_string(p.PartNumber);
      if (auto signedURL = direct->presignDownload(r.ctx(), left, object); signedURL) {
        if (auto o = httpsOrigin(*signedURL)) {
          url = *signedURL;
          origin = *o;
          // The actor is looked up at most once per manifest, and not at all when no URL is
          // signed.
          if (!actorKnown) {
            actorID = needs_.downloadActor(r);
            actorKnown = true;
          }
          // The bytes will go from the store to the reader without passing this server, so the
          // full part size is recorded when the URL is handed out.
          needs_.recordDownloadTraffic(r.ctx(), f, "live-direct", p.Size, true, "granted", actorID);
        }
      }
    }
    // Part numbers start at 1, so with a part size of 8 part 3 begins at 16. This relies on every
    // part before it having exactly partSize bytes.
    entries.push_back(json::Value{{"checksum", p.Checksum},
                                  {"downloadUrl", url},
                                  {"offset", (static_cast<int64_t>(p.PartNumber) - 1) * plan.partSize},
                                  {"partNumber", p.PartNumber},
                                  {"size", p.Size},
                                  {"storageOrigin", origin}});
  }

  return json::Value{
      {"bytesReady", bytesReady},
      {"checksum", plan.checksum},
      {"checksumPending", plan.checksum.empty()},
      {"clientEncryption", f.ClientEncryption ? json::Value(*f.ClientEncryption) : json::Value(nullptr)},
      {"downloadUrl", base + "/d/" + f.ID},
      {"id", f.ID},
      {"name", f.Name},
      {"partSize", plan.partSize},
      {"parts", std::move(entries)},
      {"size", f.ExpectedSize},
      {"status", plan.status},
  };
}

// Sends one finished part through the server from its separate object, so it works before the
// whole file exists. The gate runs again for each part, which is why readers of a password file
// are sent here.
void Uploads::livePart(http::ResponseWriter& w, http::Request& r) {
  auto number = parseDecimalInt(r.pathValue("part"));
  if (!number || *number < 1) {
    plainError(w, 404, "404 page not found");
    return;
  }
  auto got = plainFile(w, r, db_, r.pathValue("id"));
  if (!got) return;
  const fileRecord& f = *got;
  if (!liveAvailable(w, r, f)) return;

  // Both conditions must hold, so a part that is still being sent finds no row and gets 425 with a
  // hint to retry.
  auto row = db_.queryRow(
      "SELECT size, COALESCE(storage_path, ''), COALESCE(checksum, '') FROM upload_parts WHERE file_id = ? AND "
      "part_number = ? AND completed_at IS NOT NULL AND etag IS NOT NULL",
      f.ID, *number);
  if (!row) {
    errorJSON(w, 503, "Cannot read live part", row.error());
    return;
  }
  if (!*row) {
    w.header().set("Retry-After", "1");
    errorJSON(w, 425, "This live part is not ready yet");
    return;
  }
  const int64_t size = (*row)->int64(0);
  const std::string partPath = (*row)->text(1);
  const std::string checksum = (*row)->text(2);

  auto store = stores_.Select(f.StorageProfile);
  if (!store) {
    errorJSON(w, 503, "Storage unavailable", store.error());
    return;
  }
  // Opened before the 200 is written, because a status cannot be taken back. An object already
  // removed by releaseLiveParts thus still ends in a 503.
  auto opened = (*store)->OpenRange(r.ctx(), partPath, 0, -1);
  if (!opened) {
    errorJSON(w, 503, "Live part unavailable; refresh the manifest", opened.error());
    return;
  }
  BlobReadCloser& reader = *opened->Reader;
  w.header().set("Content-Type", "application/octet-stream");
  // The length comes from the row and is promised before the first byte; copyBlob gets the same
  // number and reports whether the copy was complete.
  w.header().set("Content-Length", std::to_string(size));
  w.header().set("Cache-Control", "no-store");
  w.header().set("Upload-Checksum", checksum);
  w.writeHeader(200);
  const BlobCopy copy = copyBlob(w, reader, size);
  (void)reader.close();
  // Records the bytes actually copied and not the part's size, so a broken transfer counts only
  // for what was sent.
  needs_.recordDownloadTraffic(r.ctx(), f, "live-proxy", copy.copied, false,
                               copy.complete ? "completed" : "interrupted", needs_.downloadActor(r));
}

// Deletes the separate part objects and sets the flag last. A failure on the way leaves the flag
// at 0, and the next run deletes again from the first part.
Result<void> Uploads::releaseLiveParts(const http::Context& ctx, const fileRecord& f) {
  // No row: not a live file; a set flag: released before.
  auto released = db_.queryRow("SELECT released FROM live_uploads WHERE file_id = ?", f.ID);
  // A failed read of the flag does not stop the release: deleting once more does no harm, while
  // skipping could leave objects behind.
  if (released && (!*released || (*released)->int64(0) != 0)) return ok();

  auto parts = readUploadParts(ctx, db_, f.ID);
  if (!parts) return fail(parts.error());
  auto store = stores_.Select(f.StorageProfile);
  if (!store) return fail(store.error());
  for (const uploadPartRecord& p : *parts) {
    // A part without a path has no object of its own to delete.
    if (p.StoragePath.empty()) continue;
    if (auto d = (*store)->Delete(ctx, p.StoragePath); !d) return d;
  }
  auto done = db_.exec("UPDATE live_uploads SET released = 1 WHERE file_id = ?", f.ID);
  if (!done) return fail(done.error());
  return ok();
}

// Releases the parts of files that were finished longer than liveReleaseDelay ago, which leaves
// readers time to fetch what an earlier manifest offered. Returns the number of failures; files
// skipped because they are gone or busy do not count.
int64_t Uploads::cleanupLiveParts(const http::Context& ctx, timeutil::Instant now) {
  // The query compares this as text, so it follows time only while completed_at is stored in the
  // same form.
  const std::string cutoff = timeutil::formatRFC3339(now - liveReleaseDelay);
  auto rows = db_.query(
      "SELECT f.id FROM files f JOIN live_uploads l ON l.file_id = f.id WHERE f.status = 'done' AND l.released = 0 "
      "AND f.completed_at IS NOT NULL AND f.completed_at < ?",
      cutoff);
  if (!rows) {
    bestEffort("release of published live parts (transfers read)", rows);
    return 1;
  }
  int64_t failures = 0;
  std::vector<std::string> ids;
  for (const auto& row : *rows) {
    std::string id = row.text(0);
    if (!id.empty()) ids.push_back(std::move(id));
  }
  for (const std::string& id : ids) {
    // Stopping early loses nothing: the files left over still have released = 0, and a later pass
    // selects them again.
    if (ctx.done()) return failures;
    // Under the file's task lock, as the cleanup's other work on a file:
    // a file in use (an administrator's delete, say) is left to the next
    // pass rather than waited for.
    http::DeadlineContext wait(ctx, liveReleaseLockWait);
    // Each file gets its own full wait. The deadline covers only the locking; the release below
    // runs under ctx, so a slow deletion is not cut off by it.
    auto held = holdUpload(wait, id, true, "");
    if (!held) {
      if (!is(held.error(), errNotFound) && !is(held.error(), errUploadNotLocked)) {
        bestEffortRemoval("parts of a published live transfer", Result<void>(fail(held.error())));
        ++failures;
      }
      continue;
    }
    // The status is checked again under the lock, since the file may have changed after the query
    // listed it.
    if (held->f.Status != fileStatus::done) continue;
    // A failure stays unreleased; the next pass deletes again.
    auto released = releaseLiveParts(ctx, held->f);
    if (!released) ++failures;
    bestEffortRemoval("parts of a published live transfer", released);
  }
  return failures;
}

}  // namespace lumbra
