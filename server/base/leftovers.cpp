#include "server/base/leftovers.h"

#include <cerrno>
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "lib/core/os.h"
#include "lib/log/log.h"
#include "server/base/fsutil.h"
#include "server/base/helpers.h"
#include "server/platform/upload_lock.h"

namespace lumbra {

namespace {

constexpr int createAttempts = 100;

// How old a folder that held nothing when it was listed must be before a
// sweep takes it: a prepare makes its part folder before it writes the row
// that claims it.
constexpr auto emptyFolderAge = std::chrono::minutes(1);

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

// An entry of a directory as a listing saw it.
struct listedEntry {
  std::string key;  // the name less its suffix: what a claim names
  std::string path;
  os::FileInfo st;
  std::vector<std::pair<std::string, os::FileInfo>> files;  // a folder's
};

// The names of dir whose filter is true, with what lstat told of each.
std::vector<std::pair<std::string, os::FileInfo>> listNames(const std::string& dir,
                                                            const std::function<bool(const std::string&)>& take) {
  std::vector<std::pair<std::string, os::FileInfo>> out;
  std::vector<os::DirEntry> entries;
  (void)os::listDir(dir, entries);  // a folder that cannot be listed holds nothing to take
  for (const os::DirEntry& e : entries) {
    const std::string& name = e.name;
    if (name.empty() || name[0] == '.' || !take(name)) continue;
    os::FileInfo st;
    if (os::lstat(joinPath(dir, name), st) == 0) out.emplace_back(name, st);
  }
  return out;
}

// Syncs dir after removals, or says why it could not.
void syncAfterRemovals(const std::string& dir) {
  if (auto synced = syncRemovals(dir); !synced) {
    log::processLogger().warn("sync of removed leftovers", {{"dir", dir}, {"error", synced.error().message()}});
  }
}

}  // namespace

Result<void> syncRemovals(const std::string& dir) {
  if (auto synced = syncDir(dir); !synced && !is(synced.error(), errNotExist)) return synced;
  return ok();
}

Result<void> unlinkDurably(const std::string& path) {
  if (os::unlink(path) != 0 && errno != ENOENT) return fail(osError("remove", path, errno));
  // Synced even when the file was gone already: an earlier removal may
  // not have reached the disk.
  return syncRemovals(dirName(path));
}

leftoverCounts removeUnclaimed(const std::string& dir, std::string_view suffix, const claimedKeys& claimed,
                               std::chrono::nanoseconds minAge, timeutil::Instant now) {
  leftoverCounts out;
  std::vector<listedEntry> listed;
  auto named = [&](const std::string& n) { return n.size() > suffix.size() && n.ends_with(suffix); };
  for (auto& [name, st] : listNames(dir, named)) {
    listedEntry e{.key = name.substr(0, name.size() - suffix.size()), .path = joinPath(dir, name), .st = st};
    if (st.isDir) e.files = listNames(e.path, [](const std::string&) { return true; });
    listed.push_back(std::move(e));
  }
  if (listed.empty()) return out;
  auto open = claimed();
  if (!open) {
    log::processLogger().warn("sweep of unclaimed upload data", {{"dir", dir}, {"error", open.error().message()}});
    return out;
  }
  auto oldEnough = [&](const os::FileInfo& st, std::chrono::nanoseconds age) { return now - modified(st) >= age; };
  bool removedHere = false;
  for (const listedEntry& e : listed) {
    if (open->contains(e.key)) continue;
    if (!e.st.isDir) {
      if (oldEnough(e.st, minAge) && os::unlink(e.path) == 0) {
        out.files++;
        out.bytes += static_cast<int64_t>(e.st.size);
        removedHere = true;
      }
      continue;
    }
    bool removedInside = false;
    for (const auto& [name, st] : e.files) {
      if (st.isDir || !oldEnough(st, minAge) || os::unlink(joinPath(e.path, name)) != 0) continue;
      out.files++;
      out.bytes += static_cast<int64_t>(st.size);
      removedInside = true;
    }
    const bool mayGo = !e.files.empty() || oldEnough(e.st, std::max<std::chrono::nanoseconds>(minAge, emptyFolderAge));
    // Only an empty folder is removed: whatever appeared in it since the
    // listing stays, with the folder, for the next sweep.
    if (mayGo && os::remove(e.path) == 0) {
      removedHere = true;
    } else if (removedInside) {
      syncAfterRemovals(e.path);
    }
  }
  if (removedHere) syncAfterRemovals(dir);
  return out;
}

void bestEffortRemoval(std::string_view what, const Result<void>& done) {
  if (done) return;
  log::processLogger().warn("best-effort removal failed", {{"removal", what}, {"error", done.error().message()}});
}

leftoverCounts removeUnnamed(const std::string& dir, const namedKey& named, std::chrono::nanoseconds minAge,
                             timeutil::Instant now) {
  leftoverCounts out;
  bool removedHere = false;
  for (const auto& [name, st] : listNames(dir, [](const std::string&) { return true; })) {
    if (st.isDir || now - modified(st) < minAge) continue;
    auto owned = named(name);
    if (!owned) {
      log::processLogger().warn("sweep of unnamed objects", {{"dir", dir}, {"error", owned.error().message()}});
      break;
    }
    if (*owned || os::unlink(joinPath(dir, name)) != 0) continue;
    out.files++;
    out.bytes += static_cast<int64_t>(st.size);
    removedHere = true;
  }
  if (removedHere) syncAfterRemovals(dir);
  return out;
}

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
  std::vector<os::DirEntry> entries;
  (void)os::listDir(dir, entries);  // a folder that cannot be listed holds nothing to remove
  for (const os::DirEntry& e : entries) {
    const std::string& name = e.name;
    if (recursive && e.isDir) {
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
