// The schema part of this folder, which the migrations of server/schema.cpp
// run.
#pragma once

#include "lib/core/result.h"
#include "lib/sql/sqlite.h"

namespace lumbra {

// The password gate's and the traffic's tables (downloads_schema.cpp):
// their part of the first schema migration.
Result<void> createDownloadsSchema(sql::Executor& db);

}  // namespace lumbra
