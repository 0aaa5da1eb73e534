// The payload: the archive compiled into the program, read whole and checked
// before anything on disk is looked at.
#include <set>

#include "cmd/lumbra-server-setup/setup.h"
#include "cmd/lumbra-server-setup/winpath.h"
#include "cmd/lumbra-server-setup/zip.h"
#include "lib/crypto/crypto.h"

namespace lumbra::setup {

// ---- UTF-16 for the wide-character calls

namespace {

// Units up to 0xFFFF go out as they are; larger values become a surrogate pair. For 0x1F600 the
// remainder is 0xF600, giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00. The caller must
// keep r at or below 0x10FFFF, or the first half would leave the surrogate range.
void appendUnit(std::u16string& out, uint32_t r) {
  if (r >= 0x10000) {
    r -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (r >> 10));
    out += static_cast<char16_t>(0xDC00 + (r & 0x3FF));
  } else {
    out += static_cast<char16_t>(r);
  }
}

// Invalid UTF-8 becomes U+FFFD, as the system's own conversion does.
std::u16string toUTF16(std::string_view s) {
  std::u16string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // cont checks the bounds before it reads, and each branch tests it before calling b, which
    // reads unchecked.
    auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
    auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
    // These defaults stand when no branch accepts the byte: one replacement character, and
    // scanning goes on at the next byte, so the loop moves forward on any input.
    uint32_t r = 0xFFFD;
    size_t n = 1;
    if (c < 0x80) {
      r = c;
    } else if ((c & 0xE0) == 0xC0 && cont(1)) {
      r = ((c & 0x1Fu) << 6) | b(1);
      n = 2;
      // Overlong forms are refused: C0 AF would otherwise decode to 0x2F, a slash.
      if (r < 0x80) r = 0xFFFD;
    } else if ((c & 0xF0) == 0xE0 && cont(1) && cont(2)) {
      r = ((c & 0x0Fu) << 12) | (b(1) << 6) | b(2);
      n = 3;
      // Encoded surrogates are refused as well, so a half pair never reaches the output.
      if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
    } else if ((c & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
      r = ((c & 0x07u) << 18) | (b(1) << 12) | (b(2) << 6) | b(3);
      n = 4;
      if (r < 0x10000 || r > 0x10FFFF) r = 0xFFFD;
    }
    appendUnit(out, r);
    i += n;
  }
  return out;
}

}  // namespace

// Fails on an embedded NUL, because a call that reads up to the terminator would see a shortened
// text.
Result<std::u16string> utf16z(std::string_view utf8) {
  if (utf8.find('\0') != std::string_view::npos) return fail(text::textHoldsNul);
  return toUTF16(utf8);
}

// Cannot fail: text after the first NUL is dropped, so "a\0b" becomes "a".
std::u16string utf16Lossy(std::string_view utf8) {
  std::u16string s = toUTF16(utf8);
  if (auto z = s.find(u'\0'); z != std::u16string::npos) s.resize(z);
  return s;
}

std::string utf8From16(std::u16string_view w) {
  std::string out;
  for (size_t i = 0; i < w.size(); i++) {
    uint32_t r = w[i];
    if (r >= 0xD800 && r <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
      // Reverses appendUnit: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra
      // step of i skips the second half.
      r = 0x10000 + ((r - 0xD800) << 10) + (w[i + 1] - 0xDC00);
      i++;
    } else if (r >= 0xD800 && r <= 0xDFFF) {
      // A half without its partner has no UTF-8 form.
      r = 0xFFFD;
    }
    if (r < 0x80) {
      out += static_cast<char>(r);
    } else if (r < 0x800) {
      out += static_cast<char>(0xC0 | (r >> 6));
      out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
      out += static_cast<char>(0xE0 | (r >> 12));
      out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (r >> 18));
      out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (r & 0x3F));
    }
  }
  return out;
}

// ---- the payload

bool safeName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length 6 is given because the set holds a NUL, at which a plain literal would end and lose
  // \r and \n.
  if (name.find_first_of(std::string_view(":\\/\0\r\n", 6)) != std::string_view::npos) return false;
  return winpath::base(name) == name;
}

Result<Payload> unpackArchive(std::string_view archive) {
  auto reader = zip::Reader::open(archive);
  if (!reader) return fail(reader.error());
  Payload files;
  uint64_t total = 0;
  for (const zip::Entry& e : reader->entries()) {
    // Name and declared size are checked before the entry is unpacked, so a refused entry costs no
    // memory.
    if (!safeName(e.name) || e.uncompressedSize > maxEntrySize) return fail(text::payloadBadFile);
    if (files.contains(e.name)) return fail(text::payloadDuplicate);
    total += e.uncompressedSize;
    if (total > maxTotalSize) return fail(text::payloadTooLarge);
    auto bytes = reader->read(e, entryReadLimit);
    if (!bytes) return fail(bytes.error());
    files.emplace(e.name, std::move(*bytes));
  }

  std::string manifestText;
  // A missing manifest leaves the text empty and gets no error of its own here.
  if (auto it = files.find(manifestName); it != files.end()) manifestText = it->second;
  auto manifest = json::parseStrict(manifestText);
  // The manifest lists the files other than itself: six files need five members. An unlisted extra
  // file makes the counts differ.
  if (!manifest || !manifest->is_object() || manifest->size() + 1 != files.size()) return fail(text::payloadBadManifest);
  // All values are checked first, since get_ref below throws on a value that is not a string.
  for (auto it = manifest->begin(); it != manifest->end(); ++it)
    if (!it.value().is_string()) return fail(text::payloadBadManifest);
  for (auto it = manifest->begin(); it != manifest->end(); ++it) {
    auto entry = files.find(it.key());
    // The digests are compared as text, so the manifest must use the same letter case as
    // sha256Hex.
    if (entry == files.end() || crypto::sha256Hex(entry->second) != it.value().get_ref<const std::string&>())
      return fail(std::string(text::payloadDigestMismatch) + it.key());
  }
  for (const char* required : {"lumbra-server.exe", "settings.json", "start.cmd", "start.ps1", "BUILD-INFO.json"})
    if (!files.contains(required)) return fail(std::string(text::payloadMissing) + required);
  return files;
}

// A program without a payload is treated as an empty archive, so the failure comes from
// unpackArchive.
Result<Payload> unpack(Platform& p) {
  auto archive = p.embedded(payloadPath);
  return unpackArchive(archive ? *archive : std::string_view());
}

}  // namespace lumbra::setup
