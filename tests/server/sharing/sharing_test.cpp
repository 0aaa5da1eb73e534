// The queue and sharing services the upload road relies on: credentials,
// capacity reservations, the link lifetime policy and expiry rules.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/core/timeutil.h"
#include "server/base/helpers.h"
#include "server/queues/queues.h"
#include "server/sharing/sharing.h"
#include "tests/support/app_fixture.h"
#include "tests/support/recorder.h"

namespace lumbra {
namespace {

using test::ResponseRecorder;
using test::TestApp;

// Exercises queue credentials, capacity reservations and link expiry by calling the services
// directly, with no HTTP round trip. Tests that need stored state start their own TestApp, and a
// ResponseRecorder catches the refusal a service writes when it returns no result. The queue tests
// first run seedQueues, which inserts owners, then the queues naming them, then the credentials
// naming those queues. Keys are stored through hashString, so the tests present the plain text.
// The expiry helpers are free functions and need no app.
void seedQueues(test::RunningApp& a) {
  auto now = isoNow();
  for (auto [id, key, status] : {std::tuple{"owner", "lmf_owner", "active"}, std::tuple{"other", "lmf_other", "active"},
                                 std::tuple{"off", "lmf_off", "disabled"}}) {
    ASSERT_TRUE(a.db()->exec(
        "INSERT INTO api_keys (id, name, key_prefix, key_hash, status, created_at) VALUES (?, ?, ?, ?, ?, ?)", id, id,
        key, hashString(key), status, now));
  }
  for (auto [id, name, owner, status, maxBytes] :
       {std::tuple{"q_1", "inbox", "owner", "active", 100}, std::tuple{"q_2", "closed", "owner", "closed", 100},
        std::tuple{"q_3", "dead", "off", "active", 100}}) {
    ASSERT_TRUE(a.db()->exec(
        "INSERT INTO queues (id, name, owner_id, mode, retention, lease_seconds, max_bytes, status, created_at) "
        "VALUES (?, ?, ?, 'work', 3600, 60, ?, ?, ?)",
        id, name, owner, maxBytes, status, now));
  }
  // k_d is active itself, but its queue q_3 belongs to the disabled key "off", so a refusal of it
  // can only come from the owner's state. k_r differs from k_p in its revoked status, which
  // isolates that check.
  for (auto [id, queue, role, secret, status] :
       {std::tuple{"k_p", "q_1", "producer", "qk_producer", "active"},
        std::tuple{"k_c", "q_1", "consumer", "qk_consumer", "active"},
        std::tuple{"k_r", "q_1", "producer", "qk_revoked", "revoked"},
        std::tuple{"k_d", "q_3", "producer", "qk_deadowner", "active"}}) {
    ASSERT_TRUE(a.db()->exec(
        "INSERT INTO queue_keys (id, queue_id, name, role, key_hash, key_prefix, status, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        id, queue, id, role, hashString(secret), secret, status, now));
  }
}

// A queue can be named by id or by name. An owning API key resolves as admin with the member
// "owner:" plus its id, while a scoped credential carries its own role and id. Another owner's
// queue and a closed one give the same 404, so the answer does not tell them apart.
TEST(QueueAccess, Resolution) {
  TestApp t;
  test::RunningApp& a = t.app();
  seedQueues(a);
  struct Case {
    std::string key, ref;
    bool ok;
    std::string role, member;
    int status;
    std::string code, message;
  } cases[] = {
      {"", "q_1", false, "", "", 401, "QUEUE_UNAUTHORIZED", "A queue credential or owning API key is required"},
      {"lmf_owner", "q_1", true, "admin", "owner:owner", 0, "", ""},
      {"lmf_owner", "inbox", true, "admin", "owner:owner", 0, "", ""},
      {"lmf_owner", "closed", false, "", "", 404, "QUEUE_NOT_FOUND", "Queue not found for this owner"},
      {"lmf_other", "q_1", false, "", "", 404, "QUEUE_NOT_FOUND", "Queue not found for this owner"},
      {"qk_producer", "inbox", true, "producer", "k_p", 0, "", ""},
      {"qk_consumer", "q_1", true, "consumer", "k_c", 0, "", ""},
      {"qk_producer", "q_2", false, "", "", 403, "QUEUE_FORBIDDEN", "Credential belongs to another queue"},
      {"qk_revoked", "q_1", false, "", "", 401, "QUEUE_UNAUTHORIZED", "Invalid or revoked queue credential"},
      {"qk_deadowner", "q_3", false, "", "", 401, "QUEUE_UNAUTHORIZED", "Invalid or revoked queue credential"},
      {"lmf_off", "q_3", false, "", "", 401, "QUEUE_UNAUTHORIZED", "Invalid or revoked queue credential"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.ref);
    ResponseRecorder w;
    lumbra::http::Request r;
    if (!c.key.empty()) r.header.set("X-API-Key", c.key);
    auto access = a.queues().resolveQueueAccess(w, r, c.ref);
    EXPECT_EQ(access.has_value(), c.ok);
    if (c.ok && access) {
      EXPECT_FALSE(w.wroteHeader());
      EXPECT_EQ(access->Role, c.role);
      EXPECT_EQ(access->Member, c.member);
      // The successful cases use both "q_1" and "inbox", so this also proves that a name is
      // resolved to the queue's id.
      EXPECT_EQ(access->Q.ID, "q_1");
    } else {
      EXPECT_EQ(w.status(), c.status);
      auto b = json::Value::parse(w.body);
      EXPECT_EQ(b["code"], c.code);
      EXPECT_EQ(b["message"], c.message);
      EXPECT_EQ(b["action"], "inspect_queue");
      EXPECT_EQ(b["retryable"], false);
    }
  }
}

// An empty reference means an upload without a queue: it may be anonymous, but a scoped credential
// is refused there. With a queue, the producer's upload is booked under the queue owner's key,
// "owner", and not under k_p.
TEST(QueueAccess, UploadQueue) {
  TestApp t;
  test::RunningApp& a = t.app();
  seedQueues(a);
  struct Case {
    std::string key, ref;
    bool ok;
    std::string keyID;
    bool hasAccess;
    std::string message;
  } cases[] = {
      {"", "", true, "", false, ""},
      {"lmf_owner", "", true, "owner", false, ""},
      {"qk_producer", "", false, "", false, "Invalid API key; scoped queue credentials require a queue"},
      {"qk_producer", "q_1", true, "owner", true, ""},
      {"qk_consumer", "q_1", false, "", false, "Queue credential does not permit this operation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.ref);
    ResponseRecorder w;
    lumbra::http::Request r;
    if (!c.key.empty()) r.header.set("X-API-Key", c.key);
    auto res = a.queues().uploadQueue(w, r, c.ref);
    EXPECT_EQ(res.has_value(), c.ok);
    // A refused case has no result to read, so it is compared as an empty key id, which is what
    // the table holds for it.
    EXPECT_EQ(res ? res->keyID : "", c.keyID);
    EXPECT_EQ(res && res->access.has_value(), c.hasAccess);
    if (!c.ok) {
      EXPECT_EQ(json::Value::parse(w.body)["message"], c.message);
    }
  }
}

TEST(QueueReservation, CapacityIsNeverOverbookedUnderConcurrency) {
  TestApp t;
  test::RunningApp& a = t.app();
  seedQueues(a);
  queueAccess access;
  // Only the id is filled in, so the limit of 100 bytes has to come from the stored queue row.
  access.Q.ID = "q_1";
  std::atomic<int> granted{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; i++) {
    // The index is captured by value because the loop moves on while the threads run. The recorder
    // and request are local to each thread, and the file ids differ, so the threads compete only
    // for capacity.
    threads.emplace_back([&, i] {
      ResponseRecorder w;
      lumbra::http::Request r;
      if (a.queues().reserveQueue(w, r, &access, "file" + std::to_string(i), 30)) {
        granted++;
      } else {
        EXPECT_EQ(w.status(), 429);
        refused++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(granted.load(), 3);  // 3 x 30 <= 100 < 4 x 30
  EXPECT_EQ(refused.load(), 13);
  // The stored rows must agree with the answers: 3 grants of 30 make 90, so the 13 refusals left
  // no reservation behind.
  auto sum = a.db()->queryRow("SELECT SUM(size) FROM queue_reservations WHERE queue_id = 'q_1'");
  EXPECT_EQ((*sum)->int64(0), 90);

  ResponseRecorder zero;
  lumbra::http::Request r;
  // Zero bytes would still fit beside the 90 reserved, so this refusal is about the size itself
  // and not about capacity.
  EXPECT_FALSE(a.queues().reserveQueue(zero, r, &access, "fz", 0));
  EXPECT_EQ(json::Value::parse(zero.body)["message"], "Queue uploads require a fixed nonzero size");
  queueAccess closed;
  closed.Q.ID = "q_2";
  ResponseRecorder w2;
  // One byte is far below the 100 that q_2 allows and nothing is reserved there, so the closed
  // status is what refuses it.
  EXPECT_FALSE(a.queues().reserveQueue(w2, r, &closed, "fc", 1));
  EXPECT_EQ(w2.status(), 429);
  ResponseRecorder none;
  // A null access stands for an upload without a queue: it passes, even with the zero size refused
  // above.
  EXPECT_TRUE(a.queues().reserveQueue(none, r, nullptr, "fn", 0));
}

TEST(Expiry, ParseExpiry) {
  using namespace std::chrono;
  auto future = timeutil::now() + hours(2);
  std::string z = timeutil::formatRFC3339(future);
  auto shifted = floor<seconds>(future);
  // The same instant written with +08:00 and a fraction.
  std::string local = timeutil::formatRFC3339(shifted + hours(8));
  // The first 19 characters are the date and time without the zone. For example, 10:00:05Z becomes
  // 18:00:05.75+08:00, and parseExpiry must return 10:00:05Z, in UTC with the fraction dropped.
  local = local.substr(0, 19) + ".75+08:00";
  struct Case {
    std::string in;
    bool ok;
    std::string out;     // when ok
    std::string prefix;  // error prefix when not
  } cases[] = {
      {"", true, "", ""},
      {z, true, z, ""},
      {local, true, z, ""},
      {"2001-01-01T00:00:00Z", false, "", "expiresAt must be set to a future time"},
      {"tomorrow", false, "", "expiresAt must be a valid RFC 3339 timestamp: "},
  };
  for (const auto& c : cases) {
    auto r = parseExpiry(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test
      // that leaves the parser's own detail after the colon open.
      EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << r.error().message();
    }
  }
}

TEST(SharingPolicy, DefaultsConfigurationAndRow) {
  {
    TestApp t;
    auto p = t.app().sharing().sharingPolicy().value();
    EXPECT_EQ(p.AnonymousHours, 24);
    EXPECT_EQ(p.RegisteredHours, 168);
  }
  {
    // The policy counts whole hours, so 36h59m is cut to 36 and not rounded to 37.
    TestApp t(std::map<std::string, std::string>{{"LUMBRA_ANONYMOUS_TTL", "36h59m"}});
    EXPECT_EQ(t.app().sharing().sharingPolicy()->AnonymousHours, 36);
    // The row is added after the policy was already read once from the running app, so the next
    // call must look again and prefer the row to the environment.
    ASSERT_TRUE(t.app().db()->exec("INSERT INTO sharing_policy (id, anonymous_hours, registered_hours) VALUES (1, 2, 5)"));
    auto p = t.app().sharing().sharingPolicy().value();
    EXPECT_EQ(p.AnonymousHours, 2);
    EXPECT_EQ(p.RegisteredHours, 5);

    // The lifetime limit applies per kind of sender.
    auto anon = t.app().sharing().sharingExpiry("", timeutil::formatRFC3339(timeutil::now() + std::chrono::hours(3)));
    ASSERT_FALSE(anon);
    EXPECT_EQ(anon.error().message, "链接有效期不能超过 2 小时");
    // The same three hours exceed the anonymous limit of 2 but stay within the registered limit of
    // 5. A non-empty key id is enough to select the latter.
    auto keyed = t.app().sharing().sharingExpiry("k", timeutil::formatRFC3339(timeutil::now() + std::chrono::hours(3)));
    EXPECT_TRUE(keyed);
    auto dflt = t.app().sharing().sharingExpiry("", "");
    ASSERT_TRUE(dflt);
    auto when = timeutil::parseRFC3339(*dflt);
    ASSERT_TRUE(when);
    auto diff = std::chrono::duration_cast<std::chrono::seconds>(*when - timeutil::now()).count();
    // With no expiry requested, the anonymous limit becomes the lifetime: 2 hours are 7200
    // seconds, with 5 allowed for time passing between the calls.
    EXPECT_NEAR(static_cast<double>(diff), 7200.0, 5.0);
  }
}

TEST(Expiry, QueueRetentionCaps) {
  queueAccess access;
  access.Q.Retention = 3600;
  std::string soon = timeutil::formatRFC3339(timeutil::now() + std::chrono::minutes(10));
  std::string late = timeutil::formatRFC3339(timeutil::now() + std::chrono::hours(5));
  EXPECT_EQ(queueExpiry(nullptr, late), late);
  EXPECT_EQ(queueExpiry(&access, soon), soon);
  auto capped = timeutil::parseRFC3339(queueExpiry(&access, late));
  ASSERT_TRUE(capped);
  // Retention of 3600 seconds caps the five hours at 60 minutes from the call; the extra minute
  // keeps the comparison off the exact edge.
  EXPECT_LT(*capped, timeutil::now() + std::chrono::minutes(61));
  EXPECT_FALSE(queueExpiry(&access, "").empty());
}

}  // namespace
}  // namespace lumbra
