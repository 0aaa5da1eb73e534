// The API keys and the accounts' tables, as the first schema migration
// creates them (server/schema.cpp runs this part before every other: the
// parts after it refer to accounts and to account keys).
#include "server/accounts/accounts_schema.h"

#include "server/accounts/accounts.h"

namespace lumbra {

namespace {

constexpr char accountsTables[] = R"sql(
CREATE TABLE IF NOT EXISTS api_keys (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  key_prefix TEXT NOT NULL,
  key_hash TEXT NOT NULL UNIQUE,
  status TEXT NOT NULL DEFAULT 'active',
  created_at TEXT NOT NULL,
  last_used_at TEXT
);
CREATE TABLE IF NOT EXISTS accounts (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS account_codes (
  email TEXT PRIMARY KEY,
  code_hash TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  sent_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS account_sessions (
  token_hash TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id),
  expires_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_account_sessions_expiry ON account_sessions(expires_at);
CREATE TABLE IF NOT EXISTS account_api_keys (
  key_id TEXT PRIMARY KEY REFERENCES api_keys(id) ON DELETE CASCADE,
  account_id TEXT NOT NULL REFERENCES accounts(id)
);
CREATE INDEX IF NOT EXISTS idx_account_keys_owner ON account_api_keys(account_id);
CREATE TABLE IF NOT EXISTS account_mail_limits (
  identity TEXT PRIMARY KEY,
  window_start INTEGER NOT NULL,
  count INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS account_login_activity (
  account_id TEXT PRIMARY KEY REFERENCES accounts(id),
  last_login_at TEXT NOT NULL
);
)sql";

}  // namespace

Result<void> createAccountsSchema(sql::Executor& db) { return db.execScript(accountsTables); }

}  // namespace lumbra
