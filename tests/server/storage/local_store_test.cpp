/*
 * Drives a blob store that keeps objects as plain files under a root directory, and checks both
 * what its calls return and what they leave on disk. The fixture builds a store in a temporary
 * directory for each test; its helpers write and read through the store, while the free helpers
 * look at the directory tree directly. Small reader classes stand in for request bodies that never
 * end, fail or stall, so that a write can be stopped at a chosen byte. Multipart tests follow one
 * order: create an upload, store parts under its id, then complete or abort it. The last test
 * forks a child and kills it in the middle of a write, so its steps depend on pipes and on the
 * order of kill, wait and sweep.
 */
#include "server/storage/local_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "lib/core/timeutil.h"
#include "lib/crypto/crypto.h"
#include "server/base/fsutil.h"
#include "tests/support/support.h"

namespace lumbra {
namespace {

http::Context& bg() { return http::BackgroundContext::instance(); }

// Returns the names directly inside a directory, dot files included, so leftover temporary files
// show up in exact comparisons. A directory that can't be opened gives an empty list, the same as
// an empty one.
std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> out;
  DIR* d = ::opendir(path.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  // readdir promises no order, and the tests compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

// Looks in this one directory, not below it. A missing directory counts as having no temporary
// file.
bool hasTempFile(const std::string& dir) {
  for (const std::string& n : listDir(dir))
    if (n.starts_with(".lumbra-")) return true;
  return false;
}

// lstat doesn't follow links, so a dangling symbolic link still counts as existing.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Returns 0 for a missing path or one that isn't a directory, which can't be mistaken for a real
// mode unless the expected mode is 0 as well.
unsigned dirMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  // The mask keeps the setuid, setgid and sticky bits too, so an unexpected one makes the
  // comparison fail.
  return st.st_mode & 07777;
}

// Works out the mode that a mkdir with 0700 ends up with under the current umask: 0022 leaves
// 0700, while 0277 would leave 0500.
unsigned expectedDirMode() {
  // The umask can be read only by setting it, so it is 0 for a moment and then put back. A file
  // created by another thread in between would miss the mask.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0700 & ~mask;
}

// Reads until a read gives 0 bytes. The small default step forces several reads even for short
// content, so a reader that loses its place between calls is noticed. After an error it records a
// failure and returns what it has so far.
std::string readAll(BlobReader& r, size_t step = 5) {
  std::string out;
  std::vector<char> buf(step);
  for (;;) {
    auto n = r.read(buf);
    // The streamed message is evaluated only when the check fails, so error() isn't called on a
    // result that holds a value. The same pattern is used throughout the tests.
    EXPECT_TRUE(n.has_value()) << n.error().message();
    if (!n || *n == 0) return out;
    out.append(buf.data(), *n);
  }
}

// An endless source of "z" that counts what it hands out.
class EndlessReader : public BlobReader {
 public:
  // Fills the whole buffer each time, so the total is the sum of the buffer sizes the caller
  // offered, not what the caller went on to use.
  Result<size_t> read(std::span<char> buf) override {
    std::memset(buf.data(), 'z', buf.size());
    delivered += buf.size();
    return buf.size();
  }
  size_t delivered = 0;
};

// Gives its bytes, then fails with the given error.
class FailingReader : public BlobReader {
 public:
  FailingReader(std::string data, Error err) : data_(std::move(data)), err_(std::move(err)) {}
  Result<size_t> read(std::span<char> buf) override {
    // The error comes in a read of its own after the last byte, and again on further reads. With
    // empty data the first read already fails.
    if (pos_ == data_.size()) return fail(err_);
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  Error err_;
  size_t pos_ = 0;
};

// A request body whose client sends more than the server allows.
class OversizedBody : public http::Body {
 public:
  explicit OversizedBody(std::string head) : head_(std::move(head)) {}
  Result<size_t> read(std::span<char> buf) override {
    // Fails as soon as the head is used up, whatever limit was set, because limit() below does
    // nothing.
    if (pos_ == head_.size()) return fail(http::errBodyTooLarge);
    size_t n = std::min(buf.size(), head_.size() - pos_);
    std::memcpy(buf.data(), head_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  void limit(uint64_t) override {}
  bool finished() const override { return false; }

 private:
  std::string head_;
  size_t pos_ = 0;
};

// Members are destroyed in reverse order, so the store goes before the temporary directory it
// works in.
class LocalStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root is one level below the temporary directory, which leaves room beside it to notice
    // files that escape and to place files that must not be touched.
    root = dir.file("root");
    auto s = newLocalBlobStore("disk", root);
    // A fatal failure here makes the test framework skip the test body, so tests can use the store
    // without checking it.
    ASSERT_TRUE(s.has_value()) << s.error().message();
    store = *s;
  }

  // Declares the exact size of the content. Tests that need a wrong size call the store's Put
  // themselves.
  Result<BlobInfo> put(const std::string& key, const std::string& content) {
    StringReader r(content);
    return store->Put(bg(), key, r, static_cast<int64_t>(content.size()), "text/plain");
  }

  // The key passed here differs from the one given to CreateMultipart, and the tests still expect
  // success: a part is found by its upload id and number.
  Result<std::string> putPart(const std::string& uploadID, int number, const std::string& content) {
    StringReader r(content);
    return store->PutPart(bg(), "ignored", uploadID, number, r, static_cast<int64_t>(content.size()));
  }

  // Reads through the store rather than from the file, so it covers OpenRange as well. On a failed
  // open it records the failure and returns an empty string, so the caller's own comparison may
  // fail too.
  std::string content(const std::string& key) {
    auto opened = store->OpenRange(bg(), key, 0, -1);
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    if (!opened) return "";
    return readAll(*opened->Reader, 1 << 16);
  }

  test::TempDir dir;
  std::string root;
  std::shared_ptr<localBlobStore> store;
};

TEST_F(LocalStore, ConstructionCreatesTheLayout) {
  EXPECT_EQ(store->ID(), "disk");
  EXPECT_EQ(store->Kind(), "local");
  EXPECT_EQ(store->root(), root);
  EXPECT_EQ(dirMode(root + "/objects"), expectedDirMode());
  EXPECT_EQ(dirMode(root + "/tmp"), expectedDirMode());
  EXPECT_EQ(dirMode(root + "/tmp/multipart"), expectedDirMode());
  // This directory isn't part of the initial layout; it appears with the first object stored below
  // it.
  EXPECT_FALSE(exists(root + "/live-parts"));

  // A regular file where the root should be must make construction fail with the system's reason,
  // not give a store that fails later.
  test::writeFile(dir.file("plain"), "x");
  auto bad = newLocalBlobStore("x", dir.file("plain"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "mkdir " + dir.file("plain") + ": Not a directory");
}

TEST_F(LocalStore, KeyRule) {
  struct Case {
    std::string key;
    std::string want;  // path below the root; empty: "invalid object key"
  };
  // Backslashes count as separators, repeated ones collapse, and ".." is resolved in the text of
  // the key. A leading separator anchors the key, so "/../etc/passwd" stays at the top and becomes
  // "etc/passwd", while the relative "objects/../../x" goes one level above its start and is
  // refused. Keys that resolve to the root itself and keys with a drive letter are refused too.
  // The last key is built with an explicit length of 11, as otherwise it would end at the NUL and
  // be the valid "objects/a".
  const std::vector<Case> cases = {
      {"objects/abc", "objects/abc"},
      {"/objects/abc", "objects/abc"},
      {"//objects///abc/./", "objects/abc"},
      {"objects\\abc", "objects/abc"},
      {"\\objects\\abc", "objects/abc"},
      {"live-parts/f1/00001", "live-parts/f1/00001"},
      {"objects/x/../abc", "objects/abc"},
      {"/etc/passwd", "etc/passwd"},
      {"/../etc/passwd", "etc/passwd"},
      {"", ""},
      {".", ""},
      {"..", ""},
      {"/", ""},
      {"\\", ""},
      {"./", ""},
      {"objects/..", ""},
      {"../x", ""},
      {"objects/../../x", ""},
      {"a\\..\\..\\x", ""},
      {"..\\x", ""},
      {"C:\\Windows\\x", ""},
      {"c:/x", ""},
      {"C:x", ""},
      {std::string("objects/a\0b", 11), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("key " + c.key);
    auto p = store->path(c.key);
    if (c.want.empty()) {
      ASSERT_FALSE(p.has_value()) << *p;
      EXPECT_EQ(p.error().message(), "invalid object key");
      // Every operation that takes a key refuses it the same way.
      StringReader r("x");
      // The declared size matches the one-byte body, so the key is the only reason to refuse.
      EXPECT_EQ(store->Put(bg(), c.key, r, 1, "").error().message(), "invalid object key");
      EXPECT_EQ(store->Stat(bg(), c.key).error().message(), "invalid object key");
      EXPECT_EQ(store->OpenRange(bg(), c.key, 0, -1).error().message(), "invalid object key");
      EXPECT_EQ(store->Delete(bg(), c.key).error().message(), "invalid object key");
    } else {
      ASSERT_TRUE(p.has_value()) << p.error().message();
      EXPECT_EQ(*p, root + "/" + c.want);
      auto info = put(c.key, "at " + c.want);
      ASSERT_TRUE(info.has_value()) << info.error().message();
      EXPECT_EQ(test::readFile(root + "/" + c.want), "at " + c.want);
    }
  }
  // Nothing landed outside the root.
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"root"}));
}

TEST_F(LocalStore, PutStoresTheBodyWithItsHash) {
  auto info = put("objects/f", "hello world");
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->Size, 11);
  EXPECT_EQ(info->ETag, crypto::sha256Hex("hello world"));
  EXPECT_NE(info->LastModified, BlobTime{});
  EXPECT_EQ(test::readFile(root + "/objects/f"), "hello world");
  EXPECT_FALSE(hasTempFile(root + "/objects"));

  auto again = put("objects/f", "replaced");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(content("objects/f"), "replaced");
  EXPECT_EQ(again->ETag, crypto::sha256Hex("replaced"));
}

TEST_F(LocalStore, PutOfNothingStoresAnEmptyFile) {
  auto info = put("objects/empty", "");
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->Size, 0);
  // The hash is written out rather than computed, so this check doesn't depend on
  // crypto::sha256Hex.
  EXPECT_EQ(info->ETag, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(exists(root + "/objects/empty"));
  EXPECT_EQ(test::readFile(root + "/objects/empty"), "");
}

TEST_F(LocalStore, PutCreatesMissingDirectories) {
  auto info = put("live-parts/file1/00003", "part");
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(dirMode(root + "/live-parts"), expectedDirMode());
  EXPECT_EQ(dirMode(root + "/live-parts/file1"), expectedDirMode());
  EXPECT_EQ(test::readFile(root + "/live-parts/file1/00003"), "part");
}

TEST_F(LocalStore, PutWithTheWrongSizeKeepsTheOldObjectAndLeavesNoTemporaryFile) {
  struct Case {
    std::string name;
    int64_t size;
    std::string body;
    std::string want;
  };
  // The message reports the bytes read, not the length of the body. One byte too many is enough to
  // prove a body too long, so 9 bytes against a size of 5 are reported as 6.
  const std::vector<Case> cases = {
      {"short body", 5, "abcd", "blob size mismatch: expected 5, got 4"},
      {"long body stops at size + 1", 5, "abcdefghi", "blob size mismatch: expected 5, got 6"},
      {"empty body", 3, "", "blob size mismatch: expected 3, got 0"},
      {"body for an empty object", 0, "x", "blob size mismatch: expected 0, got 1"},
  };
  ASSERT_TRUE(put("objects/keep", "original").has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringReader r(c.body);
    auto info = store->Put(bg(), "objects/keep", r, c.size, "");
    ASSERT_FALSE(info.has_value());
    // Callers match on the identity of the error; the text around it carries the numbers of the
    // particular case.
    EXPECT_TRUE(is(info.error(), errBlobSizeMismatch));
    EXPECT_EQ(info.error().message(), c.want);
    EXPECT_EQ(content("objects/keep"), "original");
    EXPECT_FALSE(hasTempFile(root + "/objects"));
  }
  // A new key that fails never appears at all.
  StringReader r("abc");
  ASSERT_FALSE(store->Put(bg(), "objects/new", r, 10, "").has_value());
  EXPECT_FALSE(exists(root + "/objects/new"));
  // An exact listing also rules out a temporary file left by the failed write.
  EXPECT_EQ(listDir(root + "/objects"), (std::vector<std::string>{"keep"}));
}

TEST_F(LocalStore, PutReadsAtMostOneByteMoreThanTheSize) {
  EndlessReader endless;
  auto info = store->Put(bg(), "objects/endless", endless, 3 * 1024 * 1024, "");
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().message(), "blob size mismatch: expected 3145728, got 3145729");
  // 3 MiB is 3145728 bytes, so 3145729 may be taken. The reader fills any buffer it is given, so
  // the store has to shorten the buffer for its last read; reading a full block and dropping the
  // surplus would fail here.
  EXPECT_EQ(endless.delivered, 3u * 1024 * 1024 + 1);
  EXPECT_FALSE(exists(root + "/objects/endless"));
  EXPECT_FALSE(hasTempFile(root + "/objects"));
}

TEST_F(LocalStore, PutPassesTheReadersErrorOnWithItsIdentity) {
  ASSERT_TRUE(put("objects/keep", "original").has_value());
  OversizedBody body(std::string(100000, 'b'));
  BodyReader r(body);
  // The declared size is larger than the 100000 bytes the body gives, so the store is still
  // reading when the error arrives. That error must come back instead of a size mismatch.
  auto info = store->Put(bg(), "objects/keep", r, 200000, "");
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(is(info.error(), http::errBodyTooLarge));
  EXPECT_EQ(info.error().message(), "http: request body too large");
  EXPECT_EQ(content("objects/keep"), "original");
  EXPECT_FALSE(hasTempFile(root + "/objects"));

  // An error made up in this test shows that the identity survives for errors the store has no
  // knowledge of.
  const Error broken = Error::sentinel("client went away");
  FailingReader failing("abc", broken);
  auto second = store->Put(bg(), "objects/other", failing, 10, "");
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(is(second.error(), broken));
  EXPECT_FALSE(exists(root + "/objects/other"));
  EXPECT_FALSE(hasTempFile(root + "/objects"));
}

TEST_F(LocalStore, StatAndDelete) {
  auto missing = store->Stat(bg(), "objects/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(is(missing.error(), errBlobNotFound));
  EXPECT_EQ(missing.error().message(), "blob not found");
  // Deleting an object that isn't there succeeds, so a delete can be repeated.
  EXPECT_TRUE(store->Delete(bg(), "objects/none").has_value());

  ASSERT_TRUE(put("objects/s", "twelve bytes").has_value());
  auto info = store->Stat(bg(), "objects/s");
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->Size, 12);
  EXPECT_EQ(info->ETag, "");
  // The modification time keeps the file system's nanoseconds.
  struct stat st;
  ASSERT_EQ(::stat((root + "/objects/s").c_str(), &st), 0);
  auto ns = info->LastModified.time_since_epoch().count();
  // Widening the seconds to 64 bits before multiplying keeps the product from overflowing where
  // time_t is narrower.
  EXPECT_EQ(ns, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec);
  // The first entry leaves the access time alone; the second sets the modification time.
  // 1700000000 seconds and 123456789 nanoseconds must come back as 1700000000123456789, which
  // needs a file system that stores nanoseconds.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/objects/s").c_str(), times, 0), 0);
  auto touched = store->Stat(bg(), "objects/s");
  ASSERT_TRUE(touched.has_value());
  EXPECT_EQ(touched->LastModified.time_since_epoch().count(), int64_t{1700000000123456789});

  EXPECT_TRUE(store->Delete(bg(), "objects/s").has_value());
  EXPECT_FALSE(exists(root + "/objects/s"));
  EXPECT_TRUE(is(store->Stat(bg(), "objects/s").error(), errBlobNotFound));
}

TEST_F(LocalStore, OpenRange) {
  ASSERT_TRUE(put("objects/r", "0123456789ab").has_value());
  struct Case {
    int64_t offset, length;
    std::string want;
  };
  // The object has 12 bytes. A length of -1 means up to the end, and a longer length is cut:
  // offset 10 with length 5 gives "ab". An offset at or past the end gives an empty range, not an
  // error. A negative offset counts as 0 and the length stays as it is, so -3 with length 2 gives
  // "01".
  const std::vector<Case> cases = {
      {0, -1, "0123456789ab"}, {10, 5, "ab"}, {3, 4, "3456"}, {0, 0, ""},  {0, 12, "0123456789ab"},
      {11, -1, "b"},           {12, 5, ""},   {20, -1, ""},   {-3, 2, "01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    auto opened = store->OpenRange(bg(), "objects/r", c.offset, c.length);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    // The size is that of the whole object, even when the range is shorter.
    EXPECT_EQ(opened->Info.Size, 12);
    EXPECT_EQ(opened->Info.ETag, "");
    BlobReadCloser& r = *opened->Reader;
    // What a download hands to sendfile is exactly what read gives.
    ASSERT_GE(r.nativeFd(), 0);
    EXPECT_EQ(r.length(), static_cast<int64_t>(c.want.size()));
    std::string viaFd(static_cast<size_t>(r.length()), '\0');
    // pread leaves the file position where it was, so the ordinary read below still starts at the
    // beginning of the range.
    ASSERT_EQ(::pread(r.nativeFd(), viaFd.data(), viaFd.size(), static_cast<off_t>(r.offset())),
              static_cast<ssize_t>(viaFd.size()));
    EXPECT_EQ(viaFd, c.want);
    EXPECT_EQ(readAll(r, 3), c.want);
    EXPECT_TRUE(r.close().has_value());
    // Closing gives up the descriptor, and a second close is harmless.
    EXPECT_EQ(r.nativeFd(), -1);
    EXPECT_TRUE(r.close().has_value());
  }
  auto missing = store->OpenRange(bg(), "objects/missing", 0, -1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(is(missing.error(), errBlobNotFound));
}

TEST_F(LocalStore, AnOpenReaderKeepsTheOldContentAcrossAReplacement) {
  ASSERT_TRUE(put("objects/v", "version one").has_value());
  auto opened = store->OpenRange(bg(), "objects/v", 0, -1);
  ASSERT_TRUE(opened.has_value());
  // The reader opened above is still unread. This works only if Put swaps in a new file: rewriting
  // the old one in place would change the bytes under the open reader.
  ASSERT_TRUE(put("objects/v", "version two, longer").has_value());
  EXPECT_EQ(readAll(*opened->Reader), "version one");
  EXPECT_EQ(opened->Info.Size, 11);
  EXPECT_EQ(content("objects/v"), "version two, longer");
}

TEST_F(LocalStore, MultipartJoinsThePartsInListOrder) {
  auto id = store->CreateMultipart(bg(), "objects/m", "video/mp4");
  ASSERT_TRUE(id.has_value()) << id.error().message();
  ASSERT_EQ(id->size(), 24u);
  // With only lowercase letters and digits, the id can serve as a single folder name.
  EXPECT_EQ(id->find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  std::string folder = root + "/tmp/multipart/" + *id;
  EXPECT_EQ(dirMode(folder), expectedDirMode());

  auto first = putPart(*id, 1, "first body");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // Sending a part number again replaces the earlier body, and the hash returned is that of the
  // new one.
  auto resent = putPart(*id, 1, "ONE");
  ASSERT_TRUE(resent.has_value());
  EXPECT_EQ(*resent, crypto::sha256Hex("ONE"));
  auto two = putPart(*id, 2, "TWO-");
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(*two, crypto::sha256Hex("TWO-"));
  // Part numbers are padded to five digits, so names sort in number order up to and including
  // 10000.
  ASSERT_TRUE(putPart(*id, 10000, "unlisted").has_value());
  EXPECT_EQ(listDir(folder), (std::vector<std::string>{"part-00001", "part-00002", "part-10000"}));
  EXPECT_EQ(test::readFile(folder + "/part-00001"), "ONE");

  // Part 2 is listed before part 1, and one hash is in quotes while the other is bare; both forms
  // are accepted. The order of the list decides, not the numbers: 4 bytes of "TWO-" and 3 of "ONE"
  // make the 7 bytes "TWO-ONE".
  auto info = store->CompleteMultipart(bg(), "objects/m", *id, {{2, "\"" + *two + "\""}, {1, *resent}});
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->Size, 7);
  // The hash covers the joined bytes; it isn't built from the hashes of the parts.
  EXPECT_EQ(info->ETag, crypto::sha256Hex("TWO-ONE"));
  EXPECT_EQ(content("objects/m"), "TWO-ONE");
  // The folder goes, with the part that was never listed.
  EXPECT_FALSE(exists(folder));
}

TEST_F(LocalStore, CompleteWithAMissingPartLeavesEverythingInPlace) {
  auto id = store->CreateMultipart(bg(), "objects/m", "");
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(putPart(*id, 1, "one").has_value());
  auto info = store->CompleteMultipart(bg(), "objects/m", *id, {{1, ""}, {2, ""}});
  ASSERT_FALSE(info.has_value());
  // The file system's own not-found, not the store's.
  EXPECT_TRUE(is(info.error(), errNotExist));
  EXPECT_FALSE(is(info.error(), errBlobNotFound));
  std::string folder = root + "/tmp/multipart/" + *id;
  EXPECT_EQ(info.error().message(), "open " + folder + "/part-00002: No such file or directory");
  // The part that did arrive is still there after the failed completion.
  EXPECT_EQ(listDir(folder), (std::vector<std::string>{"part-00001"}));
  EXPECT_FALSE(exists(root + "/objects/m"));
}

TEST_F(LocalStore, CompleteWithNoPartsStoresAnEmptyObject) {
  auto id = store->CreateMultipart(bg(), "objects/e", "");
  ASSERT_TRUE(id.has_value());
  // An empty part list is a valid completion and not an error.
  auto info = store->CompleteMultipart(bg(), "objects/e", *id, {});
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->Size, 0);
  EXPECT_EQ(info->ETag, crypto::sha256Hex(""));
  EXPECT_EQ(content("objects/e"), "");
}

TEST_F(LocalStore, MultipartOfSeveralMebibytes) {
  // Odd lengths keep the joins off round block boundaries. Together the parts make 6 MiB and 8
  // bytes, or 6291464.
  const std::vector<std::string> parts = {test::patternBytes(3 * 1024 * 1024 + 1, 1), test::patternBytes(2 * 1024 * 1024, 2),
                                          test::patternBytes(1024 * 1024 + 7, 3)};
  auto id = store->CreateMultipart(bg(), "objects/big", "");
  ASSERT_TRUE(id.has_value());
  std::vector<CompletedBlobPart> done;
  for (size_t i = 0; i < parts.size(); i++) {
    auto etag = putPart(*id, static_cast<int>(i + 1), parts[i]);
    ASSERT_TRUE(etag.has_value()) << etag.error().message();
    EXPECT_EQ(*etag, crypto::sha256Hex(parts[i]));
    done.push_back({static_cast<int>(i + 1), *etag});
  }
  std::string whole = parts[0] + parts[1] + parts[2];
  auto info = store->CompleteMultipart(bg(), "objects/big", *id, done);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->Size, static_cast<int64_t>(whole.size()));
  EXPECT_EQ(info->ETag, crypto::sha256Hex(whole));
  // Compared inside EXPECT_TRUE so that a failure doesn't print megabytes of content.
  EXPECT_TRUE(test::readFile(root + "/objects/big") == whole);
}

TEST_F(LocalStore, CompletionOfManyPartsNeedsFewDescriptors) {
  auto id = store->CreateMultipart(bg(), "objects/many", "");
  ASSERT_TRUE(id.has_value());
  std::vector<CompletedBlobPart> done;
  std::string whole;
  for (int n = 1; n <= 300; n++) {
    // Each body names its own number, so a part that is lost, repeated or out of place changes the
    // result.
    std::string body = "<" + std::to_string(n) + ">";
    auto etag = putPart(*id, n, body);
    ASSERT_TRUE(etag.has_value()) << etag.error().message();
    done.push_back({n, *etag});
    whole += body;
  }
  // Far fewer descriptors than parts: completion must not hold them all.
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit tight = saved;
  // Only the soft limit is lowered. With the hard limit unchanged, the old value can be restored
  // without privileges.
  tight.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto info = store->CompleteMultipart(bg(), "objects/many", *id, done);
  // Restored before the result is checked: a failed ASSERT leaves the test at once and would keep
  // the low limit for later tests in this process.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(content("objects/many"), whole);
}

TEST_F(LocalStore, AbortMultipart) {
  EXPECT_TRUE(store->AbortMultipart(bg(), "objects/a", "").has_value());
  auto id = store->CreateMultipart(bg(), "objects/a", "");
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(putPart(*id, 1, "data").has_value());
  EXPECT_TRUE(store->AbortMultipart(bg(), "objects/a", *id).has_value());
  EXPECT_FALSE(exists(root + "/tmp/multipart/" + *id));
  // Aborting the same upload again succeeds, although its folder is already gone.
  EXPECT_TRUE(store->AbortMultipart(bg(), "objects/a", *id).has_value());
  // Only the folder of the one upload goes; the parent it shares with other uploads stays.
  EXPECT_TRUE(exists(root + "/tmp/multipart"));
}

TEST_F(LocalStore, UploadIdsCannotReachOutsideTheirFolder) {
  test::writeFile(dir.file("precious"), "keep");
  ASSERT_TRUE(put("objects/keep", "keep").has_value());
  // From the multipart folder, "../../.." leads to the directory holding "precious" and
  // "../../objects" to the stored objects, so an abort that followed them would delete the files
  // checked below. The last id has an explicit length to keep its NUL and the character after it.
  const std::vector<std::string> ids = {"../../..", "..", ".", "../../objects", "a/b", "a\\b", std::string("a\0b", 3)};
  for (const std::string& id : ids) {
    SCOPED_TRACE("upload id " + id);
    EXPECT_EQ(store->AbortMultipart(bg(), "k", id).error().message(), "invalid upload id");
    EXPECT_EQ(putPart(id, 1, "x").error().message(), "invalid upload id");
    EXPECT_EQ(store->CompleteMultipart(bg(), "objects/x", id, {}).error().message(), "invalid upload id");
  }
  EXPECT_EQ(test::readFile(dir.file("precious")), "keep");
  EXPECT_EQ(content("objects/keep"), "keep");
  EXPECT_TRUE(exists(root + "/tmp/multipart"));
  EXPECT_FALSE(exists(root + "/objects/x"));
}

// A reader that hands out `before` bytes, tells the parent so, and then
// waits for a byte that never comes: the writer is caught mid-object.
class StallingReader : public BlobReader {
 public:
  StallingReader(size_t before, int readyFd, int blockFd) : left_(before), ready_(readyFd), block_(blockFd) {}
  Result<size_t> read(std::span<char> buf) override {
    // Hands out exactly the given number of bytes, shortening the last piece if the buffer is
    // larger than what is left.
    if (left_ > 0) {
      size_t n = std::min(buf.size(), left_);
      std::memset(buf.data(), 'n', n);
      left_ -= n;
      return n;
    }
    // The signal goes out on the read after the last byte. By then the caller has come back for
    // more, so it is done taking in the earlier bytes. The wait that follows ends when the parent
    // writes or closes its end.
    char c = 'r';
    (void)!::write(ready_, &c, 1);
    (void)!::read(block_, &c, 1);
    return fail("unblocked");
  }

 private:
  size_t left_;
  int ready_, block_;
};

TEST_F(LocalStore, AProcessKilledMidPutLeavesThePreviousObjectAndALeftoverTheSweepRemoves) {
  ASSERT_TRUE(put("objects/crash", "the previous object").has_value());
  int ready[2], block[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(block), 0);
  // Well short of the 64 MiB declared in the child, so Put can't finish before the kill.
  const size_t written = 5 * 1024 * 1024 + 3;

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child closes the pipe ends it doesn't use; if it kept the write end of the blocking pipe,
  // its wait would not end even after the parent was gone. It leaves with _exit so that no
  // destructors or test teardown run on its copy of the fixture, whose directory the parent still
  // needs.
  if (pid == 0) {
    ::close(ready[0]);
    ::close(block[1]);
    StallingReader r(written, ready[1], block[0]);
    (void)store->Put(bg(), "objects/crash", r, 64 * 1024 * 1024, "");
    ::_exit(3);
  }
  ::close(ready[1]);
  ::close(block[0]);
  char c;
  // The parent has closed its own write end, so if the child dies early this read returns 0 and
  // the test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);

  // The child has written what it read into its temporary file by now.
  std::string temp;
  // The temporary file lies in the same directory as the object it is to replace.
  for (const std::string& n : listDir(root + "/objects"))
    if (n.starts_with(".lumbra-")) temp = n;
  ASSERT_FALSE(temp.empty());
  struct stat st;
  ASSERT_EQ(::stat((root + "/objects/" + temp).c_str(), &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), written);
  // The writer in the other process owns its temporary file while it
  // lives: a sweep that would take any age leaves it.
  EXPECT_EQ(store->removeLeftovers(std::chrono::seconds(0), timeutil::now()).files, 0);
  EXPECT_TRUE(exists(root + "/objects/" + temp));

  // SIGKILL can't be caught, so no cleanup code runs in the child and the file is really left
  // behind.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  // The wait has to come before the second sweep, which counts on the owner being gone. kill alone
  // only sends the signal.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ::close(ready[0]);
  ::close(block[1]);

  auto info = store->Stat(bg(), "objects/crash");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Size, 19);
  EXPECT_EQ(content("objects/crash"), "the previous object");
  for (const std::string& n : listDir(root + "/objects"))
    EXPECT_TRUE(n == "crash" || n.starts_with(".lumbra-")) << n;

  // Dead, it owns nothing: the sweep removes its file and counts its bytes,
  // and once only.
  const leftoverCounts swept = store->removeLeftovers(std::chrono::seconds(0), timeutil::now());
  EXPECT_EQ(swept.files, 1);
  // The size of the half-written file, 5242883 bytes, not the size declared to Put.
  EXPECT_EQ(swept.bytes, static_cast<int64_t>(written));
  EXPECT_EQ(listDir(root + "/objects"), std::vector<std::string>{"crash"});
  EXPECT_EQ(store->removeLeftovers(std::chrono::seconds(0), timeutil::now()).files, 0);
  EXPECT_EQ(content("objects/crash"), "the previous object");
}

}  // namespace
}  // namespace lumbra
