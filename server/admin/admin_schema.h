// The schema part of this folder, which the migrations of server/schema.cpp
// run.
#pragma once

#include "lib/core/result.h"
#include "lib/sql/sqlite.h"

namespace lumbra {

// The sign-in codes' and the first-run address's tables
// (admin_schema.cpp): their part of the first schema migration.
Result<void> createAdminSchema(sql::Executor& db);

}  // namespace lumbra
