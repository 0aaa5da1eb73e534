// Download traffic: the booking of every download the server serves itself
// or hands to an object store by a presigned URL, and the report that the
// administration console reads.
//
// A booking is one download_traffic row (file, storage profile, mode,
// bytes, estimated flag, status, time) and, for a downloader identified by
// an API key, one "download" usage event of that identity. Bookings are
// made by Downloads::recordDownloadTraffic, which never fails the download it
// books. The report functions only read; they take any Executor, so they
// work on the Database or inside a transaction.
//
// Threads: everything here may run on any request thread at once; the
// database serialises the statements.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "lib/core/result.h"
#include "lib/core/timeutil.h"
#include "lib/http/http.h"
#include "lib/json/json.h"
#include "lib/sql/sqlite.h"
#include "server/base/db.h"

namespace lumbra {

// The bytes a download asks for: the whole Size without a Range (or with an
// If-Range that is not the file's quoted ETag), the length of a valid single
// range, and 0 for a range that cannot be served.
int64_t requestedDownloadBytes(const http::Request& r, const fileRecord& f);

// (actual bytes, estimated bytes) booked at or after `since` (RFC 3339 UTC
// text, compared as text), or the failure of their read.
Result<std::pair<int64_t, int64_t>> trafficTotalsSince(const http::Context& ctx, sql::Executor& db,
                                                       std::string_view since);

// The first instant of now's month in UTC: "2026-12-01T00:00:00Z".
std::string trafficMonthStart(timeutil::Instant now);

// The traffic report as of `now` (which fixes the month): totals, month
// totals, groups and the 200 newest bookings. Fails when the groups or the
// events cannot be read; rows that cannot be read are left out and a
// failing month query gives zeros.
Result<json::Value> trafficReport(const http::Context& ctx, sql::Executor& db, timeutil::Instant now);

}  // namespace lumbra
