// Wall-clock helpers: RFC 3339 text (the form of every stored and JSON
// time), Unix seconds (windows, leases) and IMF-fixdate (HTTP headers).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/core/result.h"

namespace lumbra::timeutil {

using Clock = std::chrono::system_clock;
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

Instant now();
int64_t nowUnix();

// "2026-10-23T04:05:06Z": UTC, to the second (fractions dropped).
std::string formatRFC3339(Instant t);
std::string formatRFC3339Unix(int64_t unixSeconds);
// "2026-10-23T04:05:06.5Z": UTC with up to nine fractional digits, trailing
// zeros of the fraction dropped and no fraction at all when it is zero.
std::string formatRFC3339Nano(Instant t);
// Accepts "YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)"; "t"/"z" in lower case too.
Result<Instant> parseRFC3339(std::string_view text);

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string formatHTTPDate(Instant t);
// The three date forms HTTP/1.1 accepts: IMF-fixdate, the obsolete RFC 850
// form ("Sunday, 06-Nov-94 08:49:37 GMT") and the asctime form
// ("Sun Nov  6 08:49:37 1994").
Result<Instant> parseHTTPDate(std::string_view text);

// Days since 1970-01-01 for a civil date, and back (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d);

}  // namespace lumbra::timeutil
