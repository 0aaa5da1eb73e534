// Thumbnails of published files: small JPEG previews for the share page and
// the site directory page, kept in the data directory's `thumbnails`
// folder and served from there as static files.
//
// The handlers are members of Sites (site_thumbnail.cpp): fileThumbnail
// (GET /api/files/{id}/thumbnail) and the site route both end in
// serveFileThumbnail, which answers the cached JPEG or makes one from a
// JPEG, PNG or GIF file under one of the two slots of thumbnailSlots;
// putFileThumbnail (PUT /api/upload/thumbnail/{id}) stores one that the
// uploading client made (for pictures and videos), decoded and encoded
// again under a slot too. Every decode holds a slot, and none takes more
// than thumbnailMaxDecodeBytes, so that however many pictures are asked
// for at once, decoding holds at most two budgets.
//
// A cache file is named by the file id, storage path and checksum, so a
// changed object gets a new name; it is written to a ".thumb-" temporary
// file in the folder and renamed into place, so a reader sees a complete
// old file or a complete new one. The file's release removes it
// (server/base/thumbnail_file.h), and so does the hourly sweep once no
// published file names it.
//
// What is declared here needs no Sites: the cache name and the making of a
// thumbnail from the bytes of an image. Both may run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/core/result.h"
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

// The cache file's name: lower-case hex SHA-256 of id + storage path +
// checksum, then ".jpg".
std::string thumbnailCacheName(const fileRecord& f);

// A JPEG of at most 160 x 120 from the bytes of a JPEG, PNG or GIF (its
// first frame): fitted into the box, on white, quality 82. Refuses an
// image without pixels or of more than 32,000,000 pixels by its header,
// before decoding it, and one whose decode would take more than
// thumbnailMaxDecodeBytes (a PNG or GIF frame of more than 12,582,912
// pixels; a JPEG is decoded at the scale that still covers its thumbnail,
// and refused when that raster and, for a multi-scan one, its
// coefficients pass the budget).
Result<std::string> makeThumbnail(std::string_view source);

}  // namespace lumbra
