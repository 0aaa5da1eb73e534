/*
 * Turns a client's report of a finished upload or download into a queued e-mail, and delivers
 * queued e-mails from a background loop. A request passes readiness, input, file and caller
 * checks, then becomes a row whose id is a hash of caller and commandID, so a repeated request
 * finds its own row and is answered with that row's state. The loop claims one due row per pass,
 * sends it and records the outcome. Handler and loop meet only in the command_notifications table,
 * where the attempts number taken at the claim guards the update after the send.
 */
#include "server/mail/notifications.h"

#include <chrono>
#include <string>

#include "lib/core/timeutil.h"
#include "lib/http/context.h"
#include "server/base/config.h"
#include "server/base/helpers.h"
#include "server/base/jsonapi.h"
#include "server/base/run_every.h"
#include "server/mail/mail.h"
#include "server/mail/mail_config.h"

namespace lumbra {

namespace {

using namespace std::chrono_literals;

// A send ends well inside its lease, so a healthy pass never sees its own
// row claimed again.
constexpr auto notificationSendTimeout = 25s;

constexpr std::string_view invalidCompletionRequest =
    "Provide one valid email, a commandID of 16–80 characters, fileID and kind upload or download";

struct completionRequest {
  std::string CommandID;
  std::string Kind;
  std::string FileID;
  std::string Email;
};

void describe(json::Fields& f, completionRequest& c) {
  f("commandID", c.CommandID);
  f("kind", c.Kind);
  f("fileID", c.FileID);
  f("email", c.Email);
}

// Counts bytes, so 15 are refused and 16 pass. The alphabet has no newline, which the row id
// relies on as its separator.
bool validCommandID(std::string_view id) {
  if (id.size() < 16 || id.size() > 80) return false;
  for (unsigned char c : id) {
    bool okChar =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!okChar) return false;
  }
  return true;
}

// CR and LF are refused because either would end a header line if the address is written into a
// mail header.
bool validRecipient(std::string_view email) {
  return email.size() <= 254 && email.find_first_of("\r\n") == std::string_view::npos && validEmailAddress(email);
}

// Any kind but "download" reads as an upload; the handler admits only the two words before it gets
// here.
std::string_view kindWord(std::string_view kind) { return kind == "download" ? "下载" : "上传"; }

// Status 202 goes with a row just written, 200 with one that was already there; the body has the
// same shape for both.
void answerNotification(http::ResponseWriter& w, int status, const std::string& id, std::string_view state) {
  jsonResponse(w, status, json::Value{{"notification", json::Value{{"id", id}, {"status", std::string(state)}}}});
}

}  // namespace

// With limit 20, an owner's 20th row of the hour sees a count of 19 and goes in, while the next
// sees 20 and does not. A row written exactly 3600 seconds ago no longer counts.
Result<bool> queueNotification(sql::Executor& db, const outboxMessage& m, int64_t now, int64_t limit) {
  // The count and the insert are one statement, so concurrent writers of
  // one owner cannot pass the hourly limit together.
  auto n = db.exec(
      "INSERT INTO command_notifications (id, owner_id, request_hash, recipient, subject, body, created_at, next_at) "
      "SELECT ?, ?, ?, ?, ?, ?, ?, ? WHERE (SELECT COUNT(*) FROM command_notifications "
      "WHERE owner_id = ? AND created_at > ?) < ? ON CONFLICT(id) DO NOTHING",
      m.ID, m.Owner, m.RequestHash, m.Recipient, m.Subject, m.Body, now, now, m.Owner, now - 3600, limit);
  if (!n) return fail(n.error());
  // Zero changed rows means a duplicate id or a full hour; the caller has to read the row to tell
  // which.
  return *n > 0;
}

// Zero and negative settings also give 20, so the limit cannot be used to switch the e-mails off.
int64_t notificationHourlyLimit(const Config& cfg) {
  return cfg.NotificationHourlyLimit >= 1 ? cfg.NotificationHourlyLimit : 20;
}

std::string completionSubject(std::string_view kind) { return "Lumbra · " + std::string(kindWord(kind)) + "完成"; }

std::string completionBody(std::string_view kind, std::string_view name, int64_t size, std::string_view fileID,
                           std::string_view link) {
  std::string body = "本次 Lumbra " + std::string(kindWord(kind)) + "命令已成功完成。\n\n";
  body += "文件：" + std::string(name) + "\n";
  body += "大小：" + formatBytes(size) + "\n";
  body += "文件 ID：" + std::string(fileID) + "\n";
  if (kind == "upload") body += "下载链接：" + std::string(link) + "\n";
  body += "\n密码、队列凭据和解密密钥不会随邮件发送。受保护的文件仍需相应凭据。\n";
  body += "这是客户端报告的命令完成通知。\n";
  return body;
}

// ---- POST /api/notifications/completed ----

void Mail::notifyCommandCompleted(http::ResponseWriter& w, http::Request& r) {
  // Refused before anything is stored, since the worker sends no row while the mailer is not
  // ready.
  if (!mailer_.NotificationReady()) {
    notConfigured(w, "Completion email is not configured on this server");
    return;
  }
  completionRequest req;
  if (!decodeJSON(w, r, req)) return;
  // The trimmed address is what gets checked, hashed and stored, so stray spaces do not make a
  // repeated request look different.
  const std::string email(trimSpace(req.Email));
  if (!validRecipient(email) || !validCommandID(req.CommandID) || (req.Kind != "upload" && req.Kind != "download")) {
    errorJSON(w, 400, invalidCompletionRequest);
    return;
  }
  // Tests only that a credential was sent, which spares the file lookup for requests without one;
  // the key itself is examined by useKey below.
  if (trimSpace(r.header.get("X-API-Key")).empty()) {
    errorJSON(w, 401, "Completion email requires an API key or queue credential");
    return;
  }
  auto file = findFile(r.ctx(), db_, req.FileID);
  if (!file) {
    errorJSON(w, 503, "Cannot read the completed file", file.error());
    return;
  }
  if (!*file) {
    errorJSON(w, 404, "Completed file not found");
    return;
  }
  const fileRecord& f = **file;
  if (f.Status != fileStatus::done) {
    errorJSON(w, 409, "File upload has not completed");
    return;
  }

  auto use = needs_.useKey(r);
  if (!use) {
    writeRefusal(w, use.error());
    return;
  }
  // A false keyOK is not refused yet: for a file in a queue the queue checks decide, and only the
  // other branch insists on a valid key.
  auto [keyID, keyOK] = *use;
  std::string identity, owner;
  if (f.QueueID && !f.QueueID->empty()) {
    auto access = needs_.fileQueueAccess(w, r, *f.QueueID);
    if (!access) return;
    if (req.Kind == "upload" ? !needs_.authorizeQueueUpload(w, r, f) : !needs_.authorizeQueueDownload(w, r, f))
      return;
    // Members of one queue get separate ids for the same commandID, but their e-mails all count
    // against the queue owner's hourly limit.
    identity = access->Member.empty() ? access->Q.Owner : access->Member;
    owner = access->Q.Owner;
  } else {
    if (!keyOK || keyID.empty()) {
      errorJSON(w, 401, "A valid API key is required for completion email");
      return;
    }
    if (req.Kind == "upload") {
      // keyID is not empty here, so a file stored without a key matches nobody.
      if (f.APIKeyID.value_or("") != keyID) {
        errorJSON(w, 403, "Cannot notify for another account's upload");
        return;
      }
    } else {
      // The gate sees a GET: a password comes from the header or the
      // download-session cookie, never from this JSON body.
      http::Request asGet = r;
      asGet.method = "GET";
      if (!needs_.authorizeFile(w, asGet, f)) return;
    }
    identity = keyID;
    owner = keyID;
  }

  // A valid CommandID holds no newline, so the last newline always marks where the identity ends
  // and two different pairs cannot form the same text.
  const std::string id = hashString(identity + "\n" + req.CommandID);
  // Covers what the id leaves out: reusing a commandID with another kind, file or address is then
  // found as a conflict instead of being answered as a repeat.
  const std::string requestHash = hashString(req.Kind + "\n" + req.FileID + "\n" + email);
  auto readRow = [&]() {
    return db_.queryRow("SELECT request_hash, state FROM command_notifications WHERE id = ?", id);
  };
  // Looked up before the insert so that a repeat gets its state back even when the owner's hour is
  // full.
  auto existing = readRow();
  if (!existing) {
    errorJSON(w, 503, "Cannot check notification state", existing.error());
    return;
  }
  if (*existing) {
    if ((*existing)->text(0) != requestHash) {
      errorJSON(w, 409, "commandID was already used with different notification settings");
      return;
    }
    answerNotification(w, 200, id, (*existing)->text(1));
    return;
  }

  const std::string& base = cfg_.BaseURL;  // without a trailing "/"
  outboxMessage m{id,
                  owner,
                  requestHash,
                  email,
                  completionSubject(req.Kind),
                  completionBody(req.Kind, f.Name, f.Size, f.ID, base + "/d/" + f.ID)};
  auto inserted = queueNotification(db_, m, timeutil::nowUnix(), notificationHourlyLimit(cfg_));
  if (!inserted) {
    errorJSON(w, 503, "Cannot queue completion email", inserted.error());
    return;
  }
  if (*inserted) {
    answerNotification(w, 202, id, deliveryState::pending);
    return;
  }
  // Nothing inserted: either an identical request won the race, or the
  // owner's hour is full.
  auto again = readRow();
  if (again && *again && (*again)->text(0) == requestHash) {
    answerNotification(w, 200, id, (*again)->text(1));
    return;
  }
  protocolError(w, 429, "NOTIFICATION_LIMIT", "Hourly completion email limit reached", false, 3600,
                "Retry notification later; the transfer itself has already completed.", "wait");
}

// ---- the worker ----

void Mail::notificationLoop(const http::Context& stop, const std::function<int64_t()>& clock,
                           std::chrono::nanoseconds period) {
  // An empty clock means system time. The first pass runs at once, so rows left by an earlier run
  // do not wait a whole period.
  auto pass = [&] { sendPendingNotification(stop, clock ? clock() : timeutil::nowUnix()); };
  pass();
  if (stop.done()) return;
  runEvery(stop, period, pass);
}

void Mail::sendPendingNotification(const http::Context& ctx) { sendPendingNotification(ctx, timeutil::nowUnix()); }

void Mail::sendPendingNotification(const http::Context&, int64_t now) {
  // While mail cannot go out, the outbox is left exactly as it is: rows
  // neither age into "failed" nor disappear.
  if (!mailer_.NotificationReady()) return;
  // Runs before the claim, so a row past the age limit is failed here and not sent once more.
  bestEffort(
      "give-up of old notifications",
      db_.exec("UPDATE command_notifications SET state = ? WHERE state IN (?, ?) AND created_at < ?",
               deliveryState::failed, deliveryState::pending, deliveryState::sending, now - notificationGiveUpSeconds));
  bestEffort("purge of old notifications",
             db_.exec("DELETE FROM command_notifications WHERE state IN (?, ?) AND created_at < ?", deliveryState::sent,
                      deliveryState::failed, now - notificationPurgeSeconds));

  // Takes the oldest due row: at now = 1000, a pending row with next_at up to 1000 or a sending
  // row whose lease ended by then, leased anew until 1120. A sending row already at six attempts
  // is not claimed again and waits for the give-up above.
  auto claimed = db_.queryRow(
      "UPDATE command_notifications SET state = ?, attempts = attempts + 1, lease_until = ? "
      "WHERE id = (SELECT id FROM command_notifications WHERE attempts < ? AND "
      "((state = ? AND next_at <= ?) OR (state = ? AND lease_until <= ?)) "
      "ORDER BY created_at, id LIMIT 1) "
      "RETURNING id, recipient, subject, body, attempts",
      deliveryState::sending, now + notificationLeaseSeconds, notificationMaxAttempts, deliveryState::pending, now,
      deliveryState::sending, now);
  if (!claimed) {
    bestEffort("claim of a pending notification", claimed);
    return;
  }
  if (!*claimed) return;
  const std::string id = (*claimed)->text(0);
  // The number after the increment, unique to this claim. Had the row been claimed again
  // meanwhile, the updates below would match nothing and leave the newer claim alone.
  const int64_t attempts = (*claimed)->int64(4);

  // The send has a deadline of its own and nothing else ends it: a stop of
  // the worker waits for the send in flight rather than cutting it off.
  http::DeadlineContext sendCtx(notificationSendTimeout);
  // The row id is the same on every attempt, so a provider that honours idempotency keys can
  // recognise a resend.
  auto sent = mailer_.SendNotification(sendCtx, (*claimed)->text(1), (*claimed)->text(2), (*claimed)->text(3), id);
  // If this mark fails to be written, the row stays in sending and is claimed again after its
  // lease, with the same key.
  if (sent) {
    bestEffort("mark of a sent notification",
               db_.exec("UPDATE command_notifications SET state = ?, lease_until = 0 WHERE id = ? AND attempts = ?",
                        deliveryState::sent, id, attempts));
    return;
  }
  // The wait counts from the start of the pass: after attempt 3 it is 60 << 2 = 240 seconds. The
  // sixth failure sets failed, which no claim selects, so its next_at has no effect.
  bestEffort(
      "retry mark of a notification",
      db_.exec("UPDATE command_notifications SET state = ?, next_at = ?, lease_until = 0 WHERE id = ? AND attempts = ?",
               attempts >= notificationMaxAttempts ? deliveryState::failed : deliveryState::pending,
               now + notificationRetryDelay(attempts), id, attempts));
  log_.warn("completion email send failed", {{"notification_id", id}, {"attempt", attempts}});
}

}  // namespace lumbra
