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

// Schema migration 4: the running totals of the anonymous budgets
// (anonymous_budget.h). anonymous_holdings holds, per sender network and
// under '' for all of them, the bytes their rows hold and have written and
// their open sessions; triggers on files and upload_parts keep it in step
// with every change of a row, in the statement's own transaction, so that
// a budget is read in one look whatever the number of rows.
// files.anonymous_hold_until is the time until which a session's declared
// size holds without bytes coming (NULL: it has lapsed, and the session
// holds what it has written); the rows of the last release start so. Its
// indexes find lapsed declarations and expired anonymous files at once.
Result<void> addAnonymousHoldings(sql::Executor& db);

// Schema migration 5: the holdings count what the disk gives a row, not
// only the bytes sent. files.thumbnail_size is the size of the thumbnail
// its uploading client stored (0: none), which counts as the file's own;
// files.released_at is when the row's stored bytes were freed
// (Uploads::releaseUploadResources), until which a burnt file holds them.
// Each stored file (a row's object or staging file, a part, a thumbnail)
// counts in whole blocks (storedBlock), one at least; the triggers are
// made anew by these rules and the totals recounted.
Result<void> countStoredBlocks(sql::Executor& db);

}  // namespace lumbra
