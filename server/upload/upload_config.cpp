#include "server/upload/upload_config.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <chrono>

#include "server/app.h"
#include "server/base/assets.h"
#include "server/base/config.h"
#include "server/base/fsutil.h"
#include "server/base/helpers.h"
#include "server/upload/idempotency.h"
#include "server/centre/instance_init.h"
#include "server/base/jsonapi.h"
#include "server/mail/mail_config.h"
#include "server/sharing/sharing.h"
#include "server/storage/storage.h"
#include "server/upload/uploads.h"

namespace lumbra {

const std::string& currentClientSHA256() {
  static const std::string digest = [] {
    auto bytes = assets::find(currentClientArchive);
    return bytes ? hashString(*bytes) : std::string();
  }();
  return digest;
}

// ---- readiness of the neighbouring services ----

bool App::mailRelayReady() {
  auto chosen = mailer->current();
  if (!chosen) return false;
  // A centre relays with a mailer of its own, never through another relay.
  if ((*chosen)->kind() == "relay") return false;
  return (*chosen)->NotificationReady();
}

bool App::notificationsReady() { return mailer->NotificationReady(); }

int64_t App::notificationLimit() const {
  return cfg.NotificationHourlyLimit >= 1 ? cfg.NotificationHourlyLimit : 20;
}

int64_t App::siteTotalLimit(const std::string& keyID) const {
  if (keyID.empty()) return cfg.SiteMaxTotalSize;
  return std::max(cfg.SiteMaxTotalSize, cfg.APIKeyMaxUploadSize);
}

// ---- the document ----

namespace {

constexpr int64_t MiB = 1048576;

}  // namespace

void App::uploadConfig(http::ResponseWriter& w, http::Request& r) {
  auto [apiKeyID, apiKeyOK] = actor(r);
  std::string keyID = apiKeyID;
  if (!apiKeyOK) {
    // Not an API key: perhaps a queue credential, which counts as the
    // API key that owns its queue.
    const std::string credential(trimSpace(r.header.get("X-API-Key")));
    auto access = queueCredential(credential);
    if (!access || access->Q.Owner.empty()) {
      errorJSON(w, 401, "Invalid API key");
      return;
    }
    keyID = access->Q.Owner;
  }
  const bool identified = !keyID.empty();

  const SharingPolicy policy = sharingPolicy();
  const std::string expirationNote =
      identified ? "登录上传的链接有效期为 " + std::to_string(policy.RegisteredHours) + " 小时"
                 : "匿名上传的链接有效期为 " + std::to_string(policy.AnonymousHours) + " 小时";
  const std::string vipLabel = identified ? "Self-hosted" : "Anonymous";
  const int64_t limit = uploadLimit(keyID);

  // Tells a key holder whether a finished file exists that the prepare
  // might reuse, and so whether the source checksum is worth computing.
  bool requiresSourceChecksum = true;
  const std::string filename = r.queryValue("filename");
  if (apiKeyOK && identified && !filename.empty()) {
    auto size = parseDecimalInt(r.queryValue("size"));
    if (size && *size >= 1 && *size <= limit) {
      auto store = stores->Select("");
      if (!store) {
        errorJSON(w, 500, "Cannot inspect upload storage");
        return;
      }
      auto found = db->queryRow(
          "SELECT 1 FROM files WHERE api_key_id = ? AND name = ? AND size = ? AND status = 'done' AND "
          "storage_profile = ? AND checksum IS NOT NULL AND checksum <> '' LIMIT 1",
          keyID, std::string(trimSpace(filename)), *size, (*store)->ID());
      if (!found) {
        errorJSON(w, 500, "Cannot inspect duplicate candidates");
        return;
      }
      requiresSourceChecksum = found->has_value();
    }
  }

  const std::string origin = publicURL(r);
  const int64_t sessionSeconds = std::chrono::duration_cast<std::chrono::seconds>(sessionTTL()).count();
  const int64_t siteLimit = siteTotalLimit(keyID);
  const int64_t registeredSiteLimit = std::max(cfg.SiteMaxTotalSize, cfg.APIKeyMaxUploadSize);
  // Each readiness probe reads the settings as they are now.
  const bool accountsReady = notificationsReady() && !cfg.DisableRegistration;
  const bool completionReady = notificationsReady();
  const bool shareReady = notificationsReady();

  // Maps throughout: every level comes out in byte order of its keys. The
  // sharing policy is a record whose field order happens to be that order.
  json::Value doc = json::Value::object();
  doc["accounts"] = {
      {"login", "email-code"},
      {"maxActiveKeys", 20},
      {"sessionMaxAge", 2592000},
      {"supported", accountsReady},
  };
  doc["burnAfterRead"] = {{"input", "burnAfterRead"}, {"supported", true}};
  doc["chat"] = {
      {"centralRelaySupported", true},
      {"endpoint", "/api/chat/interpret"},
      {"modelEnabled", chatModelReady()},
      {"sharesMailInstanceKey", true},
      {"supported", true},
  };
  doc["checksum"] = {
      {"algorithms", json::Value::array({"sha256", "sha1"})},
      {"encoding", "base64"},
      {"header", "Upload-Checksum"},
      {"mismatchStatus", 422},
      {"responseHeader", "Upload-Checksum"},
      {"supported", true},
  };
  doc["client"] = {
      {"docsUrl", origin + "/api/upload/client-docs"},
      {"sha256", currentClientSHA256()},
      {"version", std::string(currentClientVersion)},
      {"wheelUrl", origin + "/downloads/lumbra-" + std::string(currentClientVersion) + "-py3-none-any.whl"},
  };
  doc["clientEncryption"] = {
      {"autoPromptMinClient", "2.15.0"},
      {"downloadHeader", "Lumbra-Client-Encryption"},
      {"formats", json::Value::array({"password-v1"})},
      {"prepareField", "clientEncryption"},
      {"supported", true},
  };
  doc["clientThumbnails"] = {
      {"auth", "Upload-Token or owning API key"},
      {"contentType", "image/jpeg"},
      {"endpoint", "/api/upload/thumbnail/{id}"},
      {"maxBytes", 65536},
      {"maxHeight", 120},
      {"maxWidth", 160},
      {"method", "PUT"},
      {"supported", true},
  };
  doc["completionNotification"] = {
      {"commands", json::Value::array({"upload", "download"})},
      {"endpoint", "/api/notifications/completed"},
      {"hourlyLimit", notificationLimit()},
      {"requiresApiKey", true},
      {"supported", completionReady},
  };
  doc["contentDeduplication"] = {
      {"algorithm", "sha256"},
      {"minDesktopVersion", "1.0.3"},
      {"prepareField", "sourceChecksum"},
      {"responseField", "reused"},
      {"scope", "owner-and-storage"},
      {"supported", true},
  };
  doc["directDownload"] = {
      {"maxConcurrency", 16},
      {"negotiationHeader", "Lumbra-Download-Mode"},
      {"parallelRanges", true},
      {"recommendedConcurrency", 4},
      {"signedUrlSeconds", 300},
      {"strictAccessUsesProxy", true},
      {"supported", true},
  };
  doc["directUpload"] = {
      {"confirmEndpoint", "/api/upload/direct/{id}/parts/{part}/complete"},
      {"grantEndpoint", "/api/upload/direct/{id}/parts/{part}"},
      {"liveUsesProxy", true},
      {"mode", "multipart"},
      {"partIntegrity", "Content-MD5"},
      {"requires", "Upload-Token or owning API key"},
      {"signedUrlSeconds", 300},
      {"supported", true},
      {"wholeFileIntegrity", "server-verified SHA-256"},
  };
  doc["downloadTraffic"] = {
      {"adminEndpoint", "/api/admin/traffic"},
      {"directBytes", "estimated-from-grants"},
      {"proxyBytes", "measured"},
      {"supported", true},
  };
  doc["errorProtocol"] = errorProtocolInfo();
  doc["liveUpload"] = {
      {"checksumRequired", true},
      {"deferredChecksum", true},
      {"deferredChecksumMinClient", "2.14.0"},
      {"multipartOnly", true},
      {"partialDownloadRequiresCLI", true},
      {"passwordProtected", true},
      {"prepareField", "live"},
      {"supported", true},
  };
  doc["mailRelay"] = {
      {"docsUrl", origin + "/api/mail/docs"},
      {"enabled", mailRelayReady()},
      {"endpoint", "/api/mail/send"},
      {"instanceRegistration",
       {
           {"endpoint", "/api/instances/register"},
           {"scope", "mail:send"},
           {"scopes", json::Value::array({"mail:send", "chat:interpret"})},
           {"supported", true},
       }},
      {"requiresApiKey", true},
      {"supported", true},
      {"templates", json::Value::array({"verification-code", "notification"})},
  };
  doc["maxDownloads"] = {
      {"appliesTo", "/d/{id}"},
      {"defaultForAnonymous", cfg.AnonymousDownloads},
      {"input", "maxDownloads"},
      {"supported", true},
  };
  doc["maxSize"] = limit;
  doc["maxSizeLabel"] = formatBytes(limit);
  doc["maxSizeMb"] = limit / MiB;
  doc["multipart"] = {
      {"maxPartSize", maxPartSize},
      {"maxPartSizeMb", maxPartSize / MiB},
      {"maxParts", maxUploadParts},
      {"minPartSize", minPartSize},
      {"minPartSizeMb", minPartSize / MiB},
      {"supported", true},
  };
  doc["multipartReadPipeline"] = {
      {"checksum", "sha256"},
      {"maxBufferedPartSize", 67108864},
      {"requiresSourceChecksum", requiresSourceChecksum},
      {"supported", true},
  };
  doc["multipartThreshold"] = singleUploadMaxSize;
  doc["multipartThresholdMb"] = singleUploadMaxSize / MiB;
  doc["multipartWholeFileChecksum"] = {
      {"algorithms", json::Value::array({"sha256"})},
      {"input", "checksum"},
      {"supported", true},
      {"verificationProgress", true},
  };
  doc["partSize"] = defaultPartSize;
  doc["partSizeMb"] = defaultPartSize / MiB;
  doc["passwordProtection"] = {
      {"appliesTo", json::Value::array({"/d/{id}", "/i/{id}", "/raw/{id}", "/api/download/live/{id}",
                                        "/api/download/live/{id}/parts/{part}"})},
      {"docsUrl", origin + "/api/upload/password-docs"},
      {"downloadHeader", "X-Download-Password"},
      {"input", "password"},
      {"maxBytes", 1024},
      {"supported", true},
  };
  doc["presignedExpires"] = sessionSeconds;
  doc["protocolVersion"] = "2";
  doc["queues"] = {
      {"docsUrl", origin + "/api/upload/queue-docs"},
      {"input", "queue"},
      {"modes", json::Value::array({"shared", "work"})},
      {"receiptHeader", "Queue-Receipt"},
      {"supported", true},
  };
  doc["quickUploadMaxSize"] = cfg.QuickUploadMaxSize;
  doc["quickUploadMaxSizeMb"] = cfg.QuickUploadMaxSize / MiB;
  doc["recommendedFlow"] = {{"large", "prepare-put-complete"}, {"small", "quick"}};
  doc["resumable"] = {
      {"cancel", true},
      {"cancelTokenHeader", "Upload-Token"},
      {"granularity", {{"multipart", "part"}, {"sequential", "byte"}, {"single", "file"}}},
      {"recovery", true},
      {"sessionTTLSeconds", sessionSeconds},
      // Every PUT, PATCH and completion of a session is refused without
      // one of these.
      {"writeAuth", "Upload-Token or owning API key"},
      {"writeTokenHeader", "Upload-Token"},
  };
  doc["sequential"] = {
      {"contentType", "application/partial-upload"},
      {"deferLength", true},
      {"maxAppendSize", appendLimit()},
      {"standardCompatibility", false},
      {"supported", true},
  };
  doc["server"] = origin;
  doc["shareNotifications"] = {{"endpoint", "/api/share/subscription"}, {"supported", shareReady}};
  doc["sharingPolicy"] = {{"anonymousHours", policy.AnonymousHours}, {"registeredHours", policy.RegisteredHours}};
  doc["siteUpload"] = {
      {"entryDefault", "index.html"},
      {"incrementalTransfer", true},
      {"manifestChecksum", "sha256"},
      {"maxFiles", cfg.SiteMaxFiles},
      {"maxTotalSize", siteLimit},
      {"maxTotalSizeMb", siteLimit / MiB},
      {"registeredMaxTotalSize", registeredSiteLimit},
      {"supported", true},
  };
  doc["storage"] = {
      {"default", stores->DefaultID()},
      {"input", "storage"},
      {"profiles", stores->PublicInfo()},
  };
  doc["success"] = true;
  doc["uploadIdempotency"] = {
      {"endpoint", "/api/upload/prepare"},
      {"header", "Idempotency-Key"},
      {"maxKeyLength", static_cast<int64_t>(maxIdempotencyKeyLength)},
      {"minKeyLength", static_cast<int64_t>(minIdempotencyKeyLength)},
      {"sourceChecksumField", "sourceChecksum"},
      {"supported", true},
      {"tombstoneMinDays", 7},
  };
  doc["uploadModes"] = json::Value::array({"quick", "single", "multipart", "sequential"});
  doc["uploadPolicy"] = {
      {"expirationNote", expirationNote},
      {"isAnonymous", !identified},
      {"maxFileSize", limit},
      {"maxFileSizeLabel", formatBytes(limit)},
      {"vipLabel", vipLabel},
      {"vipLevel", 0},
  };
  doc["vipLabel"] = vipLabel;
  doc["vipLevel"] = 0;
  jsonResponse(w, 200, doc);
}

}  // namespace lumbra
