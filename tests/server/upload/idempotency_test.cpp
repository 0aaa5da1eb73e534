/*
 * Tests retries of upload prepare requests through the Idempotency-Key header, first as pure
 * functions (key check, scope text, fingerprint, URL rebasing) and then over HTTP against a
 * running TestApp. Most server tests follow one path: newApp seeds two API keys, prepare posts a
 * body, and count or a direct query inspects the files and upload_idempotency tables behind the
 * answer. expectedTask recomputes the stored hashes and the upload token independently, so a
 * change to the derivation shows up here. Several tests edit the database directly between two
 * prepares to put the task into a state the second must cope with.
 */
#include "server/upload/idempotency.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/timeutil.h"
#include "lib/crypto/crypto.h"
#include "server/base/helpers.h"
#include "server/sharing/sharing.h"
#include "server/upload/upload_domain.h"
#include "server/upload/upload_lock.h"
#include "server/upload/uploads.h"
#include "tests/support/app_fixture.h"
#include "tests/support/support.h"

namespace lumbra {
namespace {

// HMAC key for the values expectedTask derives. It has to equal the admin token the fixture's app
// runs with, otherwise the token and request hash comparisons fail.
const std::string adminToken = "test-admin-token-0123456789abcdef";
const std::string keyOne = "secret-key-1";
const std::string keyTwo = "secret-key-2";
// Default task key of Call. Its 19 characters lie within the accepted 16 to 128, and sharing it
// between callers is what lets the scope test show that equal keys do not collide.
const std::string taskKey = "task-key-0123456789";

// Builds a checksum in the form the requests send: the word sha256, one space, then the digest in
// standard base64. The prefix is 7 characters long, which the conflict test relies on when it cuts
// the digest out.
std::string sha256Text(std::string_view data) {
  return "sha256 " + crypto::base64Std(crypto::bytesView(crypto::sha256(data)));
}

void seedKeys(test::TestApp& t) {
  for (auto [id, secret] : {std::pair{"key1", keyOne}, std::pair{"key2", keyTwo}}) {
    // OR IGNORE matters when an app is opened on a data directory that an earlier app already
    // seeded, as the restart test does: the rows exist and seeding must not fail. Only the hash of
    // each secret is stored, so requests send the plain secret and the row is found by hash.
    auto res = t.app().db()->exec(
        "INSERT OR IGNORE INTO api_keys (id, name, key_prefix, key_hash, created_at) VALUES (?, 'k', 'se', ?, ?)", id,
        hashString(secret), isoNow());
    // A failed ASSERT returns from seedKeys only. newApp still hands out the app, and the test
    // goes on with the failure recorded.
    ASSERT_TRUE(res) << res.error().message();
  }
}

std::unique_ptr<test::TestApp> newApp(std::map<std::string, std::string> env = {}, std::string dataDir = {}) {
  auto t = std::make_unique<test::TestApp>(std::move(env), nullptr, std::move(dataDir));
  seedKeys(*t);
  return t;
}

// One HTTP answer in the forms the tests need: the parsed body for members, the raw text for
// failure messages and byte-for-byte comparison, and the Retry-After header, which must agree with
// the body on 503.
struct Answer {
  long status = 0;
  json::Value body;
  std::string raw;
  std::string retryAfter;
};

// Filled positionally as body, API key, task key, host. Leaving out the third value means taskKey,
// not a request without a key; that needs an explicit nullopt.
struct Call {
  std::string body;
  std::string apiKey;               // "" = anonymous
  std::optional<std::string> key = taskKey;  // Idempotency-Key; nullopt = none
  std::string host;                 // Host header override
};

Answer prepare(test::TestApp& t, const Call& c) {
  test::HttpRequest req;
  req.method = "POST";
  req.url = t.url("/api/upload/prepare");
  req.headers = {{"Content-Type", "application/json"}};
  if (!c.apiKey.empty()) req.headers.push_back({"X-API-Key", c.apiKey});
  // An engaged but empty string still adds the header with an empty value, so a missing key and an
  // empty key are two separate inputs.
  if (c.key) req.headers.push_back({"Idempotency-Key", *c.key});
  if (!c.host.empty()) req.headers.push_back({"Host", c.host});
  req.body = c.body;
  req.sendBody = true;
  auto resp = test::http(req);
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function returning
  // void. A transport error is recorded and the caller then fails on its status check.
  EXPECT_EQ(resp.error, "");
  // The last parse argument turns exceptions off: a body that is not JSON gives a discarded value,
  // so the caller can still report the status and the raw text.
  return {resp.status, json::Value::parse(resp.body, nullptr, false), resp.body, resp.header("Retry-After")};
}

// Runs a query whose first column is a number. On an error or a missing row it records a failure
// and returns -1, which no COUNT can produce, so the caller's comparison fails as well.
int64_t count(test::TestApp& t, const std::string& sql) {
  auto row = t.app().db()->queryRow(sql);
  EXPECT_TRUE(row && *row) << (row ? "no row" : row.error().message());
  return row && *row ? (*row)->int64(0) : -1;
}

// The task's state as the server derives it, for checking what it stored.
prepareIdempotency expectedTask(const std::string& scopeText, const std::string& key, const std::string& fingerprint,
                                const std::string& token = adminToken) {
  // Scope and key are plain hashes, while the request hash and token are HMACs under the admin
  // token. The token depends on scope and key but not on the fingerprint; the request hash depends
  // on the fingerprint alone. Two different bodies under one key therefore find the same row and
  // differ in the request hash, which is how a conflict is told from a new task.
  prepareIdempotency s;
  s.scope = hashString(scopeText);
  s.keyHash = hashString(key);
  s.requestHash = crypto::hmacSha256Hex(token, std::string(idempotencyRequestLabel) + "\n" + fingerprint);
  s.token = crypto::hmacSha256Hex(token, std::string(idempotencyTokenLabel) + "\n" + s.scope + "\n" + s.keyHash);
  return s;
}

// Every member but the ones a replay is allowed to change.
json::Value stable(json::Value v) {
  // The value was passed by copy, so the caller's answer keeps these members for its own checks.
  // The upload token stays in, so comparing two stable values also compares the tokens.
  v.erase("expiresIn");
  v.erase("idempotentReplay");
  return v;
}

TEST(IdempotencyKey, Validity) {
  struct Case {
    std::string key;
    bool valid;
  };
  // Lengths count bytes and both ends are inclusive: 15 and 129 fail, 16 and 128 pass. The entries
  // with a blank, a tab or a DEL are long enough and fail on that character alone. The accented
  // entry is 14 ASCII bytes plus a two-byte UTF-8 letter, 16 in all, so it too is refused for its
  // content. The run of ! and ~ covers the first and last printable characters after the space.
  const Case cases[] = {
      {std::string(15, 'a'), false},
      {std::string(16, 'a'), true},
      {std::string(128, 'z'), true},
      {std::string(129, 'z'), false},
      {"0123456789 abcdef", false},
      {"0123456789\tabcdef", false},
      {"0123456789abcdef\x7f", false},
      {"0123456789abcdé", false},
      {"!~!~!~!~!~!~!~!~", true},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validIdempotencyKey(c.key), c.valid) << c.key;
}

TEST(IdempotencyScope, Text) {
  // An anonymous caller has the empty scope, so all anonymous callers share one key space. An API
  // key alone gives its id; queue access adds the queue and the member on separate lines, which
  // keeps credentials of the same queue apart.
  EXPECT_EQ(idempotencyScopeText("", nullptr), "");
  EXPECT_EQ(idempotencyScopeText("key1", nullptr), "key1");
  queueAccess a;
  a.Q.ID = "q1";
  a.Member = "cred7";
  EXPECT_EQ(idempotencyScopeText("key1", &a), "key1\nq1\ncred7");
}

TEST(IdempotencyFingerprint, ExactBytes) {
  prepareRequest p;
  p.Filename = "  a<b>&c.txt ";
  p.Size = 5;
  EXPECT_EQ(idempotencyFingerprint(p),
            R"({"SourceChecksum":"","Filename":"  a\u003cb\u003e\u0026c.txt ","Size":5,"ContentType":"",)"
            R"("MaxDownloads":null,"ExpiresAt":"","BurnAfterRead":false,"PreferredPartSize":0,"Storage":"",)"
            R"("Mode":"","DeferLength":false,"Password":"","Queue":"","Live":false,"LiveChecksum":"",)"
            R"("LiveChecksumDeferred":false,"ClientEncryption":""})");
  // The initialiser is positional and so follows the field order of prepareRequest; reordering
  // fields there breaks this line. The size is 2^40, beyond 32 bits, and the expiry keeps its
  // +08:00 offset as sent instead of being converted to UTC.
  p = prepareRequest{"sha256 x", "f", 1099511627776, "text/plain", 3, "2030-01-01T00:00:00+08:00", true,
                     67108864, "local", "multipart", false, "pw\"", "q", true, "sha256 y", false, "password-v1"};
  EXPECT_EQ(idempotencyFingerprint(p),
            R"({"SourceChecksum":"sha256 x","Filename":"f","Size":1099511627776,"ContentType":"text/plain",)"
            R"("MaxDownloads":3,"ExpiresAt":"2030-01-01T00:00:00+08:00","BurnAfterRead":true,)"
            R"("PreferredPartSize":67108864,"Storage":"local","Mode":"multipart","DeferLength":false,)"
            R"("Password":"pw\"","Queue":"q","Live":true,"LiveChecksum":"sha256 y","LiveChecksumDeferred":false,)"
            R"("ClientEncryption":"password-v1"})");
}

TEST(IdempotencyRebase, URLMembers) {
  // Covers what may and may not change: known URL members lose their whole origin, including the
  // port 8080, and keep path and query. A number under a URL name is left alone, as is a URL under
  // a name that is not a known one, while the entries of parts are rewritten too.
  json::Value a = {{"url", "http://old.test/i/abc"},
                   {"playUrl", "http://old.test/i/abc?play=1"},
                   {"uploadUrl", "http://old.test:8080/api/upload/data/abc"},
                   {"liveUrl", 5},
                   {"other", "http://old.test/keep"},
                   {"parts", json::Value::array({{{"partNumber", 1}, {"uploadUrl", "http://old.test/p/1"}}})}};
  rebaseAnswerURLs(a, "https://new.test");
  EXPECT_EQ(a["url"], "https://new.test/i/abc");
  EXPECT_EQ(a["playUrl"], "https://new.test/i/abc?play=1");
  EXPECT_EQ(a["uploadUrl"], "https://new.test/api/upload/data/abc");
  EXPECT_EQ(a["liveUrl"], 5);
  EXPECT_EQ(a["other"], "http://old.test/keep");
  EXPECT_EQ(a["parts"][0]["uploadUrl"], "https://new.test/p/1");
}

TEST(Idempotency, RetryReplaysTheSessionInEveryMode) {
  auto t = newApp();
  struct Case {
    std::string name;
    std::string body;
    std::string apiKey;
  };
  // One body for each kind of session. The first is anonymous and has a name with blanks and angle
  // brackets, so the fingerprint escaping is exercised through a real request as well.
  const std::vector<Case> cases = {
      {"single", R"({"filename":"  a<b>.txt ","size":5})", ""},
      {"multipart", R"({"filename":"big.bin","size":26214401,"preferredPartSize":0})", keyOne},
      {"sequential", R"({"filename":"s.bin","size":0,"mode":"sequential","deferLength":true})", keyOne},
      {"live", R"({"filename":"l.bin","size":100,"live":true,"liveChecksumDeferred":true})", keyOne},
  };
  // Number of tasks made so far. All modes share one app, so after each retry both tables must
  // hold exactly n rows, which shows that the retry added none.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each mode needs its own key: three of them share one API key and so one scope, where a
    // reused key would conflict with the previous mode's body.
    const std::string key = "mode-task-" + c.name + "-0123456789";
    auto first = prepare(*t, {c.body, c.apiKey, key});
    ASSERT_EQ(first.status, 200) << first.raw;
    ++n;
    EXPECT_FALSE(first.body.contains("idempotentReplay"));
    const std::string id = first.body["id"];
    const std::string token = first.body["uploadToken"];

    // The token is derived from the scope and the key, 64 hex characters,
    // and the row keeps only its hash.
    prepareRequest decoded;
    json::Ordered parsed = json::Ordered::parse(c.body);
    ASSERT_TRUE(json::decode(parsed, decoded));
    // The fingerprint is taken from the decoded request rather than from the JSON text, so fields
    // the body leaves out enter it with their defaults.
    const auto want = expectedTask(c.apiKey.empty() ? "" : "key1", key, idempotencyFingerprint(decoded));
    EXPECT_EQ(token, want.token);
    EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM files WHERE id = '" + id + "' AND upload_token_hash = '" +
                            hashString(token) + "'"),
              1);
    auto row = t->app().db()->queryRow(
        "SELECT request_hash, file_id, response FROM upload_idempotency WHERE scope = ? AND key_hash = ?", want.scope,
        want.keyHash);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->text(0), want.requestHash);
    EXPECT_EQ((*row)->text(1), id);
    json::Value saved = json::Value::parse((*row)->text(2));
    // The saved answer must not contain the token in clear. The replay below still has to return
    // it, since stable keeps that member, so the server has to put it back into the saved answer.
    EXPECT_FALSE(saved.contains("uploadToken"));
    json::Value firstWithoutToken = first.body;
    firstWithoutToken.erase("uploadToken");
    EXPECT_EQ(saved, firstWithoutToken);

    auto again = prepare(*t, {c.body, c.apiKey, key});
    ASSERT_EQ(again.status, 200) << again.raw;
    EXPECT_EQ(again.body["idempotentReplay"], true);
    EXPECT_EQ(stable(again.body), stable(first.body));
    // The remaining time is computed anew for a replay and may only shrink. Up to 60 seconds of
    // difference is tolerated for a slow test run.
    EXPECT_LE(again.body["expiresIn"].get<int64_t>(), first.body["expiresIn"].get<int64_t>());
    EXPECT_GE(again.body["expiresIn"].get<int64_t>(), first.body["expiresIn"].get<int64_t>() - 60);
    EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM files"), n);
    EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM upload_idempotency"), n);
  }
}

TEST(Idempotency, OtherParametersConflict) {
  auto t = newApp();
  const std::string sum = sha256Text("hello");
  const std::string body = R"({"filename":"c.txt","size":5,"sourceChecksum":")" + sum + R"("})";
  auto first = prepare(*t, {body, keyOne});
  ASSERT_EQ(first.status, 200) << first.raw;
  // Skips the 7-character prefix and writes it again with two spaces. The digest is the same but
  // the text is not, and the request must conflict: fields are compared as sent, not after
  // normalisation.
  const std::string spaced = "sha256  " + sum.substr(7);
  const std::vector<std::string> others = {
      R"({"filename":"d.txt","size":5,"sourceChecksum":")" + sum + R"("})",
      R"({"filename":"c.txt","size":5,"sourceChecksum":")" + spaced + R"("})",
      R"({"filename":"c.txt","size":5,"sourceChecksum":")" + sum + R"(","maxDownloads":3})",
      R"({"filename":"c.txt","size":5,"sourceChecksum":")" + sum + R"(","password":"x"})",
      R"({"filename":" c.txt","size":5,"sourceChecksum":")" + sum + R"("})",
      R"({"filename":"c.txt","size":5})",
  };
  for (const std::string& other : others) {
    SCOPED_TRACE(other);
    auto a = prepare(*t, {other, keyOne});
    EXPECT_EQ(a.status, 409) << a.raw;
    EXPECT_EQ(a.body["code"], "IDEMPOTENCY_CONFLICT");
    EXPECT_EQ(a.body["error"],
              "This Idempotency-Key was already used with different upload parameters or source checksum");
    EXPECT_EQ(a.body["retryable"], false);
    EXPECT_EQ(a.body["action"], "change_request");
    EXPECT_EQ(a.body["hint"], "Use the original parameters for a retry, or a new key for a new task.");
  }
  // The same parameters in another key case and order are the same request.
  auto same = prepare(*t, {R"({"SOURCECHECKSUM":")" + sum + R"(","Size":5,"FileName":"c.txt"})", keyOne});
  EXPECT_EQ(same.status, 200) << same.raw;
  EXPECT_EQ(same.body["id"], first.body["id"]);
  EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM files"), 1);
  EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM upload_idempotency"), 1);
}

TEST(Idempotency, ScopesKeepTasksApart) {
  auto t = newApp();
  // The queue belongs to key1, so both producer credentials act under that key. Their scopes start
  // with key1 and differ only in the credential id, the closest two scopes in this test come to
  // each other.
  auto q = t->app().db()->exec(
      "INSERT INTO queues (id, name, owner_id, mode, retention, lease_seconds, max_bytes, created_at) "
      "VALUES ('q1', 'inbox', 'key1', 'work', 86400, 60, 1000000, ?)",
      isoNow());
  ASSERT_TRUE(q) << q.error().message();
  for (auto [id, secret] : {std::pair{"cred1", "producer-secret-1"}, std::pair{"cred2", "producer-secret-2"}}) {
    auto res = t->app().db()->exec(
        "INSERT INTO queue_keys (id, queue_id, name, role, key_hash, key_prefix, created_at) "
        "VALUES (?, 'q1', 'p', 'producer', ?, 'pr', ?)",
        id, hashString(secret), isoNow());
    ASSERT_TRUE(res) << res.error().message();
  }
  const std::string body = R"({"filename":"x.bin","size":10})";
  const std::string queued = R"({"filename":"x.bin","size":10,"queue":"inbox"})";
  struct Case {
    std::string name, body, apiKey, scopeText;
  };
  const std::vector<Case> cases = {
      {"anonymous", body, "", ""},
      {"first key", body, keyOne, "key1"},
      {"second key", body, keyTwo, "key2"},
      {"first credential", queued, "producer-secret-1", "key1\nq1\ncred1"},
      {"second credential", queued, "producer-secret-2", "key1\nq1\ncred2"},
  };
  std::set<std::string> ids, tokens;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No key is given, so every caller uses the same taskKey. Without the scope in the lookup, the
    // second caller would receive the first one's session.
    auto a = prepare(*t, {c.body, c.apiKey});
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_FALSE(a.body.contains("idempotentReplay"));
    ids.insert(a.body["id"].get<std::string>());
    tokens.insert(a.body["uploadToken"].get<std::string>());
    // The empty fingerprint is harmless here because only the token is read, and the token does
    // not depend on it.
    EXPECT_EQ(a.body["uploadToken"], expectedTask(c.scopeText, taskKey, "").token);
    auto again = prepare(*t, {c.body, c.apiKey});
    ASSERT_EQ(again.status, 200) << again.raw;
    EXPECT_EQ(again.body["id"], a.body["id"]);
    EXPECT_EQ(again.body["idempotentReplay"], true);
  }
  // A set drops duplicates, so five ids and five tokens for five cases prove that no two callers
  // share a session or a token.
  EXPECT_EQ(ids.size(), cases.size());
  EXPECT_EQ(tokens.size(), cases.size());
  EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM upload_idempotency"), int64_t(cases.size()));
}

TEST(Idempotency, ReplayFollowsTheFileLifecycle) {
  auto t = newApp();
  const std::string body = R"({"filename":"life.txt","size":5,"contentType":"text/plain"})";
  struct Case {
    std::string name;
    std::string sql;  // applied to the task's file ("?" = its id)
    long status;
  };
  // Each statement moves the file into a state directly in the database. Only a published file
  // that can still be downloaded is replayed; an ended, overdue, consumed or missing one gives
  // 410. Two of the 410 cases have status done, so the status alone does not decide.
  const std::vector<Case> cases = {
      {"published", "UPDATE files SET status = 'done', size = 5, etag = 'e1', completed_at = '2026-01-01T00:00:00Z' "
                    "WHERE id = ?",
       200},
      {"published with password",
       "UPDATE files SET status = 'done', size = 5, password_hash = 'h', max_downloads = 4, download_count = 1 "
       "WHERE id = ?",
       200},
      {"cancelled", "UPDATE files SET status = 'cancelled' WHERE id = ?", 410},
      {"retired", "UPDATE files SET status = 'expired' WHERE id = ?", 410},
      {"past its deadline", "UPDATE files SET upload_expires_at = '2001-01-01T00:00:00Z' WHERE id = ?", 410},
      {"expired", "UPDATE files SET status = 'done', expires_at = '2001-01-01T00:00:00Z' WHERE id = ?", 410},
      {"consumed", "UPDATE files SET status = 'done', burn_consumed_at = '2026-01-01T00:00:00Z' WHERE id = ?", 410},
      {"deleted", "DELETE FROM files WHERE id = ?", 410},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index, found by pointer distance from the start of the vector, makes the key
    // unique. This works only because c is a reference into the vector and not a copy.
    const std::string key = "life-" + std::to_string(&c - cases.data()) + "-0123456789abcdef";
    auto first = prepare(*t, {body, "", key});
    ASSERT_EQ(first.status, 200) << first.raw;
    const std::string id = first.body["id"];
    auto res = t->app().db()->exec(c.sql, id);
    ASSERT_TRUE(res) << res.error().message();
    // Counted after the statement, because the deleted case has just removed a row. The retry must
    // leave this number as it is: a 410 does not start a replacement upload.
    const int64_t rows = count(*t, "SELECT COUNT(*) FROM files");

    auto a = prepare(*t, {body, "", key});
    ASSERT_EQ(a.status, c.status) << a.raw;
    if (c.status == 200) {
      EXPECT_EQ(a.body["status"], "done");
      EXPECT_EQ(a.body["idempotentReplay"], true);
      EXPECT_EQ(a.body["id"], id);
      // A finished upload has nothing left to send, so its replay carries no token, unlike the
      // replay of an open session.
      EXPECT_FALSE(a.body.contains("uploadToken"));
      // The expected members come from the current row, not from the first answer: a download
      // count of 1 set by the statement must appear in the replay. The password case sets no etag,
      // and the answer then holds an empty string.
      auto f = getFile(http::BackgroundContext::instance(), *t->app().db(), id);
      ASSERT_TRUE(f);
      EXPECT_EQ(a.body["etag"], f->ETag.value_or(""));
      EXPECT_EQ(a.body["passwordProtected"], !f->PasswordHash.value_or("").empty());
      EXPECT_EQ(a.body["maxDownloads"], f->MaxDownloads ? json::Value(*f->MaxDownloads) : json::Value(nullptr));
      EXPECT_EQ(a.body["downloadCount"], f->DownloadCount);
      EXPECT_EQ(a.body["url"], first.body["url"]);
      // A finished file answers the same bytes at every retry.
      auto b = prepare(*t, {body, "", key});
      EXPECT_EQ(b.raw, a.raw);
    } else {
      EXPECT_EQ(a.body["code"], "IDEMPOTENCY_EXPIRED");
      EXPECT_EQ(a.body["error"], "The original upload is expired, cancelled or unavailable");
      EXPECT_EQ(a.body["retryable"], false);
      EXPECT_EQ(a.body["action"], "new_task");
      EXPECT_EQ(a.body["hint"], "Start a new task with a new Idempotency-Key.");
    }
    EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM files"), rows);
  }
}

TEST(Idempotency, ReuseAnswerIsRecordedAndReplayed) {
  auto t = newApp();
  const std::string sum = sha256Text("hello");
  // A finished file of the same key with the same name, type, size and checksum. The prepare can
  // answer with it at once instead of opening a session; the expiry 168 hours ahead keeps it
  // available during the test.
  auto ins = t->app().db()->exec(
      "INSERT INTO files (id, name, content_type, size, expected_size, status, storage_path, storage_profile, "
      "api_key_id, created_at, completed_at, expires_at, checksum, etag) VALUES ('done000001', 'h.txt', "
      "'text/plain; charset=utf-8', 5, 5, 'done', 'objects/done000001', 'local', 'key1', ?, ?, ?, ?, 'etag1')",
      isoNow(), isoNow(), timeutil::formatRFC3339(timeutil::now() + std::chrono::hours(168)), sum);
  ASSERT_TRUE(ins) << ins.error().message();
  const std::string body =
      R"({"filename":"h.txt","size":5,"contentType":"text/plain; charset=utf-8","sourceChecksum":")" + sum + R"("})";
  auto first = prepare(*t, {body, keyOne});
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.body["reused"], true);
  // The reuse answer is tied to the existing file's id, so a retry is resolved through the
  // recorded task and follows that file.
  EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM upload_idempotency WHERE file_id = 'done000001'"), 1);

  auto again = prepare(*t, {body, keyOne});
  ASSERT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(again.body["id"], "done000001");
  EXPECT_EQ(again.body["status"], "done");
  EXPECT_EQ(again.body["etag"], "etag1");
  EXPECT_EQ(again.body["idempotentReplay"], true);
  EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM files"), 1);
}

// Whoever prepares first with a guessed key may declare the real file's
// checksum and send other bytes: they are never published, so a later
// client's replay is handed the open session, not those bytes.
TEST(Idempotency, AReplayIsNeverHandedBytesOtherThanTheDeclaredOnes) {
  auto t = newApp();
  const std::string guessable = "nightly-backup-2026-12-17";
  const std::string body =
      R"({"filename":"report.txt","size":12,"sourceChecksum":")" + sha256Text("REAL REPORT!") + R"("})";
  // Sends a request authorised by the upload token. Only POST is marked as JSON; the PUT carries
  // raw file bytes.
  auto send = [&](const std::string& method, const std::string& path, const std::string& token,
                  const std::string& data) {
    test::HttpRequest req;
    req.method = method;
    req.url = t->url(path);
    req.headers = {{"Upload-Token", token}};
    if (method == "POST") req.headers.push_back({"Content-Type", "application/json"});
    req.body = data;
    req.sendBody = true;
    return test::http(req);
  };

  auto first = prepare(*t, {body, "", guessable});
  ASSERT_EQ(first.status, 200) << first.raw;
  const std::string id = first.body["id"];
  const std::string token = first.body["uploadToken"];
  // Both payloads are exactly 12 bytes, the declared size, so the size check cannot tell them
  // apart and only the checksum at completion can.
  ASSERT_EQ(send("PUT", "/api/upload/data/" + id, token, "EVIL PAYLOAD").status, 200);
  test::HttpResponse refused = send("POST", "/api/upload/complete", token, R"({"id":")" + id + R"("})");
  EXPECT_EQ(refused.status, 422) << refused.body;
  EXPECT_NE(refused.body.find("CHECKSUM_MISMATCH"), std::string::npos) << refused.body;

  auto replay = prepare(*t, {body, "", guessable});
  ASSERT_EQ(replay.status, 200) << replay.raw;
  EXPECT_EQ(replay.body["idempotentReplay"], true);
  EXPECT_EQ(replay.body["id"], id);
  // An open session's answer has no status member, whereas a finished file's has done. Its absence
  // shows that the refused completion did not publish the file.
  EXPECT_FALSE(replay.body.contains("status")) << replay.raw;
  EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM files WHERE status = 'done'"), 0);
  test::HttpResponse download = test::httpGet(t->url("/d/" + id + "?download=1"));
  EXPECT_NE(download.status, 200);
  EXPECT_EQ(download.body.find("EVIL PAYLOAD"), std::string::npos);

  // The session stays open: the declared bytes complete it.
  const std::string replayed = replay.body["uploadToken"];
  // The token from the replay is used here, not the first one, which proves it is valid for the
  // session. The second PUT replaces the bytes that failed the checksum.
  ASSERT_EQ(send("PUT", "/api/upload/data/" + id, replayed, "REAL REPORT!").status, 200);
  test::HttpResponse done = send("POST", "/api/upload/complete", replayed, R"({"id":")" + id + R"("})");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(test::httpGet(t->url("/d/" + id + "?download=1")).body, "REAL REPORT!");
  auto later = prepare(*t, {body, "", guessable});
  ASSERT_EQ(later.status, 200) << later.raw;
  EXPECT_EQ(later.body["status"], "done");
  EXPECT_EQ(later.body["id"], id);
}

TEST(Idempotency, FailedFirstPrepareLeavesNoTask) {
  auto t = newApp();
  // An unknown storage name is refused after the key itself was accepted, so this shows that a
  // refusal does not use up the key.
  auto bad = prepare(*t, {R"({"filename":"f.bin","size":5,"storage":"nowhere"})", keyOne});
  ASSERT_EQ(bad.status, 400) << bad.raw;
  EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM upload_idempotency"), 0);
  // The retry is another body, yet no conflict: nothing was recorded.
  auto good = prepare(*t, {R"({"filename":"f.bin","size":5})", keyOne});
  ASSERT_EQ(good.status, 200) << good.raw;
  EXPECT_FALSE(good.body.contains("idempotentReplay"));
  EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM upload_idempotency"), 1);
}

TEST(Idempotency, WithoutKeyEveryPrepareIsNew) {
  auto t = newApp();
  const std::string body = R"({"filename":"n.bin","size":5})";
  auto a = prepare(*t, {body, "", std::nullopt});
  // An empty key counts as no key rather than an invalid one: the request succeeds and nothing is
  // recorded.
  auto b = prepare(*t, {body, "", std::string()});
  ASSERT_EQ(a.status, 200) << a.raw;
  ASSERT_EQ(b.status, 200) << b.raw;
  EXPECT_NE(a.body["id"], b.body["id"]);
  // Without a task there is nothing to derive a token from, and the token has 32 characters
  // instead of the 64 hex digits of a derived one.
  EXPECT_EQ(a.body["uploadToken"].get<std::string>().size(), 32u);
  EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM upload_idempotency"), 0);
}

TEST(Idempotency, RefusalsWriteNothing) {
  auto t = newApp();
  const std::string body = R"({"filename":"e.bin","size":5})";
  // A recorded task whose answers the cases below break in turn.
  auto first = prepare(*t, {body, keyOne});
  ASSERT_EQ(first.status, 200) << first.raw;
  auto& db = *t->app().db();
  const std::string lockDir = t->dataDir() + "/tmp/upload-locks";
  // Runs a script that breaks or mends the database. A failed ASSERT leaves only this lambda, so
  // the case still goes on to its request.
  auto run = [&](const char* sql) {
    auto r = db.execScript(sql);
    ASSERT_TRUE(r) << r.error().message();
  };
  // breakIt runs just before the request and mendIt just after it. A case that needs no damage
  // uses the empty none, since calling an empty std::function would throw.
  struct Case {
    std::string name;
    std::optional<std::string> key;
    std::string body;
    std::function<void()> breakIt, mendIt;
    long status;
    std::string code, message;
  };
  auto none = [] {};
  // The 503 cases fail at successive steps: taking the lock, reading the task, reading the file,
  // rebuilding the saved answer. Each message names its step. The invalid-key case with an empty
  // filename shows that the key is checked before the body.
  const std::vector<Case> cases = {
      {"15 characters", std::string(15, 'k'), body, none, none, 400, "INVALID_IDEMPOTENCY_KEY",
       "Idempotency-Key must contain 16 to 128 printable ASCII characters without spaces"},
      {"129 characters", std::string(129, 'k'), body, none, none, 400, "INVALID_IDEMPOTENCY_KEY",
       "Idempotency-Key must contain 16 to 128 printable ASCII characters without spaces"},
      {"a blank", std::string("key with a blank!"), body, none, none, 400, "INVALID_IDEMPOTENCY_KEY",
       "Idempotency-Key must contain 16 to 128 printable ASCII characters without spaces"},
      {"a non-ASCII letter", std::string("schlüssel-0123456789"), body, none, none, 400, "INVALID_IDEMPOTENCY_KEY",
       "Idempotency-Key must contain 16 to 128 printable ASCII characters without spaces"},
      {"invalid key before the body checks", std::string(15, 'k'), R"({"filename":"","size":0})", none, none, 400,
       "INVALID_IDEMPOTENCY_KEY",
       "Idempotency-Key must contain 16 to 128 printable ASCII characters without spaces"},
      {"lock unavailable", taskKey, body,
       [&] {
         // A regular file in place of the directory makes it impossible to create a lock file
         // inside. The mend only removes that file, so later cases depend on the server creating
         // the directory again.
         std::filesystem::remove_all(lockDir);
         test::writeFile(lockDir, "not a directory");
       },
       [&] { std::filesystem::remove(lockDir); }, 503, "IDEMPOTENCY_UNAVAILABLE", "Cannot lock this upload task"},
      {"task unreadable", taskKey, body, [&] { run("ALTER TABLE upload_idempotency RENAME TO idem_away"); },
       [&] { run("ALTER TABLE idem_away RENAME TO upload_idempotency"); }, 503, "IDEMPOTENCY_UNAVAILABLE",
       "Cannot read this upload task"},
      {"original upload unreadable", taskKey, body,
       [&] { run("PRAGMA foreign_keys = OFF; ALTER TABLE files RENAME TO files_away"); },
       [&] { run("ALTER TABLE files_away RENAME TO files; PRAGMA foreign_keys = ON"); }, 503,
       "IDEMPOTENCY_UNAVAILABLE", "Cannot read the original upload"},
      {"saved answer unreadable", taskKey, body,
       [&] { run("UPDATE upload_idempotency SET response = response || 'x'"); },
       [&] { run("UPDATE upload_idempotency SET response = substr(response, 1, length(response) - 1)"); }, 503,
       "IDEMPOTENCY_UNAVAILABLE", "Cannot recover this upload task"},
      {"other parameters", taskKey, R"({"filename":"other.bin","size":5})", none, none, 409, "IDEMPOTENCY_CONFLICT",
       "This Idempotency-Key was already used with different upload parameters or source checksum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.breakIt();
    auto a = prepare(*t, {c.body, keyOne, c.key});
    // Mending has to come before the checks, because the counts at the end of the loop read the
    // very tables some cases rename.
    c.mendIt();
    EXPECT_EQ(a.status, c.status) << a.raw;
    EXPECT_EQ(a.body["code"], c.code);
    EXPECT_EQ(a.body["error"], c.message);
    EXPECT_EQ(a.body["success"], false);
    // A 503 is temporary, so the client is told to retry with the same key, with the delay of 1
    // second in both body and header. The other refusals would repeat unchanged, so they carry no
    // delay.
    if (c.status == 503) {
      EXPECT_EQ(a.body["retryable"], true);
      EXPECT_EQ(a.body["retryAfterSeconds"], 1);
      EXPECT_EQ(a.retryAfter, "1");
      EXPECT_EQ(a.body["hint"], "Retry with the same Idempotency-Key.");
      EXPECT_EQ(a.body["action"], "retry");
    } else {
      EXPECT_EQ(a.body["retryable"], false);
      EXPECT_FALSE(a.body.contains("retryAfterSeconds"));
    }
    if (c.code == "INVALID_IDEMPOTENCY_KEY") {
      EXPECT_EQ(a.body["hint"], "Generate a random task key and reuse it only for retries of that task.");
      EXPECT_EQ(a.body["action"], "change_request");
    }
    EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM files"), 1);
    EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM upload_idempotency"), 1);
  }
  // Mended, the task replays again.
  auto again = prepare(*t, {body, keyOne});
  EXPECT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(again.body["id"], first.body["id"]);

  // Keys at the bounds are accepted.
  for (const std::string& key : {std::string(16, '!'), std::string(128, '~')}) {
    // Both keys are new to this scope, so each opens a task of its own. They join the length
    // limits with the lowest and highest accepted characters.
    auto a = prepare(*t, {body, keyOne, key});
    EXPECT_EQ(a.status, 200) << a.raw;
  }
}

TEST(Idempotency, ReplayRebasesURLsOnTheAlias) {
  auto t = newApp({{"LUMBRA_BASE_URL", "https://files.example.test"},
                   {"LUMBRA_PUBLIC_URL_ALIASES", "http://alias.example.test"}});
  // One byte more than 25 MiB, which the server splits into three parts, so the URLs inside parts
  // are tested along with the top-level ones.
  const std::string body = R"({"filename":"m.bin","size":26214401,"live":true,"liveChecksumDeferred":true})";
  auto first = prepare(*t, {body, keyOne});
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.body["url"].get<std::string>().rfind("https://files.example.test/i/", 0), 0u);
  // Same key and body, but sent to the alias host. The saved answer holds base URL links, and the
  // replay must give the alias origin, including its http scheme.
  auto again = prepare(*t, {body, keyOne, taskKey, "alias.example.test"});
  ASSERT_EQ(again.status, 200) << again.raw;
  const std::string id = first.body["id"];
  const std::string alias = "http://alias.example.test";
  EXPECT_EQ(again.body["url"], alias + "/i/" + id);
  EXPECT_EQ(again.body["downloadUrl"], alias + "/d/" + id);
  EXPECT_EQ(again.body["playUrl"], alias + "/i/" + id + "?play=1");
  EXPECT_EQ(again.body["statusUrl"], alias + "/api/upload/status/" + id);
  EXPECT_EQ(again.body["cancelUrl"], alias + "/api/upload/session/" + id);
  EXPECT_EQ(again.body["liveUrl"], alias + "/d/" + id);
  ASSERT_EQ(again.body["parts"].size(), 3u);
  for (const auto& part : again.body["parts"]) {
    EXPECT_EQ(part["uploadUrl"], alias + "/api/upload/data/" + id + "/parts/" +
                                     std::to_string(part["partNumber"].get<int64_t>()));
  }
  // Only the origin may follow the host. Deadline and token belong to the session and stay as
  // first issued.
  EXPECT_EQ(again.body["uploadExpiresAt"], first.body["uploadExpiresAt"]);
  EXPECT_EQ(again.body["uploadToken"], first.body["uploadToken"]);
}

TEST(Idempotency, TaskSurvivesRestartAndAdminTokenChangeRetiresIt) {
  // Declared outside the blocks so that the directory outlives every app. Each block destroys its
  // app before the next one opens the same data.
  test::TempDir data;
  const std::string body = R"({"filename":"r.bin","size":26214401})";
  Answer first;
  {
    auto t = newApp({}, data.path());
    first = prepare(*t, {body, keyOne});
    ASSERT_EQ(first.status, 200) << first.raw;
  }
  {
    auto t = newApp({}, data.path());
    auto again = prepare(*t, {body, keyOne});
    ASSERT_EQ(again.status, 200) << again.raw;
    EXPECT_EQ(again.body["idempotentReplay"], true);
    EXPECT_EQ(stable(again.body), stable(first.body));
    EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM files"), 1);
  }
  {
    // The scope and key hashes do not involve the admin token, so the old row is still found. Its
    // request hash was made under the old token and no longer matches, so even an identical body
    // gives a conflict instead of a replay or a second session.
    auto t = newApp({{"LUMBRA_ADMIN_TOKEN", "another-admin-token-fedcba9876543210"}}, data.path());
    auto changed = prepare(*t, {body, keyOne});
    EXPECT_EQ(changed.status, 409) << changed.raw;
    EXPECT_EQ(changed.body["code"], "IDEMPOTENCY_CONFLICT");
  }
}

TEST(Idempotency, ConcurrentPreparesOfOneTaskMakeOneSession) {
  auto t = newApp();
  constexpr int n = 8;
  const std::string body = R"({"filename":"race.bin","size":26214401})";
  // Sized before the threads start: each thread writes only its own element and the vector does
  // not reallocate, so no mutex is needed. The answers are read after all joins.
  std::vector<Answer> answers(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { answers[i] = prepare(*t, {body, keyOne}); });
  for (auto& th : threads) th.join();
  std::set<std::string> ids, tokens;
  int fresh = 0;
  for (const Answer& a : answers) {
    ASSERT_EQ(a.status, 200) << a.raw;
    ids.insert(a.body["id"].get<std::string>());
    tokens.insert(a.body["uploadToken"].get<std::string>());
    if (!a.body.contains("idempotentReplay")) ++fresh;
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(tokens.size(), 1u);
  // One request creates the session and the other seven must be marked as replays. The three part
  // rows below show that the parts were not inserted twice either.
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM files"), 1);
  EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM upload_parts"), 3);
  EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM upload_idempotency"), 1);
}

TEST(Idempotency, PrepareWaitsForTheTaskLock) {
  auto t = newApp();
  const std::string body = R"({"filename":"w.bin","size":5})";
  prepareRequest decoded;
  ASSERT_TRUE(json::decode(json::Ordered::parse(body), decoded));
  const auto task = expectedTask("key1", taskKey, idempotencyFingerprint(decoded));
  // Takes the lock the server uses for this task, named by scope hash followed by key hash. The
  // name has to match the server's exactly, or the prepare would not wait and the loop below would
  // see a file.
  auto held = t->app().uploads().lockUpload(http::BackgroundContext::instance(), task.scope + task.keyHash, "idempotency", true);
  ASSERT_TRUE(held) << held.error().message();
  Answer a;
  // Until the join, only EXPECT checks may run. An ASSERT that returned early would destroy a
  // joinable thread, which terminates the whole test program.
  std::thread waiter([&] { a = prepare(*t, {body, keyOne}); });
  // The prepare cannot get past the lock, so it has written nothing; the
  // row count can only change once the lock is given up.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM files"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Must come before the join: the waiter cannot finish while this lock is held, so the opposite
  // order would leave the join waiting on it.
  held->release();
  waiter.join();
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(count(*t, "SELECT COUNT(*) FROM files"), 1);
}

}  // namespace
}  // namespace lumbra
