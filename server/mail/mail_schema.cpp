// The mail side's tables, as the first schema migration
// (server/schema.cpp) creates them: the notification outbox
// (notifications.h) and the ids of the requests a centre relays
// (mail_relay.cpp).
#include "server/mail/mail_schema.h"

#include "server/mail/notifications.h"

namespace lumbra {

namespace {

constexpr char mailTables[] = R"sql(
CREATE TABLE IF NOT EXISTS command_notifications (
  id TEXT PRIMARY KEY,
  owner_id TEXT NOT NULL,
  request_hash TEXT NOT NULL,
  recipient TEXT NOT NULL,
  subject TEXT NOT NULL,
  body TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending',
  attempts INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  next_at INTEGER NOT NULL,
  lease_until INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_notifications_due ON command_notifications(state, next_at);
CREATE INDEX IF NOT EXISTS idx_notifications_owner ON command_notifications(owner_id, created_at);
CREATE TABLE IF NOT EXISTS mail_relay_requests (
  owner_id TEXT NOT NULL,
  request_id TEXT NOT NULL,
  payload_hash TEXT NOT NULL,
  state TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  lease_until INTEGER NOT NULL,
  PRIMARY KEY (owner_id, request_id)
);
)sql";

}  // namespace

Result<void> createMailSchema(sql::Executor& db) { return db.execScript(mailTables); }

}  // namespace lumbra
