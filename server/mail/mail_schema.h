// The schema part of this folder, which the migrations of server/schema.cpp
// run.
#pragma once

#include "lib/core/result.h"
#include "lib/sql/sqlite.h"

namespace lumbra {

// The outbox's table and the relayed requests' ids (mail_schema.cpp): the
// mail folder's part of the first schema migration.
Result<void> createMailSchema(sql::Executor& db);

}  // namespace lumbra
