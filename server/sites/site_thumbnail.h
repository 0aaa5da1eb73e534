// Thumbnails of published files: small JPEG previews for the share page and
// the site directory page, kept in the data directory's `thumbnails`
// folder and served from there as static files.
//
// The handlers are members of Sites (site_thumbnail.cpp): fileThumbnail
// (GET /api/files/{id}/thumbnail) and the site route both end in
// serveFileThumbnail, which answers the cached JPEG or makes one from a
// JPEG, PNG or GIF file through ThumbnailWork; putFileThumbnail (PUT
// /api/upload/thumbnail/{id}) stores one that the uploading client made
// (for pictures and videos), decoded and encoded again under a slot too.
// Every decode holds one of two slots, and none takes more than
// thumbnailMaxDecodeBytes, so that however many pictures are asked for at
// once, decoding holds at most two budgets. A request that waits holds its
// server thread, so no more than thumbnailMaxWaits wait at once (for a
// slot, or for a thumbnail another request is making); one past them is
// answered at once with a retryable 503. Requests for the same thumbnail
// at the same time share one making of it: the first makes it, the others
// take its result.
//
// A cache file is named by the file id, storage path and checksum, so a
// changed object gets a new name; it is written to a ".thumb-" temporary
// file in the folder and renamed into place, so a reader sees a complete
// old file or a complete new one. The file's release removes it
// (server/base/thumbnail_file.h), and so does the hourly sweep once no
// published file names it.
//
// What is declared here needs no Sites: the cache name, the making of a
// thumbnail from the bytes of an image, and ThumbnailWork. All may run on
// any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/core/result.h"
#include "lib/http/http.h"
#include "server/base/db.h"

namespace lumbra {

// The largest stored file a thumbnail is made from (32 MiB).
inline constexpr int64_t thumbnailMaxSourceBytes = 32 << 20;
// The largest image decoded for a thumbnail, tested on the header first.
inline constexpr uint64_t thumbnailMaxPixels = 32'000'000;
// What one decode for a thumbnail may allocate in proportion to the image
// (48 MiB): its raster as decoded and whole-image working buffers.
inline constexpr uint64_t thumbnailMaxDecodeBytes = 48 << 20;
inline constexpr int thumbnailWidth = 160;
inline constexpr int thumbnailHeight = 120;
inline constexpr int thumbnailQuality = 82;
// The largest thumbnail a client may upload.
inline constexpr int64_t clientThumbnailMaxBytes = 65536;
// The requests that may wait at once for a decode (each holds its thread):
// enough for a page of pictures, a small part of the server's workers.
inline constexpr size_t thumbnailMaxWaits = 32;
// The retry interval of a request that found every wait taken (seconds).
inline constexpr int thumbnailBusyRetrySeconds = 5;

// A JPEG of at most 160 x 120 from the bytes of a JPEG, PNG or GIF (its
// first frame): fitted into the box, on white, quality 82. Refuses an
// image without pixels or of more than 32,000,000 pixels by its header,
// before decoding it, and one whose decode would take more than
// thumbnailMaxDecodeBytes (a PNG or GIF frame of more than 12,582,912
// pixels; a JPEG is decoded at the scale that still covers its thumbnail,
// and refused when that raster and, for a multi-scan one, its
// coefficients pass the budget).
Result<std::string> makeThumbnail(std::string_view source);

// The two slots every decode of a picture holds, the bounded waits for
// them, and the sharing of a thumbnail that several requests ask for at
// once.
class ThumbnailWork {
 public:
  struct GiveSlotBack {
    void operator()(std::counting_semaphore<2>* slots) const { slots->release(); }
  };
  // One slot, given back when it goes.
  using Slot = std::unique_ptr<std::counting_semaphore<2>, GiveSlotBack>;

  // What a request gets: a slot or the shared thumbnail, or why not: every
  // wait is taken (busy), or its client went away while it waited (gone),
  // which gets no answer.
  enum class Outcome { ready, failed, busy, gone };
  struct Shared {
    Outcome outcome = Outcome::failed;
    std::shared_ptr<const std::string> jpeg;  // when ready
  };

  ThumbnailWork() = default;
  ThumbnailWork(const ThumbnailWork&) = delete;
  ThumbnailWork& operator=(const ThumbnailWork&) = delete;

  // A slot at once when one is free, or after a wait among the bounded
  // ones; empty when every wait is taken or ctx ended while waiting
  // (ctx.done() tells which).
  Slot slot(const http::Context& ctx);
  // The thumbnail under key: made by make under a slot, or, when another
  // request is making it already, the result of that one. A maker whose
  // make fails once ctx has ended leaves the making to a request still
  // waiting for it. failed: make failed.
  Shared share(const std::string& key, const http::Context& ctx, const std::function<Result<std::string>()>& make);

  // The slots themselves (a test holds them in place of decodes).
  std::counting_semaphore<2>& slots() { return slots_; }

 private:
  struct Flight {
    size_t members = 0;   // the requests in it, its maker's included
    bool making = false;  // one of them holds a slot and makes it
    bool done = false;
    std::shared_ptr<const std::string> jpeg;
  };
  // Takes a wait when one is free (under mu_).
  bool enterWait();
  // A member leaves an unfinished flight; the last one removes it.
  void leave(const std::string& key, const std::shared_ptr<Flight>& flight);

  std::counting_semaphore<2> slots_{2};
  std::mutex mu_;
  std::condition_variable cv_;
  size_t waiting_ = 0;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace lumbra
