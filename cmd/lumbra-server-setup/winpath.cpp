/*
 * Takes Windows paths apart and rebuilds them purely as text, without asking the file system.
 * volumeNameLen decides where the volume ends, and the path functions build on that split; clean
 * then normalizes what follows the volume. join, abs and dir pass their results through clean.
 * equalFold compares code point by code point through nextRune and fold. No state is kept between
 * calls.
 */
#include "cmd/lumbra-server-setup/winpath.h"

#include <cstdint>

namespace lumbra::setup::winpath {

namespace {

bool isSlash(char c) { return c == '\\' || c == '/'; }

std::string fromSlash(std::string s) {
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

// Returns the volume's length in bytes, 0 when there is none, so callers can split the path with
// substr. "C:\a" gives 2 and "\\h\s\x" gives 5.
size_t volumeNameLen(std::string_view p) {
  if (p.size() < 2) return 0;
  char c = p[0];
  if (p[1] == ':' && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return 2;
  if (!isSlash(p[0]) || !isSlash(p[1])) return 0;
  // "\\?\..." and "\\.\...": a device path; "\\?\UNC\host\share" is a share.
  auto elemEnd = [&](size_t from) {
    size_t i = from;
    while (i < p.size() && !isSlash(p[i])) i++;
    return i;
  };
  if (p.size() >= 4 && (p[2] == '?' || p[2] == '.') && isSlash(p[3])) {
    size_t e = elemEnd(4);
    std::string_view first = p.substr(4, e - 4);
    if (first.size() == 3 && (first[0] == 'U' || first[0] == 'u') && (first[1] == 'N' || first[1] == 'n') &&
        (first[2] == 'C' || first[2] == 'c') && e < p.size()) {
      // For "\\?\UNC\host\share\x", e is 7, host becomes 12 and the result is 18, so the volume
      // runs through the share name.
      size_t host = elemEnd(e + 1);
      if (host >= p.size()) return host;
      return elemEnd(host + 1);
    }
    return e;
  }
  // "\\host\share"
  size_t host = elemEnd(2);
  if (host == 2) return 0;  // "\\\x" is not a share
  // A host without a share still counts as a volume and takes the whole text.
  if (host >= p.size()) return host;
  size_t share = elemEnd(host + 1);
  return share;
}

// Decodes one code point; a byte that starts no valid sequence stands for itself.
uint32_t nextRune(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The bounds test comes first, so a sequence cut off by the end of the text is not read past it.
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (c < 0x80) {
    i += 1;
    return c;
  }
  if ((c & 0xE0) == 0xC0 && cont(1)) {
    uint32_t r = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
    i += 2;
    return r;
  }
  if ((c & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    uint32_t r = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
                 (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
    i += 3;
    return r;
  }
  if ((c & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    uint32_t r = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
                 ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
    i += 4;
    return r;
  }
  i += 1;
  // Byte 0xFF becomes 0x1100FF, which fold returns unchanged, so it cannot match the letter
  // U+00FF.
  return 0x110000u + c;  // outside Unicode: equal only to the same byte
}

// Maps capitals to small letters by range; anything outside the ranges is returned as it is. The
// excluded 0xD7 is the multiplication sign, which sits among the Latin capitals.
uint32_t fold(uint32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 0x20;
  if (r < 0x80) return r;
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 0x20;
  // Capitals are even here and the small letter follows, so setting the low bit is enough: 0x100
  // becomes 0x101. In the next two ranges capitals are odd, hence the addition: 0x139 becomes
  // 0x13A.
  if ((r >= 0x100 && r <= 0x137) || (r >= 0x14A && r <= 0x177)) return r | 1u;
  if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return (r & 1u) ? r + 1 : r;
  if (r == 0x178) return 0xFF;
  if (r >= 0x391 && r <= 0x3A9 && r != 0x3A2) return r + 0x20;
  if (r >= 0x410 && r <= 0x42F) return r + 0x20;
  if (r >= 0x400 && r <= 0x40F) return r + 0x50;
  if (r >= 0xFF21 && r <= 0xFF3A) return r + 0x20;
  return r;
}

}  // namespace

std::string volumeName(std::string_view path) { return fromSlash(std::string(path.substr(0, volumeNameLen(path)))); }

std::string clean(std::string_view path) {
  size_t volLen = volumeNameLen(path);
  std::string vol = fromSlash(std::string(path.substr(0, volLen)));
  std::string_view rest = path.substr(volLen);
  if (rest.empty()) {
    // A share alone is its root; a drive alone ("C:") is its current folder.
    if (volLen > 1 && isSlash(path[0]) && isSlash(path[1])) return vol + "\\";
    return vol + ".";
  }
  bool rooted = isSlash(rest[0]);
  std::string out;
  // dotdot is the length of out that a ".." may not cut into: the root's backslash, or leading
  // ".." elements already written.
  size_t r = 0, dotdot = 0, n = rest.size();
  if (rooted) {
    out += '\\';
    r = dotdot = 1;
  }
  while (r < n) {
    if (isSlash(rest[r])) {
      r++;
    } else if (rest[r] == '.' && (r + 1 == n || isSlash(rest[r + 1]))) {
      r++;
    } else if (rest[r] == '.' && r + 1 < n && rest[r + 1] == '.' && (r + 2 == n || isSlash(rest[r + 2]))) {
      r += 2;
      // Drops the last element together with its separator: for "a\b\..\c", out shrinks from "a\b"
      // to "a" and ends as "a\c".
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '\\') w--;
        // At a root nothing is left to remove, so "\..\x" becomes "\x". A relative path must keep
        // the element, and raising dotdot protects it from the next one: "..\..\x" stays as it is.
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '\\';
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A rooted out of length 1 is just the root's backslash, which already separates the first
      // element.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '\\';
      for (; r < n && !isSlash(rest[r]); r++) out += rest[r];
    }
  }
  if (out.empty()) out.assign(1, '.');
  return vol + out;
}

// "C:x" and "\x" both fail: the first depends on the drive's current folder, the second on the
// current drive.
bool isAbs(std::string_view path) {
  size_t l = volumeNameLen(path);
  if (l == 0) return false;
  if (isSlash(path[0]) && isSlash(path[1])) return true;
  std::string_view rest = path.substr(l);
  return !rest.empty() && isSlash(rest[0]);
}

std::string join(const std::vector<std::string_view>& elems) {
  std::string s;
  bool first = true;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (first) {
      s = e;
      first = false;
      continue;
    }
    // "C:" + "x" is "C:x", relative to the drive's current folder.
    bool driveOnly = s.size() == 2 && s[1] == ':';
    // s is never empty here, because the first element taken was not, so back() is valid.
    if (!driveOnly && !isSlash(s.back())) s += '\\';
    s += e;
  }
  if (first) return "";
  return clean(s);
}

std::string abs(std::string_view path, std::string_view cwd) {
  if (isAbs(path)) return clean(path);
  size_t l = volumeNameLen(path);
  if (l == 0) {
    if (!path.empty() && isSlash(path[0])) return clean(volumeName(cwd) + std::string(path));
    return join(cwd, path);
  }
  std::string vol = volumeName(path);
  std::string_view rest = path.substr(l);
  // With cwd "C:\w", "c:x" gives "C:\w\x" and "D:x" gives "D:\x". Drive letters are compared
  // without case.
  if (equalFold(vol, volumeName(cwd))) return join(cwd, rest);
  return clean(vol + "\\" + std::string(rest));
}

// Cuts after the last separator behind the volume and lets clean drop it. "C:\a" gives "C:\",
// while "C:a" gives "C:.", the drive's current folder.
std::string dir(std::string_view path) {
  size_t l = volumeNameLen(path);
  size_t i = path.size();
  while (i > l && !isSlash(path[i - 1])) i--;
  std::string d = clean(path.substr(l, i - l));
  std::string vol = volumeName(path);
  if (d == "." && l > 2) return vol;
  return vol + d;
}

std::string base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && isSlash(path.back())) path.remove_suffix(1);
  // The volume goes only after the trailing separators, so "C:\" shrinks to nothing and yields a
  // backslash, while "C:\a\" yields "a".
  path = path.substr(volumeNameLen(path));
  size_t i = path.size();
  while (i > 0 && !isSlash(path[i - 1])) i--;
  path = path.substr(i);
  if (path.empty()) return "\\";
  return std::string(path);
}

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (fold(nextRune(a, i)) != fold(nextRune(b, j))) return false;
  }
  // Both texts must be used up, otherwise "ab" would equal "ABC".
  return i == a.size() && j == b.size();
}

// Cleaning first lets "C:\a\.." count as a root. "C:" alone becomes "C:." and does not, since it
// names a current folder.
bool isVolumeRoot(std::string_view path) {
  std::string c = clean(path);
  std::string v = volumeName(c);
  return !v.empty() && (c == v + "\\" || c == v);
}

}  // namespace lumbra::setup::winpath
