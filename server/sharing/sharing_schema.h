// The schema part of this folder, which the migrations of server/schema.cpp
// run.
#pragma once

#include "lib/core/result.h"
#include "lib/sql/sqlite.h"

namespace lumbra {

// The sharing and usage tables and the usage triggers
// (sharing_schema.cpp): their part of the first schema migration, run
// after the files and account tables. Uploads are booked by the database
// itself, so that every road that finishes a file books it:
// - usage_uploaded_insert and usage_uploaded_update: a files row with an
//   API key that is inserted as, or turns, "done" gets one "upload" row of
//   account_usage_events ("upload:" + file id), booked under the account
//   that owns the key, else under the key; a file already booked is left
//   as it is.
Result<void> createSharingSchema(sql::Executor& db);

}  // namespace lumbra
