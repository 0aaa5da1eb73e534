// The administrator sign-in's tables, as the first schema migration
// (server/schema.cpp) creates them.
#include "server/admin/admin_schema.h"

#include "server/admin/admin_auth.h"

namespace lumbra {

namespace {

constexpr char adminTables[] = R"sql(
CREATE TABLE IF NOT EXISTS admin_login_codes (
  email TEXT PRIMARY KEY,
  code_hash TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  sent_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_admin_login_codes_expires_at ON admin_login_codes(expires_at);
CREATE TABLE IF NOT EXISTS admin_bootstrap (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  email TEXT NOT NULL,
  created_at TEXT NOT NULL
);
)sql";

}  // namespace

Result<void> createAdminSchema(sql::Executor& db) { return db.execScript(adminTables); }

}  // namespace lumbra
