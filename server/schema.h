// The server's database schema: the migrations that every domain's schema
// part makes up, in the order they run, and the one way the server opens
// lumbra.db with them (server/base/db.h opens and migrates a database).
//
// Migration 1 brings any layout of the builds before the version existed
// (an empty file included) to the first versioned schema. Each domain's
// tables, indexes and triggers are a part of it defined in that domain's
// folder (server/<domain>/<domain>_schema.cpp, declared in the
// <domain>_schema.h beside it together with the triggers that enforce its
// rules); schema.cpp runs the parts in an order where every table exists
// before a key, an index or a trigger names it. Migration 2 adds
// files.source_checksum (the upload domain's addSourceChecksumColumn),
// migration 3 files.anonymous_client and its index
// (addAnonymousClientColumn), migration 4 the running totals of the
// anonymous budgets (addAnonymousHoldings), migration 5 their count in
// blocks, with client thumbnails and the release of burnt files
// (countStoredBlocks).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lib/core/result.h"
#include "lib/sql/sqlite.h"
#include "server/base/db.h"

namespace lumbra {

// The schema version this build writes and knows: the number of the last
// migration.
inline constexpr int64_t schemaVersion = 5;

// Opens (creating when missing) and migrates the server's database at path
// (openDatabase with the server's migrations).
Result<std::shared_ptr<DB>> openDB(const std::string& path, const std::string& objectsDir = "");

// The body of migration 1, without its transaction and version update.
// Each statement creates only what is missing and each back-fill only
// fills what is empty, so it can run again over a database that has it
// all.
Result<void> migrateStorageSchema(sql::Executor& db);

}  // namespace lumbra
