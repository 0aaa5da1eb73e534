// Windows path rules on UTF-8 text, the same on every build: the install
// folder, its record and its shortcuts are Windows paths, and the tests that
// check them run on Linux, where std::filesystem knows only POSIX paths.
// Both separators are accepted; the results use backslashes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumbra::setup::winpath {

// The leading volume: "C:" for a drive, "\\host\share" for a share,
// "\\?\C:" or "\\.\name" for a device path; empty when there is none.
std::string volumeName(std::string_view path);

// Lexical clean-up: repeated separators, "." elements and ".." with what
// precedes it are removed, separators become backslashes, and a root keeps
// its trailing backslash ("C:\", "\\host\share\"). An empty path is ".".
std::string clean(std::string_view path);

// A volume followed by a separator, or a share path.
bool isAbs(std::string_view path);

// The elements joined with backslashes and cleaned; empty elements are
// skipped, and nothing at all gives "".
std::string join(const std::vector<std::string_view>& elems);
inline std::string join(std::string_view a, std::string_view b) { return join({a, b}); }

// The path made absolute the way the system does for a process whose
// working folder is `cwd` (itself absolute): rooted paths without a drive
// take the working folder's volume, "X:rest" is taken from the working
// folder when X is its drive and from the drive's root otherwise.
std::string abs(std::string_view path, std::string_view cwd);

// The folder that holds the last element ("C:\a\b" -> "C:\a").
std::string dir(std::string_view path);
// The last element.
std::string base(std::string_view path);

// Case-insensitive equality of two UTF-8 texts by simple case folding of
// the letters that have case (Latin, Greek, Cyrillic, full-width Latin).
bool equalFold(std::string_view a, std::string_view b);

// Whether `path` is the root of its volume or share ("C:\", "\\h\s").
bool isVolumeRoot(std::string_view path);

}  // namespace lumbra::setup::winpath
