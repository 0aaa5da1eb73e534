#include "server/upload/anonymous_budget.h"

#include <limits>

#include "server/base/helpers.h"
#include "server/upload/upload_domain.h"

namespace lumbra {

namespace {

// The default shares of the room: one network's, all anonymous senders'.
constexpr int64_t addressShare = 8;
constexpr int64_t totalShare = 2;

// The rows that hold bytes: a session that can still take them (neither
// its session nor its link has expired), a published file whose link has
// not expired, and any file a site uses (it stays as long as the site).
// A multipart session's bytes on the disk are its parts'; every other
// row's are its size (a single PUT's body, a sequential offset, a
// published file).
constexpr char holdingsQuery[] = R"sql(
SELECT COALESCE(SUM(CASE WHEN anonymous_client = ? THEN held END), 0), COALESCE(SUM(held), 0),
       COALESCE(SUM(written), 0)
FROM (SELECT anonymous_client, MAX(expected_size, size) AS held,
             size + CASE WHEN status = 'preparing' THEN
               (SELECT COALESCE(SUM(p.size), 0) FROM upload_parts p WHERE p.file_id = files.id) ELSE 0 END AS written
      FROM files
      WHERE anonymous_client IS NOT NULL AND status IN ('preparing', 'done') AND (
        EXISTS (SELECT 1 FROM site_files s WHERE s.file_id = files.id)
        OR ((expires_at IS NULL OR expires_at = '' OR expires_at > ?)
            AND (status = 'done' OR upload_expires_at IS NULL OR upload_expires_at > ?))))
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

Result<anonymousHoldings> anonymousHoldingsOf(sql::Executor& db, const std::string& client, const std::string& now) {
  auto row = db.queryRow(holdingsQuery, client, now, now);
  if (!row) return fail(row.error());
  if (!*row) return anonymousHoldings{};
  const sql::Row& r = **row;
  return anonymousHoldings{.clientHeld = r.int64(0), .held = r.int64(1), .written = r.int64(2)};
}

Refusal anonymousBudgetRefusal(budgetVerdict why) {
  // The errorJSON form of 507, as a full disk's: retryable, with its
  // interval before a retry.
  return Refusal{.status = 507,
                 .message = why == budgetVerdict::addressFull
                                ? "Anonymous uploads from this address have used up their share of the server's "
                                  "storage; retry later, or upload with an API key"
                                : "Anonymous uploads have used up their share of the server's storage; retry later, "
                                  "or upload with an API key"};
}

Refusable<void> holdAnonymousBytes(sql::Executor& tx, const anonymousClaim& claim, int64_t incoming, int64_t room) {
  auto held = anonymousHoldingsOf(tx, claim.client, isoNow());
  if (!held) return passOn(held.error());
  const budgetVerdict verdict = anonymousBudgetVerdict(*held, incoming, room, claim.budgets);
  if (verdict != budgetVerdict::fits) return refuse(anonymousBudgetRefusal(verdict));
  return {};
}

// ---- the budgets of the upload road ----

namespace {

anonymousBudgets configuredBudgets(const Config& cfg) {
  return anonymousBudgets{.perAddress = cfg.AnonymousAddressBudget, .total = cfg.AnonymousTotalBudget};
}

}  // namespace

std::optional<anonymousClaim> Uploads::anonymousClaimOf(http::Request& r, std::string_view keyID,
                                                        const queueAccess* access, const BlobStore& store) const {
  if (!keyID.empty() || access || store.DiskDir().empty()) return std::nullopt;
  return anonymousClaim{.client = clientNetwork(r.remoteAddr), .budgets = configuredBudgets(cfg_)};
}

Refusable<void> Uploads::holdArrivingBytes(sql::Tx& tx, const std::string& fileID, int64_t incoming,
                                           int64_t room) const {
  auto row = tx.queryRow("SELECT anonymous_client FROM files WHERE id = ?", fileID);
  if (!row) return passOn(row.error());
  if (!*row || (*row)->isNull(0)) return {};
  return holdAnonymousBytes(tx, anonymousClaim{.client = (*row)->text(0), .budgets = configuredBudgets(cfg_)},
                            incoming, room);
}

}  // namespace lumbra
