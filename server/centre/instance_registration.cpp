/*
 * Issues instance keys to signed-in accounts and later tells from a request's key who is calling.
 * registerInstance stores a hash of the new key in registered_instances and shows the key itself
 * once, in its answer; relayIdentity hashes the key it is sent and looks for that hash among the
 * active rows. The two therefore have to use the same hash and the same prefix.
 */
#include "server/centre/instance_registration.h"

#include <optional>

#include "server/base/helpers.h"
#include "server/base/jsonapi.h"
#include "server/base/refusal.h"
#include "server/mail/mail_config.h"

namespace lumbra {

namespace {

struct registerRequest {
  std::string ID;
  std::string Name;
  std::string BaseURL;
};
void describe(json::Fields& f, registerRequest& r) {
  f("id", r.ID);
  f("name", r.Name);
  f("baseUrl", r.BaseURL);
}

}  // namespace

void Instances::registerInstance(http::ResponseWriter& w, http::Request& r) {
  auto accountID = needs_.account(w, r);
  if (!accountID) return;
  // Asked before the body is read, so without a ready mail provider no key is made and no row is
  // touched.
  if (!mailer_.RelayReady()) {
    notConfigured(w, "Central mail provider is not configured");
    return;
  }
  registerRequest in;
  if (!decodeJSON(w, r, in)) return;
  const std::string name(trimSpace(in.Name));
  const std::string baseURL = withoutTrailingSlashes(in.BaseURL);
  // The name's limit counts bytes after trimming, so 100 ASCII letters fit but only 33 Chinese
  // characters of three bytes.
  if (!validRelayID(in.ID) || name.empty() || name.size() > 100 || !validMailInstance(baseURL)) {
    errorJSON(w, 400, "Provide an instance ID (16-80 characters), name and baseUrl origin");
    return;
  }

  const std::string key = std::string(instanceKeyPrefix) + randomString(40);
  auto committed = refusableTransaction(db_, [&](sql::Tx& tx) -> Refusable<void> {
    // No row means a new id and goes on to the insert; a row of another account is a 409. Reading
    // the owner in the transaction that writes keeps another registration from claiming the id in
    // between.
    auto owner = tx.queryRow("SELECT account_id FROM registered_instances WHERE id = ?", in.ID);
    if (!owner) return passOn(owner.error(), 503, "Cannot inspect instance");
    if (*owner && (*owner)->text(0) != *accountID) return refuse(409, "Instance belongs to another account");
    const std::string now = isoNow();
    // On a known id the account and created_at stay, while the new hash replaces the old one and
    // the status returns to active.
    auto saved = tx.exec(
        "INSERT INTO registered_instances (id, account_id, name, base_url, key_hash, status, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, 'active', ?, ?) ON CONFLICT(id) DO UPDATE SET name = excluded.name, "
        "base_url = excluded.base_url, key_hash = excluded.key_hash, status = 'active', "
        "updated_at = excluded.updated_at",
        in.ID, *accountID, name, baseURL, hashString(key), now, now);
    if (!saved) return passOn(saved.error());
    return {};
  });
  if (!committed) {
    // A failure's cause is in the answer's log line.
    writeRefusal(w, committed.error().refusalOr(503, "Cannot register instance", "Cannot save instance registration"));
    return;
  }
  json::Ordered body = json::Ordered::object();
  body["apiKey"] = key;
  body["baseUrl"] = baseURL;
  body["instanceId"] = in.ID;
  // acceptableRegistration compares scope with exactly this text, so a further permission belongs
  // in scopes; changing scope would make instances refuse the answer.
  body["scope"] = "mail:send";
  body["scopes"] = json::Ordered::array({"mail:send", "chat:interpret"});
  jsonResponse(w, 200, body);
}

// A key with the instance prefix is decided by the table alone and never falls through to useKey.
// A failed lookup is reported in unreadable, apart from an unknown key, which gives the default
// value with ok false.
relayCaller Instances::relayIdentity(http::Request& r) {
  const std::string key(trimSpace(r.header.get("X-API-Key")));
  if (key.starts_with(instanceKeyPrefix)) {
    auto row = db_.queryRow("SELECT id, base_url FROM registered_instances WHERE key_hash = ? AND status = 'active'",
                            hashString(key));
    if (!row) return {.unreadable = refuse(503, "Cannot check the API key", row.error()).error()};
    if (!*row) return {};
    const std::string id = (*row)->text(0);
    bestEffort("last use of an instance key",
               db_.exec("UPDATE registered_instances SET last_used_at = ? WHERE id = ?", isoNow(), id));
    return {"instance:" + id, (*row)->text(1), true};
  }
  auto use = needs_.useKey(r);
  if (!use) return {.unreadable = use.error()};
  auto [keyID, ok] = *use;
  // useKey reports an anonymous caller as ok with an empty id; here that counts as no caller.
  if (!ok || keyID.empty()) return {};
  return {keyID, "", true};
}

// What a centre offers other installations: its release feeds and the
// registration of instances (which an account session authorises).
void Instances::routes(Routes& routes) {
  routes.handle("POST /api/instances/register", *this, &Instances::registerInstance);
}

}  // namespace lumbra
