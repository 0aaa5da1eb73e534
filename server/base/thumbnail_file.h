// Where a file's thumbnail lies in the data directory, and the bytes a
// stored file takes of the disk.
//
// A file has at most one thumbnail, in the data directory's `thumbnails`
// folder under a name made of its id, storage path and checksum: the one
// its uploading client gave (PUT /api/upload/thumbnail/{id}) or the one
// made from its picture and kept as a cache. It is the file's own: it goes
// with the file's stored bytes (Uploads::releaseUploadResources), and the
// hourly sweep removes one that no published file names.
#pragma once

#include <cstdint>
#include <string>

#include "lib/core/result.h"
#include "server/base/db.h"

namespace lumbra {

// <dataDir>/thumbnails
std::string thumbnailsDir(const std::string& dataDir);

// The thumbnail's name in thumbnailsDir: lower-case hex SHA-256 of id +
// storage path + checksum, then ".jpg".
std::string thumbnailFileName(const fileRecord& f);

// Removes f's thumbnail, if it has one. Not synced: one that a power cut
// brings back is named by no row and goes with the hourly sweep.
Result<void> removeThumbnail(const std::string& dataDir, const fileRecord& f);

// The block a stored file takes at least of the disk, whatever its size:
// what the anonymous budgets count a file in (anonymous_budget.h), so that
// many tiny files cannot hold more of the disk than they are counted for.
inline constexpr int64_t storedBlock = 4096;

// bytes rounded up to whole blocks (0 for 0).
constexpr int64_t inBlocks(int64_t bytes) {
  return bytes <= 0 ? 0 : (bytes + storedBlock - 1) / storedBlock * storedBlock;
}

}  // namespace lumbra
