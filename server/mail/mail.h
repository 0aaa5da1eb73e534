// The mail this server sends on a caller's request: the relay a centre
// runs for its registered instances (POST /api/mail/send, mail_relay.cpp)
// and the completion e-mails clients ask for (POST
// /api/notifications/completed), with the worker that delivers the
// notification outbox (notifications.cpp; the outbox's rules are in
// notifications.h).
//
// Mail holds only what these use: the configuration, the database, the
// application's mailer and the logger, and the few checks it asks of the
// domains that know the callers and guard the files (Mail::Needs). It
// keeps no state of its own; every decision that a race could break is a
// statement or a transaction on the database, so the handlers run on any
// number of request threads while the worker runs on its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/http/http.h"
#include "lib/log/log.h"
#include "server/base/config.h"
#include "server/base/db.h"
#include "server/base/gate.h"
#include "server/base/jsonapi.h"
#include "server/base/routes.h"
#include "server/mail/relay_caller.h"
#include "server/mail/mail_config.h"
#include "server/queues/queues.h"

namespace lumbra {

// The states of a queued delivery: a completion e-mail in the outbox
// (command_notifications.state) and a relayed mail
// (mail_relay_requests.state). A row is pending until a sender leases it
// (sending), and ends sent or failed; a lease that runs out makes it
// sendable again.
namespace deliveryState {
inline constexpr std::string_view pending = "pending";
inline constexpr std::string_view sending = "sending";
inline constexpr std::string_view sent = "sent";
inline constexpr std::string_view failed = "failed";
}  // namespace deliveryState

class Mail {
 public:
  // What the handlers ask of the other domains. A gate answers its own
  // refusal and then gives false (or nothing).
  struct Needs {
    // The relay's caller: an instance key or another active API key.
    std::function<relayCaller(http::Request&)> relayIdentity;
    // (API key id, ok): "" and ok for an anonymous caller.
    // An active key is marked used (Accounts::useKey): a lookup that writes.
    std::function<KeyUse(http::Request&)> useKey;
    // The caller's access to a file's own queue, by the queue's id only.
    GateFn<std::optional<queueAccess>(http::ResponseWriter&, http::Request&, const std::string& queueID)>
        fileQueueAccess;
    // Whether the caller may write, or read, a file of a private queue.
    GateFn<bool(http::ResponseWriter&, http::Request&, const fileRecord&)> authorizeQueueUpload;
    GateFn<bool(http::ResponseWriter&, http::Request&, const fileRecord&)> authorizeQueueDownload;
    // The download gate of any other file.
    GateFn<bool(http::ResponseWriter&, http::Request&, const fileRecord&)> authorizeFile;
  };

  // Everything given outlives the Mail.
  Mail(const Config& cfg, DB& db, dynamicAdminMailer& mailer, log::Logger& log, Needs needs)
      : cfg_(cfg), db_(db), mailer_(mailer), log_(log), needs_(std::move(needs)) {}
  Mail(const Mail&) = delete;
  Mail& operator=(const Mail&) = delete;

  // POST /api/mail/send and POST /api/notifications/completed.
  void routes(Routes& routes);

  // One delivery pass at the instant now (Unix seconds; the current time
  // when omitted): gives up stale rows, purges old ones and sends at most
  // one due row. Does nothing while the mailer is not ready.
  void sendPendingNotification(const http::Context& ctx);
  void sendPendingNotification(const http::Context& ctx, int64_t now);
  // The outbox worker: one pass at once, then one every period (5 s),
  // passes never overlapping, each at the instant clock gives (the
  // current Unix time when empty). Returns when stop ends, after the pass
  // in flight and its send have finished.
  void notificationLoop(const http::Context& stop, const std::function<int64_t()>& clock = {},
                        std::chrono::nanoseconds period = std::chrono::seconds(5));

 private:
  // POST /api/mail/send: one templated mail sent for a registered instance.
  void sendRelayMail(http::ResponseWriter& w, http::Request& r);
  // POST /api/notifications/completed: queues the completion e-mail of a
  // client's upload or download command, once per caller and command.
  void notifyCommandCompleted(http::ResponseWriter& w, http::Request& r);

  const Config& cfg_;
  DB& db_;
  dynamicAdminMailer& mailer_;
  log::Logger& log_;
  Needs needs_;
};

}  // namespace lumbra
