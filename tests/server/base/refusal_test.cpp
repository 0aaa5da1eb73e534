// refusableTransaction on a real SQLite file: a value commits, a refusal
// and a passed-on error roll back, and each comes out as what it was.
#include "server/base/refusal.h"

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace lumbra {
namespace {

TEST(RefusableTransaction, ValueCommitsRefusalAndErrorRollBack) {
  test::TempDir dir;
  auto db = sql::Database::open(dir.file("t.db"));
  ASSERT_TRUE(db.has_value()) << db.error().message();
  ASSERT_TRUE((*db)->exec("CREATE TABLE t (v INTEGER)"));
  auto count = [&] { return (*(*db)->queryRow("SELECT COUNT(*) FROM t"))->int64(0); };

  enum class Ends { value, refusal, error };
  struct Case {
    Ends ends;
    int64_t rowsAfter;
  } cases[] = {{Ends::refusal, 0}, {Ends::error, 0}, {Ends::value, 1}};
  for (const Case& c : cases) {
    auto got = refusableTransaction(**db, [&](sql::Tx& tx) -> Refusable<int> {
      if (auto r = tx.exec("INSERT INTO t (v) VALUES (1)"); !r) return passOn(r.error());
      if (c.ends == Ends::refusal) return refuse(409, "taken");
      if (c.ends == Ends::error) return passOn(Error("disk gone"));
      return 7;
    });
    EXPECT_EQ(count(), c.rowsAfter) << static_cast<int>(c.ends);
    switch (c.ends) {
      case Ends::value:
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, 7);
        break;
      case Ends::refusal:
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().refusal, (Refusal{.status = 409, .message = "taken"}));
        break;
      case Ends::error:
        ASSERT_FALSE(got.has_value());
        EXPECT_FALSE(got.error().refusal.has_value());
        EXPECT_EQ(got.error().error.message(), "disk gone");
        break;
    }
  }

  // A void callback: the refusal still rolls back.
  auto none = refusableTransaction(**db, [&](sql::Tx& tx) -> Refusable<void> {
    if (auto r = tx.exec("DELETE FROM t"); !r) return passOn(r.error());
    return refuse(Refusal{.status = 400, .message = "no", .code = "BAD", .hint = "h", .action = "a"});
  });
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().refusal->code, "BAD");
  EXPECT_EQ(count(), 1);
}

}  // namespace
}  // namespace lumbra
