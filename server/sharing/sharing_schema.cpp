// Sharing and usage: their tables and the usage triggers, as the first
// schema migration (server/schema.cpp) creates them. It runs after the
// files and account tables that the triggers read.
#include "server/sharing/sharing_schema.h"

#include "server/sharing/sharing.h"

namespace lumbra {

namespace {

// An upload is booked once, under the account that owns the key when
// there is one, else under the key itself; the triggers book new uploads
// and the back-fill books those finished before the triggers existed.
constexpr char sharingTables[] = R"sql(
CREATE TABLE IF NOT EXISTS sharing_policy (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  anonymous_hours INTEGER NOT NULL,
  registered_hours INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS share_subscriptions (
  resource_id TEXT PRIMARY KEY,
  owner_id TEXT NOT NULL,
  email TEXT NOT NULL,
  on_upload INTEGER NOT NULL,
  on_download INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS share_events (
  resource_id TEXT NOT NULL,
  event TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (resource_id, event)
);
CREATE TABLE IF NOT EXISTS account_usage_events (
  id TEXT PRIMARY KEY,
  identity TEXT NOT NULL,
  kind TEXT NOT NULL,
  bytes INTEGER NOT NULL,
  estimated INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_usage_identity ON account_usage_events(identity, kind);
CREATE TRIGGER IF NOT EXISTS usage_uploaded_insert AFTER INSERT ON files
WHEN NEW.status = 'done' AND NEW.api_key_id IS NOT NULL
BEGIN
  INSERT INTO account_usage_events (id, identity, kind, bytes, estimated, created_at)
  SELECT 'upload:' || NEW.id,
         COALESCE((SELECT 'account:' || account_id FROM account_api_keys WHERE key_id = NEW.api_key_id),
                  'key:' || NEW.api_key_id),
         'upload', NEW.size, 0, NEW.created_at
  WHERE NOT EXISTS (SELECT 1 FROM account_usage_events WHERE id = 'upload:' || NEW.id);
END;
CREATE TRIGGER IF NOT EXISTS usage_uploaded_update AFTER UPDATE OF status ON files
WHEN NEW.status = 'done' AND OLD.status IS NOT 'done' AND NEW.api_key_id IS NOT NULL
BEGIN
  INSERT INTO account_usage_events (id, identity, kind, bytes, estimated, created_at)
  SELECT 'upload:' || NEW.id,
         COALESCE((SELECT 'account:' || account_id FROM account_api_keys WHERE key_id = NEW.api_key_id),
                  'key:' || NEW.api_key_id),
         'upload', NEW.size, 0, COALESCE(NEW.completed_at, NEW.created_at)
  WHERE NOT EXISTS (SELECT 1 FROM account_usage_events WHERE id = 'upload:' || NEW.id);
END;
INSERT INTO account_usage_events (id, identity, kind, bytes, estimated, created_at)
SELECT 'upload:' || f.id,
       COALESCE((SELECT 'account:' || k.account_id FROM account_api_keys k WHERE k.key_id = f.api_key_id),
                'key:' || f.api_key_id),
       'upload', f.size, 0, COALESCE(f.completed_at, f.created_at)
FROM files f
WHERE f.status = 'done' AND f.api_key_id IS NOT NULL
  AND NOT EXISTS (SELECT 1 FROM account_usage_events e WHERE e.id = 'upload:' || f.id);
)sql";

}  // namespace

Result<void> createSharingSchema(sql::Executor& db) { return db.execScript(sharingTables); }

}  // namespace lumbra
