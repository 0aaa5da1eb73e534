/*
 * Rations mail by keeping one counter row per window key: both public functions run the same walk,
 * which stops at the first full window or failed statement, and only the taking one writes.
 */
#include "server/mail/mail_limits.h"

namespace lumbra {

namespace {

// The walk of takeMailWindows; without take it only reads.
mailWindowResult walkMailWindows(sql::Executor& db, std::span<const mailWindow> windows, int64_t now, bool take) {
  for (size_t i = 0; i < windows.size(); i++) {
    const mailWindow& win = windows[i];
    auto row = db.queryRow("SELECT window_start, count FROM account_mail_limits WHERE identity = ?", win.identity);
    if (!row) return {.kind = mailWindowResult::ReadFailed, .error = row.error()};
    int64_t start = *row ? (*row)->int64(0) : 0;
    int64_t count = *row ? (*row)->int64(1) : 0;
    // A missing row reads as start 0 and so restarts here, just as an expired one does.
    if (now - start >= win.seconds) {
      start = now;
      count = 0;
    }
    // With 3600 seconds, a limit of 5 and 5 mails counted since a start 3000 seconds ago, wait is
    // 600.
    if (count >= win.limit) return {.kind = mailWindowResult::Full, .wait = start + win.seconds - now, .full = i};
    if (!take) continue;
    auto wrote = db.exec(
        "INSERT INTO account_mail_limits (identity, window_start, count) VALUES (?, ?, ?) "
        "ON CONFLICT(identity) DO UPDATE SET window_start = excluded.window_start, count = excluded.count",
        win.identity, start, count + 1);
    if (!wrote) return {.kind = mailWindowResult::WriteFailed, .error = wrote.error()};
  }
  return {};
}

}  // namespace

mailWindowResult takeMailWindows(sql::Tx& tx, std::span<const mailWindow> windows, int64_t now) {
  return walkMailWindows(tx, windows, now, true);
}

mailWindowResult peekMailWindows(sql::Executor& db, std::span<const mailWindow> windows, int64_t now) {
  return walkMailWindows(db, windows, now, false);
}

}  // namespace lumbra
