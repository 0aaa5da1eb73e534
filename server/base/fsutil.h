// File-system helpers shared by the settings files, the stores and the
// start-up: whole-file reads, directory trees with a chosen mode and
// absolute paths. System errors as values (osError, errNotExist,
// errNoSpace) are server/platform/os_error.h, which this header brings.
#pragma once

#include <string>
#include <string_view>

#include "lib/core/os.h"
#include "lib/core/result.h"
#include "server/platform/os_error.h"

namespace lumbra {

// The whole content of a file (a directory fails with the read error).
Result<std::string> readFileAll(const std::string& path);

// Creates the directory and its missing parents with `mode` (less the
// umask); an existing directory is success, an existing non-directory fails.
Result<void> mkdirAll(const std::string& path, unsigned mode);

// mkdirAll that also makes every directory it creates durable: the entry of
// each new directory is synced in its parent, so a file synced into the
// deepest one survives a power cut together with the path to it.
Result<void> mkdirAllSynced(const std::string& path, unsigned mode);

// Removes path and, for a directory, everything under it, without following
// symbolic links; a missing path is success. Every removal is a call of
// lib/core/os.h; the first that fails ends it with that failure, naming
// its path, and what was removed before stays removed.
Result<void> removeAll(const std::string& path);

// Writes the file's data and size to stable storage (os::sync, retried on
// EINTR); a failure names path.
Result<void> syncFile(int fd, const std::string& path);

// Makes the directory's entries durable: a file created or renamed into it
// survives a power cut only once this has returned (syncing the file does
// not sync the name that points at it).
Result<void> syncDir(const std::string& dir);

// Lexically cleaned path: repeated separators joined, "." dropped, ".."
// resolved against what precedes it, no trailing separator (except the root
// itself), written with the system's separator.
std::string cleanFilePath(std::string_view path);

// The path made absolute against the working directory, and cleaned.
Result<std::string> absolutePath(std::string_view path);

// Joins two path pieces with one separator.
std::string joinPath(std::string_view dir, std::string_view name);

// The directory part of a path ("." for a bare name).
std::string dirName(std::string_view path);

// Writes every byte to fd (retrying short writes and EINTR); a failure
// names path.
Result<void> writeAll(int fd, std::string_view bytes, const std::string& path);

// The write-back of a file being written on to its end from `from` (its
// start, or the end an append goes on from), started a window at a time
// while the writing goes on, so that the sync at its end (a durable
// upload's) finds most of the bytes on their way to the disk already and
// the disk works while the body still streams.
class WriteBehind {
 public:
  static constexpr uint64_t kWindow = uint64_t{8} << 20;
  explicit WriteBehind(int fd, uint64_t from = 0) : fd_(fd), written_(from), started_(from) {}
  // After n more bytes were written at the file's end.
  void wrote(uint64_t n) {
    written_ += n;
    if (written_ - started_ < kWindow) return;
    os::startWriteBack(fd_, started_, written_ - started_);
    started_ = written_;
  }

 private:
  int fd_;
  uint64_t written_, started_;
};

}  // namespace lumbra
