// Cleanup of expired data.
//
// Once an hour (the first pass one hour after the task starts) a pass
// removes what has run out: stored answers of idempotent prepares whose
// file is gone, queue reservations no upload holds any more, expired
// download sessions and password attempt windows, expired sites, published
// files past their expiry and upload sessions that were cancelled or
// abandoned, and frees the stored bytes of burn-after-reading files
// consumed in the last week whose download did not free them (their rows
// stay, answering 410). An abandoned session is first retired to "expired"; retired
// sessions stay as rows (tombstones, so a late client gets "gone" rather
// than "not found") until 24 hours after their upload deadline.
//
// Each pass also removes what no live request of any process owns any more
// and that is at least an hour old (spooled bodies and partial objects of
// requests cut off by a crash, lock files of ended uploads; the ownership
// test is server/base/leftovers.h); cleanupAtStart removes those of any age
// before the first request. Among them are the objects of a local store
// that no files row names, left by a clean-up that failed
// (bestEffortRemoval): the folder is listed first and only the names in it
// are looked up (by the file id each object is named for), and such an
// object goes only an hour old, at start too, since a quick upload renames
// its object into place before its row commits. Objects of S3 stores are
// not swept.
//
// Per-file work runs only on the file as held (Uploads::holdUpload): its
// exclusive "task" lock, waited for at most 100 ms, and its row read once
// under it. A file whose row a request is reading or changing is skipped
// and tried again next hour; a body on its way holds no lock, and its
// request finds the session retired when it comes back for the row.
// Nothing here stops on an error; failed statements and files are left for
// the next pass.
//
// Cleanup holds only what a pass uses: the database and the logger. What
// it needs of the upload domain (a file's task lock, the release of what
// an upload holds in storage, the upload deadline, the release of live
// transfers' parts and the sweep of leftovers) App hands it as functions
// (Cleanup::Needs). It keeps
// no state of its own.
//
// Threads: passes may run on any thread, beside any request handler and
// beside one another (the administration API asks for one on a request
// thread); the hourly task (cleanupLoop, started by main on a thread of
// its own) never runs two at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "lib/core/result.h"
#include "lib/core/timeutil.h"
#include "lib/http/http.h"
#include "lib/log/log.h"
#include "server/base/db.h"
#include "server/base/leftovers.h"
#include "server/base/run_every.h"
#include "server/upload/upload_lock.h"

namespace lumbra {

// What one pass removed: files counts the sessions retired in the pass
// plus the files rows deleted; sites the sites deleted; leftovers the
// temporary files, their bytes and the lock files that no one owned.
struct cleanupCounts {
  int64_t files = 0;
  int64_t sites = 0;
  leftoverCounts leftovers;
  // Steps that failed, each logged as a warning naming it and left for the
  // next pass.
  int64_t failures = 0;
};

class Cleanup {
 public:
  // What a pass asks of the upload domain.
  struct Needs {
    // Holds the file (Uploads::holdUpload): its exclusive "task" lock,
    // waited for until ctx ends, and its row read once under it.
    std::function<Result<heldUpload>(const http::Context&, const std::string& id)> holdFile;
    // Frees everything an upload holds in storage (repeatable); the caller
    // holds its exclusive "task" lock.
    std::function<Result<void>(const http::Context&, const fileRecord&)> releaseUpload;
    // The same for a burnt file looked at again: nothing is done when its
    // object is gone already (Uploads::releaseBurntAgain).
    std::function<Result<void>(const http::Context&, const fileRecord&)> releaseBurnt;
    // The session's deadline (upload_expires_at, else created_at + 24 h;
    // an earlier expires_at wins).
    std::function<timeutil::Instant(const fileRecord&)> uploadDeadline;
    // Releases the parts of live transfers published a while before now:
    // how many of its steps failed (each logged).
    std::function<int64_t(const http::Context&, timeutil::Instant now)> cleanupLiveParts;
    // Removes the leftovers no live request owns that are at least minAge
    // old, and (with minAge above zero: the hourly pass, not the start's)
    // the local stores' objects no row names that are at least an hour old.
    std::function<leftoverCounts(std::chrono::nanoseconds minAge, timeutil::Instant now)> removeLeftovers;
  };

  // Everything given outlives the Cleanup.
  Cleanup(DB& db, log::Logger& log, Needs needs) : db_(db), log_(log), needs_(std::move(needs)) {}
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;

  // One pass at the instant now (the current time when omitted); every
  // statement runs on ctx.
  cleanupCounts cleanupExpired(const http::Context& ctx);
  cleanupCounts cleanupExpired(const http::Context& ctx, timeutil::Instant now);
  // Retires or deletes one file that the caller holds (holdFile), as its
  // row was read under the lock: 1 when it retired a session now or
  // deleted the row. A step that fails is logged and, with failures, counted.
  int64_t cleanupUpload(const http::Context& ctx, const heldUpload& held, timeutil::Instant now,
                        int64_t* failures = nullptr);
  // One tick of the hourly task: a pass, and the INFO line "expired data
  // cleaned" only when the pass removed something.
  cleanupCounts cleanupTick(const http::Context& ctx, timeutil::Instant now);
  // Before the first request: removes the leftovers that no live request
  // owns, whatever their age, and logs "leftovers removed" when there
  // were any.
  leftoverCounts cleanupAtStart(timeutil::Instant now);
  // The hourly task, on the background context: returns only when the
  // process ends.
  void cleanupLoop();

 private:
  DB& db_;
  log::Logger& log_;
  Needs needs_;
};

}  // namespace lumbra
