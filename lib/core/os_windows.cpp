// The file calls on Windows, through the wide-character API so that every
// UTF-8 path works whatever the system code page. Descriptors are C runtime
// descriptors wrapping the file handles; all reads and writes go through the
// handles with explicit 64-bit offsets.
#include <windows.h>
#include <io.h>
#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/core/os.h"
#include "lib/core/os_fault.h"

namespace lumbra::os {

namespace {

int errnoFor(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_CURRENT_DIRECTORY:
      return EACCES;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_BUFFER_OVERFLOW:
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      return ENOSYS;
    default:
      return EIO;
  }
}

int failWith(DWORD e) {
  errno = errnoFor(e);
  return -1;
}
int failLast() { return failWith(GetLastError()); }

std::wstring wide(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// FILETIME counts 100 ns steps from 1601.
void setTime(const FILETIME& ft, FileInfo& info) {
  uint64_t t = (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
  constexpr uint64_t epochDiff = 116444736000000000ull;
  int64_t since = static_cast<int64_t>(t - epochDiff);
  info.mtimeSec = since / 10000000;
  info.mtimeNsec = (since % 10000000) * 100;
}

// A positional transfer; a synchronous handle moves its file position too,
// which the descriptor's own position tracks separately (see read/write).
int64_t transfer(int fd, void* buf, size_t n, uint64_t offset, bool writing) {
  HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD done = 0;
  BOOL okay = writing ? WriteFile(h, buf, want, &done, &ov) : ReadFile(h, buf, want, &done, &ov);
  if (!okay) {
    DWORD e = GetLastError();
    if (!writing && e == ERROR_HANDLE_EOF) return 0;
    return failWith(e);
  }
  return done;
}

int64_t position(int fd) {
  LARGE_INTEGER zero{}, pos{};
  if (!SetFilePointerEx(handleOf(fd), zero, &pos, FILE_CURRENT)) return failLast();
  return pos.QuadPart;
}

int setPosition(int fd, int64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = offset;
  if (!SetFilePointerEx(handleOf(fd), to, nullptr, FILE_BEGIN)) return failLast();
  return 0;
}

int attributesInfo(const std::string& path, FileInfo& info) {
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (!GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &d)) return failLast();
  info.isDir = (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.size = (uint64_t{d.nFileSizeHigh} << 32) | d.nFileSizeLow;
  setTime(d.ftLastWriteTime, info);
  return 0;
}

std::atomic<unsigned> aside{0};

}  // namespace

int open(const std::string& path, int flags, unsigned) {
  if (int e = detail::pathFault("open", path)) return detail::failedWith(e);
  DWORD access = 0;
  switch (flags & 3) {
    case writeOnly: access = GENERIC_WRITE; break;
    case readWrite: access = GENERIC_READ | GENERIC_WRITE; break;
    default: access = GENERIC_READ; break;
  }
  DWORD disposition = OPEN_EXISTING;
  if ((flags & create) && (flags & exclusive)) disposition = CREATE_NEW;
  else if ((flags & create) && (flags & truncate)) disposition = CREATE_ALWAYS;
  else if (flags & create) disposition = OPEN_ALWAYS;
  else if (flags & truncate) disposition = TRUNCATE_EXISTING;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};  // not inherited by child programs
  HANDLE h = CreateFileW(wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                         disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    // A directory opened as a file reports access denied; POSIX says EISDIR.
    if (e == ERROR_ACCESS_DENIED) {
      DWORD a = GetFileAttributesW(wide(path).c_str());
      if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) {
        errno = EISDIR;
        return -1;
      }
    }
    return failWith(e);
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | ((flags & 3) == readOnly ? _O_RDONLY : 0));
  if (fd < 0) {
    CloseHandle(h);
    errno = EMFILE;
    detail::notedOpen(-1, path);
    return -1;
  }
  detail::notedOpen(fd, path);
  return fd;
}

// A faulted close still closes: the descriptor is gone whatever close
// answers, as a delayed write error leaves it.
int close(int fd) {
  const int e = detail::fdFault("close", fd);
  detail::notedClose(fd);
  const int rc = _close(fd);
  return e ? detail::failedWith(e) : rc;
}

int64_t read(int fd, void* buf, size_t n) {
  if (int e = detail::fdFault("read", fd)) return detail::failedWith(e);
  int64_t pos = position(fd);
  if (pos < 0) return -1;
  int64_t got = transfer(fd, buf, n, static_cast<uint64_t>(pos), false);
  if (got > 0 && setPosition(fd, pos + got) != 0) return -1;
  return got;
}

int64_t write(int fd, const void* buf, size_t n) {
  if (int e = detail::fdFault("write", fd)) return detail::failedWith(e);
  int64_t pos = position(fd);
  if (pos < 0) return -1;
  int64_t put = transfer(fd, const_cast<void*>(buf), n, static_cast<uint64_t>(pos), true);
  if (put > 0 && setPosition(fd, pos + put) != 0) return -1;
  return put;
}

int64_t pread(int fd, void* buf, size_t n, uint64_t offset) {
  if (int e = detail::fdFault("pread", fd)) return detail::failedWith(e);
  // ReadFile with an offset moves the handle's position: put it back, so
  // positional reads leave the position alone as they do on POSIX.
  int64_t pos = position(fd);
  if (pos < 0) return -1;
  int64_t got = transfer(fd, buf, n, offset, false);
  int e = errno;
  setPosition(fd, pos);
  errno = e;
  return got;
}

int64_t pwrite(int fd, const void* buf, size_t n, uint64_t offset) {
  if (int e = detail::fdFault("pwrite", fd)) return detail::failedWith(e);
  int64_t pos = position(fd);
  if (pos < 0) return -1;
  int64_t put = transfer(fd, const_cast<void*>(buf), n, offset, true);
  int e = errno;
  setPosition(fd, pos);
  errno = e;
  return put;
}

int seek(int fd, uint64_t offset) {
  if (int e = detail::fdFault("seek", fd)) return detail::failedWith(e);
  return setPosition(fd, static_cast<int64_t>(offset));
}

int sync(int fd) {
  if (int e = detail::fdFault("sync", fd)) return detail::failedWith(e);
  if (!FlushFileBuffers(handleOf(fd))) return failLast();
  return 0;
}

// There is no directory handle to flush here: rename moves with
// MOVEFILE_WRITE_THROUGH, which returns only once the new name is on the
// disk, and a file's own entry is flushed with its data by FlushFileBuffers.
int syncDir(const std::string& path) {
  if (int e = detail::pathFault("syncDir", path)) return detail::failedWith(e);
  return 0;
}

int64_t availableSpace(const std::string& path) {
  if (int e = detail::pathFault("availableSpace", path)) return detail::failedWith(e);
  ULARGE_INTEGER free{};
  if (!GetDiskFreeSpaceExW(wide(path).c_str(), &free, nullptr, nullptr)) return failLast();
  return static_cast<int64_t>(free.QuadPart);
}

// Windows has no call that starts a range's write-back without waiting for
// it; the sync at the end does it all.
void startWriteBack(int, uint64_t, uint64_t) {}

// The allocation of a file may be larger than its end; it holds while
// the file is open (the database's own handle keeps it).
int reserveSpace(int fd, uint64_t bytes) {
  if (int e = detail::fdFault("reserveSpace", fd)) return detail::failedWith(e);
  FILE_ALLOCATION_INFO alloc{};
  alloc.AllocationSize.QuadPart = static_cast<LONGLONG>(bytes);
  if (!SetFileInformationByHandle(handleOf(fd), FileAllocationInfo, &alloc, sizeof alloc)) return failLast();
  return 0;
}

int truncateFile(int fd, uint64_t size) {
  if (int e = detail::fdFault("truncateFile", fd)) return detail::failedWith(e);
  FILE_END_OF_FILE_INFO eof{};
  eof.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFileInformationByHandle(handleOf(fd), FileEndOfFileInfo, &eof, sizeof eof)) return failLast();
  return 0;
}

int stat(const std::string& path, FileInfo& info) {
  if (int e = detail::pathFault("stat", path)) return detail::failedWith(e);
  return attributesInfo(path, info);
}
int lstat(const std::string& path, FileInfo& info) {
  if (int e = detail::pathFault("lstat", path)) return detail::failedWith(e);
  return attributesInfo(path, info);
}

int fstat(int fd, FileInfo& info) {
  if (int e = detail::fdFault("fstat", fd)) return detail::failedWith(e);
  BY_HANDLE_FILE_INFORMATION d;
  if (!GetFileInformationByHandle(handleOf(fd), &d)) return failLast();
  info.isDir = (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.size = (uint64_t{d.nFileSizeHigh} << 32) | d.nFileSizeLow;
  setTime(d.ftLastWriteTime, info);
  return 0;
}

// A file that is open elsewhere keeps its name after DeleteFileW until the
// last handle closes, which would block a new file of that name. Moving it to
// a hidden name first frees the name at once, as unlink does on POSIX.
namespace {

int unlinkFile(const std::string& path) {
  std::wstring w = wide(path);
  DWORD a = GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return failLast();
  if (a & FILE_ATTRIBUTE_DIRECTORY) {
    errno = EISDIR;
    return -1;
  }
  std::wstring moved = w + L".lumbra-deleted-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                       std::to_wstring(aside.fetch_add(1));
  if (MoveFileExW(w.c_str(), moved.c_str(), 0)) {
    if (!DeleteFileW(moved.c_str())) {
      // Open without delete sharing: put it back rather than leave it aside.
      DWORD e = GetLastError();
      MoveFileExW(moved.c_str(), w.c_str(), 0);
      return failWith(e);
    }
    return 0;
  }
  if (!DeleteFileW(w.c_str())) return failLast();
  return 0;
}

}  // namespace

int unlink(const std::string& path) {
  if (int e = detail::pathFault("unlink", path)) return detail::failedWith(e);
  return unlinkFile(path);
}

int remove(const std::string& path) {
  if (int e = detail::pathFault("remove", path)) return detail::failedWith(e);
  DWORD a = GetFileAttributesW(wide(path).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return failLast();
  if (a & FILE_ATTRIBUTE_DIRECTORY) {
    if (!RemoveDirectoryW(wide(path).c_str())) return failLast();
    return 0;
  }
  return unlinkFile(path);
}

// A target that a reader holds open cannot be replaced in place; it can be
// moved aside (every open here allows that), and the reader keeps reading it
// until it closes, as on POSIX.
int rename(const std::string& source, const std::string& target) {
  if (int e = detail::pathFault("rename", source, target)) return detail::failedWith(e);
  std::wstring s = wide(source), t = wide(target);
  if (MoveFileExW(s.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
  DWORD e = GetLastError();
  if (e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION) {
    DWORD ta = GetFileAttributesW(t.c_str());
    if (ta != INVALID_FILE_ATTRIBUTES && !(ta & FILE_ATTRIBUTE_DIRECTORY) &&
        GetFileAttributesW(s.c_str()) != INVALID_FILE_ATTRIBUTES) {
      std::wstring moved = t + L".lumbra-replaced-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                           std::to_wstring(aside.fetch_add(1));
      if (MoveFileExW(t.c_str(), moved.c_str(), 0)) {
        if (MoveFileExW(s.c_str(), t.c_str(), MOVEFILE_WRITE_THROUGH)) {
          DeleteFileW(moved.c_str());
          return 0;
        }
        e = GetLastError();
        MoveFileExW(moved.c_str(), t.c_str(), 0);
      }
    }
  }
  // A target that is a directory: POSIX reports EISDIR.
  DWORD a = GetFileAttributesW(t.c_str());
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) && e == ERROR_ACCESS_DENIED) {
    errno = EISDIR;
    return -1;
  }
  return failWith(e);
}

int link(const std::string& existing, const std::string& newPath) {
  if (int e = detail::pathFault("link", existing, newPath)) return detail::failedWith(e);
  if (!CreateHardLinkW(wide(newPath).c_str(), wide(existing).c_str(), nullptr)) return failLast();
  return 0;
}

int mkdir(const std::string& path, unsigned) {
  if (int e = detail::pathFault("mkdir", path)) return detail::failedWith(e);
  if (!CreateDirectoryW(wide(path).c_str(), nullptr)) return failLast();
  return 0;
}

int listDir(const std::string& path, std::vector<DirEntry>& out) {
  out.clear();
  if (int e = detail::pathFault("listDir", path)) return detail::failedWith(e);
  std::string pattern = path;
  if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/') pattern += '\\';
  pattern += '*';
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileExW(wide(pattern).c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    // The root of an empty drive lists nothing, not even "." and "..".
    const DWORD attrs = e == ERROR_FILE_NOT_FOUND ? GetFileAttributesW(wide(path).c_str()) : INVALID_FILE_ATTRIBUTES;
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return 0;
    return failWith(e);
  }
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    // A reparse point (a link, a junction) is listed, not followed.
    const DWORD attrs = found.dwFileAttributes;
    out.push_back(DirEntry{.name = narrow(name),
                           .isDir = (attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)});
  } while (FindNextFileW(h, &found));
  const DWORD e = GetLastError();
  FindClose(h);
  if (e != ERROR_NO_MORE_FILES) {
    out.clear();
    return failWith(e);
  }
  return 0;
}

int chmod(const std::string& path, unsigned) {
  if (int e = detail::pathFault("chmod", path)) return detail::failedWith(e);
  if (GetFileAttributesW(wide(path).c_str()) == INVALID_FILE_ATTRIBUTES) return failLast();
  return 0;
}
int fchmod(int fd, unsigned) {
  if (int e = detail::fdFault("fchmod", fd)) return detail::failedWith(e);
  if (handleOf(fd) == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  return 0;
}

std::string currentDir() {
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) {
    failLast();
    return {};
  }
  std::wstring w(n, L'\0');
  n = GetCurrentDirectoryW(n, w.data());
  w.resize(n);
  return narrow(w);
}

void utcTime(std::time_t t, std::tm& out) { gmtime_s(&out, &t); }
void localTime(std::time_t t, std::tm& out) { localtime_s(&out, &t); }

// The invariant locale's case mapping, for a code point as one UTF-16 unit
// or a surrogate pair.
uint32_t lowerRune(uint32_t cp) {
  wchar_t in[2], out[4];
  int n;
  if (cp < 0x10000) {
    in[0] = static_cast<wchar_t>(cp);
    n = 1;
  } else {
    in[0] = static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
    in[1] = static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    n = 2;
  }
  int m = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in, n, out, 4, nullptr, nullptr, 0);
  if (m == 1 && n == 1) return static_cast<uint16_t>(out[0]);
  if (m == 2 && n == 2 && out[0] >= 0xD800 && out[0] < 0xDC00)
    return 0x10000 + ((static_cast<uint32_t>(out[0]) - 0xD800) << 10) + (static_cast<uint32_t>(out[1]) - 0xDC00);
  return cp;
}

std::string errorText(int err) {
  char buf[256];
  if (strerror_s(buf, sizeof buf, err) != 0) return "error " + std::to_string(err);
  return buf;
}

std::filesystem::path fsPath(std::string_view utf8) { return std::filesystem::path(wide(utf8)); }
std::string utf8Path(const std::filesystem::path& p) { return narrow(p.native()); }

std::string getEnv(const char* name, bool* found) {
  const wchar_t* v = _wgetenv(wide(name).c_str());
  if (found) *found = v != nullptr;
  return v ? narrow(v) : "";
}

bool isPathSeparator(char c) { return c == '/' || c == '\\'; }
char pathSeparator() { return '\\'; }

size_t absoluteRootLength(std::string_view path) {
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
      isPathSeparator(path[2]))
    return 3;
  if (path.size() >= 2 && isPathSeparator(path[0]) && isPathSeparator(path[1])) return 2;
  return 0;
}

// Sockets and files are handles, which only memory bounds: there is no
// descriptor limit to keep a margin below.
size_t descriptorLimit() { return 0; }
size_t raiseDescriptorLimit() { return 0; }

}  // namespace lumbra::os
