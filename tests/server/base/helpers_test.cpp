/*
 * Pins down the small helpers of the server base: hashes, random names, content types, and the
 * checking and formatting of text. The tests are mostly tables of an input and its exact result,
 * with rows placed on both sides of a limit. Content types are looked up in a ContentTypeTable
 * that a test builds and may extend, or in the process's own table when none is passed. Random
 * output cannot be compared with a fixed value, so its length, its alphabet and its spread are
 * checked instead.
 */
#include "server/base/helpers.h"

#include <gtest/gtest.h>

#include <set>

#include "lib/core/timeutil.h"

namespace lumbra {
namespace {

TEST(HashString, Sha256HexOfTheBytes) {
  EXPECT_EQ(hashString(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hashString("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // SHA-256 gives 32 bytes, and two hex digits for each make 64.
  EXPECT_EQ(hashString("lmk_key").size(), 64u);
}

TEST(RandomString, LengthsAndUrlSafeAlphabet) {
  // The lengths are those of base64 without padding, 4 characters for 3 bytes rounded up: 18 bytes
  // give 24 characters, and 32 bytes give 42.7, so 43.
  struct Case {
    size_t bytes, chars;
  } cases[] = {{18, 24}, {24, 32}, {32, 43}, {40, 54}, {48, 64}};
  for (const auto& c : cases) {
    std::string s = randomString(c.bytes);
    EXPECT_EQ(s.size(), c.chars) << c.bytes;
    EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << s;
  }
  EXPECT_NE(randomString(48), randomString(48));
}

TEST(NewID, OnlyLowerCaseLettersAndDigits) {
  std::set<char> seen;
  for (size_t n : {10, 16, 20, 24, 32}) {
    std::string id = newID(n);
    ASSERT_EQ(id.size(), n);
    for (char c : id) {
      EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << id;
      seen.insert(c);
    }
  }
  // Many draws reach digits as well as letters: the modulo covers all 36.
  for (int i = 0; i < 200; i++)
    for (char c : newID(32)) seen.insert(c);
  // The set has seen 102 characters from the first loop and 200 * 32 = 6400 from the second, so
  // with an even draw the chance that one of the 36 is absent is negligible.
  EXPECT_EQ(seen.size(), 36u);
}

TEST(IsoNow, UtcToTheSecondWithZ) {
  std::string t = isoNow();
  // The date takes 10 characters, the T one, the time 8 and the Z one; a fraction of a second or a
  // numeric offset would change the length.
  ASSERT_EQ(t.size(), 20u) << t;
  EXPECT_EQ(t[4], '-');
  EXPECT_EQ(t[10], 'T');
  EXPECT_EQ(t[19], 'Z');
  EXPECT_TRUE(timeutil::parseRFC3339(t).has_value()) << t;
}

// The type follows from what comes after the last dot of the last path component, with case
// ignored. "x.tar.gz" is looked up as gz, while "a/b.c/file" has no extension, since its dot
// belongs to a directory; a backslash separates components too. An absent, empty or unknown
// extension gives application/octet-stream.
TEST(ContentType, BuiltinTableHasTheSixtyFourTypes) {
  ContentTypeTable t = ContentTypeTable::builtin();
  EXPECT_EQ(t.size(), 64u);
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"a.json", "application/json"},
      {"setup.exe", "application/octet-stream"},
      {"report.PDF", "application/pdf"},
      {"x.tar.gz", "application/gzip"},
      {"a/b.c/file", "application/octet-stream"},
      {"a\\b.c\\file", "application/octet-stream"},
      {"dir.d/notes.TXT", "text/plain; charset=utf-8"},
      {"song.webm", "audio/webm"},
      {"sound.wav", "audio/wav"},
      {"page.Html", "text/html; charset=utf-8"},
      {"data.xml", "text/xml; charset=utf-8"},
      {"photo.pjpeg", "image/jpeg"},
      {"favicon.ico", "image/vnd.microsoft.icon"},
      {"movie.ogv", "video/ogg"},
      {"mail.eml", "message/rfc822"},
      {"noext", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {".gz", "application/gzip"},
      {"x.unknownext", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(contentType(t, c.name, ""), c.want) << c.name;
}

// The name decides only when the declared type is empty or exactly "application/octet-stream" in
// lower case. Other text is returned as it came, neither checked nor normalized.
TEST(ContentType, DeclaredTypeWinsUnlessOctetStream) {
  ContentTypeTable t = ContentTypeTable::builtin();
  struct Case {
    const char* name;
    const char* declared;
    const char* want;
  } cases[] = {
      {"a.png", "text/x-Custom", "text/x-Custom"},
      {"a.png", "Application/Octet-Stream", "Application/Octet-Stream"},
      {"a.png", "application/octet-stream", "image/png"},
      {"a.png", "", "image/png"},
      {"a", "not even a type", "not even a type"},
  };
  for (const auto& c : cases) EXPECT_EQ(contentType(t, c.name, c.declared), c.want) << c.name << " " << c.declared;
}

TEST(ContentType, SystemTypesOverrideAndExtend) {
  ContentTypeTable t = ContentTypeTable::builtin();
  // A line holds a type and then its extensions, parted by blanks or tabs. A # ends the line, so
  // "bar" is not registered, and a line with a type alone adds nothing. A text type without a
  // charset gains charset=utf-8, as the thing row shows, and pdf keeps its built-in type.
  t.addSystemTypes(
      "# comment line\n"
      "audio/x-wav\t\t\twav\n"
      "application/x-foo foo FOOX # trailing comment bar\n"
      "text/x-thing thing\n"
      "text/x-latin; charset=iso-8859-1 lat\n"
      "onlytype\n"
      "\n");
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"a.wav", "audio/x-wav"},
      {"a.foo", "application/x-foo"},
      {"a.FOOX", "application/x-foo"},
      {"a.foox", "application/x-foo"},
      {"a.bar", "application/octet-stream"},
      {"a.thing", "text/x-thing; charset=utf-8"},
      {"a.pdf", "application/pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(contentType(t, c.name, ""), c.want) << c.name;
}

TEST(ContentType, ProcessTableKeepsTheEdgeCases) {
  EXPECT_EQ(contentType("report.PDF", ""), "application/pdf");
  EXPECT_EQ(contentType("backup.tar.gz", ""), "application/gzip");
  EXPECT_EQ(contentType("a/b.c/file", ""), "application/octet-stream");
  EXPECT_EQ(contentType("notes.txt", ""), "text/plain; charset=utf-8");
  EXPECT_EQ(contentType("a.png", "APPLICATION/octet-stream"), "APPLICATION/octet-stream");
}

// Counts below 1 MiB, negative ones included, are printed as plain bytes, with no KB step. The
// unit is chosen before rounding, so GiB - 1 is still counted in MB and rounds up to "1024.0MB".
// TB is the largest unit, hence "1024.0TB".
TEST(FormatBytes, Table) {
  constexpr int64_t MiB = int64_t{1} << 20, GiB = int64_t{1} << 30, TiB = int64_t{1} << 40;
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0B"},           {1, "1B"},           {-5, "-5B"},         {1048575, "1048575B"},
      {MiB, "1.0MB"},      {MiB * 3 / 2, "1.5MB"}, {GiB - 1, "1024.0MB"}, {GiB, "1.0GB"},
      {5 * GiB, "5.0GB"},  {TiB, "1.0TB"},      {TiB * 1024, "1024.0TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatBytes(c.n), c.want) << c.n;
}

// An id is 1 to 80 characters long; a space, a slash, a tab or a byte outside ASCII makes it
// invalid.
TEST(ValidRequestID, Table) {
  struct Case {
    std::string id;
    bool want;
  } cases[] = {
      {"a", true},
      {"req_abc-1.2", true},
      {std::string(80, 'x'), true},
      {std::string(81, 'x'), false},
      {"", false},
      {"has space", false},
      {"slash/", false},
      {"\xC3\xA9t\xC3\xA9", false},
      {"tab\t", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validRequestID(c.id), c.want) << c.id;
}

TEST(ValidFilename, Rules) {
  EXPECT_TRUE(validFilename(std::string(255, 'a')));
  EXPECT_FALSE(validFilename(std::string(256, 'a')));
  // The literal is in two pieces because b is a hex digit and would otherwise be read as part of
  // the escape. DEL passes here, though a tab is refused below.
  EXPECT_TRUE(validFilename("a\x7f" "b"));
  // A name need not be valid UTF-8.
  EXPECT_TRUE(validFilename("\xff\xfe.bin"));
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "a\tb"}) EXPECT_FALSE(validFilename(bad)) << bad;
}

TEST(TextPrimitives, TrimSpaceUnicode) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xC2\xA0" "x" "\xE3\x80\x80", "x"},  // no-break space, ideographic space
      {"\xC2\x85x", "x"},                     // next line
      {"", ""},
      {"   ", ""},
      {"\xFFx\xFF", "\xFFx\xFF"},  // invalid bytes are not white space
  };
  for (const auto& c : cases) EXPECT_EQ(std::string(trimSpace(c.in)), c.want) << c.in;
}

// Bytes that do not form a character pass through unchanged, and the ASCII letter after them is
// still lowered. "\xC3\x84" stands apart from "DMIN" because D would otherwise extend the hex
// escape.
TEST(TextPrimitives, UnicodeLower) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"ABC xyz", "abc xyz"},
      {"\xC3\x84" "DMIN", "\xC3\xA4" "dmin"},         // Ä
      {"\xCE\xA3\xCE\x9F", "\xCF\x83\xCE\xBF"},       // ΣΟ
      {"\xD0\x96", "\xD0\xB6"},                       // Ж
      {"\xFF" "A", "\xFF" "a"},                       // invalid byte kept
      {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},               // no case
  };
  for (const auto& c : cases) EXPECT_EQ(unicodeLower(c.in), c.want) << c.in;
}

// The whole string must be the number: one optional sign, then digits, with no blanks, suffix or
// separator. INT64_MAX parses, and the value one above it gives nullopt instead of wrapping round.
TEST(TextPrimitives, ParseDecimalInt) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},          {"+2048", 2048},  {"-5", -5},         {" 1", std::nullopt}, {"1 ", std::nullopt},
      {"1GiB", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"+-1", std::nullopt},
      {"9223372036854775807", INT64_MAX}, {"9223372036854775808", std::nullopt}, {"1_000", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDecimalInt(c.in), c.want) << c.in;
}

TEST(TextPrimitives, Quoted) {
  EXPECT_EQ(quoted("abc"), "\"abc\"");
  EXPECT_EQ(quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quoted("\n\t\x01"), "\"\\n\\t\\x01\"");
  EXPECT_EQ(quoted("\xFF"), "\"\\xff\"");
  EXPECT_EQ(quoted("\xE4\xB8\xAD"), "\"\xE4\xB8\xAD\"");
  EXPECT_EQ(quoted("\xC2\xA0"), "\"\\u00a0\"");
}

// One IPv4 address is one client; an IPv6 holder mostly has a whole /64,
// so its addresses count as one; a mapped IPv4 address is the IPv4 one.
TEST(ClientNetwork, Table) {
  // A /64 keeps the first four groups: 2001:db8:1:2:3:4:5:6 becomes 2001:db8:1:2::/64, and those
  // of ::1 are all zero, which leaves ::/64. An address with a zone is kept whole, and a peer that
  // is no address comes back unchanged.
  const struct {
    const char* peer;
    const char* client;
  } cases[] = {
      {"203.0.113.7:5000", "203.0.113.7"},
      {"127.0.0.2:41000", "127.0.0.2"},
      {"[2001:db8:1:2:3:4:5:6]:443", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2::9]:1", "2001:db8:1:2::/64"},
      {"[2001:db8:1:3::9]:1", "2001:db8:1:3::/64"},
      {"[::1]:8080", "::/64"},
      {"[::ffff:192.0.2.1]:80", "192.0.2.1"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0"},
      {"unknown", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(clientNetwork(c.peer), c.client) << c.peer;
}

}  // namespace
}  // namespace lumbra
