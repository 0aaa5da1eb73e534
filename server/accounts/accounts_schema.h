// The schema part of this folder, which the migrations of server/schema.cpp
// run.
#pragma once

#include "lib/core/result.h"
#include "lib/sql/sqlite.h"

namespace lumbra {

// The API keys' and the accounts' tables (accounts_schema.cpp): their part
// of the first schema migration, which runs it before every other part.
Result<void> createAccountsSchema(sql::Executor& db);

}  // namespace lumbra
