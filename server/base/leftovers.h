// What a process that ended mid-write leaves behind, and how it is told
// from what a live writer is still working on.
//
// Several processes may share one data directory, so neither age nor the
// start of this process says whether a temporary file is still someone's.
// Its writer says it: createOwnedFile makes the file and marks it with the
// owner's lock (platform::tryOwnerLock) on the open descriptor, held until
// the writer closes it, and the system drops that lock however the process
// ends. A sweep removes a file only while it holds that lock itself and the
// file is still the one at the path, so it never takes a file a live
// writer has, in this process or another.
//
// Lock files are swept by the same rule with the upload locks' exclusive
// lock in place of the owner's mark.
//
// What an upload session keeps between its requests (a folder of parts, a
// staging file) has no writer holding it; its session's row says whose it
// is. removeUnclaimed removes such entries once no open session claims
// them, which is how what a power cut brought back of a removal, or what a
// process that ended mid-release left, goes. Removals are made durable in
// their directories (unlinkDurably), so a cut cannot bring them back.
//
// Any thread may create and sweep at once; nothing here keeps state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "lib/core/result.h"
#include "lib/core/timeutil.h"

namespace lumbra {

// What a sweep removed: temporary files and their bytes, and lock files
// (empty; counted apart).
struct leftoverCounts {
  int64_t files = 0;
  int64_t bytes = 0;
  int64_t lockFiles = 0;
  leftoverCounts& operator+=(const leftoverCounts& o) {
    files += o.files;
    bytes += o.bytes;
    lockFiles += o.lockFiles;
    return *this;
  }
};

// A new, never reused file prefix + newID(idLength) in dir, created
// exclusively with mode 0600, opened with access (os::writeOnly or
// os::readWrite) and carrying its owner's mark until the descriptor closes.
// Gives the descriptor and the path.
Result<std::pair<int, std::string>> createOwnedFile(const std::string& dir, std::string_view prefix,
                                                    size_t idLength, int access);

// Which lock tells a sweep that a file is free.
enum class leftoverMark {
  owner,       // temporary files made by createOwnedFile
  uploadLock,  // the upload locks' lock files: nobody holds the name
};

// Removes the files of dir (and, with recursive, of its subdirectories)
// whose names start with prefix and end with suffix, that were last
// modified at least minAge before now and whose mark shows no holder.
// Files that cannot be opened or locked are left alone; a missing dir is
// nothing to do. Gives the files removed and their bytes in files/bytes.
leftoverCounts removeUnownedFiles(const std::string& dir, std::string_view prefix, std::string_view suffix,
                                  leftoverMark mark, std::chrono::nanoseconds minAge, timeutil::Instant now,
                                  bool recursive = false);

// The keys that open sessions claim (a failure to tell removes nothing).
using claimedKeys = std::function<Result<std::set<std::string>>()>;

// Removes the entries of dir whose names end with suffix and whose keys
// (the name less the suffix) claimed does not give back: a file that was
// last modified at least minAge before now, and a folder's files of that
// age, then the folder once it is empty. claimed is asked after the
// listing, so an entry made after it is never taken, and an entry listed
// is one whose session had its row before the entry was made; a session
// once no longer open never becomes open again. A folder that held nothing
// when it was listed may be one that a prepare made a moment before its row
// is written: it is removed only at least a minute (and minAge) old. Names
// that start with "." (writers' temporary files, removeUnownedFiles's) are
// left alone. claimed is not asked when nothing is listed. Gives the files
// removed and their bytes in files/bytes.
leftoverCounts removeUnclaimed(const std::string& dir, std::string_view suffix, const claimedKeys& claimed,
                               std::chrono::nanoseconds minAge, timeutil::Instant now);

// A clean-up of storage that nothing waits on (an object or part folder
// taken away after a failure, the parts of a published live transfer): a
// failure is logged as a warning naming what was being removed, and the
// caller goes on. What it leaves is reclaimed later: a part folder by the
// sweep of folders no open session claims, an object by the sweep of
// objects no row names (removeUnnamed), live parts by the next pass.
void bestEffortRemoval(std::string_view what, const Result<void>& done);

// Removes the plain files directly in dir (no folder, nothing starting
// with ".") that were last modified at least minAge before now and that
// named says no row names. named is asked once per file, after the listing
// and only for files old enough, so what is looked up is what is there; a
// failed look-up removes nothing. Gives the files removed and their bytes
// in files/bytes.
using namedKey = std::function<Result<bool>(const std::string& name)>;
leftoverCounts removeUnnamed(const std::string& dir, const namedKey& named, std::chrono::nanoseconds minAge,
                             timeutil::Instant now);

// Removes a file (a missing one is removed already) and syncs its
// directory, so that a power cut cannot bring it back; a missing directory
// has nothing to sync.
Result<void> unlinkDurably(const std::string& path);

// Syncs the removal of entries of dir; a missing dir has nothing to sync.
Result<void> syncRemovals(const std::string& dir);

}  // namespace lumbra
