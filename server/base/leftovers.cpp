#include "server/base/leftovers.h"

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "lib/core/os.h"
#include "server/base/fsutil.h"
#include "server/base/helpers.h"
#include "server/platform/upload_lock.h"

namespace lumbra {

namespace {

constexpr int createAttempts = 100;

timeutil::Instant modified(const os::FileInfo& st) {
  return timeutil::Instant(std::chrono::seconds(st.mtimeSec) + std::chrono::nanoseconds(st.mtimeNsec));
}

// Removes one file when its mark can be taken and it is still the file at
// its path; adds it to out.
void removeIfUnowned(const std::string& path, leftoverMark mark, std::chrono::nanoseconds minAge,
                     timeutil::Instant now, leftoverCounts& out) {
  int fd = os::open(path, os::readOnly);
  if (fd < 0) return;
  os::FileInfo st;
  const platform::lockFile h = platform::descriptorLockFile(fd);
  if (os::fstat(fd, st) == 0 && !st.isDir && now - modified(st) >= minAge) {
    auto taken = mark == leftoverMark::owner ? platform::tryOwnerLock(h) : platform::tryUploadLock(h, true);
    if (taken && *taken) {
      auto same = platform::sameFileAt(h, path);
      // Unlinked while the lock is held: whoever waits for it finds the
      // path gone or made anew, and opens again.
      if (same && *same && os::unlink(path) == 0) {
        out.files++;
        out.bytes += static_cast<int64_t>(st.size);
      }
    }
  }
  os::close(fd);
}

}  // namespace

Result<std::pair<int, std::string>> createOwnedFile(const std::string& dir, std::string_view prefix,
                                                    size_t idLength, int access) {
  for (int attempt = 1;; attempt++) {
    std::string path = joinPath(dir, std::string(prefix) + newID(idLength));
    int fd = os::open(path, access | os::create | os::exclusive, 0600);
    if (fd < 0) {
      if (errno != EEXIST || attempt >= createAttempts) return fail(osError("open", path, errno));
      continue;
    }
    // Between the creation and the mark the file looks unowned: a sweep
    // may have taken it then. Such a name is given up (the sweep removes
    // it) and another one made.
    const platform::lockFile h = platform::descriptorLockFile(fd);
    auto owned = platform::tryOwnerLock(h);
    if (!owned) {
      os::close(fd);
      (void)os::unlink(path);
      return fail(owned.error());
    }
    if (*owned) {
      auto same = platform::sameFileAt(h, path);
      if (same && *same) return std::pair{fd, std::move(path)};
    }
    os::close(fd);
    if (attempt >= createAttempts) return fail("open " + path + ": taken away while being created");
  }
}

leftoverCounts removeUnownedFiles(const std::string& dir, std::string_view prefix, std::string_view suffix,
                                  leftoverMark mark, std::chrono::nanoseconds minAge, timeutil::Instant now,
                                  bool recursive) {
  leftoverCounts out;
  // Names first: removing entries while the directory is being read may
  // skip or repeat some.
  std::vector<std::string> files, dirs;
  std::error_code ec;
  std::filesystem::directory_iterator it(os::fsPath(dir), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = os::utf8Path(it->path().filename());
    std::error_code typeErr;
    if (recursive && it->is_directory(typeErr)) {
      dirs.push_back(joinPath(dir, name));
    } else if (name.starts_with(prefix) && name.ends_with(suffix) && name.size() > prefix.size()) {
      files.push_back(joinPath(dir, name));
    }
  }
  for (const std::string& f : files) removeIfUnowned(f, mark, minAge, now, out);
  for (const std::string& d : dirs) out += removeUnownedFiles(d, prefix, suffix, mark, minAge, now, true);
  return out;
}

}  // namespace lumbra
