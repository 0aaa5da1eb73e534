#include "server/upload/uploads.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "lib/core/timeutil.h"
#include "lib/http/context.h"
#include "server/app.h"
#include "server/download/file_password.h"
#include "server/base/helpers.h"
#include "server/upload/idempotency.h"
#include "server/base/jsonapi.h"
#include "server/upload/resumable.h"
#include "server/sharing/sharing.h"
#include "server/storage/storage.h"

namespace lumbra {

// ---- file result ----

json::Value fileResultBase(std::string_view baseURL, std::string_view id, std::string_view contentType) {
  const std::string base(baseURL), ident(id);
  return json::Value{
      {"success", true},
      {"id", ident},
      {"url", base + "/i/" + ident},
      {"downloadUrl", base + "/d/" + ident},
      {"playUrl", base + "/i/" + ident + "?play=1"},
      {"type", classifyType(contentType)},
  };
}

std::string classifyType(std::string_view ct) {
  if (ct.starts_with("image/")) return "image";
  if (ct.starts_with("video/")) return "video";
  if (ct.starts_with("audio/")) return "audio";
  if (ct.starts_with("text/") || ct == "application/pdf") return "document";
  return "file";
}

json::Value nullStringValue(std::string_view s) {
  if (s.empty()) return nullptr;
  return std::string(s);
}

json::Value nullIntValue(const std::optional<int64_t>& v) {
  if (!v) return nullptr;
  return *v;
}

json::Value App::fileResult(http::Request& r, const std::string& id, const std::string& contentType,
                            const std::string& etag, bool burnAfterRead, const std::string& expiresAt,
                            std::optional<int64_t> maxDownloads, int64_t downloadCount, bool passwordProtected) {
  notifyShareReady(r.ctx(), id);
  json::Value out = fileResultBase(publicURL(r), id, contentType);
  // The optional columns are extras: when they cannot be read the result
  // still describes the file, just without them.
  auto row = db->queryRow("SELECT queue_id, checksum, client_encryption FROM files WHERE id = ?", id);
  if (row && *row) {
    const sql::Row& cols = **row;
    if (!cols.isNull(0)) out["queueId"] = cols.text(0);
    if (!cols.isNull(1) && !cols.text(1).empty()) out["checksum"] = cols.text(1);
    if (!cols.isNull(2) && !cols.text(2).empty()) out["clientEncryption"] = cols.text(2);
  }
  out["etag"] = etag;
  out["expiresAt"] = nullStringValue(expiresAt);
  out["burnAfterRead"] = burnAfterRead;
  out["passwordProtected"] = passwordProtected;
  out["maxDownloads"] = nullIntValue(maxDownloads);
  out["downloadCount"] = downloadCount;
  out["remainingDownloads"] =
      maxDownloads ? json::Value(*maxDownloads - downloadCount) : json::Value(nullptr);
  return out;
}

// ---- upload preparation ----

bool validFilename(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() >= 256) return false;
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20) return false;
  }
  return true;
}

int64_t resolvePartSize(int64_t size, int64_t preferred) {
  int64_t part = (size + (maxUploadParts - 1)) / maxUploadParts;
  part = std::max(part, minPartSize);
  if (part <= defaultPartSize) {
    part = defaultPartSize;
  } else {
    part = (part + partSizeStep - 1) / partSizeStep * partSizeStep;
  }
  part = std::min(part, maxPartSize);
  if (preferred >= minPartSize && preferred <= maxPartSize && preferred > part) part = preferred;
  return part;
}

int64_t partCount(int64_t size, int64_t partSize) {
  if (partSize <= 0 || size <= 0) return 0;
  return size / partSize + (size % partSize != 0 ? 1 : 0);
}

int64_t partExpectedSize(int64_t size, int64_t partSize, int64_t n) {
  return std::min(partSize, size - (n - 1) * partSize);
}

Result<effectiveOptionsResult> App::effectiveOptions(const std::string& keyID, std::optional<int64_t> maxDownloads,
                                                     const std::string& expiresAt) {
  effectiveOptionsResult out;
  if (maxDownloads) {
    if (*maxDownloads <= 0) return fail("maxDownloads must be an integer greater than 0");
    out.maxDownloads = *maxDownloads;
    out.limited = true;
  } else if (keyID.empty()) {
    out.maxDownloads = cfg.AnonymousDownloads;
    out.limited = true;
  }
  auto expiry = sharingExpiry(keyID, expiresAt);
  if (!expiry) return fail(expiry.error());
  out.expiresAt = *expiry;
  return out;
}

Result<std::string> reusableUpload(const http::Context&, DB& db, const std::string& keyID, const std::string& name,
                                   const std::string& contentType, const std::string& profile,
                                   const std::string& checksum, int64_t size, const std::string& expiresAt) {
  auto rows = db.query(
      "SELECT id, expires_at FROM files WHERE status = 'done' AND size = ? AND checksum = ? AND name = ? AND "
      "content_type = ? AND storage_profile = ? AND COALESCE(api_key_id, '') = ? AND queue_id IS NULL AND "
      "COALESCE(password_hash, '') = '' AND COALESCE(client_encryption, '') = '' AND burn_after_read = 0 AND "
      "max_downloads IS NULL AND burn_consumed_at IS NULL ORDER BY completed_at DESC",
      size, checksum, name, contentType, profile, keyID);
  if (!rows) return fail(rows.error());
  std::optional<timeutil::Instant> floor;
  if (!expiresAt.empty()) {
    auto want = timeutil::parseRFC3339(expiresAt);
    if (!want) return fail(want.error());
    floor = *want - std::chrono::seconds(60);
  }
  // The candidates come latest first, so the first one that fits wins.
  for (const sql::Row& row : *rows) {
    std::string expiry = row.text(1);
    if (expiry.empty()) return row.text(0);
    if (!floor) continue;
    auto t = timeutil::parseRFC3339(expiry);
    if (t && *t >= *floor) return row.text(0);
  }
  return std::string();
}

void App::prepareUpload(http::ResponseWriter& w, http::Request& r) {
  prepareRequest req;
  if (!decodeJSON(w, r, req)) return;

  auto caller = uploadQueue(w, r, std::string(trimSpace(req.Queue)));
  if (!caller.ok) return;
  const std::string keyID = caller.keyID;
  const queueAccess* access = caller.access ? &*caller.access : nullptr;

  // The Idempotency-Key step sees the request as decoded, before anything
  // below trims or normalises it. Its lock (idem.release) is declared
  // before every clean-up of the session, so it is released after them on
  // every way out.
  idempotencyBegin idem = beginPrepareIdempotency(w, r, keyID, access, req);
  if (idem.answered) return;

  std::string sourceChecksum;
  if (!req.SourceChecksum.empty()) {
    auto canon = canonicalWholeChecksum(req.SourceChecksum);
    if (!canon) {
      checksumError(w, canon.error());
      return;
    }
    sourceChecksum = *canon;
  }
  const std::string name(trimSpace(req.Filename));
  if (!validFilename(name)) {
    errorJSON(w, 400, "filename is required and must not contain path separators or control characters");
    return;
  }
  if (!req.Mode.empty() && req.Mode != "single" && req.Mode != "multipart" && req.Mode != "sequential") {
    errorJSON(w, 400, "mode must be single, multipart or sequential");
    return;
  }
  if (req.DeferLength && (req.Mode != "sequential" || req.Size != 0)) {
    errorJSON(w, 400, "deferLength requires sequential mode and size 0");
    return;
  }
  if (!req.DeferLength && req.Size <= 0) {
    errorJSON(w, 400, "File is empty");
    return;
  }
  if (!req.ClientEncryption.empty() && req.ClientEncryption != "password-v1") {
    errorJSON(w, 400, "clientEncryption must be password-v1 when provided");
    return;
  }
  if (const int64_t limit = uploadLimit(keyID); req.Size > limit) {
    std::string msg = "文件大小超出限制：当前 " + formatBytes(req.Size) + "，最多允许 " + formatBytes(limit) + "。";
    const int64_t keyLimit = cfg.APIKeyMaxUploadSize >= 1 ? cfg.APIKeyMaxUploadSize : cfg.MaxUploadSize;
    if (keyID.empty() && limit < keyLimit) {
      msg += "注册/登录后可上传更大的文件，单文件最多 " + formatBytes(keyLimit) + "。请点击“登录”或输入“注册”。";
    }
    errorJSON(w, 400, msg);
    return;
  }
  if (access && (!req.Password.empty() || req.BurnAfterRead || req.MaxDownloads || req.DeferLength)) {
    queueError(w, 400,
               "Queue credentials replace file passwords, download limits and burn-after-read; fixed upload length "
               "is required");
    return;
  }
  auto options = effectiveOptions(keyID, req.MaxDownloads, req.ExpiresAt);
  if (!options) {
    errorJSON(w, 400, options.error().message());
    return;
  }
  if (req.LiveChecksumDeferred && !req.Live) {
    errorJSON(w, 400, "Deferred live checksum requires live mode");
    return;
  }
  std::string mode = req.Mode;
  std::string liveChecksum;
  if (req.Live) {
    if (keyID.empty() || access || options->limited || req.BurnAfterRead || req.DeferLength ||
        (!mode.empty() && mode != "multipart")) {
      errorJSON(w, 400, "Live uploads require a signed-in API key and an ordinary, unlimited multipart file");
      return;
    }
    if (!req.LiveChecksumDeferred && req.LiveChecksum.empty()) {
      errorJSON(w, 400, "Live uploads require an expected SHA-256 digest");
      return;
    }
    if (req.LiveChecksumDeferred && !req.LiveChecksum.empty()) {
      errorJSON(w, 400, "Choose an initial checksum or deferred checksum, not both");
      return;
    }
    if (!req.LiveChecksum.empty()) {
      auto canon = canonicalWholeChecksum(req.LiveChecksum);
      if (!canon) {
        checksumError(w, canon.error());
        return;
      }
      liveChecksum = *canon;
    }
    mode = "multipart";
  }
  const std::string expiresAt = queueExpiry(access, options->expiresAt);
  auto selected = stores->Select(std::string(trimSpace(req.Storage)));
  if (!selected) {
    errorJSON(w, 400, selected.error().message());
    return;
  }
  std::shared_ptr<BlobStore> store = *selected;
  const std::string profile = store->ID();
  auto passwordHash = hashFilePassword(req.Password);
  if (!passwordHash) {
    errorJSON(w, 400, passwordHash.error().message());
    return;
  }
  const std::string ctype = contentType(req.Filename, req.ContentType);
  const std::string base = publicURL(r);

  if (!sourceChecksum.empty() && !access && passwordHash->empty() && !req.BurnAfterRead && !options->limited &&
      req.ClientEncryption.empty() && !req.Live && !req.DeferLength) {
    auto found = reusableUpload(r.ctx(), *db, keyID, name, ctype, profile, sourceChecksum, req.Size, expiresAt);
    if (!found) {
      errorJSON(w, 500, "Cannot check reusable uploads");
      return;
    }
    if (!found->empty()) {
      json::Value out = fileResultBase(base, *found, ctype);
      auto row = db->queryRow("SELECT expires_at FROM files WHERE id = ?", *found);
      out["expiresAt"] = row && *row ? nullStringValue((*row)->text(0)) : json::Value(nullptr);
      out["status"] = fileStatus::done;
      out["reused"] = true;
      out["checksum"] = sourceChecksum;
      if (idem.task) {
        auto saved = db->transaction(
            [&](sql::Tx& tx) -> Result<void> { return save(idem.task, r.ctx(), tx, *found, out); });
        if (!saved) {
          errorJSON(w, 503, "Cannot record reusable upload");
          return;
        }
      }
      jsonResponse(w, 200, out);
      return;
    }
  }

  // ---- the session ----
  const std::string id = newID(10);
  if (!reserveQueue(w, r, access, id, req.Size)) return;
  reservationGuard reservation(*db, id, access != nullptr);

  // A task's token is derived from its scope and key, so every replay can
  // hand the same one out again without it being stored.
  const std::string token = idem.task ? idem.task->token : newID(32);

  const auto now = timeutil::now();
  auto deadline = std::chrono::floor<std::chrono::seconds>(now + sessionTTL());
  if (auto exp = timeutil::parseRFC3339(expiresAt); exp && *exp < deadline) {
    deadline = std::chrono::floor<std::chrono::seconds>(*exp);
  }
  const std::string deadlineText = timeutil::formatRFC3339(deadline);
  if (mode.empty()) mode = req.Size <= singleUploadMaxSize ? "single" : "multipart";
  const int64_t expectedSize = req.DeferLength ? -1 : req.Size;
  const std::string storageKey = "objects/" + id;
  const std::string createdAt = isoNow();
  const std::optional<std::string> apiKey = keyID.empty() ? std::nullopt : std::optional<std::string>(keyID);
  const std::optional<std::string> expiresCol =
      expiresAt.empty() ? std::nullopt : std::optional<std::string>(expiresAt);
  const std::optional<int64_t> maxCol =
      options->limited ? std::optional<int64_t>(options->maxDownloads) : std::nullopt;
  const std::optional<std::string> queueCol = access ? std::optional<std::string>(access->Q.ID) : std::nullopt;
  const std::optional<std::string> producerCol = access ? std::optional<std::string>(access->Member) : std::nullopt;
  const std::optional<std::string> passwordCol =
      passwordHash->empty() ? std::nullopt : std::optional<std::string>(*passwordHash);
  const std::optional<std::string> encryptionCol =
      req.ClientEncryption.empty() ? std::nullopt : std::optional<std::string>(req.ClientEncryption);

  json::Value out = fileResultBase(base, id, ctype);
  out["expiresIn"] = std::chrono::duration_cast<std::chrono::seconds>(deadline - now).count();
  out["uploadExpiresAt"] = deadlineText;
  out["uploadToken"] = token;
  out["statusUrl"] = base + "/api/upload/status/" + id;
  out["cancelUrl"] = base + "/api/upload/session/" + id;
  out["burnAfterRead"] = req.BurnAfterRead;
  out["passwordProtected"] = !passwordHash->empty();
  out["clientEncryption"] = nullStringValue(req.ClientEncryption);
  out["maxDownloads"] = nullIntValue(maxCol);
  out["expiresAt"] = nullStringValue(expiresAt);
  out["storage"] = profile;
  if (access) out["queueId"] = access->Q.ID;
  out["integrity"] = json::Value{{"etag", json::Value{{"supported", true},
                                                      {"completeField", "etag"},
                                                      {"multipartField", "parts[].etag"},
                                                      {"optional", true}}}};

  // Statements shared by every mode: the row and its session columns.
  auto insertFile = [&](sql::Tx& tx, const std::optional<std::string>& providerID) {
    return tx.exec(
        "INSERT INTO files (id, name, content_type, size, expected_size, status, storage_path, storage_profile, "
        "provider_upload_id, api_key_id, created_at, expires_at, max_downloads, burn_after_read, queue_id, "
        "queue_producer_id) VALUES (?, ?, ?, 0, ?, 'preparing', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        id, name, ctype, expectedSize, storageKey, profile, providerID, apiKey, createdAt, expiresCol, maxCol,
        int64_t{req.BurnAfterRead ? 1 : 0}, queueCol, producerCol);
  };
  auto updateSession = [&](sql::Tx& tx) {
    return tx.exec(
        "UPDATE files SET upload_mode = ?, upload_expires_at = ?, upload_token_hash = ?, password_hash = ?, "
        "client_encryption = ? WHERE id = ?",
        mode, deadlineText, hashString(token), passwordCol, encryptionCol, id);
  };
  auto insertQueueJob = [&](sql::Tx& tx) -> Result<int64_t> {
    if (!access) return int64_t{0};
    return tx.exec("INSERT INTO queue_jobs (file_id, queue_id) VALUES (?, ?)", id, access->Q.ID);
  };

  if (mode == "multipart") {
    const int64_t partSize = resolvePartSize(req.Size, req.PreferredPartSize);
    const int64_t total = partCount(req.Size, partSize);
    if (total > maxUploadParts) {
      errorJSON(w, 400, "Multipart upload would require too many parts; increase preferredPartSize and retry");
      return;
    }
    auto provider = store->CreateMultipart(r.ctx(), storageKey, ctype);
    if (!provider) {
      errorJSON(w, 500, "Failed to create multipart upload");
      return;
    }
    const std::string providerID = *provider;
    auto abortProvider = [&] {
      http::DeadlineContext ctx(std::chrono::seconds(10));
      (void)store->AbortMultipart(ctx, storageKey, providerID);
    };
    out["mode"] = "multipart";
    out["directUpload"] = store->Kind() == "s3" && !req.Live;
    out["uploadId"] = id;
    out["partSize"] = partSize;
    out["totalParts"] = total;
    if (req.Live) {
      out["live"] = true;
      out["liveChecksumDeferred"] = req.LiveChecksumDeferred;
      out["liveUrl"] = base + "/d/" + id;
    }
    bool began = false;
    bool jobFailed = false;
    auto committed = db->transaction([&](sql::Tx& tx) -> Result<void> {
      began = true;
      if (auto res = insertFile(tx, providerID); !res) return fail(res.error());
      if (auto res = updateSession(tx); !res) return fail(res.error());
      if (auto res = insertQueueJob(tx); !res) {
        jobFailed = true;
        return fail(res.error());
      }
      json::Value parts = json::Value::array();
      for (int64_t n = 1; n <= total; ++n) {
        char path[64];
        if (req.Live) {
          std::snprintf(path, sizeof path, "%05lld", static_cast<long long>(n));
        } else {
          std::snprintf(path, sizeof path, "/parts/%05lld", static_cast<long long>(n));
        }
        const std::string partPath = req.Live ? "live-parts/" + id + "/" + path : storageKey + path;
        auto res = tx.exec(
            "INSERT INTO upload_parts (file_id, part_number, expected_size, storage_path) VALUES (?, ?, ?, ?)", id,
            n, partExpectedSize(req.Size, partSize, n), partPath);
        if (!res) return fail(res.error());
        parts.push_back(json::Value{{"partNumber", n},
                                    {"uploadUrl", base + "/api/upload/data/" + id + "/parts/" + std::to_string(n)}});
      }
      out["parts"] = std::move(parts);
      if (req.Live) {
        auto res = tx.exec("INSERT INTO live_uploads (file_id, checksum, part_size, deferred) VALUES (?, ?, ?, ?)",
                           id, liveChecksum, partSize, int64_t{req.LiveChecksumDeferred ? 1 : 0});
        if (!res) return fail(res.error());
      }
      return save(idem.task, r.ctx(), tx, id, out);
    });
    if (!committed) {
      abortProvider();
      if (jobFailed) {
        errorJSON(w, 503, "Cannot initialize queue item");
        return;
      }
      errorJSON(w, 500, began ? "Failed to create multipart upload" : "Failed to create upload");
      return;
    }
    reservation.keep();
    jsonResponse(w, 200, out);
    return;
  }

  if (mode == "sequential") {
    out["mode"] = "sequential";
    out["method"] = "PATCH";
    out["uploadUrl"] = base + "/api/upload/session/" + id;
    out["uploadOffset"] = 0;
    out["maxAppendSize"] = appendLimit();
    out["deferLength"] = req.DeferLength;
  } else {
    out["mode"] = "single";
    out["method"] = "PUT";
    out["uploadUrl"] = base + "/api/upload/data/" + id;
  }
  bool began = false;
  int failStatus = 0;
  std::string failMessage;
  auto committed = db->transaction([&](sql::Tx& tx) -> Result<void> {
    began = true;
    auto refuse = [&](int status, std::string message, const Error& err) {
      failStatus = status;
      failMessage = std::move(message);
      return fail(err);
    };
    if (auto res = insertFile(tx, std::nullopt); !res) {
      log.error("prepare upload", {{"error", res.error().message()}});
      return refuse(500, "Failed to create upload", res.error());
    }
    if (auto res = updateSession(tx); !res) return refuse(500, "Cannot initialize upload session", res.error());
    if (auto res = insertQueueJob(tx); !res) return refuse(503, "Cannot initialize queue item", res.error());
    if (auto res = save(idem.task, r.ctx(), tx, id, out); !res) {
      return refuse(503, "Cannot save upload task", res.error());
    }
    return ok();
  });
  if (!committed) {
    if (!began) {
      errorJSON(w, 503, "Cannot create upload transaction");
    } else if (failStatus != 0) {
      errorJSON(w, failStatus, failMessage);
    } else {
      errorJSON(w, 503, "Cannot commit upload task");
    }
    return;
  }
  reservation.keep();
  jsonResponse(w, 200, out);
}

}  // namespace lumbra
