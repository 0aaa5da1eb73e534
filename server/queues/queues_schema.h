// The schema part of this folder, which the migrations of server/schema.cpp
// run.
#pragma once

#include "lib/core/result.h"
#include "lib/sql/sqlite.h"

namespace lumbra {

// The queues' tables, indexes and triggers (queues_schema.cpp): their part
// of the first schema migration. Two rules of this domain are kept by the
// database itself, so that no writer of files can miss them:
// - queue_release_quota: deleting a files row deletes its queue
//   reservation, so a file that goes gives its bytes back to the queue;
// - queue_jobs_order_insert and queue_jobs_order_follow: every job's
//   file_created_at is its file's created_at, from the job's insertion on
//   and after any change of the file's time; claims walk jobs in that
//   order.
Result<void> createQueuesSchema(sql::Executor& db);

}  // namespace lumbra
