// ctest: whole-executable
// Queues through real storage, each case run once on local storage and
// once on a real RADOS Gateway: producers upload into a queue (prepared
// and quick uploads), the upload-session routes and completion are gated
// by the queue, consumers of a work queue claim, download with their
// receipt and acknowledge, every consumer of a shared queue downloads and
// acknowledges the same file, and many consumers drain one queue at once
// with every file delivered exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/timeutil.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"
#include "server/cleanup/cleanup.h"
#include "server/base/db.h"
#include "tests/support/queue_client.h"
#include "tests/support/radosgw.h"
#include "tests/support/transfer.h"

namespace lumbra {
namespace {

using test::Answer;
using test::call;
using test::claim;
using test::ownerKey;
using test::QueueKeys;
using test::TestApp;

// One storage choice for the whole suite: s3 decides whether SetUp configures the gateway, and
// name ends up in the test names.
struct Backend {
  std::string name;
  bool s3;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Backend's namespace.
// Without it a parameter would be printed as raw bytes.
void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

// GoogleTest builds a new fixture for each test, so each one starts its own app. That is why two
// tests can both create a queue called "jobs".
class QueueRoads : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    std::map<std::string, std::string> env;
    if (GetParam().s3) {
      LUMBRA_REQUIRE_RADOSGW(gw);
      // Four random bytes give eight hex digits, which keep runs that share one gateway apart.
      env = test::gatewayDefaultEnv(dir_, gw, "queues-" + crypto::hexLower(crypto::randomBytes(4)));
    }
    t_ = test::newTransferApp(env);
  }

  TestApp& t() { return *t_; }
  // The storage profile that a file row is expected to name for the current parameter.
  std::string profile() const { return GetParam().s3 ? "bucket" : "local"; }

  // A prepared single upload into the queue, sent and completed by key.
  std::string upload(const std::string& queue, const std::string& key, const std::string& name,
                     const std::string& data) {
    Answer p = test::prepare(t(), {{"filename", name}, {"size", static_cast<int64_t>(data.size())}, {"queue", queue}},
                             key.c_str());
    EXPECT_EQ(p.status, 200) << p.raw.body;
    // ASSERT macros can't be used in a function that returns a value, so a refused prepare ends in
    // an explicit empty id, which callers assert on. Later failures are recorded by EXPECT and the
    // id is still returned.
    if (p.status != 200) return "";
    EXPECT_EQ(p.body["queueId"].is_string(), true);
    const std::string id = p.body["id"];
    test::HttpRequest req;
    req.method = "PUT";
    req.url = t().url("/api/upload/data/" + id);
    req.headers = {{"X-API-Key", key}};
    req.body = data;
    req.sendBody = true;
    Answer sent = test::answerOf(test::http(req));
    EXPECT_EQ(sent.status, 200) << sent.raw.body;
    Answer done = test::complete(t(), {{"id", id}}, key.c_str());
    EXPECT_EQ(done.status, 200) << done.raw.body;
    return id;
  }

 private:
  // Declared before t_ and therefore destroyed after it, so the app is gone before the directory
  // is cleaned up.
  test::TempDir dir_;
  std::unique_ptr<TestApp> t_;
};

TEST_P(QueueRoads, WorkQueueProducersConsumersAndGates) {
  const QueueKeys q = test::createQueue(t(), ownerKey, {{"name", "jobs"}, {"mode", "work"}, {"retention", "2h"}});
  // A second credential for each role. Most refusals below concern someone with the right role in
  // the right queue who isn't the one holding the upload or the lease.
  const std::string producer2 = test::issueKey(t(), "jobs", ownerKey, "producer");
  const std::string consumer2 = test::issueKey(t(), "jobs", ownerKey, "consumer");

  // The session routes of an upload in progress belong to its producer,
  // an admin and the owner; a consumer may read the status of a finished
  // one only.
  const std::string data1 = test::patternBytes(70000, 31);
  Answer p = test::prepare(t(), {{"filename", "one.bin"}, {"size", 70000}, {"queue", q.id}}, q.producer.c_str());
  ASSERT_EQ(p.status, 200) << p.raw.body;
  EXPECT_EQ(p.body["queueId"], q.id);
  const std::string id1 = p.body["id"];
  auto f = getFile(http::BackgroundContext::instance(), *t().app().db(), id1);
  ASSERT_TRUE(f);
  // The row records two identities: the account key and the producer credential that made the
  // upload. The second is what tells two producers of one queue apart.
  EXPECT_EQ(f->APIKeyID, std::optional<std::string>("key1"));
  EXPECT_EQ(f->QueueProducerID, std::optional<std::string>(q.producerID));
  EXPECT_EQ(f->StorageProfile, profile());
  // The expiry is capped by the retention.
  auto exp = timeutil::parseRFC3339(f->ExpiresAt.value_or(""));
  ASSERT_TRUE(exp);
  // The prepare asked for no expiry, so the value comes from the two-hour retention. Two seconds
  // above leave room for rounding, and the lower bound of 119 minutes leaves a slow run one
  // minute.
  EXPECT_LE(*exp, timeutil::now() + std::chrono::hours(2) + std::chrono::seconds(2));
  EXPECT_GT(*exp, timeutil::now() + std::chrono::minutes(119));

  const std::string forbidden = "Cannot access this queue upload session";
  // Each row is refused for who is asking. The second producer is valid for this queue but didn't
  // start this upload, and the consumer asks while it is still unfinished.
  struct Gate {
    std::string who, key, method, path;
  } gates[] = {
      {"other producer", producer2, "PUT", "/api/upload/data/" + id1},
      {"other producer", producer2, "GET", "/api/upload/status/" + id1},
      {"other producer", producer2, "HEAD", "/api/upload/session/" + id1},
      {"other producer", producer2, "DELETE", "/api/upload/session/" + id1},
      {"consumer", q.consumer, "GET", "/api/upload/status/" + id1},
      {"consumer", q.consumer, "PUT", "/api/upload/data/" + id1},
  };
  for (const auto& g : gates) {
    SCOPED_TRACE(g.who + " " + g.method + " " + g.path);
    // The PUT rows send the real content at its declared size, so nothing but the credential can
    // be the reason for the refusal.
    test::HttpResponse r = test::http(test::HttpRequest{.method = g.method,
                                                        .url = t().url(g.path),
                                                        .headers = {{"X-API-Key", g.key}},
                                                        .body = g.method == "PUT" ? data1 : "",
                                                        .sendBody = g.method == "PUT"});
    EXPECT_EQ(r.status, 403) << r.body;
    // A HEAD answer carries no body, so its status is all there is to check.
    if (g.method != "HEAD") {
      EXPECT_NE(r.body.find(forbidden), std::string::npos) << r.body;
    }
  }
  Answer otherComplete = test::complete(t(), {{"id", id1}}, producer2.c_str());
  EXPECT_EQ(otherComplete.status, 403);
  EXPECT_EQ(otherComplete.body["code"], "QUEUE_FORBIDDEN");
  // Status by the owner works; the file is not yet downloadable.
  EXPECT_EQ(test::httpGet(t().url("/api/upload/status/" + id1), {{"X-API-Key", ownerKey}}).status, 200);
  test::HttpResponse early = test::download(t(), id1, ownerKey);
  EXPECT_EQ(early.status, 410);
  EXPECT_EQ(early.body, "File unavailable\n");

  // The same PUT that was refused to the others now succeeds for the producer that prepared the
  // upload, so the refused attempts haven't used up the session.
  ASSERT_EQ(test::http(test::HttpRequest{.method = "PUT",
                                         .url = t().url("/api/upload/data/" + id1),
                                         .headers = {{"X-API-Key", q.producer}},
                                         .body = data1,
                                         .sendBody = true})
                .status,
            200);
  ASSERT_EQ(test::complete(t(), {{"id", id1}}, q.producer.c_str()).status, 200);
  // The consumer got 403 on this route while the upload was pending. Completion opens the status
  // to it, but not the session route, as the HEAD below shows.
  EXPECT_EQ(test::httpGet(t().url("/api/upload/status/" + id1), {{"X-API-Key", q.consumer}}).status, 200);
  EXPECT_EQ(test::http(test::HttpRequest{.method = "HEAD",
                                         .url = t().url("/api/upload/session/" + id1),
                                         .headers = {{"X-API-Key", q.consumer}}})
                .status,
            403);

  // A quick upload by the second producer is the second file.
  const std::string data2 = "second file, quick";
  // The quick road takes the content in one request, without separate prepare and complete calls.
  // It comes from the second producer, so the queue holds files of both.
  Answer quick = test::quickQueued(t(), "jobs", producer2, "two.txt", data2);
  ASSERT_EQ(quick.status, 200) << quick.raw.body;
  const std::string id2 = quick.body["id"];

  // Two consumers get different files with their receipts, download them
  // and acknowledge.
  Answer c1 = claim(t(), "jobs", q.consumer);
  Answer c2 = claim(t(), "jobs", consumer2);
  // Both were made within moments, so either may be the oldest.
  ASSERT_TRUE(c1.body["item"].is_object() && c2.body["item"].is_object()) << c1.raw.body << c2.raw.body;
  const std::string mine1 = c1.body["item"]["id"];
  const std::string mine2 = c2.body["item"]["id"];
  // Comparing sets leaves the order open but still proves that the claims differ: the same file
  // handed out twice would make a set of one.
  ASSERT_EQ((std::set<std::string>{mine1, mine2}), (std::set<std::string>{id1, id2}));
  // Looks the content up by id, because either consumer may have received either file.
  std::map<std::string, std::string> bytes{{id1, data1}, {id2, data2}};
  const std::string r1 = c1.body["item"]["receipt"];
  const std::string r2 = c2.body["item"]["receipt"];
  // The statuses separate the reasons. A consumer of this queue whose receipt and key don't match
  // the lease gets 409, a producer gets 403 for its role, and a request without a key gets 401.
  // The owner needs no receipt.
  struct Fetch {
    std::string who, id, key, receipt;
    long status;
  } fetches[] = {
      {"holder without receipt", mine1, q.consumer, "", 409},
      {"holder with another's receipt", mine1, q.consumer, r2, 409},
      {"another consumer with the receipt", mine1, consumer2, r1, 409},
      {"producer", mine1, q.producer, "", 403},
      {"nobody", mine1, "", "", 401},
      {"owner without receipt", mine1, ownerKey, "", 200},
  };
  for (const auto& fch : fetches) {
    SCOPED_TRACE(fch.who);
    test::HttpResponse r = test::download(t(), fch.id, fch.key, fch.receipt);
    EXPECT_EQ(r.status, fch.status) << r.body.substr(0, 200);
    // Checked on refusals as well as on the owner's success, so that no cache keeps an answer that
    // depends on the key and the receipt.
    EXPECT_EQ(r.header("Cache-Control"), "private, no-store");
  }
  // The lease survives the fetches above: neither a wrong receipt nor the owner's own download
  // ends it.
  test::HttpResponse got1 = test::download(t(), mine1, q.consumer, r1);
  ASSERT_EQ(got1.status, 200);
  EXPECT_TRUE(got1.body == bytes[mine1]);
  // Never redirected to the bucket, even when direct downloads are asked.
  test::HttpResponse direct = test::httpGet(
      t().url("/d/" + mine1), {{"X-API-Key", q.consumer}, {"Queue-Receipt", r1}, {"Lumbra-Download-Mode", "direct"}});
  EXPECT_EQ(direct.status, 200);
  EXPECT_EQ(direct.header("Location"), "");
  test::HttpResponse range = test::httpGet(t().url("/d/" + mine1),
                                           {{"X-API-Key", q.consumer}, {"Queue-Receipt", r1}, {"Range", "bytes=10-19"}});
  EXPECT_EQ(range.status, 206);
  // Both ends of a byte range are inclusive, so 10-19 is ten bytes. If this consumer drew the
  // quick file, which has 18 bytes, the server and substr both stop at its end and yield the same
  // eight.
  EXPECT_TRUE(range.body == bytes[mine1].substr(10, 10));
  test::HttpResponse got2 = test::download(t(), mine2, consumer2, r2);
  ASSERT_EQ(got2.status, 200);
  EXPECT_TRUE(got2.body == bytes[mine2]);
  EXPECT_EQ(test::queueAction(t(), "jobs", mine1, "ack", q.consumer, r1).status, 200);
  EXPECT_EQ(test::queueAction(t(), "jobs", mine2, "ack", consumer2, r2).status, 200);
  // An acknowledged lease no longer opens the download.
  EXPECT_EQ(test::download(t(), mine1, q.consumer, r1).status, 409);

  // An expired lease is claimable again; its old receipt fails.
  const std::string data3 = "third";
  Answer q3 = test::quickQueued(t(), "jobs", q.producer, "three.txt", data3);
  ASSERT_EQ(q3.status, 200) << q3.raw.body;
  const std::string id3 = q3.body["id"];
  Answer c3 = claim(t(), "jobs", q.consumer);
  // The first two files are acknowledged, so the third is the one left to hand out.
  ASSERT_EQ(c3.body["item"]["id"], id3);
  const std::string old = c3.body["item"]["receipt"];
  // Moves the end of the lease one second into the past instead of waiting for it to run out.
  ASSERT_TRUE(t().app().db()->exec("UPDATE queue_jobs SET lease_until = ? WHERE file_id = ?", timeutil::nowUnix() - 1, id3));
  // Tried before anybody claims the file again: the expiry alone is enough to void the receipt.
  EXPECT_EQ(test::download(t(), id3, q.consumer, old).status, 409);
  Answer c4 = claim(t(), "jobs", consumer2);
  ASSERT_EQ(c4.body["item"]["id"], id3);
  const std::string fresh = c4.body["item"]["receipt"];
  EXPECT_EQ(test::download(t(), id3, consumer2, fresh).body, data3);
  // The former holder must not be able to finish a job that now belongs to someone else, so its
  // late ack is refused and the current holder's still counts.
  EXPECT_EQ(test::queueAction(t(), "jobs", id3, "ack", q.consumer, old).status, 409);
  EXPECT_EQ(test::queueAction(t(), "jobs", id3, "ack", consumer2, fresh).status, 200);

  // Removing a file ends its download and listing at once.
  ASSERT_EQ(call(t(), "DELETE", "/api/queues/jobs/files/" + id3, nullptr, ownerKey).status, 200);
  // Asked with the owner's key, which passes without a receipt. The 410 is therefore due to the
  // removal and not to a missing lease.
  test::HttpResponse removed = test::download(t(), id3, ownerKey);
  EXPECT_EQ(removed.status, 410);
  EXPECT_EQ(removed.body, "File unavailable\n");
  // Deleting the queue: every file answers 410 to everyone, before any
  // credential is looked at.
  ASSERT_EQ(call(t(), "DELETE", "/api/queues/jobs", nullptr, ownerKey).status, 200);
  // The empty key is the telling one: the same anonymous request got 401 while the queue existed
  // and gets 410 now.
  for (const std::string& key : {std::string(ownerKey), q.consumer, std::string()}) {
    for (const std::string& id : {id1, id2}) {
      test::HttpResponse r = test::download(t(), id, key);
      EXPECT_EQ(r.status, 410);
      EXPECT_EQ(r.body, "File unavailable\n");
    }
  }
  // And the cleanup pass releases them with their rows and reservations.
  t().app().cleanup().cleanupExpired(http::BackgroundContext::instance());
  // The files, their reserved space and their jobs sit in separate tables, so each is counted. The
  // pass is run by hand here, which keeps the test from waiting for one.
  EXPECT_EQ(test::queryInt(t(), "SELECT COUNT(*) FROM files WHERE queue_id = ?", q.id), 0);
  EXPECT_EQ(test::queryInt(t(), "SELECT COUNT(*) FROM queue_reservations WHERE queue_id = ?", q.id), 0);
  EXPECT_EQ(test::queryInt(t(), "SELECT COUNT(*) FROM queue_jobs WHERE queue_id = ?", q.id), 0);
}

TEST_P(QueueRoads, SharedQueueEveryConsumerAcksTheSameFile) {
  // No mode is given, and the queue behaves as a shared one: nothing is claimed, and the downloads
  // and acks below carry no receipt.
  const QueueKeys q = test::createQueue(t(), ownerKey, {{"name", "news"}});
  const std::string consumer2 = test::issueKey(t(), "news", ownerKey, "consumer");
  const std::string data = test::patternBytes(5000, 7);
  const std::string id = upload("news", q.producer, "news.bin", data);
  ASSERT_FALSE(id.empty());
  for (const std::string& key : {q.consumer, consumer2, std::string(ownerKey)}) {
    test::HttpResponse got = test::download(t(), id, key);
    ASSERT_EQ(got.status, 200) << got.body.substr(0, 200);
    EXPECT_TRUE(got.body == data);
  }
  // A producer can't read back even the file it uploaded itself.
  EXPECT_EQ(test::download(t(), id, q.producer).status, 403);
  // An ack in a shared queue belongs to the consumer that sent it. The second consumer can still
  // acknowledge after the first, and each finds "acked" in its own listing.
  for (const std::string& key : {q.consumer, consumer2}) {
    Answer acked = test::queueAction(t(), "news", id, "ack", key, "");
    ASSERT_EQ(acked.status, 200) << acked.raw.body;
    Answer mine = call(t(), "GET", "/api/queues/news/files", nullptr, key);
    ASSERT_EQ(mine.body["files"].size(), 1u);
    EXPECT_EQ(mine.body["files"][0]["status"], "acked");
  }
  // The owner's view isn't changed by the consumers' acks, so here the file stays "ready".
  EXPECT_EQ(call(t(), "GET", "/api/queues/news/files", nullptr, ownerKey).body["files"][0]["status"], "ready");
  // Still downloadable after the acknowledgements.
  EXPECT_EQ(test::download(t(), id, q.consumer).status, 200);
}

TEST_P(QueueRoads, QueuedUploadRefusals) {
  const QueueKeys q = test::createQueue(t(), ownerKey, {{"name", "jobs"}, {"mode", "work"}, {"maxBytes", 100}});
  const std::string prepMsg =
      "Queue credentials replace file passwords, download limits and burn-after-read; fixed upload length is required";
  // Each row changes a request that would otherwise be accepted in one respect. Sizes stay at 10
  // or below, well under maxBytes, so capacity can't be the reason except in the last row, where
  // 101 exceeds 100. The "live" row is refused with a general code instead of a queue one.
  struct Prep {
    std::string name;
    json::Value body;
    std::string key;
    long status;
    std::string code, message;
  } preps[] = {
      {"password", {{"filename", "a"}, {"size", 10}, {"queue", "jobs"}, {"password", "pw"}}, q.producer, 400,
       "QUEUE_INVALID_REQUEST", prepMsg},
      {"burn", {{"filename", "a"}, {"size", 10}, {"queue", "jobs"}, {"burnAfterRead", true}}, q.producer, 400,
       "QUEUE_INVALID_REQUEST", prepMsg},
      {"download limit", {{"filename", "a"}, {"size", 10}, {"queue", "jobs"}, {"maxDownloads", 3}}, q.producer, 400,
       "QUEUE_INVALID_REQUEST", prepMsg},
      {"deferred length",
       {{"filename", "a"}, {"size", 0}, {"queue", "jobs"}, {"mode", "sequential"}, {"deferLength", true}},
       q.producer, 400, "QUEUE_INVALID_REQUEST", prepMsg},
      {"live", {{"filename", "a"}, {"size", 10}, {"queue", "jobs"}, {"live", true}, {"liveChecksum", test::sha256Text("x")}},
       q.producer, 400, "INVALID_REQUEST",
       "Live uploads require a signed-in API key and an ordinary, unlimited multipart file"},
      {"consumer", {{"filename", "a"}, {"size", 10}, {"queue", "jobs"}}, q.consumer, 403, "QUEUE_FORBIDDEN",
       "Queue credential does not permit this operation"},
      {"credential without queue", {{"filename", "a"}, {"size", 10}}, q.producer, 401, "QUEUE_UNAUTHORIZED",
       "Invalid API key; scoped queue credentials require a queue"},
      {"over capacity", {{"filename", "a"}, {"size", 101}, {"queue", "jobs"}}, q.producer, 429,
       "QUEUE_QUOTA_EXCEEDED", "Queue storage capacity reached or queue closed"},
  };
  for (const auto& c : preps) {
    SCOPED_TRACE(c.name);
    Answer a = test::prepare(t(), c.body, c.key.c_str());
    EXPECT_EQ(a.status, c.status) << a.raw.body;
    EXPECT_EQ(a.body["code"], c.code);
    EXPECT_EQ(a.body["message"], c.message);
  }
  // A refused prepare must not leave reserved bytes behind. They would count against the 100, and
  // the exact fill further down would then fail.
  EXPECT_EQ(test::queryInt(t(), "SELECT COUNT(*) FROM queue_reservations WHERE queue_id = ?", q.id), 0);
  EXPECT_EQ(test::queryInt(t(), "SELECT COUNT(*) FROM files WHERE queue_id = ?", q.id), 0);

  for (const char* field : {"password", "burnAfterRead", "maxDownloads"}) {
    SCOPED_TRACE(field);
    // The value sent is "false", yet the upload is refused: what counts is that the field is
    // present, not what it says.
    Answer a = test::quickQueued(t(), "jobs", q.producer, "a.txt", "abc", {{field, "false"}});
    EXPECT_EQ(a.status, 400) << a.raw.body;
    EXPECT_EQ(a.body["code"], "QUEUE_INVALID_REQUEST");
    EXPECT_EQ(a.body["message"], "Queue credentials replace file passwords and download limits");
  }
  // Filling the capacity exactly is allowed; one byte more is not.
  Answer exact = test::quickQueued(t(), "jobs", q.producer, "fill.bin", std::string(100, 'f'));
  ASSERT_EQ(exact.status, 200) << exact.raw.body;
  Answer more = test::quickQueued(t(), "jobs", q.producer, "more.bin", "m");
  EXPECT_EQ(more.status, 429);
  EXPECT_EQ(more.body["code"], "QUEUE_QUOTA_EXCEEDED");
  // The one reservation is the exact fill; the refused byte added none.
  EXPECT_EQ(test::queryInt(t(), "SELECT COUNT(*) FROM queue_reservations WHERE queue_id = ?", q.id), 1);
}

// Another account names its own queue after this queue's id (names are
// the owner's own, so it may). Neither that account's key nor the
// credentials of its queue reach this queue's files: not the download, not
// a write into a pending upload, its completion, cancel, status or session
// head, not the queue itself or a prepare into it. This queue's consumer
// then gets this queue's bytes.
TEST_P(QueueRoads, AQueueNamedAfterAnotherQueuesIdReachesNoneOfItsFiles) {
  const QueueKeys a = test::createQueue(t(), ownerKey, {{"name", "payroll"}});
  const std::string salaries = "name,salary\nada,100\nbob,200\n";
  const std::string salariesID = upload("payroll", a.producer, "salaries.csv", salaries);
  ASSERT_FALSE(salariesID.empty());
  const std::string mine = "owner's data";
  const std::string theirs = "ATTACKERDATA";
  // Both texts have twelve bytes, so a foreign write that got through would fit the declared size
  // and show up as wrong content rather than as a length error.
  ASSERT_EQ(mine.size(), theirs.size());
  std::string pending[2];  // a single session and a sequential one
  for (int i = 0; i < 2; i++) {
    // Two modes are prepared because their bytes arrive by different routes: PUT on the data route
    // for the single one, PATCH on the session route for the sequential one.
    Answer p = test::prepare(t(),
                             {{"filename", "next.csv"},
                              {"size", static_cast<int64_t>(mine.size())},
                              {"queue", a.id},
                              {"mode", i == 0 ? "single" : "sequential"}},
                             a.producer.c_str());
    ASSERT_EQ(p.status, 200) << p.raw.body;
    pending[i] = p.body["id"];
  }
  // The starting point, before the second queue exists: the other account doesn't find the file.
  // Creating a queue with a clever name must not improve on that.
  EXPECT_EQ(test::download(t(), salariesID, test::otherKey).status, 404);

  // From here on the same string is the id of one queue and the name of another, so a lookup that
  // mixes up the two could pick the wrong one.
  const QueueKeys b = test::createQueue(t(), test::otherKey, {{"name", a.id}});
  ASSERT_FALSE(b.id.empty());
  // Its own queue is still its own by its id.
  Answer own = call(t(), "GET", "/api/queues/" + b.id, nullptr, test::otherKey);
  EXPECT_EQ(own.status, 200) << own.raw.body;
  EXPECT_EQ(own.body["name"], a.id);

  struct Try {
    std::string what, method, path, body;
    test::Headers headers;
  };
  // Covers reading, writing, finishing, inspecting and cancelling, as well as the queue itself.
  // The pending uploads have to survive all of it, because they are finished for real afterwards.
  const std::vector<Try> tries = {
      {"download", "GET", "/d/" + salariesID, "", {}},
      {"single write", "PUT", "/api/upload/data/" + pending[0], theirs, {}},
      {"sequential write",
       "PATCH",
       "/api/upload/session/" + pending[1],
       theirs,
       {{"Content-Type", "application/partial-upload"}, {"Upload-Offset", "0"}, {"Upload-Complete", "?1"}}},
      {"completion", "POST", "/api/upload/complete", json::dump(json::Value{{"id", pending[0]}}),
       {{"Content-Type", "application/json"}}},
      {"status", "GET", "/api/upload/status/" + pending[0], "", {}},
      {"session head", "HEAD", "/api/upload/session/" + pending[0], "", {}},
      {"cancel", "DELETE", "/api/upload/session/" + pending[0], "", {}},
      {"queue", "GET", "/api/queues/" + a.id, "", {}},
      {"prepare", "POST", "/api/upload/prepare",
       json::dump(json::Value{{"filename", "x.csv"}, {"size", 3}, {"queue", a.id}}),
       {{"Content-Type", "application/json"}}},
  };
  // The expected answer depends on the caller and not on the route. An account key is told that
  // the queue doesn't exist, while a credential of another queue is told that it is forbidden.
  struct Caller {
    std::string who, key;
    long status;
    std::string code;
  } callers[] = {
      {"the other account's key", test::otherKey, 404, "QUEUE_NOT_FOUND"},
      {"its queue's producer", b.producer, 403, "QUEUE_FORBIDDEN"},
      {"its queue's consumer", b.consumer, 403, "QUEUE_FORBIDDEN"},
  };
  for (const Caller& c : callers) {
    for (const Try& tr : tries) {
      SCOPED_TRACE(c.who + ": " + tr.what);
      test::HttpRequest req{.method = tr.method,
                            .url = t().url(tr.path),
                            .headers = tr.headers,
                            .body = tr.body,
                            .sendBody = !tr.body.empty(),
                            .sendUploadToken = false};
      // The key is added last, which lets the nine requests be reused for all three callers, 27
      // combinations in total.
      req.headers.push_back({"X-API-Key", c.key});
      test::HttpResponse r = test::http(req);
      EXPECT_EQ(r.status, c.status) << r.body;
      if (tr.method != "HEAD") {
        const json::Value body = test::answerOf(r).body;
        // An answer that isn't a JSON object compares as an empty code, so file content that
        // slipped through is reported as a mismatch instead of throwing.
        EXPECT_EQ(body.is_object() ? body.value("code", "") : "", c.code) << r.body;
      }
    }
  }
  // The refused prepare named the string that both queues share, so it must not have ended up in
  // the second queue either.
  EXPECT_EQ(test::queryInt(t(), "SELECT COUNT(*) FROM files WHERE queue_id = ?", b.id), 0);

  // Untouched, the owner's producer finishes both with its own bytes, and
  // the owner's consumer receives them.
  for (const std::string& id : pending) {
    // "preparing" at offset 0 means that no cancel, completion or write from the calls above took
    // effect.
    EXPECT_EQ(test::queryText(t(), "SELECT status FROM files WHERE id = ?", id), "preparing");
    EXPECT_EQ(test::queryInt(t(), "SELECT upload_offset FROM files WHERE id = ?", id), 0);
  }
  test::HttpResponse sent = test::http(test::HttpRequest{.method = "PUT",
                                                         .url = t().url("/api/upload/data/" + pending[0]),
                                                         .headers = {{"X-API-Key", a.producer}},
                                                         .body = mine,
                                                         .sendBody = true});
  ASSERT_EQ(sent.status, 200) << sent.body;
  Answer done = test::complete(t(), {{"id", pending[0]}}, a.producer.c_str());
  ASSERT_EQ(done.status, 200) << done.raw.body;
  // The sequential upload needs no separate completion call: Upload-Complete set to ?1 on its only
  // request, which starts at offset 0, marks these bytes as the last.
  test::HttpResponse appended =
      test::http(test::HttpRequest{.method = "PATCH",
                                   .url = t().url("/api/upload/session/" + pending[1]),
                                   .headers = {{"X-API-Key", a.producer},
                                               {"Content-Type", "application/partial-upload"},
                                               {"Upload-Offset", "0"},
                                               {"Upload-Complete", "?1"}},
                                   .body = mine,
                                   .sendBody = true});
  ASSERT_LT(appended.status, 300) << appended.body;
  // The consumer downloads without claiming, since "payroll" was created without a mode, like the
  // shared queue above.
  for (const auto& [id, bytes] : {std::pair{salariesID, salaries}, std::pair{pending[0], mine},
                                  std::pair{pending[1], mine}}) {
    test::HttpResponse got = test::download(t(), id, a.consumer);
    EXPECT_EQ(got.status, 200) << got.body.substr(0, 200);
    EXPECT_TRUE(got.body == bytes) << id;
  }
}

// Eight consumers drain one work queue of 40 files at once over HTTP:
// claim, download with the receipt, acknowledge. A fifth of the first
// claims are abandoned; once their leases lapse they are claimed again.
// Every file ends acknowledged by exactly one consumer, none twice, none
// lost, and every download gave the file's own bytes.
TEST_P(QueueRoads, ConcurrentConsumersDeliverEachFileExactlyOnce) {
  const QueueKeys q = test::createQueue(t(), ownerKey, {{"name", "drain"}, {"mode", "work"}});
  constexpr int files = 40;
  constexpr int consumers = 8;
  std::map<std::string, std::string> content;
  for (int i = 0; i < files; i++) {
    // The text begins with the file's number, so no two files are alike and a download that
    // returned another file's bytes would be noticed.
    const std::string data = "file " + std::to_string(i) + " " + test::patternBytes(64, static_cast<unsigned>(i));
    Answer a = test::quickQueued(t(), "drain", q.producer, "f" + std::to_string(i), data);
    ASSERT_EQ(a.status, 200) << a.raw.body;
    // Filled before the threads start and then just read through at(), so the threads can share it
    // without the mutex.
    content[a.body["id"]] = data;
  }
  std::vector<std::string> keys;
  // A lease is tied to the consumer's key, so each thread gets its own; with a shared key the
  // threads would count as one consumer.
  for (int i = 0; i < consumers; i++) keys.push_back(test::issueKey(t(), "drain", ownerKey, "consumer"));

  // Guards the two maps that the threads write; the counters beside them are atomic and need no
  // lock.
  std::mutex mu;
  std::map<std::string, int> acked;  // file id -> successful acks
  std::map<std::string, std::string> abandonedReceipt;
  std::atomic<int> wrong{0}, claims{0};
  // Runs in each thread and claims until the queue offers nothing more. Failures are counted in
  // wrong and checked after the join, so one bad answer doesn't hide what the other threads find.
  auto drain = [&](int who, bool abandonSome) {
    for (int n = 0;; n++) {
      Answer c = claim(t(), "drain", keys[who]);
      if (c.status != 200) {
        wrong++;
        return;
      }
      // A null item means that nothing can be claimed now. Files leased to others aren't waited
      // for, so abandoned ones don't keep the first round running.
      if (c.body["item"].is_null()) return;
      claims++;
      const std::string id = c.body["item"]["id"];
      const std::string receipt = c.body["item"]["receipt"];
      // Picks a thread's second claim and then every fifth one after it (n = 1, 6, 11). Starting
      // at 1 rather than 0 lets each thread complete a normal delivery first. The receipt is kept
      // for the last check.
      if (abandonSome && n % 5 == 1) {
        std::lock_guard<std::mutex> lock(mu);
        abandonedReceipt[id] = receipt;
        continue;
      }
      test::HttpResponse got = test::download(t(), id, keys[who], receipt);
      if (got.status != 200 || got.body != content.at(id)) wrong++;
      Answer a = test::queueAction(t(), "drain", id, "ack", keys[who], receipt);
      if (a.status != 200) {
        wrong++;
        continue;
      }
      // Locked after the requests are done, so the threads really do overlap in their claims,
      // downloads and acks.
      std::lock_guard<std::mutex> lock(mu);
      acked[id]++;
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < consumers; i++) threads.emplace_back(drain, i, true);
  for (auto& th : threads) th.join();
  // The joined threads have to leave the vector: the second loop below joins everything in it, and
  // joining a thread twice throws.
  threads.clear();
  ASSERT_EQ(wrong.load(), 0);
  // Forty files among eight threads mean that at least one thread makes five claims or more and so
  // passes n = 1. Something is abandoned however the threads are scheduled.
  ASSERT_FALSE(abandonedReceipt.empty());
  // After the first round each file is either acknowledged or abandoned, for example 32 and 8. A
  // file that was handed out twice or lost would upset the sum.
  EXPECT_EQ(acked.size() + abandonedReceipt.size(), static_cast<size_t>(files));

  // The abandoned leases lapse (the clock moves past their end).
  ASSERT_TRUE(t().app().db()->exec("UPDATE queue_jobs SET lease_until = ? WHERE state = 'leased'",
                                 timeutil::nowUnix() - 1));
  // The second round abandons nothing, so it has to finish just the files whose leases were ended
  // above.
  for (int i = 0; i < consumers; i++) threads.emplace_back(drain, i, false);
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(acked.size(), static_cast<size_t>(files));
  for (const auto& [id, n] : acked) EXPECT_EQ(n, 1) << id;
  // Each abandoned file is claimed twice and the others once: with 8 abandoned that makes 48
  // claims. A higher number would mean that an acknowledged file was handed out again.
  EXPECT_EQ(claims.load(), files + static_cast<int>(abandonedReceipt.size()));
  EXPECT_EQ(test::queryInt(t(), "SELECT COUNT(*) FROM queue_jobs WHERE queue_id = ? AND state = 'acked'", q.id), files);
  // An abandoned receipt opens nothing once its file was claimed again.
  const auto& [lostID, lostReceipt] = *abandonedReceipt.begin();
  // Whether or not keys[0] is the consumer that abandoned this file, the answer is the same,
  // because the lease behind the receipt is gone.
  EXPECT_EQ(test::download(t(), lostID, keys[0], lostReceipt).status, 409);
}

// Runs the tests above once per backend. The last argument turns the backend's name into the
// suffix of the test name, so names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Stores, QueueRoads, ::testing::Values(Backend{"local", false}, Backend{"radosgw", true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lumbra
