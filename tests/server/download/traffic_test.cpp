// Download traffic: bookings on a real database, the report as a function
// and through its handler over HTTP, and the administrator token gate.
#include "lib/log/log.h"
#include "server/download/downloads.h"
#include "server/download/traffic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/core/timeutil.h"
#include "lib/json/json.h"
#include "server/schema.h"
#include "tests/support/app_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"

namespace lumbra {
namespace {

using test::HttpResponse;
using test::TempDir;
using test::TestApp;

constexpr char adminToken[] = "test-admin-token-0123456789abcdef";  // set by TestApp

struct CancelledContext : http::Context {
  bool done() const override { return true; }
};

timeutil::Instant at(const std::string& rfc3339) {
  auto t = timeutil::parseRFC3339(rfc3339);
  if (!t) throw std::runtime_error("bad time " + rfc3339);
  return *t;
}

fileRecord file(const std::string& id, const std::string& profile = "local") {
  fileRecord f;
  f.ID = id;
  f.StorageProfile = profile;
  return f;
}

// One booking with a chosen time stamp, as the schema stores it.
void book(DB& db, const std::string& fileID, const std::string& profile, const std::string& mode, int64_t bytes,
          int estimated, const std::string& status, const std::string& createdAt = "2026-10-23T04:05:06Z") {
  auto r = db.exec(
      "INSERT INTO download_traffic (file_id, storage_profile, mode, bytes, estimated, status, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      fileID, profile, mode, bytes, estimated, status, createdAt);
  ASSERT_TRUE(r) << r.error().message();
}

// The route is part of the App's own table.
void registerTraffic(test::RunningApp&) {}

HttpResponse getTraffic(TestApp& t, std::vector<std::pair<std::string, std::string>> headers = {
                                        {"Authorization", std::string("Bearer ") + adminToken}}) {
  return test::httpGet(t.url("/api/admin/traffic"), std::move(headers));
}

using test::LogCapture;

// ---- requestedDownloadBytes ----

TEST(RequestedDownloadBytes, Table) {
  struct Case {
    const char* name;
    int64_t size;
    const char* etag;  // nullptr: no ETag
    const char* range;
    const char* ifRange;  // nullptr: header absent
    int64_t want;
  } cases[] = {
      {"no range gives the size", 1000, "e1", "", nullptr, 1000},
      {"first 100 bytes", 1000, "e1", "bytes=0-99", nullptr, 100},
      {"open-ended range", 1000, "e1", "bytes=900-", nullptr, 100},
      {"end past the size is capped", 1000, "e1", "bytes=990-5000", nullptr, 10},
      {"suffix longer than the file", 20, "e1", "bytes=-50", nullptr, 20},
      {"suffix", 1000, "e1", "bytes=-50", nullptr, 50},
      {"two ranges", 1000, "e1", "bytes=0-9,20-29", nullptr, 0},
      {"capital unit", 1000, "e1", "Bytes=0-9", nullptr, 0},
      {"start past the end", 1000, "e1", "bytes=1000-", nullptr, 0},
      {"any range of an empty file", 0, "e1", "bytes=0-0", nullptr, 0},
      {"empty file without range", 0, "e1", "", nullptr, 0},
      {"If-Range equal to the quoted ETag keeps the range", 1000, "e1", "bytes=0-99", "\"e1\"", 100},
      {"If-Range not the ETag drops the range", 1000, "e1", "bytes=0-99", "\"other\"", 1000},
      {"unquoted ETag in If-Range drops the range", 1000, "e1", "bytes=0-99", "e1", 1000},
      {"If-Range drops even an invalid range", 1000, "e1", "bytes=0-9,20-29", "\"x\"", 1000},
      {"empty If-Range drops the range", 1000, "e1", "bytes=0-99", "", 1000},
      {"absent ETag matches two quotes", 1000, nullptr, "bytes=0-99", "\"\"", 100},
      {"absent ETag and another validator", 1000, nullptr, "bytes=0-99", "\"e1\"", 1000},
  };
  for (const Case& c : cases) {
    http::Request r;
    if (*c.range) r.header.set("Range", c.range);
    if (c.ifRange) r.header.set("If-Range", c.ifRange);
    fileRecord f = file("f1");
    f.Size = c.size;
    if (c.etag) f.ETag = c.etag;
    EXPECT_EQ(requestedDownloadBytes(r, f), c.want) << c.name;
  }
}

// ---- month start ----

TEST(TrafficMonthStart, Table) {
  struct Case {
    const char* now;
    const char* want;
  } cases[] = {
      {"2026-12-15T06:00:00Z", "2026-12-01T00:00:00Z"},
      {"2026-12-01T00:00:00Z", "2026-12-01T00:00:00Z"},
      {"2026-11-30T23:59:59.999Z", "2026-11-01T00:00:00Z"},
      {"2027-01-01T00:30:00+01:00", "2026-12-01T00:00:00Z"},  // still December in UTC
      {"2028-02-29T12:00:00Z", "2028-02-01T00:00:00Z"},
      {"2026-03-31T23:00:00-02:00", "2026-04-01T00:00:00Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(trafficMonthStart(at(c.now)), c.want) << c.now;
}

// ---- bookings ----

class TrafficBooking : public ::testing::Test {
 protected:
  TestApp t;
  test::RunningApp& app = t.app();

  std::vector<sql::Row> traffic() {
    auto rows = app.db()->query(
        "SELECT file_id, storage_profile, mode, bytes, estimated, status, created_at FROM download_traffic "
        "ORDER BY id");
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<sql::Row>{};
  }
  std::vector<sql::Row> usage() {
    auto rows = app.db()->query("SELECT id, identity, kind, bytes, estimated, created_at FROM account_usage_events");
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<sql::Row>{};
  }
};

bool rfc3339UTC(const std::string& s) {
  return s.size() == 20 && s.back() == 'Z' && timeutil::parseRFC3339(s).has_value();
}

TEST_F(TrafficBooking, EachKindIsStoredAsGiven) {
  struct Case {
    const char* mode;
    const char* status;
    bool estimated;
    int64_t bytes;
  } cases[] = {
      {"proxy", "completed", false, 1000},    {"proxy", "interrupted", false, 123},
      {"direct", "granted", true, 4096},      {"direct", "granted-head", true, 4096},
      {"live-direct", "granted", true, 512},  {"live-proxy", "completed", false, 512},
      {"live-proxy", "interrupted", false, 0},
  };
  http::BackgroundContext ctx;
  for (const Case& c : cases)
    app.downloads().recordDownloadTraffic(ctx, file("f1", "s3main"), c.mode, c.bytes, c.estimated, c.status);

  auto rows = traffic();
  ASSERT_EQ(rows.size(), std::size(cases));
  for (size_t i = 0; i < rows.size(); i++) {
    SCOPED_TRACE(cases[i].mode + std::string(" ") + cases[i].status);
    EXPECT_EQ(rows[i].text(0), "f1");
    EXPECT_EQ(rows[i].text(1), "s3main");
    EXPECT_EQ(rows[i].text(2), cases[i].mode);
    EXPECT_EQ(rows[i].int64(3), cases[i].bytes);
    EXPECT_EQ(rows[i].int64(4), cases[i].estimated ? 1 : 0);
    EXPECT_EQ(rows[i].text(5), cases[i].status);
    EXPECT_TRUE(rfc3339UTC(rows[i].text(6))) << rows[i].text(6);
  }
  EXPECT_TRUE(usage().empty()) << "no identity, no usage event";
}

TEST_F(TrafficBooking, IdentityAlsoBooksAUsageEvent) {
  http::BackgroundContext ctx;
  app.downloads().recordDownloadTraffic(ctx, file("f1"), "proxy", 700, false, "completed", "account:acc1");
  app.downloads().recordDownloadTraffic(ctx, file("f2"), "direct", 900, true, "granted", "key:k1");
  app.downloads().recordDownloadTraffic(ctx, file("f3"), "proxy", 5, false, "completed", "");

  EXPECT_EQ(traffic().size(), 3u);
  auto ev = usage();
  ASSERT_EQ(ev.size(), 2u);
  std::sort(ev.begin(), ev.end(), [](const sql::Row& a, const sql::Row& b) { return a.text(1) < b.text(1); });
  struct Want {
    const char* identity;
    int64_t bytes;
    int estimated;
  } want[] = {{"account:acc1", 700, 0}, {"key:k1", 900, 1}};
  for (size_t i = 0; i < 2; i++) {
    const std::string id = ev[i].text(0);
    EXPECT_EQ(id.size(), 20u);
    EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << id;
    EXPECT_EQ(ev[i].text(1), want[i].identity);
    EXPECT_EQ(ev[i].text(2), "download");
    EXPECT_EQ(ev[i].int64(3), want[i].bytes);
    EXPECT_EQ(ev[i].int64(4), want[i].estimated);
    EXPECT_TRUE(rfc3339UTC(ev[i].text(5)));
  }
  EXPECT_NE(ev[0].text(0), ev[1].text(0));
}

TEST_F(TrafficBooking, NegativeBytesAreBookedAsZero) {
  http::BackgroundContext ctx;
  app.downloads().recordDownloadTraffic(ctx, file("f1"), "proxy", -42, false, "interrupted", "key:k1");
  auto rows = traffic();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].int64(3), 0);
  auto ev = usage();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].int64(3), 0);
}

TEST_F(TrafficBooking, SchemaRefusesNegativeBytes) {
  auto r = app.db()->exec(
      "INSERT INTO download_traffic (file_id, storage_profile, mode, bytes, estimated, status, created_at) "
      "VALUES ('f1', 'local', 'proxy', -1, 0, 'completed', '2026-10-23T04:05:06Z')");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("CHECK constraint failed"), std::string::npos) << r.error().message();
  EXPECT_TRUE(traffic().empty());
}

TEST_F(TrafficBooking, GoneClientIsStillBooked) {
  CancelledContext gone;
  app.downloads().recordDownloadTraffic(gone, file("f1"), "proxy", 300, false, "interrupted", "key:k1");
  auto rows = traffic();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text(5), "interrupted");
  EXPECT_EQ(rows[0].int64(3), 300);
  EXPECT_EQ(usage().size(), 1u);
}

TEST_F(TrafficBooking, FailedBookingIsLoggedNotThrown) {
  ASSERT_TRUE(app.db()->execScript(
      "CREATE TRIGGER refuse_traffic BEFORE INSERT ON download_traffic BEGIN SELECT RAISE(ABORT, 'disk on fire'); "
      "END"));
  LogCapture cap(app.log());
  http::BackgroundContext ctx;
  app.downloads().recordDownloadTraffic(ctx, file("f9"), "direct", 10, true, "granted", "key:k1");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN record download traffic id=f9 mode=direct error="), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("disk on fire"), std::string::npos) << lines[0];
  EXPECT_EQ(usage().size(), 1u) << "the usage event is independent of the booking";
}

// The usage event is a best-effort write: its failure is logged, naming
// the write, and the booking stays.
TEST_F(TrafficBooking, FailedUsageEventIsLoggedAndTheBookingStays) {
  ASSERT_TRUE(app.db()->execScript(
      "CREATE TRIGGER refuse_usage BEFORE INSERT ON account_usage_events BEGIN SELECT RAISE(ABORT, 'no'); END"));
  LogCapture cap(app.log());
  http::BackgroundContext ctx;
  app.downloads().recordDownloadTraffic(ctx, file("f1"), "proxy", 10, false, "completed", "key:k1");
  EXPECT_EQ(traffic().size(), 1u);
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN best-effort write failed write=\"usage event of a download\""), std::string::npos)
      << lines[0];
}

// ---- the report as a function ----

class TrafficReport : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<DB> db = [this] {
    auto d = openDB(dir.file("lumbra.db"));
    if (!d) throw std::runtime_error(d.error().message());
    return *d;
  }();
  http::BackgroundContext ctx;

  json::Value report(const std::string& now = "2026-10-23T12:00:00Z") {
    auto r = trafficReport(ctx, *db, at(now));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : json::Value();
  }
};

TEST_F(TrafficReport, EmptyTable) {
  json::Value r = report("2026-10-23T12:00:00Z");
  EXPECT_EQ(json::dump(r),
            "{\"actualBytes\":0,\"estimatedBytes\":0,\"events\":[],\"groups\":[],\"monthActualBytes\":0,"
            "\"monthEstimatedBytes\":0,\"monthStart\":\"2026-10-01T00:00:00Z\",\"monthTotalEstimatedCostBytes\":0,"
            "\"requests\":0,\"totalEstimatedCostBytes\":0}");
}

TEST_F(TrafficReport, GroupsAndTotals) {
  // Inserted out of order: the groups come back by profile, mode, estimated.
  book(*db, "f1", "s3", "direct", 4000, 1, "granted");
  book(*db, "f2", "local", "proxy", 100, 0, "completed");
  book(*db, "f3", "local", "proxy", 50, 0, "interrupted");
  book(*db, "f4", "s3", "proxy", 10, 0, "completed");
  book(*db, "f5", "local", "live-proxy", 7, 0, "completed");
  book(*db, "f6", "s3", "direct", 1000, 1, "granted-head");
  book(*db, "f7", "s3", "direct", 3, 0, "completed");  // same profile and mode, not estimated
  book(*db, "f8", "s3", "live-direct", 0, 2, "granted");  // any non-zero flag counts as estimated

  json::Value r = report();
  json::Value wantGroups = json::Value::parse(R"([
    {"storage":"local","mode":"live-proxy","estimated":false,"requests":1,"bytes":7},
    {"storage":"local","mode":"proxy","estimated":false,"requests":2,"bytes":150},
    {"storage":"s3","mode":"direct","estimated":false,"requests":1,"bytes":3},
    {"storage":"s3","mode":"direct","estimated":true,"requests":2,"bytes":5000},
    {"storage":"s3","mode":"live-direct","estimated":true,"requests":1,"bytes":0},
    {"storage":"s3","mode":"proxy","estimated":false,"requests":1,"bytes":10}
  ])");
  EXPECT_EQ(r["groups"], wantGroups) << r["groups"].dump();
  EXPECT_EQ(r["requests"], 8);
  EXPECT_EQ(r["actualBytes"], 170);
  EXPECT_EQ(r["estimatedBytes"], 5000);
  EXPECT_EQ(r["totalEstimatedCostBytes"], 5170);

  ASSERT_EQ(r["events"].size(), 8u);
  EXPECT_EQ(r["events"][0], json::Value::parse(R"({"id":8,"fileId":"f8","storage":"s3","mode":"live-direct",
      "bytes":0,"estimated":true,"status":"granted","createdAt":"2026-10-23T04:05:06Z"})"));
  EXPECT_EQ(r["events"][7], json::Value::parse(R"({"id":1,"fileId":"f1","storage":"s3","mode":"direct",
      "bytes":4000,"estimated":true,"status":"granted","createdAt":"2026-10-23T04:05:06Z"})"));
  EXPECT_EQ(r["events"][1]["estimated"], false);
  // Maps all the way down: keys in byte order.
  EXPECT_EQ(json::dump(r["groups"][0]),
            "{\"bytes\":7,\"estimated\":false,\"mode\":\"live-proxy\",\"requests\":1,\"storage\":\"local\"}");
}

TEST_F(TrafficReport, NewestTwoHundredEvents) {
  for (int i = 1; i <= 250; i++) book(*db, "f" + std::to_string(i), "local", "proxy", i, 0, "completed");
  json::Value r = report();
  ASSERT_EQ(r["events"].size(), 200u);
  for (size_t i = 0; i < 200; i++) {
    EXPECT_EQ(r["events"][i]["id"], 250 - static_cast<int64_t>(i));
    EXPECT_EQ(r["events"][i]["fileId"], "f" + std::to_string(250 - i));
  }
  EXPECT_EQ(r["requests"], 250) << "the totals count every booking";
  EXPECT_EQ(r["actualBytes"], 250 * 251 / 2);
}

TEST_F(TrafficReport, MonthValuesStartAtTheFirstInstantOfTheMonth) {
  book(*db, "old", "local", "proxy", 1, 0, "completed", "2026-10-31T23:59:59Z");
  book(*db, "oldest", "s3", "direct", 2, 1, "granted", "2025-11-15T00:00:00Z");
  book(*db, "first", "local", "proxy", 10, 0, "completed", "2026-11-01T00:00:00Z");
  book(*db, "later", "s3", "direct", 100, 1, "granted", "2026-11-01T00:00:01Z");
  book(*db, "same", "s3", "proxy", 1000, 0, "completed", "2026-11-01T00:00:05Z");

  json::Value r = report("2026-11-01T00:00:05Z");  // the first day of the month
  EXPECT_EQ(r["monthStart"], "2026-11-01T00:00:00Z");
  EXPECT_EQ(r["monthActualBytes"], 1010);
  EXPECT_EQ(r["monthEstimatedBytes"], 100);
  EXPECT_EQ(r["monthTotalEstimatedCostBytes"], 1110);
  EXPECT_EQ(r["actualBytes"], 1011);
  EXPECT_EQ(r["estimatedBytes"], 102);
  EXPECT_EQ(r["totalEstimatedCostBytes"], 1113);

  EXPECT_EQ(trafficTotalsSince(ctx, *db, "2026-11-01T00:00:01Z"), std::make_pair(int64_t{1000}, int64_t{100}));
  EXPECT_EQ(trafficTotalsSince(ctx, *db, "2027-01-01T00:00:00Z"), std::make_pair(int64_t{0}, int64_t{0}));
  EXPECT_EQ(trafficTotalsSince(ctx, *db, ""), std::make_pair(int64_t{1011}, int64_t{102}));
}

TEST_F(TrafficReport, UnreadableRowsAreLeftOut) {
  book(*db, "good", "local", "proxy", 5, 0, "completed");
  // Text in the byte column passes the check (text sorts after numbers) but
  // cannot be read as a count.
  ASSERT_TRUE(db->exec(
      "INSERT INTO download_traffic (file_id, storage_profile, mode, bytes, estimated, status, created_at) "
      "VALUES ('bad', 'broken', 'proxy', 'lots', 0, 'completed', '2026-10-23T04:05:06Z')"));
  json::Value r = report();
  ASSERT_EQ(r["events"].size(), 1u);
  EXPECT_EQ(r["events"][0]["fileId"], "good");
  ASSERT_EQ(r["groups"].size(), 1u);
  EXPECT_EQ(r["groups"][0]["storage"], "local");
  EXPECT_EQ(r["requests"], 1);
  EXPECT_EQ(r["monthActualBytes"], 5);
}

TEST(TrafficReportFailure, MissingTable) {
  TempDir dir;
  auto db = sql::Database::open(dir.file("empty.db"));
  ASSERT_TRUE(db);
  http::BackgroundContext ctx;
  EXPECT_FALSE(trafficReport(ctx, **db, at("2026-10-23T00:00:00Z")));
  // A total that cannot be read is no 0.
  EXPECT_FALSE(trafficTotalsSince(ctx, **db, "2026-10-01T00:00:00Z"));
}

// ---- the handler over HTTP ----

TEST(AdminTraffic, AdministratorGate) {
  TestApp t({}, registerTraffic);
  const std::string sameLength(std::string(adminToken).size(), 'x');
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    long status;
  } cases[] = {
      {"no credentials", {}, 401},
      {"bearer token", {{"Authorization", std::string("Bearer ") + adminToken}}, 200},
      {"bare token", {{"Authorization", adminToken}}, 200},
      {"wrong token of the same length", {{"Authorization", "Bearer " + sameLength}}, 401},
      {"token prefix", {{"Authorization", std::string("Bearer ") + std::string(adminToken).substr(0, 10)}}, 401},
      {"token with a tail", {{"Authorization", std::string("Bearer ") + adminToken + "x"}}, 401},
      {"lower-case scheme", {{"Authorization", std::string("bearer ") + adminToken}}, 401},
      {"scheme twice", {{"Authorization", std::string("Bearer Bearer ") + adminToken}}, 401},
      {"scheme only", {{"Authorization", "Bearer "}}, 401},
      {"token in another header", {{"X-Admin-Token", adminToken}}, 401},
      {"session cookie", {{"Cookie", "lumbra_admin=anything"}}, 401},
      {"session cookie and token", {{"Cookie", "lumbra_admin=x"}, {"Authorization", std::string("Bearer ") + adminToken}}, 200},
  };
  for (const Case& c : cases) {
    HttpResponse res = getTraffic(t, c.headers);
    ASSERT_TRUE(res.error.empty()) << res.error;
    EXPECT_EQ(res.status, c.status) << c.name;
    if (c.status == 401) {
      auto body = json::Value::parse(res.body, nullptr, false);
      EXPECT_EQ(body.value("error", ""), "Admin authentication required") << c.name << ": " << res.body;
      EXPECT_EQ(body.value("success", true), false) << c.name;
    }
  }
}

TEST(AdminTraffic, EmptyReport) {
  TestApp t({}, registerTraffic);
  HttpResponse res = getTraffic(t);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.header("Content-Type").find("application/json"), std::string::npos);
  EXPECT_NE(res.body.find("\"events\":[]"), std::string::npos) << res.body;
  EXPECT_NE(res.body.find("\"groups\":[]"), std::string::npos) << res.body;
  auto r = json::Value::parse(res.body);
  EXPECT_EQ(r["monthStart"], trafficMonthStart(timeutil::now()));
  for (const char* k : {"requests", "actualBytes", "estimatedBytes", "totalEstimatedCostBytes", "monthActualBytes",
                        "monthEstimatedBytes", "monthTotalEstimatedCostBytes"}) {
    EXPECT_EQ(r[k], 0) << k;
  }
}

TEST(AdminTraffic, ReportOfBookings) {
  TestApp t({}, registerTraffic);
  test::RunningApp& app = t.app();
  http::BackgroundContext ctx;
  app.downloads().recordDownloadTraffic(ctx, file("fa", "local"), "proxy", 1500, false, "completed");
  app.downloads().recordDownloadTraffic(ctx, file("fb", "s3"), "direct", 8000, true, "granted", "key:k1");
  app.downloads().recordDownloadTraffic(ctx, file("fa", "local"), "proxy", 200, false, "interrupted");
  // A booking of an earlier month counts in the totals only.
  book(*app.db(), "fold", "local", "proxy", 40, 0, "completed", "2000-01-01T00:00:00Z");

  HttpResponse res = getTraffic(t);
  ASSERT_EQ(res.status, 200) << res.body;
  // The report is a map: its keys leave in byte order.
  const char* order[] = {"\"actualBytes\"", "\"estimatedBytes\"", "\"events\"", "\"groups\"",
                         "\"monthActualBytes\"", "\"monthEstimatedBytes\"", "\"monthStart\"",
                         "\"monthTotalEstimatedCostBytes\"", "\"requests\"", "\"totalEstimatedCostBytes\""};
  size_t last = 0;
  for (const char* k : order) {
    size_t pos = res.body.rfind(k);  // top-level keys follow the lists
    ASSERT_NE(pos, std::string::npos) << k;
    EXPECT_GT(pos, last) << k;
    last = pos;
  }
  auto r = json::Value::parse(res.body);
  EXPECT_EQ(r["requests"], 4);
  EXPECT_EQ(r["actualBytes"], 1740);
  EXPECT_EQ(r["estimatedBytes"], 8000);
  EXPECT_EQ(r["totalEstimatedCostBytes"], 9740);
  EXPECT_EQ(r["monthActualBytes"], 1700);
  EXPECT_EQ(r["monthEstimatedBytes"], 8000);
  EXPECT_EQ(r["monthTotalEstimatedCostBytes"], 9700);
  EXPECT_EQ(r["groups"], json::Value::parse(R"([
    {"storage":"local","mode":"proxy","estimated":false,"requests":3,"bytes":1740},
    {"storage":"s3","mode":"direct","estimated":true,"requests":1,"bytes":8000}
  ])"));
  ASSERT_EQ(r["events"].size(), 4u);
  EXPECT_EQ(r["events"][0]["fileId"], "fold");
  EXPECT_EQ(r["events"][1]["status"], "interrupted");
  EXPECT_EQ(r["events"][2]["estimated"], true);
  EXPECT_EQ(r["events"][2]["mode"], "direct");
  EXPECT_EQ(r["events"][3]["bytes"], 1500);
  EXPECT_EQ(r["events"][3]["estimated"], false);
  EXPECT_TRUE(rfc3339UTC(r["events"][3]["createdAt"].get<std::string>()));
}

TEST(AdminTraffic, UnreadableTrafficAnswers500) {
  TestApp t({}, registerTraffic);
  ASSERT_TRUE(t.app().db()->execScript("DROP TABLE download_traffic"));
  HttpResponse res = getTraffic(t);
  EXPECT_EQ(res.status, 500);
  auto body = json::Value::parse(res.body, nullptr, false);
  EXPECT_EQ(body.value("error", ""), "Cannot read download traffic") << res.body;
  // The gate still comes first.
  EXPECT_EQ(getTraffic(t, {}).status, 401);
}

}  // namespace
}  // namespace lumbra
