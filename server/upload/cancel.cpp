#include "server/upload/cancel.h"


#include <cerrno>
#include <chrono>
#include <string>

#include "lib/core/os.h"
#include "lib/crypto/crypto.h"
#include "lib/http/context.h"
#include "server/base/fsutil.h"
#include "server/base/helpers.h"
#include "server/base/jsonapi.h"
#include "server/base/leftovers.h"
#include "server/base/thumbnail_file.h"
#include "server/storage/storage.h"
#include "server/upload/resumable.h"
#include "server/upload/upload_domain.h"
#include "server/upload/upload_lock.h"

namespace lumbra {

void Uploads::cancelUpload(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.pathValue("id");
  // A queued file is its queue's to admit (an admin credential of the
  // queue, or the producer that made it).
  auto session = enterSession(
      w, r, id, {.exclusive = true, .refusal = "Upload-Token or the owning API key is required to cancel"});
  if (!session) return;
  const fileRecord& f = session->f;
  if (f.Status == fileStatus::done) {
    errorJSON(w, 409, "Completed files cannot be cancelled; use the file management API");
    return;
  }
  // Closed for writing before anything is freed: a release that fails
  // leaves a cancelled session, never a writable one with holes.
  if (f.Status != fileStatus::cancelled) {
    if (auto closed = db_.exec("UPDATE files SET status = 'cancelled' WHERE id = ?", id); !closed) {
      errorJSON(w, 503, "Cannot cancel upload", closed.error());
      return;
    }
  }
  if (auto released = releaseUploadResources(r.ctx(), f); !released) {
    errorJSON(w, 503, "Upload cancelled; resource cleanup must be retried", released.error());
    return;
  }
  if (f.QueueID)
    bestEffort("release of a queue reservation", db_.exec("DELETE FROM queue_reservations WHERE file_id = ?", id));
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(204);
}

void Uploads::releaseConsumed(const std::string& id) {
  // The download has ended, done or broken off, and its count stays; the
  // client's going away must not stop the release.
  http::DeadlineContext ctx(std::chrono::seconds(30));
  auto held = holdUpload(ctx, id, true, "");
  if (!held) {
    // A row that has gone (the administrator's deletion) has nothing left.
    if (!is(held.error(), errNotFound)) {
      log_.warn("release of a consumed file", {{"id", id}, {"error", held.error().message()}});
    }
    return;
  }
  const fileRecord& f = held->f;
  // Another release (the cleanup) may have come first.
  if (f.Status != fileStatus::done || !f.BurnConsumedAt) return;
  if (auto released = releaseUploadResources(ctx, f); !released) {
    log_.warn("release of a consumed file", {{"id", id}, {"error", released.error().message()}});
  }
}

Result<void> Uploads::releaseBurntAgain(const http::Context& ctx, const fileRecord& f) {
  auto store = stores_.Select(f.StorageProfile);
  if (!store) return fail(store.error());
  auto stored = (*store)->Stat(ctx, f.StoragePath);
  // Its object went before the release could be recorded.
  if (!stored && is(stored.error(), errBlobNotFound)) return recordRelease(f);
  return releaseUploadResources(ctx, f);
}

Result<void> Uploads::recordRelease(const fileRecord& f) {
  if (auto d = removeThumbnail(cfg_.DataDir, f); !d) return d;
  if (auto res = db_.exec("UPDATE files SET provider_upload_id = NULL, thumbnail_size = 0, "
                          "released_at = COALESCE(released_at, ?) WHERE id = ?",
                          isoNow(), f.ID);
      !res) {
    return fail(res.error());
  }
  return ok();
}

Result<void> Uploads::releaseUploadResources(const http::Context& ctx, const fileRecord& f) {
  // Whatever releases a session has ended it: its bodies end now, bytes
  // coming or not, and their spools go with them.
  bodies_.end(f.ID);
  // Live transfers keep a separate object per part; freeing them comes
  // first.
  if (auto live = releaseLiveParts(ctx, f); !live) return live;

  auto store = stores_.Select(f.StorageProfile);
  if (!store) return fail(store.error());
  if (f.ProviderUploadID) {
    if (auto a = (*store)->AbortMultipart(ctx, f.StoragePath, *f.ProviderUploadID); !a) return a;
  }
  if (auto d = (*store)->Delete(ctx, f.StoragePath); !d) return d;
  if (auto d = unlinkDurably(streamPath(f.ID)); !d) return d;
  if (auto res = db_.exec("DELETE FROM upload_parts WHERE file_id = ?", f.ID); !res) return fail(res.error());
  if (auto res = db_.exec("DELETE FROM multipart_verification WHERE file_id = ?", f.ID); !res)
    return fail(res.error());
  return recordRelease(f);
}

}  // namespace lumbra
