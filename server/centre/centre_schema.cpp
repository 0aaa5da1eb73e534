// The centre's table of registered instances, as the first schema
// migration (server/schema.cpp) creates it: after the accounts, which own
// the instances.
#include "server/centre/centre_schema.h"

#include "server/centre/instance_registration.h"

#include "server/base/db.h"

namespace lumbra {

namespace {

constexpr char centreTables[] = R"sql(
CREATE TABLE IF NOT EXISTS registered_instances (
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id),
  name TEXT NOT NULL,
  base_url TEXT NOT NULL,
  key_hash TEXT NOT NULL UNIQUE,
  status TEXT NOT NULL DEFAULT 'active',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  last_used_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_instances_owner ON registered_instances(account_id);
)sql";

// Databases made before instances recorded their last use have the table
// without it.
constexpr AddedColumn instancesLastUsed = {"registered_instances", "last_used_at", "TEXT"};

}  // namespace

Result<void> createCentreSchema(sql::Executor& db) {
  if (auto r = db.execScript(centreTables); !r) return r;
  return addColumnIfMissing(db, instancesLastUsed);
}

}  // namespace lumbra
