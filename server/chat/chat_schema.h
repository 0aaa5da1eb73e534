// The schema part of this folder, which the migrations of server/schema.cpp
// run.
#pragma once

#include "lib/core/result.h"
#include "lib/sql/sqlite.h"

namespace lumbra {

// The model-call rationing's table (chat_schema.cpp): its part of the
// first schema migration.
Result<void> createChatSchema(sql::Executor& db);

}  // namespace lumbra
