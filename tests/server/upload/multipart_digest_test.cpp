/*
 * Checks the resumable SHA-256 verification of an assembled multipart object by calling it
 * directly on a running app. A test first puts a session row and its object in place without any
 * upload requests, then calls the verification one or more times. Progress between calls lives in
 * the multipart_verification row of that file, so the tests read the row back, spoil it, change
 * the object underneath it or reopen the data directory to see what the next call makes of it. The
 * file and blob info handed to repeated calls stay as first taken, so a later change on disk has
 * to be noticed through the store.
 */
#include "server/upload/multipart_digest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/crypto/sha256_state.h"
#include "server/base/db.h"
#include "server/base/helpers.h"
#include "server/load_config.h"
#include "server/schema.h"
#include "server/storage/storage.h"
#include "server/upload/resumable.h"
#include "server/upload/upload_domain.h"
#include "tests/support/app_fixture.h"
#include "tests/support/support.h"
#include "tests/support/transfer.h"

namespace lumbra {
namespace {

// Object sizes below are built from this constant, so they keep falling on, just past or between
// step boundaries if it changes.
constexpr int64_t step = multipartDigestStep;
const http::Context& bg() { return http::BackgroundContext::instance(); }

// An App over a given data directory: two of them one after the other on
// one directory are a restart of the server.
class AppOnDir {
 public:
  // The directory belongs to the caller. Each test declares its TempDir before the app, so the app
  // is destroyed first and its files are still there while it shuts down.
  explicit AppOnDir(const std::string& dir) : t_(test::ExistingDataDir(dir)) {}
  test::RunningApp& app() { return t_.app(); }
  BlobStore& store() { return **t_.app().stores()->Select(""); }

 private:
  test::TestApp t_;
};

// A multipart session row whose object is already assembled in the store.
struct Assembled {
  fileRecord file;
  BlobInfo info;
};

// The id names both the row and the object, so a test that assembles several objects in one app
// gives each its own. The row is read back at the end, so the returned file holds what the
// database stored.
Assembled assemble(AppOnDir& a, const std::string& id, const std::string& data) {
  const std::string key = "objects/" + id;
  // The length goes into expected_size while size stays 0 and the status 'preparing': the object
  // exists, but the session is not completed.
  auto inserted = a.app().db()->exec(
      "INSERT INTO files (id, name, content_type, size, expected_size, status, storage_path, storage_profile, "
      "created_at, upload_mode) VALUES (?, 'f.bin', 'application/octet-stream', 0, ?, 'preparing', ?, 'local', ?, "
      "'multipart')",
      id, static_cast<int64_t>(data.size()), key, isoNow());
  EXPECT_TRUE(inserted) << inserted.error().message();
  StringReader reader(data);
  auto info = a.store().Put(bg(), key, reader, static_cast<int64_t>(data.size()), "");
  EXPECT_TRUE(info) << info.error().message();
  auto f = getFile(bg(), *a.app().db(), id);
  EXPECT_TRUE(f);
  return {*f, *info};
}

// With stepFlag set a call stops after at most one step; without it the call runs to the end of
// the object from wherever the saved row stands. Leaving out expected makes a call that names no
// checksum.
multipartDigestResult verify(AppOnDir& a, const Assembled& o, bool stepFlag, const std::string& expected = "") {
  return a.app().uploads().verifyMultipartDigest(bg(), a.store(), expected, stepFlag, o.file, o.info);
}

// A missing row is recorded as a failure and gives -1, which no offset expected here can equal.
int64_t savedOffset(AppOnDir& a, const std::string& id) {
  auto row = a.app().db()->queryRow("SELECT verified_offset FROM multipart_verification WHERE file_id = ?", id);
  EXPECT_TRUE(row && *row);
  return row && *row ? (*row)->int64(0) : -1;
}

std::string savedState(AppOnDir& a, const std::string& id) {
  auto row = a.app().db()->queryRow("SELECT hash_state FROM multipart_verification WHERE file_id = ?", id);
  EXPECT_TRUE(row && *row);
  return row && *row ? (*row)->blob(0) : "";
}

// Asks the store for the time as it stands now, because the saved identity of a local object
// contains it to the nanosecond.
BlobTime statTime(AppOnDir& a, const Assembled& o) {
  auto info = a.store().Stat(bg(), o.file.StoragePath);
  EXPECT_TRUE(info);
  return info ? info->LastModified : BlobTime{};
}

// The fallback text lets a test compare messages directly: an unexpected success shows up as a
// mismatch instead of reading an absent error.
std::string errText(const multipartDigestResult& r) { return r.Err ? r.Err->message() : "<no error>"; }

TEST(MultipartObjectIdentity, ETagOrLocalSizeAndTime) {
  // An ETag is used alone; the size 5 leaves no trace in the identity.
  EXPECT_EQ(multipartObjectIdentity(5, "abc-3", BlobTime{}), "abc-3");
  // Without an ETag the time is written in nanoseconds, so one second becomes 1000000000.
  EXPECT_EQ(multipartObjectIdentity(5, "", BlobTime(std::chrono::seconds(1))), "local:5:1000000000");
  EXPECT_EQ(multipartObjectIdentity(0, "", BlobTime{}), "local:0:0");
  EXPECT_EQ(multipartObjectIdentity(7, "", BlobTime(std::chrono::nanoseconds(1700000000123456789))),
            "local:7:1700000000123456789");
}

TEST(VerifyMultipartDigest, StepsUntilFinished) {
  struct Case {
    int64_t size;
    bool stepFlag;
    std::vector<int64_t> offsets;  // bytes verified after each call; the last call finishes
  };
  // An object of exactly one step finishes in its first call, with no empty call after it. One
  // byte more needs a second call, which verifies just that byte: offsets step, then step + 1.
  const Case cases[] = {
      {1, true, {1}},
      {step, true, {step}},
      {step + 1, true, {step, step + 1}},
      {2 * step + 5, true, {step, 2 * step, 2 * step + 5}},
      {2 * step + 5, false, {2 * step + 5}},
  };
  test::TempDir dir;
  AppOnDir a(dir.path());
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + (c.stepFlag ? " in steps" : " at once"));
    const std::string data = test::patternBytes(static_cast<size_t>(c.size), static_cast<unsigned>(n + 3));
    Assembled o = assemble(a, "dig" + std::to_string(n++), data);
    for (size_t call = 0; call < c.offsets.size(); call++) {
      const bool last = call + 1 == c.offsets.size();
      multipartDigestResult r = verify(a, o, c.stepFlag);
      ASSERT_TRUE(r.ok()) << errText(r);
      EXPECT_EQ(r.VerifiedOffset, c.offsets[call]);
      EXPECT_EQ(r.Finished, last);
      // Until the last call there is no checksum at all, so a partial digest cannot be taken for
      // the final one.
      EXPECT_EQ(r.Checksum, last ? test::sha256Text(data) : "");
    }
    // The row stays (the completion removes it) and holds the whole object.
    EXPECT_EQ(savedOffset(a, o.file.ID), c.size);
  }
}

TEST(VerifyMultipartDigest, SavedStepsResumeAcrossARestart) {
  test::TempDir dir;
  const std::string data = test::patternBytes(static_cast<size_t>(2 * step + 17), 9);
  {
    // This app must be gone before the next one opens the directory; the inner block ends its
    // life. What reaches the second app is the database and the stored object.
    AppOnDir a(dir.path());
    Assembled o = assemble(a, "restart1", data);
    multipartDigestResult r = verify(a, o, true);
    ASSERT_TRUE(r.ok()) << errText(r);
    EXPECT_FALSE(r.Finished);
    EXPECT_EQ(r.VerifiedOffset, step);
    // The saved state is the 108-byte form after exactly one step.
    const std::string state = savedState(a, "restart1");
    ASSERT_EQ(state.size(), crypto::sha256StateSize);
    EXPECT_EQ(state.substr(0, 4), std::string("sha\x03", 4));
    auto restored = crypto::ResumableSha256::importState(state);
    ASSERT_TRUE(restored);
    // The length inside the hash state has to agree with the row's offset, or the resumed digest
    // would skip or repeat bytes.
    EXPECT_EQ(restored->length(), static_cast<uint64_t>(step));
  }
  {
    AppOnDir b(dir.path());
    auto f = getFile(bg(), *b.app().db(), "restart1");
    ASSERT_TRUE(f);
    auto info = b.store().Stat(bg(), f->StoragePath);
    ASSERT_TRUE(info);
    // Rebuilt from the row and the store, since nothing from the first app's memory may be needed
    // to resume.
    Assembled o{*f, *info};
    multipartDigestResult r = verify(b, o, true);
    ASSERT_TRUE(r.ok()) << errText(r);
    EXPECT_EQ(r.VerifiedOffset, 2 * step);
    // The two modes can be mixed: after two single steps this call takes the remaining 17 bytes. A
    // digest equal to that of the whole data shows that the state carried over both the restart
    // and the change of mode.
    r = verify(b, o, false);
    ASSERT_TRUE(r.ok()) << errText(r);
    EXPECT_TRUE(r.Finished);
    EXPECT_EQ(r.Checksum, test::sha256Text(data));
  }
}

TEST(VerifyMultipartDigest, AnnouncedChecksums) {
  test::TempDir dir;
  AppOnDir a(dir.path());
  // One byte over a step leaves exactly one pause, after which the next call would finish.
  const std::string data = test::patternBytes(static_cast<size_t>(step + 1), 4);
  const std::string right = test::sha256Text(data), wrong = test::sha256Text("other");

  // Announced once, enforced to the end even when later calls name none.
  Assembled o1 = assemble(a, "sum1", data);
  // A wrong checksum passes here because the digest is not known before the last byte; the
  // mismatch comes with the second call.
  ASSERT_TRUE(verify(a, o1, true, wrong).ok());
  multipartDigestResult r = verify(a, o1, true);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(*r.Err, errChecksumMismatch)) << errText(r);
  EXPECT_EQ(r.Checksum, "");
  EXPECT_FALSE(r.Finished);

  // A different checksum in the middle is refused before any hashing.
  Assembled o2 = assemble(a, "sum2", data);
  ASSERT_TRUE(verify(a, o2, true, right).ok());
  r = verify(a, o2, true, wrong);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(*r.Err, errChecksumMismatch)) << errText(r);
  // Had the refused call hashed the last byte, the offset would be step + 1. Both the result and
  // the row still say step.
  EXPECT_EQ(r.VerifiedOffset, step);
  EXPECT_EQ(savedOffset(a, "sum2"), step);

  // Named first in a later call, and the right one: finished with it.
  Assembled o3 = assemble(a, "sum3", data);
  ASSERT_TRUE(verify(a, o3, true).ok());
  r = verify(a, o3, true, right);
  ASSERT_TRUE(r.ok()) << errText(r);
  EXPECT_TRUE(r.Finished);
  EXPECT_EQ(r.Checksum, right);
}

TEST(VerifyMultipartDigest, AnObjectTouchedBetweenCallsCannotBeVerified) {
  test::TempDir dir;
  AppOnDir a(dir.path());
  const std::string data = test::patternBytes(static_cast<size_t>(step + 1), 5);
  Assembled o = assemble(a, "touch1", data);
  ASSERT_TRUE(verify(a, o, true).ok());

  const std::string path = dir.path() + "/objects/touch1";
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // utimensat sets both times, so the access time is passed back as it was. Moving the
  // modification time by one second changes the identity although size and bytes stay the same.
  timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec += 1;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

  // The second round shows that the refusal lasts: the first one neither adopts the new identity
  // nor starts over from zero.
  for (int call = 0; call < 2; call++) {
    multipartDigestResult r = verify(a, o, true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(errText(r), "stored multipart object changed during verification");
    EXPECT_EQ(r.VerifiedOffset, step);
  }
}

TEST(VerifyMultipartDigest, UnusableSavedRows) {
  struct Case {
    const char* name;
    std::string sql;    // run with the file id
    std::string state;  // when set: the saved hash state instead
    std::string error;
  };
  const std::string fresh = crypto::ResumableSha256().exportState();
  // Each case spoils one thing in an otherwise usable row. The offset 101 is one past the 100-byte
  // object, and 'local:100:1' has the right size but another time, so the time alone is enough to
  // refuse.
  const Case cases[] = {
      {"state of 107 bytes", "", fresh.substr(0, 107), "cannot recover multipart digest state"},
      {"state of another algorithm", "", std::string("sha\x02", 4) + fresh.substr(4),
       "cannot recover multipart digest state"},
      {"offset beyond the object", "UPDATE multipart_verification SET verified_offset = 101 WHERE file_id = ?", "",
       "stored multipart object changed during verification"},
      {"negative offset", "UPDATE multipart_verification SET verified_offset = -1 WHERE file_id = ?", "",
       "stored multipart object changed during verification"},
      {"another object", "UPDATE multipart_verification SET etag = 'local:100:1' WHERE file_id = ?", "",
       "stored multipart object changed during verification"},
  };
  test::TempDir dir;
  AppOnDir a(dir.path());
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Assembled o = assemble(a, "bad" + std::to_string(n++), test::patternBytes(100));
    // The row is written by hand with the object's current identity and the state of a hash that
    // has taken no input; verified_offset is left to the schema's default.
    ASSERT_TRUE(a.app().db()->exec("INSERT INTO multipart_verification (file_id, etag, hash_state) VALUES (?, ?, ?)",
                                 o.file.ID, multipartObjectIdentity(o.info.Size, "", statTime(a, o)),
                                 sql::Blob(fresh)));
    if (!c.sql.empty()) {
      ASSERT_TRUE(a.app().db()->exec(c.sql, o.file.ID));
    }
    if (!c.state.empty()) {
      ASSERT_TRUE(a.app().db()->exec("UPDATE multipart_verification SET hash_state = ? WHERE file_id = ?",
                                   sql::Blob(c.state), o.file.ID));
    }
    multipartDigestResult r = verify(a, o, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(errText(r), c.error);
    EXPECT_FALSE(r.Finished);
    EXPECT_EQ(r.Checksum, "");
  }
  // The same rows with a sound state would have finished.
  Assembled good = assemble(a, "good", test::patternBytes(100));
  ASSERT_TRUE(verify(a, good, false).Finished);
}

TEST(VerifyMultipartDigest, AnAssembledSizeOtherThanExpectedIsASizeMismatch) {
  test::TempDir dir;
  AppOnDir a(dir.path());
  Assembled o = assemble(a, "size1", test::patternBytes(100));
  // Just the info passed in is altered; the row still expects 100 bytes and the stored object
  // still has them. The offset of 0 below shows that nothing was counted as verified.
  o.info.Size = 99;
  multipartDigestResult r = verify(a, o, false);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(*r.Err, errBlobSizeMismatch)) << errText(r);
  EXPECT_EQ(r.VerifiedOffset, 0);
}

TEST(VerifyMultipartDigest, AMissingObjectIsAnError) {
  test::TempDir dir;
  AppOnDir a(dir.path());
  Assembled o = assemble(a, "gone1", test::patternBytes(100));
  // The info still describes the object, so its absence comes to light when the store is asked,
  // and the caller must be able to recognise the store's own not-found error.
  ASSERT_TRUE(a.store().Delete(bg(), o.file.StoragePath));
  multipartDigestResult r = verify(a, o, false);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(is(*r.Err, errBlobNotFound)) << errText(r);
}

}  // namespace
}  // namespace lumbra
