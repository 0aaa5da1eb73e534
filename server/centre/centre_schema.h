// The schema part of this folder, which the migrations of server/schema.cpp
// run.
#pragma once

#include "lib/core/result.h"
#include "lib/sql/sqlite.h"

namespace lumbra {

// The registered instances' table (centre_schema.cpp): its part of the
// first schema migration, which runs it after the accounts that own them.
Result<void> createCentreSchema(sql::Executor& db);

}  // namespace lumbra
