// The operating system's file calls in one form for every platform the server
// runs on: paths are UTF-8 text, open files are small integer descriptors,
// offsets are 64 bits wide (files over 4 GiB work everywhere), and a failure
// returns -1 with the cause in errno, in the POSIX error numbers.
//
// Every descriptor is closed to child programs. A file opened here may be
// renamed or removed while it is open, on every platform: a reader keeps
// reading what it opened. Unlinking frees the name at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>
#include <ctime>

namespace lumbra::os {

// Open flags: one access mode, optionally combined with the others.
inline constexpr int readOnly = 0;
inline constexpr int writeOnly = 1;
inline constexpr int readWrite = 2;
inline constexpr int create = 4;     // create when missing, with `mode`
inline constexpr int exclusive = 8;  // with create: fail with EEXIST when present
inline constexpr int truncate = 16;  // cut an existing file to zero

int open(const std::string& path, int flags, unsigned mode = 0600);
int close(int fd);

// Reads and writes at the file position; short counts are possible.
int64_t read(int fd, void* buf, size_t n);
int64_t write(int fd, const void* buf, size_t n);
// Reads and writes at an offset, leaving the file position alone.
int64_t pread(int fd, void* buf, size_t n, uint64_t offset);
int64_t pwrite(int fd, const void* buf, size_t n, uint64_t offset);
// Moves the file position to an absolute offset.
int seek(int fd, uint64_t offset);
// Writes the file's data and size to stable storage.
int sync(int fd);
// Makes a directory's entries (a rename into it) durable where the platform
// needs that separately; elsewhere it does nothing.
int syncDir(const std::string& path);
int truncateFile(int fd, uint64_t size);
// Sets aside room on the disk for the file's first `bytes` without
// changing its size, so that writes within them find the space taken
// even when the disk has filled meanwhile. Where the file system cannot
// (or the platform has no such call), -1 with errno set.
int reserveSpace(int fd, uint64_t bytes);
// Starts writing the file's bytes in [offset, offset+length) to the disk
// without waiting for it, so that a later sync has less to wait for. A
// hint: where the platform has no such call it does nothing.
void startWriteBack(int fd, uint64_t offset, uint64_t length);
// Bytes that an unprivileged writer may still put on the file system that
// holds path, or -1 with errno set.
int64_t availableSpace(const std::string& path);

struct FileInfo {
  bool isDir = false;
  uint64_t size = 0;
  int64_t mtimeSec = 0;   // modification time, seconds since 1970 UTC
  int64_t mtimeNsec = 0;  // and the nanoseconds within that second
};
int stat(const std::string& path, FileInfo& info);  // follows symbolic links
int lstat(const std::string& path, FileInfo& info);
int fstat(int fd, FileInfo& info);

int unlink(const std::string& path);
// Removes a file or an empty directory.
int remove(const std::string& path);
// Replaces an existing target file. On Windows the move is on the disk
// when this returns; elsewhere syncDir of the target's directory makes it so.
int rename(const std::string& source, const std::string& target);
int link(const std::string& existing, const std::string& newPath);
int mkdir(const std::string& path, unsigned mode);
// A directory's entries, "." and ".." left out, in no order: each name and
// whether it is a directory itself (a link is not followed). Fails with
// ENOENT for no directory there (ENOTDIR for a file, where the platform
// tells them apart); out is then empty.
struct DirEntry {
  std::string name;
  bool isDir = false;
};
int listDir(const std::string& path, std::vector<DirEntry>& out);
// Sets the permission bits where the platform has them (elsewhere its
// access lists protect files, and this does nothing).
int chmod(const std::string& path, unsigned mode);
int fchmod(int fd, unsigned mode);
// The working directory; empty with errno set on failure.
std::string currentDir();

// Broken-down time in UTC and in the local time zone, safe for threads.
void utcTime(std::time_t t, std::tm& out);
void localTime(std::time_t t, std::tm& out);

// The lower-case form of a Unicode code point by the system's case tables
// (the code point itself when it has none).
uint32_t lowerRune(uint32_t cp);

// The descriptors this process may hold open at once (files and sockets
// alike), and raising it: the soft limit goes up to the hard one, so that
// a server started from a login shell (1,024) is not held to that. Both
// give the limit in force afterwards; 0 where the platform has no such
// limit (Windows: sockets and files are handles, bounded only by memory).
size_t descriptorLimit();
size_t raiseDescriptorLimit();
// The opens (open, and the upload lock files') that failed for want of a
// descriptor (EMFILE, ENFILE) since the process began.
uint64_t descriptorShortages();

// The system's message for an errno value.
std::string errorText(int err);

// A UTF-8 path for std::filesystem, and back: the narrow forms of
// std::filesystem use the system code page on some platforms.
std::filesystem::path fsPath(std::string_view utf8);
std::string utf8Path(const std::filesystem::path& p);

// An environment variable as UTF-8 text; nullopt-like: `found` false when unset.
std::string getEnv(const char* name, bool* found = nullptr);

// The platform's path rules: its separators, and how long the root prefix of
// an absolute path is ("/" here; "C:\" or "\\" on Windows), 0 for a relative path.
bool isPathSeparator(char c);
char pathSeparator();
size_t absoluteRootLength(std::string_view path);

// The seam through which a test makes chosen file calls fail as if the
// system had refused them. While a fault is set it sees each call of
// open, close, read, write, pread, pwrite, seek, sync, syncDir,
// truncateFile, reserveSpace, availableSpace, stat, lstat, fstat, unlink,
// remove, rename, link, mkdir, listDir, chmod and fchmod: its name as
// written here and its path
// (for a descriptor, the path it was opened by while the fault was set,
// else ""; for rename and link, the source, and the target beside it).
// The function must not make file calls itself. An error number it returns
// is that call's failure (-1 with errno set), and nothing is done; 0 lets
// the call go on. A failed close is the one exception: the descriptor is
// closed all the same, as a write error the system reports only at close
// leaves it. An empty function takes the fault away. Only tests set one.
// Other units with file calls of their own ask the same function (the
// upload lock files: "open", "lock", "fstat" and "stat" of the lock file).
struct FileCall {
  std::string_view op;
  std::string_view path;
  std::string_view target = {};
};
using FileFault = std::function<int(const FileCall&)>;
void setFileFault(FileFault fault);

}  // namespace lumbra::os
