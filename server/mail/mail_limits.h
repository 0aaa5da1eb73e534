// The rationing of mail by hourly windows (account_mail_limits): the
// sign-in codes of accounts and administrators and the mail a centre
// relays count in the same table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "lib/core/result.h"
#include "lib/sql/sqlite.h"

namespace lumbra {

// The length of every mail window, and how long after its start a window
// row may be pruned.
inline constexpr int64_t mailWindowSeconds = 3600;
inline constexpr int64_t mailWindowPruneSeconds = 7200;

// One window key of account_mail_limits, its limit per window and the
// window's length. A window of one mail is a resend gap: it refuses every
// mail until its length has passed since the last one.
struct mailWindow {
  std::string identity;  // "global", "email:<sha256>", "ip:<sha256>", "relay:...", "admin:..."
  int64_t limit = 0;
  int64_t seconds = mailWindowSeconds;
};

// What takeMailWindows found.
struct mailWindowResult {
  enum Kind { Taken, Full, ReadFailed, WriteFailed } kind = Taken;
  int64_t wait = 0;  // Full: seconds until the first full window restarts
  size_t full = 0;   // Full: the index of that window
  Error error;       // ReadFailed, WriteFailed: the statement's
};

// Counts one mail in every window, in order, inside the caller's
// transaction: a window older than its length restarts, a full one stops
// the walk (the caller rolls back, so the windows counted before it keep
// their counts). now is in Unix seconds.
mailWindowResult takeMailWindows(sql::Tx& tx, std::span<const mailWindow> windows, int64_t now);
// The same walk without counting anything: Full at the first full window,
// else Taken (room in every one).
mailWindowResult peekMailWindows(sql::Executor& db, std::span<const mailWindow> windows, int64_t now);

}  // namespace lumbra
