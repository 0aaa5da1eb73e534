// The anonymous budgets: what one address, and all anonymous senders
// together, may hold of the server's disk. The decision on its numbers,
// the rows that hold bytes, and over real HTTP on loopback: one address on
// a small disk stops at its share while another address and a key holder
// still upload tens of MiB; every way in (prepare, quick upload, appends of
// a length told later) is held, key holders and queues are not; a file
// that goes gives its bytes back; two prepares at once cannot both take
// the last room; the budgets survive a restart.
#include "server/upload/anonymous_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/base/helpers.h"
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

// Which rows hold what: the larger of declared and received size, while a
// session can take bytes, a published link lives or a site uses the file;
// written bytes are a published file's size, a session's size or, for
// multipart, its parts'.
TEST(AnonymousBudget, HoldingsOfTheRows) {
  TestApp t;
  DB& db = *t.app().db();
  const std::string past = "2000-01-01T00:00:00Z";
  const std::string future = "2999-01-01T00:00:00Z";
  const struct {
    const char* id;
    const char* client;  // nullptr: not anonymous
    const char* status;
    int64_t size, expected;
    std::string expires, uploadExpires;
    int64_t held, written;  // what the row adds
  } rows[] = {
      {"done", "a", "done", 10, 10, future, "", 10, 10},
      {"done-forever", "a", "done", 20, 20, "", "", 20, 20},
      {"done-expired", "a", "done", 40, 40, past, "", 0, 0},
      {"site-file", "a", "done", 80, 80, past, "", 80, 80},
      {"single-sent", "a", "preparing", 160, 160, future, future, 160, 160},
      {"multipart", "a", "preparing", 0, 320, future, future, 320, 7},
      {"deferred", "a", "preparing", 640, -1, future, future, 640, 640},
      {"session-expired", "a", "preparing", 0, 1280, future, past, 0, 0},
      {"cancelled", "a", "cancelled", 0, 2560, future, future, 0, 0},
      {"expired", "a", "expired", 0, 5120, future, future, 0, 0},
      {"other", "b", "done", 10240, 10240, future, "", 0, 10240},
      {"keyed", nullptr, "done", 20480, 20480, future, "", 0, 0},
  };
  int64_t held = 0, written = 0;
  for (const auto& r : rows) {
    auto text = [](const std::string& v) { return v.empty() ? std::nullopt : std::optional<std::string>(v); };
    ASSERT_TRUE(db.exec("INSERT INTO files (id, name, content_type, size, expected_size, status, storage_path, "
                        "created_at, expires_at, upload_expires_at, anonymous_client) "
                        "VALUES (?, 'n', 't', ?, ?, ?, 'objects/x', ?, ?, ?, ?)",
                        r.id, r.size, r.expected, r.status, isoNow(), text(r.expires), text(r.uploadExpires),
                        r.client ? std::optional<std::string>(r.client) : std::nullopt));
    held += r.held;
    written += r.written;
  }
  ASSERT_TRUE(db.exec("INSERT INTO upload_parts (file_id, part_number, expected_size, size, storage_path) VALUES "
                      "('multipart', 1, 160, 4, 'p1'), ('multipart', 2, 160, 3, 'p2')"));
  ASSERT_TRUE(db.exec("INSERT INTO sites (id, token_hash, name, entry_path, status, file_count, total_size, "
                      "created_at) VALUES ('st', 'h', 's', '', 'active', 1, 80, ?)",
                      isoNow()));
  ASSERT_TRUE(db.exec("INSERT INTO site_files (site_id, relative_path, file_id) VALUES ('st', 'x', 'site-file')"));

  auto got = anonymousHoldingsOf(db, "a", isoNow());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->clientHeld, held);
  EXPECT_EQ(got->held, held + 10240);
  EXPECT_EQ(got->written, written);
  auto none = anonymousHoldingsOf(db, "c", isoNow());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (anonymousHoldings{.clientHeld = 0, .held = held + 10240, .written = written}));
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

// A single-mode upload of size bytes prepared from the address, sent and
// completed; the prepare's answer (the file went up when it is a 200).
Answer uploadFrom(TestApp& t, const std::string& address, int64_t size, const char* key = nullptr) {
  Answer p = prepareFrom(t, address, {{"filename", "f.bin"}, {"size", size}}, key);
  if (p.status != 200) return p;
  const std::string id = p.body.value("id", "");
  EXPECT_EQ(test::putData(t, id, test::patternBytes(static_cast<size_t>(size))).status, 200);
  EXPECT_EQ(test::complete(t, {{"id", id}}, key).status, 200);
  return p;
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

}  // namespace
}  // namespace lumbra
