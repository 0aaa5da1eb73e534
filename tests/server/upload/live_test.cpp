// Live transfers over local storage: readers follow a multipart upload
// through its manifest while it runs, the live part objects and their
// release, and the answers for the bytes of a file still being uploaded.
#include "server/upload/live_upload.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/core/timeutil.h"
#include "server/base/db.h"
#include "server/base/helpers.h"
#include "server/upload/upload_domain.h"
#include "server/upload/uploads.h"
#include "tests/support/failed_read.h"
#include "tests/support/live.h"
#include "lib/core/os.h"
#include "tests/support/log_capture.h"

namespace lumbra {
namespace {

using test::Answer;

// No prepare call here names a part size, so sizes, offsets and slices are all worked out from the
// server's default.
constexpr int64_t partSize = defaultPartSize;

// Prepares a live upload as the owner and returns its id. The body is taken by value because
// "live" is added to it. A function that returns a value cannot use ASSERT, so a refused prepare
// is recorded and an empty id comes back, which the caller may check.
std::string prepareLive(test::TestApp& t, json::Value body) {
  body["live"] = true;
  Answer p = test::prepare(t, body, test::ownerKey);
  EXPECT_EQ(p.status, 200) << p.raw.body;
  return p.body.value("id", "");
}

// A live upload of data, completed and made to look published that long
// ago; its id.
std::string publishedAgo(test::TestApp& t, const std::string& name, const std::string& data,
                         std::chrono::minutes ago) {
  // All of data goes up as part 1, so it must not be longer than one part. The checksum is the
  // true one, since completion compares it and would refuse the file otherwise.
  const std::string id = prepareLive(t, {{"filename", name},
                                         {"size", static_cast<int64_t>(data.size())},
                                         {"liveChecksum", test::sha256Text(data)}});
  EXPECT_EQ(test::putPart(t, id, 1, data).status, 200);
  EXPECT_EQ(test::complete(t, {{"id", id}}).status, 200);
  // Only the stored completion time is moved back. The cleanup measures a file's age from it, so a
  // test can have an old publication without waiting or changing the clock.
  EXPECT_TRUE(t.app().db()->exec("UPDATE files SET completed_at = ? WHERE id = ?",
                                 timeutil::formatRFC3339(timeutil::now() - ago), id));
  return id;
}

// Where local storage keeps the object of a live part; part 2 of upload abc is
// live-parts/abc/00002 under the data directory. Tests use it to look at the disk without going
// through the routes.
std::string liveObject(test::TestApp& t, const std::string& id, int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%05d", n);
  return t.dataDir() + "/live-parts/" + id + "/" + buf;
}

// Checks the JSON refusal a live reader acts on. The fallbacks are chosen so that a missing field
// fails the check: "retryable" falls back to true where false is expected, and the texts fall back
// to an empty string.
void expectProtocolError(const Answer& a, long status, const std::string& code, const std::string& message,
                         const std::string& action) {
  EXPECT_EQ(a.status, status) << a.raw.body;
  EXPECT_EQ(a.body.value("code", ""), code) << a.raw.body;
  EXPECT_EQ(a.body.value("error", ""), message);
  EXPECT_EQ(a.body.value("retryable", true), false);
  EXPECT_EQ(a.body.value("action", ""), action);
}

TEST(LiveTransfer, AReaderAssemblesTheFileWhileThePartsArrive) {
  auto t = test::newLiveApp();
  // Two full parts and a last one of 777 bytes, so the reader also meets a part shorter than
  // partSize.
  const std::string data = test::patternBytes(2 * partSize + 777, 3);
  const std::string id = prepareLive(*t, {{"filename", "movie.bin"},
                                          {"size", data.size()},
                                          {"liveChecksum", test::sha256Text(data)}});
  ASSERT_FALSE(id.empty());

  // Part 2 is listed before part 1, so for a while the manifest can offer a part whose predecessor
  // is missing, and the reader must cope with the gap.
  test::LiveSender sender(*t, id, data, partSize, {2, 1, 3});
  sender.start();
  test::LiveReading got = test::followLiveUpload(*t, id, static_cast<int64_t>(data.size()), 3, sender,
                                                 [&t](const std::string& url) {
                                                   // Manifest URLs are built on the configured public
                                                   // base, which is not where the test server listens;
                                                   // onServer turns them into ones that can be fetched
                                                   // here.
                                                   auto resp = test::httpGet(test::onServer(*t, url));
                                                   EXPECT_EQ(resp.status, 200) << url << ": " << resp.body;
                                                   EXPECT_EQ(resp.header("Content-Type"), "application/octet-stream");
                                                   EXPECT_EQ(resp.header("Cache-Control"), "no-store");
                                                   return resp.body;
                                                 });
  sender.join();
  EXPECT_EQ(sender.failures(), "");
  EXPECT_TRUE(got.bytes == data) << "the assembled bytes differ from the file";
  EXPECT_GE(got.notReadyAnswers, 1);
  // Both states have to be seen by the same reader: one while parts were missing and one after
  // publication. A reader that came late would only know "done".
  EXPECT_TRUE(got.statuses.contains("uploading"));
  EXPECT_TRUE(got.statuses.contains("done"));
  EXPECT_EQ(got.lastBytesReady, static_cast<int64_t>(data.size()));

  // Each part was written twice: as its own object and into the file.
  for (int n = 1; n <= 3; n++) EXPECT_TRUE(test::readFile(liveObject(*t, id, n)) == test::sliceOf(data, partSize, n));
  auto whole = test::httpGet(t->url("/d/" + id));
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == data);
  // The header stays on the download after publication, so a client that starts from the plain
  // link can still find the manifest.
  EXPECT_EQ(whole.header("Lumbra-Live-Manifest"), test::publicBase + "/api/download/live/" + id);

  // Published and not yet released: every part is still served, the
  // manifest lists none of them.
  Answer m = test::getLive(*t, "/api/download/live/" + id);
  EXPECT_EQ(m.body["status"], "done");
  EXPECT_TRUE(m.body["parts"].empty());
  for (int n = 1; n <= 3; n++) {
    Answer p = test::getLive(*t, "/api/download/live/" + id + "/parts/" + std::to_string(n));
    EXPECT_EQ(p.status, 200);
    EXPECT_EQ(p.header("Upload-Checksum"), test::sha256Text(test::sliceOf(data, partSize, n)));
  }
  // Each proxied part was booked.
  EXPECT_GE(test::queryIntReaching(*t,
                                   "SELECT COUNT(*) FROM download_traffic WHERE file_id = ? AND mode = 'live-proxy' AND "
                                   "status = 'completed'",
                                   id, 6),
            6);
}

TEST(LiveTransfer, ManifestWindowCursorAndEntries) {
  auto t = test::newLiveApp();
  // With 21 parts and only 20 of them stored, the upload stays unfinished, and there are more
  // ready parts than one manifest lists.
  const int64_t size = 21 * partSize;
  const std::string id = prepareLive(*t, {{"filename", "big.bin"}, {"size", size}, {"liveChecksumDeferred", true}});
  // The parts are made by editing rows, so no object exists behind them. That is enough for the
  // manifest, which lists them from the database, and the 503 for part 3 further down relies on
  // it.
  auto& db = *t->app().db();
  // Parts 1 to 20 as the part upload leaves them once stored.
  ASSERT_TRUE(db.exec("UPDATE upload_parts SET size = expected_size, etag = 'e' || part_number, checksum = 'sha256 c' "
                      "|| part_number, completed_at = ? WHERE file_id = ? AND part_number <= 20",
                      isoNow(), id));

  Answer m = test::getLive(*t, "/api/download/live/" + id);
  ASSERT_EQ(m.status, 200) << m.raw.body;
  EXPECT_EQ(m.header("Retry-After"), "1");
  // The total covers all 20 stored parts, although only 16 of them are listed: a reader can show
  // progress beyond the window it was given.
  EXPECT_EQ(m.body["bytesReady"], 20 * partSize);
  EXPECT_EQ(m.body["checksum"], "");
  // The upload was prepared with its checksum deferred, so the manifest has an empty checksum and
  // says that one is still to come.
  EXPECT_EQ(m.body["checksumPending"], true);
  EXPECT_TRUE(m.body["clientEncryption"].is_null());
  EXPECT_EQ(m.body["downloadUrl"], test::publicBase + "/d/" + id);
  EXPECT_EQ(m.body["id"], id);
  EXPECT_EQ(m.body["name"], "big.bin");
  EXPECT_EQ(m.body["partSize"], partSize);
  EXPECT_EQ(m.body["size"], size);
  EXPECT_EQ(m.body["status"], "uploading");
  // One manifest lists at most 16 parts. A reader gets the others by asking again with "from" set
  // after the last one it has.
  ASSERT_EQ(m.body["parts"].size(), 16u);
  for (int i = 0; i < 16; i++) {
    const auto& e = m.body["parts"][i];
    EXPECT_EQ(e["partNumber"], i + 1);
    // Offsets count from the start of the file: the last entry, i = 15, is part 16 and begins at
    // 15 * partSize.
    EXPECT_EQ(e["offset"], i * partSize);
    EXPECT_EQ(e["size"], partSize);
    EXPECT_EQ(e["checksum"], "sha256 c" + std::to_string(i + 1));
    EXPECT_EQ(e["downloadUrl"], test::publicBase + "/api/download/live/" + id + "/parts/" + std::to_string(i + 1));
    EXPECT_EQ(e["storageOrigin"], "");
  }
  // The keys come out sorted.
  EXPECT_EQ(m.raw.body.find("\"bytesReady\""), 1u);

  // The cursor is the first part number wanted, itself included: from=17 gives 17, 18, 19 and 20.
  Answer rest = test::getLive(*t, "/api/download/live/" + id + "?from=17");
  ASSERT_EQ(rest.body["parts"].size(), 4u);
  EXPECT_EQ(rest.body["parts"][0]["partNumber"], 17);
  EXPECT_EQ(rest.body["parts"][3]["partNumber"], 20);

  // A part being stored again is neither listed nor counted, nor served.
  ASSERT_TRUE(db.exec("UPDATE upload_parts SET size = 0, etag = NULL, checksum = NULL, completed_at = NULL "
                      "WHERE file_id = ? AND part_number = 18",
                      id));
  rest = test::getLive(*t, "/api/download/live/" + id + "?from=17");
  // The total does not depend on the cursor: 19 parts are counted although the answer starts at
  // part 17.
  EXPECT_EQ(rest.body["bytesReady"], 19 * partSize);
  // Parts 17, 19 and 20 remain. The hole at 18 is skipped and does not end the list, so index 1 is
  // part 19.
  ASSERT_EQ(rest.body["parts"].size(), 3u);
  EXPECT_EQ(rest.body["parts"][1]["partNumber"], 19);
  Answer p = test::getLive(*t, "/api/download/live/" + id + "/parts/18");
  // Two answers must stay distinct: 425 with Retry-After for a part that is not stored yet and is
  // worth waiting for, and 503 for one that is recorded as stored but has no object to read.
  EXPECT_EQ(p.status, 425);
  EXPECT_EQ(p.header("Retry-After"), "1");
  EXPECT_EQ(p.body.value("error", ""), "This live part is not ready yet");
  // A listed part whose object is missing cannot be served.
  p = test::getLive(*t, "/api/download/live/" + id + "/parts/3");
  EXPECT_EQ(p.status, 503);
  EXPECT_EQ(p.body.value("error", ""), "Live part unavailable; refresh the manifest");

  struct Cursor {
    std::string from;
    long status;
  };
  // Both ends of the range are tried: 1 and 10001 are accepted, 0 and 10002 are not. An empty
  // value is accepted, while signs, fractions and letters are refused and not read as far as they
  // make sense.
  for (const Cursor& c : std::vector<Cursor>{{"0", 400}, {"10002", 400}, {"x", 400}, {"-1", 400}, {"1.5", 400},
                                             {"", 200}, {"1", 200}, {"10001", 200}}) {
    Answer a = test::getLive(*t, "/api/download/live/" + id + "?from=" + c.from);
    EXPECT_EQ(a.status, c.status) << c.from;
    if (c.status == 400) {
      EXPECT_EQ(a.body.value("error", ""), "Invalid live part cursor") << c.from;
    }
  }
  // A cursor beyond the last part is no error; it gives an empty list.
  EXPECT_TRUE(test::getLive(*t, "/api/download/live/" + id + "?from=10001").body["parts"].empty());
}

TEST(LiveTransfer, StatesAndRefusalsOfTheRoutes) {
  auto t = test::newLiveApp();
  auto& db = *t->app().db();
  const std::string data = test::patternBytes(100, 4);
  // Each case gets its own upload with its single part stored, because the changes made below
  // cannot be taken back. With the part in place, a refusal comes from the state being tested and
  // not from missing bytes.
  auto fresh = [&] {
    const std::string id =
        prepareLive(*t, {{"filename", "s.bin"}, {"size", 100}, {"liveChecksum", test::sha256Text(data)}});
    EXPECT_EQ(test::putPart(*t, id, 1, data).status, 200);
    return id;
  };
  // The exact text matters: these paths answer with the plain page, not with the JSON that
  // expectProtocolError reads.
  auto plain404 = [&](const std::string& path) {
    auto resp = test::httpGet(t->url(path));
    EXPECT_EQ(resp.status, 404) << path;
    EXPECT_EQ(resp.body, "404 page not found\n") << path;
  };

  // Unknown files, files that are not live and bad part numbers.
  plain404("/api/download/live/nosuchfile");
  plain404("/api/download/live/nosuchfile/parts/1");
  // This file exists and is uploaded in parts, but was not prepared as live; the routes must
  // answer as they do for an unknown id.
  Answer plain = test::prepare(*t, {{"filename", "p.bin"}, {"size", 100}, {"mode", "multipart"}}, test::ownerKey);
  const std::string notLive = plain.body.value("id", "");
  plain404("/api/download/live/" + notLive);
  plain404("/api/download/live/" + notLive + "/parts/1");
  const std::string id = fresh();
  // Part 1 is stored, so "1x" would be served if the number were read only up to the first letter.
  for (const char* part : {"0", "x", "-1", "1x"}) plain404("/api/download/live/" + id + "/parts/" + part);

  // Verifying while the whole-file digest runs.
  ASSERT_TRUE(db.exec("INSERT INTO multipart_verification (file_id, etag, hash_state) VALUES (?, 'e', x'00')", id));
  // The file is still unfinished; the verification row alone changes the reported status from
  // "uploading" to "verifying".
  EXPECT_EQ(test::getLive(*t, "/api/download/live/" + id).body["status"], "verifying");

  // Unavailable: cancelled, expired, past the upload deadline, past the
  // file's expiry.
  const std::string past = timeutil::formatRFC3339(timeutil::now() - std::chrono::minutes(1));
  // Two cases set the status and two move a deadline one minute into the past. The times are
  // written into the statement so that each one takes the id as its only parameter and the loop
  // can run them alike.
  for (const std::string& change :
       {std::string("UPDATE files SET status = 'cancelled' WHERE id = ?"),
        std::string("UPDATE files SET status = 'expired' WHERE id = ?"),
        "UPDATE files SET upload_expires_at = '" + past + "' WHERE id = ?",
        "UPDATE files SET expires_at = '" + past + "' WHERE id = ?"}) {
    const std::string f = fresh();
    ASSERT_TRUE(db.exec(change, f));
    for (const std::string& path : {"/api/download/live/" + f, "/api/download/live/" + f + "/parts/1"})
      expectProtocolError(test::getLive(*t, path), 410, "LIVE_UPLOAD_UNAVAILABLE",
                          "The sender cancelled the upload or the session expired", "stop_live_download");
  }
  // Only an unfinished upload is held to its upload deadline.
  {
    // The same past deadline that gave 410 above is harmless here, because this file was completed
    // first.
    const std::string f = fresh();
    ASSERT_EQ(test::complete(*t, {{"id", f}}).status, 200);
    ASSERT_TRUE(db.exec("UPDATE files SET upload_expires_at = ? WHERE id = ?", past, f));
    EXPECT_EQ(test::getLive(*t, "/api/download/live/" + f).status, 200);
  }

  // A failed whole-file check stops every reader.
  const std::string bad =
      prepareLive(*t, {{"filename", "s.bin"}, {"size", 100}, {"liveChecksum", test::sha256Text("other")}});
  ASSERT_EQ(test::putPart(*t, bad, 1, data).status, 200);
  // The part itself is accepted; the mismatch only shows when the whole file is compared with the
  // checksum of "other". From then on the manifest, the part route and the download give the same
  // refusal.
  ASSERT_EQ(test::complete(*t, {{"id", bad}}).status, 422);
  for (const std::string& path : {"/api/download/live/" + bad, "/api/download/live/" + bad + "/parts/1", "/d/" + bad})
    expectProtocolError(test::getLive(*t, path), 422, "LIVE_CHECKSUM_MISMATCH",
                        "The uploaded file failed integrity verification", "stop_live_download");
}

TEST(LiveTransfer, TheLiveObjectOfAnAdvertisedPartStaysAsItWas) {
  auto t = test::newLiveApp();
  // Equal lengths, so the second upload of part 1 can only be told apart by its bytes.
  const std::string first = test::patternBytes(100, 5), second = test::patternBytes(100, 6);
  const std::string id =
      prepareLive(*t, {{"filename", "i.bin"}, {"size", 100}, {"liveChecksum", test::sha256Text(first)}});
  Answer a = test::putPart(*t, id, 1, first);
  ASSERT_EQ(a.status, 200) << a.raw.body;
  EXPECT_TRUE(test::readFile(liveObject(*t, id, 1)) == first);

  // A reader may already have fetched the part under its advertised checksum. Replacing it would
  // leave that reader with bytes from two versions, so different content gets 409 and the object
  // on disk is read again to show it did not change.
  EXPECT_EQ(test::putPart(*t, id, 1, second).status, 409);
  EXPECT_TRUE(test::readFile(liveObject(*t, id, 1)) == first);
  // The same bytes again are not a conflict: a sender that lost the first answer can repeat the
  // request and gets the same ETag.
  Answer replay = test::putPart(*t, id, 1, first);
  EXPECT_EQ(replay.status, 200);
  EXPECT_EQ(replay.header("ETag"), a.header("ETag"));

  Answer p = test::getLive(*t, "/api/download/live/" + id + "/parts/1");
  EXPECT_EQ(p.status, 200);
  EXPECT_TRUE(p.raw.body == first);
  // The file assembled from the multipart area holds the same bytes.
  ASSERT_EQ(test::complete(*t, {{"id", id}}).status, 200);
  EXPECT_TRUE(test::httpGet(t->url("/d/" + id)).body == first);
}

TEST(LiveTransfer, LivePartsAreReleasedAfterPublicationAndOnCancel) {
  auto t = test::newLiveApp();
  auto& app = t->app();
  const std::string data = test::patternBytes(100, 7);
  // The two ages lie on either side of the time live parts are kept after publication: 5 minutes
  // is still inside it, 11 minutes is past it.
  const std::string recent = publishedAgo(*t, "r.bin", data, std::chrono::minutes(5));
  const std::string old = publishedAgo(*t, "r.bin", data, std::chrono::minutes(11));

  // One pass handles both files, and for each the object on disk and the released flag must agree:
  // kept and 0, or gone and 1.
  app.uploads().cleanupLiveParts(http::BackgroundContext::instance(), timeutil::now());
  EXPECT_TRUE(std::filesystem::exists(liveObject(*t, recent, 1)));
  EXPECT_EQ(test::queryInt(*t, "SELECT released FROM live_uploads WHERE file_id = ?", recent), 0);
  EXPECT_FALSE(std::filesystem::exists(liveObject(*t, old, 1)));
  EXPECT_EQ(test::queryInt(*t, "SELECT released FROM live_uploads WHERE file_id = ?", old), 1);

  // Released: the manifest still answers, the part route no longer can,
  // the file itself is untouched.
  Answer m = test::getLive(*t, "/api/download/live/" + old);
  EXPECT_EQ(m.body["status"], "done");
  EXPECT_EQ(m.body["bytesReady"], 100);
  EXPECT_TRUE(m.body["parts"].empty());
  // The answer is 503 and not 425, since waiting will not bring a released part back; the manifest
  // sends the reader to the finished file instead.
  Answer p = test::getLive(*t, "/api/download/live/" + old + "/parts/1");
  EXPECT_EQ(p.status, 503);
  EXPECT_EQ(p.body.value("error", ""), "Live part unavailable; refresh the manifest");
  EXPECT_TRUE(test::httpGet(t->url("/d/" + old)).body == data);

  // A second release does nothing: what is at the path now stays.
  test::writeFile(liveObject(*t, old, 1), "later");
  auto f = getFile(http::BackgroundContext::instance(), *app.db(), old);
  ASSERT_TRUE(f);
  // The release reports success without deleting anything, because the flag is already set. The
  // file planted at the old path would be gone if the removal ran again.
  EXPECT_TRUE(app.uploads().releaseLiveParts(http::BackgroundContext::instance(), *f));
  EXPECT_TRUE(std::filesystem::exists(liveObject(*t, old, 1)));
  // So does one for a file that is not live.
  Answer plain = test::prepare(*t, {{"filename", "p.bin"}, {"size", 100}, {"mode", "multipart"}}, test::ownerKey);
  // A file that has no live parts is also a success, so callers need not find out first whether a
  // file is live.
  auto pf = getFile(http::BackgroundContext::instance(), *app.db(), plain.body.value("id", ""));
  ASSERT_TRUE(pf);
  EXPECT_TRUE(app.uploads().releaseLiveParts(http::BackgroundContext::instance(), *pf));

  // Cancelling an unfinished live upload frees its live parts at once.
  const std::string running = prepareLive(
      *t, {{"filename", "c.bin"}, {"size", 2 * partSize}, {"liveChecksum", test::sha256Text("whatever")}});
  // Only the second of two parts is stored, so this upload could not have been completed.
  ASSERT_EQ(test::putPart(*t, running, 2, test::patternBytes(partSize, 8)).status, 200);
  ASSERT_TRUE(std::filesystem::exists(liveObject(*t, running, 2)));
  test::HttpRequest del;
  del.method = "DELETE";
  del.url = t->url("/api/upload/session/" + running);
  del.headers = {{"X-API-Key", test::ownerKey}};
  EXPECT_EQ(test::http(del).status, 204);
  // Checked right after the DELETE and with no cleanup pass run: a cancel does not wait for the
  // time that published parts are kept.
  EXPECT_FALSE(std::filesystem::exists(liveObject(*t, running, 2)));
  expectProtocolError(test::getLive(*t, "/api/download/live/" + running), 410, "LIVE_UPLOAD_UNAVAILABLE",
                      "The sender cancelled the upload or the session expired", "stop_live_download");
}

// The release runs under the file's task lock, as the cleanup's other work
// on a file: a file whose lock another request holds keeps its live parts
// through the pass, and the next pass frees them.
TEST(LiveTransfer, TheReleaseLeavesAFileInUseToTheNextPass) {
  auto t = test::newLiveApp();
  auto& app = t->app();
  const std::string id = publishedAgo(*t, "u.bin", test::patternBytes(100, 5), std::chrono::minutes(11));
  const std::string part = liveObject(*t, id, 1);
  http::BackgroundContext bg;
  {
    // The lock is held until the end of this block, and the cleanup is called from the same
    // thread. It therefore has to skip a file whose lock is taken; waiting for the lock would
    // never end.
    auto held = app.uploads().lockUpload(bg, id, "task", false);
    ASSERT_TRUE(held);
    app.uploads().cleanupLiveParts(bg, timeutil::now());
    EXPECT_TRUE(std::filesystem::exists(part)) << "released under another holder of the task lock";
    // The flag must stay 0 along with the object. Were it set while the part was still there,
    // later passes would take the file as done and the part would stay for good.
    EXPECT_EQ(test::queryInt(*t, "SELECT released FROM live_uploads WHERE file_id = ?", id), 0);
  }
  app.uploads().cleanupLiveParts(bg, timeutil::now());
  EXPECT_FALSE(std::filesystem::exists(part));
  EXPECT_EQ(test::queryInt(*t, "SELECT released FROM live_uploads WHERE file_id = ?", id), 1);
}

TEST(LiveTransfer, TheBytesOfAFileStillUploadingWait) {
  auto t = test::newLiveApp();
  // The name holds the five characters that matter in HTML: ampersand, both angle brackets, and
  // the double and single quote.
  const std::string name = "a&b<\"x\">'.bin";
  const std::string id = prepareLive(
      *t, {{"filename", name}, {"size", 12345}, {"liveChecksum", test::sha256Text("whatever")}});
  // Set directly in the row, so that the encryption header can be checked without an encrypted
  // upload.
  ASSERT_TRUE(t->app().db()->exec("UPDATE files SET client_encryption = 'age-v1' WHERE id = ?", id));

  test::HttpRequest head;
  head.method = "HEAD";
  head.url = t->url("/d/" + id);
  auto h = test::http(head);
  EXPECT_EQ(h.status, 202);
  // The length is the one announced at prepare. No byte has arrived yet, so a client can learn the
  // final size from the 202 alone.
  EXPECT_EQ(h.header("Content-Length"), "12345");
  EXPECT_EQ(h.header("Lumbra-Live-Manifest"), test::publicBase + "/api/download/live/" + id);
  EXPECT_EQ(h.header("Retry-After"), "1");
  EXPECT_EQ(h.header("Cache-Control"), "no-store");
  EXPECT_EQ(h.header("Lumbra-Client-Encryption"), "age-v1");

  // Even with download=1 a browser gets the waiting page with 202, and not a file that is empty or
  // cut short.
  auto page = test::httpGet(t->url("/d/" + id + "?download=1"), {{"Accept", "text/html,application/xhtml+xml"}});
  EXPECT_EQ(page.status, 202);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>文件正在上传 · Lumbra</title>"), std::string::npos);
  EXPECT_NE(page.body.find("a&amp;b&lt;&#34;x&#34;&gt;&#39;.bin"), std::string::npos) << page.body;
  // The name must not appear raw anywhere in the page, whether in text, attributes or script; a
  // single unescaped place would fail this.
  EXPECT_EQ(page.body.find(name), std::string::npos);
  EXPECT_NE(page.body.find("lumbra download &#34;" + test::publicBase + "/d/" + id + "&#34;"), std::string::npos);
  EXPECT_NE(page.body.find("id=\"state\">正在等待发送方……"), std::string::npos);
  EXPECT_NE(page.body.find("href=\"/d/" + id + "\""), std::string::npos);
  EXPECT_NE(page.body.find("'/api/download/live/" + id + "'"), std::string::npos);

  // A password file: the gate first, then the short page.
  const std::string locked = prepareLive(*t, {{"filename", "l.bin"},
                                              {"size", 100},
                                              {"password", "open sesame"},
                                              {"liveChecksum", test::sha256Text("whatever")}});
  // Without the password both the download and the manifest answer 401, so neither tells anything
  // about the upload's progress. The same two requests succeed below once the password is sent.
  EXPECT_EQ(test::httpGet(t->url("/d/" + locked)).status, 401);
  EXPECT_EQ(test::httpGet(t->url("/api/download/live/" + locked)).status, 401);
  auto opened = test::httpGet(t->url("/d/" + locked), {{"X-Download-Password", "open sesame"}});
  EXPECT_EQ(opened.status, 202);
  EXPECT_NE(opened.body.find("密码已验证，文件正在上传"), std::string::npos);
  EXPECT_NE(opened.body.find("3000"), std::string::npos);
  EXPECT_EQ(test::httpGet(t->url("/api/download/live/" + locked), {{"X-Download-Password", "open sesame"}}).status,
            200);
}

// Whether a file is live is read on each road that asks; a read that
// fails is answered as the failure it is (a 503 whose log names it), never
// as "not live", on every one of them.
TEST(LiveTransfer, AFailedLiveStateReadIsAFailureOnEveryRoad) {
  auto t = test::newLiveApp();
  const std::string id =
      prepareLive(*t, {{"filename", "r.bin"}, {"size", 100}, {"liveChecksum", test::sha256Text("whatever")}});
  struct Road {
    const char* name;
    test::HttpRequest req;
  } const roads[] = {
      {"the completion",
       {.method = "POST",
        .url = t->url("/api/upload/complete"),
        .headers = {{"X-API-Key", test::ownerKey}, {"Content-Type", "application/json"}},
        .body = json::dump(json::Value{{"id", id}})}},
      {"the download", {.url = t->url("/d/" + id + "?download=1")}},
      {"the bytes to view", {.url = t->url("/i/" + id)}},
      {"the share page", {.url = t->url("/d/" + id), .headers = {{"Accept", "text/html,application/xhtml+xml"}}}},
  };
  // The string names the read that is made to fail and has to match the statement the server runs.
  // If that query is reworded, it must be changed here too, or the fault no longer hits it.
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    test::expectFailedReadIsAFailure(*t, "SELECT 1 FROM live_uploads WHERE file_id", road.req);
  }
}

TEST(LiveTransfer, S3ProfilesGetPresignedPartURLsUnlessPasswordProtected) {
  // The default profile is local and "tls" is an S3 profile under the reserved .invalid domain,
  // which never resolves. Any attempt to reach the bucket would fail, so the test also shows that
  // the manifest is built without contacting it.
  test::TempDir dir;
  const std::string storage = dir.file("storage.json");
  test::writeFile(storage, R"({"default":"local","profiles":[{"id":"local","type":"local"},
    {"id":"tls","type":"s3","endpoint":"https://s3.invalid","region":"us-east-1","bucket":"b","pathStyle":true,
     "accessKeyId":"AK","secretAccessKey":"SK"}]})");
  auto t = test::newLiveApp({{"LUMBRA_STORAGE_CONFIG", storage}});
  const std::string data = test::patternBytes(100, 9);
  auto onTLS = [&](json::Value extra) {
    extra["filename"] = "p.bin";
    extra["size"] = 100;
    extra["liveChecksum"] = test::sha256Text(data);
    const std::string id = prepareLive(*t, extra);
    // The part has to be stored before the profile is switched: at this point it goes to the local
    // default, while afterwards it would be sent to an endpoint that does not exist.
    EXPECT_EQ(test::putPart(*t, id, 1, data).status, 200);
    // Signing sends nothing, so the profile need not answer.
    EXPECT_TRUE(t->app().db()->exec("UPDATE files SET storage_profile = 'tls' WHERE id = ?", id));
    return id;
  };
  const std::string open = onTLS(json::Value::object());
  Answer m = test::getLive(*t, "/api/download/live/" + open);
  ASSERT_EQ(m.status, 200) << m.raw.body;
  ASSERT_EQ(m.body["parts"].size(), 1u);
  const std::string url = m.body["parts"][0]["downloadUrl"];
  // With path-style addressing the bucket comes first in the path and the object key follows. The
  // question mark right after 00001 shows that the key ends there and the signed parameters begin.
  EXPECT_EQ(url.rfind("https://s3.invalid/b/live-parts/" + open + "/00001?", 0), 0u) << url;
  EXPECT_NE(url.find("p.bin.part-1"), std::string::npos) << url;
  EXPECT_EQ(m.body["parts"][0]["storageOrigin"], "https://s3.invalid");
  // The bytes of a presigned URL never pass through this server, so it cannot see whether they
  // were fetched. It books the part's full 100 bytes as granted and estimated at the moment the
  // manifest hands out the URL.
  EXPECT_EQ(test::queryInt(*t, "SELECT COUNT(*) FROM download_traffic WHERE file_id = ? AND mode = 'live-direct' AND "
                               "status = 'granted' AND bytes = 100 AND estimated = 1",
                           open),
            1);
  // Every poll books its grants again.
  test::getLive(*t, "/api/download/live/" + open);
  EXPECT_EQ(test::queryInt(*t, "SELECT COUNT(*) FROM download_traffic WHERE file_id = ? AND mode = 'live-direct'", open),
            2);

  // A presigned URL works for whoever holds it. For a file with a password the manifest therefore
  // points to this server's own part route, which asks for the password on each request, as the
  // 401 at the end shows.
  const std::string locked = onTLS({{"password", "pw"}});
  Answer lm = test::getLive(*t, "/api/download/live/" + locked, {{"X-Download-Password", "pw"}});
  ASSERT_EQ(lm.status, 200) << lm.raw.body;
  ASSERT_EQ(lm.body["parts"].size(), 1u);
  EXPECT_EQ(lm.body["parts"][0]["downloadUrl"], test::publicBase + "/api/download/live/" + locked + "/parts/1");
  EXPECT_EQ(lm.body["parts"][0]["storageOrigin"], "");
  EXPECT_EQ(test::getLive(*t, "/api/download/live/" + locked + "/parts/1").status, 401);
}

TEST(LiveTransfer, HttpsOrigin) {
  struct Case {
    std::string url;
    std::optional<std::string> origin;
  };
  for (const Case& c : std::vector<Case>{{"https://h.example/b/k?x=1", "https://h.example"},
                                         {"HTTPS://h.example:8443/k", "https://h.example:8443"},
                                         {"https://h.example", "https://h.example"},
                                         {"http://h.example/k", std::nullopt},
                                         {"https://user:pw@h.example/k", std::nullopt},
                                         {"https:///k", std::nullopt},
                                         {"https://", std::nullopt},
                                         {"", std::nullopt}}) {
    EXPECT_EQ(httpsOrigin(c.url), c.origin) << c.url;
  }
}

// A release of published live parts that fails is logged, naming it, and
// leaves the transfer unreleased: the next pass releases it.
TEST(LiveTransfer, AFailedReleaseIsLoggedAndTheNextPassReleases) {
  auto t = test::newLiveApp();
  auto& app = t->app();
  const std::string id = publishedAgo(*t, "f.bin", test::patternBytes(100, 9), std::chrono::minutes(11));
  const std::string part = liveObject(*t, id, 1);
  {
    test::LogCapture logs(app.log());
    // Only the unlink of this one part fails, with EIO; every other file call gets 0 and runs as
    // usual, so the rest of the pass is not disturbed.
    os::setFileFault([part](const os::FileCall& c) { return c.op == "unlink" && c.path == part ? EIO : 0; });
    app.uploads().cleanupLiveParts(http::BackgroundContext::instance(), timeutil::now());
    // The fault is not tied to the block, so it is taken away by hand; left in place, it would
    // make the second pass fail as well.
    os::setFileFault({});
    EXPECT_NE(logs.all().find("WARN best-effort removal failed removal=\"parts of a published live transfer\""),
              std::string::npos)
        << logs.all();
  }
  EXPECT_TRUE(std::filesystem::exists(part));
  // The flag stays 0 after the failure, and that is what makes the next pass pick the file up
  // again. The removal must therefore come before the flag is set.
  EXPECT_EQ(test::queryInt(*t, "SELECT released FROM live_uploads WHERE file_id = ?", id), 0);
  app.uploads().cleanupLiveParts(http::BackgroundContext::instance(), timeutil::now());
  EXPECT_FALSE(std::filesystem::exists(part));
  EXPECT_EQ(test::queryInt(*t, "SELECT released FROM live_uploads WHERE file_id = ?", id), 1);
}

}  // namespace
}  // namespace lumbra
