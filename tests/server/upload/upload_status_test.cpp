// The upload status over local storage: every mode of an open session, a
// published file, and the sessions that are gone or not writable, through
// the real route behind the queue guard.
#include "server/upload/upload_domain.h"
#include "server/upload/upload_status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/core/os.h"
#include "lib/core/timeutil.h"
#include "tests/support/transfer.h"
#include "tests/support/upload_session.h"

namespace lumbra {
namespace {

using test::Answer;
using test::TestApp;

// Drives the status route end to end: a test starts its own server, opens a session through
// prepare, changes it by puts, appends, completion or direct SQL, and then reads the status
// answer. Expected values come from literals where the input fixes them, and from the database row
// where the server makes them up, such as ETags and deadlines. A session has to be opened first,
// since its id and base URL feed the later requests and the expected links. The last test needs no
// server and calls the parts summary directly on hand-made rows.
constexpr int64_t MiB = 1048576;

// Stores only the hash of test::ownerKey, so a session opened with that key finds a matching row.
// The insert is checked with EXPECT because ASSERT returns without a value and cannot be used in a
// function that returns one.
std::unique_ptr<TestApp> newApp() {
  auto t = std::make_unique<TestApp>();
  auto res = t->app().db()->exec(
      "INSERT INTO api_keys (id, name, key_prefix, key_hash, created_at) VALUES ('key1', 'k', 'ke', ?, ?)",
      hashString(test::ownerKey), isoNow());
  EXPECT_TRUE(res) << res.error().message();
  return t;
}

// Sets no key and no upload token on the request, so the answers checked in these tests are what a
// caller who knows only the id gets.
Answer status(TestApp& t, const std::string& id) {
  test::HttpRequest req;
  req.url = t.url("/api/upload/status/" + id);
  return test::answerOf(test::http(req));
}

// The token is needed only to cancel; base is the scheme and host part that the expected links are
// built on.
struct Session {
  std::string id, token, base;
};

// Takes the body by value, so the default file name is added to a copy. A refused prepare is
// recorded but does not stop the test, and the session then carries empty strings for the members
// the answer lacks.
Session open(TestApp& t, json::Value body, const char* key = nullptr) {
  if (!body.contains("filename")) body["filename"] = "f.bin";
  Answer a = test::prepare(t, body, key);
  EXPECT_EQ(a.status, 200) << a.raw.body;
  Session s{a.body.value("id", ""), a.body.value("uploadToken", ""), a.body.value("statusUrl", "")};
  s.base = s.base.substr(0, s.base.size() - std::string("/api/upload/status/").size() - s.id.size());
  return s;
}

// The statement must have exactly one placeholder, which gets the id. A failure here marks the
// test as failed but returns only from this helper, so the caller runs on.
void exec(TestApp& t, const std::string& sql, const std::string& id) {
  auto res = t.app().db()->exec(sql, id);
  ASSERT_TRUE(res) << res.error().message();
}

// Reads the database afresh on each call, so a value taken before a put or an update is stale and
// the row must be fetched again.
fileRecord row(TestApp& t, const std::string& id) {
  auto f = getFile(http::BackgroundContext::instance(), *t.app().db(), id);
  EXPECT_TRUE(f);
  return f ? *f : fileRecord{};
}

// The members every open session has, whatever its mode.
void expectCommon(const Answer& a, TestApp& t, const Session& s, const std::string& mode, int64_t expectedSize) {
  // Stops this helper before the members are read if the answer is an error; the calling test
  // still continues.
  ASSERT_EQ(a.status, 200) << a.raw.body;
  const fileRecord f = row(t, s.id);
  EXPECT_EQ(a.body["id"], s.id);
  EXPECT_EQ(a.body["status"], "uploading");
  EXPECT_TRUE(a.body["queueId"].is_null());
  EXPECT_EQ(a.body["passwordProtected"], false);
  EXPECT_TRUE(a.body["clientEncryption"].is_null());
  EXPECT_EQ(a.body["mode"], mode);
  EXPECT_EQ(a.body["expectedSize"], expectedSize);
  EXPECT_EQ(a.body["storage"], f.StorageProfile);
  EXPECT_EQ(a.body["uploadExpiresAt"], *f.UploadExpiresAt);
  EXPECT_EQ(a.body["cancelUrl"], s.base + "/api/upload/session/" + s.id);
  // A checksum that is null in the row is expected as an empty string, not as null.
  EXPECT_EQ(a.body["checksum"], f.Checksum.value_or(""));
  EXPECT_EQ(a.body["directUpload"], false);  // local storage
  EXPECT_EQ(a.header("Cache-Control"), "no-store");
  // "?0" is the header form of false. It stays so even when all bytes have arrived, because only
  // completion turns an open session into a published file.
  EXPECT_EQ(a.header("Upload-Complete"), "?0");
  // Only the presence of these two is checked here, not their values.
  EXPECT_NE(a.header("Upload-Expires"), "");
  EXPECT_NE(a.header("Upload-Limit"), "");
}

TEST(UploadStatus, SingleSessionBeforeAndAfterItsPut) {
  auto t = newApp();
  const Session s = open(*t, {{"size", 5}, {"mode", "single"}});
  Answer before = status(*t, s.id);
  expectCommon(before, *t, s, "single", 5);
  EXPECT_EQ(before.body["bytesReceived"], 0);
  // A single upload counts as one part, so its progress can only be "0/1" or "1/1".
  EXPECT_EQ(before.body["progress"], "0/1");
  EXPECT_EQ(before.body["etag"], "");
  EXPECT_EQ(before.body["method"], "PUT");
  EXPECT_EQ(before.body["uploadUrl"], s.base + "/api/upload/data/" + s.id);
  EXPECT_EQ(before.header("Upload-Length"), "5");
  EXPECT_FALSE(before.body.contains("parts"));

  Answer put = test::putData(*t, s.id, "hello");
  ASSERT_EQ(put.status, 200) << put.raw.body;
  Answer after = status(*t, s.id);
  expectCommon(after, *t, s, "single", 5);
  EXPECT_EQ(after.body["bytesReceived"], 5);
  EXPECT_EQ(after.body["progress"], "1/1");
  // The server makes the ETag, so it is compared with the row, while the checksum below can be
  // worked out from the five bytes sent.
  EXPECT_EQ(after.body["etag"], *row(*t, s.id).ETag);
  EXPECT_EQ(after.body["checksum"], test::sha256Text("hello"));

  // The object removed behind the server's back no longer counts.
  const fileRecord f = row(*t, s.id);
  // The stored path is relative to the data folder. A result of 0 also proves that the object was
  // there, so the next status can differ only because of its removal.
  ASSERT_EQ(::unlink((t->dataDir() + "/" + f.StoragePath).c_str()), 0) << f.StoragePath;
  Answer removed = status(*t, s.id);
  // The row still records the put at this point; the zero shows that the status looks at the
  // storage as well.
  EXPECT_EQ(removed.body["bytesReceived"], 0);
  EXPECT_EQ(removed.body["progress"], "0/1");
}

TEST(UploadStatus, AnEmptySingleSessionIsWholeBeforeItsPut) {
  auto t = newApp();
  // Prepare refuses empty files; a row of expected size 0 stands in.
  const Session s = open(*t, {{"size", 5}, {"mode", "single"}});
  exec(*t, "UPDATE files SET expected_size = 0 WHERE id = ?", s.id);
  Answer a = status(*t, s.id);
  expectCommon(a, *t, s, "single", 0);
  EXPECT_EQ(a.body["bytesReceived"], 0);
  // Zero bytes received is "0/1" for an expected size of 5 but "1/1" here, since received and
  // expected are equal.
  EXPECT_EQ(a.body["progress"], "1/1");
}

TEST(UploadStatus, MultipartSessionWithSomeParts) {
  auto t = newApp();
  const int64_t size = 25 * MiB;  // parts of 10, 10 and 5 MiB
  const std::string data = test::patternBytes(static_cast<size_t>(size), 3);
  const Session s = open(*t, {{"size", size}, {"mode", "multipart"}}, test::ownerKey);
  // Part numbers start at 1. Part 3 starts at 20 MiB and asks for 10 MiB, but substr stops at the
  // end of the data and gives the last 5.
  auto part = [&](int n) { return data.substr(static_cast<size_t>((n - 1) * 10 * MiB), 10 * MiB); };

  Answer none = status(*t, s.id);
  expectCommon(none, *t, s, "multipart", size);
  EXPECT_EQ(none.body["progress"], "0/3");
  EXPECT_EQ(none.body["missingParts"], json::Value::array({1, 2, 3}));
  EXPECT_EQ(none.body["contiguousBytes"], 0);
  EXPECT_EQ(none.body["partSize"], 10 * MiB);
  // A multipart session has no single upload target, so each part carries its own upload URL
  // instead.
  EXPECT_FALSE(none.body.contains("method"));

  // Leaves a gap at part 2, which makes the contiguous and the received byte counts differ below.
  for (int n : {1, 3}) ASSERT_EQ(test::putPart(*t, s.id, n, part(n)).status, 200);
  Answer some = status(*t, s.id);
  expectCommon(some, *t, s, "multipart", size);
  EXPECT_EQ(some.body["progress"], "2/3");
  EXPECT_EQ(some.body["uploadedParts"], 2);
  EXPECT_EQ(some.body["totalParts"], 3);
  EXPECT_EQ(some.body["missingParts"], json::Value::array({2}));
  // Counting stops at the first missing part: part 1 gives 10 MiB, while the received bytes add
  // part 3 as well and come to 15 MiB.
  EXPECT_EQ(some.body["contiguousBytes"], 10 * MiB);
  EXPECT_EQ(some.body["bytesReceived"], 15 * MiB);
  ASSERT_EQ(some.body["parts"].size(), 3u);
  const json::Value& first = some.body["parts"][0];
  EXPECT_EQ(first["partNumber"], 1);
  EXPECT_EQ(first["size"], 10 * MiB);
  EXPECT_EQ(first["expectedSize"], 10 * MiB);
  EXPECT_EQ(first["completed"], true);
  EXPECT_EQ(first["checksum"], test::sha256Text(part(1)));
  EXPECT_NE(first["etag"], "");
  EXPECT_EQ(first["uploadUrl"], s.base + "/api/upload/data/" + s.id + "/parts/1");
  const json::Value& second = some.body["parts"][1];
  // Compares the whole object, so an extra or absent member fails too. A part not yet sent is
  // still listed, with its expected size and the URL to send it to.
  EXPECT_EQ(second, (json::Value{{"partNumber", 2},
                                 {"size", 0},
                                 {"expectedSize", 10 * MiB},
                                 {"etag", ""},
                                 {"checksum", ""},
                                 {"completed", false},
                                 {"uploadUrl", s.base + "/api/upload/data/" + s.id + "/parts/2"}}));
  // The last part takes the remainder, 25 - 2 * 10 = 5 MiB.
  EXPECT_EQ(some.body["parts"][2]["expectedSize"], 5 * MiB);

  // The full size without an ETag is not a received part.
  exec(*t, "UPDATE upload_parts SET size = expected_size WHERE file_id = ? AND part_number = 2", s.id);
  Answer noETag = status(*t, s.id);
  EXPECT_EQ(noETag.body["missingParts"], json::Value::array({2}));
  EXPECT_EQ(noETag.body["parts"][1]["completed"], false);

  ASSERT_EQ(test::putPart(*t, s.id, 2, part(2)).status, 200);
  Answer all = status(*t, s.id);
  EXPECT_EQ(all.body["progress"], "3/3");
  // With nothing missing the member is still present as an array, so a client can loop over it
  // without a special case.
  EXPECT_TRUE(all.body["missingParts"].is_array());
  EXPECT_TRUE(all.body["missingParts"].empty());
  EXPECT_EQ(all.body["contiguousBytes"], size);
  EXPECT_EQ(all.body["bytesReceived"], size);
}

// A part whose stored bytes changed after the server took it (cut short
// on the disk, grown, or gone: its file removed, or the whole part folder,
// as a restore of a backup leaves an open session), or that cannot be read
// (its file unreadable, a file in its folder's place), is listed as missing,
// its completion is refused with the same list, and once the missing parts
// are sent again the upload completes byte for byte.
TEST(UploadStatus, APartCutShortOnTheDiskIsMissing) {
  auto t = newApp();
  const int64_t size = 15 * MiB;  // parts of 10 and 5 MiB
  const std::string data = test::patternBytes(static_cast<size_t>(size), 4);
  const Session s = open(*t, {{"size", size}, {"mode", "multipart"}}, test::ownerKey);
  auto part = [&](int n) { return data.substr(static_cast<size_t>((n - 1) * 10 * MiB), 10 * MiB); };
  for (int n : {1, 2}) ASSERT_EQ(test::putPart(*t, s.id, n, part(n)).status, 200);
  const fileRecord f = row(*t, s.id);
  // The part folder is named after this upload id, so the test cannot go on without it.
  ASSERT_TRUE(f.ProviderUploadID);
  const std::string parts = t->dataDir() + "/tmp/multipart/" + *f.ProviderUploadID;
  struct Case {
    const char* name;
    // Runs against a session with both parts whole. The grown case adds a single byte to part 1,
    // which shows that the stored size must match exactly and not merely be large enough.
    std::function<void()> damage;
    std::vector<int> missing;
  } cases[] = {
      {"cut short", [&] { ASSERT_EQ(::truncate((parts + "/part-00001").c_str(), 4096), 0); }, {1}},
      {"grown", [&] { ASSERT_EQ(::truncate((parts + "/part-00001").c_str(), 10 * MiB + 1), 0); }, {1}},
      {"removed", [&] { ASSERT_TRUE(std::filesystem::remove(parts + "/part-00002")); }, {2}},
      {"folder removed", [&] { ASSERT_GT(std::filesystem::remove_all(parts), 0u); }, {1, 2}},
      {"unreadable", [&] { ASSERT_EQ(::chmod((parts + "/part-00002").c_str(), 0), 0); }, {2}},
      {"folder replaced by a file",
       [&] {
         ASSERT_GT(std::filesystem::remove_all(parts), 0u);
         test::writeFile(parts, "not a folder");
       },
       {1, 2}},
  };
  // A file of mode 0 cannot be opened by its owner; the seam tells the
  // same to a test run by the superuser, whom the mode does not stop.
  os::setFileFault([](const os::FileCall& c) {
    // Returns 0, meaning no fault, for other operations, for paths that do not exist and for
    // anything but a regular file, so only opening a file without permission bits fails.
    struct stat st {};
    if (c.op != "open" || ::stat(std::string(c.path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return (st.st_mode & 0777) == 0 ? EACCES : 0;
  });
  // Clears the hook in its destructor, so it is also removed when a failed ASSERT leaves the test
  // early and does not reach later tests.
  struct SeamOff {
    ~SeamOff() { os::setFileFault({}); }
  } seamOff;
  // The cases share one session and depend on each other: each damages the parts, checks the
  // answers and sends the missing parts again, which restores the whole state that the next one
  // starts from.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    json::Value missing = json::Value::array();
    for (int n : c.missing) missing.push_back(n);
    Answer st = status(*t, s.id);
    ASSERT_EQ(st.status, 200) << st.raw.body;
    EXPECT_EQ(st.body["missingParts"], missing) << st.raw.body;
    for (int n : c.missing) EXPECT_EQ(st.body["parts"][n - 1]["completed"], false);
    // The completion must find the damage itself and name the same parts as the status did,
    // instead of joining what is left on the disk.
    Answer refused = test::complete(*t, {{"id", s.id}, {"checksum", test::sha256Text(data)}});
    EXPECT_EQ(refused.status, 409) << refused.raw.body;
    EXPECT_EQ(refused.body["code"], "MULTIPART_INCOMPLETE") << refused.raw.body;
    EXPECT_EQ(refused.body["missingParts"], missing) << refused.raw.body;
    // These puts also show that a refused completion leaves the session open, and that a removed
    // or replaced part folder is made anew.
    for (int n : c.missing) ASSERT_EQ(test::putPart(*t, s.id, n, part(n)).status, 200);
    EXPECT_TRUE(status(*t, s.id).body["missingParts"].empty());
  }
  Answer done = test::complete(*t, {{"id", s.id}, {"checksum", test::sha256Text(data)}});
  // An answer of 202 is not final, so the same request is sent again, at most 20 times; a
  // completion that never settles then fails the check below instead of looping forever.
  for (int round = 0; round < 20 && done.status == 202; round++) {
    done = test::complete(*t, {{"id", s.id}, {"checksum", test::sha256Text(data)}});
  }
  ASSERT_EQ(done.status, 200) << done.raw.body;
  auto got = test::httpGet(t->url("/d/" + s.id));
  EXPECT_EQ(got.status, 200);
  // Comparing inside EXPECT_TRUE keeps two strings of 15 MiB out of the failure message.
  EXPECT_TRUE(got.body == data);
}

TEST(UploadStatus, SequentialSessionAtAnOffset) {
  auto t = newApp();
  const Session s = open(*t, {{"size", 10}, {"mode", "sequential"}});
  // Four bytes appended at offset 0 move the offset to 4, which is where the next append has to
  // start; body and header both report it.
  ASSERT_EQ(test::patchAppend(*t, s.id, 0, "abcd").status, 204);
  Answer a = status(*t, s.id);
  expectCommon(a, *t, s, "sequential", 10);
  EXPECT_EQ(a.body["bytesReceived"], 4);
  EXPECT_EQ(a.body["uploadOffset"], 4);
  EXPECT_EQ(a.body["uploadUrl"], s.base + "/api/upload/session/" + s.id);
  EXPECT_EQ(a.body["method"], "PATCH");
  // The limit is taken from the running server, so the test holds whatever it is set to.
  EXPECT_EQ(a.body["maxAppendSize"], t->app().uploads().appendLimit());
  EXPECT_EQ(a.body["deferLength"], false);
  EXPECT_EQ(a.header("Upload-Offset"), "4");
  EXPECT_FALSE(a.body.contains("parts"));
}

TEST(UploadStatus, SequentialSessionWithADeferredLength) {
  auto t = newApp();
  const Session s = open(*t, {{"size", 0}, {"mode", "sequential"}, {"deferLength", true}});
  Answer deferred = status(*t, s.id);
  // An unknown length is reported as -1, which keeps it apart from a real size of 0, and the
  // Upload-Length header is left out.
  expectCommon(deferred, *t, s, "sequential", -1);
  EXPECT_EQ(deferred.body["deferLength"], true);
  EXPECT_EQ(deferred.header("Upload-Length"), "");

  // The first append also declares the length, so from here on the session has a fixed size of 10
  // with 3 bytes received.
  ASSERT_EQ(test::patchAppend(*t, s.id, 0, "abc", {{"Upload-Length", "10"}}).status, 204);
  Answer fixed = status(*t, s.id);
  expectCommon(fixed, *t, s, "sequential", 10);
  EXPECT_EQ(fixed.body["deferLength"], false);
  EXPECT_EQ(fixed.body["bytesReceived"], 3);
}

TEST(UploadStatus, PublishedFileEvenPastItsExpiry) {
  auto t = newApp();
  // The password is there so that the published answer has to show passwordProtected as true,
  // unlike the open sessions above.
  const Session s = open(*t, {{"size", 5}, {"mode", "single"}, {"password", "secret-pass"}});
  ASSERT_EQ(test::putData(*t, s.id, "hello").status, 200);
  Answer done = test::complete(*t, {{"id", s.id}});
  ASSERT_EQ(done.status, 200) << done.raw.body;

  auto check = [&](const std::string& when) {
    SCOPED_TRACE(when);
    const fileRecord f = row(*t, s.id);
    Answer a = status(*t, s.id);
    ASSERT_EQ(a.status, 200) << a.raw.body;
    // Compares the whole body, so members of an open session such as cancelUrl or uploadExpiresAt
    // must be gone. The offset is 0 beside 5 received bytes because the file came by a single put,
    // not by appends.
    EXPECT_EQ(a.body, (json::Value{{"id", s.id},
                                   {"status", "done"},
                                   {"queueId", nullptr},
                                   {"passwordProtected", true},
                                   {"clientEncryption", nullptr},
                                   {"bytesReceived", 5},
                                   {"storage", f.StorageProfile},
                                   {"expiresAt", *f.ExpiresAt},
                                   {"mode", "single"},
                                   {"etag", *f.ETag},
                                   {"checksum", test::sha256Text("hello")},
                                   {"url", s.base + "/i/" + s.id},
                                   {"uploadOffset", 0}}));
    EXPECT_EQ(a.header("Upload-Complete"), "?1");
  };
  check("published");
  // Both dates are moved into the past. The session deadline alone would turn an open upload into
  // a 410, but a published file must keep its answer; the check reads the row again and so expects
  // the new expiry date.
  exec(*t, "UPDATE files SET expires_at = '2001-01-01T00:00:00Z', upload_expires_at = '2001-01-01T00:00:00Z' "
           "WHERE id = ?",
       s.id);
  check("past its expiry and its session deadline");
}

TEST(UploadStatus, SessionsThatAreGoneOrNotWritable) {
  auto t = newApp();
  struct Case {
    std::string name;
    std::string sql;  // applied to the row; "cancel" cancels through the route
    long status;
    std::string code;
    std::string rowStatus;  // the "status" member of a 410
  };
  // The deadline case leaves the status column untouched, yet expects "expired": the answer must
  // come from the deadline itself and not wait for the cleanup to mark the row.
  const std::vector<Case> cases = {
      {"cancelled", "cancel", 410, "UPLOAD_GONE", "cancelled"},
      {"expired by the cleanup", "UPDATE files SET status = 'expired' WHERE id = ?", 410, "UPLOAD_GONE", "expired"},
      {"past its deadline", "UPDATE files SET upload_expires_at = '2001-01-01T00:00:00Z' WHERE id = ?", 410,
       "UPLOAD_GONE", "expired"},
      {"another status", "UPDATE files SET status = 'held' WHERE id = ?", 409, "CONFLICT", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends or blocks its session, so the next one needs a new one.
    const Session s = open(*t, {{"size", 10}, {"mode", "sequential"}});
    if (c.sql == "cancel") {
      test::HttpRequest req;
      req.method = "DELETE";
      req.url = t->url("/api/upload/session/" + s.id);
      // Cancelling needs the session's own token, which the status request never sends.
      req.headers = {{"Upload-Token", s.token}};
      ASSERT_EQ(test::http(req).status, 204);
    } else {
      exec(*t, c.sql, s.id);
    }
    Answer a = status(*t, s.id);
    EXPECT_EQ(a.status, c.status) << a.raw.body;
    EXPECT_EQ(a.body["code"], c.code);
    if (c.status == 410) {
      EXPECT_EQ(a.body["status"], c.rowStatus);
      // The date is expected from the server's own deadline calculation and in its format, not as
      // the raw text of the column.
      EXPECT_EQ(a.body["uploadExpiresAt"], timeutil::formatRFC3339(t->app().uploads().uploadDeadline(row(*t, s.id))));
    } else {
      EXPECT_EQ(a.body["error"], "Upload is not writable");
    }
  }
  // No session was ever opened under this id, so the answer is 404 and not the 410 of one that has
  // ended.
  Answer unknown = status(*t, "nosuchfile");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body["error"], "Upload task not found");
}

TEST(UploadStatus, PartsSummaryOfNoRowsAndOfGaps) {
  json::Value out = json::Value::object();
  // Parts 1 and 3 are whole. Part 2 has matching sizes but an empty ETag, and part 4 has an ETag
  // but sizes of 2 and 1, so each fails a different one of the two conditions for a received part.
  std::vector<uploadPartRecord> parts = {
      {1, 4, 4, "a", "p1", "c1"}, {2, 4, 4, "", "p2", ""}, {3, 4, 4, "c", "p3", ""}, {4, 2, 1, "d", "p4", ""}};
  addPartsStatus(out, "http://h", "id1", parts);
  EXPECT_EQ(out["progress"], "2/4");
  EXPECT_EQ(out["missingParts"], json::Value::array({2, 4}));
  // Part 2 is missing, so only the 4 bytes of part 1 are contiguous, though part 3 is there.
  EXPECT_EQ(out["contiguousBytes"], 4);
  // Adds parts 1 and 3, 4 + 4 = 8; the bytes of an incomplete part are not counted.
  EXPECT_EQ(out["bytesReceived"], 8);
  EXPECT_EQ(out["partSize"], 4);
  EXPECT_EQ(out["parts"][3]["uploadUrl"], "http://h/api/upload/data/id1/parts/4");
}

}  // namespace
}  // namespace lumbra
