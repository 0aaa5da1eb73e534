// The upload domain: every way a file comes in (the quick form, a single
// PUT, multipart parts through the server or straight to an S3 bucket,
// sequential appends at Upload-Offset, live transfers that recipients read
// while they are sent), the completion that publishes a session, its
// cancellation, status and idempotent prepare, the named upload locks and
// the capability document (GET /api/upload/config). Uploads registers
// these routes itself: those of one session (data, parts, direct parts,
// appends, HEAD, status, cancel, completion) enter through one session
// step (enterSession): it takes their locks, reads the row once under them
// and authorises once (a queued file by its own queue, queueSession), and
// the route's effect works on that row. A route with a body receives it
// with no lock held and enters again (reenterSession) before its effect.
//
// Uploads holds only what it uses: the configuration, the database, the
// storage manager and the logger. What it needs of other domains (the
// caller's key, the queue gates, the sharing policy and share events, the
// file gate and traffic booking of the downloads, the readiness of mail
// and chat) App hands it as functions (Uploads::Needs). The members are
// defined in the units of server/upload/, one mode or step each; the
// headers of those units declare the records and pure checks they share.
//
// Threads: built once before serving; every member may then run on any
// number of request threads (and the hourly cleanup) at once. Uploads
// keeps no state between requests: a session lives in its files row,
// part rows and staging file, and what one upload's requests must not do
// at the same time they settle with the upload locks (upload_lock.h), taken
// in the order the handlers document ("task" first).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/core/result.h"
#include "lib/crypto/overlapped_hash.h"
#include "lib/http/http.h"
#include "lib/json/json.h"
#include "lib/log/log.h"
#include "server/base/config.h"
#include "server/base/db.h"
#include "server/base/disk_space.h"
#include "server/base/gate.h"
#include "server/base/jsonapi.h"
#include "server/base/routes.h"
#include "server/queues/queues.h"
#include "server/sharing/sharing.h"
#include "server/storage/storage.h"
#include "server/upload/anonymous_budget.h"
#include "server/upload/resumable.h"
#include "server/upload/session_bodies.h"
#include "server/upload/upload_lock.h"
#include "server/upload/uploads.h"

namespace lumbra {

struct directPart;
struct idempotencyBegin;
struct liveManifestPlan;
struct multipartDigestResult;
struct partPutPlan;
struct QuickForm;
struct quickPlan;

// The staging file of a sequential session as it is published: open, cut
// to the upload's size, and the raw SHA-256 of those bytes (empty when not
// known, and then the file is only read).
struct sequentialStaging {
  int fd = -1;
  std::string path;
  std::string sha256;
};

// Who may take a route of an upload session, asked of the row the session
// step has read: the queue gate (queueSession) holds a queued file to its
// own queue on every route; the rest is the route's.
enum class sessionGate {
  writer,     // uploadWriter: a queued file answers to its queue, any other needs uploadOwner
  look,       // the queue gate alone, for a route that only reads (status)
  queue,      // the queue gate alone, as for a write (HEAD)
  queueOwner  // the queue gate, and then uploadOwner for every file (direct parts)
};

// What one route of an upload session asks of the session step
// (Uploads::enterSession, and Uploads::reenterSession after a body).
struct sessionStep {
  bool exclusive = false;  // the "task" lock exclusively
  // A second lock, taken exclusively after "task" ("data", "part:<n>");
  // empty: none.
  std::string_view alsoLock = {};
  sessionGate gate = sessionGate::writer;
  std::string_view refusal = {};   // the 403 of the writer and queueOwner gates
  // Whether the staging file's truth goes into the row (reconcileStaging)
  // once the gate has passed; when it cannot, the step answers 503
  // "Cannot check upload staging data" (retryable) with the failure.
  bool reconcile = false;
  // The context whose end gives up the wait for the locks; null: the
  // request's. A route that re-enters once its body has arrived may keep
  // what arrived even when its client has gone meanwhile.
  const http::Context* lockWait = nullptr;
};

// An upload session as the step hands it to the route's effect is a
// heldUpload (upload_lock.h): the locks it holds and the row it read under
// them.
//
// A route with a body takes one of two shapes. A small body is read under
// the step's locks. A body of any size is read without them: the route
// enters, checks what it can before a byte is read, leaves
// (heldUpload::leave), receives the body, and then re-enters with the locks
// its effect needs (Uploads::reenterSession), which reads and checks the
// row anew. So a client that stalls halfway through its body holds up no
// other request of its upload: its re-sent part, a completion, a cancel,
// the administrator's delete or the cleanup.

class Uploads {
 public:
  // What the upload road asks of the other domains. A gate answers its own
  // refusal and then gives false (or nothing).
  struct Needs {
    // (API key id, ok) of the request's X-API-Key: "" and ok for no key,
    // not ok for a key that is not an active API key.
    // An active key is marked used (Accounts::useKey): a lookup that writes.
    std::function<KeyUse(http::Request&)> useKey;
    // The uploader of a prepare or quick upload: its key and the queue ref
    // names (Queues::uploadQueue).
    GateFn<std::optional<Queues::UploadQueueResult>(http::ResponseWriter&, http::Request&, const std::string& ref)>
        uploadQueue;
    // Reserves the queue's capacity for a new file (nothing without a queue).
    GateFn<bool(http::ResponseWriter&, http::Request&, const queueAccess*, const std::string& fileID, int64_t size)>
        reserveQueue;
    // The gate of a queued file's session (readOnly: the routes that only
    // look), asked of the row the handler has read (Queues::authorizeQueueUpload).
    GateFn<bool(http::ResponseWriter&, http::Request&, bool readOnly, const fileRecord&)> authorizeQueueUpload;
    // The queue credential of a key, when it is an active one; the failure
    // of its read.
    std::function<Result<std::optional<queueAccess>>(const std::string& key)> queueCredential;
    // The link lifetime policy; the failure of its read.
    std::function<Result<SharingPolicy>()> sharingPolicy;
    // Records the upload-completed share event of a finished file.
    std::function<void(const http::Context&, const std::string& id)> notifyShareReady;
    // The usage identity of a downloader ("" for an anonymous one).
    std::function<std::string(http::Request&)> downloadActor;
    // The download gate of a stored file (passwords and the queue rule).
    GateFn<bool(http::ResponseWriter&, http::Request&, const fileRecord&)> authorizeFile;
    // Books one download of a live part.
    std::function<void(const http::Context&, const fileRecord&, std::string_view mode, int64_t bytes,
                       bool estimated, std::string_view status, std::string_view identity)>
        recordDownloadTraffic;
    // Whether the mailer can send notifications now, and relay mail for
    // other instances; whether the chat assistant can answer now.
    std::function<bool()> notificationsReady;
    std::function<bool()> mailRelayReady;
    std::function<bool()> chatModelReady;
  };

  // Everything given outlives the Uploads.
  Uploads(const Config& cfg, DB& db, StorageManager& stores, log::Logger& log, Needs needs)
      : cfg_(cfg), db_(db), stores_(stores), log_(log), needs_(std::move(needs)) {}
  Uploads(const Uploads&) = delete;
  Uploads& operator=(const Uploads&) = delete;

  // (uploads.cpp) Every upload mode, the capability document, and the
  // manifest and parts that readers of a live transfer take while it is
  // sent.
  void routes(Routes& routes);

  // ---- limits (resumable.cpp) ----
  // Byte limits: of a sender ("" = anonymous) and of a row.
  int64_t uploadLimit(std::string_view keyID) const;
  int64_t fileUploadLimit(const fileRecord& f) const;
  // The most one append may carry, and the lifetime of a new session.
  int64_t appendLimit() const;
  // The free-space reserve of the data directory, watched for a body that
  // declares `declared` bytes (-1: nothing).
  SpaceWatch watchSpace(int64_t declared) const;
  // What an upload to the store may still bring: the room above the
  // free-space reserve on the disk that takes the store's bytes; -1 for a
  // store whose bytes go elsewhere (no room to look for on this machine)
  // or a disk whose free space cannot be read.
  int64_t roomFor(const BlobStore& store) const;
  // The same for more bytes of the file, in its profile's store (-1 too
  // when the profile is gone).
  int64_t roomFor(const fileRecord& f) const;

  // ---- the anonymous budgets (anonymous_budget.cpp) ----
  // The claim on the anonymous budgets of an upload by the request's
  // sender to the store: none for a key holder, a queued upload (its
  // queue's quota bounds it) or a store whose bytes do not land on this
  // machine's disk.
  std::optional<anonymousClaim> anonymousClaimOf(http::Request& r, std::string_view keyID, const queueAccess* access,
                                                 const BlobStore& store) const;
  // In the transaction that records `incoming` more bytes of a session
  // whose length is told later (its prepare declared none), received or
  // declared by an append: an anonymous one's are held to its sender's
  // budgets as they come, against the room the disk had before; other
  // sessions pass.
  Refusable<void> holdArrivingBytes(sql::Tx& tx, const std::string& fileID, int64_t incoming, int64_t room) const;
  // Before the transaction that decides `incoming` more bytes (and, with
  // opensSession, a new session) of the claim: when they would not fit, the
  // declarations that have lapsed (no bytes for Config::AnonymousIdleHold)
  // stop holding, and then, if that is not enough, expired anonymous files
  // are removed (reclaimExpiredAnonymous). Never fails; the transaction
  // decides.
  void freeAnonymousRoom(const http::Context& ctx, const anonymousClaim& claim, int64_t incoming, int64_t room,
                         bool opensSession);
  // Removes the bytes of a few anonymous files whose link or session has
  // expired (under each one's exclusive "task" lock, skipping one in use
  // or a site's), then retires the row, which gives its bytes back.
  void reclaimExpiredAnonymous(const http::Context& ctx);
  // Before a body of a session with a declared size is read: an anonymous
  // session's declaration that was released (its room given to another
  // upload) is held again, from now on and with no time of its own, and
  // must fit the budgets again (the 507 or 503 is answered; false). One
  // that holds, or lapsed without anyone needing its room, is left as it
  // is: a body earns its hold by its bytes alone (sessionBodyOf).
  [[nodiscard]] bool holdDeclaration(http::ResponseWriter& w, const fileRecord& f);
  // A client's thumbnail of `bytes` for the published file id, under its
  // exclusive "task" lock: its stored size (files.thumbnail_size) is held
  // to the free-space reserve and, for an anonymous sender, to its budgets
  // in the transaction that records it, and then write() puts it in place;
  // a failed write gives the size back. Refused with 404 for a file that
  // is no longer published or whose bytes are gone, with 507 for a full
  // disk or a budget used up; a failed write or read is passed on.
  Refusable<void> storeClientThumbnail(const http::Context& ctx, const std::string& id, int64_t bytes,
                                       const std::function<Result<void>()>& write);
  // The request's body as the session's (sessionBody): it ends once the
  // session no longer takes bytes or has ended (bodies_), and the bytes it
  // brings move an anonymous session's declaration on.
  sessionBody sessionBodyOf(http::Request& r, const fileRecord& f);
  // How long a declaration holds without bytes (Config::AnonymousIdleHold),
  // and until when from now.
  std::chrono::nanoseconds anonymousIdleHold() const;
  std::string anonymousHoldUntil() const;
  std::chrono::nanoseconds sessionTTL() const;
  // (upload_config.cpp) The largest site of a sender ("" = anonymous): key
  // holders may send sites as large as their file limit.
  int64_t siteTotalLimit(const std::string& keyID) const;

  // ---- locks and sessions (upload_lock.cpp, resumable.cpp) ----
  // Waits for the named upload lock until it is granted or ctx ends; the
  // UploadLock holds it until released or destroyed.
  Result<UploadLock> lockUpload(const http::Context& ctx, const std::string& id, const std::string& kind,
                                bool exclusive);
  // The one step that holds an upload, for the session routes (through
  // enterSession), the administrator's delete and the cleanup: takes its
  // "task" lock (exclusively or shared), then `also` exclusively when it is
  // named, waiting until ctx ends, and then reads its row once under them.
  // Fails with errNotFound for an id without a row (whether or not the
  // lock was had; an unknown id's lock file goes with its lock),
  // errUploadNotLocked or errUploadUnreadable (holdRefusal answers each).
  Result<heldUpload> holdUpload(const http::Context& ctx, const std::string& id, bool exclusive,
                                std::string_view also = {});
  // The session's deadline: upload_expires_at, else created_at + 24 h;
  // an earlier expires_at wins.
  std::chrono::sys_time<std::chrono::nanoseconds> uploadDeadline(const fileRecord& f) const;
  // True when the session may be written; otherwise 410 or 409 is answered.
  [[nodiscard]] bool activeUpload(http::ResponseWriter& w, const fileRecord& f);
  // Cache-Control and the "Upload-" headers of the session (before the status).
  void setUploadHeaders(http::ResponseWriter& w, const fileRecord& f);
  // Spools at most limit + 1 bytes of reader to tmp/upload-bodies while
  // hashing them, then checks limit, expected size (-1: any) and checksum.
  Result<CheckedBody> checkedBody(BlobReader& reader, int64_t expected, int64_t limit, std::string_view checksum);
  // What checkedBody does but for the checksum: spools and hashes (SHA-256,
  // and SHA-1 too when asked, for a checksum to be held to the bytes later
  // with matchChecksum) and checks limit and expected size.
  Result<CheckedBody> hashedBody(BlobReader& reader, int64_t expected, int64_t limit, bool alsoSha1);
  // Spools at most limit + 1 bytes of reader to tmp/upload-bodies, keeping
  // what arrived when the body breaks off; fails only when the spool file
  // cannot be written or the free-space reserve would be reached by what
  // the body declares (-1: nothing) or by what arrives (errNoSpace).
  Result<ReceivedBody> receiveBody(BlobReader& reader, int64_t declared, int64_t limit);
  // The one loop that takes a request body into a fresh spool file, for
  // both: at most limit + 1 bytes (one more tells a body that is too long),
  // held to the free-space reserve as they come (declared: the announced
  // length, -1 unknown), the file positioned at its start. With hashing,
  // each chunk is read into the hasher's buffer and hashed while it is
  // written. A read that fails ends it: keepPrefix keeps what arrived
  // (brokenOff), else the read's error is the result.
  Result<ReceivedBody> spoolBody(BlobReader& reader, int64_t declared, int64_t limit,
                                 crypto::OverlappedHash* hashing, bool keepPrefix);
  // The staging file of a sequential upload.
  std::string streamPath(std::string_view id) const;
  // tmp/upload-bodies, where request bodies are spooled.
  std::string spoolDir() const;

  // ---- results and finishing ----
  // (uploads.cpp) The file result of a published file as f holds it (the
  // row as read, with what its publication wrote): raises the share event,
  // then the base result, its queue, checksum and client encryption and its
  // download facts. No maxDownloads: null limit and remaining count.
  json::Value fileResult(http::Request& r, const fileRecord& f);
  // (multipart_digest.cpp) Reads the assembled object of a multipart
  // upload back from its store and hashes it in saved 32 MiB steps; with
  // step set, one step per call. The caller holds the "task" lock
  // exclusively.
  multipartDigestResult verifyMultipartDigest(const http::Context& ctx, BlobStore& store,
                                              const std::string& expected, bool step, const fileRecord& f,
                                              const BlobInfo& object);
  // (multipart_digest.cpp) Whether a completion has assembled the
  // multipart object (its verification row is there), so that its parts
  // are fixed and the store holds them no more; or the failed read, which
  // each caller answers by what it is about to do.
  Result<bool> multipartAssembled(const std::string& id);
  // (sequential.cpp) Makes an open sequential session's confirmed offset
  // tell the truth when its staging file has lost bytes (removed, or cut
  // short): the offset, in the row and in f, becomes what the file still
  // holds, so that the client re-sends from there. A failure (the file
  // could not be looked at, the truth not recorded) leaves f as it was,
  // an offset that cannot be vouched for: the caller answers it.
  Result<void> reconcileStaging(fileRecord& f);
  // (sequential.cpp) Publishes a sequential session that holds all of its
  // bytes (expected size fixed and equal to upload_offset): hashes the
  // staging file, checks it against the declared checksum (declared, as
  // the caller has read it with the row: heldUpload::declared)
  // and against expectedChecksum when that is not empty ("sha256" or "sha1"
  // input form), stores it and marks the row done; the staging file is
  // deleted afterwards. Bytes other than the declared ones are
  // errChecksumMismatch and send the session back to offset 0 (the row and
  // f), its staging file deleted; on success f is the published row. The
  // caller holds the exclusive "task" lock and answers an error with
  // answerBodyFailure.
  Result<BlobInfo> finalizeSequential(const http::Context& ctx, std::string_view expectedChecksum,
                                      const std::string& declared, fileRecord& f);
  // Writes the first upload_offset bytes of the open staging file (read by
  // position, so its file offset does not matter) to f's storage_path in
  // the store: one Put up to 25 MiB or to the local store (which may link
  // the file into place when its digest is given), a multipart upload
  // above, whose id is recorded in provider_upload_id while it is open.
  Result<BlobInfo> publishSequential(const http::Context& ctx, BlobStore& store, const sequentialStaging& staging,
                                     const fileRecord& f);

  // ---- release (cancel.cpp, live_upload.cpp) ----
  // Frees everything an upload holds in storage: live part objects, an
  // open provider multipart upload, the stored object, the sequential
  // staging file, its part rows and saved digest state, its thumbnail,
  // clears provider_upload_id and records the release (recordRelease). Repeatable; the first failure is returned and
  // running it again finishes the job. The caller holds the exclusive
  // "task" lock and decides the row's fate itself.
  Result<void> releaseUploadResources(const http::Context& ctx, const fileRecord& f);
  // Frees the stored bytes of a burn-after-reading file whose one download
  // has ended (the row, its consumed mark and its 410 stay), under its
  // exclusive "task" lock, on a context of its own; a release it cannot
  // make now is logged and left for the cleanup pass.
  void releaseConsumed(const std::string& id);
  // releaseUploadResources for the cleanup's second look at a burnt file:
  // one whose object the store no longer has was released already, and is
  // passed over without a removal's syncs. The caller holds the exclusive
  // "task" lock.
  Result<void> releaseBurntAgain(const http::Context& ctx, const fileRecord& f);
  // The last step of a release: the file's thumbnail goes, and the row
  // records that its stored bytes are gone (released_at, kept from the
  // first time; thumbnail_size 0), so that a burnt file stops holding
  // them in the anonymous budgets only now.
  Result<void> recordRelease(const fileRecord& f);
  // Deletes the live part objects of a live file once (no-op for other
  // files and after a release); the first failure is returned and a later
  // call deletes again.
  Result<void> releaseLiveParts(const http::Context& ctx, const fileRecord& f);
  // One cleanup step: releases the live parts of every live file published
  // more than 10 minutes before now, each under the file's exclusive task
  // lock (holdUpload); a file whose lock is not had within
  // liveReleaseLockWait is left. What fails is logged as a warning and
  // waits for next time: the count of those failures.
  int64_t cleanupLiveParts(const http::Context& ctx, std::chrono::sys_time<std::chrono::nanoseconds> now);
  // (resumable.cpp) Removes what no live request of any process owns and
  // that is at least minAge old: spooled bodies of requests that never
  // ended, the partial objects of the local stores, and lock files no one
  // holds (see server/base/leftovers.h for the ownership test).
  // With an age (the hourly pass), the thumbnails that no published file
  // names, an hour old at least (removeUnnamedThumbnails).
  leftoverCounts removeLeftovers(std::chrono::nanoseconds minAge, std::chrono::sys_time<std::chrono::nanoseconds> now);
  // Removes the files of the thumbnails folder, at least minAge old, that
  // are no published file's thumbnail (what a release that failed, or a
  // power cut, left there).
  leftoverCounts removeUnnamedThumbnails(std::chrono::nanoseconds minAge,
                                         std::chrono::sys_time<std::chrono::nanoseconds> now);

  // ---- live transfers as the download paths see them (live_upload.cpp) ----
  // Whether the file has a live-transfer row, or the failed read: the one
  // reader, for the writers (to whom "not live" would let advertised bytes
  // be rewritten), the completion and the download paths alike; every
  // caller answers the failure as one.
  Result<bool> liveState(const std::string& id);
  // The answer for the bytes of a live file that is still preparing: 202
  // with the manifest URL (HEAD: the declared length; else a waiting page).
  void serveLivePending(http::ResponseWriter& w, http::Request& r, const fileRecord& f);

  // (quick_upload.cpp) POST /api/upload/quick: a small file and its
  // options in one multipart/form-data request, published at once (no
  // session, no lock).
  void quickUpload(http::ResponseWriter& w, http::Request& r);

 private:
  // The steps of a completion (uploads_complete.cpp); a member type, so
  // that they reach the services held here.
  struct Completion;

  // ---- the handlers, one per route ----
  // (uploads.cpp) POST /api/upload/prepare: checks the request, then
  // answers with a reusable published file or opens a new upload session.
  void prepareUpload(http::ResponseWriter& w, http::Request& r);
  // (uploads_put.cpp) PUT /api/upload/data/{id}: the whole body of a
  // single-mode session; PUT /api/upload/data/{id}/parts/{part}: one part
  // of a multipart session.
  void putUpload(http::ResponseWriter& w, http::Request& r);
  void putUploadPart(http::ResponseWriter& w, http::Request& r);
  // (uploads_complete.cpp) POST /api/upload/complete: publishes a prepared
  // session (or answers the published file again as a replay).
  void completeUpload(http::ResponseWriter& w, http::Request& r);
  // (sequential.cpp) HEAD /api/upload/session/{id}: 204 with the session's
  // upload headers (any mode; a published file stays 204). PATCH
  // /api/upload/session/{id}: one append of a sequential session at its
  // confirmed offset; the completing append publishes the file.
  void headUpload(http::ResponseWriter& w, http::Request& r);
  void appendUpload(http::ResponseWriter& w, http::Request& r);
  // (cancel.cpp) DELETE /api/upload/session/{id}: the sender gives up an
  // unfinished upload (Upload-Token or the owning X-API-Key; queued files
  // are admitted by the queue guard); the row becomes "cancelled" and
  // everything it holds in storage is released.
  void cancelUpload(http::ResponseWriter& w, http::Request& r);
  // (upload_status.cpp) GET /api/upload/status/{id}: where an upload
  // stands, for a client that resumes it; a short summary once published.
  void uploadStatus(http::ResponseWriter& w, http::Request& r);
  // (upload_config.cpp) GET /api/upload/config: the upload capability
  // document for the caller.
  void uploadConfig(http::ResponseWriter& w, http::Request& r);
  // (direct_upload.cpp) POST /api/upload/direct/{id}/parts/{part}: a
  // presigned UploadPart URL bound to the part's SHA-256 and MD5 (or the
  // finished part again); with "/complete" at the end, the confirmation of
  // the part sent to the bucket.
  void directUploadPart(http::ResponseWriter& w, http::Request& r);
  // (live_upload.cpp) GET /api/download/live/{id}: the manifest of ready
  // parts, from ?from=; GET /api/download/live/{id}/parts/{part}: one
  // finished live part.
  void liveManifest(http::ResponseWriter& w, http::Request& r);
  void livePart(http::ResponseWriter& w, http::Request& r);

  // ---- the steps the handlers share ----
  // The session step of every route of an upload session: takes the
  // "task" lock (and the step's second one), reads the row once under them
  // (404 "Upload task not found"; the retryable 503 "Cannot read this upload
  // session" when it cannot be read, so that no gate decides without it),
  // holds it to the step's gate and hands the row on. A lock that cannot be
  // taken is 503 "Cannot coordinate upload operation" (the 404 for an id
  // without a row). Empty: answered.
  [[nodiscard]] std::optional<heldUpload> enterSession(http::ResponseWriter& w, http::Request& r,
                                                          const std::string& id, const sessionStep& step);
  // The session step again, for a session that has left its locks to
  // receive a body: takes the locks step names, reads the row anew into s
  // and holds it to step's gate, as enterSession does. The route then
  // checks the row again, as something may have changed it meanwhile.
  // False: answered.
  [[nodiscard]] bool reenterSession(http::ResponseWriter& w, http::Request& r, heldUpload& s,
                                    const sessionStep& step);
  // What both do, into s: holdUpload, the gate and the staging file's
  // truth. False: answered.
  [[nodiscard]] bool takeSession(http::ResponseWriter& w, http::Request& r, const std::string& id,
                                 const sessionStep& step, heldUpload& s);
  // The one read of an upload's row: the row and its declared checksum in
  // one statement, into h; errNotFound or errUploadUnreadable.
  Result<void> readUploadRow(const std::string& id, heldUpload& h);
  // Whether the request carries the session's Upload-Token or comes with
  // the API key that prepared it; the refusal when the key cannot be read.
  Checked<bool> uploadOwner(http::Request& r, const fileRecord& f);
  // The queue's gate of a session's route, held against the row the
  // handler has just read (readOnly: the routes that only look): a queued
  // file must be admitted by its own queue; any other file passes. It is
  // the only place a queued session is authorised. False: answered.
  [[nodiscard]] bool queueSession(http::ResponseWriter& w, http::Request& r, const fileRecord& f, bool readOnly);
  // The gate of every change to a session (data and part PUTs, appends,
  // completion, cancel): a queued file answers to queueSession, any other
  // file needs uploadOwner, else 403 with the refusal. False: answered.
  [[nodiscard]] bool uploadWriter(http::ResponseWriter& w, http::Request& r, const fileRecord& f,
                                  std::string_view refusal);
  // (uploads.cpp) The download limit and expiry of a new file of the
  // sender ("" = anonymous): a given limit must be above 0; anonymous
  // senders get the configured limit otherwise; the expiry obeys the
  // lifetime policy: a 400 for options it refuses, the retryable 503 of a
  // policy that cannot be read.
  Checked<effectiveOptionsResult> effectiveOptions(const std::string& keyID, std::optional<int64_t> maxDownloads,
                                                  const std::string& expiresAt);
  // (idempotency.cpp) The Idempotency-Key step of a prepare, run after the
  // caller is resolved and before any field is checked: no key gives no
  // task; otherwise it takes the task's lock and either answers (a replay,
  // a conflict or a refusal: empty) or gives the task to record.
  [[nodiscard]] std::optional<idempotencyBegin> beginPrepareIdempotency(http::ResponseWriter& w, http::Request& r,
                                                                        const std::string& keyID,
                                                                        const queueAccess* access,
                                                                        const prepareRequest& req);
  // (uploads_put.cpp) The checked plan of a part PUT, read-only: the part's
  // row (404), its declared length (413, 409), no assembled object yet
  // (503 unreadable, 409).
  Checked<partPutPlan> checkPartPut(const fileRecord& f, int64_t part, int64_t declared);
  // Its effect, under the part's lock: stores the checked body as the part
  // (a live part also as its own object; an advertised live part only
  // again with the same bytes) and records it; gives the part's ETag.
  Checked<std::string> storePartPut(const http::Context& ctx, BlobStore& store, const fileRecord& f,
                                    const partPutPlan& plan, CheckedBody& body);
  // (quick_upload.cpp) Reads the form of a quick upload: its values and
  // its "file" part spooled, of which at most maxFile bytes are kept.
  Result<QuickForm> readQuickForm(http::Request& r, int64_t maxFile);
  // The checked plan of a quick upload, in the order that decides which
  // refusal a form with several faults gets: what a queue credential
  // excludes, the file, the storage profile, the filename, the download
  // limit and expiry, the file's size. Nothing is written.
  Checked<quickPlan> checkQuickUpload(const QuickForm& form, const std::string& keyID, const queueAccess* access);
  // Its effect: reserves the queue's capacity, hashes the password, holds
  // the client's checksum to the spooled file's digests, stores it, writes
  // its row (and queue job) and answers.
  void publishQuickUpload(http::ResponseWriter& w, http::Request& r, const quickPlan& plan, QuickForm& form);
  // (direct_upload.cpp) Whether the upload may take parts sent straight to
  // its store: a multipart session with an open provider upload, not live,
  // on a profile whose store gives direct transfers (BlobStore::Direct).
  bool canDirectUpload(const http::Context& ctx, const fileRecord& f);
  // (direct_upload.cpp) The checked plan of both direct part routes, read
  // under the part's lock: no assembled object yet (409), the part's row
  // (404), a store that can still sign (409).
  Checked<directPart> checkDirectPart(const fileRecord& f, int part, const std::string& checksum);
  // Their effects: the confirmation records the part the store holds with
  // the planned size; the grant signs the part's upload URL and binds its
  // checksum to the row. Each gives the answer's body.
  Checked<json::Value> confirmDirectPart(const http::Context& ctx, const fileRecord& f, const directPart& p);
  Checked<json::Value> grantDirectPart(const fileRecord& f, const directPart& p, const std::string& md5);
  // (live_upload.cpp) Stores one checked part of a live file: the spooled
  // body as the part's own object under its row's storage_path, then as
  // the part of the file's multipart upload (a copy inside the bucket on
  // S3, a second write otherwise); gives the part's ETag. The caller holds
  // the part's lock.
  Result<std::string> putLivePart(const http::Context& ctx, BlobStore& store, int partNumber, SpooledBody& body,
                                  int64_t size, const fileRecord& f);
  // The checked plan of a manifest, read-only: the live row (500), the
  // cursor of ?from= (400), the part rows (500), the store (503).
  Checked<liveManifestPlan> checkLiveManifest(const http::Context& ctx, const fileRecord& f, const std::string& from);
  // Its answer: the ready parts of the window, each with its URL (signed by
  // the store where it can, the traffic booked), and the transfer's facts.
  json::Value liveManifestAnswer(http::Request& r, const fileRecord& f, const liveManifestPlan& plan);
  // True when the live transfer of f may be read; false: answered (the
  // gate's refusal, 410, 422 or the plain 404 of a file that is not live).
  [[nodiscard]] bool liveAvailable(http::ResponseWriter& w, http::Request& r, const fileRecord& f);

  const Config& cfg_;
  DB& db_;
  StorageManager& stores_;
  log::Logger& log_;
  Needs needs_;
  // The bodies streaming into sessions, which the end of their session
  // ends (releaseUploadResources).
  sessionBodies bodies_;
};

}  // namespace lumbra
