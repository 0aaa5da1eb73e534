#include "server/upload/quick_upload.h"

#include <chrono>

#include "lib/core/ascii.h"
#include "lib/http/context.h"
#include "lib/http/multipart.h"
#include "server/base/disk_space.h"
#include "server/base/helpers.h"
#include "server/base/jsonapi.h"
#include "server/download/file_password.h"
#include "server/sharing/sharing.h"
#include "server/storage/storage.h"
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
      auto spooled = checkedBody(source, -1, maxFile, "");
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
      writeRefusal(w, storageFullRefusal());
    } else if (is(read.error(), errQuickSpool)) {
      log_.error("quick upload spool", {{"error", read.error().message()}});
      errorJSON(w, 503, "Cannot receive upload body");
    } else {
      formError(read.error());
    }
    return;
  }
  QuickForm& form = *read;

  auto caller = needs_.uploadQueue(w, r, form.value("queue"));
  if (!caller) return;
  const std::string keyID = caller->keyID;
  const queueAccess* access = caller->access ? &*caller->access : nullptr;
  if (access && (!form.value("password").empty() || !form.value("burnAfterRead").empty() ||
                 !form.value("maxDownloads").empty())) {
    queueError(w, 400, "Queue credentials replace file passwords and download limits");
    return;
  }
  if (!form.hasFile) {
    errorJSON(w, 400, "Field file is required");
    return;
  }
  auto selected = stores_.Select(std::string(trimSpace(form.value("storage"))));
  if (!selected) {
    errorJSON(w, 400, selected.error().message());
    return;
  }
  std::shared_ptr<BlobStore> store = *selected;
  const std::string profile = store->ID();

  std::string name(trimSpace(form.value("filename")));
  if (name.empty()) name = form.fileName;
  if (!validFilename(name)) {
    errorJSON(w, 400, "filename is required and must not contain path separators or control characters");
    return;
  }
  auto maxDownloads = formOptionalInt(form, "maxDownloads");
  if (!maxDownloads) {
    errorJSON(w, 400, "maxDownloads must be an integer greater than 0");
    return;
  }
  auto options = effectiveOptions(keyID, *maxDownloads, form.value("expiresAt"));
  if (!options) {
    errorJSON(w, 400, options.error().message());
    return;
  }
  const std::string expiresAt = queueExpiry(access, options->expiresAt);

  const std::string burnText = form.value("burnAfterRead");
  const bool burn = asciiEqualFold(burnText, "true") || burnText == "1";
  const std::string id = newID(10);
  const std::string storageKey = "objects/" + id;

  if (!form.fileTooLarge && form.file.size < 1) {
    errorJSON(w, 400, "File is empty");
    return;
  }
  if (form.fileTooLarge || form.file.size > maxSize) {
    errorJSON(w, 400,
              "Files larger than " + std::to_string(maxSize / 1048576) +
                  "MB must use /api/upload/prepare + PUT + /api/upload/complete");
    return;
  }
  const int64_t size = form.file.size;

  if (!needs_.reserveQueue(w, r, access, id, size)) return;
  reservationGuard reservation(db_, id, access != nullptr);

  const std::string ctype = contentType(name, form.fileType);
  auto passwordHash = hashFilePassword(form.value("password"));
  if (!passwordHash) {
    errorJSON(w, 400, passwordHash.error().message());
    return;
  }

  auto checked = checkedBody(form.file.file, size, size, r.header.get("Upload-Checksum"));
  // The form's own spool is not needed past this point.
  discardBody(form.file.file);
  if (!checked) {
    checksumError(w, checked.error());
    return;
  }

  auto info = store->Put(r.ctx(), storageKey, checked->file, size, ctype);
  discardBody(checked->file);
  if (!info) {
    log_.error("quick upload", {{"storage", profile}, {"error", info.error().message()}});
    answerWriteFailure(w, info.error(), 503, "Quick upload failed");
    return;
  }

  const std::string now = isoNow();
  const std::optional<std::string> apiKey = keyID.empty() ? std::nullopt : std::optional<std::string>(keyID);
  const std::optional<std::string> expiresCol =
      expiresAt.empty() ? std::nullopt : std::optional<std::string>(expiresAt);
  const std::optional<int64_t> maxCol =
      options->limited ? std::optional<int64_t>(options->maxDownloads) : std::nullopt;
  const std::optional<std::string> passwordCol =
      passwordHash->empty() ? std::nullopt : std::optional<std::string>(*passwordHash);
  const std::optional<std::string> queueCol = access ? std::optional<std::string>(access->Q.ID) : std::nullopt;
  const std::optional<std::string> producerCol = access ? std::optional<std::string>(access->Member) : std::nullopt;
  auto inserted = db_.exec(
      "INSERT INTO files (id, name, content_type, size, expected_size, status, storage_path, storage_profile, "
      "api_key_id, created_at, completed_at, expires_at, max_downloads, burn_after_read, etag, password_hash, "
      "queue_id, queue_producer_id) VALUES (?, ?, ?, ?, ?, 'done', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      id, name, ctype, info->Size, info->Size, storageKey, profile, apiKey, now, now, expiresCol, maxCol,
      int64_t{burn ? 1 : 0}, info->ETag, passwordCol, queueCol, producerCol);
  if (!inserted) {
    // The object has no row to find it by: take it away even when the
    // client is already gone.
    http::DeadlineContext ctx(std::chrono::seconds(10));
    (void)store->Delete(ctx, storageKey);
    answerWriteFailure(w, inserted.error(), 500, "Quick upload failed");
    return;
  }
  if (auto res = db_.exec("UPDATE files SET checksum = ? WHERE id = ?", checked->checksum, id); !res) {
    // A queued file without its job would stay in the queue unseen and
    // unclaimable: it is expired at once and goes with the next cleanup.
    if (access) (void)db_.exec("UPDATE files SET expires_at = ? WHERE id = ?", isoNow(), id);
    errorJSON(w, 500, "Cannot record upload checksum");
    return;
  }
  if (access) {
    auto job = db_.exec("INSERT INTO queue_jobs (file_id, queue_id) VALUES (?, ?)", id, access->Q.ID);
    if (!job) {
      // Expired at once, the file goes with the next cleanup.
      (void)db_.exec("UPDATE files SET expires_at = ? WHERE id = ?", isoNow(), id);
      errorJSON(w, 503, "Cannot initialize queue item");
      return;
    }
  }

  reservation.keep();
  w.header().set("Upload-Checksum", checked->checksum);
  json::Value out = fileResult(r, id, ctype, info->ETag, burn, expiresAt, maxCol, 0, !passwordHash->empty());
  out["storage"] = profile;
  jsonResponse(w, 200, out);
}

}  // namespace lumbra
