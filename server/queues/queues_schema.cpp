// The queues' tables, indexes and triggers, as the first schema migration
// (server/schema.cpp) creates them: after the files table, which the
// jobs refer to and two of the triggers watch.
#include "server/queues/queues_schema.h"

#include "server/queues/queues.h"

#include "server/base/db.h"

namespace lumbra {

namespace {

constexpr char queuesTables[] = R"sql(
CREATE TABLE IF NOT EXISTS queues (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  owner_id TEXT NOT NULL,
  mode TEXT NOT NULL,
  retention INTEGER NOT NULL,
  lease_seconds INTEGER NOT NULL,
  max_bytes INTEGER NOT NULL,
  status TEXT NOT NULL DEFAULT 'active',
  created_at TEXT NOT NULL,
  UNIQUE (owner_id, name)
);
CREATE TABLE IF NOT EXISTS queue_keys (
  id TEXT PRIMARY KEY,
  queue_id TEXT NOT NULL REFERENCES queues(id),
  name TEXT NOT NULL,
  role TEXT NOT NULL,
  key_hash TEXT NOT NULL UNIQUE,
  key_prefix TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'active',
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS queue_jobs (
  file_id TEXT PRIMARY KEY REFERENCES files(id) ON DELETE CASCADE,
  queue_id TEXT NOT NULL REFERENCES queues(id),
  state TEXT NOT NULL DEFAULT 'ready',
  lease_owner TEXT,
  receipt_hash TEXT,
  lease_until INTEGER,
  acked_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_queue_jobs ON queue_jobs(queue_id, state, lease_until);
CREATE TABLE IF NOT EXISTS queue_acks (
  file_id TEXT NOT NULL REFERENCES files(id) ON DELETE CASCADE,
  consumer_id TEXT NOT NULL,
  acked_at TEXT NOT NULL,
  PRIMARY KEY (file_id, consumer_id)
);
CREATE TABLE IF NOT EXISTS queue_reservations (
  file_id TEXT PRIMARY KEY,
  queue_id TEXT NOT NULL REFERENCES queues(id),
  size INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_queue_reservations ON queue_reservations(queue_id);
CREATE INDEX IF NOT EXISTS idx_files_queue ON files(queue_id, created_at, id);
CREATE TRIGGER IF NOT EXISTS queue_release_quota AFTER DELETE ON files
BEGIN
  DELETE FROM queue_reservations WHERE file_id = OLD.id;
END;
)sql";

// A claim takes the oldest claimable job of a queue. Walking the queue's
// files in age order would step over every acknowledged file first (they
// stay until their retention ends), so each job carries its file's
// creation time, kept by the database itself, and the claim walks an index
// of ready jobs in that order.
constexpr AddedColumn jobsOrderColumn = {"queue_jobs", "file_created_at", "TEXT"};
constexpr char jobsOrder[] = R"sql(
CREATE TRIGGER IF NOT EXISTS queue_jobs_order_insert AFTER INSERT ON queue_jobs
BEGIN
  UPDATE queue_jobs SET file_created_at = (SELECT created_at FROM files WHERE id = NEW.file_id)
  WHERE file_id = NEW.file_id;
END;
CREATE TRIGGER IF NOT EXISTS queue_jobs_order_follow AFTER UPDATE OF created_at ON files
BEGIN
  UPDATE queue_jobs SET file_created_at = NEW.created_at WHERE file_id = NEW.id;
END;
UPDATE queue_jobs SET file_created_at = (SELECT created_at FROM files WHERE id = queue_jobs.file_id)
WHERE file_created_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_queue_jobs_order ON queue_jobs(queue_id, state, file_created_at, file_id);
)sql";

}  // namespace

Result<void> createQueuesSchema(sql::Executor& db) {
  if (auto r = db.execScript(queuesTables); !r) return r;
  if (auto r = addColumnIfMissing(db, jobsOrderColumn); !r) return r;
  return db.execScript(jobsOrder);
}

}  // namespace lumbra
