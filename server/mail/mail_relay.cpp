// POST /api/mail/send: a centre mails for its registered instances. Only
// two fixed templates exist and the centre writes subject and text itself,
// so a key holder can neither pick the sender nor send arbitrary mail.
//
// Every request carries a caller-chosen id that makes retries safe: the
// counting of the hourly windows and the reservation of the id happen in
// one transaction, the provider is called after the commit under a
// 60-second lease, and a request once sent is answered as a replay for
// ever. Only ids, a digest of the request and the delivery state are
// stored, never the code or the text.
#include <re2/re2.h>

#include <optional>

#include "lib/core/timeutil.h"
#include "server/base/helpers.h"
#include "server/base/jsonapi.h"
#include "server/base/refusal.h"
#include "server/mail/mail.h"
#include "server/mail/mail_config.h"
#include "server/mail/mail_limits.h"
#include "server/mail/relay_caller.h"

namespace lumbra {

bool validRelayID(std::string_view id) {
  if (id.size() < relayIDMinBytes || id.size() > relayIDMaxBytes) return false;
  for (char c : id) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                   c == '.' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

void describe(json::Fields& f, relayMailRequest& r) {
  f("requestId", r.RequestID);
  f("template", r.Template);
  f("to", r.To);
  f("instanceUrl", r.InstanceURL);
  f("code", r.Code);
  f("expiresInSeconds", r.ExpiresInSeconds);
  f("subject", r.Subject);
  f("text", r.Text);
}

namespace {

constexpr int64_t relayGlobalHourlyLimit = 500;
constexpr int64_t relayRecipientHourlyLimit = 5;
constexpr int64_t relayRetryWindowSeconds = 86400;
constexpr int64_t relayLeaseSeconds = 60;
constexpr int64_t relayInFlightWait = 3;

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// What the reservation transaction found to do, when it refused nothing.
enum class reserved { deliver, replay };

}  // namespace

void Mail::sendRelayMail(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Cache-Control", "no-store");
  const relayCaller caller = needs_.relayIdentity(r);
  if (caller.unreadable) {
    writeRefusal(w, *caller.unreadable);
    return;
  }
  if (!caller.ok || caller.owner.empty()) {
    errorJSON(w, 401, "Mail relay requires an active central-server API key");
    return;
  }
  if (!mailer_.RelayReady()) {
    notConfigured(w, "The central mail provider is not configured");
    return;
  }
  relayMailRequest in;
  if (!decodeJSON(w, r, in)) return;
  in.To = normalizeAdminEmail(in.To);
  if (!caller.origin.empty() && withoutTrailingSlashes(in.InstanceURL) != caller.origin) {
    errorJSON(w, 403, "This mail key belongs to a different instance URL");
    return;
  }
  if (!validRelayID(in.RequestID) || in.To.size() > maxEmailBytes || !validEmailAddress(in.To) ||
      !validMailInstance(in.InstanceURL)) {
    errorJSON(w, 400, "Provide requestId (16-80 characters), one email and an instanceUrl origin");
    return;
  }

  std::string subject, text;
  if (in.Template == "notification") {
    if (in.Subject.empty() || in.Subject.size() > 200 || hasLineBreak(in.Subject) || in.Text.empty() ||
        in.Text.size() > 20000 || !in.Code.empty() || in.ExpiresInSeconds != 0) {
      errorJSON(w, 400, "Notification template requires a plain subject and text");
      return;
    }
    subject = "Lumbra 实例通知：" + in.Subject;
    text = "来自实例：" + in.InstanceURL + "\n\n" + in.Text;
  } else if (in.Template == "verification-code") {
    static const RE2 sixDigits("^[0-9]{6}$");
    if (!RE2::FullMatch(in.Code, sixDigits) || in.ExpiresInSeconds < 60 || in.ExpiresInSeconds > 600 ||
        !in.Subject.empty() || !in.Text.empty()) {
      errorJSON(w, 400, "Verification template requires a 6-digit code and expiry of 60-600 seconds");
      return;
    }
    subject = "Lumbra 登录验证码 " + in.Code;
    text = "登录实例：" + in.InstanceURL + "\n\n验证码：" + in.Code + "\n\n有效期 " +
           std::to_string(in.ExpiresInSeconds) + " 秒。请只在该实例中使用此验证码。";
  } else {
    errorJSON(w, 400, "Supported templates: verification-code, notification");
    return;
  }

  // The recipient is already normalised, so a repeat that differs only in
  // the address's case or blanks is the same message.
  const std::string digest = hashString(json::dump(encodeRelayMailRequest(in)));
  const int64_t now = timeutil::nowUnix();
  const int64_t keyLimit = cfg_.MailRelayHourlyLimit >= 1 ? cfg_.MailRelayHourlyLimit : 50;
  const mailWindow windows[] = {
      {"relay:global", relayGlobalHourlyLimit},
      {"relay:key:" + caller.owner, keyLimit},
      {"relay:email:" + hashString(in.To), relayRecipientHourlyLimit},
  };

  auto committed = refusableTransaction(db_, [&](sql::Tx& tx) -> Refusable<reserved> {
    auto row = tx.queryRow(
        "SELECT payload_hash, state, created_at, lease_until FROM mail_relay_requests "
        "WHERE owner_id = ? AND request_id = ?",
        caller.owner, in.RequestID);
    if (!row) return passOn(row.error(), 503, "Cannot inspect mail delivery");
    if (!*row) {
      mailWindowResult taken = takeMailWindows(tx, windows, now);
      switch (taken.kind) {
        case mailWindowResult::Taken:
          break;
        case mailWindowResult::Full:
          return refuse(tooOftenRefusal("Mail relay hourly limit reached", taken.wait));
        case mailWindowResult::ReadFailed:
          return passOn(taken.error, 503, "Cannot inspect mail quota");
        case mailWindowResult::WriteFailed:
          return passOn(taken.error, 503, "Cannot reserve mail quota");
      }
      if (auto inserted = tx.exec("INSERT INTO mail_relay_requests (owner_id, request_id, payload_hash, state, "
                                  "created_at, lease_until) VALUES (?, ?, ?, ?, ?, 0)",
                                  caller.owner, in.RequestID, digest, deliveryState::pending, now);
          !inserted) {
        return passOn(inserted.error(), 503, "Cannot reserve mail request");
      }
    } else {
      const auto& existing = **row;
      if (existing.text(0) != digest) return refuse(409, "requestId already belongs to different mail content");
      // Nothing is written: the transaction ends without effect.
      if (existing.text(1) == deliveryState::sent) return reserved::replay;
      if (now - existing.int64(2) >= relayRetryWindowSeconds)
        return refuse(410,
                      "Mail retry window expired; inspect the original delivery before creating another request");
      if (existing.int64(3) > now)
        return refuse(tooOftenRefusal("This mail request is being delivered; retry the same requestId",
                                      relayInFlightWait));
    }
    if (auto leased = tx.exec("UPDATE mail_relay_requests SET state = ?, lease_until = ? WHERE owner_id = ? AND "
                              "request_id = ?",
                              deliveryState::sending, now + relayLeaseSeconds, caller.owner, in.RequestID);
        !leased) {
      return passOn(leased.error(), 503, "Cannot lease mail request");
    }
    return reserved::deliver;
  });
  if (!committed) {
    writeRefusal(w, committed.error().refusalOr(503, "Cannot reserve mail delivery", "Cannot commit mail reservation"));
    return;
  }
  json::Ordered done = json::Ordered::object();
  if (*committed == reserved::replay) {
    done["idempotentReplay"] = true;
    done["requestId"] = in.RequestID;
    done["sent"] = true;
    done["success"] = true;
    jsonResponse(w, 200, done);
    return;
  }

  auto sent = mailer_.SendNotification(r.ctx(), in.To, subject, text, "relay/" + caller.owner + "/" + in.RequestID);
  if (!sent) {
    log_.warn("relayed mail not accepted by the provider",
             {{"owner", caller.owner}, {"request_id", in.RequestID}, {"error", sent.error().message()}});
    bestEffort("failure mark of a relayed mail",
               db_.exec("UPDATE mail_relay_requests SET state = ?, lease_until = 0 WHERE owner_id = ? AND "
                        "request_id = ?",
                        deliveryState::failed, caller.owner, in.RequestID));
    errorJSON(w, 502, "Mail provider did not confirm delivery; retry with the same requestId", sent.error());
    return;
  }
  if (auto marked = db_.exec("UPDATE mail_relay_requests SET state = ?, lease_until = 0 WHERE owner_id = ? AND "
                             "request_id = ?",
                             deliveryState::sent, caller.owner, in.RequestID);
      !marked) {
    errorJSON(w, 503, "Cannot confirm mail state; retry with the same requestId", marked.error());
    return;
  }
  done["requestId"] = in.RequestID;
  done["sent"] = true;
  done["success"] = true;
  jsonResponse(w, 200, done);
}

// The mail a centre sends for its instances, and the completion e-mails
// that clients ask for.
void Mail::routes(Routes& routes) {
  routes.handle("POST /api/mail/send", *this, &Mail::sendRelayMail);
  routes.handle("POST /api/notifications/completed", *this, &Mail::notifyCommandCompleted);
}

}  // namespace lumbra
