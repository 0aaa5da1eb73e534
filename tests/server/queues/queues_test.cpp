// Private file queues over real HTTP: queue records and credentials, their
// resolution, the listing with its cursor, claims, leases and actions, and
// the capacity race of concurrent prepares. Files that these cases list
// and claim are rows as the upload road leaves them; the roads through
// real storage are in queue_roads_test.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/timeutil.h"
#include "lib/crypto/crypto.h"
#include "server/base/db.h"
#include "server/base/helpers.h"
#include "server/queues/queues.h"
#include "server/schema.h"
#include "tests/support/queue_client.h"
#include "tests/support/transfer.h"

namespace lumbra {
namespace {

using test::Answer;
using test::call;
using test::claim;
using test::ownerKey;
using test::otherKey;
using test::QueueKeys;
using test::TestApp;

// Compares status, code and message with non-fatal expectations, so one wrong answer shows every
// mismatch along with the raw body, and the rows after it in a table still run.
void expectQueueError(const Answer& a, long status, const std::string& code, const std::string& message) {
  EXPECT_EQ(a.status, status) << a.raw.body;
  EXPECT_EQ(a.body["code"], code) << a.raw.body;
  EXPECT_EQ(a.body["message"], message) << a.raw.body;
  // rfind with position 0 looks at the start of the text alone, so this is a prefix test. Codes
  // such as INVALID_REQUEST lack the prefix and are not held to the three fields that queue errors
  // share.
  if (code.rfind("QUEUE_", 0) == 0) {
    EXPECT_EQ(a.body["retryable"], false);
    EXPECT_EQ(a.body["action"], "inspect_queue");
    EXPECT_EQ(a.body["hint"], "Check queue, role, credential and lease receipt.");
  }
}

// The statement must have exactly one placeholder, because one text argument is bound to it. An
// id, a key hash or a LIKE pattern all go through the same slot.
int64_t count(TestApp& t, const std::string& sql, const std::string& arg) { return test::queryInt(t, sql, arg); }

// A finished file of the queue with its job row, created at the given
// second (ordering) and optionally expired.
void addQueuedFile(TestApp& t, const std::string& queue, const std::string& id, int second,
                   const std::string& status = "done", bool expired = false) {
  // The text takes 20 characters and a terminating zero, so 32 bytes leave room.
  char created[32];
  // Two-digit padding keeps text order equal to time order: second 9 becomes "09" and sorts before
  // "10". The value has to stay within 0 to 59 to remain a valid time.
  std::snprintf(created, sizeof created, "2026-01-01T00:00:%02dZ", second);
  // A live file gets an hour from the real clock, far longer than a case runs, while the fixed
  // 2001 date lies in the past whatever the clock says. The fixed creation time plays no part in
  // whether the file has expired.
  const std::string expires = expired ? "2001-01-01T00:00:00Z"
                                      : timeutil::formatRFC3339(timeutil::now() + std::chrono::hours(1));
  // The name is the id with ".txt" and the size is 3; the claim case compares both. A failed
  // ASSERT here leaves this helper but not the calling test, which goes on with a recorded
  // failure. The key id is 'key1' for every row, whichever queue is passed.
  ASSERT_TRUE(t.app().db()->exec(
      "INSERT INTO files (id, name, content_type, size, expected_size, status, storage_path, api_key_id, created_at, "
      "expires_at, queue_id, queue_producer_id) VALUES (?, ?, 'text/plain', 3, 3, ?, ?, 'key1', ?, ?, ?, 'p')",
      id, id + ".txt", status, "objects/" + id, std::string(created), expires, queue));
  // Names just the two ids, so the job's state and age come from the database and not from this
  // helper. Callers claim such a file straight away, which means a fresh job has to count as
  // ready.
  ASSERT_TRUE(t.app().db()->exec("INSERT INTO queue_jobs (file_id, queue_id) VALUES (?, ?)", id, queue));
}

// Each row gives a text and the inclusive range it must fall in. Hours may carry a fraction
// ("1.5h" is 5400 seconds) but days may not ("1.5d" is refused), a number needs its unit ("60" is
// refused), and a result with part of a second ("1h0.5s") is refused as well.
TEST(QueueDuration, Texts) {
  // seconds is compared just in rows with ok set; the refused rows carry a 0 there that nothing
  // reads.
  struct Case {
    std::string text;
    int64_t least, most;
    bool ok;
    int64_t seconds;
  } cases[] = {
      {"", 60, 31536000, true, 604800},     {"365d", 60, 31536000, true, 31536000},
      {"366d", 60, 31536000, false, 0},     {"0d", 60, 31536000, false, 0},
      {"1.5d", 60, 31536000, false, 0},     {"59s", 60, 31536000, false, 0},
      {"60", 60, 31536000, false, 0},       {"1h0.5s", 60, 31536000, false, 0},
      {"1m", 60, 31536000, true, 60},       {"1.5h", 60, 31536000, true, 5400},
      {"1h30m", 60, 31536000, true, 5400},  {"1d", 10, 86400, true, 86400},
      {"2d", 10, 86400, false, 0},          {"-5m", 60, 31536000, false, 0},
      {"d", 60, 31536000, false, 0},        {"10 s", 10, 86400, false, 0},
  };
  for (const auto& c : cases) {
    // The second argument is the default for an empty text: 604800 seconds, or 7 * 86400, which
    // the first row expects back. The bounds belong to the accepted range: "1d" passes with a
    // maximum of 86400, while "2d" is 172800 and fails.
    auto r = queueDuration(c.text, 604800, c.least, c.most);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    // The check on r keeps an unexpected refusal from dereferencing an empty optional; the
    // expectation above has already recorded it.
    if (c.ok && r) {
      EXPECT_EQ(*r, c.seconds) << c.text;
    }
  }
}

// Follows one queue from creation to deletion, and the steps build on each other: the reservation,
// the changed lease and the file added on the way are all read again further down.
TEST(QueueRecords, CreateInspectChangeAndDelete) {
  auto t = test::newTransferApp();
  Answer made = call(*t, "POST", "/api/queues",
                     json::Value{{"name", "jobs"}, {"mode", "work"}, {"retention", "1h"}, {"lease", "90s"},
                                 {"maxBytes", 1000}, {"producer", {{"name", "ingest"}}}},
                     ownerKey);
  ASSERT_EQ(made.status, 201) << made.raw.body;
  EXPECT_EQ(made.header("Cache-Control"), "no-store");
  // A reference into made.body, so made has to stay alive and unchanged while q is used.
  const json::Value& q = made.body["queue"];
  EXPECT_EQ(q["mode"], "work");
  EXPECT_EQ(q["retentionSeconds"], 3600);
  EXPECT_EQ(q["leaseSeconds"], 90);
  EXPECT_EQ(q["maxBytes"], 1000);
  const std::string id = q["id"];
  EXPECT_EQ(id.size(), 18u);
  // The request describes a producer and says nothing of a consumer, yet both credentials come
  // back and have to meet the same rules.
  for (const char* who : {"producer", "consumer"}) {
    const json::Value& k = made.body[who];
    const std::string text = k["key"];
    // The 46 characters are the 3 of "qk_" and 43 more. Custom credentials are exempt from this
    // shape; the credentials case uses one without the prefix.
    EXPECT_EQ(text.size(), 46u);
    EXPECT_EQ(text.rfind("qk_", 0), 0u);
    // The visible prefix includes "qk_", so it reveals 9 of the characters that follow it.
    EXPECT_EQ(k["keyPrefix"], text.substr(0, 12));
    EXPECT_EQ(k["role"], who);
    EXPECT_EQ(k["status"], "active");
    // Only the hash is stored.
    EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM queue_keys WHERE key_hash = ?", hashString(text)), 1);
    // The counterpart of the hash lookup: searching the same column for the plain text must find
    // no row.
    EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM queue_keys WHERE key_hash = ?", text), 0);
  }
  // A given name is kept, and the credential left out of the request is named after its role.
  EXPECT_EQ(made.body["producer"]["name"], "ingest");
  EXPECT_EQ(made.body["consumer"]["name"], "consumer");
  const std::string consumer = made.body["consumer"]["key"];
  const std::string producer = made.body["producer"]["key"];

  Answer listed = call(*t, "GET", "/api/queues", nullptr, ownerKey);
  ASSERT_EQ(listed.status, 200);
  ASSERT_EQ(listed.body["queues"].size(), 1u);
  EXPECT_EQ(listed.body["queues"][0]["status"], "active");
  // An owner without queues gets an empty array, not null, and sees nothing of the other owner's
  // queue.
  EXPECT_EQ(call(*t, "GET", "/api/queues", nullptr, otherKey).body["queues"], json::Value::array());
  expectQueueError(call(*t, "GET", "/api/queues", nullptr, consumer), 401, "QUEUE_UNAUTHORIZED",
                   "A system API key is required to list owned queues");

  // The reservation is written by hand and has no file behind it, so the 250 bytes reported below
  // can come from this table alone.
  ASSERT_TRUE(t->app().db()->exec(
      "INSERT INTO queue_reservations (file_id, queue_id, size, created_at) VALUES ('r1', ?, 250, 0)", id));
  Answer info = call(*t, "GET", "/api/queues/jobs", nullptr, consumer);
  ASSERT_EQ(info.status, 200) << info.raw.body;
  EXPECT_EQ(info.body["role"], "consumer");
  // A credential is known as a consumer by the id of its key row, which is also what the job row
  // stores as lease owner in the credentials case.
  EXPECT_EQ(info.body["consumerId"], made.body["consumer"]["id"]);
  EXPECT_EQ(info.body["reservedBytes"], 250);
  // The owner has no row in queue_keys, so its identity as a consumer is built from the API key
  // id. That makes it a member of its own, with its own leases and acknowledgements.
  EXPECT_EQ(call(*t, "GET", "/api/queues/" + id, nullptr, ownerKey).body["consumerId"], "owner:key1");
  // A producer may put files in but may not even inspect the queue.
  expectQueueError(call(*t, "GET", "/api/queues/jobs", nullptr, producer), 403, "QUEUE_FORBIDDEN",
                   "Queue credential does not permit this operation");

  // Changes: the mode only while no file carries the queue; the name and
  // the capacity never, and a body that names either changes nothing.
  const std::string nameFixed = "A queue's name cannot change; PATCH changes its mode, retention and lease";
  const std::string capacityFixed =
      "A queue's capacity (maxBytes) cannot change; PATCH changes its mode, retention and lease";
  // The rows run in order against the same queue and depend on it. The third is refused while the
  // queue is still in work mode, the fifth makes it shared, and the sixth turns it back to work
  // with a lease of 2m. "Name" with a capital is refused just like "name".
  struct Change {
    json::Value body;
    long status;
    std::string message;
  } changes[] = {
      {{{"mode", "fifo"}}, 400, "Invalid mode"},
      {{{"retention", "366d"}}, 400, "Invalid retention"},
      {{{"mode", "shared"}, {"lease", "1m"}}, 400, "Invalid lease for queue mode"},
      {{{"lease", "5s"}}, 400, "Invalid lease for queue mode"},
      {{{"mode", "shared"}}, 200, ""},
      {{{"mode", "work"}, {"lease", "2m"}}, 200, ""},
      {{{"name", "renamed"}}, 400, nameFixed},
      {{{"Name", "renamed"}, {"lease", "3m"}}, 400, nameFixed},
      {{{"retention", "3d"}, {"maxBytes", 10}}, 400, capacityFixed},
  };
  for (const auto& c : changes) {
    Answer a = call(*t, "PATCH", "/api/queues/" + id, c.body, ownerKey);
    // A successful change has no error body, so its row is checked by status here and by the
    // values read back after the loop.
    if (c.status == 200) {
      EXPECT_EQ(a.status, 200) << a.raw.body;
    } else {
      expectQueueError(a, c.status, "QUEUE_INVALID_REQUEST", c.message);
    }
  }
  Answer after = call(*t, "GET", "/api/queues/" + id, nullptr, ownerKey);
  // 120 comes from the accepted "2m". The later row with "Name" also asked for "3m", so 180 here
  // would mean that a refused body had been applied in part.
  EXPECT_EQ(after.body["leaseSeconds"], 120);
  // Still the "1h" from creation: the "3d" sent along with maxBytes was dropped with the rest of
  // that body.
  EXPECT_EQ(after.body["retentionSeconds"], 3600);
  EXPECT_EQ(after.body["name"], "jobs");
  EXPECT_EQ(after.body["maxBytes"], 1000);
  expectQueueError(call(*t, "PATCH", "/api/queues/" + id, json::Value{{"mode", "shared"}}, consumer), 403,
                   "QUEUE_FORBIDDEN", "Queue credential does not permit this operation");
  // A null body fails before any queue rule is looked at and has the general code without the
  // QUEUE_ prefix, so the helper for queue errors is not used.
  EXPECT_EQ(call(*t, "PATCH", "/api/queues/" + id, nullptr, ownerKey).body["code"], "INVALID_REQUEST");

  // An upload that has not finished is enough to fix the mode.
  addQueuedFile(*t, id, "f1", 1, "preparing");
  expectQueueError(call(*t, "PATCH", "/api/queues/" + id, json::Value{{"mode", "shared"}}, ownerKey), 409,
                   "QUEUE_CONFLICT", "Mode cannot change while queue contains files");
  EXPECT_EQ(call(*t, "GET", "/api/queues/" + id, nullptr, ownerKey).body["mode"], "work");
  // Retention stays open to change while files are present; only the mode is held back by them.
  EXPECT_EQ(call(*t, "PATCH", "/api/queues/" + id, json::Value{{"retention", "2h"}}, ownerKey).status, 200);
  EXPECT_EQ(call(*t, "GET", "/api/queues/" + id, nullptr, ownerKey).body["retentionSeconds"], 7200);

  // Deletion expires the files at once; the queue no longer resolves and
  // its name stays taken.
  Answer gone = call(*t, "DELETE", "/api/queues/" + id, nullptr, ownerKey);
  ASSERT_EQ(gone.status, 200) << gone.raw.body;
  EXPECT_EQ(gone.body["cleanup"], "scheduled");
  // Reads the row directly from the database. It is still there after the deletion with its expiry
  // moved into the past, though the helper had given it an hour to live.
  auto f = getFile(http::BackgroundContext::instance(), *t->app().db(), "f1");
  ASSERT_TRUE(f);
  EXPECT_TRUE(expired(f->ExpiresAt));
  // The owner is still a known caller and gets 404, whereas a credential of the deleted queue is
  // itself no longer valid and gets 401.
  expectQueueError(call(*t, "GET", "/api/queues/" + id, nullptr, ownerKey), 404, "QUEUE_NOT_FOUND",
                   "Queue not found for this owner");
  expectQueueError(call(*t, "GET", "/api/queues/" + id, nullptr, consumer), 401, "QUEUE_UNAUTHORIZED",
                   "Invalid or revoked queue credential");
  expectQueueError(call(*t, "POST", "/api/queues", json::Value{{"name", "jobs"}}, ownerKey), 409, "QUEUE_CONFLICT",
                   "Queue name already exists");
  EXPECT_EQ(call(*t, "GET", "/api/queues", nullptr, ownerKey).body["queues"], json::Value::array());
}

// Sends one creation after another that must fail for a single reason each, then counts rows to
// see that none left anything behind. The server is set to 5000 bytes per queue and 2 queues per
// owner, so both limits are reached with small numbers.
TEST(QueueRecords, CreationRefusals) {
  auto t = test::newTransferApp({{"LUMBRA_QUEUE_MAX_BYTES", "5000"}, {"LUMBRA_MAX_QUEUES_PER_OWNER", "2"}});
  // Takes the first of the two places of this owner and supplies the queue credential for the row
  // that tries to create a queue with one.
  const QueueKeys first = test::createQueue(*t, ownerKey, {{"name", "first"}});
  // 40 bytes without whitespace are valid as a custom credential, so the row that uses the text
  // for both roles can fail on the duplicate alone.
  const std::string sameText(40, 'x');
  // An empty message marks a row whose message is not compared.
  struct Case {
    std::string name;
    std::string key;
    json::Value body;
    long status;
    std::string code, message;
  } cases[] = {
      {"no key", "", {{"name", "a"}}, 401, "QUEUE_UNAUTHORIZED", "A system API key is required to create a queue"},
      {"queue credential", first.producer, {{"name", "a"}}, 401, "QUEUE_UNAUTHORIZED",
       "A system API key is required to create a queue"},
      {"empty body", ownerKey, nullptr, 400, "INVALID_REQUEST", ""},
      {"bad name", ownerKey, {{"name", ".hidden"}}, 400, "QUEUE_INVALID_REQUEST",
       "Queue name must contain 1-64 letters, digits, dot, underscore or hyphen"},
      {"long name", ownerKey, {{"name", std::string(65, 'a')}}, 400, "QUEUE_INVALID_REQUEST",
       "Queue name must contain 1-64 letters, digits, dot, underscore or hyphen"},
      {"mode", ownerKey, {{"name", "a"}, {"mode", "fifo"}}, 400, "QUEUE_INVALID_REQUEST",
       "mode must be shared or work"},
      {"retention", ownerKey, {{"name", "a"}, {"retention", "366d"}}, 400, "QUEUE_INVALID_REQUEST",
       "retention must be 1m to 365d"},
      {"lease", ownerKey, {{"name", "a"}, {"mode", "work"}, {"lease", "2d"}}, 400, "QUEUE_INVALID_REQUEST",
       "lease must be 10s to 24h"},
      {"lease on shared", ownerKey, {{"name", "a"}, {"lease", "1m"}}, 400, "QUEUE_INVALID_REQUEST",
       "lease only applies to work queues"},
      {"capacity", ownerKey, {{"name", "a"}, {"maxBytes", 5001}}, 400, "QUEUE_INVALID_REQUEST",
       "maxBytes exceeds server queue limit"},
      {"negative capacity", ownerKey, {{"name", "a"}, {"maxBytes", -1}}, 400, "QUEUE_INVALID_REQUEST",
       "maxBytes exceeds server queue limit"},
      {"same custom text", ownerKey,
       {{"name", "a"}, {"producer", {{"key", sameText}}}, {"consumer", {{"key", sameText}}}}, 400,
       "QUEUE_INVALID_REQUEST", "credential already exists or cannot be stored"},
      {"API key text", ownerKey, {{"name", "a"}, {"consumer", {{"key", std::string(otherKey) + std::string(20, 'z')}}}},
       0, "", ""},
      {"short custom text", ownerKey, {{"name", "a"}, {"producer", {{"key", "short"}}}}, 400, "QUEUE_INVALID_REQUEST",
       "custom credentials must contain 32 to 256 bytes without whitespace"},
      {"custom text with a blank", ownerKey, {{"name", "a"}, {"producer", {{"key", std::string(20, 'a') + " " + std::string(20, 'b')}}}},
       400, "QUEUE_INVALID_REQUEST", "custom credentials must contain 32 to 256 bytes without whitespace"},
      {"credential name", ownerKey, {{"name", "a"}, {"producer", {{"name", "a/b"}}}}, 400, "QUEUE_INVALID_REQUEST",
       "invalid credential name"},
  };
  // An API key whose text is a valid custom credential.
  const std::string keyText = std::string(otherKey) + std::string(20, 'z');
  // Stores the hash of the text as an API key, so the server can recognise the text when it is
  // offered as a queue credential. Without this row the text would be an acceptable custom
  // credential and the creation would go through.
  ASSERT_TRUE(t->app().db()->exec(
      "INSERT INTO api_keys (id, name, key_prefix, key_hash, created_at) VALUES ('key3', 'k', 'ot', ?, ?)",
      hashString(keyText), isoNow()));
  // The reference is not const because the row for the API key text carries blanks in the table
  // and gets its expected answer filled in here, before the request is sent.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "API key text") {
      c.status = 400;
      c.code = "QUEUE_INVALID_REQUEST";
      c.message = "cannot reuse a system API key as a queue credential";
    }
    Answer a = call(*t, "POST", "/api/queues", c.body, c.key);
    // The general code comes without the fields of a queue error, so status and code are compared
    // directly.
    if (c.code == "INVALID_REQUEST") {
      EXPECT_EQ(a.status, 400);
      EXPECT_EQ(a.body["code"], "INVALID_REQUEST");
    } else {
      expectQueueError(a, c.status, c.code, c.message);
    }
  }
  // Nothing of a refused creation was kept: the one queue and its two keys.
  EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM queues WHERE owner_id = ?", "key1"), 1);
  // An underscore in LIKE matches any one character, so the pattern takes every queue id that
  // starts with "q" and has at least one more character. A refusal of the second credential must
  // not leave the first one stored, which would make this 3.
  EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM queue_keys WHERE queue_id LIKE ?", "q_%"), 2);

  // The per-owner limit counts active queues only.
  test::createQueue(*t, ownerKey, {{"name", "second"}});
  // "first" and "second" fill the limit of 2, so the next creation is refused with 429 and not as
  // a bad request.
  expectQueueError(call(*t, "POST", "/api/queues", json::Value{{"name", "third"}}, ownerKey), 429,
                   "QUEUE_QUOTA_EXCEEDED", "Owner queue count limit reached");
  // Limits and names are counted per owner: the other key may create a queue while this owner is
  // full, and using the name "third" does not block it here.
  test::createQueue(*t, otherKey, {{"name", "third"}});
  // Deleting frees a place under the limit at once, although the deleted queue's name stays
  // reserved.
  ASSERT_EQ(call(*t, "DELETE", "/api/queues/second", nullptr, ownerKey).status, 200);
  // 5000 equals the server limit and is accepted, where 5001 was refused above. With no mode,
  // lease or retention sent, the answer shows the defaults.
  Answer again = call(*t, "POST", "/api/queues", json::Value{{"name", "third"}, {"maxBytes", 5000}}, ownerKey);
  ASSERT_EQ(again.status, 201) << again.raw.body;
  EXPECT_EQ(again.body["queue"]["mode"], "shared");
  // A lease length is reported for a shared queue too, although the request may not set one in
  // that mode.
  EXPECT_EQ(again.body["queue"]["leaseSeconds"], 1800);
  EXPECT_EQ(again.body["queue"]["retentionSeconds"], 604800);
}

TEST(QueueRecords, ResolutionByIdNameOwnerAndCredential) {
  auto t = test::newTransferApp();
  const QueueKeys a = test::createQueue(*t, ownerKey, {{"name", "alpha"}});
  // A second queue named by the first one's id: the id wins for the owner.
  const QueueKeys b = test::createQueue(*t, ownerKey, {{"name", a.id}});
  // Names are unique within an owner, so the same name may exist twice and has to be resolved for
  // the caller who asks.
  const QueueKeys other = test::createQueue(*t, otherKey, {{"name", "alpha"}});
  // This reference matches two queues of the owner, the id of one and the name of the other; the
  // answer "alpha" shows that the id was tried first.
  EXPECT_EQ(call(*t, "GET", "/api/queues/" + a.id, nullptr, ownerKey).body["name"], "alpha");
  EXPECT_EQ(call(*t, "GET", "/api/queues/" + b.id, nullptr, ownerKey).body["name"], a.id);

  // An owner who names a foreign queue gets 404 and does not learn that it exists. A credential is
  // tied to one queue, so any reference that is not its own queue gives 403, even one that matches
  // nothing.
  struct Case {
    std::string key, ref;
    long status;
    std::string code, message;
  } cases[] = {
      {"", "alpha", 401, "QUEUE_UNAUTHORIZED", "A queue credential or owning API key is required"},
      {ownerKey, other.id, 404, "QUEUE_NOT_FOUND", "Queue not found for this owner"},
      {otherKey, a.id, 404, "QUEUE_NOT_FOUND", "Queue not found for this owner"},
      {a.consumer, "alpha", 200, "", ""},
      {a.consumer, a.id, 200, "", ""},
      {a.consumer, b.id, 403, "QUEUE_FORBIDDEN", "Credential belongs to another queue"},
      // A name that is another queue's id never stands for it.
      {b.consumer, a.id, 403, "QUEUE_FORBIDDEN", "Credential belongs to another queue"},
      {a.consumer, "nothing", 403, "QUEUE_FORBIDDEN", "Credential belongs to another queue"},
      {"qk_not-a-credential-at-all", "alpha", 401, "QUEUE_UNAUTHORIZED", "Invalid or revoked queue credential"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.ref);
    Answer r = call(*t, "GET", "/api/queues/" + c.ref, nullptr, c.key);
    // Both accepted rows, by name and by id, lead to the same queue, so one comparison serves
    // them.
    if (c.status == 200) {
      EXPECT_EQ(r.status, 200) << r.raw.body;
      EXPECT_EQ(r.body["id"], a.id);
    } else {
      expectQueueError(r, c.status, c.code, c.message);
    }
  }

  // A disabled owner key takes its own access and all its credentials.
  ASSERT_TRUE(t->app().db()->exec("UPDATE api_keys SET status = 'disabled' WHERE id = 'key1'"));
  // ownerKey is turned into a string so that all elements of the braced list have one type. The
  // update above touched the API key row alone; the credential rows are still active, so their
  // refusal has to come from the state of the owner's key.
  for (const std::string& key : {std::string(ownerKey), a.consumer, a.producer}) {
    expectQueueError(call(*t, "GET", "/api/queues/alpha", nullptr, key), 401, "QUEUE_UNAUTHORIZED",
                     "Invalid or revoked queue credential");
  }
}

// Uses one queue and one consumer key throughout. The later limit check depends on the number of
// key rows created earlier, so an added credential changes the loop below.
TEST(QueueCredentials, IssueListRotateDisableAndLimit) {
  auto t = test::newTransferApp();
  const QueueKeys q = test::createQueue(*t, ownerKey, {{"name", "jobs"}, {"mode", "work"}});
  // 40 bytes long, within the accepted 32 to 256, and free of whitespace.
  const std::string custom = "custom-admin-credential-of-40-bytes-long";
  Answer issued = call(*t, "POST", "/api/queues/jobs/keys", json::Value{{"role", "admin"}, {"key", custom}}, ownerKey);
  ASSERT_EQ(issued.status, 201) << issued.raw.body;
  EXPECT_EQ(issued.header("Cache-Control"), "no-store");
  // The answer to issuing holds an object under "key", with the text inside it; the answer to
  // rotating has the text directly under "key".
  EXPECT_EQ(issued.body["key"]["key"], custom);
  // Without a name in the request the role serves as the name.
  EXPECT_EQ(issued.body["key"]["name"], "admin");
  const std::string adminID = issued.body["key"]["id"];

  // An admin credential manages the queue like the owner.
  Answer list = call(*t, "GET", "/api/queues/jobs/keys", nullptr, custom);
  ASSERT_EQ(list.status, 200) << list.raw.body;
  // The producer and consumer from the creation and the admin issued above.
  ASSERT_EQ(list.body["keys"].size(), 3u);
  for (const auto& k : list.body["keys"]) {
    // The text is given out when a credential is made or rotated; the listing has just the
    // 12-character prefix to tell them apart.
    EXPECT_FALSE(k.contains("key"));
    EXPECT_EQ(k["keyPrefix"].get<std::string>().size(), 12u);
  }
  expectQueueError(call(*t, "POST", "/api/queues/jobs/keys", json::Value{{"name", "x"}}, ownerKey), 400,
                   "QUEUE_INVALID_REQUEST", "role must be producer, consumer or admin");
  // The same text is refused for a different role as well, since a text has to identify one
  // credential.
  expectQueueError(call(*t, "POST", "/api/queues/jobs/keys", json::Value{{"role", "consumer"}, {"key", custom}},
                        ownerKey),
                   400, "QUEUE_INVALID_REQUEST", "credential already exists or cannot be stored");
  expectQueueError(call(*t, "GET", "/api/queues/jobs/keys", nullptr, q.consumer), 403, "QUEUE_FORBIDDEN",
                   "Queue credential does not permit this operation");

  // Rotating a lease holder puts its items back; the old text stops at once.
  addQueuedFile(*t, q.id, "f1", 1);
  // The lease must be held by the very key that is rotated next, or there would be nothing to put
  // back.
  Answer held = claim(*t, "jobs", q.consumer);
  ASSERT_EQ(held.body["item"]["id"], "f1");
  Answer rotated = call(*t, "PATCH", "/api/queues/jobs/keys/" + q.consumerID, json::Value{{"rotate", true}}, ownerKey);
  ASSERT_EQ(rotated.status, 200) << rotated.raw.body;
  EXPECT_EQ(rotated.header("Cache-Control"), "no-store");
  const std::string fresh = rotated.body["key"];
  EXPECT_EQ(fresh.size(), 46u);
  EXPECT_EQ(test::queryText(*t, "SELECT state FROM queue_jobs WHERE file_id = ?", "f1"), "ready");
  // The state alone is not enough: the former holder must also be gone from the job row.
  EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM queue_jobs WHERE lease_owner = ?", q.consumerID), 0);
  expectQueueError(call(*t, "GET", "/api/queues/jobs", nullptr, q.consumer), 401, "QUEUE_UNAUTHORIZED",
                   "Invalid or revoked queue credential");
  Answer mine = call(*t, "GET", "/api/queues/jobs", nullptr, fresh);
  EXPECT_EQ(mine.status, 200);
  // Rotation replaces the text but keeps the id, so the consumer remains the same member under its
  // new credential.
  EXPECT_EQ(mine.body["consumerId"], q.consumerID);

  // Disabling keeps the row and releases its leases; re-enabling restores
  // the same text.
  ASSERT_EQ(claim(*t, "jobs", fresh).body["item"]["id"], "f1");
  Answer disabled = call(*t, "DELETE", "/api/queues/jobs/keys/" + q.consumerID, nullptr, ownerKey);
  ASSERT_EQ(disabled.status, 200) << disabled.raw.body;
  // Nothing new was made, so the answer has no text to show.
  EXPECT_FALSE(disabled.body.contains("key"));
  EXPECT_EQ(test::queryText(*t, "SELECT state FROM queue_jobs WHERE file_id = ?", "f1"), "ready");
  EXPECT_EQ(call(*t, "GET", "/api/queues/jobs", nullptr, fresh).status, 401);
  ASSERT_EQ(call(*t, "PATCH", "/api/queues/jobs/keys/" + q.consumerID, json::Value{{"status", "active"}}, ownerKey)
                .status,
            200);
  EXPECT_EQ(call(*t, "GET", "/api/queues/jobs", nullptr, fresh).status, 200);

  // Belongs to the same owner, so the refusal of its key id below is due to the queue in the path
  // and not to ownership.
  const QueueKeys other = test::createQueue(*t, ownerKey, {{"name", "other"}});
  struct Change {
    std::string key;
    json::Value body;
    long status;
    std::string message;
  } changes[] = {
      {adminID, json::Value{{"status", "paused"}}, 400, "Specify rotate=true or status active/disabled"},
      {adminID, json::Value::object(), 400, "Specify rotate=true or status active/disabled"},
      {other.consumerID, json::Value{{"status", "disabled"}}, 404, "Queue key not found"},
      {"qkey_missing", json::Value{{"rotate", true}}, 404, "Queue key not found"},
  };
  // The table holds two kinds of refusal, and the code follows from the status: 400 for a body
  // that asks for nothing valid, 404 for a key id that this queue does not have.
  for (const auto& c : changes) {
    expectQueueError(call(*t, "PATCH", "/api/queues/jobs/keys/" + c.key, c.body, ownerKey), c.status,
                     c.status == 400 ? "QUEUE_INVALID_REQUEST" : "QUEUE_NOT_FOUND", c.message);
  }
  // The refused request asked to disable this very key through the wrong queue; it must still
  // work.
  EXPECT_EQ(call(*t, "GET", "/api/queues/other", nullptr, other.consumer).status, 200);

  // At most 100 rows per queue, disabled ones counted; rotation keeps it.
  ASSERT_EQ(call(*t, "DELETE", "/api/queues/jobs/keys/" + adminID, nullptr, ownerKey).status, 200);
  // Three rows exist by now, the disabled admin among them, so i starts at 3 and the loop adds 97
  // to reach 100. Were disabled rows left out of the count, the next request would succeed.
  for (int i = 3; i < 100; i++) {
    ASSERT_EQ(call(*t, "POST", "/api/queues/jobs/keys", json::Value{{"role", "producer"}}, ownerKey).status, 201) << i;
  }
  expectQueueError(call(*t, "POST", "/api/queues/jobs/keys", json::Value{{"role", "producer"}}, ownerKey), 400,
                   "QUEUE_INVALID_REQUEST", "queue credential limit is 100; rotate an existing key");
  // Works at the limit because it changes an existing row, here even a disabled one, and adds
  // none.
  EXPECT_EQ(call(*t, "PATCH", "/api/queues/jobs/keys/" + adminID, json::Value{{"rotate", true}}, ownerKey).status, 200);
  EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM queue_keys WHERE queue_id = ?", q.id), 100);
}

// Lists a work queue and a shared one side by side, because a state means different things in
// them: in a work queue it belongs to the file, in a shared queue to the member who asks.
TEST(QueueFiles, ListingCursorAndStates) {
  auto t = test::newTransferApp();
  const QueueKeys work = test::createQueue(*t, ownerKey, {{"name", "work"}, {"mode", "work"}});
  const QueueKeys shared = test::createQueue(*t, ownerKey, {{"name", "shared"}});
  for (int i = 1; i <= 5; i++) addQueuedFile(*t, work.id, "w" + std::to_string(i), i);
  // These two are never to show up in a list: one has not finished its upload, the other is past
  // its expiry.
  addQueuedFile(*t, work.id, "wprep", 6, "preparing");
  addQueuedFile(*t, work.id, "wold", 7, "done", true);
  for (int i = 1; i <= 3; i++) addQueuedFile(*t, shared.id, "s" + std::to_string(i), i);

  // Keeps the order of the answer, so comparing the result checks the order and the selection
  // together.
  auto ids = [](const Answer& a) {
    std::vector<std::string> out;
    for (const auto& f : a.body["files"]) out.push_back(f["id"]);
    return out;
  };
  Answer all = call(*t, "GET", "/api/queues/work/files", nullptr, work.consumer);
  ASSERT_EQ(all.status, 200) << all.raw.body;
  EXPECT_EQ(all.body["mode"], "work");
  EXPECT_EQ(all.body["queue"], work.id);
  EXPECT_EQ(ids(all), (std::vector<std::string>{"w1", "w2", "w3", "w4", "w5"}));
  EXPECT_EQ(all.body["nextCursor"], "");
  EXPECT_EQ(all.body["files"][0]["downloadUrl"], "http://localhost/d/w1");
  // The field is present but null while nobody holds the file.
  EXPECT_EQ(all.body["files"][0]["leaseUntil"], nullptr);

  // Pages of two: the cursor of the last item, and an empty one at the
  // end even when that page is full.
  std::vector<std::string> paged;
  // Empty both before the first page and after the last, which is why the loop tests it at the end
  // and leaves the after parameter out at the start.
  std::string cursor;
  int pages = 0;
  do {
    // The limit stays the same from page to page; the cursor is passed on as received and never
    // built here.
    Answer page = call(*t, "GET", "/api/queues/work/files?limit=2" + (cursor.empty() ? "" : "&after=" + cursor),
                       nullptr, work.consumer);
    ASSERT_EQ(page.status, 200) << page.raw.body;
    for (auto& id : ids(page)) paged.push_back(id);
    cursor = page.body["nextCursor"];
    // The bound of 10 ends the loop if the cursor never becomes empty, so such a mistake fails the
    // test and does not hang it.
    pages++;
  } while (!cursor.empty() && pages < 10);
  // Equal to the unpaged list, so no file is skipped or repeated where two pages meet.
  EXPECT_EQ(paged, ids(all));
  // Five files by two make pages of 2, 2 and 1.
  EXPECT_EQ(pages, 3);
  // Exactly as many files as the limit. A full page alone is therefore no sign that more will
  // follow; the server has to know whether another file exists.
  Answer five = call(*t, "GET", "/api/queues/work/files?limit=5", nullptr, work.consumer);
  EXPECT_EQ(five.body["nextCursor"], "");

  // Work states: a claimed item is leased; a lapsed lease lists as ready;
  // an acknowledged one as acked.
  Answer c1 = claim(*t, "work", work.consumer);
  Answer c2 = claim(*t, "work", work.consumer);
  ASSERT_EQ(c1.body["item"]["id"], "w1");
  ASSERT_EQ(c2.body["item"]["id"], "w2");
  // Acknowledges the second file and leaves the first leased, so each state has a file of its own
  // in the checks below.
  ASSERT_EQ(test::queueAction(*t, "work", "w2", "ack", work.consumer, c2.body["item"]["receipt"]).status, 200);
  // With w1 leased and w2 acknowledged, this claim gets w3. Moving its lease end far into the past
  // then leaves the row marked as leased with a time that has run out.
  Answer c3 = claim(*t, "work", work.consumer);
  ASSERT_TRUE(t->app().db()->exec("UPDATE queue_jobs SET lease_until = 1 WHERE file_id = ?", std::string(c3.body["item"]["id"])));
  EXPECT_EQ(ids(call(*t, "GET", "/api/queues/work/files?status=leased", nullptr, work.consumer)),
            (std::vector<std::string>{"w1"}));
  // The owner did not acknowledge w2 itself but still sees it here, because in a work queue one
  // acknowledgement counts for everyone.
  EXPECT_EQ(ids(call(*t, "GET", "/api/queues/work/files?status=acked", nullptr, ownerKey)),
            (std::vector<std::string>{"w2"}));
  // With status given twice the first value counts: w2 would be in the list if the second did. w3
  // is in it because its lease has lapsed.
  EXPECT_EQ(ids(call(*t, "GET", "/api/queues/work/files?status=ready&status=acked", nullptr, work.consumer)),
            (std::vector<std::string>{"w3", "w4", "w5"}));

  // Shared: acknowledgements per member.
  ASSERT_EQ(test::queueAction(*t, "shared", "s2", "ack", shared.consumer, "").status, 200);
  EXPECT_EQ(ids(call(*t, "GET", "/api/queues/shared/files?status=acked", nullptr, shared.consumer)),
            (std::vector<std::string>{"s2"}));
  // Same queue and file as in the check before, but the owner is another member and has
  // acknowledged nothing.
  EXPECT_EQ(ids(call(*t, "GET", "/api/queues/shared/files?status=acked", nullptr, ownerKey)),
            std::vector<std::string>{});
  // For the owner s2 is still ready, although the consumer is done with it.
  EXPECT_EQ(ids(call(*t, "GET", "/api/queues/shared/files?status=ready", nullptr, ownerKey)),
            (std::vector<std::string>{"s1", "s2", "s3"}));

  // An empty limit is an error and not a request for the default. A cursor has to be unpadded
  // URL-safe base64 around a text with exactly one bar; the first cursor row has the right inner
  // text in the wrong encoding, the next two have no bar and two bars.
  struct Bad {
    std::string query, queue, message;
  } bad[] = {
      {"limit=0", "work", "limit must be 1-200"},
      {"limit=201", "work", "limit must be 1-200"},
      {"limit=abc", "work", "limit must be 1-200"},
      {"limit=", "work", "limit must be 1-200"},
      {"after=" + crypto::base64Std("2026|w1"), "work", "Invalid cursor"},
      {"after=" + crypto::base64URLRaw("no-bar"), "work", "Invalid cursor"},
      {"after=" + crypto::base64URLRaw("a|b|c"), "work", "Invalid cursor"},
      {"status=leased", "shared", "Invalid status for queue mode"},
      {"status=done", "work", "Invalid status for queue mode"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.query);
    expectQueueError(call(*t, "GET", "/api/queues/" + b.queue + "/files?" + b.query, nullptr, ownerKey), 400,
                     "QUEUE_INVALID_REQUEST", b.message);
  }
  // The upper bound itself is allowed; 201 was refused above.
  EXPECT_EQ(call(*t, "GET", "/api/queues/work/files?limit=200", nullptr, ownerKey).status, 200);
  expectQueueError(call(*t, "GET", "/api/queues/work/files", nullptr, work.producer), 403, "QUEUE_FORBIDDEN",
                   "Queue credential does not permit this operation");
}

// Follows files through claim, renewal, acknowledgement, release and lapse with two consumers.
// Which file a claim without an id gets depends on what the steps before it left claimable, so the
// order of the blocks matters.
TEST(QueueClaims, LeasesReceiptsAndActions) {
  auto t = test::newTransferApp();
  const QueueKeys q = test::createQueue(*t, ownerKey, {{"name", "jobs"}, {"mode", "work"}, {"lease", "1m"}});
  // A second consumer on the same queue, needed to show that a lease is bound to its holder and
  // not just to the role.
  const std::string second = test::issueKey(*t, "jobs", ownerKey, "consumer");
  const QueueKeys other = test::createQueue(*t, ownerKey, {{"name", "other"}, {"mode", "work"}});
  const QueueKeys shared = test::createQueue(*t, ownerKey, {{"name", "shared"}});
  // Of these files only "a" and "b" can be claimed from this queue. The others each fail one
  // condition: unfinished, expired, or in another queue.
  addQueuedFile(*t, q.id, "a", 1);
  addQueuedFile(*t, q.id, "b", 2);
  addQueuedFile(*t, q.id, "prep", 3, "preparing");
  addQueuedFile(*t, q.id, "old", 4, "done", true);
  addQueuedFile(*t, other.id, "elsewhere", 1);
  addQueuedFile(*t, shared.id, "s", 1);

  // Two consumers get the two oldest finished files; then nothing.
  Answer first = claim(*t, "jobs", q.consumer);
  ASSERT_EQ(first.status, 200) << first.raw.body;
  EXPECT_EQ(first.header("Cache-Control"), "no-store");
  EXPECT_EQ(first.body["queue"], q.id);
  // A copy and not a reference, so the item can be used independently of the answer.
  const json::Value itemA = first.body["item"];
  EXPECT_EQ(itemA["id"], "a");
  EXPECT_EQ(itemA["name"], "a.txt");
  EXPECT_EQ(itemA["size"], 3);
  EXPECT_EQ(itemA["downloadUrl"], "http://localhost/d/a");
  EXPECT_EQ(itemA["receipt"].get<std::string>().size(), 43u);
  // The lease of 1m is counted from the moment of the claim. The tolerance of 3 seconds covers the
  // time between the server reading its clock and the test reading its own.
  EXPECT_NEAR(itemA["leaseUntil"].get<double>(), static_cast<double>(timeutil::nowUnix() + 60), 3);
  Answer secondClaim = claim(*t, "jobs", second);
  EXPECT_EQ(secondClaim.body["item"]["id"], "b");
  // An empty queue is a normal outcome: status 200 with a null item, so a polling consumer need
  // not handle an error.
  Answer none = claim(*t, "jobs", second);
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body["item"], nullptr);
  EXPECT_EQ(none.body["success"], true);
  // Asking for a certain file does not get round the conditions. A file held by someone else, an
  // unfinished or expired one, one from another queue and an unknown id all give the same null
  // item.
  for (const char* id : {"a", "prep", "old", "elsewhere", "missing"}) {
    EXPECT_EQ(claim(*t, "jobs", second, {{"fileId", id}}).body["item"], nullptr) << id;
  }

  const std::string receiptA = itemA["receipt"];
  const std::string receiptB = secondClaim.body["item"]["receipt"];
  // Renew extends from now, with the owner's own receipt only.
  ASSERT_TRUE(t->app().db()->exec("UPDATE queue_jobs SET lease_until = ? WHERE file_id = 'a'", timeutil::nowUnix() + 2));
  // The lease was cut to 2 seconds just before. Without that, a renewal that changed nothing would
  // still end close to 60 seconds from now and pass.
  Answer renewed = test::queueAction(*t, "jobs", "a", "renew", q.consumer, receiptA);
  ASSERT_EQ(renewed.status, 200) << renewed.raw.body;
  EXPECT_EQ(renewed.body["action"], "renew");
  EXPECT_NEAR(renewed.body["leaseUntil"].get<double>(), static_cast<double>(timeutil::nowUnix() + 60), 3);
  const std::string lapsedMsg = "Lease is expired, reassigned or receipt is invalid";
  // Holder and receipt must both match: the first row has the wrong receipt, the next two have the
  // right receipt from the wrong caller, and not even the owner may act on a consumer's lease.
  // These refusals share one message, while a missing receipt has its own.
  struct Refused {
    std::string name, id, action, key, receipt, message;
  } refused[] = {
      {"another consumer's receipt", "a", "renew", second, receiptB, lapsedMsg},
      {"another consumer with the receipt", "a", "ack", second, receiptA, lapsedMsg},
      {"the owner with the receipt", "a", "release", ownerKey, receiptA, lapsedMsg},
      {"no receipt", "a", "ack", q.consumer, "", "Lease receipt is required"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    expectQueueError(test::queueAction(*t, "jobs", r.id, r.action, r.key, r.receipt), 409, "QUEUE_CONFLICT", r.message);
  }

  // Acknowledging twice with the same receipt succeeds both times.
  for (int i = 0; i < 2; i++) {
    Answer acked = test::queueAction(*t, "jobs", "a", "ack", q.consumer, receiptA);
    ASSERT_EQ(acked.status, 200) << acked.raw.body;
    EXPECT_EQ(acked.body["action"], "ack");
  }
  // After the acknowledgement the receipt is good for repeating it and for nothing else, so a
  // finished file cannot be brought back under lease.
  expectQueueError(test::queueAction(*t, "jobs", "a", "renew", q.consumer, receiptA), 409, "QUEUE_CONFLICT", lapsedMsg);
  // An acknowledged file is finished for all consumers of a work queue, even when asked for by id.
  EXPECT_EQ(claim(*t, "jobs", second, {{"fileId", "a"}}).body["item"], nullptr);

  // Release gives the file back; the old receipt is dead for every action.
  ASSERT_EQ(test::queueAction(*t, "jobs", "b", "release", second, receiptB).status, 200);
  // A repeated release is refused too, unlike a repeated acknowledgement.
  for (const char* action : {"ack", "renew", "release"}) {
    expectQueueError(test::queueAction(*t, "jobs", "b", action, second, receiptB), 409, "QUEUE_CONFLICT", lapsedMsg);
  }
  // A lapsed lease: its receipt fails even before anyone claims again, and
  // a given file id is claimable by another with a new receipt.
  Answer again = claim(*t, "jobs", second, {{"fileId", "b"}});
  ASSERT_EQ(again.body["item"]["id"], "b");
  const std::string receiptB2 = again.body["item"]["receipt"];
  // Sets the end to the current second, the tightest case: a lease that ends now has already
  // lapsed, so its end must lie later than the present to be valid.
  ASSERT_TRUE(t->app().db()->exec("UPDATE queue_jobs SET lease_until = ? WHERE file_id = 'b'", timeutil::nowUnix()));
  expectQueueError(test::queueAction(*t, "jobs", "b", "ack", second, receiptB2), 409, "QUEUE_CONFLICT", lapsedMsg);
  // The row still names the second consumer as holder, but its time is over, so another may take
  // the file without any release.
  Answer retaken = claim(*t, "jobs", q.consumer, {{"fileId", "b"}});
  ASSERT_EQ(retaken.body["item"]["id"], "b");
  // Each claim makes a new receipt; otherwise the earlier holder could act on a lease that now
  // belongs to someone else.
  EXPECT_NE(retaken.body["item"]["receipt"], receiptB2);
  expectQueueError(test::queueAction(*t, "jobs", "b", "ack", second, receiptB2), 409, "QUEUE_CONFLICT", lapsedMsg);
  EXPECT_EQ(test::queueAction(*t, "jobs", "b", "ack", q.consumer, retaken.body["item"]["receipt"]).status, 200);

  // A new lease length applies to the next claim.
  ASSERT_EQ(call(*t, "PATCH", "/api/queues/jobs", json::Value{{"lease", "10m"}}, ownerKey).status, 200);
  // With "a" and "b" acknowledged this is the one file left to claim, so the next call needs no
  // id. It is also claimed after the lease length was changed.
  addQueuedFile(*t, q.id, "c", 5);
  // 10m is 600 seconds. The claim is made with the owner's API key, which can consume from its
  // queue like a credential.
  EXPECT_NEAR(claim(*t, "jobs", ownerKey).body["item"]["leaseUntil"].get<double>(),
              static_cast<double>(timeutil::nowUnix() + 600), 3);

  // Refusals of the claim and of actions before any change.
  expectQueueError(claim(*t, "shared", shared.consumer), 409, "QUEUE_CONFLICT", "claim only applies to work queues");
  expectQueueError(claim(*t, "jobs", q.producer), 403, "QUEUE_FORBIDDEN",
                   "Queue credential does not permit this operation");
  // The claim needs a body even when no file is named; null gives the general error.
  EXPECT_EQ(call(*t, "POST", "/api/queues/jobs/claim", nullptr, q.consumer).body["code"], "INVALID_REQUEST");
  // The receipt "r" is not empty, so the request is not refused for a missing receipt and the 404
  // comes from the file. An unfinished or expired file is reported just like one that does not
  // exist here.
  for (const char* id : {"missing", "elsewhere", "prep", "old"}) {
    for (const char* action : {"ack", "renew"}) {
      expectQueueError(test::queueAction(*t, "jobs", id, action, q.consumer, "r"), 404, "QUEUE_NOT_FOUND",
                       "Queue file not found or expired");
    }
  }
  // "c" exists and is leased, so the error is about the missing body and not about the file.
  EXPECT_EQ(call(*t, "POST", "/api/queues/jobs/files/c/ack", nullptr, q.consumer).body["code"], "INVALID_REQUEST");

  // Shared queues: ack only, per member, the first time stays.
  for (const char* action : {"renew", "release"}) {
    // A shared queue has no leases, so there is nothing to renew or give back, whatever receipt is
    // sent.
    expectQueueError(test::queueAction(*t, "shared", "s", action, shared.consumer, "r"), 409, "QUEUE_CONFLICT",
                     "Shared queues only support ack");
  }
  // With no lease there is no receipt either, and an empty one is accepted here, where a work
  // queue refuses it.
  Answer sAck = test::queueAction(*t, "shared", "s", "ack", shared.consumer, "");
  ASSERT_EQ(sAck.status, 200) << sAck.raw.body;
  EXPECT_EQ(sAck.body["status"], "acked");
  // Puts a recognisable old time into the stored acknowledgement. If the repeated one below
  // replaced it, the time read back would be the present one.
  ASSERT_TRUE(t->app().db()->exec("UPDATE queue_acks SET acked_at = '2001-01-01T00:00:00Z'"));
  EXPECT_EQ(test::queueAction(*t, "shared", "s", "ack", shared.consumer, "").status, 200);
  EXPECT_EQ(test::queryText(*t, "SELECT acked_at FROM queue_acks WHERE file_id = ?", "s"), "2001-01-01T00:00:00Z");
  EXPECT_EQ(test::queueAction(*t, "shared", "s", "ack", ownerKey, "").status, 200);
  // One row for the consumer and one for the owner; the consumer's second acknowledgement added
  // none.
  EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM queue_acks WHERE file_id = ?", "s"), 2);
}

// Claims come in file age order whether the oldest claimable job is ready
// or a lapsed lease, past any number of acknowledged files; the order
// follows a file whose creation time changes, and a database whose jobs
// carry no age yet (written before they did) gets it at the next start.
TEST(QueueClaims, OldestFirstAcrossReadyAndLapsedJobs) {
  auto t = test::newTransferApp();
  // Created with the default lease, long enough that none of the claims made below lapses during
  // the test.
  const QueueKeys q = test::createQueue(*t, ownerKey, {{"name", "jobs"}, {"mode", "work"}});
  // All 40 have creation second 1 and are older than "a" to "d", so a claim has to pass over them
  // to reach its first file.
  for (int i = 0; i < 40; i++) addQueuedFile(*t, q.id, "acked" + std::to_string(i), 1);
  ASSERT_TRUE(t->app().db()->exec("UPDATE queue_jobs SET state = 'acked' WHERE file_id LIKE 'acked%'"));
  // Added out of order on purpose: picking by insertion would give "c" before "a".
  addQueuedFile(*t, q.id, "c", 30);
  addQueuedFile(*t, q.id, "a", 10);
  addQueuedFile(*t, q.id, "b", 20);
  addQueuedFile(*t, q.id, "d", 40);
  // b holds a lapsed lease, d a current one.
  ASSERT_TRUE(t->app().db()->exec(
      "UPDATE queue_jobs SET state = 'leased', lease_owner = 'x', lease_until = ? WHERE file_id = 'b'",
      timeutil::nowUnix() - 5));
  // Unlike "b" this lease still has 10 minutes to run, so "d" must not be handed out in the first
  // round.
  ASSERT_TRUE(t->app().db()->exec(
      "UPDATE queue_jobs SET state = 'leased', lease_owner = 'x', lease_until = ? WHERE file_id = 'd'",
      timeutil::nowUnix() + 600));
  // e is the newest until its creation time moves before everything.
  addQueuedFile(*t, q.id, "e", 50);
  // Changes the files row and nothing in queue_jobs. The claim order has to follow anyway, so the
  // age kept with the job must be updated along with it.
  ASSERT_TRUE(t->app().db()->exec("UPDATE files SET created_at = '2025-12-31T00:00:00Z' WHERE id = 'e'"));

  std::vector<std::string> order;
  // Four claims for the four claimable files; the fifth claim after the comparison has to come
  // back empty.
  for (int i = 0; i < 4; i++) order.push_back(claim(*t, "jobs", q.consumer).body["item"]["id"]);
  // "e" is first through its new time, and "b" with its lapsed lease stands between the ready
  // files "a" and "c" by age, not before or after all ready ones.
  EXPECT_EQ(order, (std::vector<std::string>{"e", "a", "b", "c"}));
  EXPECT_EQ(claim(*t, "jobs", q.consumer).body["item"], nullptr);

  // Jobs without an age, as an older database holds them.
  ASSERT_TRUE(t->app().db()->exec("UPDATE queue_jobs SET state = 'ready', lease_until = NULL"));
  // The statement before made every job of the queue ready, the 40 acknowledged ones included;
  // this puts those back. In the other order they would be claimable and come ahead of "a".
  ASSERT_TRUE(t->app().db()->exec("UPDATE queue_jobs SET state = 'acked' WHERE file_id LIKE 'acked%'"));
  ASSERT_TRUE(t->app().db()->exec("UPDATE queue_jobs SET file_created_at = NULL"));
  // Runs the schema step again on the open database, as a start of the server would on an older
  // one.
  ASSERT_TRUE(migrateStorageSchema(*t->app().db()));
  // Every job must have its age filled in, the acknowledged ones as well, not just those that can
  // be claimed.
  EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM queue_jobs WHERE queue_id = ? AND file_created_at IS NULL", q.id), 0);
  order.clear();
  // Five claims this time, because the reset also ended the lease on "d".
  for (int i = 0; i < 5; i++) order.push_back(claim(*t, "jobs", q.consumer).body["item"]["id"]);
  // The ages come back from the files rows, so "e" is still first by its changed creation time.
  EXPECT_EQ(order, (std::vector<std::string>{"e", "a", "b", "c", "d"}));
}

TEST(QueueFiles, OwnerRemovesAFile) {
  auto t = test::newTransferApp();
  const QueueKeys q = test::createQueue(*t, ownerKey, {{"name", "jobs"}, {"mode", "work"}});
  const QueueKeys other = test::createQueue(*t, ownerKey, {{"name", "other"}});
  // One file for each situation the owner may meet: an upload under way, a file already expired
  // and a finished one. Removal has to accept all three.
  addQueuedFile(*t, q.id, "open", 1, "preparing");
  addQueuedFile(*t, q.id, "old", 2, "done", true);
  addQueuedFile(*t, q.id, "live", 3);
  addQueuedFile(*t, other.id, "elsewhere", 1);
  for (const char* id : {"open", "old", "live"}) {
    Answer a = call(*t, "DELETE", "/api/queues/jobs/files/" + std::string(id), nullptr, ownerKey);
    ASSERT_EQ(a.status, 200) << a.raw.body;
    EXPECT_EQ(a.body["cleanup"], "scheduled");
    // The row stays in the database and is marked by its expiry; "scheduled" in the answer means
    // that the cleanup itself comes later.
    auto f = getFile(http::BackgroundContext::instance(), *t->app().db(), id);
    ASSERT_TRUE(f);
    EXPECT_TRUE(expired(f->ExpiresAt)) << id;
  }
  // Neither a claim nor the listing may offer a removed file, even while its row still exists.
  EXPECT_EQ(claim(*t, "jobs", q.consumer).body["item"], nullptr);
  EXPECT_EQ(call(*t, "GET", "/api/queues/jobs/files", nullptr, ownerKey).body["files"], json::Value::array());
  // A file in another queue of the same owner counts as not found, so the queue in the path must
  // be the one that holds the file.
  for (const char* id : {"elsewhere", "missing"}) {
    expectQueueError(call(*t, "DELETE", "/api/queues/jobs/files/" + std::string(id), nullptr, ownerKey), 404,
                     "QUEUE_NOT_FOUND", "Queue file not found");
  }
  // "live" has already been removed, yet the answer is 403 and not 404: the role is checked before
  // the file is looked at.
  expectQueueError(call(*t, "DELETE", "/api/queues/jobs/files/live", nullptr, q.consumer), 403, "QUEUE_FORBIDDEN",
                   "Queue credential does not permit this operation");
}

// Concurrent prepares race for the last bytes of a queue: the reserved
// total never passes its capacity, and the refused ones get the queue's
// 429 and leave nothing behind.
TEST(QueueCapacity, ConcurrentPreparesNeverOverbook) {
  auto t = test::newTransferApp();
  // 1000 bytes hold exactly ten of the 100-byte files prepared below.
  const QueueKeys q = test::createQueue(*t, ownerKey, {{"name", "jobs"}, {"mode", "work"}, {"maxBytes", 1000}});
  // The first round fills the queue. The other two start with it full and show that pressure from
  // many threads lets nothing more in.
  for (int round = 0; round < 3; round++) {
    // Atomic because all 24 threads count into them; created anew in each round, so the expected
    // totals are per round.
    std::atomic<int> granted{0}, full{0}, other{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 24; i++) {
      // i is captured by value, since the loop changes it while earlier threads run. Everything
      // else is captured by reference, which holds because all threads are joined before these
      // variables go out of scope.
      threads.emplace_back([&, i] {
        Answer a = test::prepare(*t, {{"filename", "f" + std::to_string(i)}, {"size", 100}, {"queue", "jobs"}},
                                 q.producer.c_str());
        if (a.status == 200) {
          granted++;
        } else if (a.status == 429 && a.body["code"] == "QUEUE_QUOTA_EXCEEDED") {
          full++;
        } else {
          // Takes every other answer, such as a server error under load or a 429 with a different
          // code, so such a result cannot pass as a proper refusal.
          other++;
        }
      });
    }
    // The counters are final, and the database is quiet, once every thread has ended.
    for (auto& th : threads) th.join();
    // 1000 / 100 gives 10 grants in the first round. Nothing is uploaded or cancelled, so the
    // reservations stay and later rounds grant none.
    EXPECT_EQ(granted.load(), round == 0 ? 10 : 0);
    // The remainder of the 24 requests: 24 - 10 = 14 at first, then all 24.
    EXPECT_EQ(full.load(), round == 0 ? 14 : 24);
    EXPECT_EQ(other.load(), 0);
    // COALESCE turns the NULL that SUM gives for no rows into 0. The total is the same after each
    // round: full, and not a byte over.
    EXPECT_EQ(count(*t, "SELECT COALESCE(SUM(size), 0) FROM queue_reservations WHERE queue_id = ?", q.id), 1000);
    // The refused requests must not leave file rows or job rows, so both tables stay at the ten
    // granted ones.
    EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM files WHERE queue_id = ?", q.id), 10);
    EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM queue_jobs WHERE queue_id = ?", q.id), 10);
  }
  // Acknowledging frees nothing; a cancelled upload gives its room back.
  auto row = t->app().db()->queryRow("SELECT id FROM files WHERE queue_id = ? LIMIT 1", q.id);
  // Two checks in one: that the query itself succeeded, and that it found a row.
  ASSERT_TRUE(row && *row);
  const std::string id = (*row)->text(0);
  // The file's id also names its upload session, and the producer's own credential may cancel it.
  Answer cancelled = test::call(*t, "DELETE", "/api/upload/session/" + id, nullptr, q.producer);
  ASSERT_EQ(cancelled.status, 204) << cancelled.raw.body;
  // One reservation of 100 bytes is gone from the 1000. The room comes back with the cancellation
  // itself, with no cleanup run in between.
  EXPECT_EQ(count(*t, "SELECT COALESCE(SUM(size), 0) FROM queue_reservations WHERE queue_id = ?", q.id), 900);
  // Fits exactly into the 100 bytes given back and fills the queue to 1000 again.
  EXPECT_EQ(test::prepare(*t, {{"filename", "last"}, {"size", 100}, {"queue", "jobs"}}, q.producer.c_str()).status,
            200);
  // A single byte is too much now, which shows that the limit is compared exactly and without
  // slack.
  Answer over = test::prepare(*t, {{"filename", "over"}, {"size", 1}, {"queue", "jobs"}}, q.producer.c_str());
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(over.body["message"], "Queue storage capacity reached or queue closed");
}

}  // namespace
}  // namespace lumbra
