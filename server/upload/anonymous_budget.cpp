#include "server/upload/anonymous_budget.h"

#include <chrono>
#include <limits>
#include <vector>

#include "lib/http/context.h"
#include "server/base/helpers.h"
#include "server/base/thumbnail_file.h"
#include "server/upload/resumable.h"
#include "server/upload/upload_domain.h"

namespace lumbra {

namespace {

// The default shares of the room: one network's, all anonymous senders'.
constexpr int64_t addressShare = 8;
constexpr int64_t totalShare = 2;

// The network's row and the row of all anonymous senders ('') of the
// running totals (uploads_schema.h keeps them).
constexpr char holdingsQuery[] = R"sql(
SELECT COALESCE(MAX(CASE WHEN client = ? THEN held END), 0), COALESCE(MAX(CASE WHEN client = '' THEN held END), 0),
       COALESCE(MAX(CASE WHEN client = '' THEN written END), 0), COALESCE(MAX(CASE WHEN client = ? THEN sessions END), 0)
FROM anonymous_holdings WHERE client IN (?, '')
)sql";

}  // namespace

budgetVerdict anonymousBudgetVerdict(const anonymousHoldings& h, int64_t incoming, int64_t room,
                                     const anonymousBudgets& budgets) {
  const int64_t pool = room < 0 ? -1 : room + h.written;
  auto limit = [pool](int64_t fixed, int64_t share) {
    if (fixed >= 1) return fixed;
    return pool < 0 ? std::numeric_limits<int64_t>::max() : pool / share;
  };
  if (h.clientHeld + incoming > limit(budgets.perAddress, addressShare)) return budgetVerdict::addressFull;
  if (h.held + incoming > limit(budgets.total, totalShare)) return budgetVerdict::allFull;
  return budgetVerdict::fits;
}

bool anonymousSessionFits(const anonymousHoldings& h, const anonymousBudgets& budgets) {
  return h.clientSessions < (budgets.sessions >= 1 ? budgets.sessions : anonymousSessionsDefault);
}

Result<anonymousHoldings> anonymousHoldingsOf(sql::Executor& db, const std::string& client) {
  auto row = db.queryRow(holdingsQuery, client, client, client);
  if (!row) return fail(row.error());
  if (!*row) return anonymousHoldings{};
  const sql::Row& r = **row;
  return anonymousHoldings{
      .clientHeld = r.int64(0), .held = r.int64(1), .written = r.int64(2), .clientSessions = r.int64(3)};
}

Refusal anonymousBudgetRefusal(budgetVerdict why) {
  // The errorJSON form of 507, as a full disk's: retryable, with its
  // interval before a retry.
  return Refusal{.status = 507,
                 .message = why == budgetVerdict::addressFull
                                ? "Anonymous uploads from this address have used up their share of the server's "
                                  "storage; retry later, or upload with an API key"
                                : "Anonymous uploads have used up their share of the server's storage; retry later, "
                                  "or upload with an API key",
                 .policy = "the anonymous storage budget"};
}

Refusal anonymousSessionsRefusal() {
  // Not a full disk: the address asks for too much at once, which a
  // finished, cancelled or expired session of its own undoes.
  return tooOftenRefusal(
      "Too many open anonymous upload sessions from this address; complete or cancel one, or upload with an API key",
      30);
}

Refusable<void> holdAnonymousBytes(sql::Executor& tx, const anonymousClaim& claim, int64_t incoming, int64_t room,
                                   bool opensSession) {
  auto held = anonymousHoldingsOf(tx, claim.client);
  if (!held) return passOn(held.error());
  if (opensSession && !anonymousSessionFits(*held, claim.budgets)) return refuse(anonymousSessionsRefusal());
  const budgetVerdict verdict = anonymousBudgetVerdict(*held, incoming, room, claim.budgets);
  if (verdict != budgetVerdict::fits) return refuse(anonymousBudgetRefusal(verdict));
  return {};
}

// ---- a session's body ----

namespace {

constexpr auto askEvery = std::chrono::seconds(1);
constexpr int64_t askEveryBytes = int64_t{4} << 20;

}  // namespace

sessionBody::sessionBody(http::Body& body, std::function<bool(int64_t&)> stillOpen,
                         std::unique_ptr<sessionBodies::entry> entry)
    : body_(body), stillOpen_(std::move(stillOpen)), entry_(std::move(entry)) {
  if (entry_) body_.stopWhen(&entry_->ended());
}

sessionBody::~sessionBody() {
  // The entry goes with this reader; later reads of the body (the server's
  // own) must not look at it.
  if (entry_) body_.stopWhen(nullptr);
}

bool sessionBody::ask() {
  asked_ = timeutil::now();
  sinceAsked_ = 0;
  return stillOpen_(uncredited_);
}

Result<size_t> sessionBody::read(std::span<char> buf) {
  if (ended()) return fail(errUploadGone);
  if (sinceAsked_ >= askEveryBytes || timeutil::now() - asked_ >= askEvery) {
    if (!ask()) return fail(errUploadGone);
  }
  auto got = body_.read(buf);
  // A wait that the session's end stopped, or any failure after it.
  if (!got) return ended() ? fail(errUploadGone) : got;
  sinceAsked_ += static_cast<int64_t>(*got);
  uncredited_ += static_cast<int64_t>(*got);
  // The end: the bytes since the last ask count for the hold as well (a
  // short body would otherwise never be asked about).
  if (*got == 0 && !askedAtEnd_ && uncredited_ * 1000 >= holdCreditBytes) {
    askedAtEnd_ = true;
    if (!ask()) return fail(errUploadGone);
  }
  return got;
}

// ---- the budgets of the upload road ----

namespace {

// How long a declaration holds without bytes, unless configured.
constexpr auto idleHoldDefault = std::chrono::minutes(5);
// Expired files one upload removes at most before it is decided, so that
// none pays for a long backlog (the cleanup takes the rest).
constexpr int64_t reclaimAtOnce = 32;
constexpr auto reclaimLockWait = std::chrono::milliseconds(100);

anonymousBudgets configuredBudgets(const Config& cfg) {
  return anonymousBudgets{
      .perAddress = cfg.AnonymousAddressBudget, .total = cfg.AnonymousTotalBudget, .sessions = cfg.AnonymousSessions};
}

}  // namespace

std::optional<anonymousClaim> Uploads::anonymousClaimOf(http::Request& r, std::string_view keyID,
                                                        const queueAccess* access, const BlobStore& store) const {
  if (!keyID.empty() || access || store.DiskDir().empty()) return std::nullopt;
  return anonymousClaim{.client = clientNetwork(r.remoteAddr), .budgets = configuredBudgets(cfg_)};
}

std::chrono::nanoseconds Uploads::anonymousIdleHold() const {
  return cfg_.AnonymousIdleHold > std::chrono::nanoseconds::zero() ? cfg_.AnonymousIdleHold
                                                                    : std::chrono::nanoseconds(idleHoldDefault);
}

std::string Uploads::anonymousHoldUntil() const { return timeutil::formatRFC3339(timeutil::now() + anonymousIdleHold()); }

Refusable<void> Uploads::holdArrivingBytes(sql::Tx& tx, const std::string& fileID, int64_t incoming,
                                           int64_t room) const {
  auto row = tx.queryRow("SELECT anonymous_client FROM files WHERE id = ?", fileID);
  if (!row) return passOn(row.error());
  if (!*row || (*row)->isNull(0)) return {};
  return holdAnonymousBytes(tx, anonymousClaim{.client = (*row)->text(0), .budgets = configuredBudgets(cfg_)},
                            incoming, room);
}

void Uploads::freeAnonymousRoom(const http::Context& ctx, const anonymousClaim& claim, int64_t incoming, int64_t room,
                                bool opensSession) {
  auto isShort = [&] {
    auto h = anonymousHoldingsOf(db_, claim.client);
    // Unreadable: the deciding transaction reads again and answers.
    if (!h) return false;
    return anonymousBudgetVerdict(*h, incoming, room, claim.budgets) != budgetVerdict::fits ||
           (opensSession && !anonymousSessionFits(*h, claim.budgets));
  };
  if (!isShort()) return;
  // One statement over the index of the declarations still held (named,
  // as the planner would walk every open session by status): only those
  // that have lapsed are read.
  bestEffort("release of lapsed anonymous declarations",
             db_.exec("UPDATE files INDEXED BY idx_files_anonymous_hold SET anonymous_hold_until = NULL "
                      "WHERE anonymous_hold_until IS NOT NULL "
                      "AND status = 'preparing' AND anonymous_hold_until <= ?",
                      isoNow()));
  if (!isShort()) return;
  reclaimExpiredAnonymous(ctx);
}

void Uploads::reclaimExpiredAnonymous(const http::Context& ctx) {
  const timeutil::Instant now = timeutil::now();
  const std::string nowText = timeutil::formatRFC3339(now);
  // Ids first, with the result closed: the work on each needs the
  // connection. Both halves walk an index of anonymous rows that still
  // hold bytes, by the time they expire, and read only expired ones.
  std::vector<std::string> ids;
  // A site's files stay as long as the site, expired or not: listing them
  // would fill every batch with files that are passed over.
  const std::string notInASite = "AND NOT EXISTS (SELECT 1 FROM site_files s WHERE s.file_id = files.id) ";
  auto listed = db_.queryEach(
      "SELECT id FROM files INDEXED BY idx_files_anonymous_expiry WHERE anonymous_client IS NOT NULL "
      "AND status IN ('preparing', 'done') AND expires_at > '' AND expires_at <= ? " + notInASite +
      "UNION SELECT id FROM files INDEXED BY idx_files_anonymous_deadline WHERE anonymous_client IS NOT NULL "
      "AND status = 'preparing' AND upload_expires_at <= ? " + notInASite + "LIMIT ?",
      [&](const sql::RowReader& row) { ids.push_back(row.text(0)); }, nowText, nowText, reclaimAtOnce);
  if (!listed) {
    log_.warn("list expired anonymous files", {{"error", listed.error().message()}});
    return;
  }
  for (const std::string& id : ids) {
    // A file in use is left for later: its request holds the lock.
    http::DeadlineContext wait(ctx, reclaimLockWait);
    auto held = holdUpload(wait, id, true, "");
    if (!held) continue;
    const fileRecord& f = held->f;
    if (f.Status != fileStatus::done && f.Status != fileStatus::preparing) continue;
    const bool expired =
        expiredAt(f.ExpiresAt, now) || (f.Status == fileStatus::preparing && !(now < uploadDeadline(f)));
    if (!expired) continue;
    // A site's file stays as long as the site.
    auto used = db_.queryRow("SELECT 1 FROM site_files WHERE file_id = ? LIMIT 1", id);
    if (!used || *used) continue;
    // The bytes go first: until they are gone the row keeps holding them.
    if (auto released = releaseUploadResources(ctx, f); !released) {
      log_.warn("remove an expired anonymous file", {{"id", id}, {"error", released.error().message()}});
      continue;
    }
    // Retired, as the cleanup retires an expired session: the cleanup
    // removes the row in its time.
    bestEffort("retirement of an expired anonymous file",
               db_.exec("UPDATE files SET status = 'expired' WHERE id = ? AND status = ?", id, f.Status));
  }
}

bool Uploads::holdDeclaration(http::ResponseWriter& w, const fileRecord& f) {
  // A length told later declares nothing: its bytes are held as they come.
  // A key holder's or a queue's session is held to no budget.
  if (f.ExpectedSize < 0 || f.APIKeyID || f.QueueID) return true;
  // A look, which takes no write lock: only a released declaration has
  // anything to do here (a failed look leaves it to the transaction).
  auto released = db_.queryRow(
      "SELECT 1 FROM files WHERE id = ? AND status = 'preparing' AND anonymous_client IS NOT NULL "
      "AND anonymous_hold_until IS NULL",
      f.ID);
  if (released && !*released) return true;
  const int64_t room = roomFor(f);
  const std::string now = isoNow();
  auto held = refusableTransaction(db_, [&](sql::Tx& tx) -> Refusable<void> {
    auto row = tx.queryRow(
        "SELECT anonymous_client FROM files WHERE id = ? AND status = 'preparing' AND anonymous_hold_until IS NULL",
        f.ID);
    if (!row) return passOn(row.error());
    if (!*row || (*row)->isNull(0)) return {};
    // Held again, with no time of its own: its bytes move it on.
    if (auto res = tx.exec("UPDATE files SET anonymous_hold_until = ? WHERE id = ?", now, f.ID); !res) {
      return passOn(res.error());
    }
    // The totals hold it again: it must fit as a prepare's would.
    return holdAnonymousBytes(tx, anonymousClaim{.client = (*row)->text(0), .budgets = configuredBudgets(cfg_)}, 0,
                              room);
  });
  if (!held) {
    writeRefusal(w, held.error().refusalOr(Refusal{.status = 503, .message = "Cannot hold the upload's declared size"}));
    return false;
  }
  return true;
}

Refusable<void> Uploads::storeClientThumbnail(const http::Context& ctx, const std::string& id, int64_t bytes,
                                              const std::function<Result<void>()>& write) {
  const Refusal gone{.status = 404, .message = "File not found"};
  auto held = holdUpload(ctx, id, true);
  if (!held) {
    if (is(held.error(), errNotFound)) return refuse(gone);
    return refuse(holdRefusal(held.error()));
  }
  const fileRecord& f = held->f;
  if (f.Status != fileStatus::done || f.BurnConsumedAt) return refuse(gone);
  // Whoever sends it: the reserve is the disk's, not a budget.
  // A failed look at the free space is no full disk: a retryable 503 naming it.
  if (auto space = checkFreeSpace(cfg_.DataDir, cfg_.FreeSpaceReserve, inBlocks(bytes)); !space) {
    return refuse(writeFailureRefusal(space.error(), 503, "Cannot check the free storage space"));
  }
  const int64_t room = roomFor(f);
  int64_t before = 0;
  auto recorded = refusableTransaction(db_, [&](sql::Tx& tx) -> Refusable<void> {
    auto row = tx.queryRow(
        "SELECT anonymous_client, thumbnail_size FROM files WHERE id = ? AND status = 'done' AND released_at IS NULL",
        id);
    if (!row) return passOn(row.error());
    if (!*row) return refuse(gone);
    before = (*row)->int64(1);
    const int64_t incoming = inBlocks(bytes) - inBlocks(before);
    if (!(*row)->isNull(0) && incoming > 0) {
      auto fits = holdAnonymousBytes(
          tx, anonymousClaim{.client = (*row)->text(0), .budgets = configuredBudgets(cfg_)}, incoming, room);
      if (!fits) return std::unexpected(std::move(fits.error()));
    }
    if (auto res = tx.exec("UPDATE files SET thumbnail_size = ? WHERE id = ?", bytes, id); !res) {
      return passOn(res.error());
    }
    return {};
  });
  if (!recorded) return recorded;
  if (auto written = write(); !written) {
    // The thumbnail in place is still the one before, if any.
    bestEffort("return of a thumbnail's bytes",
               db_.exec("UPDATE files SET thumbnail_size = ? WHERE id = ? AND thumbnail_size = ?", before, id, bytes));
    return passOn(written.error());
  }
  return {};
}

sessionBody Uploads::sessionBodyOf(http::Request& r, const fileRecord& f) {
  const std::string id = f.ID;
  auto stillOpen = [this, id](int64_t& uncredited) {
    const timeutil::Instant at = timeutil::now();
    const std::string now = timeutil::formatRFC3339(at);
    static constexpr char open[] =
        "id = ? AND status = 'preparing' AND (upload_expires_at IS NULL OR upload_expires_at > ?) "
        "AND (expires_at IS NULL OR expires_at = '' OR expires_at > ?)";
    // A look, which takes no write lock: only a held declaration has a
    // time to move on, and the bodies of key holders and queues have none.
    auto row = db_.queryRow(std::string("SELECT anonymous_hold_until FROM files WHERE ") + open, id, now, now);
    // A failed look ends nothing: the session is checked again after the
    // body.
    if (!row) return true;
    if (!*row) return false;
    if ((*row)->isNull(0)) return true;
    // A second for each holdCreditBytes, from the held time or from now if
    // that has passed, and no further than one idle hold ahead. Credited
    // to the millisecond, which the held time keeps, so that small bodies
    // add up across requests: what is left over is under a millisecond's
    // bytes.
    const int64_t millis = uncredited * 1000 / holdCreditBytes;
    if (millis == 0) return true;
    uncredited -= millis * holdCreditBytes / 1000;
    auto heldUntil = timeutil::parseRFC3339((*row)->text(0));
    if (!heldUntil) return true;
    const auto moved = std::chrono::floor<std::chrono::milliseconds>(
        std::min(at + anonymousIdleHold(), std::max(*heldUntil, at) + std::chrono::milliseconds(millis)));
    if (!(moved > *heldUntil)) return true;
    // A fraction sorts before the whole second's text: a lapse by text
    // comparison comes under a second early, never late.
    const std::string until = timeutil::formatRFC3339Nano(moved);
    // Bookkeeping, as a download's count: a power cut that undoes it only
    // lets a declaration lapse sooner. A declaration released meanwhile
    // stays released.
    bestEffort("move of a declaration's hold",
               db_.transaction(
                   [&](sql::Tx& tx) -> Result<int64_t> {
                     return tx.exec(std::string("UPDATE files SET anonymous_hold_until = ? "
                                                "WHERE anonymous_hold_until IS NOT NULL AND ") + open,
                                    until, id, now, now);
                   },
                   sql::TxMode::Immediate, sql::Durability::Unsynced));
    return true;
  };
  return sessionBody(r.body(), std::move(stillOpen), bodies_.enter(id, uploadDeadline(f)));
}

}  // namespace lumbra
