#include "server/cleanup/cleanup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/os.h"
#include "lib/core/timeutil.h"
#include "lib/http/context.h"
#include "lib/log/log.h"
#include "server/base/fsutil.h"
#include "server/base/leftovers.h"
#include "server/storage/storage.h"
#include "server/upload/upload_domain.h"
#include "server/upload/upload_lock.h"
#include "lib/sql/sqlite.h"
#include "tests/support/app_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"
#include "tests/support/transfer.h"

namespace lumbra {
namespace {

using namespace std::chrono_literals;
using test::TestApp;
using timeutil::Instant;

namespace fs = std::filesystem;

const http::Context& bg() { return http::BackgroundContext::instance(); }

// The instant every case is measured from.
const Instant T = *timeutil::parseRFC3339("2031-05-01T12:00:00Z");

std::string at(std::chrono::nanoseconds offset) { return timeutil::formatRFC3339(T + offset); }
int64_t unixAt(std::chrono::seconds offset) {
  return std::chrono::duration_cast<std::chrono::seconds>((T + offset).time_since_epoch()).count();
}

// A files row with the columns the cleanup reads.
struct Row {
  std::string id;
  std::string status = "preparing";
  std::chrono::nanoseconds created = -1h;
  std::optional<std::chrono::nanoseconds> uploadExpires;  // none: NULL
  std::optional<std::string> expiresAt;                   // text as stored
  std::string profile = "local";
  std::optional<std::string> uploadExpiresText;  // instead of the offset
};

class Cleanup : public ::testing::Test {
 protected:
  void SetUp() override { t = std::make_unique<TestApp>(); }
  test::RunningApp& app() { return t->app(); }

  void insert(const Row& r) {
    std::optional<std::string> uploadExpires;
    if (r.uploadExpires) uploadExpires = at(*r.uploadExpires);
    if (r.uploadExpiresText) uploadExpires = r.uploadExpiresText;
    auto res = app().db()->exec(
        "INSERT INTO files (id, name, content_type, size, expected_size, status, storage_path, storage_profile, "
        "created_at, expires_at, upload_mode, upload_expires_at) "
        "VALUES (?, 'f.bin', 'application/octet-stream', 6, 6, ?, ?, ?, ?, ?, 'sequential', ?)",
        r.id, r.status, "objects/" + r.id, r.profile, at(r.created), r.expiresAt, uploadExpires);
    ASSERT_TRUE(res) << res.error().message();
  }

  // The stored object and the staging file of a row.
  void giveStorage(const std::string& id) {
    auto store = app().stores()->Select("local");
    ASSERT_TRUE(store);
    StringReader object("object");
    ASSERT_TRUE((*store)->Put(bg(), "objects/" + id, object, 6, ""));
    fs::create_directories(fs::path(app().uploads().streamPath(id)).parent_path());
    test::writeFile(app().uploads().streamPath(id), "staged");
  }

  bool hasObject(const std::string& id) { return fs::exists(t->dataDir() + "/objects/" + id); }
  bool hasStaging(const std::string& id) { return fs::exists(app().uploads().streamPath(id)); }

  // "" when the row is gone.
  std::string status(const std::string& id) {
    auto r = app().db()->queryRow("SELECT status FROM files WHERE id = ?", id);
    return r && *r ? (*r)->text(0) : "";
  }

  int64_t count(const std::string& sql) {
    auto r = app().db()->queryRow(sql);
    return r && *r ? (*r)->int64(0) : -1;
  }

  cleanupCounts pass(Instant now = T) { return app().cleanup().cleanupExpired(bg(), now); }

  std::unique_ptr<TestApp> t;
};

TEST_F(Cleanup, WhatGoesAndWhatStaysAroundEachDeadline) {
  struct Case {
    std::string name;
    Row row;
    int64_t counted;
    std::string after;  // "" : row deleted
    bool storageKept;
  };
  const std::vector<Case> cases = {
      {"session one second before its deadline", {.uploadExpires = 1s}, 0, "preparing", true},
      {"session at its deadline", {.uploadExpires = 0s}, 1, "expired", false},
      {"session past its deadline", {.uploadExpires = -1s}, 1, "expired", false},
      {"session without a deadline, a second short of a day old", {.created = -24h + 1s}, 0, "preparing", true},
      {"session without a deadline, a day old", {.created = -24h}, 1, "expired", false},
      {"session whose link expired before its deadline",
       {.uploadExpires = 1h, .expiresAt = at(-1s)}, 1, "expired", false},
      {"tombstone a second short of a day past its deadline",
       {.status = "expired", .uploadExpires = -24h + 1s}, 0, "expired", false},
      {"tombstone a day past its deadline", {.status = "expired", .uploadExpires = -24h}, 1, "", false},
      {"cancelled session before its deadline", {.status = "cancelled", .uploadExpires = 1h}, 0, "cancelled", false},
      {"cancelled session an hour past its deadline",
       {.status = "cancelled", .uploadExpires = -1h}, 0, "cancelled", false},
      {"cancelled session a day past its deadline",
       {.status = "cancelled", .uploadExpires = -24h - 1s}, 1, "", false},
      {"cancelled session without a deadline, two days old",
       {.status = "cancelled", .created = -48h}, 1, "", false},
      {"cancelled session with a deadline centuries away",
       {.status = "cancelled", .uploadExpiresText = "2999-01-01T00:00:00Z"}, 0, "cancelled", false},
      {"published file a second before its expiry", {.status = "done", .expiresAt = at(1s)}, 0, "done", true},
      {"published file at its expiry", {.status = "done", .expiresAt = at(0s)}, 1, "", false},
      {"published file without an expiry", {.status = "done", .created = -720h}, 0, "done", true},
      {"published file with an empty expiry", {.status = "done", .created = -720h, .expiresAt = ""}, 0, "done",
       true},
      // Its deadline has long passed, yet a published file keeps its
      // object for as long as its link lives.
      {"published file past its upload deadline", {.status = "done", .uploadExpires = -48h}, 0, "done", true},
  };
  int64_t total = 0;
  for (size_t i = 0; i < cases.size(); i++) {
    Row row = cases[i].row;
    row.id = "case" + std::to_string(i);
    insert(row);
    giveStorage(row.id);
    total += cases[i].counted;
  }
  const cleanupCounts n = pass();
  EXPECT_EQ(n.files, total);
  EXPECT_EQ(n.sites, 0);
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    const std::string id = "case" + std::to_string(i);
    EXPECT_EQ(status(id), cases[i].after);
    EXPECT_EQ(hasObject(id), cases[i].storageKept);
    // Only an open session writes to its staging file; a published
    // file's is a leftover of its publishing.
    EXPECT_EQ(hasStaging(id), cases[i].storageKept && cases[i].after == "preparing");
  }
  // A second pass at the same instant finds nothing new to count.
  EXPECT_EQ(pass().files, 0);
}

TEST_F(Cleanup, AbandonedSessionRetiresThenGoesADayLater) {
  test::RunningApp& a = app();
  insert({.id = "abandoned", .uploadExpires = 0s});
  giveStorage("abandoned");
  // Everything else an upload can hold: an open provider upload with a
  // part on disk, part rows and a saved digest state.
  auto store = a.stores()->Select("local");
  ASSERT_TRUE(store);
  auto provider = (*store)->CreateMultipart(bg(), "objects/abandoned", "");
  ASSERT_TRUE(provider);
  StringReader part("part");
  ASSERT_TRUE((*store)->PutPart(bg(), "objects/abandoned", *provider, 1, part, 4));
  const std::string multipartDir = t->dataDir() + "/tmp/multipart/" + *provider;
  ASSERT_TRUE(fs::exists(multipartDir));
  ASSERT_TRUE(a.db()->exec("UPDATE files SET provider_upload_id = ? WHERE id = 'abandoned'", *provider));
  ASSERT_TRUE(a.db()->exec(
      "INSERT INTO upload_parts (file_id, part_number, expected_size, storage_path) VALUES ('abandoned', 1, 4, 'p')"));
  ASSERT_TRUE(a.db()->exec("INSERT INTO multipart_verification (file_id, etag, hash_state) VALUES ('abandoned', 'e', x'00')"));

  EXPECT_EQ(pass(T - 1s).files, 0);
  EXPECT_EQ(status("abandoned"), "preparing");
  EXPECT_TRUE(fs::exists(multipartDir));

  EXPECT_EQ(pass(T).files, 1);
  EXPECT_EQ(status("abandoned"), "expired");
  EXPECT_FALSE(fs::exists(multipartDir));
  EXPECT_FALSE(hasObject("abandoned"));
  EXPECT_FALSE(hasStaging("abandoned"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM upload_parts WHERE file_id = 'abandoned'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM multipart_verification WHERE file_id = 'abandoned'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE id = 'abandoned' AND provider_upload_id IS NULL"), 1);

  EXPECT_EQ(pass(T + 24h - 1s).files, 0);
  EXPECT_EQ(status("abandoned"), "expired");
  EXPECT_EQ(pass(T + 24h).files, 1);
  EXPECT_EQ(status("abandoned"), "");
}

TEST_F(Cleanup, DeletedFileTakesItsDependentRows) {
  test::RunningApp& a = app();
  insert({.id = "gone", .status = "done", .expiresAt = at(-1s)});
  ASSERT_TRUE(a.db()->exec("INSERT INTO file_download_sessions (token_hash, file_id, expires_at) VALUES ('s', 'gone', ?)",
                         unixAt(1h)));
  ASSERT_TRUE(a.db()->exec(
      "INSERT INTO file_password_attempts (file_id, client_hash, window_start, attempts) VALUES ('gone', 'c', ?, 1)",
      unixAt(0s)));
  EXPECT_EQ(pass().files, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_download_sessions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_password_attempts"), 0);
}

TEST_F(Cleanup, QueuedSessionGivesBackItsReservation) {
  test::RunningApp& a = app();
  ASSERT_TRUE(a.db()->exec(
      "INSERT INTO queues (id, name, owner_id, mode, retention, lease_seconds, max_bytes, created_at) "
      "VALUES ('q_1', 'inbox', 'owner', 'work', 3600, 60, 1000, ?)",
      at(-48h)));
  for (const char* id : {"qtomb", "qopen"}) {
    insert({.id = id, .uploadExpires = std::string(id) == "qtomb" ? -1s : 1h});
    ASSERT_TRUE(a.db()->exec("INSERT INTO queue_reservations (file_id, queue_id, size, created_at) VALUES (?, 'q_1', 6, ?)",
                           id, unixAt(-2h)));
  }
  EXPECT_EQ(pass().files, 1);
  EXPECT_EQ(status("qtomb"), "expired");
  EXPECT_EQ(count("SELECT COUNT(*) FROM queue_reservations WHERE file_id = 'qtomb'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM queue_reservations WHERE file_id = 'qopen'"), 1);
}

TEST_F(Cleanup, SideTablesByAge) {
  test::RunningApp& a = app();
  insert({.id = "alive", .status = "done"});
  ASSERT_TRUE(a.db()->exec(
      "INSERT INTO queues (id, name, owner_id, mode, retention, lease_seconds, max_bytes, created_at) "
      "VALUES ('q_1', 'inbox', 'owner', 'work', 3600, 60, 1000, ?)",
      at(-48h)));
  struct Case {
    std::string table, name;
    std::string insertSQL;
    std::string key;
    std::optional<std::string> fileID;
    std::chrono::seconds age;  // how long before T the row's time lies
    bool kept;
  };
  const std::string idem =
      "INSERT INTO upload_idempotency (scope, key_hash, request_hash, file_id, response, created_at) "
      "VALUES ('s', ?, 'r', ?, '{}', ?)";
  const std::string resv = "INSERT INTO queue_reservations (file_id, queue_id, size, created_at) VALUES (?, 'q_1', 1, ?)";
  const std::vector<Case> cases = {
      {"upload_idempotency", "eight days old, file still there", idem, "i1", "alive", 192h, true},
      {"upload_idempotency", "eight days old, file gone", idem, "i2", "nofile", 192h, false},
      {"upload_idempotency", "seven days old exactly, file gone", idem, "i3", "nofile", 168h, true},
      {"upload_idempotency", "seven days and a second, file gone", idem, "i4", "nofile", 168h + 1s, false},
      {"queue_reservations", "thirty minutes old, no file", resv, "r1", std::nullopt, 30min, true},
      {"queue_reservations", "an hour old exactly, no file", resv, "r2", std::nullopt, 1h, true},
      {"queue_reservations", "an hour and a second, no file", resv, "r3", std::nullopt, 1h + 1s, false},
      {"queue_reservations", "two hours old, no file", resv, "r4", std::nullopt, 2h, false},
      {"queue_reservations", "two hours old, file there", resv, "alive", std::nullopt, 2h, true},
  };
  for (const Case& c : cases) {
    if (c.table == "upload_idempotency") {
      ASSERT_TRUE(a.db()->exec(c.insertSQL, c.key, *c.fileID, unixAt(-c.age)));
    } else {
      ASSERT_TRUE(a.db()->exec(c.insertSQL, c.key, unixAt(-c.age)));
    }
  }
  // Download sessions live until their expiry; attempt windows an hour.
  for (auto [token, expires] : {std::pair{"s-now", 0s}, std::pair{"s-past", -1s}, std::pair{"s-later", 1s}}) {
    ASSERT_TRUE(a.db()->exec("INSERT INTO file_download_sessions (token_hash, file_id, expires_at) VALUES (?, 'alive', ?)",
                           token, unixAt(expires)));
  }
  using Window = std::pair<const char*, std::chrono::seconds>;
  for (auto [client, start] : {Window{"a-hour", -1h}, Window{"a-older", -2h}, Window{"a-young", -1h + 1s}}) {
    ASSERT_TRUE(a.db()->exec(
        "INSERT INTO file_password_attempts (file_id, client_hash, window_start, attempts) VALUES ('alive', ?, ?, 3)",
        client, unixAt(start)));
  }

  const cleanupCounts n = pass();
  // None of these is counted.
  EXPECT_EQ(n.files, 0);
  EXPECT_EQ(n.sites, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table + ": " + c.name);
    const std::string sql = c.table == "upload_idempotency"
                                ? "SELECT COUNT(*) FROM upload_idempotency WHERE key_hash = '" + c.key + "'"
                                : "SELECT COUNT(*) FROM queue_reservations WHERE file_id = '" + c.key + "'";
    EXPECT_EQ(count(sql), c.kept ? 1 : 0);
  }
  auto sessions = a.db()->queryRow("SELECT group_concat(token_hash) FROM file_download_sessions");
  ASSERT_TRUE(sessions && *sessions);
  EXPECT_EQ((*sessions)->text(0), "s-later");
  auto attempts = a.db()->queryRow("SELECT group_concat(client_hash) FROM file_password_attempts");
  ASSERT_TRUE(attempts && *attempts);
  EXPECT_EQ((*attempts)->text(0), "a-young");
  EXPECT_EQ(status("alive"), "done");
}

TEST_F(Cleanup, SitesAndTheFilesTheyUse) {
  test::RunningApp& a = app();
  struct Site {
    std::string id;
    std::optional<std::string> expiresAt;
    bool kept;
  };
  const std::vector<Site> sites = {
      {"st_now", at(0s), false},  {"st_past", at(-1h), false}, {"st_later", at(1s), true},
      {"st_never", std::nullopt, true}, {"st_empty", "", true},
  };
  for (const Site& s : sites) {
    ASSERT_TRUE(a.db()->exec(
        "INSERT INTO sites (id, token_hash, name, file_count, total_size, created_at, expires_at) "
        "VALUES (?, 'h', 'n', 1, 6, ?, ?)",
        s.id, at(-48h), s.expiresAt));
    ASSERT_TRUE(a.db()->exec("INSERT INTO site_manifest (site_id, relative_path, size, content_type) "
                           "VALUES (?, 'index.html', 6, 'text/html')",
                           s.id));
    // Each site uses one published file whose own link has run out.
    const std::string file = "f_" + s.id;
    insert({.id = file, .status = "done", .expiresAt = at(-1s)});
    giveStorage(file);
    ASSERT_TRUE(a.db()->exec("INSERT INTO site_files (site_id, relative_path, file_id) VALUES (?, 'index.html', ?)",
                           s.id, file));
  }
  const cleanupCounts n = pass();
  EXPECT_EQ(n.sites, 2);
  // The files of the deleted sites are free now and go in the same pass.
  EXPECT_EQ(n.files, 2);
  for (const Site& s : sites) {
    SCOPED_TRACE(s.id);
    auto one = [&](const std::string& sql) {
      auto r = a.db()->queryRow(sql, s.id);
      return r && *r ? (*r)->int64(0) : -1;
    };
    EXPECT_EQ(one("SELECT COUNT(*) FROM sites WHERE id = ?"), s.kept ? 1 : 0);
    EXPECT_EQ(one("SELECT COUNT(*) FROM site_manifest WHERE site_id = ?"), s.kept ? 1 : 0);
    EXPECT_EQ(one("SELECT COUNT(*) FROM site_files WHERE site_id = ?"), s.kept ? 1 : 0);
    EXPECT_EQ(status("f_" + s.id), s.kept ? "done" : "");
    EXPECT_EQ(hasObject("f_" + s.id), s.kept);
  }
  // Asked directly, a file a site uses is left alone too.
  {
    auto later = a.uploads().holdUpload(bg(), "f_st_later", true);
    ASSERT_TRUE(later) << later.error().message();
    EXPECT_EQ(a.cleanup().cleanupUpload(bg(), *later, T), 0);
  }
  EXPECT_EQ(status("f_st_later"), "done");
  // An id without a row is never held, so there is nothing to clean.
  auto none = a.uploads().holdUpload(bg(), "nosuchfile", true);
  ASSERT_FALSE(none);
  EXPECT_TRUE(is(none.error(), errNotFound));
}

TEST_F(Cleanup, BusyUploadIsSkippedUntilReleased) {
  test::RunningApp& a = app();
  insert({.id = "busy", .uploadExpires = -1s});
  giveStorage("busy");
  insert({.id = "idle", .uploadExpires = -1s});
  for (bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive ? "held exclusively" : "held shared");
    // A running request's lock, held by another thread.
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, done = false;
    std::thread holder([&] {
      auto lock = a.uploads().lockUpload(bg(), "busy", "task", exclusive);
      std::unique_lock lk(mu);
      held = lock.has_value();
      cv.notify_all();
      cv.wait(lk, [&] { return done; });
    });
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return held; });
    }
    const cleanupCounts n = pass();
    EXPECT_EQ(n.files, exclusive ? 0 : 1);  // the idle one, in the first round only
    EXPECT_EQ(status("busy"), "preparing");
    EXPECT_TRUE(hasObject("busy"));
    {
      std::lock_guard lk(mu);
      done = true;
    }
    cv.notify_all();
    holder.join();
  }
  EXPECT_EQ(status("idle"), "expired");
  EXPECT_EQ(pass().files, 1);
  EXPECT_EQ(status("busy"), "expired");
  EXPECT_FALSE(hasObject("busy"));
}

TEST_F(Cleanup, FailedReleaseCountsNothingAndIsRetried) {
  test::RunningApp& a = app();
  insert({.id = "stuck", .uploadExpires = -1s, .profile = "vanished"});
  giveStorage("stuck");
  EXPECT_EQ(pass().files, 0);
  // Retired all the same: the session is closed for writing.
  EXPECT_EQ(status("stuck"), "expired");
  EXPECT_TRUE(hasStaging("stuck"));
  // Never deleted while its storage cannot be released.
  EXPECT_EQ(pass(T + 48h).files, 0);
  EXPECT_EQ(status("stuck"), "expired");

  ASSERT_TRUE(a.db()->exec("UPDATE files SET storage_profile = 'local' WHERE id = 'stuck'"));
  EXPECT_EQ(pass().files, 0);  // retired in an earlier pass
  EXPECT_FALSE(hasStaging("stuck"));
  EXPECT_FALSE(hasObject("stuck"));
  EXPECT_EQ(status("stuck"), "expired");
  EXPECT_EQ(pass(T + 24h).files, 1);
  EXPECT_EQ(status("stuck"), "");
}

TEST_F(Cleanup, LogLineOnlyWhenSomethingWasRemoved) {
  test::RunningApp& a = app();
  std::mutex mu;
  std::vector<std::string> lines;
  a.log().setSink([&](const std::string& line) {
    std::lock_guard lk(mu);
    if (line.find("expired data cleaned") != std::string::npos) lines.push_back(line);
  });
  insert({.id = "soon", .status = "done", .expiresAt = at(1h)});
  ASSERT_TRUE(a.db()->exec(
      "INSERT INTO sites (id, token_hash, name, file_count, total_size, created_at, expires_at) "
      "VALUES ('st_x', 'h', 'n', 0, 0, ?, ?)",
      at(-48h), at(2h)));
  // Rows of the side tables are removed silently.
  ASSERT_TRUE(a.db()->exec("INSERT INTO file_download_sessions (token_hash, file_id, expires_at) VALUES ('s', 'soon', ?)",
                         unixAt(-1s)));

  auto tick = [&](Instant now) {
    a.cleanup().cleanupTick(bg(), now);
    std::lock_guard lk(mu);
    return lines;
  };
  EXPECT_TRUE(tick(T).empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_download_sessions"), 0);
  auto one = tick(T + 1h);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(one[0].ends_with(
      " INFO expired data cleaned files=1 sites=0 leftover_files=0 leftover_bytes=0 lock_files=0 failures=0"))
      << one[0];
  auto two = tick(T + 2h);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_TRUE(two[1].ends_with(
      " INFO expired data cleaned files=0 sites=1 leftover_files=0 leftover_bytes=0 lock_files=0 failures=0"))
      << two[1];
  EXPECT_EQ(tick(T + 3h).size(), 2u);
  // Leftovers alone are reason enough for the line.
  test::writeFile(t->dataDir() + "/objects/.lumbra-left", "12345");
  test::writeFile(uploadLockPath(t->dataDir(), "ended", "task"), "");
  auto three = tick(T + 4h);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_TRUE(three[2].ends_with(
      " INFO expired data cleaned files=0 sites=0 leftover_files=1 leftover_bytes=5 lock_files=1 failures=0"))
      << three[2];
  a.log().setSink({});
}

// A step of the pass that fails is logged as a warning naming it, counted
// in the pass's line, and left for the next pass, which finishes it.
TEST_F(Cleanup, FailedStepsAreLoggedCountedAndLeftForTheNextPass) {
  test::RunningApp& a = app();
  insert({.id = "gone", .status = "done", .expiresAt = at(-1s)});
  giveStorage("gone");
  ASSERT_TRUE(a.db()->exec(
      "INSERT INTO sites (id, token_hash, name, file_count, total_size, created_at, expires_at) "
      "VALUES ('st_x', 'h', 'n', 0, 0, ?, ?)",
      at(-48h), at(-1h)));
  const std::string failing[] = {"DELETE FROM files WHERE id = ?", "DELETE FROM file_password_attempts",
                                 "DELETE FROM sites WHERE expires_at"};
  cleanupCounts n;
  std::string logged;
  {
    test::LogCapture logs(a.log());
    a.db()->setFault([&](std::string_view sql) -> std::optional<Error> {
      for (const std::string& f : failing) {
        if (sql.starts_with(f)) return Error("disk I/O error (injected)");
      }
      return std::nullopt;
    });
    n = a.cleanup().cleanupTick(bg(), T);
    a.db()->setFault({});
    logged = logs.all();
  }
  EXPECT_EQ(n.failures, 3);
  EXPECT_EQ(n.files, 0);
  EXPECT_EQ(n.sites, 0);
  for (const char* what : {"removal of an expired file's row", "prune of old password attempts",
                           "removal of expired sites"}) {
    EXPECT_NE(logged.find(std::string("WARN best-effort write failed write=\"") + what + "\" error=\"disk I/O error "
                          "(injected)\""),
              std::string::npos)
        << what << "\n" << logged;
  }
  EXPECT_NE(logged.find(" INFO expired data cleaned files=0 sites=0 "), std::string::npos) << logged;
  EXPECT_NE(logged.find(" failures=3\n"), std::string::npos) << logged;
  const cleanupCounts again = pass();
  EXPECT_EQ(again.failures, 0);
  EXPECT_EQ(again.files, 1);
  EXPECT_EQ(again.sites, 1);
  EXPECT_EQ(status("gone"), "");
}

// A planted file of the given size, last modified at the instant given.
void plant(const std::string& path, size_t size, Instant modified) {
  fs::create_directories(fs::path(path).parent_path());
  test::writeFile(path, std::string(size, 'x'));
  fs::last_write_time(path, fs::file_time_type::clock::from_sys(modified));
}

TEST_F(Cleanup, LeftoversNoLiveRequestOwnsGoAtStartAndWhenOld) {
  test::RunningApp& a = app();
  const std::string bodies = t->dataDir() + "/tmp/upload-bodies";
  const std::string objects = t->dataDir() + "/objects";
  const std::string parts = t->dataDir() + "/tmp/multipart/up1";
  // What killed requests left: spooled bodies and partial objects, old and
  // young, and a lock file no one holds.
  plant(bodies + "/body-old", 1000, T - 2h);
  plant(objects + "/.lumbra-old", 300, T - 2h);
  plant(parts + "/.lumbra-old", 20, T - 2h);
  plant(bodies + "/body-young", 7, T - 1min);
  plant(uploadLockPath(t->dataDir(), "ended", "task"), 0, T - 2h);
  // What live requests are writing, however old: kept while they own it.
  std::vector<int> live;
  for (const std::string& dir : {bodies, objects}) {
    auto f = createOwnedFile(dir, dir == bodies ? "body-" : ".lumbra-", 16, os::writeOnly);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(writeAll(f->first, "live bytes", f->second));
    fs::last_write_time(f->second, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 10));
    live.push_back(f->first);
  }
  UploadLock held = a.uploads().lockUpload(bg(), "open", "task", false).value();
  // Not leftovers: a stored object, a part of an open session, files of
  // other names.
  insert({.id = "kept"});
  giveStorage("kept");
  insert({.id = "open-multipart"});
  ASSERT_TRUE(a.db()->exec("UPDATE files SET provider_upload_id = 'up1' WHERE id = 'open-multipart'"));
  plant(parts + "/part-00001", 5, T - 2h);
  plant(bodies + "/other", 5, T - 2h);

  const cleanupCounts n = pass();
  EXPECT_EQ(n.leftovers.files, 3);
  EXPECT_EQ(n.leftovers.bytes, 1320);
  EXPECT_EQ(n.leftovers.lockFiles, 1);
  EXPECT_FALSE(fs::exists(bodies + "/body-old"));
  EXPECT_FALSE(fs::exists(objects + "/.lumbra-old"));
  EXPECT_FALSE(fs::exists(parts + "/.lumbra-old"));
  EXPECT_FALSE(fs::exists(uploadLockPath(t->dataDir(), "ended", "task")));
  EXPECT_TRUE(fs::exists(bodies + "/body-young")) << "a pass leaves what is younger than its bound";

  // At start nothing is too young; what is owned still stays.
  const leftoverCounts start = a.cleanup().cleanupAtStart(T);
  EXPECT_EQ(start.files, 1);
  EXPECT_EQ(start.bytes, 7);
  EXPECT_EQ(start.lockFiles, 0);
  EXPECT_FALSE(fs::exists(bodies + "/body-young"));
  auto names = [](const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names(bodies).size(), 2u);  // the live one and "other"
  EXPECT_EQ(names(objects).size(), 2u);  // the live one and the object
  EXPECT_TRUE(hasObject("kept"));
  EXPECT_TRUE(fs::exists(parts + "/part-00001"));
  EXPECT_TRUE(fs::exists(uploadLockPath(t->dataDir(), "open", "task")));
  EXPECT_FALSE(a.uploads().lockUpload(http::DeadlineContext(bg(), 100ms), "open", "task", true));

  // Once the writers have gone, their files are leftovers too.
  for (int fd : live) os::close(fd);
  held.release();
  const leftoverCounts after = a.cleanup().cleanupAtStart(T);
  EXPECT_EQ(after.files, 2);
  EXPECT_EQ(after.bytes, 20);
  EXPECT_EQ(names(bodies), std::vector<std::string>{"other"});
  EXPECT_EQ(names(objects), std::vector<std::string>{"kept"});
}

// The part folders and staging files of sessions that are no longer open
// (what a power cut brought back of a release, or a release a killed
// process never finished) go by the same rhythm as other leftovers: a pass
// takes them an hour old, a start at any age. An open session's stay
// whatever their age, and so does an empty folder a prepare may have made
// a moment ago, before its row.
TEST_F(Cleanup, PartsAndStagingOfNoOpenSessionGoAtStartAndWhenOld) {
  test::RunningApp& a = app();
  const std::string parts = t->dataDir() + "/tmp/multipart/";
  auto staging = [&](const std::string& id) { return a.uploads().streamPath(id); };
  insert({.id = "seqopen"});
  insert({.id = "seqdone", .status = "done"});
  insert({.id = "mpopen"});
  ASSERT_TRUE(a.db()->exec("UPDATE files SET provider_upload_id = 'upopen' WHERE id = 'mpopen'"));
  insert({.id = "mpcancelled", .status = "cancelled", .uploadExpires = 1h});
  ASSERT_TRUE(a.db()->exec("UPDATE files SET provider_upload_id = 'upcancelled' WHERE id = 'mpcancelled'"));
  struct Entry {
    std::string name;
    std::string path;  // a file, or a folder when it ends with "/"
    Instant modified;
    bool afterPass, afterStart;
  };
  const std::vector<Entry> entries = {
      {"staging of an open session", staging("seqopen"), T - 3h, true, true},
      {"staging of a published file", staging("seqdone"), T - 3h, false, false},
      {"staging of no session", staging("norow"), T - 3h, false, false},
      {"young staging of no session", staging("young"), T - 1min, true, false},
      {"parts of an open session", parts + "upopen/part-00001", T - 3h, true, true},
      {"parts of a cancelled session", parts + "upcancelled/part-00001", T - 3h, false, false},
      {"parts of no session", parts + "upnorow/part-00002", T - 3h, false, false},
      {"young parts of no session", parts + "upyoung/part-00001", T - 1min, true, false},
      {"empty folder a prepare has just made", parts + "upfresh/", T, true, true},
      {"empty folder of no session", parts + "upstale/", T - 3h, false, false},
  };
  for (const Entry& e : entries) {
    if (e.path.ends_with("/")) {
      fs::create_directories(e.path);
    } else {
      plant(e.path, 100, e.modified);
    }
    if (e.path.starts_with(parts)) {
      const fs::path folder = fs::path(e.path.substr(0, e.path.find('/', parts.size())));
      fs::last_write_time(folder, fs::file_time_type::clock::from_sys(e.modified));
    }
  }
  auto expectLeft = [&](bool Entry::*kept, const std::string& when) {
    for (const Entry& e : entries) {
      const std::string folder = e.path.substr(0, e.path.find('/', parts.size()));
      EXPECT_EQ(fs::exists(e.path), e.*kept) << e.name << " " << when;
      if (!(e.*kept) && e.path.starts_with(parts)) EXPECT_FALSE(fs::exists(folder)) << e.name << " " << when;
    }
  };
  const cleanupCounts n = pass();
  expectLeft(&Entry::afterPass, "after a pass");
  EXPECT_EQ(n.leftovers.files, 4);
  EXPECT_EQ(n.leftovers.bytes, 400);
  const leftoverCounts start = a.cleanup().cleanupAtStart(T);
  expectLeft(&Entry::afterStart, "after a start");
  EXPECT_EQ(start.files, 2);
  EXPECT_EQ(start.bytes, 200);
  EXPECT_EQ(status("seqopen"), "preparing");
  EXPECT_EQ(status("mpopen"), "preparing");
}

// An object of the local store that no files row names (what a clean-up
// that failed left) goes with a pass once it is an hour old, and not
// sooner, at start neither: a quick upload renames its object into place
// before its row commits. An object a row names stays whatever its age
// and the row's status, and so does what is not a plain object.
TEST_F(Cleanup, ObjectsNoRowNamesGoOnceAnHourOld) {
  const std::string objects = t->dataDir() + "/objects/";
  insert({.id = "named", .status = "done"});
  insert({.id = "open"});
  struct Entry {
    std::string name;
    std::string path;
    Instant modified;
    bool afterPass, afterStart;
  };
  const std::vector<Entry> entries = {
      {"object no row names, old", objects + "orphan-old", T - 2h, false, false},
      {"object no row names, young", objects + "orphan-young", T - 30min, true, true},
      {"object of a done row, old", objects + "named", T - 3h, true, true},
      {"object of an open session's row, old", objects + "open", T - 3h, true, true},
      {"a file in a folder under objects", objects + "folder/inside", T - 3h, true, true},
  };
  for (const Entry& e : entries) plant(e.path, 100, e.modified);
  const cleanupCounts n = pass();
  for (const Entry& e : entries) EXPECT_EQ(fs::exists(e.path), e.afterPass) << e.name << " after a pass";
  EXPECT_EQ(n.leftovers.files, 1);
  EXPECT_EQ(n.leftovers.bytes, 100);
  const leftoverCounts start = app().cleanup().cleanupAtStart(T);
  for (const Entry& e : entries) EXPECT_EQ(fs::exists(e.path), e.afterStart) << e.name << " after a start";
  EXPECT_EQ(start.files, 0);
  EXPECT_EQ(status("named"), "done");
}

// Every entry at and under path, made as old as age.
void ageTree(const std::string& path, std::chrono::nanoseconds age) {
  const auto when = fs::file_time_type::clock::now() - std::chrono::duration_cast<fs::file_time_type::duration>(age);
  if (fs::is_directory(path)) {
    for (const auto& e : fs::recursive_directory_iterator(path)) fs::last_write_time(e.path(), when);
  }
  fs::last_write_time(path, when);
}

std::set<std::string> entriesOf(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    out.insert(it->path().filename().string());
  }
  return out;
}

// A clean-up of storage that nothing waits on and that fails is logged as
// a warning naming it, the answer is what it would have been, and what it
// left behind (an object no row names, a part folder no open session
// claims) goes with a pass once it is an hour old.
TEST(CleanupOfFailures, AFailedRemovalIsLoggedAndWhatItLeftGoesWithALaterPass) {
  auto t = test::newTransferApp();
  const std::string data = test::patternBytes(100);
  struct Case {
    std::string name;
    std::string leftIn;     // the folder of the data directory where it is left
    std::string statement;  // a part of the statement that fails ("": none)
    std::string removal;    // what the warning names
    int status;             // the answer
  };
  const std::vector<Case> cases = {
      {"object of a quick upload whose row failed", "objects", "INSERT INTO files",
       "object of a quick upload that was not recorded", 503},
      {"part folder of a prepare whose rows failed", "tmp/multipart", "INSERT INTO upload_parts",
       "multipart upload of a prepare that was not recorded", 503},
      {"parts of a joined multipart upload", "tmp/multipart", "", "parts of a joined local multipart upload", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = t->dataDir() + "/" + c.leftIn;
    // A joined upload has its parts before the fault goes on.
    std::string joining;
    if (c.statement.empty()) {
      test::Answer p = test::prepare(*t, {{"filename", "f.bin"}, {"size", 100}, {"mode", "multipart"}});
      ASSERT_EQ(p.status, 200) << p.raw.body;
      joining = p.body.value("id", "");
      ASSERT_EQ(test::putPart(*t, joining, 1, data).status, 200);
    }
    const std::set<std::string> before = entriesOf(dir);
    test::LogCapture logs(t->app().log());
    const std::string under = dir + "/";
    os::setFileFault([under](const os::FileCall& call) {
      const bool removal = call.op == "unlink" || call.op == "remove";
      return removal && call.path.starts_with(under) && call.path.find("/.") == std::string_view::npos ? EIO : 0;
    });
    t->app().db()->setFault([&](std::string_view sql) -> std::optional<Error> {
      if (!c.statement.empty() && sql.find(c.statement) != std::string_view::npos) {
        return Error("disk I/O error (injected)");
      }
      return std::nullopt;
    });
    int status = 0;
    if (c.leftIn == "objects") {
      status = static_cast<int>(test::http(test::quickUploadRequest(*t, data)).status);
    } else if (joining.empty()) {
      status = test::prepare(*t, {{"filename", "f.bin"}, {"size", 100}, {"mode", "multipart"}}).status;
    } else {
      status = test::complete(*t, {{"id", joining}}).status;
    }
    os::setFileFault({});
    t->app().db()->setFault({});
    EXPECT_EQ(status, c.status);
    EXPECT_NE(logs.all().find("WARN best-effort removal failed removal=\"" + c.removal + "\""), std::string::npos)
        << logs.all();
    std::set<std::string> left;
    for (const std::string& e : entriesOf(dir)) {
      if (!before.contains(e)) left.insert(e);
    }
    if (!joining.empty()) {
      left = before;  // the joined upload's own folder, there before
    }
    ASSERT_EQ(left.size(), 1u);
    const std::string leftover = dir + "/" + *left.begin();

    // Young, it stays; an hour old, it goes.
    t->app().cleanup().cleanupExpired(http::BackgroundContext::instance());
    EXPECT_TRUE(fs::exists(leftover));
    ageTree(leftover, 2h);
    t->app().cleanup().cleanupExpired(http::BackgroundContext::instance());
    EXPECT_FALSE(fs::exists(leftover));
    if (!joining.empty()) {
      auto got = test::httpGet(t->url("/d/" + joining));
      EXPECT_EQ(got.status, 200);
      EXPECT_EQ(got.body, data) << "the published object stays";
    }
  }
}

TEST(CleanupRhythm, FirstPassOnePeriodAfterStartThenOnTheGrid) {
  using clock = std::chrono::steady_clock;
  constexpr auto period = 40ms;
  http::CancelContext ctx;
  std::vector<std::pair<clock::time_point, clock::time_point>> passes;
  const auto begin = clock::now();
  runEvery(ctx, period, [&] {
    const auto start = clock::now();
    // The first pass outlasts three ticks.
    if (passes.empty()) std::this_thread::sleep_for(period * 7 / 2);
    passes.push_back({start, clock::now()});
    if (passes.size() == 4) ctx.cancel();
  });
  ASSERT_EQ(passes.size(), 4u);
  EXPECT_GE(passes[0].first, begin + period);
  for (size_t i = 1; i < passes.size(); i++) EXPECT_GE(passes[i].first, passes[i - 1].second) << i;
  // The ticks missed during the long pass give one pass, not three: the
  // one after it waits for the grid again.
  EXPECT_GE(passes[2].first, begin + 5 * period);
  EXPECT_GE(passes[3].first, begin + 6 * period);
}

TEST(CleanupRhythm, NothingRunsAtOnceAndAnEndedContextStopsTheWait) {
  http::CancelContext ctx;
  std::atomic<int> passes{0};
  std::thread loop([&] { runEvery(ctx, 1h, [&] { passes++; }); });
  ctx.cancel();
  loop.join();
  EXPECT_EQ(passes.load(), 0);
}

}  // namespace
}  // namespace lumbra
