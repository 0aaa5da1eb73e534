#include "server/download/traffic.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>

#include "lib/http/serve_content.h"
#include "server/base/helpers.h"
#include "server/base/jsonapi.h"
#include "server/download/downloads.h"
#include "server/download/file_password.h"

namespace lumbra {

namespace {

// The request's context with its cancellation taken away: a client that
// hangs up in the middle of a download has still used the bytes it got, so
// its booking must be written after it is gone.
class uncancelledContext : public http::Context {
 public:
  explicit uncancelledContext(const http::Context& parent) : parent_(parent) {}
  bool done() const override { return false; }
  const http::Context& parent() const { return parent_; }

 private:
  const http::Context& parent_;
};

constexpr int eventLimit = 200;

Result<void> insertUsageEvent(const http::Context&, sql::Executor& db, std::string_view identity, int64_t bytes,
                              bool estimated) {
  auto r = db.exec(
      "INSERT INTO account_usage_events (id, identity, kind, bytes, estimated, created_at) "
      "VALUES (?, ?, 'download', ?, ?, ?)",
      newID(20), identity, bytes, estimated ? 1 : 0, isoNow());
  if (!r) return fail(r.error());
  return ok();
}

Result<void> insertBooking(const http::Context&, sql::Executor& db, const fileRecord& f, std::string_view mode,
                           int64_t bytes, bool estimated, std::string_view status) {
  auto r = db.exec(
      "INSERT INTO download_traffic (file_id, storage_profile, mode, bytes, estimated, status, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      f.ID, f.StorageProfile, mode, bytes, estimated ? 1 : 0, status, isoNow());
  if (!r) return fail(r.error());
  return ok();
}

// A column read the way a typed scan reads it: a value that is not of the
// column's kind makes the row unreadable instead of being converted.
bool isInt(const sql::RowReader& row, int i) { return row.type(i) == sql::Type::Integer; }
bool isText(const sql::RowReader& row, int i) { return row.type(i) == sql::Type::Text; }

}  // namespace

int64_t requestedDownloadBytes(const http::Request& r, const fileRecord& f) {
  // Held to the ETag as the proxied download is, but for an If-Range that
  // is sent empty: the estimate counts the whole file for it.
  const std::string etag = quotedETag(f);
  const std::string ifRange = r.header.get("If-Range");
  auto ranges = http::requestedRanges(r.header.get("Range"),
                                      r.header.has("If-Range") ? std::optional<std::string_view>(ifRange) : std::nullopt,
                                      f.Size, {.etag = etag});
  if (!ranges) return 0;
  if (ranges->empty()) return f.Size;
  return ranges->front().length;
}

Result<std::pair<int64_t, int64_t>> trafficTotalsSince(const http::Context&, sql::Executor& db,
                                                       std::string_view since) {
  auto row = db.queryRow(
      "SELECT COALESCE(SUM(CASE WHEN estimated = 0 THEN bytes ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN estimated <> 0 THEN bytes ELSE 0 END), 0) "
      "FROM download_traffic WHERE created_at >= ? AND typeof(bytes) = 'integer'",
      since);
  if (!row) return fail(row.error());
  // A row whose bytes are no count is left out, as the report leaves it:
  // the aggregate gives its one row, of integers.
  if (!*row) return fail("no download traffic totals");
  return std::pair<int64_t, int64_t>{(*row)->int64(0), (*row)->int64(1)};
}

std::string trafficMonthStart(timeutil::Instant now) {
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(now)};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-01T00:00:00Z", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()));
  return buf;
}

Result<json::Value> trafficReport(const http::Context& ctx, sql::Executor& db, timeutil::Instant now) {
  int64_t requests = 0, actualBytes = 0, estimatedBytes = 0;
  json::Value groups = json::Value::array();
  auto g = db.queryEach(
      "SELECT storage_profile, mode, estimated, COUNT(*), COALESCE(SUM(bytes), 0) FROM download_traffic "
      "GROUP BY storage_profile, mode, estimated ORDER BY storage_profile, mode, estimated",
      [&](const sql::RowReader& row) {
        if (!isText(row, 0) || !isText(row, 1) || !isInt(row, 2) || !isInt(row, 3) || !isInt(row, 4)) return;
        const bool estimated = row.int64(2) != 0;
        const int64_t count = row.int64(3), bytes = row.int64(4);
        requests += count;
        (estimated ? estimatedBytes : actualBytes) += bytes;
        groups.push_back(json::Value{
            {"storage", row.text(0)},
            {"mode", row.text(1)},
            {"estimated", estimated},
            {"requests", count},
            {"bytes", bytes},
        });
      });
  if (!g) return fail(g.error());

  json::Value events = json::Value::array();
  auto e = db.queryEach(
      "SELECT id, file_id, storage_profile, mode, bytes, estimated, status, created_at FROM download_traffic "
      "ORDER BY id DESC LIMIT ?",
      [&](const sql::RowReader& row) {
        if (!isInt(row, 0) || !isText(row, 1) || !isText(row, 2) || !isText(row, 3) || !isInt(row, 4) ||
            !isInt(row, 5) || !isText(row, 6) || !isText(row, 7))
          return;
        events.push_back(json::Value{
            {"id", row.int64(0)},
            {"fileId", row.text(1)},
            {"storage", row.text(2)},
            {"mode", row.text(3)},
            {"bytes", row.int64(4)},
            {"estimated", row.int64(5) != 0},
            {"status", row.text(6)},
            {"createdAt", row.text(7)},
        });
      },
      eventLimit);
  if (!e) return fail(e.error());

  const std::string monthStart = trafficMonthStart(now);
  auto month = trafficTotalsSince(ctx, db, monthStart);
  if (!month) return fail(month.error());
  auto [monthActual, monthEstimated] = *month;

  return json::Value{
      {"requests", requests},
      {"actualBytes", actualBytes},
      {"estimatedBytes", estimatedBytes},
      {"totalEstimatedCostBytes", actualBytes + estimatedBytes},
      {"monthStart", monthStart},
      {"monthActualBytes", monthActual},
      {"monthEstimatedBytes", monthEstimated},
      {"monthTotalEstimatedCostBytes", monthActual + monthEstimated},
      {"groups", std::move(groups)},
      {"events", std::move(events)},
  };
}

void Downloads::recordDownloadTraffic(const http::Context& ctx, const fileRecord& f, std::string_view mode,
                                      int64_t bytes, bool estimated, std::string_view status,
                                      std::string_view identity) {
  if (bytes < 0) bytes = 0;
  const uncancelledContext booking(ctx);
  // These rows are the record of a transfer, not what decides one: their
  // commits do not wait for the disk. Each row stands without the other.
  auto unsynced = [this](auto&& write) {
    return db_.transaction([&](sql::Tx& tx) { return write(tx); }, sql::TxMode::Immediate,
                           sql::Durability::Unsynced);
  };
  if (!identity.empty()) {
    bestEffort("usage event of a download",
               unsynced([&](sql::Tx& tx) { return insertUsageEvent(booking, tx, identity, bytes, estimated); }));
  }
  auto r = unsynced([&](sql::Tx& tx) { return insertBooking(booking, tx, f, mode, bytes, estimated, status); });
  if (!r) log_.warn("record download traffic", {{"id", f.ID}, {"mode", mode}, {"error", r.error().message()}});
}

void Downloads::adminTraffic(http::ResponseWriter& w, http::Request& r) {
  auto report = trafficReport(r.ctx(), db_, timeutil::now());
  if (!report) {
    errorJSON(w, 500, "Cannot read download traffic", report.error());
    return;
  }
  jsonResponse(w, 200, *report);
}

}  // namespace lumbra
