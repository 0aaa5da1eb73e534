// refusableTransaction on a real SQLite file: a value commits, a refusal
// and a passed-on error roll back, a refusal made to commit keeps its
// writes, and each comes out as what it was, a failed BEGIN told apart
// from a failed statement and a failed COMMIT.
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
  } const cases[] = {{Ends::refusal, 0}, {Ends::error, 0}, {Ends::value, 1}};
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

// Each way a transaction can end without a value: what stays written, and
// what the caller is told (the refusal, the failed step, whether the
// refusal's writes were kept).
TEST(RefusableTransaction, EachEndSaysWhatStaysAndWhereTheDatabaseFailed) {
  test::TempDir dir;
  auto db = sql::Database::open(dir.file("t.db"), sql::Options{.busyTimeoutMs = 1});
  ASSERT_TRUE(db.has_value()) << db.error().message();
  // A deferred foreign key is checked at COMMIT: a row without its parent
  // passes its statement and fails the commit.
  ASSERT_TRUE((*db)->execScript(
      "CREATE TABLE p (id INTEGER PRIMARY KEY);"
      "CREATE TABLE t (v INTEGER, p INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)"));
  auto count = [&] { return (*(*db)->queryRow("SELECT COUNT(*) FROM t"))->int64(0); };
  auto other = sql::Database::open(dir.file("t.db"));
  ASSERT_TRUE(other.has_value()) << other.error().message();

  enum class Ends { refuseCommitting, refuseCommittingBadCommit, badStatement, badCommit, lockedOut };
  using F = Refused::Failure;
  struct Case {
    const char* name;
    Ends ends;
    int64_t rowsAfter;
    bool ran;
    bool refused;
    F failed;
    bool kept;
  } const cases[] = {
      {"a refusal made to commit keeps its writes", Ends::refuseCommitting, 1, true, true, F::none, true},
      {"a kept refusal whose commit fails keeps nothing", Ends::refuseCommittingBadCommit, 1, true, true, F::commit,
       false},
      {"a statement that fails rolls back", Ends::badStatement, 1, true, false, F::statement, false},
      {"a commit that fails rolls back", Ends::badCommit, 1, true, false, F::commit, false},
      {"a begin that cannot take the lock runs nothing", Ends::lockedOut, 1, false, false, F::begin, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ends == Ends::lockedOut) {
      ASSERT_TRUE((*other)->exec("BEGIN IMMEDIATE"));
    }
    bool ran = false;
    auto got = refusableTransaction(**db, [&](sql::Tx& tx) -> Refusable<int> {
      ran = true;
      const bool orphan = c.ends == Ends::refuseCommittingBadCommit || c.ends == Ends::badCommit;
      if (auto r = tx.exec("INSERT INTO t (v, p) VALUES (1, ?)", orphan ? std::optional<int64_t>(9) : std::nullopt);
          !r) {
        return passOn(r.error());
      }
      switch (c.ends) {
        case Ends::refuseCommitting:
        case Ends::refuseCommittingBadCommit:
          return refuseAndCommit(429, "too often");
        case Ends::badStatement:
          if (auto r = tx.exec("INSERT INTO missing (v) VALUES (1)"); !r) return passOn(r.error());
          return 1;
        default:
          return 1;
      }
    });
    if (c.ends == Ends::lockedOut) {
      ASSERT_TRUE((*other)->exec("ROLLBACK"));
    }
    EXPECT_EQ(ran, c.ran);
    EXPECT_EQ(count(), c.rowsAfter);
    ASSERT_FALSE(got.has_value());
    const Refused& why = got.error();
    EXPECT_EQ(why.refusal.has_value(), c.refused);
    if (c.refused) {
      EXPECT_EQ(*why.refusal, (Refusal{.status = 429, .message = "too often"}));
    }
    EXPECT_EQ(why.failed, c.failed);
    EXPECT_EQ(why.beginFailed(), c.failed == F::begin);
    EXPECT_EQ(why.commitFailed(), c.failed == F::commit);
    EXPECT_EQ(why.kept, c.kept);
    EXPECT_EQ(why.error.message().empty(), c.failed == F::none);
  }

  // A passed-on error with an answer keeps both: the answer to write and
  // the cause to log.
  auto answered = refusableTransaction(**db, [&](sql::Tx& tx) -> Refusable<void> {
    auto r = tx.exec("INSERT INTO missing (v) VALUES (1)");
    if (!r) return passOn(r.error(), Refusal{.status = 503, .message = "Cannot save"});
    return {};
  });
  ASSERT_FALSE(answered.has_value());
  EXPECT_EQ(answered.error().refusalOr(Refusal{.status = 500}).message, "Cannot save");
  EXPECT_EQ(answered.error().failed, F::statement);
  EXPECT_NE(answered.error().error.message().find("missing"), std::string::npos);
  // The answer names the database's error as its cause, for the log; so
  // does the caller's answer to an error passed on bare.
  EXPECT_NE(answered.error().refusalOr(Refusal{.status = 500}).cause.find("missing"), std::string::npos);
  auto bare = refusableTransaction(**db, [&](sql::Tx& tx) -> Refusable<void> {
    if (auto r = tx.exec("INSERT INTO missing (v) VALUES (1)"); !r) return passOn(r.error());
    return {};
  });
  ASSERT_FALSE(bare.has_value());
  const Refusal given = bare.error().refusalOr(503, "Cannot begin", "Cannot save");
  EXPECT_EQ(given.message, "Cannot save");
  EXPECT_NE(given.cause.find("missing"), std::string::npos);
}

}  // namespace
}  // namespace lumbra
