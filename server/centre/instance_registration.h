// The centre's side of joining: an account registers an instance (its id,
// name and public origin) and receives the instance key, the one
// credential the instance then uses for the centre's mail and chat relay.
// The centre keeps only the key's SHA-256; registering the same id again
// replaces the key, so the previous one stops working at once. A key is
// bound to the origin it was registered for; the relays ask
// relayIdentity who calls them.
//
// A centre issues keys only while it can deliver mail with a provider of
// its own (the mailer's RelayReady); one that relays its own mail through another
// centre never acts as one.
//
// Instances holds only what these use: the database, the application's
// mailer (whose readiness decides whether keys are issued) and the
// logger; the account of a session and the API key of a request, which
// other domains know, are handed in as functions (Instances::Needs).
//
// Threads: registration reads the owner and writes the row in one
// transaction on the single database connection, so two registrations of
// one id are serialised and the later one decides the key.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/core/result.h"
#include "lib/http/http.h"
#include "lib/log/log.h"
#include "lib/sql/sqlite.h"
#include "server/base/db.h"
#include "server/base/gate.h"
#include "server/base/jsonapi.h"
#include "server/base/routes.h"
#include "server/mail/relay_caller.h"

namespace lumbra {

class dynamicAdminMailer;

class Instances {
 public:
  // What registration and the caller lookup ask of the accounts and the
  // keys.
  struct Needs {
    // The account id of the request's session token; empty: the 401 has
    // been answered.
    GateFn<std::optional<std::string>(http::ResponseWriter&, http::Request&)> account;
    // (API key id, ok): "" and ok for an anonymous caller.
    // An active key is marked used (Accounts::useKey): a lookup that writes.
    std::function<KeyUse(http::Request&)> useKey;
  };

  // Everything given outlives the Instances.
  Instances(DB& db, dynamicAdminMailer& mailer, log::Logger& log, Needs needs)
      : db_(db), mailer_(mailer), log_(log), needs_(std::move(needs)) {}
  Instances(const Instances&) = delete;
  Instances& operator=(const Instances&) = delete;

  // POST /api/instances/register.
  void routes(Routes& routes);

  // (server/mail/relay_caller.h) Who calls a centre service: an instance
  // key bound to its origin, or another active API key.
  relayCaller relayIdentity(http::Request& r);

 private:
  // POST /api/instances/register: an account registers an instance and
  // receives its one "lmm_" key.
  void registerInstance(http::ResponseWriter& w, http::Request& r);

  DB& db_;
  dynamicAdminMailer& mailer_;
  log::Logger& log_;
  Needs needs_;
};

// "lmm_" + 40 random bytes in unpadded base64url.
inline constexpr std::string_view instanceKeyPrefix = "lmm_";

}  // namespace lumbra
