/*
 * Sends DELETE requests for upload sessions to a running test app and checks the answer, the files
 * row and what is left on disk and in the related tables. Each test gets its app from newApp,
 * which seeds the API keys, then usually writes its session rows straight into the database, so
 * that a case can pick owner, token, status, deadline or queue. One test goes through the prepare
 * and append routes instead, to have a real partial upload to release. Secrets are stored as
 * hashes and sent in plain, so a row must hold the hash of what the request will carry.
 */
#include "server/upload/cancel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "lib/core/timeutil.h"
#include "server/base/helpers.h"
#include "server/storage/storage.h"
#include "server/upload/upload_domain.h"
#include "tests/support/app_fixture.h"
#include "tests/support/support.h"
#include "tests/support/upload_session.h"

namespace lumbra {
namespace {

using test::TestApp;

// A session row as prepare leaves it, with the columns a case varies.
struct Session {
  std::string id;
  std::optional<std::string> apiKeyID;
  std::optional<std::string> token;  // stored as its hash
  std::string status = "preparing";
  std::optional<std::string> queueID;
  std::optional<std::string> producer;
  // A name with no store behind it lets the row be cancelled but makes the release fail.
  std::string profile = "local";
  // A negative value puts the expiry in the past: minus one hour gives a session that ran out an
  // hour ago.
  std::chrono::seconds deadline = std::chrono::hours(1);  // from now
};

// Returns void because ASSERT_TRUE needs that. A failure here leaves only this helper, and the
// calling test runs on with the row missing.
void insertSession(test::RunningApp& app, const Session& s) {
  // Stays empty for a session without a token, which is not the same as storing the hash of an
  // empty string.
  std::optional<std::string> tokenHash;
  if (s.token) tokenHash = hashString(*s.token);
  // Ten arguments fill the ten question marks in order, skipping the literals between them. A new
  // column has to be placed in the column list, the values and the arguments alike.
  auto res = app.db()->exec(
      "INSERT INTO files (id, name, content_type, size, expected_size, status, storage_path, storage_profile, "
      "api_key_id, created_at, upload_mode, upload_expires_at, upload_token_hash, queue_id, queue_producer_id) "
      "VALUES (?, 'c.bin', 'application/octet-stream', 0, 10, ?, ?, ?, ?, ?, 'sequential', ?, ?, ?, ?)",
      s.id, s.status, "objects/" + s.id, s.profile, s.apiKeyID, isoNow(),
      timeutil::formatRFC3339(timeutil::now() + s.deadline), tokenHash, s.queueID, s.producer);
  ASSERT_TRUE(res) << res.error().message();
}

void seedKeys(test::RunningApp& app) {
  // key3 has a known secret but is disabled, so its refusal comes from the status and not from an
  // unknown hash.
  for (auto [id, secret, status] : {std::tuple{"key1", "secret-key-1", "active"},
                                    std::tuple{"key2", "secret-key-2", "active"},
                                    std::tuple{"key3", "secret-key-3", "disabled"}}) {
    ASSERT_TRUE(app.db()->exec(
        "INSERT INTO api_keys (id, name, key_prefix, key_hash, status, created_at) VALUES (?, ?, 'se', ?, ?, ?)", id,
        id, hashString(secret), status, isoNow()));
  }
}

// An empty token or key leaves its header out altogether. The key may be an API key or a queue
// key, as both travel in X-API-Key.
test::HttpResponse cancel(TestApp& t, const std::string& id, const std::string& token = "",
                          const std::string& key = "") {
  test::HttpRequest req;
  req.method = "DELETE";
  req.url = t.url("/api/upload/session/" + id);
  if (!token.empty()) req.headers.push_back({"Upload-Token", token});
  if (!key.empty()) req.headers.push_back({"X-API-Key", key});
  return test::http(req);
}

// A failed query and a missing row both give an empty string, which matches no status the tests
// expect.
std::string statusOf(TestApp& t, const std::string& id) {
  auto r = t.app().db()->queryRow("SELECT status FROM files WHERE id = ?", id);
  return r && *r ? (*r)->text(0) : "";
}

// Gives -1 when the query fails, so a broken statement cannot pass for an expected count of 0.
int64_t count(TestApp& t, const std::string& sql, const std::string& id) {
  auto r = t.app().db()->queryRow(sql, id);
  return r && *r ? (*r)->int64(0) : -1;
}

// Parsing runs with exceptions off, so an empty or non-JSON body yields an empty string instead of
// ending the test.
std::string errorOf(const test::HttpResponse& r) {
  auto b = json::Value::parse(r.body, nullptr, false);
  return b.is_object() ? b.value("error", "") : "";
}

std::unique_ptr<TestApp> newApp() {
  auto t = std::make_unique<TestApp>(std::map<std::string, std::string>{}, test::addUploadSessionRoutes);
  seedKeys(t->app());
  return t;
}

TEST(Cancel, WhoMayCancel) {
  auto t = newApp();
  const std::string forbidden = "Upload-Token or the owning API key is required to cancel";
  struct Case {
    std::string name;
    std::optional<std::string> owner, storedToken;
    std::string token, key;
    long status;
  };
  // Either credential is enough by itself, and a wrong token does not spoil the owner's key:
  // "nope" with secret-key-1 still gives 204. A key counts only if it is active and owns the row,
  // so an anonymous upload can be cancelled by its token alone.
  const std::vector<Case> cases = {
      {"token cancels an anonymous upload", std::nullopt, "tok-a", "tok-a", "", 204},
      {"wrong token without a key", std::nullopt, "tok-a", "tok-b", "", 403},
      {"token that differs in its last character", std::nullopt, "tok-a", "tok-A", "", 403},
      {"a key on a file uploaded without one", std::nullopt, "tok-a", "", "secret-key-1", 403},
      {"a token where none was stored", std::nullopt, std::nullopt, "tok-a", "", 403},
      {"wrong token with the owner's key", "key1", "tok", "nope", "secret-key-1", 204},
      {"the owner's key alone", "key1", "tok", "", "secret-key-1", 204},
      {"the token alone on a keyed upload", "key1", "tok", "tok", "", 204},
      {"another active key", "key1", "tok", "", "secret-key-2", 403},
      {"the owner's key, disabled", "key3", "tok", "", "secret-key-3", 403},
      {"a key nobody has", "key1", "tok", "", "no-such-key", 403},
      {"nothing at all", "key1", "tok", "", "", 403},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh row for each case, since a successful cancel changes the status for good.
    const std::string id = "who" + std::to_string(n++);
    insertSession(t->app(), Session{.id = id, .apiKeyID = c.owner, .token = c.storedToken});
    auto resp = cancel(*t, id, c.token, c.key);
    EXPECT_EQ(resp.status, c.status) << resp.body;
    if (c.status == 204) {
      EXPECT_EQ(resp.body, "");
      EXPECT_EQ(resp.header("Cache-Control"), "no-store");
      EXPECT_EQ(statusOf(*t, id), "cancelled");
    } else {
      // The refusals share one text, whichever credential was missing or wrong.
      EXPECT_EQ(errorOf(resp), forbidden);
      EXPECT_EQ(statusOf(*t, id), "preparing");
    }
    // The session's upload headers are no part of these answers.
    EXPECT_EQ(resp.header("Upload-Offset"), "");
  }
}

TEST(Cancel, StatesOfTheRow) {
  auto t = newApp();
  struct Case {
    std::string name, status;
    std::chrono::seconds deadline;
    long answer;
    std::string after, error;
  };
  const std::vector<Case> cases = {
      {"published file", "done", std::chrono::hours(1), 409, "done",
       "Completed files cannot be cancelled; use the file management API"},
      {"already cancelled", "cancelled", std::chrono::hours(1), 204, "cancelled", ""},
      {"expired tombstone", "expired", -std::chrono::hours(1), 204, "cancelled", ""},
      {"open session past its deadline", "preparing", -std::chrono::hours(1), 204, "cancelled", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ids follow the table order, and the repeat after the loop relies on it: "state1" is the row
    // that was already cancelled. A case added at the front would make "state1" the published
    // file, which answers 409.
    const std::string id = "state" + std::to_string(n++);
    // The token is right in each case, so only the state decides. Designated initializers must
    // keep the order in which Session declares its fields.
    insertSession(t->app(), Session{.id = id, .token = "tok", .status = c.status, .deadline = c.deadline});
    auto resp = cancel(*t, id, "tok");
    EXPECT_EQ(resp.status, c.answer) << resp.body;
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(resp), c.error);
    }
    EXPECT_EQ(statusOf(*t, id), c.after);
  }
  // Twice is harmless.
  EXPECT_EQ(cancel(*t, "state1", "tok").status, 204);
  // Without a row there is no stored token to compare, so the answer is 404 and not 403.
  auto unknown = cancel(*t, "nosuchfile", "tok");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(errorOf(unknown), "Upload task not found");
}

TEST(Cancel, ReleasesEverythingTheUploadHolds) {
  auto t = newApp();
  test::RunningApp& app = t->app();
  const std::string id = test::prepareSession(
      *t, R"({"filename":"s.bin","size":10,"mode":"sequential"})")["id"];
  // Five of the ten bytes leave the session open with a partial staging file.
  ASSERT_EQ(test::patchAppend(*t, id, 0, "01234").status, 204);
  const std::string staging = app.uploads().streamPath(id);
  ASSERT_TRUE(std::filesystem::exists(staging));

  // Everything else an upload can hold: an open provider upload with a
  // part, a stored object, part rows and a saved digest state.
  auto store = app.stores()->Select("");
  ASSERT_TRUE(store);
  const http::Context& ctx = http::BackgroundContext::instance();
  auto provider = (*store)->CreateMultipart(ctx, "objects/" + id, "");
  ASSERT_TRUE(provider);
  // The lengths passed with the readers must match their text: 10 for "part bytes" and 6 for
  // "object".
  StringReader part("part bytes");
  ASSERT_TRUE((*store)->PutPart(ctx, "objects/" + id, *provider, 1, part, 10));
  StringReader object("object");
  ASSERT_TRUE((*store)->Put(ctx, "objects/" + id, object, 6, ""));
  // Ties the provider upload to the row and swaps in the hash of a token the test knows and can
  // present.
  ASSERT_TRUE(app.db()->exec("UPDATE files SET provider_upload_id = ?, upload_token_hash = ? WHERE id = ?", *provider,
                           hashString("the-token"), id));
  // Two parts of 5 bytes make up the declared size of 10. Nothing is stored at their paths, so the
  // cancel also has to cope with part rows whose objects are absent.
  for (int p = 1; p <= 2; p++) {
    ASSERT_TRUE(app.db()->exec(
        "INSERT INTO upload_parts (file_id, part_number, expected_size, storage_path) VALUES (?, ?, 5, ?)", id,
        int64_t{p}, "objects/" + id + "/parts/0000" + std::to_string(p)));
  }
  ASSERT_TRUE(app.db()->exec(
      "INSERT INTO multipart_verification (file_id, etag, hash_state) VALUES (?, 'e', x'00')", id));
  // Its presence is checked before the cancel, or its absence afterwards would prove nothing.
  const std::string multipartDir = t->dataDir() + "/tmp/multipart/" + *provider;
  ASSERT_TRUE(std::filesystem::exists(multipartDir));

  auto resp = cancel(*t, id, "the-token");
  ASSERT_EQ(resp.status, 204) << resp.body;
  EXPECT_EQ(statusOf(*t, id), "cancelled");
  EXPECT_FALSE(std::filesystem::exists(staging));
  EXPECT_FALSE(std::filesystem::exists(multipartDir));
  EXPECT_FALSE(std::filesystem::exists(t->dataDir() + "/objects/" + id));
  EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM upload_parts WHERE file_id = ?", id), 0);
  EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM multipart_verification WHERE file_id = ?", id), 0);
  // The files row itself stays, with the provider id cleared.
  EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM files WHERE id = ? AND provider_upload_id IS NULL", id), 1);

  // A cancelled session is gone for every upload route, also for the
  // holder of its token.
  auto append = test::patchAppend(*t, id, 5, "56789", {{"Upload-Token", "the-token"}});
  EXPECT_EQ(append.status, 410);
  EXPECT_EQ(json::Value::parse(append.body)["status"], "cancelled");
  EXPECT_EQ(test::headSession(*t, id).status, 410);
}

TEST(Cancel, FailedReleaseIsFinishedByRepeating) {
  auto t = newApp();
  test::RunningApp& app = t->app();
  // The unknown profile makes the release fail after the status has changed: the row reads
  // cancelled while the answer is 503 and the staging file remains.
  insertSession(app, Session{.id = "relfail", .token = "tok", .profile = "vanished"});
  const std::string staging = app.uploads().streamPath("relfail");
  // No append has run for this session, so the test makes the directory and the partial file
  // itself.
  std::filesystem::create_directories(std::filesystem::path(staging).parent_path());
  test::writeFile(staging, "01234");

  auto first = cancel(*t, "relfail", "tok");
  EXPECT_EQ(first.status, 503);
  EXPECT_EQ(errorOf(first), "Upload cancelled; resource cleanup must be retried");
  EXPECT_EQ(statusOf(*t, "relfail"), "cancelled");
  EXPECT_TRUE(std::filesystem::exists(staging));

  // With a usable profile, repeating the request on the already cancelled row finishes the cleanup
  // and answers 204.
  ASSERT_TRUE(app.db()->exec("UPDATE files SET storage_profile = 'local' WHERE id = 'relfail'"));
  EXPECT_EQ(cancel(*t, "relfail", "tok").status, 204);
  EXPECT_FALSE(std::filesystem::exists(staging));
}

TEST(Cancel, QueuedFilesPassTheGuardThenNeedNothingElse) {
  auto t = newApp();
  test::RunningApp& app = t->app();
  const std::string now = isoNow();
  ASSERT_TRUE(app.db()->exec(
      "INSERT INTO api_keys (id, name, key_prefix, key_hash, created_at) VALUES ('owner', 'o', 'lm', ?, ?)",
      hashString("lmf_owner"), now));
  ASSERT_TRUE(app.db()->exec(
      "INSERT INTO queues (id, name, owner_id, mode, retention, lease_seconds, max_bytes, created_at) "
      "VALUES ('q_1', 'inbox', 'owner', 'work', 3600, 60, 1000, ?)",
      now));
  // Both producers belong to the same queue, which shows that the role is not enough: the key must
  // be the one recorded on the file.
  for (auto [id, role, secret] : {std::tuple{"k_p", "producer", "qk_producer"},
                                  std::tuple{"k_p2", "producer", "qk_producer2"},
                                  std::tuple{"k_c", "consumer", "qk_consumer"}}) {
    ASSERT_TRUE(app.db()->exec(
        "INSERT INTO queue_keys (id, queue_id, name, role, key_hash, key_prefix, status, created_at) "
        "VALUES (?, 'q_1', ?, ?, ?, 'qk', 'active', ?)",
        id, id, role, hashString(secret), now));
  }
  struct Case {
    std::string name, key;
    long status;
  };
  const std::vector<Case> cases = {
      {"no credential", "", 401},
      {"a consumer", "qk_consumer", 403},
      {"another producer", "qk_producer2", 403},
      {"the producer that made it", "qk_producer", 204},
      {"the queue's owner", "lmf_owner", 204},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "queued" + std::to_string(n++);
    // No token is stored, so only the key can decide. A request without one gets 401 here, not the
    // 403 of files outside a queue.
    insertSession(app, Session{.id = id, .queueID = "q_1", .producer = "k_p"});
    // Reserves the 10 bytes the session expects. A cancel must give them back, and a refusal must
    // leave the reservation in place.
    ASSERT_TRUE(app.db()->exec(
        "INSERT INTO queue_reservations (file_id, queue_id, size, created_at) VALUES (?, 'q_1', 10, 0)", id));
    auto resp = cancel(*t, id, "", c.key);
    EXPECT_EQ(resp.status, c.status) << resp.body;
    const bool cancelled = c.status == 204;
    EXPECT_EQ(statusOf(*t, id), cancelled ? "cancelled" : "preparing");
    EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM queue_reservations WHERE file_id = ?", id), cancelled ? 0 : 1);
  }
}

}  // namespace
}  // namespace lumbra
