/*
 * Derives a thumbnail's path from its file record and removes it.
 */
#include "server/base/thumbnail_file.h"

#include <cerrno>

#include "lib/core/os.h"
#include "server/base/fsutil.h"
#include "server/base/helpers.h"

namespace lumbra {

std::string thumbnailsDir(const std::string& dataDir) { return joinPath(dataDir, "thumbnails"); }

std::string thumbnailFileName(const fileRecord& f) {
  // A missing checksum counts as empty text. Removal needs the record's values as they were when
  // the thumbnail was named.
  return hashString(f.ID + f.StoragePath + f.Checksum.value_or("")) + ".jpg";
}

Result<void> removeThumbnail(const std::string& dataDir, const fileRecord& f) {
  const std::string path = joinPath(thumbnailsDir(dataDir), thumbnailFileName(f));
  // A thumbnail already gone counts as removed.
  if (os::unlink(path) != 0 && errno != ENOENT) return fail(osError("remove", path, errno));
  return ok();
}

}  // namespace lumbra
