#include "server/sites/site_thumbnail.h"

#include <cerrno>
#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "lib/core/os.h"
#include "lib/core/timeutil.h"
#include "lib/http/context.h"
#include "lib/http/serve_content.h"
#include "lib/image/image.h"
#include "server/base/disk_space.h"
#include "server/base/fsutil.h"
#include "server/base/helpers.h"
#include "server/base/jsonapi.h"
#include "server/base/plain_error.h"
#include "server/base/thumbnail_file.h"
#include "server/sites/sites.h"
#include "server/storage/storage.h"
#include "server/upload/resumable.h"

namespace lumbra {

namespace {

constexpr auto thumbnailStorageTimeout = std::chrono::seconds(15);
constexpr unsigned cacheDirMode = 0700;

constexpr auto waitPoll = std::chrono::milliseconds(25);

void notFound(http::ResponseWriter& w) { plainError(w, 404, "404 page not found"); }

// What a 503 of either thumbnail route names in its log line.
Error waitsTaken() {
  return Error("all " + std::to_string(thumbnailMaxWaits) + " waits for a thumbnail decode are taken");
}

// Every wait for a decode is taken: come back shortly.
void thumbnailsBusy(http::ResponseWriter& w) {
  w.header().set("Cache-Control", "no-store");
  w.header().set("Retry-After", std::to_string(thumbnailBusyRetrySeconds));
  plainError(w, 503, "Thumbnails busy, try again shortly", waitsTaken());
}

// Writes the JPEG under its cache name through a temporary file of its own
// in the same folder, so that concurrent writers never share a file and a
// reader never sees a partial one. The temporary name is gone on every way
// out.
Result<void> writeCacheFile(const std::string& dir, const std::string& name, std::string_view jpeg) {
  if (auto made = mkdirAll(dir, cacheDirMode); !made) return fail(made.error());
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 4 && fd < 0; attempt++) {
    tmp = joinPath(dir, ".thumb-" + newID(16));
    fd = os::open(tmp, os::writeOnly | os::create | os::exclusive, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail(osError("create", tmp, errno));
  struct Remover {
    const std::string& path;
    ~Remover() { (void)os::unlink(path); }
  } remover{tmp};
  auto written = writeAll(fd, jpeg, tmp);
  const int closed = os::close(fd);
  if (!written) return fail(written.error());
  if (closed != 0) return fail(osError("close", tmp, errno));
  if (os::rename(tmp, joinPath(dir, name)) != 0) return fail(osError("rename", tmp, errno));
  return ok();
}

// Serves an open cache file the way a static file server would; false when
// it cannot be read at all (the caller then makes the thumbnail anew).
[[nodiscard]] bool serveCached(http::ResponseWriter& w, http::Request& r, const std::string& path) {
  const int fd = os::open(path, os::readOnly);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { (void)os::close(fd); }
  } closer{fd};
  os::FileInfo st;
  if (os::fstat(fd, st) != 0 || st.isDir) return false;
  const timeutil::Instant modtime{std::chrono::seconds(st.mtimeSec) + std::chrono::nanoseconds(st.mtimeNsec)};
  http::serveContent(w, r, modtime, static_cast<int64_t>(st.size),
                     [fd](int64_t offset, std::span<char> buf) -> Result<size_t> {
                       size_t got = 0;
                       while (got < buf.size()) {
                         const int64_t n = os::pread(fd, buf.data() + got, buf.size() - got,
                                                     static_cast<uint64_t>(offset) + got);
                         if (n < 0) {
                           if (errno == EINTR) continue;
                           return fail("read thumbnail: " + os::errorText(errno));
                         }
                         if (n == 0) break;
                         got += static_cast<size_t>(n);
                       }
                       return got;
                     });
  return true;
}

// The files whose thumbnail may be shown at all: published, live, and with
// nothing about them (a password, a single reading, client encryption, a
// private queue) that a preview would give away.
bool thumbnailEligible(const fileRecord& f) {
  return f.Status == fileStatus::done && !expired(f.ExpiresAt) && !f.BurnConsumedAt &&
         !(f.ClientEncryption && !f.ClientEncryption->empty()) && !f.QueueID && !hasPassword(f);
}

bool generatedType(const std::string& contentType) {
  return contentType == "image/jpeg" || contentType == "image/png" || contentType == "image/gif";
}

}  // namespace

Result<std::string> makeThumbnail(std::string_view source) {
  auto header = image::readHeader(source);
  if (!header) return fail(header.error());
  if (header->width < 1 || header->height < 1 ||
      static_cast<uint64_t>(header->width) * static_cast<uint64_t>(header->height) > thumbnailMaxPixels) {
    return fail("image dimensions out of range");
  }
  // A JPEG is decoded no larger than it needs to be to cover its thumbnail.
  const image::Size box = image::fitInto(header->width, header->height, thumbnailWidth, thumbnailHeight);
  auto decoded =
      image::decode(source, {.maxPixels = thumbnailMaxPixels, .maxBytes = thumbnailMaxDecodeBytes, .cover = box});
  if (!decoded) return fail(decoded.error());
  const image::Size size = image::fitInto(decoded->fullWidth, decoded->fullHeight, thumbnailWidth, thumbnailHeight);
  return image::encodeJPEG(image::renderOnWhite(*decoded, size), thumbnailQuality);
}

bool ThumbnailWork::enterWait() {
  if (waiting_ >= thumbnailMaxWaits) return false;
  waiting_++;
  return true;
}

ThumbnailWork::Slot ThumbnailWork::slot(const http::Context& ctx) {
  if (slots_.try_acquire()) return Slot(&slots_);
  std::unique_lock lock(mu_);
  if (!enterWait()) return nullptr;
  for (;;) {
    // A slot given back wakes no one: the waits look again every poll.
    if (slots_.try_acquire() || ctx.done()) {
      waiting_--;
      return ctx.done() ? nullptr : Slot(&slots_);
    }
    cv_.wait_for(lock, waitPoll);
  }
}

void ThumbnailWork::leave(const std::string& key, const std::shared_ptr<Flight>& flight) {
  if (--flight->members > 0 || flight->done) return;
  if (auto it = flights_.find(key); it != flights_.end() && it->second == flight) flights_.erase(it);
}

ThumbnailWork::Shared ThumbnailWork::share(const std::string& key, const http::Context& ctx,
                                           const std::function<Result<std::string>()>& make) {
  std::unique_lock lock(mu_);
  const auto found = flights_.find(key);
  Slot held;
  if (found == flights_.end() && slots_.try_acquire()) {
    held = Slot(&slots_);
  } else if (!enterWait()) {
    return {Outcome::busy, nullptr};
  }
  const std::shared_ptr<Flight> flight =
      found != flights_.end() ? found->second : (flights_[key] = std::make_shared<Flight>());
  flight->members++;
  flight->making = flight->making || held != nullptr;
  // The flight is over for everyone in it: its result stays with them, and
  // a later request finds the cache (or makes it anew, if that failed).
  const auto finish = [&](std::shared_ptr<const std::string> jpeg) {
    flight->done = true;
    flight->making = false;
    flight->jpeg = std::move(jpeg);
    if (auto it = flights_.find(key); it != flights_.end() && it->second == flight) flights_.erase(it);
    flight->members--;
    cv_.notify_all();
    return Shared{flight->jpeg ? Outcome::ready : Outcome::failed, flight->jpeg};
  };
  for (;;) {
    if (!held && !flight->done && !flight->making && !ctx.done() && slots_.try_acquire()) {
      held = Slot(&slots_);
      flight->making = true;
      waiting_--;
    }
    if (held) {
      lock.unlock();
      Result<std::string> made = fail("not made");
      try {
        made = make();
      } catch (...) {
        lock.lock();
        held.reset();
        (void)finish(nullptr);
        throw;
      }
      lock.lock();
      held.reset();
      if (!made && ctx.done()) {
        // It failed for the maker's client alone: another one makes it.
        flight->making = false;
        leave(key, flight);
        cv_.notify_all();
        return {Outcome::gone, nullptr};
      }
      return finish(made ? std::make_shared<const std::string>(std::move(*made)) : nullptr);
    }
    if (flight->done) {
      waiting_--;
      flight->members--;
      return {flight->jpeg ? Outcome::ready : Outcome::failed, flight->jpeg};
    }
    if (ctx.done()) {
      waiting_--;
      leave(key, flight);
      return {Outcome::gone, nullptr};
    }
    cv_.wait_for(lock, waitPoll);
  }
}

void Sites::fileThumbnail(http::ResponseWriter& w, http::Request& r) { serveFileThumbnail(w, r, r.pathValue("id")); }

// Only a file that an active, unexpired site binds: the file's own link may
// have lapsed while the site still shows it.
void Sites::siteThumbnail(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.pathValue("id");
  auto serves = siteServesFile(db_, r.pathValue("site"), id);
  if (!serves) return plainError(w, 503, "Storage temporarily unavailable", serves.error());
  if (!*serves) return notFound(w);
  serveFileThumbnail(w, r, id);
}

void Sites::serveFileThumbnail(http::ResponseWriter& w, http::Request& r, const std::string& id) {
  auto got = plainFile(w, r, db_, id);
  if (!got) return;
  if (!thumbnailEligible(*got)) return notFound(w);
  const fileRecord& f = *got;
  if (!needs_.authorizeFile(w, r, f)) return;
  if (f.BurnAfterRead) return notFound(w);

  const std::string dir = thumbnailsDir(cfg_.DataDir);
  const std::string name = thumbnailFileName(f);
  w.header().set("Cache-Control", "public, max-age=300");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Content-Type", "image/jpeg");
  // A cached thumbnail is served whatever the file's type: that is how a
  // client's thumbnail of a video is shown.
  if (serveCached(w, r, joinPath(dir, name))) return;

  if (!generatedType(f.ContentType) || f.Size > thumbnailMaxSourceBytes) return notFound(w);

  const std::string cacheFile = joinPath(dir, name);
  const auto make = [&]() -> Result<std::string> {
    // Made meanwhile by a request that came before.
    if (auto cached = readFileAll(cacheFile)) return std::move(*cached);
    std::string source;
    source.reserve(static_cast<size_t>(f.Size) + 1);
    {
      http::DeadlineContext ctx(r.ctx(), thumbnailStorageTimeout);
      auto store = stores_.Select(f.StorageProfile);
      if (!store) return fail(store.error());
      auto opened = (*store)->OpenRange(ctx, f.StoragePath, 0, f.Size);
      if (!opened) return fail(opened.error());
      std::unique_ptr<BlobReadCloser> reader = std::move(opened->Reader);
      // One byte more than the limit tells a stored object that grew past it.
      const size_t cap = static_cast<size_t>(thumbnailMaxSourceBytes) + 1;
      char buf[64 << 10];
      Result<void> read = ok();
      while (source.size() < cap) {
        if (ctx.done()) {
          read = fail(ctx.err());
          break;
        }
        auto n = reader->read(std::span<char>(buf, std::min(sizeof buf, cap - source.size())));
        if (!n) {
          read = fail(n.error());
          break;
        }
        if (*n == 0) break;
        source.append(buf, *n);
      }
      (void)reader->close();
      if (!read) return fail(read.error());
      if (source.size() > static_cast<size_t>(thumbnailMaxSourceBytes)) return fail("source too large");
    }
    thumbnailDecodes_++;
    auto jpeg = makeThumbnail(source);
    source.clear();
    source.shrink_to_fit();
    if (!jpeg) return fail(jpeg.error());
    // The cache only spares work: the thumbnail is answered whether or not
    // it could be kept.
    if (auto kept = writeCacheFile(dir, name, *jpeg); !kept) {
      log_.warn("cache thumbnail", {{"id", f.ID}, {"error", kept.error().message()}});
    }
    return jpeg;
  };
  const ThumbnailWork::Shared made = thumbnailWork_.share(name, r.ctx(), make);
  switch (made.outcome) {
    case ThumbnailWork::Outcome::gone:
      return;
    case ThumbnailWork::Outcome::busy:
      return thumbnailsBusy(w);
    case ThumbnailWork::Outcome::failed:
      return notFound(w);
    case ThumbnailWork::Outcome::ready:
      break;
  }
  w.header().set("Content-Length", std::to_string(made.jpeg->size()));
  w.writeHeader(200);
  if (r.method != "HEAD") (void)w.write(*made.jpeg);
}

void Sites::putFileThumbnail(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.pathValue("id");
  auto got = plainFile(w, r, db_, id);
  if (!got) return;
  if (!thumbnailEligible(*got) || got->BurnAfterRead) return notFound(w);
  const fileRecord& f = *got;
  if (!f.ContentType.starts_with("image/") && !f.ContentType.starts_with("video/")) {
    return errorJSON(w, 400, "此文件类型不支持缩略图");
  }

  bool allowed = timeutil::now() < needs_.uploadDeadline(f) &&
                 uploadTokenMatches(r.header.get("Upload-Token"), f.UploadTokenHash);
  if (!allowed) {
    auto use = needs_.useKey(r);
    if (!use) return writeRefusal(w, use.error());
    auto [keyID, keyOK] = *use;
    allowed = keyOK && !keyID.empty() && f.APIKeyID && *f.APIKeyID == keyID;
  }
  if (!allowed) return errorJSON(w, 403, "只有文件上传者可以提供缩略图");

  http::Body& body = r.body();
  body.limit(static_cast<uint64_t>(clientThumbnailMaxBytes));
  std::string data;
  char buf[16 << 10];
  for (;;) {
    auto n = body.read(std::span<char>(buf, sizeof buf));
    if (!n) {
      w.closeAfter();
      if (bodyWaitRefused(n.error())) return writeRefusal(w, bodyWaitRefusal());
      return errorJSON(w, 400, "缩略图不能超过 64KB");
    }
    if (*n == 0) break;
    data.append(buf, *n);
  }

  auto header = image::readHeader(data);
  if (!header || header->format != image::Format::jpeg || header->width < 1 || header->width > thumbnailWidth ||
      header->height < 1 || header->height > thumbnailHeight) {
    return errorJSON(w, 400, "缩略图必须是最多 160×120 的 JPEG 图片");
  }
  // The stored file is always the server's own encoding of what was sent.
  Result<std::string> jpeg = fail("not encoded");
  {
    const ThumbnailWork::Slot slot = thumbnailWork_.slot(r.ctx());
    if (!slot && r.ctx().done()) return;
    if (!slot) return errorJSON(w, 503, "缩略图处理繁忙，请稍后重试", waitsTaken());
    auto decoded = image::decode(data, {.maxPixels = static_cast<uint64_t>(thumbnailWidth) * thumbnailHeight,
                                        .maxBytes = thumbnailMaxDecodeBytes});
    if (!decoded) return errorJSON(w, 400, "缩略图数据无效");
    jpeg = image::encodeJPEG(*decoded, thumbnailQuality);
  }
  if (!jpeg) return errorJSON(w, 400, "缩略图数据无效");

  // Its bytes are the file's: held to the free-space reserve and an
  // anonymous sender's budgets, and gone when the file's bytes go.
  auto stored = needs_.storeClientThumbnail(r.ctx(), f.ID, static_cast<int64_t>(jpeg->size()), [&] {
    return writeCacheFile(thumbnailsDir(cfg_.DataDir), thumbnailFileName(f), *jpeg);
  });
  if (!stored) {
    return writeRefusal(w, stored.error().refusalOr(writeFailureRefusal(stored.error().error, 503, "无法保存缩略图")));
  }
  jsonResponse(w, 200, json::Value{{"success", true}});
}

}  // namespace lumbra
