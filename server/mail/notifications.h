// The notification outbox: every notification e-mail the server sends
// (completion e-mails that clients ask for, and share-event e-mails of
// share subscriptions) is first a row of command_notifications, and one
// background worker (Mail::notificationLoop, server/mail/mail.h)
// delivers the rows one at a time through the application's mailer.
//
// A row moves pending -> sending (claimed, with a 120 s lease) -> sent,
// or back to pending with an exponential wait after a failed send, and
// to failed after its sixth attempt or 12 hours after it was written.
// Sent and failed rows are deleted 30 days after they were written. A
// process that stops during a send leaves its row in "sending"; once the
// lease has run out a later pass claims it again (the send counts as an
// attempt), so a stop at any instant loses no e-mail and sends one at
// most once more.
//
// Writers (any request thread) and the worker share only the table: the
// claim and the final updates are single conditional statements, so no
// lock is needed between them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/core/result.h"
#include "lib/sql/sqlite.h"

namespace lumbra {

struct Config;

// One e-mail as a writer hands it to the outbox.
struct outboxMessage {
  std::string ID;           // 64 lower-case hex, also the delivery's idempotency key
  std::string Owner;        // the API key id the e-mail counts against
  std::string RequestHash;  // what the e-mail was asked for
  std::string Recipient;
  std::string Subject;
  std::string Body;
};

// The rule of every writer: one statement that inserts the row (pending,
// no attempts, due now) only when no row has its id and its owner has
// fewer than limit rows written in the hour before now. True when a row
// was inserted; an error only when the statement failed.
Result<bool> queueNotification(sql::Executor& db, const outboxMessage& m, int64_t now, int64_t limit);

// The completion e-mail of an upload or download command ("upload" or
// "download"); link is the file's download link, used for uploads only.
std::string completionSubject(std::string_view kind);
std::string completionBody(std::string_view kind, std::string_view name, int64_t size, std::string_view fileID,
                           std::string_view link);

// Notification e-mails per owner and hour: cfg's limit, 20 when unset.
int64_t notificationHourlyLimit(const Config& cfg);

// The delivery rules of the worker.
inline constexpr int64_t notificationMaxAttempts = 6;
inline constexpr int64_t notificationLeaseSeconds = 120;
inline constexpr int64_t notificationGiveUpSeconds = 43200;   // 12 hours
inline constexpr int64_t notificationPurgeSeconds = 2592000;  // 30 days
// The wait after failed attempt n (1-based): 60 s, doubling each time.
inline int64_t notificationRetryDelay(int64_t attempt) { return int64_t{60} << (attempt < 1 ? 0 : attempt - 1); }

}  // namespace lumbra
