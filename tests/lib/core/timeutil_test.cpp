/*
 * Checks how RFC 3339 texts become instants and are written out again. Accepted texts are parsed
 * and formatted back, so the expected values are the canonical UTC form; malformed ones must give
 * no value, and years beyond the range must stop at its ends.
 */
#include "lib/core/timeutil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumbra::timeutil {
namespace {

TEST(ParseRFC3339, AcceptsAndNormalises) {
  struct Case {
    std::string in, want;
  };
  // An offset is subtracted to reach UTC: 18:00+08:00 is 10:00Z, and 10:00-01:30 is 11:30Z. The
  // .999999999 is dropped, not rounded up.
  const std::vector<Case> cases = {
      {"2026-12-15T10:00:00Z", "2026-12-15T10:00:00Z"},
      {"2026-12-15t10:00:00z", "2026-12-15T10:00:00Z"},
      {"2026-12-15T18:00:00+08:00", "2026-12-15T10:00:00Z"},
      {"2026-12-15T10:00:00.999999999-01:30", "2026-12-15T11:30:00Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(formatRFC3339(*t), c.want) << c.in;
  }
}

TEST(ParseRFC3339, RefusesMalformed) {
  // Among them are a leap day in a common year, hour 24, a missing zone, a point without digits
  // and an offset without its colon.
  for (const char* in : {"", "2026-12-15", "2026-12-15 10:00:00Z", "2026-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
                         "2026-12-15T24:00:00Z", "2026-12-15T10:00:00", "2026-12-15T10:00:00.Z",
                         "2026-12-15T10:00:00+0800", "2026-12-15T10:00:00Zjunk"}) {
    EXPECT_FALSE(parseRFC3339(in).has_value()) << in;
  }
}

// Far-off valid times must order correctly instead of wrapping around the
// 64-bit nanosecond range.
TEST(ParseRFC3339, SaturatesOutsideTheNanosecondRange) {
  auto late = parseRFC3339("2999-01-01T00:00:00Z");
  auto early = parseRFC3339("1000-01-01T00:00:00Z");
  auto mid = parseRFC3339("2200-01-01T00:00:00Z");
  ASSERT_TRUE(late && early && mid);
  // Signed 64-bit nanoseconds around 1970 reach from about 1677 to 2262, so 2200 fits and the
  // other two do not.
  EXPECT_EQ(*late, Instant::max());
  EXPECT_EQ(*early, Instant::min());
  EXPECT_LT(*mid, *late);
  EXPECT_LT(now(), *late);
  EXPECT_LT(*early, now());
}

}  // namespace
}  // namespace lumbra::timeutil

namespace lumbra::timeutil {
namespace {

TEST(FormatRFC3339Nano, KeepsTheFractionWithoutTrailingZeros) {
  struct Case {
    const char* in;
    // The last case lies a quarter second before 1970, where seconds must round down, to 59 and
    // .75.
    const char* want;
  } cases[] = {
      {"2026-10-23T04:05:06Z", "2026-10-23T04:05:06Z"},
      {"2026-10-23T04:05:06.5Z", "2026-10-23T04:05:06.5Z"},
      {"2026-10-23T04:05:06.000000001Z", "2026-10-23T04:05:06.000000001Z"},
      {"2026-10-23T04:05:06.120+08:00", "2026-10-22T20:05:06.12Z"},
      {"1969-12-31T23:59:59.75Z", "1969-12-31T23:59:59.75Z"},
  };
  for (const Case& c : cases) {
    auto t = parseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(formatRFC3339Nano(*t), c.want) << c.in;
  }
}

}  // namespace
}  // namespace lumbra::timeutil
