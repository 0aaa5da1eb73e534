// The anonymous budgets: what one address, and all anonymous senders
// together, may hold of the server's disk. The decision on its numbers,
// the rows that hold bytes, and over real HTTP on loopback: one address on
// a small disk stops at its share while another address and a key holder
// still upload tens of MiB; every way in (prepare, quick upload, appends of
// a length told later) is held, key holders and queues are not; a file
// that goes gives its bytes back; two prepares at once cannot both take
// the last room; the budgets survive a restart.
#include "server/upload/anonymous_budget.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/base/helpers.h"
#include "server/base/thumbnail_file.h"
#include "server/cleanup/cleanup.h"
#include "tests/support/app_fixture.h"
#include "tests/support/images.h"
#include "tests/support/queue_client.h"
#include "tests/support/small_disk.h"
#include "tests/support/transfer.h"

namespace lumbra {
namespace {

using test::Answer;
using test::TestApp;

constexpr int64_t MiB = 1048576;

// ---- the decision ----

TEST(AnonymousBudget, VerdictOfTheNumbers) {
  const anonymousBudgets shares{};
  const struct {
    const char* name;
    anonymousHoldings held;  // {the address's declared, all declared, all written}
    int64_t incoming;
    int64_t room;
    anonymousBudgets budgets;
    budgetVerdict want;
  } cases[] = {
      {"an eighth of the room for one address", {0, 0, 0}, 32 * MiB, 256 * MiB, shares, budgetVerdict::fits},
      {"a byte more", {0, 0, 0}, 32 * MiB + 1, 256 * MiB, shares, budgetVerdict::addressFull},
      {"what anonymous senders wrote is still room of theirs", {28 * MiB, 28 * MiB, 28 * MiB}, 4 * MiB, 228 * MiB,
       shares, budgetVerdict::fits},
      {"and no more", {28 * MiB, 28 * MiB, 28 * MiB}, 4 * MiB + 1, 228 * MiB, shares, budgetVerdict::addressFull},
      // Counted as room, declarations not yet written would grow the share
      // they are measured against (36 MiB of 292 MiB is an eighth).
      {"declared bytes not yet written are no room", {36 * MiB, 36 * MiB, 0}, 1, 256 * MiB, shares,
       budgetVerdict::addressFull},
      {"other addresses count in the total alone", {0, 127 * MiB, 127 * MiB}, MiB, 129 * MiB, shares,
       budgetVerdict::fits},
      {"all anonymous senders at half the room", {0, 128 * MiB, 128 * MiB}, 1, 128 * MiB, shares,
       budgetVerdict::allFull},
      {"an address over both budgets hears of its own", {32 * MiB, 128 * MiB, 128 * MiB}, 1, 128 * MiB, shares,
       budgetVerdict::addressFull},
      {"no room above the reserve", {0, 0, 0}, 1, 0, shares, budgetVerdict::addressFull},
      {"a declaration of nothing fits an exhausted budget", {32 * MiB, 32 * MiB, 32 * MiB}, 0, 224 * MiB, shares,
       budgetVerdict::fits},
      {"room unknown: no share to measure", {0, 0, 0}, 1024 * MiB, -1, shares, budgetVerdict::fits},
      {"a fixed address budget, up to it", {5 * MiB, 5 * MiB, 5 * MiB}, 5 * MiB, 1024 * MiB, {10 * MiB, 0},
       budgetVerdict::fits},
      {"a fixed address budget, past it", {5 * MiB, 5 * MiB, 5 * MiB}, 5 * MiB + 1, 1024 * MiB, {10 * MiB, 0},
       budgetVerdict::addressFull},
      {"a fixed address budget beyond its share", {0, 0, 0}, 40 * MiB, 256 * MiB, {64 * MiB, 0},
       budgetVerdict::fits},
      {"a fixed budget holds when the room is unknown", {0, 0, 0}, 11 * MiB, -1, {10 * MiB, 0},
       budgetVerdict::addressFull},
      {"a fixed total", {0, 14 * MiB, 14 * MiB}, 2 * MiB, 1024 * 1024 * MiB, {0, 15 * MiB}, budgetVerdict::allFull},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(anonymousBudgetVerdict(c.held, c.incoming, c.room, c.budgets), c.want) << c.name;
  }
}

// ---- the rows that hold bytes ----

// Which rows hold what: the larger of declared and received size while a
// session's declaration holds, what it has written once it has lapsed;
// a published file its size and its client's thumbnail, also once its
// link has expired, until its bytes are removed (a burnt one's, read or
// being read, until their release); written bytes are a published file's
// size and thumbnail, a session's size or, for multipart, its parts'.
// Each stored file counts in whole blocks of the disk, one at least. A row
// a site uses holds as any other.
TEST(AnonymousBudget, HoldingsOfTheRows) {
  TestApp t;
  DB& db = *t.app().db();
  const std::string past = "2000-01-01T00:00:00Z";
  const std::string future = "2999-01-01T00:00:00Z";
  constexpr int64_t B = storedBlock;
  const struct {
    const char* id;
    const char* client;  // nullptr: not anonymous
    const char* status;
    int64_t size, expected;
    std::string expires, uploadExpires, holdUntil;
    int64_t thumbnail = 0;
    std::string consumed = "", released = "";
    int64_t held = 0, written = 0, sessions = 0;  // what the row adds
  } rows[] = {
      {"done", "a", "done", 10, 10, future, "", "", 0, "", "", B, B, 0},
      {"done-forever", "a", "done", 20, 20, "", "", "", 0, "", "", B, B, 0},
      {"done-expired", "a", "done", 40, 40, past, "", "", 0, "", "", B, B, 0},
      {"empty", "a", "done", 0, 0, future, "", "", 0, "", "", B, B, 0},
      {"two-blocks", "a", "done", B + 1, B + 1, future, "", "", 0, "", "", 2 * B, 2 * B, 0},
      {"thumbnailed", "a", "done", 1, 1, future, "", "", 13000, "", "", 5 * B, 5 * B, 0},
      {"burnt-reading", "a", "done", 100, 100, future, "", "", 0, past, "", B, B, 0},
      {"burnt-released", "a", "done", 100, 100, future, "", "", 0, past, past, 0, 0, 0},
      {"site-file", "a", "done", 80, 80, past, "", "", 0, "", "", B, B, 0},
      {"single-sent", "a", "preparing", 160, 160, future, future, future, 0, "", "", B, B, 1},
      {"multipart", "a", "preparing", 0, 3 * B, future, future, future, 0, "", "", 3 * B, 3 * B, 1},
      {"deferred", "a", "preparing", 640, -1, future, future, future, 0, "", "", B, B, 1},
      {"session-expired", "a", "preparing", 0, 1280, future, past, future, 0, "", "", B, B, 1},
      {"lapsed", "a", "preparing", 30, 3000, future, future, "", 0, "", "", B, B, 1},
      {"cancelled", "a", "cancelled", 0, 2560, future, future, "", 0, "", "", 0, 0, 0},
      {"expired", "a", "expired", 0, 5120, future, future, "", 0, "", "", 0, 0, 0},
      {"other", "b", "done", 10240, 10240, future, "", "", 0, "", "", 0, 3 * B, 0},
      {"keyed", nullptr, "done", 20480, 20480, future, "", "", 0, "", "", 0, 0, 0},
  };
  int64_t held = 0, written = 0, sessions = 0;
  for (const auto& r : rows) {
    auto text = [](const std::string& v) { return v.empty() ? std::nullopt : std::optional<std::string>(v); };
    ASSERT_TRUE(db.exec("INSERT INTO files (id, name, content_type, size, expected_size, status, storage_path, "
                        "created_at, expires_at, upload_expires_at, anonymous_client, anonymous_hold_until, "
                        "thumbnail_size, burn_after_read, burn_consumed_at, released_at) "
                        "VALUES (?, 'n', 't', ?, ?, ?, 'objects/x', ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        r.id, r.size, r.expected, r.status, isoNow(), text(r.expires), text(r.uploadExpires),
                        r.client ? std::optional<std::string>(r.client) : std::nullopt, text(r.holdUntil),
                        r.thumbnail, r.consumed.empty() ? 0 : 1, text(r.consumed), text(r.released)));
    held += r.held;
    written += r.written;
    sessions += r.sessions;
  }
  // Two parts of a block each, beside the session's own block.
  ASSERT_TRUE(db.exec("INSERT INTO upload_parts (file_id, part_number, expected_size, size, storage_path) VALUES "
                      "('multipart', 1, 160, 4, 'p1'), ('multipart', 2, 160, 3, 'p2')"));
  ASSERT_TRUE(db.exec("INSERT INTO sites (id, token_hash, name, entry_path, status, file_count, total_size, "
                      "created_at) VALUES ('st', 'h', 's', '', 'active', 1, 80, ?)",
                      isoNow()));
  ASSERT_TRUE(db.exec("INSERT INTO site_files (site_id, relative_path, file_id) VALUES ('st', 'x', 'site-file')"));

  auto got = anonymousHoldingsOf(db, "a");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->clientHeld, held);
  EXPECT_EQ(got->held, held + 3 * B);
  EXPECT_EQ(got->written, written);
  EXPECT_EQ(got->clientSessions, sessions);
  auto none = anonymousHoldingsOf(db, "c");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (anonymousHoldings{.clientHeld = 0, .held = held + 3 * B, .written = written}));
}

// The running totals follow every change of a row that the upload road,
// the cleanup or the administrator makes, and come back to nothing once
// every row has given its bytes back.
TEST(AnonymousBudget, TheTotalsFollowEveryChangeOfARow) {
  TestApp t;
  DB& db = *t.app().db();
  auto exec = [&db](const std::string& sql) { ASSERT_TRUE(db.exec(sql)) << sql; };
  // Every stored file counts in whole blocks, one at least.
  constexpr int64_t B = storedBlock;
  exec("INSERT INTO files (id, name, content_type, size, expected_size, status, storage_path, created_at, "
       "anonymous_client, anonymous_hold_until) VALUES "
       "('m', 'n', 't', 0, 100, 'preparing', 'o/m', 't', 'a', '2999-01-01T00:00:00Z'), "
       "('s', 'n', 't', 0, 50, 'preparing', 'o/s', 't', 'a', '2999-01-01T00:00:00Z'), "
       "('q', 'n', 't', 8, 8, 'done', 'o/q', 't', 'b', NULL)");
  const struct {
    const char* change;
    anonymousHoldings a;  // of network a, and of all
  } steps[] = {
      {"", {2 * B, 3 * B, 3 * B, 2}},
      {"INSERT INTO upload_parts (file_id, part_number, expected_size, size, storage_path) VALUES "
       "('m', 1, 50, 0, 'p1'), ('m', 2, 50, 20, 'p2')",
       {2 * B, 3 * B, 4 * B, 2}},
      {"UPDATE upload_parts SET size = 50 WHERE file_id = 'm' AND part_number = 1", {2 * B, 3 * B, 5 * B, 2}},
      {"UPDATE files SET anonymous_hold_until = NULL WHERE id = 'm'", {4 * B, 5 * B, 5 * B, 2}},
      {"UPDATE upload_parts SET size = 0 WHERE file_id = 'm' AND part_number = 2", {3 * B, 4 * B, 4 * B, 2}},
      {"UPDATE files SET anonymous_hold_until = '2999-01-01T00:00:00Z' WHERE id = 'm'", {2 * B, 3 * B, 4 * B, 2}},
      {"UPDATE files SET size = 20 WHERE id = 's'", {2 * B, 3 * B, 4 * B, 2}},
      {"UPDATE files SET status = 'done', size = 100 WHERE id = 'm'", {2 * B, 3 * B, 3 * B, 1}},
      {"DELETE FROM upload_parts WHERE file_id = 'm'", {2 * B, 3 * B, 3 * B, 1}},
      {"UPDATE files SET status = 'cancelled' WHERE id = 's'", {B, 2 * B, 2 * B, 0}},
      {"DELETE FROM files WHERE id = 's'", {B, 2 * B, 2 * B, 0}},
      {"UPDATE files SET status = 'expired' WHERE id = 'm'", {0, B, B, 0}},
      {"DELETE FROM files WHERE id = 'q'", {0, 0, 0, 0}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.change);
    if (*s.change) exec(s.change);
    auto got = anonymousHoldingsOf(db, "a");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, s.a);
  }
  // A session deleted with its parts (an administrator's delete) gives
  // back its parts once, with it.
  exec("INSERT INTO files (id, name, content_type, size, expected_size, status, storage_path, created_at, "
       "anonymous_client, anonymous_hold_until) VALUES ('d', 'n', 't', 0, 10, 'preparing', 'o/d', 't', 'a', NULL)");
  exec("INSERT INTO upload_parts (file_id, part_number, expected_size, size, storage_path) VALUES "
       "('d', 1, 10, 6, 'p1')");
  EXPECT_EQ(*anonymousHoldingsOf(db, "a"), (anonymousHoldings{2 * B, 2 * B, 2 * B, 1}));
  exec("DELETE FROM files WHERE id = 'd'");
  EXPECT_EQ(*anonymousHoldingsOf(db, "a"), (anonymousHoldings{}));
  // A burnt file, read once, gives its bytes back though its row stays to
  // answer that it is gone: once they are released, not while its one
  // download is still reading them.
  exec("INSERT INTO files (id, name, content_type, size, expected_size, status, storage_path, created_at, "
       "anonymous_client, burn_after_read) VALUES ('z', 'n', 't', 10, 10, 'done', 'o/z', 't', 'a', 1)");
  EXPECT_EQ(*anonymousHoldingsOf(db, "a"), (anonymousHoldings{B, B, B, 0}));
  exec("UPDATE files SET burn_consumed_at = '2026-01-01T00:00:00Z' WHERE id = 'z'");
  EXPECT_EQ(*anonymousHoldingsOf(db, "a"), (anonymousHoldings{B, B, B, 0}));
  exec("UPDATE files SET released_at = '2026-01-01T00:00:01Z' WHERE id = 'z'");
  EXPECT_EQ(*anonymousHoldingsOf(db, "a"), (anonymousHoldings{}));
  // A client's thumbnail is its file's: it holds its blocks beside it.
  exec("INSERT INTO files (id, name, content_type, size, expected_size, status, storage_path, created_at, "
       "anonymous_client) VALUES ('p', 'n', 't', 1, 1, 'done', 'o/p', 't', 'a')");
  exec("UPDATE files SET thumbnail_size = 13000 WHERE id = 'p'");
  EXPECT_EQ(*anonymousHoldingsOf(db, "a"), (anonymousHoldings{5 * B, 5 * B, 5 * B, 0}));
  exec("UPDATE files SET thumbnail_size = 0 WHERE id = 'p'");
  EXPECT_EQ(*anonymousHoldingsOf(db, "a"), (anonymousHoldings{B, B, B, 0}));
}

// ---- over HTTP ----

// A request from a loopback address of its own: each is another client.
test::HttpRequest from(const std::string& address, test::HttpRequest req) {
  req.fromAddress = address;
  return req;
}

Answer prepareFrom(TestApp& t, const std::string& address, const json::Value& body, const char* key = nullptr) {
  test::HttpRequest req;
  req.method = "POST";
  req.url = t.url("/api/upload/prepare");
  req.headers = {{"Content-Type", "application/json"}};
  if (key) req.headers.push_back({"X-API-Key", key});
  req.body = json::dump(body);
  return test::answerOf(test::http(from(address, req)));
}

// A single-mode upload prepared from the address with the body given, its
// size's bytes sent and completed; the prepare's answer (the file went up
// when it is a 200).
Answer sendFrom(TestApp& t, const std::string& address, const json::Value& body, const char* key = nullptr) {
  Answer p = prepareFrom(t, address, body, key);
  if (p.status != 200) return p;
  const std::string id = p.body.value("id", "");
  const auto size = static_cast<size_t>(body.value("size", int64_t{0}));
  EXPECT_EQ(test::putData(t, id, test::patternBytes(size)).status, 200);
  EXPECT_EQ(test::complete(t, {{"id", id}}, key).status, 200);
  return p;
}

Answer uploadFrom(TestApp& t, const std::string& address, int64_t size, const char* key = nullptr) {
  return sendFrom(t, address, {{"filename", "f.bin"}, {"size", size}}, key);
}

// A picture, which may be given a client's thumbnail.
Answer pictureFrom(TestApp& t, const std::string& address, int64_t size) {
  return sendFrom(t, address, {{"filename", "p.jpg"}, {"contentType", "image/jpeg"}, {"size", size}});
}

Answer quickFrom(TestApp& t, const std::string& address, int64_t size) {
  return test::answerOf(
      test::http(from(address, test::quickUploadRequest(t, test::patternBytes(static_cast<size_t>(size))))));
}

// An append of size bytes at offset; length, when given, tells the
// upload's whole length.
Answer append(TestApp& t, const std::string& id, int64_t offset, int64_t size, int64_t length = -1) {
  test::HttpRequest req;
  req.method = "PATCH";
  req.url = t.url("/api/upload/session/" + id);
  req.headers = {{"Content-Type", "application/partial-upload"}, {"Upload-Offset", std::to_string(offset)}};
  if (length >= 0) req.headers.push_back({"Upload-Length", std::to_string(length)});
  req.body = test::patternBytes(static_cast<size_t>(size));
  return test::answerOf(test::http(req));
}

// The 507 of a budget used up, as a retrying client reads it; says is a
// piece of the message that names which budget.
void expectBudgetRefusal(const Answer& a, const std::string& says) {
  EXPECT_EQ(a.status, 507) << a.raw.body;
  EXPECT_EQ(a.body.value("code", ""), "INSUFFICIENT_STORAGE") << a.raw.body;
  EXPECT_TRUE(a.body.value("retryable", false)) << a.raw.body;
  EXPECT_NE(a.header("Retry-After"), "");
  EXPECT_EQ(a.header("Retry-After"), std::to_string(a.body.value("retryAfterSeconds", int64_t{0})));
  EXPECT_NE(a.body.value("message", "").find(says), std::string::npos) << a.raw.body;
}

constexpr char ownShare[] = "from this address";
constexpr char allShare[] = "Anonymous uploads have used up";

int64_t fileRows(TestApp& t) {
  auto row = t.app().db()->queryRow("SELECT COUNT(*) FROM files");
  return row && *row ? (*row)->int64(0) : -1;
}

// A data disk of 512 MiB with the default reserve (256 MiB) and the
// default shares: one anonymous address fills its eighth of the room and
// is then refused, long before the disk is full; another address and a
// key holder still upload tens of MiB.
TEST(AnonymousBudget, OneAddressCannotFillASmallDiskForEveryoneElse) {
  test::SmallDisk disk(512 * MiB);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.why();
  std::filesystem::create_directories(disk.path());
  TestApp t(test::ExistingDataDir(disk.path()));
  ASSERT_TRUE(t.app().db()->exec(
      "INSERT INTO api_keys (id, name, key_prefix, key_hash, created_at) VALUES ('key1', 'k', 'ke', ?, ?)",
      hashString(test::ownerKey), isoNow()));
  const int64_t reserve = 256 * MiB;
  const int64_t roomAtStart = disk.available() - reserve;

  int64_t sent = 0;
  Answer refused;
  for (int i = 0; i < 20; i++) {
    Answer a = uploadFrom(t, "127.0.0.1", 4 * MiB);
    if (a.status != 200) {
      refused = a;
      break;
    }
    sent += 4 * MiB;
  }
  expectBudgetRefusal(refused, ownShare);
  EXPECT_LE(sent, roomAtStart / 8);
  EXPECT_GT(sent, roomAtStart / 8 - 4 * MiB);
  EXPECT_GT(disk.available() - reserve, 200 * MiB) << "the disk keeps its room for the others";

  Answer other = uploadFrom(t, "127.0.0.2", 24 * MiB);
  EXPECT_EQ(other.status, 200) << other.raw.body;
  Answer keyed = uploadFrom(t, "127.0.0.1", 24 * MiB, test::ownerKey);
  EXPECT_EQ(keyed.status, 200) << keyed.raw.body;
  // The first address is still held to its share.
  expectBudgetRefusal(prepareFrom(t, "127.0.0.1", {{"filename", "x"}, {"size", 4 * MiB}}), ownShare);
}

// A fixed budget of 10 MiB per address on a large disk, so that only the
// budget refuses.
const std::map<std::string, std::string> tenPerAddress{{"LUMBRA_ANONYMOUS_ADDRESS_BUDGET", std::to_string(10 * MiB)}};

// Every way a file goes gives its bytes back at once: its sender, with
// one file filling the budget, may upload again.
TEST(AnonymousBudget, AFileThatGoesGivesItsBytesBack) {
  TestApp t(tenPerAddress);
  auto past = [&t](const char* column, const std::string& id) {
    ASSERT_TRUE(t.app().db()->exec(std::string("UPDATE files SET ") + column + " = ? WHERE id = ?",
                                   "2000-01-01T00:00:00Z", id));
  };
  const struct {
    const char* name;
    bool finished;  // the file is published before it goes
    std::function<void(const std::string& id, const std::string& token)> release;
  } ways[] = {
      {"cancelled", false,
       [&t](const std::string& id, const std::string& token) {
         test::HttpRequest req;
         req.method = "DELETE";
         req.url = t.url("/api/upload/session/" + id);
         req.headers = {{"Upload-Token", token}};
         EXPECT_EQ(test::http(req).status, 204);
       }},
      {"deleted by the administrator", true,
       [&t](const std::string& id, const std::string&) {
         test::HttpRequest req;
         req.method = "DELETE";
         req.url = t.url("/api/admin/files/" + id);
         req.headers = {{"Authorization", "Bearer test-admin-token-0123456789abcdef"}};
         EXPECT_EQ(test::http(req).status, 200);
       }},
      {"its link expired", true, [&past](const std::string& id, const std::string&) { past("expires_at", id); }},
      {"its session expired", false,
       [&past](const std::string& id, const std::string&) { past("upload_expires_at", id); }},
  };
  int n = 10;
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    const std::string address = "127.0.0." + std::to_string(n++);
    const int64_t size = 6 * MiB;
    Answer held = way.finished ? uploadFrom(t, address, size)
                               : prepareFrom(t, address, {{"filename", "held.bin"}, {"size", size}});
    ASSERT_EQ(held.status, 200) << held.raw.body;
    expectBudgetRefusal(prepareFrom(t, address, {{"filename", "more.bin"}, {"size", size}}), ownShare);
    way.release(held.body.value("id", ""), held.body.value("uploadToken", ""));
    Answer again = prepareFrom(t, address, {{"filename", "more.bin"}, {"size", size}});
    EXPECT_EQ(again.status, 200) << again.raw.body;
  }
}

// The quick form and the appends of a length told later are held as a
// prepare is; a refused quick upload leaves no file. Key holders and
// queued uploads keep their own limits, and what the rows hold is still
// held after a restart.
TEST(AnonymousBudget, EveryWayInIsHeldButKeysAndQueuesAreNot) {
  test::TempDir dir;
  const std::string address = "127.0.0.7";
  {
    TestApp t(test::ExistingDataDir(dir.path()), tenPerAddress);
    EXPECT_EQ(quickFrom(t, address, 5 * MiB).status, 200);
    expectBudgetRefusal(prepareFrom(t, address, {{"filename", "p.bin"}, {"size", 6 * MiB}}), ownShare);
    EXPECT_EQ(quickFrom(t, address, 5 * MiB).status, 200);  // exactly the budget
    const int64_t rows = fileRows(t);
    expectBudgetRefusal(quickFrom(t, address, 1), ownShare);
    EXPECT_EQ(fileRows(t), rows);
    size_t objects = 0;
    for (auto it = std::filesystem::directory_iterator(dir.path() + "/objects");
         it != std::filesystem::directory_iterator(); ++it) {
      objects++;
    }
    EXPECT_EQ(objects, 2u) << "the refused quick upload's object is gone";

    // A length told later declares nothing: its appends are held as they
    // arrive, and a refused one leaves the confirmed offset where it was.
    const std::string other = "127.0.0.8";
    Answer deferred = prepareFrom(
        t, other, {{"filename", "s.bin"}, {"size", 0}, {"mode", "sequential"}, {"deferLength", true}});
    ASSERT_EQ(deferred.status, 200) << deferred.raw.body;
    const std::string id = deferred.body.value("id", "");
    EXPECT_EQ(append(t, id, 0, 4 * MiB).status, 204);
    EXPECT_EQ(append(t, id, 4 * MiB, 4 * MiB).status, 204);
    Answer over = append(t, id, 8 * MiB, 4 * MiB);
    expectBudgetRefusal(over, ownShare);
    EXPECT_EQ(over.header("Upload-Offset"), std::to_string(8 * MiB));
    EXPECT_EQ(test::queryInt(t, "SELECT upload_offset FROM files WHERE id = ?", id), 8 * MiB);
    // A length the append tells is held as a prepare's would be.
    expectBudgetRefusal(append(t, id, 8 * MiB, MiB, 20 * MiB), ownShare);
    EXPECT_EQ(test::queryInt(t, "SELECT expected_size FROM files WHERE id = ?", id), -1);
    EXPECT_EQ(append(t, id, 8 * MiB, MiB, 10 * MiB).status, 204);

    // A key holder from the same address, and a producer of a queue.
    ASSERT_TRUE(t.app().db()->exec(
        "INSERT INTO api_keys (id, name, key_prefix, key_hash, created_at) VALUES ('key1', 'k', 'ke', ?, ?)",
        hashString(test::ownerKey), isoNow()));
    EXPECT_EQ(prepareFrom(t, address, {{"filename", "k.bin"}, {"size", 20 * MiB}}, test::ownerKey).status, 200);
    const test::QueueKeys q = test::createQueue(t, test::ownerKey, {{"name", "inbox"}});
    Answer queued = prepareFrom(t, address, {{"filename", "q.bin"}, {"size", 20 * MiB}, {"queue", q.id}},
                                q.producer.c_str());
    EXPECT_EQ(queued.status, 200) << queued.raw.body;
  }
  // The budget is read from the rows: a restart changes nothing.
  TestApp again(test::ExistingDataDir(dir.path()), tenPerAddress);
  expectBudgetRefusal(prepareFrom(again, address, {{"filename", "r.bin"}, {"size", 1}}), ownShare);
  EXPECT_EQ(prepareFrom(again, "127.0.0.9", {{"filename", "r.bin"}, {"size", 1}}).status, 200);
}

// All anonymous senders together stop at the total budget, each within
// its own.
TEST(AnonymousBudget, TheTotalHoldsAllAddressesTogether) {
  TestApp t({{"LUMBRA_ANONYMOUS_TOTAL_BUDGET", std::to_string(15 * MiB)}});
  const json::Value six{{"filename", "six.bin"}, {"size", 6 * MiB}};
  EXPECT_EQ(prepareFrom(t, "127.0.0.21", six).status, 200);
  EXPECT_EQ(prepareFrom(t, "127.0.0.22", six).status, 200);
  expectBudgetRefusal(prepareFrom(t, "127.0.0.23", six), allShare);
  EXPECT_EQ(prepareFrom(t, "127.0.0.23", {{"filename", "three.bin"}, {"size", 3 * MiB}}).status, 200);
}

// The budget is decided in the transaction that records the session: of
// prepares sent at once from one address, exactly as many as fit go
// through, whatever their order.
TEST(AnonymousBudget, PreparesAtOnceCannotBothTakeTheLastRoom) {
  TestApp t(tenPerAddress);
  constexpr int senders = 8;
  std::atomic<int> prepared{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < senders; i++) {
    threads.emplace_back([&] {
      Answer a = prepareFrom(t, "127.0.0.31", {{"filename", "c.bin"}, {"size", 3 * MiB}});
      (a.status == 200 ? prepared : refused)++;
      if (a.status != 200) {
        EXPECT_EQ(a.status, 507) << a.raw.body;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(prepared.load(), 3);
  EXPECT_EQ(refused.load(), senders - 3);
}

// ---- what the attacks of anonymous senders found ----

void addOwnerKey(TestApp& t) {
  ASSERT_TRUE(t.app().db()->exec(
      "INSERT INTO api_keys (id, name, key_prefix, key_hash, created_at) VALUES ('key1', 'k', 'ke', ?, ?)",
      hashString(test::ownerKey), isoNow()));
}

// Files whose link expires a moment after they are sent, again and again
// from eight addresses on a data disk of 512 MiB, across a restart: each
// expired file holds its bytes until they are gone, and an upload that
// finds its budget short removes them first, so the senders never get
// near the reserve, and a key holder still uploads.
TEST(AnonymousBudget, ShortLivedFilesCannotFillTheDisk) {
  test::SmallDisk disk(512 * MiB);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.why();
  std::filesystem::create_directories(disk.path());
  const int64_t reserve = 256 * MiB;
  const int64_t roomAtStart = disk.available() - reserve;
  int64_t sent = 0, lowestRoom = roomAtStart;
  for (int life = 0; life < 2; life++) {
    TestApp t(test::ExistingDataDir(disk.path()));
    for (int round = 0; round < 3; round++) {
      for (int a = 1; a <= 8; a++) {
        Answer up = uploadFrom(t, "127.0.0." + std::to_string(100 + a), 8 * MiB);
        if (up.status != 200) {
          expectBudgetRefusal(up, "Anonymous uploads");
          continue;
        }
        sent += 8 * MiB;
        // Its link runs out at once.
        ASSERT_TRUE(t.app().db()->exec("UPDATE files SET expires_at = '2000-01-01T00:00:00Z' WHERE id = ?",
                                       up.body.value("id", "")));
        lowestRoom = std::min(lowestRoom, disk.available() - reserve);
      }
    }
    if (life == 1) {
      addOwnerKey(t);
      Answer keyed = uploadFrom(t, "127.0.0.101", 24 * MiB, test::ownerKey);
      EXPECT_EQ(keyed.status, 200) << keyed.raw.body;
    }
  }
  EXPECT_GT(sent, roomAtStart) << "more was sent than the disk could keep";
  EXPECT_GE(lowestRoom, roomAtStart / 2 - 8 * MiB) << "expired files held no more than the total budget";
}

// The bytes of spooled request bodies on the disk.
int64_t spooledBytes(TestApp& t) {
  int64_t n = 0;
  const std::string dir = t.app().config().DataDir + "/tmp/upload-bodies";
  if (!std::filesystem::exists(dir)) return 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.is_regular_file()) n += static_cast<int64_t>(e.file_size());
  }
  return n;
}

// A body that keeps streaming after its session was cancelled ends soon
// after: what it writes to the disk stays within a few MiB of what had
// arrived, and it is answered as the gone session it is. So is a part of
// a multipart session, and an append.
TEST(AnonymousBudget, ABodyEndsWhenItsSessionIsCancelled) {
  TestApp t;
  const int64_t size = 24 * MiB;
  const struct {
    const char* mode;
    std::string path;  // after /api/upload/, with {id}
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
  } modes[] = {
      {"single", "data/{id}", "PUT", {}},
      {"multipart", "data/{id}/parts/1", "PUT", {}},
      {"sequential", "session/{id}", "PATCH", {{"Content-Type", "application/partial-upload"}, {"Upload-Offset", "0"}}},
  };
  int n = 40;
  for (const auto& m : modes) {
    SCOPED_TRACE(m.mode);
    const std::string address = "127.0.0." + std::to_string(n++);
    Answer p = prepareFrom(t, address, {{"filename", "s.bin"}, {"size", size}, {"mode", m.mode}});
    ASSERT_EQ(p.status, 200) << p.raw.body;
    // A part is as long as the plan says.
    const int64_t length = p.body.value("partSize", size);
    const std::string id = p.body.value("id", "");
    const std::string token = p.body.value("uploadToken", "");
    std::string path = m.path;
    path.replace(path.find("{id}"), 4, id);

    const std::string chunk = test::patternBytes(MiB);
    int64_t given = 0, atCancel = -1, mostSpooled = 0;
    test::HttpRequest req;
    req.method = m.method;
    req.url = t.url("/api/upload/" + path);
    req.fromAddress = address;
    req.timeoutMs = 120000;
    req.headers = m.headers;
    req.bodySource = [&](char* buf, size_t want) -> size_t {
      if (given == 8 * MiB && atCancel < 0) {
        test::HttpRequest cancel;
        cancel.method = "DELETE";
        cancel.url = t.url("/api/upload/session/" + id);
        cancel.headers = {{"Upload-Token", token}};
        EXPECT_EQ(test::http(cancel).status, 204);
        atCancel = spooledBytes(t);
      }
      if (atCancel >= 0) {
        mostSpooled = std::max(mostSpooled, spooledBytes(t));
        // Slowly, as a client that keeps going would.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      const size_t k = std::min<size_t>({want, chunk.size() - static_cast<size_t>(given % MiB),
                                         static_cast<size_t>(length - given)});
      std::memcpy(buf, chunk.data() + given % MiB, k);
      given += static_cast<int64_t>(k);
      return k;
    };
    test::HttpResponse got = test::http(req);
    ASSERT_GE(atCancel, 0) << got.status << " " << got.body << " " << length;
    EXPECT_LE(mostSpooled, atCancel + 8 * MiB) << "the body went on filling the disk";
    if (got.error.empty()) {
      EXPECT_EQ(got.status, 410) << got.body;
      EXPECT_NE(got.body.find("UPLOAD_GONE"), std::string::npos) << got.body;
    }
    EXPECT_EQ(spooledBytes(t), 0);
  }
}

// A body on a raw connection from its own loopback address: the request's
// header and all of its body but the last `withheld` bytes, and then
// nothing, as a client that stalls.
class StalledBody {
 public:
  StalledBody(uint16_t port, const std::string& from, const std::string& head, int64_t length, int64_t withheld) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &a.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "bind " << from;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    send(head + "Host: t\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n");
    send(test::patternBytes(static_cast<size_t>(length - withheld)));
  }
  ~StalledBody() { ::close(fd_); }
  StalledBody(const StalledBody&) = delete;
  StalledBody& operator=(const StalledBody&) = delete;
  // The head of what the server answered, within timeoutMs.
  std::string answer(int timeoutMs) { return test::readAnswer(fd_, timeoutMs, "\r\n\r\n"); }

 private:
  void send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
  int fd_ = -1;
};

// Waits, for `seconds` at most, until what the bodies have spooled is at
// most `most` (or, with atLeast, at least it).
bool waitForSpooled(TestApp& t, int64_t most, int seconds, bool atLeast = false) {
  for (int i = 0; i < seconds * 10; i++) {
    const int64_t now = spooledBytes(t);
    if (atLeast ? now >= most : now <= most) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The request of each upload mode, with {id} and {token}.
const struct stallMode {
  const char* mode;
  const char* head;
} stallModes[] = {
    {"single", "PUT /api/upload/data/{id} HTTP/1.1\r\nUpload-Token: {token}\r\n"},
    {"multipart", "PUT /api/upload/data/{id}/parts/1 HTTP/1.1\r\nUpload-Token: {token}\r\n"},
    {"sequential",
     "PATCH /api/upload/session/{id} HTTP/1.1\r\nUpload-Token: {token}\r\n"
     "Content-Type: application/partial-upload\r\nUpload-Offset: 0\r\n"},
};

// A session of the mode prepared from the address, and a body into it (a
// part, for multipart) that stalls a thousand bytes before its end.
struct stalledSession {
  std::string id, token;
  const char* mode = "";
  int64_t spooled = 0;  // what the body sends
  std::unique_ptr<StalledBody> body;
};

stalledSession stallInto(TestApp& t, const std::string& address, const stallMode& m, int64_t size) {
  stalledSession out{.mode = m.mode};
  Answer p = prepareFrom(t, address, {{"filename", "s.bin"}, {"size", size}, {"mode", m.mode}});
  EXPECT_EQ(p.status, 200) << p.raw.body;
  if (p.status != 200) return out;
  // A part is as long as the plan says, a small session's one part as
  // the session.
  const int64_t length = std::min(p.body.value("partSize", size), size);
  out.id = p.body.value("id", "");
  out.token = p.body.value("uploadToken", "");
  std::string head = m.head;
  head.replace(head.find("{id}"), 4, out.id);
  head.replace(head.find("{token}"), 7, out.token);
  out.spooled = length - 1000;
  out.body = std::make_unique<StalledBody>(t.port(), address, head, length, 1000);
  return out;
}

// Bodies that sent all but a thousand bytes and then stall, of each mode,
// on a small data disk: their spools hold the room a key holder needs.
// Once their session is cancelled, deleted by the administrator or
// expired (and the cleanup runs), each body ends at once, long before the
// stall limit, with the answer of a gone session, and its spool goes: the
// room is back and the key holder's prepare goes through.
TEST(AnonymousBudget, AStalledBodyEndsWithItsSession) {
  test::SmallDisk disk(320 * MiB);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.why();
  std::filesystem::create_directories(disk.path());
  const int64_t reserve = 64 * MiB;
  TestApp t(test::ExistingDataDir(disk.path()), {{"LUMBRA_FREE_SPACE_RESERVE", std::to_string(reserve)},
                                                 {"LUMBRA_ANONYMOUS_ADDRESS_BUDGET", std::to_string(32 * MiB)},
                                                 {"LUMBRA_ANONYMOUS_TOTAL_BUDGET", std::to_string(1024 * MiB)}});
  addOwnerKey(t);
  const std::string admin = "Bearer test-admin-token-0123456789abcdef";
  const int64_t roomAtStart = disk.available() - reserve;
  using idsAndTokens = std::vector<std::pair<std::string, std::string>>;
  using field = std::pair<std::string, std::string>;
  // A DELETE of each session at `path` + its id, with the header that
  // `credential` makes of its token, answered with `status`.
  auto deleteEach = [&t](const std::string& path, std::function<field(const std::string&)> credential,
                         long status) {
    return [&t, path, credential, status](const idsAndTokens& sessions) {
      for (const auto& [id, token] : sessions) {
        test::HttpRequest req;
        req.method = "DELETE";
        req.url = t.url(path + id);
        req.headers = {credential(token)};
        EXPECT_EQ(test::http(req).status, status);
      }
    };
  };
  const struct {
    const char* name;
    std::function<void(const idsAndTokens& sessions)> end;
    const char* appendAnswer;  // what an append hears; the others hear 410
  } ways[] = {
      {"cancelled by its owner",
       deleteEach("/api/upload/session/", [](const std::string& token) { return field{"Upload-Token", token}; },
                  204),
       "410"},
      {"deleted by the administrator",
       deleteEach("/api/admin/files/", [&admin](const std::string&) { return field{"Authorization", admin}; },
                  200),
       "404"},
      {"expired, and the cleanup ran",
       [&t, &admin](const idsAndTokens& sessions) {
         for (const auto& s : sessions) {
           // A moment ago: the session's tombstone still answers.
           ASSERT_TRUE(t.app().db()->exec(
               "UPDATE files SET upload_expires_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-1 seconds') "
               "WHERE id = ?",
               s.first));
         }
         test::HttpRequest req;
         req.method = "POST";
         req.url = t.url("/api/admin/cleanup-expired");
         req.headers = {{"Authorization", admin}};
         EXPECT_EQ(test::http(req).status, 200);
       },
       "410"},
  };
  std::vector<std::vector<stalledSession>> bodies(std::size(ways));
  std::vector<idsAndTokens> sessions(std::size(ways));
  int64_t spooled = 0;
  int n = 140;
  for (size_t w = 0; w < std::size(ways); w++) {
    for (const auto& m : stallModes) {
      bodies[w].push_back(stallInto(t, "127.0.0." + std::to_string(n++), m, 16 * MiB));
      ASSERT_TRUE(bodies[w].back().body);
      sessions[w].push_back({bodies[w].back().id, bodies[w].back().token});
      spooled += bodies[w].back().spooled;
    }
  }
  ASSERT_TRUE(waitForSpooled(t, spooled, 60, true)) << spooledBytes(t) << " of " << spooled;
  // While the spools are there, the key holder's upload does not fit.
  const int64_t keyed = disk.available() - reserve + spooled / 2;
  EXPECT_EQ(prepareFrom(t, "127.0.0.139", {{"filename", "k.bin"}, {"size", keyed}}, test::ownerKey).status, 507);

  for (size_t w = 0; w < std::size(ways); w++) {
    SCOPED_TRACE(ways[w].name);
    ways[w].end(sessions[w]);
    for (const stalledSession& b : bodies[w]) spooled -= b.spooled;
    // Far below the stall limit (90 s).
    EXPECT_TRUE(waitForSpooled(t, spooled, 30)) << spooledBytes(t) << " spooled, " << spooled << " stalled elsewhere";
    for (const stalledSession& b : bodies[w]) {
      SCOPED_TRACE(b.mode);
      const std::string told = b.body->answer(10000);
      const std::string want = std::string("HTTP/1.1 ") + (b.mode == std::string("sequential") ? ways[w].appendAnswer : "410");
      EXPECT_TRUE(told.starts_with(want)) << told;
    }
  }
  EXPECT_EQ(spooledBytes(t), 0);
  EXPECT_GE(disk.available() - reserve, roomAtStart - 8 * MiB) << "the room is back";
  Answer key = prepareFrom(t, "127.0.0.139", {{"filename", "k.bin"}, {"size", keyed}}, test::ownerKey);
  EXPECT_EQ(key.status, 200) << key.raw.body;
}

// A stalled body of each mode whose session runs out, with no cleanup to
// end it: it ends when its session does, far below the stall limit, as a
// gone session's, and its spool goes.
TEST(AnonymousBudget, AStalledBodyEndsWhenItsSessionRunsOut) {
  TestApp t(std::map<std::string, std::string>{{"LUMBRA_UPLOAD_SESSION_TTL", "8s"}});
  std::vector<stalledSession> bodies;
  int64_t spooled = 0;
  int n = 150;
  for (const auto& m : stallModes) {
    bodies.push_back(stallInto(t, "127.0.0." + std::to_string(n++), m, 4 * MiB));
    ASSERT_TRUE(bodies.back().body);
    spooled += bodies.back().spooled;
  }
  ASSERT_TRUE(waitForSpooled(t, spooled, 60, true)) << spooledBytes(t) << " of " << spooled;
  // The sessions run out 8 s after their prepares; far below the stall
  // limit (90 s).
  EXPECT_TRUE(waitForSpooled(t, 0, 30)) << spooledBytes(t);
  for (const stalledSession& b : bodies) {
    SCOPED_TRACE(b.mode);
    const std::string told = b.body->answer(10000);
    EXPECT_TRUE(told.starts_with("HTTP/1.1 410")) << told;
  }
}

// Sessions kept open by one-byte appends, from three addresses, beside an
// honest slow upload (a MiB every 5 s) of a fourth: together they declare
// the whole anonymous total, so another address is refused at first. A
// byte now and then keeps no declaration: once the trickled ones have had
// the idle hold, another address's prepare goes through and others fill
// what they held, while the honest upload keeps its place (had its
// declaration lapsed, those prepares would have taken its room, and its
// next append would be refused) and finishes.
TEST(AnonymousBudget, TrickledDeclarationsLapseBesideAnHonestSlowUpload) {
  TestApp t({{"LUMBRA_ANONYMOUS_ADDRESS_BUDGET", std::to_string(12 * MiB)},
             {"LUMBRA_ANONYMOUS_TOTAL_BUDGET", std::to_string(36 * MiB)},
             {"LUMBRA_ANONYMOUS_IDLE_HOLD", "10s"}});
  auto sequential = [&t](const std::string& address, int64_t size) {
    Answer p = prepareFrom(t, address, {{"filename", "q.bin"}, {"size", size}, {"mode", "sequential"}});
    EXPECT_EQ(p.status, 200) << p.raw.body;
    return p.body.value("id", "");
  };
  std::vector<std::string> trickled;
  for (int a = 81; a <= 83; a++) {
    for (int s = 0; s < 4; s++) trickled.push_back(sequential("127.0.0." + std::to_string(a), 5 * MiB / 2));
  }
  const int64_t honestSize = 6 * MiB;
  const std::string honest = sequential("127.0.0.84", honestSize);
  ASSERT_FALSE(HasFailure());
  expectBudgetRefusal(prepareFrom(t, "127.0.0.85", {{"filename", "o.bin"}, {"size", 6 * MiB}}), allShare);

  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    std::vector<int64_t> offsets(trickled.size(), 0);
    while (!stop.load()) {
      for (size_t i = 0; i < trickled.size(); i++) {
        if (append(t, trickled[i], offsets[i], 1).status == 204) offsets[i]++;
      }
      for (int i = 0; i < 20 && !stop.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::vector<long> honestAnswers;
  std::thread slow([&] {
    for (int64_t offset = 0; offset < honestSize; offset += MiB) {
      if (offset > 0) std::this_thread::sleep_for(std::chrono::seconds(5));
      Answer a = append(t, honest, offset, MiB);
      honestAnswers.push_back(a.status);
      if (a.status != 204) ADD_FAILURE() << "the honest append at " << offset << ": " << a.raw.body;
    }
  });

  // Bounded: the idle hold is 10 s.
  Answer other;
  for (int i = 0; i < 40; i++) {
    other = prepareFrom(t, "127.0.0.85", {{"filename", "o.bin"}, {"size", 6 * MiB}});
    if (other.status == 200) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  EXPECT_EQ(other.status, 200) << "the trickled declarations still hold: " << other.raw.body;
  // Others take what the trickled sessions declared. Those lapse one by
  // one, not all at the moment the first did, so a refused address asks
  // again, for about an idle hold at most.
  int filled = 0;
  std::vector<bool> in(4, false);
  for (int round = 0; round < 12 && filled < 2; round++) {
    if (round > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    for (int a = 0; a < 4; a++) {
      if (in[a]) continue;
      Answer p = prepareFrom(t, "127.0.0." + std::to_string(86 + a), {{"filename", "f.bin"}, {"size", 6 * MiB}});
      if (p.status == 200) {
        in[a] = true;
        filled++;
      }
    }
  }
  EXPECT_GE(filled, 2);
  slow.join();
  stop.store(true);
  trickle.join();
  EXPECT_EQ(honestAnswers, std::vector<long>(6, 204));
  EXPECT_EQ(test::complete(t, {{"id", honest}}).status, 200);
}

// An honest client of small frequent appends (32 KiB, well under the
// 64 KiB that earn a second, at about 100 KiB/s) keeps its declaration
// for several idle holds: what each append brings adds up across its
// requests. While it sends, another address's prepare that only its
// declared room would let in is refused each time, and every append of it
// goes through.
TEST(AnonymousBudget, SmallAppendsAtARealRateKeepTheirHold) {
  TestApp t({{"LUMBRA_ANONYMOUS_ADDRESS_BUDGET", std::to_string(8 * MiB)},
             {"LUMBRA_ANONYMOUS_TOTAL_BUDGET", std::to_string(8 * MiB)},
             {"LUMBRA_ANONYMOUS_IDLE_HOLD", "3s"}});
  Answer p = prepareFrom(t, "127.0.0.91", {{"filename", "s.bin"}, {"size", 8 * MiB}, {"mode", "sequential"}});
  ASSERT_EQ(p.status, 200) << p.raw.body;
  const std::string id = p.body.value("id", "");
  const int64_t piece = 32 << 10;
  const auto begun = std::chrono::steady_clock::now();
  int64_t offset = 0;
  std::vector<long> others;
  // Three idle holds of small appends, one every 0.3 s.
  while (std::chrono::steady_clock::now() - begun < std::chrono::seconds(9)) {
    Answer a = append(t, id, offset, piece);
    ASSERT_EQ(a.status, 204) << "the append at " << offset << ": " << a.raw.body;
    offset += piece;
    if (std::chrono::steady_clock::now() - begun > std::chrono::seconds(4) && offset % (4 * piece) == 0) {
      // Had the declaration lapsed, this would fit in what it held.
      others.push_back(prepareFrom(t, "127.0.0.92", {{"filename", "o.bin"}, {"size", 4 * MiB}}).status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ASSERT_FALSE(others.empty());
  EXPECT_EQ(others, std::vector<long>(others.size(), 507)) << "the small appends' declaration lapsed";
}

// Declarations alone, from four addresses that send nothing, take the
// whole anonymous total for a moment only: while they hold it another
// address is refused and a key holder still uploads; once they have
// received nothing for the idle hold, another address and a quick upload
// go through, and a lapsed session that sends its body after all is held
// again and finishes.
TEST(AnonymousBudget, DeclarationsWithoutBytesLapse) {
  TestApp t({{"LUMBRA_ANONYMOUS_ADDRESS_BUDGET", std::to_string(10 * MiB)},
             {"LUMBRA_ANONYMOUS_TOTAL_BUDGET", std::to_string(40 * MiB)},
             {"LUMBRA_ANONYMOUS_IDLE_HOLD", "1s"}});
  addOwnerKey(t);
  std::vector<std::string> declared;
  for (int a = 61; a <= 64; a++) {
    Answer p = prepareFrom(t, "127.0.0." + std::to_string(a), {{"filename", "d.bin"}, {"size", 10 * MiB}});
    ASSERT_EQ(p.status, 200) << p.raw.body;
    declared.push_back(p.body.value("id", ""));
  }
  expectBudgetRefusal(prepareFrom(t, "127.0.0.65", {{"filename", "o.bin"}, {"size", 4 * MiB}}), allShare);
  EXPECT_EQ(uploadFrom(t, "127.0.0.65", 24 * MiB, test::ownerKey).status, 200);

  std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // past the idle hold
  EXPECT_EQ(uploadFrom(t, "127.0.0.65", 4 * MiB).status, 200);
  EXPECT_EQ(quickFrom(t, "127.0.0.66", 5).status, 200);
  // A lapsed declaration is held again when its body comes.
  EXPECT_EQ(test::putData(t, declared[0], test::patternBytes(10 * MiB)).status, 200);
  EXPECT_EQ(test::complete(t, {{"id", declared[0]}}).status, 200);
}

// Sessions that declare nothing (a length told later) still count: one
// address keeps at most LUMBRA_ANONYMOUS_SESSIONS open (16 unless set),
// the next is refused with a retryable 429; another address and a key
// holder from the same one still open theirs, and a cancelled session
// makes room for one more.
TEST(AnonymousBudget, OneAddressKeepsBoundedOpenSessions) {
  const struct {
    const char* setting;  // nullptr: unset
    int cap;
  } cases[] = {{nullptr, 16}, {"3", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap);
    std::map<std::string, std::string> env;
    if (c.setting) env["LUMBRA_ANONYMOUS_SESSIONS"] = c.setting;
    TestApp t(env);
    addOwnerKey(t);
    const json::Value empty{{"filename", "e.bin"}, {"size", 0}, {"mode", "sequential"}, {"deferLength", true}};
    std::vector<Answer> open;
    for (int i = 0; i < c.cap; i++) {
      open.push_back(prepareFrom(t, "127.0.0.71", empty));
      ASSERT_EQ(open.back().status, 200) << open.back().raw.body;
    }
    Answer over = prepareFrom(t, "127.0.0.71", empty);
    EXPECT_EQ(over.status, 429) << over.raw.body;
    EXPECT_EQ(over.body.value("code", ""), "RATE_LIMITED");
    EXPECT_TRUE(over.body.value("retryable", false));
    EXPECT_NE(over.header("Retry-After"), "");
    EXPECT_NE(over.body.value("message", "").find("open anonymous upload sessions"), std::string::npos);
    EXPECT_EQ(prepareFrom(t, "127.0.0.72", empty).status, 200);
    EXPECT_EQ(prepareFrom(t, "127.0.0.71", empty, test::ownerKey).status, 200);

    test::HttpRequest cancel;
    cancel.method = "DELETE";
    cancel.url = t.url("/api/upload/session/" + open[0].body.value("id", ""));
    cancel.headers = {{"Upload-Token", open[0].body.value("uploadToken", "")}};
    EXPECT_EQ(test::http(cancel).status, 204);
    EXPECT_EQ(prepareFrom(t, "127.0.0.71", empty).status, 200);
    EXPECT_EQ(prepareFrom(t, "127.0.0.71", empty).status, 429);
  }
}

// ---- client thumbnails and burnt files ----

// Polls (bounded) until done() holds.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1500; i++) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// A 160 x 120 JPEG of noise, which the server's own encoding keeps large
// (some 20 KB): the most a client's thumbnail can take.
std::string noisyThumbnail() {
  uint32_t state = 12345;
  return test::makeJPEG(
      160, 120,
      [&state](int, int) {
        state = state * 1103515245u + 12345u;
        return test::RGBA{static_cast<uint8_t>(state >> 24), static_cast<uint8_t>(state >> 16),
                          static_cast<uint8_t>(state >> 8), 255};
      },
      false, 95);
}

Answer putThumbnail(TestApp& t, const Answer& prepared, const std::string& jpeg) {
  return test::put(t, "/api/upload/thumbnail/" + prepared.body.value("id", ""), jpeg,
                   {{"Upload-Token", prepared.body.value("uploadToken", "")}});
}

// The files of the thumbnails folder and their bytes.
std::pair<int64_t, int64_t> thumbnailsOnDisk(TestApp& t) {
  int64_t files = 0, bytes = 0;
  const std::string dir = t.app().config().DataDir + "/thumbnails";
  if (!std::filesystem::exists(dir)) return {0, 0};
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    files++;
    bytes += static_cast<int64_t>(e.file_size());
  }
  return {files, bytes};
}

anonymousHoldings holdingsOf(TestApp& t, const std::string& address) {
  auto h = anonymousHoldingsOf(*t.app().db(), clientNetwork(address));
  EXPECT_TRUE(h) << h.error().message();
  return h ? *h : anonymousHoldings{};
}

// A small data disk with a reserve of 64 MiB, served with the owner's key.
struct ReservedDisk {
  explicit ReservedDisk(int64_t size) : disk(size) {}
  TestApp& start() {
    std::filesystem::create_directories(disk.path());
    t = std::make_unique<TestApp>(test::ExistingDataDir(disk.path()),
                                  std::map<std::string, std::string>{
                                      {"LUMBRA_FREE_SPACE_RESERVE", std::to_string(reserve)}});
    addOwnerKey(*t);
    return *t;
  }
  // The room above the reserve.
  int64_t room() const { return disk.available() - reserve; }

  test::SmallDisk disk;
  const int64_t reserve = 64 * MiB;
  std::unique_ptr<TestApp> t;
};

// Sixteen addresses each send tiny anonymous files and give every one a
// client thumbnail, as fast as they are let, on a data disk with some
// 24 MiB above its reserve: the thumbnails and each file's block count in
// their budgets, so the budgets refuse them long before the disk nears
// its reserve, and a key holder still uploads.
TEST(AnonymousBudget, ClientThumbnailsCannotFillTheDisk) {
  ReservedDisk d(104 * MiB);
  if (!d.disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << d.disk.why();
  TestApp& t = d.start();
  const int64_t roomAtStart = d.room();
  ASSERT_GT(roomAtStart, 8 * MiB);
  const std::string jpeg = noisyThumbnail();

  std::atomic<int64_t> sent{0};
  std::vector<std::thread> senders;
  for (int a = 1; a <= 16; a++) {
    senders.emplace_back([&, a] {
      const std::string address = "127.0.0." + std::to_string(20 + a);
      // A bound for safety only: the disk holds far fewer.
      for (int i = 0; i < 2000; i++) {
        Answer file = pictureFrom(t, address, 1);
        Answer thumb = file.status == 200 ? putThumbnail(t, file, jpeg) : file;
        if (thumb.status != 200) {
          ASSERT_EQ(thumb.status, 507) << thumb.raw.body;
          expectBudgetRefusal(thumb, "Anonymous uploads");
          return;
        }
        sent++;
      }
    });
  }
  for (auto& th : senders) th.join();
  const auto [thumbnails, thumbnailBytes] = thumbnailsOnDisk(t);
  EXPECT_GT(sent.load(), 100);
  EXPECT_EQ(thumbnails, sent.load());
  // What they hold is what the disk gave them: a block for each file, and
  // each thumbnail's blocks.
  const anonymousHoldings all = holdingsOf(t, "127.0.0.21");
  EXPECT_GE(all.written, sent.load() * storedBlock + thumbnailBytes);
  // Half of the room anonymous senders would have without their files
  // (the database's own room on the disk moves it a little).
  EXPECT_LE(all.held, (d.room() + all.written) / 2 + MiB) << "the total budget holds them all together";
  EXPECT_GT(d.room(), roomAtStart / 4) << "the disk keeps its room for the others";

  Answer keyed = uploadFrom(t, "127.0.0.21", MiB, test::ownerKey);
  EXPECT_EQ(keyed.status, 200) << keyed.raw.body;
}

// A file's thumbnail goes with its file, whichever way the file goes, and
// gives its bytes back with it; a session has no thumbnail to leave.
TEST(AnonymousBudget, AThumbnailGoesWithItsFile) {
  TestApp t(tenPerAddress);
  const std::string jpeg = noisyThumbnail();
  auto cleanupPass = [&t] { t.app().cleanup().cleanupExpired(http::BackgroundContext::instance()); };
  auto past = [&t](const char* column, const std::string& id) {
    ASSERT_TRUE(t.app().db()->exec(std::string("UPDATE files SET ") + column + " = ? WHERE id = ?",
                                   "2000-01-01T00:00:00Z", id));
  };
  const struct {
    const char* name;
    std::function<void(const Answer& file, const std::string& address)> release;
  } ways[] = {
      {"deleted by the administrator",
       [&t](const Answer& file, const std::string&) {
         test::HttpRequest req;
         req.method = "DELETE";
         req.url = t.url("/api/admin/files/" + file.body.value("id", ""));
         req.headers = {{"Authorization", "Bearer test-admin-token-0123456789abcdef"}};
         EXPECT_EQ(test::http(req).status, 200);
       }},
      {"its link expired, then the cleanup",
       [&](const Answer& file, const std::string&) {
         past("expires_at", file.body.value("id", ""));
         cleanupPass();
       }},
      {"its link expired, then an upload found its budget short",
       [&](const Answer& file, const std::string& address) {
         past("expires_at", file.body.value("id", ""));
         Answer full = uploadFrom(t, address, 10 * MiB);
         EXPECT_EQ(full.status, 200) << full.raw.body;
         ASSERT_TRUE(t.app().db()->exec("DELETE FROM files WHERE id = ?", full.body.value("id", "")));
       }},
  };
  int n = 30;
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    const std::string address = "127.0.0." + std::to_string(n++);
    Answer file = pictureFrom(t, address, 1);
    ASSERT_EQ(file.status, 200) << file.raw.body;
    const anonymousHoldings bare = holdingsOf(t, address);
    Answer thumb = putThumbnail(t, file, jpeg);
    ASSERT_EQ(thumb.status, 200) << thumb.raw.body;
    const auto [files, bytes] = thumbnailsOnDisk(t);
    ASSERT_EQ(files, 1);
    EXPECT_EQ(holdingsOf(t, address).clientHeld, bare.clientHeld + inBlocks(bytes));
    way.release(file, address);
    EXPECT_EQ(thumbnailsOnDisk(t).first, 0);
    EXPECT_EQ(holdingsOf(t, address).clientHeld, 0);
  }

  // A burn-after-reading file takes none (its preview would give it away),
  // and its release after its one download leaves none.
  Answer burn = sendFrom(t, "127.0.0.41", {{"filename", "b.jpg"}, {"contentType", "image/jpeg"}, {"size", 1},
                                           {"burnAfterRead", true}});
  ASSERT_EQ(burn.status, 200) << burn.raw.body;
  EXPECT_EQ(putThumbnail(t, burn, jpeg).status, 404);
  EXPECT_EQ(test::httpGet(t.url("/d/" + burn.body.value("id", ""))).status, 200);
  EXPECT_TRUE(eventually([&] { return holdingsOf(t, "127.0.0.41") == anonymousHoldings{}; }));
  EXPECT_EQ(thumbnailsOnDisk(t).first, 0);

  // A session that is not published takes no thumbnail, and its cancel
  // leaves none.
  Answer session = prepareFrom(t, "127.0.0.40", {{"filename", "s.bin"}, {"size", 1}});
  ASSERT_EQ(session.status, 200) << session.raw.body;
  EXPECT_EQ(putThumbnail(t, session, jpeg).status, 404);
  test::HttpRequest cancel;
  cancel.method = "DELETE";
  cancel.url = t.url("/api/upload/session/" + session.body.value("id", ""));
  cancel.headers = {{"Upload-Token", session.body.value("uploadToken", "")}};
  EXPECT_EQ(test::http(cancel).status, 204);
  EXPECT_EQ(thumbnailsOnDisk(t).first, 0);
  EXPECT_EQ(holdingsOf(t, "127.0.0.40"), anonymousHoldings{});
}

// The hourly pass removes the thumbnails that no published file names
// (one whose file's row went without it, one of nobody's), once they are
// an hour old, and keeps a published file's.
TEST(AnonymousBudget, TheHourlyPassRemovesThumbnailsNoFileNames) {
  TestApp t;
  const std::string jpeg = noisyThumbnail();
  Answer kept = pictureFrom(t, "127.0.0.50", 1);
  Answer lost = pictureFrom(t, "127.0.0.51", 1);
  ASSERT_EQ(putThumbnail(t, kept, jpeg).status, 200);
  ASSERT_EQ(putThumbnail(t, lost, jpeg).status, 200);
  // The row goes as a failed removal would leave it: without its thumbnail.
  ASSERT_TRUE(t.app().db()->exec("DELETE FROM files WHERE id = ?", lost.body.value("id", "")));
  const std::filesystem::path dir = t.app().config().DataDir + "/thumbnails";
  for (const char* name : {"nobody.jpg", "young.jpg"}) {
    std::ofstream(dir / name) << jpeg;
  }
  const auto hourAndMore = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(61);
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename() != "young.jpg") std::filesystem::last_write_time(e.path(), hourAndMore);
  }
  ASSERT_EQ(thumbnailsOnDisk(t).first, 4);

  // The start's sweep has no age and does not look at them.
  EXPECT_EQ(t.app().cleanup().cleanupAtStart(timeutil::now()).files, 0);
  EXPECT_EQ(thumbnailsOnDisk(t).first, 4);
  const cleanupCounts swept = t.app().cleanup().cleanupExpired(http::BackgroundContext::instance());
  EXPECT_EQ(swept.leftovers.files, 2);
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left.size(), 2u);
  EXPECT_TRUE(left.contains("young.jpg"));
  EXPECT_FALSE(left.contains("nobody.jpg"));
  // The published file's thumbnail is still served.
  test::HttpResponse served = test::httpGet(t.url("/api/files/" + kept.body.value("id", "") + "/thumbnail"));
  EXPECT_EQ(served.status, 200);
}

// A download read slowly on a connection of its own, some KiB at a time
// (far above the server's minimum rate), until it is stopped and hangs up.
class SlowReader {
 public:
  SlowReader(uint16_t port, const std::string& id) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // A small window, so the answer waits in the server rather than in
    // the kernel's buffers.
    int small = 16 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    const std::string get = "GET /d/" + id + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)::send(fd_, get.data(), get.size(), MSG_NOSIGNAL);
    thread_ = std::thread([this] {
      char buf[4096];
      while (!stop_.load()) {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) break;
        got_ += n;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ~SlowReader() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int64_t got() const { return got_.load(); }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> got_{0};
  std::thread thread_;
};

// One address uploads burn-after-reading files of a sixteenth of the room
// and reads each slowly, again and again: a burnt file's bytes count in
// its budget for as long as they are on the disk, so the address is
// refused at its share while its readers read; another address and a key
// holder still upload; once the readers hang up, the bytes go and their
// budget with them.
TEST(AnonymousBudget, ABurntFileCountsUntilItsBytesAreReleased) {
  ReservedDisk d(160 * MiB);
  if (!d.disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << d.disk.why();
  TestApp& t = d.start();
  const int64_t roomAtStart = d.room();
  ASSERT_GT(roomAtStart, 48 * MiB);
  const int64_t size = inBlocks(roomAtStart / 16);
  const std::string address = "127.0.0.60";

  std::vector<std::unique_ptr<SlowReader>> readers;
  Answer refused;
  int64_t burnt = 0;
  for (int cycle = 0; cycle < 14; cycle++) {
    SCOPED_TRACE(cycle);
    Answer p = sendFrom(t, address, {{"filename", "b.bin"}, {"size", size}, {"burnAfterRead", true}});
    if (p.status != 200) {
      refused = p;
      break;
    }
    const std::string id = p.body.value("id", "");
    readers.push_back(std::make_unique<SlowReader>(t.port(), id));
    // Its one download has begun.
    ASSERT_TRUE(eventually([&] {
      auto row = t.app().db()->queryRow("SELECT burn_consumed_at IS NOT NULL FROM files WHERE id = ?", id);
      return row && *row && (*row)->int64(0) == 1 && readers.back()->got() > 0;
    }));
    burnt += size;
    EXPECT_GE(holdingsOf(t, address).clientHeld, burnt) << "the bytes being read still count";
  }
  ASSERT_EQ(refused.status, 507) << "the address was never refused";
  expectBudgetRefusal(refused, ownShare);
  EXPECT_LE(burnt, (roomAtStart + holdingsOf(t, address).written) / 8);
  EXPECT_GT(d.room(), roomAtStart / 2);
  for (const auto& r : readers) EXPECT_LT(r->got(), size) << "every reader was still reading";

  Answer other = uploadFrom(t, "127.0.0.61", size);
  EXPECT_EQ(other.status, 200) << other.raw.body;
  Answer keyed = uploadFrom(t, address, roomAtStart / 4, test::ownerKey);
  EXPECT_EQ(keyed.status, 200) << keyed.raw.body;

  // The readers hang up: the downloads end, the bytes are released, and
  // the budget is the address's again.
  readers.clear();
  EXPECT_TRUE(eventually([&] { return holdingsOf(t, address).clientHeld == 0; }));
  Answer again = prepareFrom(t, address, {{"filename", "b.bin"}, {"size", size}, {"burnAfterRead", true}});
  EXPECT_EQ(again.status, 200) << again.raw.body;
}

}  // namespace
}  // namespace lumbra
