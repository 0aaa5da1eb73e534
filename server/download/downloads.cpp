// Download serving: /d/{id}, /i/{id} and /raw/{id}.
#include "server/download/downloads.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/http/serve_content.h"
#include "lib/log/throttle.h"
#include "server/base/db.h"
#include "server/base/helpers.h"
#include "server/base/plain_error.h"
#include "server/base/public_url.h"
#include "server/download/file_password.h"
#include "server/sharing/file_share.h"
#include "server/storage/storage.h"

namespace lumbra {

namespace {


// Consuming requests of a file with neither limit nor burn-after-reading
// may skip counting: a parallel or resumed client fetches a file in many
// ranges, and only the one that starts at byte 0 is the download itself.
bool rangeSkipsCount(const http::Request& r) {
  std::string range = r.header.get("Range");
  return !range.empty() && !trimSpace(range).starts_with("bytes=0-");
}

constexpr std::string_view kCountDownload =
    "UPDATE files SET download_count = download_count + ?, "
    "burn_consumed_at = CASE WHEN burn_after_read <> 0 THEN ? ELSE burn_consumed_at END "
    "WHERE id = ? AND (max_downloads IS NULL OR download_count < max_downloads) AND burn_consumed_at IS NULL";

// A failure of the read path comes as often as clients ask for files (a
// store out of descriptors fails every download): its lines go through a
// throttle, one key per kind of failure, with counts.
void logReadFailure(std::string_view client, std::string_view what, std::initializer_list<log::Attr> attrs) {
  static log::Throttle lines(log::processLogger());
  lines.note(what, log::Level::Error, what, attrs, client);
}
void logReadFailure(http::ResponseWriter& w, std::string_view what, std::initializer_list<log::Attr> attrs) {
  logReadFailure(w.clientName(), what, attrs);
}

}  // namespace

std::string quotedETag(const fileRecord& f) {
  std::string out(1, '"');
  out += f.ETag.value_or("");
  out += '"';
  return out;
}

// ---- free helpers ----

std::optional<std::string> reprDigest(std::string_view checksum) {
  constexpr std::string_view prefix = "sha256 ";
  if (!checksum.starts_with(prefix)) return std::nullopt;
  return "sha-256=:" + std::string(checksum.substr(prefix.size())) + ":";
}

BlobCopy copyBlob(http::ResponseWriter& w, BlobReadCloser& reader, int64_t length,
                  const std::function<bool()>& beforeLast) {
  BlobCopy out;
  if (length <= 0) {
    out.complete = length == 0;
    return out;
  }
  auto lastMayGo = [&] { return !beforeLast || beforeLast(); };
  if (reader.nativeFd() >= 0) {
    // A local file: the kernel moves the bytes (the writer keeps the
    // socket corked to the answer's end), and a step is counted once it
    // is sent.
    uint64_t want = static_cast<uint64_t>(length);
    if (reader.length() >= 0) want = std::min(want, static_cast<uint64_t>(reader.length()));
    uint64_t offset = reader.offset();
    uint64_t left = want;
    while (left > 0) {
      uint64_t step = std::min(left, downloadSendStep);
      if (step == left && !lastMayGo()) return out;
      if (!w.sendFile(reader.nativeFd(), offset, step)) return out;
      out.copied += static_cast<int64_t>(step);
      offset += step;
      left -= step;
    }
    out.complete = want == static_cast<uint64_t>(length);
    return out;
  }
  std::unique_ptr<char[]> buf(new char[downloadCopyBuffer]);
  int64_t left = length;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(downloadCopyBuffer)));
    auto n = reader.read(std::span<char>(buf.get(), want));
    // A store that ends early cannot complete the answer it promised.
    if (!n || *n == 0) return out;
    if (static_cast<int64_t>(*n) == left && !lastMayGo()) return out;
    if (!w.write(std::string_view(buf.get(), *n))) return out;
    out.copied += static_cast<int64_t>(*n);
    left -= static_cast<int64_t>(*n);
  }
  out.complete = true;
  return out;
}

// ---- handlers ----

void Downloads::downloadFile(http::ResponseWriter& w, http::Request& r) {
  if (wantsFileSharePage(r)) {
    needs_.fileSharePage(w, r);
    return;
  }
  serveStoredFile(w, r, true);
}

void Downloads::viewFile(http::ResponseWriter& w, http::Request& r) {
  if (r.path.size() > 2 && r.path.starts_with("/i/") && wantsFileSharePage(r)) {
    needs_.fileSharePage(w, r);
    return;
  }
  serveStoredFile(w, r, false);
}

void Downloads::serveStoredFile(http::ResponseWriter& w, http::Request& r, bool download) {
  auto got = plainFile(w, r, db_, r.pathValue("id"));
  if (!got) return;
  const fileRecord& f = *got;

  auto live = needs_.liveState(r.ctx(), f.ID);
  if (!live) {
    plainError(w, 503, "Storage temporarily unavailable", live.error());
    return;
  }
  if (f.Status == fileStatus::preparing) {
    if (*live) {
      // Readers of a live transfer take the parts through the manifest;
      // the whole file waits for the verified completion.
      needs_.serveLivePending(w, r, f);
      return;
    }
    // A queued file's gate answers its own unavailability.
    if (!f.QueueID && expired(f.ExpiresAt)) {
      plainError(w, 410, "File expired");
      return;
    }
    if (!authorizeFile(w, r, f)) return;
    w.header().set("Cache-Control", "private, no-store");
    w.header().set("Retry-After", "3");
    w.writeHeader(202);
    return;
  }
  if (f.Status != fileStatus::done) {
    plainError(w, 404, "404 page not found");
    return;
  }

  if (!f.QueueID && (expired(f.ExpiresAt) || f.BurnConsumedAt)) {
    plainError(w, 410, "File expired");
    return;
  }
  if (!authorizeFile(w, r, f)) return;

  w.header().set("Lumbra-Receipt-Token", needs_.receiptToken(f));
  if (*live)
    w.header().set("Lumbra-Live-Manifest", publicURL(cfg_, r) + "/api/download/live/" + f.ID);
  if (f.ClientEncryption && !f.ClientEncryption->empty()) w.header().set("Lumbra-Client-Encryption", *f.ClientEncryption);

  if (r.method == "POST") {
    // The password form posts to the file's own path; once through the
    // gate the browser goes back to it with a plain GET.
    w.header().set("Location", escapedPath(r));
    w.writeHeader(303);
    return;
  }

  if (download && f.MaxDownloads && f.DownloadCount >= *f.MaxDownloads) {
    plainError(w, 403, "Download limit exceeded");
    return;
  }

  const bool limited = f.MaxDownloads.has_value() || f.BurnAfterRead;
  bool consumes = download || f.BurnAfterRead;
  if (download && !limited && rangeSkipsCount(r)) consumes = false;
  sql::LogSync::Ticket counted;
  bool burnt = false;
  if (r.method == "GET" && consumes) {
    // The read above only spared this statement in the plain cases; its
    // guard is what decides between concurrent downloads. The count of a
    // file without a limit is only a record, and its commit does not wait
    // for the disk. A limited file's count decides the next download, so it
    // must be on disk before this one completes: it commits without
    // waiting as well, the log is synced while the file goes out, and the
    // file's last bytes wait for that sync (concurrent downloads share
    // the syncs). A burn-after-reading file is read once, so nothing is
    // gained by sending first: its commit is synced, and a sync that fails
    // undoes it instead of leaving the file burnt and undelivered.
    const std::string at = isoNow();
    auto count = [&](sql::Tx& tx) { return tx.exec(kCountDownload, download ? 1 : 0, at, f.ID); };
    Result<int64_t> changed = db_.transaction(
        count, sql::TxMode::Immediate, f.BurnAfterRead ? sql::Durability::Synced : sql::Durability::Unsynced);
    if (!changed) {
      // A full disk (or a failing database) must not take the read path
      // down: a file without a limit is served uncounted, since its count
      // is only a record. A limited file's count decides whether it may be
      // served at all, so that one waits until the count can be kept.
      logReadFailure(w, "count download", {{"id", f.ID}, {"error", changed.error().message()}});
      if (limited) {
        w.header().set("Retry-After", "60");
        plainError(w, 503, "Storage temporarily unavailable", changed.error());
        return;
      }
    } else if (*changed == 0) {
      plainError(w, 410, "File unavailable");
      return;
    } else if (f.BurnAfterRead) {
      burnt = true;
    } else if (limited) {
      counted = countSyncs_.request();
    }
  }

  w.header().set("Lumbra-Download-Mode", "proxy");
  if (!limited) w.header().set("Lumbra-Parallel-Ranges", "true");
  if (download && r.method == "GET") needs_.shareEvent(r.ctx(), f.ID, "download-requested");
  if (download && directDownload(w, r, f)) return;

  w.header().set("Content-Type", f.ContentType);
  // An attachment is saved, not shown, by today's browsers; the sandbox
  // holds for every way the bytes are shown all the same.
  w.header().set("Content-Security-Policy", storedContentPolicy);
  w.header().set("ETag", quotedETag(f));
  if (auto digest = reprDigest(f.Checksum.value_or(""))) w.header().set("Repr-Digest", *digest);
  const bool attachment =
      download || f.QueueID.has_value() || hasPassword(f);
  w.header().set("Content-Disposition", contentDisposition(attachment ? "attachment" : "inline", f.Name));
  serveBlob(w, r, download, f, counted);
  if (burnt) {
    // The one download is over, however it went: what is left of the
    // file is its row, which answers 410 from now on. The answer's last
    // bytes go out first.
    w.flush();
    needs_.releaseConsumed(f.ID);
  }
}

bool Downloads::countOnDisk(sql::LogSync::Ticket& counted, const fileRecord& f) {
  if (!counted) return true;
  auto synced = countSyncs_.wait(counted);
  counted = {};
  if (synced) return true;
  // As often as clients ask for limited files while the disk fails.
  logReadFailure("", "sync download count", {{"id", f.ID}, {"error", synced.error().message()}});
  return false;
}

void Downloads::serveBlob(http::ResponseWriter& w, http::Request& r, bool download, const fileRecord& f,
                          sql::LogSync::Ticket counted) {
  auto store = stores_.Select(f.StorageProfile);
  if (!store) {
    plainError(w, 500, "Storage profile unavailable", store.error());
    return;
  }
  if (f.Size < 0) {
    plainError(w, 500, "Storage error", Error("the file row has a negative size"));
    return;
  }
  w.header().set("Accept-Ranges", "bytes");

  // One range, held to the file's ETag; an empty If-Range is none.
  const std::string etag = quotedETag(f);
  const std::string ifRange = r.header.get("If-Range");
  auto ranges = http::requestedRanges(r.header.get("Range"),
                                      ifRange.empty() ? std::nullopt : std::optional<std::string_view>(ifRange),
                                      f.Size, {.etag = etag});
  if (!ranges) {
    w.header().set("Content-Range", "bytes */" + std::to_string(f.Size));
    plainError(w, 416, "Requested range not satisfiable");
    return;
  }
  const bool partial = !ranges->empty();
  const int64_t start = partial ? ranges->front().start : 0;
  const int64_t length = partial ? ranges->front().length : f.Size;
  if (partial) {
    w.header().set("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) +
                                        "/" + std::to_string(f.Size));
  }
  w.header().set("Content-Length", std::to_string(length));
  const int status = partial ? 206 : 200;
  if (r.method == "HEAD") {
    w.writeHeader(status);
    return;
  }
  // An empty answer has no last step to hold back.
  if (length == 0 && !countOnDisk(counted, f)) {
    plainError(w, 500, "Storage error", Error("the download count could not be kept on disk"));
    return;
  }

  auto opened = (*store)->OpenRange(r.ctx(), f.StoragePath, start, partial ? length : -1);
  if (!opened) {
    logReadFailure(w, "read stored object",
                   {{"id", f.ID}, {"storage", (*store)->ID()}, {"error", opened.error().message()}});
    plainError(w, 502, "Storage error", opened.error());
    return;
  }
  std::unique_ptr<BlobReadCloser> reader = std::move(opened->Reader);
  struct Closer {
    BlobReadCloser& reader;
    ~Closer() { (void)reader.close(); }
  } closer{*reader};

  w.writeHeader(status);
  // A count that is not on disk ends the answer before its last bytes.
  BlobCopy copy = copyBlob(w, *reader, length, [&] { return countOnDisk(counted, f); });
  if (r.method == "GET" && download) {
    recordDownloadTraffic(r.ctx(), f, "proxy", copy.copied, false, copy.complete ? "completed" : "interrupted",
                          needs_.downloadActor(r));
    if (copy.complete && start == 0 && copy.copied == f.Size) needs_.shareEvent(r.ctx(), f.ID, "download-served");
  }
}

// The three paths of a stored file: download, view and raw.
void Downloads::routes(Routes& routes) {
  routes.handle("GET /d/{id}", *this, &Downloads::downloadFile);
  routes.handle("HEAD /d/{id}", *this, &Downloads::downloadFile);
  routes.handle("POST /d/{id}", *this, &Downloads::downloadFile);
  routes.handle("GET /i/{id}", *this, &Downloads::viewFile);
  routes.handle("HEAD /i/{id}", *this, &Downloads::viewFile);
  routes.handle("POST /i/{id}", *this, &Downloads::viewFile);
  routes.handle("GET /raw/{id}", *this, &Downloads::viewFile);
  routes.handle("HEAD /raw/{id}", *this, &Downloads::viewFile);
  routes.handle("POST /raw/{id}", *this, &Downloads::viewFile);
}

}  // namespace lumbra
