#include "server/upload/quick_upload.h"

#include <chrono>

#include "lib/core/ascii.h"
#include "lib/http/context.h"
#include "lib/http/multipart.h"
#include "server/base/disk_space.h"
#include "server/base/helpers.h"
#include "server/base/jsonapi.h"
#include "server/base/leftovers.h"
#include "server/base/refusal.h"
#include "server/download/file_password.h"
#include "server/sharing/sharing.h"
#include "server/storage/storage.h"
#include "server/upload/anonymous_budget.h"
#include "server/upload/uploads.h"
#include "server/upload/upload_domain.h"

namespace lumbra {

namespace {

// The form's file could not be written to the spool: the server's fault,
// never the sender's, and its text (which names a path) is for the log.
const Error errQuickSpool = Error::sentinel("cannot spool the quick upload's file");

// The body of the current form part as a blob source. It remembers whether
// the form itself failed, so a caller can tell a broken form from its own
// limits (both may be "too large").
class PartSource : public BlobReader {
 public:
  explicit PartSource(http::MultipartReader& mr) : mr_(mr) {}
  Result<size_t> read(std::span<char> buf) override {
    auto n = mr_.read(buf);
    if (!n) failed = true;
    return n;
  }
  bool failed = false;

 private:
  http::MultipartReader& mr_;
};

}  // namespace

std::string QuickForm::value(std::string_view name) const {
  for (const auto& [k, v] : values) {
    if (k == name) return v;
  }
  return std::string();
}

std::string formFileBase(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    path.remove_prefix(2);
  }
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const size_t sep = path.find_last_of("/\\");
  if (sep != std::string_view::npos) path.remove_prefix(sep + 1);
  return std::string(path);
}

Result<std::optional<int64_t>> formOptionalInt(const QuickForm& form, std::string_view name) {
  const std::string raw = form.value(name);
  const std::string_view v = trimSpace(raw);
  if (v.empty()) return std::optional<int64_t>();
  auto n = parseDecimalInt(v);
  if (!n || *n <= 0) return fail("invalid");
  return std::optional<int64_t>(*n);
}

Result<QuickForm> Uploads::readQuickForm(http::Request& r, int64_t maxFile) {
  auto reader = http::newMultipartReader(r);
  if (!reader) return fail(reader.error());
  http::MultipartReader& mr = **reader;
  QuickForm form;
  form.values = http::parseQuery(r.rawQuery);
  // The file is hashed once, as it is spooled: with SHA-1 too when the
  // client's checksum names it, which publishQuickUpload holds it to.
  auto announced = parseUploadChecksum(r.header.get("Upload-Checksum"));
  const bool sha1 = announced && announced->given() && announced->hasher->size() != 32;
  std::string chunk(16384, '\0');
  for (;;) {
    auto more = mr.next();
    if (!more) return fail(more.error());
    if (!*more) break;
    const http::MultipartPart& part = mr.part();
    // Parts that are not form fields carry nothing a form reader reads.
    if (part.disposition != "form-data" || part.name.empty()) continue;
    if (!part.filename.empty()) {
      if (part.name != "file" || form.hasFile) continue;
      form.hasFile = true;
      form.fileName = formFileBase(part.filename);
      form.fileType = part.contentType;
      PartSource source(mr);
      auto spooled = hashedBody(source, -1, maxFile, sha1);
      if (!spooled) {
        if (source.failed) return fail(spooled.error());
        // Too large for a quick upload: the rest of the part is skipped
        // (the body cap bounds it) and the handler refuses it in turn.
        if (is(spooled.error(), http::errBodyTooLarge)) {
          form.fileTooLarge = true;
          continue;
        }
        if (outOfSpace(spooled.error())) return fail(spooled.error());
        return fail(errQuickSpool.withMessage(spooled.error().message()));
      }
      form.file = std::move(*spooled);
      continue;
    }
    std::string value;
    for (;;) {
      auto n = mr.read(std::span<char>(chunk.data(), chunk.size()));
      if (!n) return fail(n.error());
      if (*n == 0) break;
      value.append(chunk.data(), *n);
    }
    form.values.emplace_back(part.name, std::move(value));
  }
  return form;
}

void Uploads::quickUpload(http::ResponseWriter& w, http::Request& r) {
  if (!r.header.get("Idempotency-Key").empty()) {
    protocolError(w, 400, "IDEMPOTENCY_UNSUPPORTED", "Quick uploads do not support Idempotency-Key", false, 0,
                  "Use /api/upload/prepare with the same task key instead.", "use_prepare");
    return;
  }

  const int64_t maxSize = cfg_.QuickUploadMaxSize;
  const int64_t bodyCap = maxSize + quickFormOverhead;
  auto formError = [&](const Error& err) {
    errorJSON(w, 400, "Request body must be multipart/form-data: " + err.message());
  };
  // A declared length over the cap is refused before a byte is read.
  if (r.contentLength > bodyCap) {
    formError(http::errBodyTooLarge);
    return;
  }
  r.body().limit(static_cast<uint64_t>(bodyCap));
  auto read = readQuickForm(r, maxSize);
  if (!read) {
    if (outOfSpace(read.error())) {
      writeRefusal(w, storageFullRefusal(read.error()));
    } else if (bodyWaitRefused(read.error())) {
      writeRefusal(w, bodyWaitRefusal());
    } else if (is(read.error(), errQuickSpool)) {
      log_.error("quick upload spool", {{"error", read.error().message()}});
      errorJSON(w, 503, "Cannot receive upload body", read.error());
    } else {
      formError(read.error());
    }
    return;
  }
  QuickForm& form = *read;

  auto caller = needs_.uploadQueue(w, r, form.value("queue"));
  if (!caller) return;
  auto plan = checkQuickUpload(form, caller->keyID, caller->access ? &*caller->access : nullptr);
  if (!plan) {
    writeRefusal(w, plan.error());
    return;
  }
  publishQuickUpload(w, r, *plan, form);
}

Checked<quickPlan> Uploads::checkQuickUpload(const QuickForm& form, const std::string& keyID,
                                             const queueAccess* access) {
  if (access && (!form.value("password").empty() || !form.value("burnAfterRead").empty() ||
                 !form.value("maxDownloads").empty())) {
    return refuse(queueRefusal(400, "Queue credentials replace file passwords and download limits"));
  }
  if (!form.hasFile) return refuse(400, "Field file is required");
  auto selected = stores_.Select(std::string(trimSpace(form.value("storage"))));
  if (!selected) return refuse(400, selected.error().message());
  quickPlan plan{.keyID = keyID, .access = access, .store = *selected};
  plan.profile = plan.store->ID();

  plan.name = std::string(trimSpace(form.value("filename")));
  if (plan.name.empty()) plan.name = form.fileName;
  if (!validFilename(plan.name)) {
    return refuse(400, "filename is required and must not contain path separators or control characters");
  }
  auto maxDownloads = formOptionalInt(form, "maxDownloads");
  if (!maxDownloads) return refuse(400, "maxDownloads must be an integer greater than 0");
  auto options = effectiveOptions(keyID, *maxDownloads, form.value("expiresAt"));
  if (!options) return refuse(options.error());
  plan.options = *options;
  plan.expiresAt = queueExpiry(access, options->expiresAt);

  const std::string burnText = form.value("burnAfterRead");
  plan.burn = asciiEqualFold(burnText, "true") || burnText == "1";
  plan.id = newID(10);
  plan.storageKey = "objects/" + plan.id;

  const int64_t maxSize = cfg_.QuickUploadMaxSize;
  if (!form.fileTooLarge && form.file.size < 1) return refuse(400, "File is empty");
  if (form.fileTooLarge || form.file.size > maxSize) {
    return refuse(400, "Files larger than " + std::to_string(maxSize / 1048576) +
                           "MB must use /api/upload/prepare + PUT + /api/upload/complete");
  }
  plan.size = form.file.size;
  plan.contentType = contentType(plan.name, form.fileType);
  return plan;
}

void Uploads::publishQuickUpload(http::ResponseWriter& w, http::Request& r, const quickPlan& plan, QuickForm& form) {
  const std::string& id = plan.id;
  const queueAccess* access = plan.access;
  if (!needs_.reserveQueue(w, r, access, id, plan.size)) return;
  reservationGuard reservation(db_, id, access != nullptr);

  auto passwordHash = hashFilePassword(form.value("password"));
  if (!passwordHash) {
    errorJSON(w, 400, passwordHash.error().message());
    return;
  }

  // The form's file was hashed as it was spooled: the client's checksum is
  // held to those digests, and the spool is what is stored.
  const CheckedBody* checked = &form.file;
  if (auto matched = matchChecksum(*checked, r.header.get("Upload-Checksum")); !matched) {
    answerBodyFailure(w, matched.error());
    return;
  }

  auto info = plan.store->Put(r.ctx(), plan.storageKey, form.file.file, plan.size, plan.contentType);
  discardBody(form.file.file);
  if (!info) {
    log_.error("quick upload", {{"storage", plan.profile}, {"error", info.error().message()}});
    answerWriteFailure(w, info.error(), 503, "Quick upload failed");
    return;
  }

  const std::string now = isoNow();
  auto text = [](const std::string& v) { return v.empty() ? std::nullopt : std::optional<std::string>(v); };
  const std::optional<int64_t> maxCol =
      plan.options.limited ? std::optional<int64_t>(plan.options.maxDownloads) : std::nullopt;
  const std::optional<std::string> queueCol = access ? std::optional<std::string>(access->Q.ID) : std::nullopt;
  const std::optional<std::string> producerCol = access ? std::optional<std::string>(access->Member) : std::nullopt;
  // An anonymous sender's file is held to its budgets by the transaction
  // that records it. Its bytes are on the disk already, so the room they
  // found is what is free now and what they take.
  const std::optional<anonymousClaim> claim = anonymousClaimOf(r, plan.keyID, access, *plan.store);
  auto roomNow = [&] {
    const int64_t room = claim ? roomFor(*plan.store) : -1;
    return room >= 0 ? room + info->Size : room;
  };
  if (claim) freeAnonymousRoom(r.ctx(), *claim, info->Size, roomNow(), false);
  const int64_t room = roomNow();
  auto inserted = refusableTransaction(db_, [&](sql::Tx& tx) -> Refusable<void> {
    if (claim) {
      if (auto held = holdAnonymousBytes(tx, *claim, info->Size, room); !held) {
        return std::unexpected(std::move(held.error()));
      }
    }
    auto res = tx.exec(
        "INSERT INTO files (id, name, content_type, size, expected_size, status, storage_path, storage_profile, "
        "api_key_id, created_at, completed_at, expires_at, max_downloads, burn_after_read, etag, checksum, "
        "password_hash, queue_id, queue_producer_id, anonymous_client) "
        "VALUES (?, ?, ?, ?, ?, 'done', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        id, plan.name, plan.contentType, info->Size, info->Size, plan.storageKey, plan.profile, text(plan.keyID), now,
        now, text(plan.expiresAt), maxCol, int64_t{plan.burn ? 1 : 0}, info->ETag, checked->checksum,
        text(*passwordHash), queueCol, producerCol, claim ? std::optional<std::string>(claim->client) : std::nullopt);
    if (!res) return passOn(res.error());
    return {};
  });
  if (!inserted) {
    // The object has no row to find it by: take it away even when the
    // client is already gone. One that stays is an hour later the sweep's
    // of objects no row names.
    http::DeadlineContext ctx(std::chrono::seconds(10));
    bestEffortRemoval("object of a quick upload that was not recorded", plan.store->Delete(ctx, plan.storageKey));
    const Refused& why = inserted.error();
    writeRefusal(w, why.refusal.value_or(writeFailureRefusal(why.error, 503, "Quick upload failed")));
    return;
  }
  if (access) {
    auto job = db_.exec("INSERT INTO queue_jobs (file_id, queue_id) VALUES (?, ?)", id, access->Q.ID);
    if (!job) {
      // Expired at once, the file goes with the next cleanup.
      bestEffort("expiry of a quick upload without its job",
                 db_.exec("UPDATE files SET expires_at = ? WHERE id = ?", isoNow(), id));
      errorJSON(w, 503, "Cannot initialize queue item", job.error());
      return;
    }
  }

  reservation.keep();
  w.header().set("Upload-Checksum", checked->checksum);
  fileRecord published{.ID = id,
                        .ContentType = plan.contentType,
                        .Status = std::string(fileStatus::done),
                        .ExpiresAt = text(plan.expiresAt),
                        .ETag = info->ETag,
                        .MaxDownloads = maxCol,
                        .BurnAfterRead = plan.burn,
                        .Checksum = checked->checksum,
                        .PasswordHash = text(*passwordHash),
                        .QueueID = queueCol};
  json::Value out = fileResult(r, published);
  out["storage"] = plan.profile;
  jsonResponse(w, 200, out);
}

}  // namespace lumbra
