// The schema part of this folder, which the migrations of server/schema.cpp
// run.
#pragma once

#include "lib/core/result.h"
#include "lib/sql/sqlite.h"

namespace lumbra {

// The files table and the upload road's own tables (uploads_schema.cpp):
// their part of the first schema migration, which runs it before every
// part that refers to files. A files row is watched by triggers of other
// domains: the queues' (queues.h) and the usage booking's (sharing.h).
Result<void> createUploadsSchema(sql::Executor& db);

// Schema migration 2: files.source_checksum, the checksum a prepare
// declared, canonical "sha256 <base64>"; NULL on every row made before it.
// Every completion holds the bytes it publishes to it.
Result<void> addSourceChecksumColumn(sql::Executor& db);

// Schema migration 3: files.anonymous_client, the network of the sender of
// an anonymous upload to this machine's disk (anonymous_budget.h), with the
// index its budgets are summed by; NULL on every row made before it, which
// therefore counts against no budget.
Result<void> addAnonymousClientColumn(sql::Executor& db);

}  // namespace lumbra
