#include "server/cleanup/cleanup.h"

#include <chrono>
#include <string>
#include <vector>

#include "lib/core/timeutil.h"
#include "lib/http/context.h"
#include "server/base/db.h"
#include "server/upload/upload_lock.h"

namespace lumbra {

namespace {

using namespace std::chrono_literals;

constexpr auto cleanupPeriod = 1h;
// How long a pass waits for a file's "task" lock before it skips the file.
constexpr auto lockWait = 100ms;
// Retired sessions stay as tombstones this long after their deadline, and
// a session that never had a deadline of its own is abandoned this long
// after it was made.
constexpr auto tombstoneLife = 24h;
// Stored prepare answers outlive their file by a week at least.
constexpr int64_t idempotencyAge = 604800;
// A burnt file's bytes are freed when its download ends; for a week after
// it was consumed every pass looks again at one whose release is not
// recorded and frees what is still there, which finishes a release that a
// killed process never made (and costs one look at a missing object
// otherwise, no removal's syncs).
constexpr auto consumedRelease = std::chrono::hours(24 * 7);
// A reservation is made before its files row exists: give the prepare an
// hour to create it.
constexpr int64_t reservationAge = 3600;
// A password attempt window lasts an hour.
constexpr int64_t attemptWindow = 3600;
// The age a leftover has before a pass removes it. Ownership is what keeps
// a live request's files; the age keeps the pass off anything it has only
// just seen appear.
constexpr auto leftoverAge = 1h;

// A step of the pass that failed: a warning naming it, counted in the
// pass's line; the next pass tries again.
void noteFailure(int64_t* failures, std::string_view what, const Error& err) {
  bestEffort(what, Result<int64_t>(std::unexpected(err)));
  if (failures) ++*failures;
}

int64_t unixSeconds(timeutil::Instant t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

void Cleanup::cleanupLoop() {
  const http::Context& ctx = http::BackgroundContext::instance();
  runEvery(ctx, cleanupPeriod, [this, &ctx] { cleanupTick(ctx, timeutil::now()); });
}

cleanupCounts Cleanup::cleanupTick(const http::Context& ctx, timeutil::Instant now) {
  const cleanupCounts n = cleanupExpired(ctx, now);
  const leftoverCounts& l = n.leftovers;
  if (n.files + n.sites + l.files + l.lockFiles + n.failures > 0) {
    log_.info("expired data cleaned", {{"files", n.files},
                                       {"sites", n.sites},
                                       {"leftover_files", l.files},
                                       {"leftover_bytes", l.bytes},
                                       {"lock_files", l.lockFiles},
                                       {"failures", n.failures}});
  }
  return n;
}

leftoverCounts Cleanup::cleanupAtStart(timeutil::Instant now) {
  const leftoverCounts l = needs_.removeLeftovers(std::chrono::nanoseconds::zero(), now);
  if (l.files + l.lockFiles > 0) {
    log_.info("leftovers removed",
              {{"leftover_files", l.files}, {"leftover_bytes", l.bytes}, {"lock_files", l.lockFiles}});
  }
  return l;
}

cleanupCounts Cleanup::cleanupExpired(const http::Context& ctx) { return cleanupExpired(ctx, timeutil::now()); }

cleanupCounts Cleanup::cleanupExpired(const http::Context& ctx, timeutil::Instant now) {
  cleanupCounts out;
  const int64_t nowUnix = unixSeconds(now);
  const std::string nowText = timeutil::formatRFC3339(now);
  const std::string dayAgoText = timeutil::formatRFC3339(now - tombstoneLife);
  const std::string consumedSinceText = timeutil::formatRFC3339(now - consumedRelease);

  // The part objects of live transfers published a while ago go first.
  out.failures += needs_.cleanupLiveParts(ctx, now);
  out.leftovers = needs_.removeLeftovers(leftoverAge, now);

  // The statements below take no upload lock: they touch only rows whose
  // file is gone or whose time has passed. A failing one is logged, counted
  // and left for the next pass.
  auto prune = [&](std::string_view what, const Result<int64_t>& done) {
    if (!done) noteFailure(&out.failures, what, done.error());
    return done;
  };
  (void)prune("prune of old idempotency keys",
             db_.exec("DELETE FROM upload_idempotency WHERE created_at < ? "
                      "AND NOT EXISTS (SELECT 1 FROM files WHERE files.id = upload_idempotency.file_id)",
                      nowUnix - idempotencyAge));
  (void)prune("prune of old queue reservations",
             db_.exec("DELETE FROM queue_reservations WHERE created_at < ? "
                      "AND NOT EXISTS (SELECT 1 FROM files WHERE files.id = queue_reservations.file_id)",
                      nowUnix - reservationAge));
  (void)prune("prune of expired download sessions",
              db_.exec("DELETE FROM file_download_sessions WHERE expires_at <= ?", nowUnix));
  (void)prune("prune of old password attempts",
              db_.exec("DELETE FROM file_password_attempts WHERE window_start <= ?", nowUnix - attemptWindow));
  if (auto sites = prune("removal of expired sites",
                         db_.exec("DELETE FROM sites WHERE expires_at IS NOT NULL AND expires_at <> '' AND "
                                  "expires_at <= ?",
                                  nowText))) {
    out.sites = *sites;
  }

  // Ids first, with the result closed: the per-file work needs the
  // connection for itself.
  std::vector<std::string> ids;
  auto listed = db_.queryEach(
      "SELECT id FROM files WHERE NOT EXISTS (SELECT 1 FROM site_files WHERE site_files.file_id = files.id) AND ("
      "(expires_at IS NOT NULL AND expires_at <> '' AND expires_at <= ?) "
      "OR (status = 'preparing' AND upload_expires_at IS NOT NULL AND upload_expires_at <= ?) "
      "OR (status = 'preparing' AND upload_expires_at IS NULL AND created_at <= ?) "
      "OR status IN ('cancelled', 'expired') "
      "OR (status = 'done' AND burn_consumed_at IS NOT NULL AND burn_consumed_at >= ? AND released_at IS NULL))",
      [&](const sql::RowReader& row) {
        if (row.type(0) == sql::Type::Text) ids.push_back(row.text(0));
      },
      nowText, nowText, dayAgoText, consumedSinceText);
  if (!listed) {
    noteFailure(&out.failures, "list of expired files", listed.error());
    return out;
  }

  for (const std::string& id : ids) {
    // A file in use is skipped: a request holds the "task" lock while it
    // reads or changes the row (a body on its way holds none, and checks
    // the row again before it stores), and one busy file must not stall
    // the pass.
    http::DeadlineContext wait(ctx, lockWait);
    auto held = needs_.holdFile(wait, id);
    if (!held) {
      // Gone meanwhile, or busy past the wait: nothing failed.
      const bool busy = is(held.error(), errUploadNotLocked) && wait.done();
      if (!is(held.error(), errNotFound) && !busy) noteFailure(&out.failures, "hold of an expired file", held.error());
      continue;
    }
    out.files += cleanupUpload(ctx, *held, now, &out.failures);
  }
  return out;
}

int64_t Cleanup::cleanupUpload(const http::Context& ctx, const heldUpload& held, timeutil::Instant now,
                               int64_t* failures) {
  const fileRecord& f = held.f;
  const std::string& id = f.ID;
  // A file that a site uses belongs to the site; it goes when the site has
  // gone.
  auto used = db_.queryRow("SELECT COUNT(*) FROM site_files WHERE file_id = ?", id);
  if (!used) {
    noteFailure(failures, "look at an expired file's sites", used.error());
    return 0;
  }
  if (!*used || (*used)->int64(0) > 0) return 0;

  bool retired = f.Status == fileStatus::cancelled || f.Status == fileStatus::expired;
  bool retiredNow = false;
  const bool linkExpired = expiredAt(f.ExpiresAt, now);
  const auto deadline = needs_.uploadDeadline(f);
  if (f.Status == fileStatus::done && !linkExpired) {
    // A burnt file keeps its row (its link answers 410) but not its
    // bytes; a release that fails is tried again next pass.
    if (f.BurnConsumedAt) {
      if (auto released = needs_.releaseBurnt(ctx, f); !released) {
        log_.warn("release of a consumed file", {{"id", id}, {"error", released.error().message()}});
        if (failures) ++*failures;
      }
    }
    return 0;
  }
  if (f.Status == fileStatus::preparing && !linkExpired && now < deadline) return 0;
  if (f.Status == fileStatus::preparing) {
    auto changed = db_.exec("UPDATE files SET status = 'expired' WHERE id = ? AND status = 'preparing'", id);
    // Every writer of the row's status and storage holds its task lock
    // (the session's steps, completions, cancels, the reclaim of expired
    // anonymous files, this pass), so they are as they were read. The
    // writers without it set bookkeeping columns only, each in one guarded
    // UPDATE: a queue's delete its files' expiry, a download its count and
    // burn mark, a body on its way or a prepare the time an anonymous
    // declaration holds until. Should the row have left "preparing" all the
    // same, its storage is not this pass's to free, and the next pass sees
    // it as it is then.
    if (!changed) noteFailure(failures, "retirement of an expired session", changed.error());
    if (!changed || *changed == 0) return 0;
    retired = true;
    retiredNow = true;
  }

  if (auto released = needs_.releaseUpload(ctx, f); !released) {
    noteFailure(failures, "release of an expired file's storage", released.error());
    return 0;
  }
  bestEffort("release of a queue reservation", db_.exec("DELETE FROM queue_reservations WHERE file_id = ?", id));

  // A deadline far in the future reads as the largest instant; its
  // tombstone lasts for ever rather than wrapping around to the past.
  const bool tombstoneLasts = deadline > timeutil::Instant::max() - tombstoneLife || now < deadline + tombstoneLife;
  if (retired && tombstoneLasts) {
    // The tombstone keeps answering "gone" to a late client until then.
    bestEffort("tombstone of a retired upload",
               db_.exec("UPDATE files SET provider_upload_id = NULL WHERE id = ?", id));
    return retiredNow ? 1 : 0;
  }
  auto deleted = db_.exec("DELETE FROM files WHERE id = ?", id);
  if (!deleted) noteFailure(failures, "removal of an expired file's row", deleted.error());
  return deleted ? *deleted : 0;
}

}  // namespace lumbra
