/*
 * Answers a client's question about what this server accepts by turning the caller and the
 * settings into one JSON object. The handler, Uploads::uploadConfig, runs in stages that each may
 * answer a failure and return: the key, then the queue credential if the key is no API key, then
 * checkConfigRequest, the sharing policy and the duplicate lookup. What those stages yield is
 * gathered in one uploadConfigFacts, which uploadConfigDocument renders without reading anything
 * else that changes. The success response is written last, so a failed stage never follows a
 * partly sent document.
 */
#include "server/upload/upload_config.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <chrono>

#include "server/base/assets.h"
#include "server/base/config.h"
#include "server/base/fsutil.h"
#include "server/base/helpers.h"
#include "server/base/jsonapi.h"
#include "server/base/public_url.h"
#include "server/centre/instance_init.h"
#include "server/mail/notifications.h"
#include "server/sharing/sharing.h"
#include "server/storage/storage.h"
#include "server/upload/idempotency.h"
#include "server/upload/upload_domain.h"
#include "server/upload/uploads.h"

namespace lumbra {

// The function-local static is initialised once even when several requests arrive together, since
// C++ makes the others wait for the first. The result is kept until the process ends, including
// the empty string of a missing archive, and the returned reference stays valid as long.
const std::string& currentClientSHA256() {
  static const std::string digest = [] {
    auto bytes = assets::find(currentClientArchive);
    return bytes ? hashString(*bytes) : std::string();
  }();
  return digest;
}

// ---- the site limit ----

int64_t Uploads::siteTotalLimit(const std::string& keyID) const {
  // An anonymous sender gets the site limit alone; the key holder's file limit must not leak into
  // this branch.
  if (keyID.empty()) return cfg_.SiteMaxTotalSize;
  // Taking the larger value means a key can raise the site limit but not lower it: with a site
  // limit of 500 and a key limit of 200 the result is 500, with a key limit of 2000 it is 2000.
  return std::max(cfg_.SiteMaxTotalSize, cfg_.APIKeyMaxUploadSize);
}

// ---- the document ----

namespace {

// Divisor for the document's "Mb" fields. The division is on integers and rounds down, so 1572864
// bytes is reported as 1 and anything under 1048576 as 0; clients that need the exact bound have
// the byte field beside it.
constexpr int64_t MiB = 1048576;

}  // namespace

// Settles who the document is for before any limit is chosen. An apiKey of true with an empty
// apiKeyID is a caller who sent no key, which is valid and anonymous; false means a key was sent
// that is not an active API key, so it must resolve to a queue owner or be refused.
Checked<checkedConfigRequest> checkConfigRequest(const configRequest& req) {
  checkedConfigRequest out;
  if (req.apiKey) {
    out.keyID = req.apiKeyID;
  } else {
    // Not an API key: perhaps a queue credential, which counts as the
    // API key that owns its queue.
    if (req.queueOwner.empty()) return refuse(401, "Invalid API key");
    // The credential takes on its owner's identity here and so gets the key holder's limit below,
    // but req.apiKey stays false, which keeps it out of the duplicate probe.
    out.keyID = req.queueOwner;
  }
  // An empty keyID at this point can only be the anonymous caller, because a credential without an
  // owner was refused above.
  out.limit = out.keyID.empty() ? req.anonymousLimit : req.keyHolderLimit;
  // Tells a key holder whether a finished file exists that the prepare
  // might reuse, and so whether the source checksum is worth computing.
  if (req.apiKey && !out.keyID.empty() && !req.filename.empty()) {
    // A size that does not parse or lies out of range is not an error; it only leaves the probe
    // unset. With a limit of 100, sizes 1 and 100 are asked about, while 0 and 101 are not.
    auto size = parseDecimalInt(req.size);
    if (size && *size >= 1 && *size <= out.limit) {
      out.probe = duplicateProbe{std::string(trimSpace(req.filename)), *size};
    }
  }
  return out;
}

// Mixes three kinds of value: literals that describe fixed behaviour, constants shared with the
// upload code such as maxPartSize, and the facts. A literal does not follow a change made
// elsewhere, so a change of behaviour has to be repeated here by hand.
json::Value uploadConfigDocument(const uploadConfigFacts& facts) {
  const bool identified = facts.identified;
  const int64_t limit = facts.limit;
  const std::string& origin = facts.origin;
  const int64_t sessionSeconds = facts.sessionSeconds;
  // Only the sentence for this caller's kind is built, with the hours from the policy; both
  // lifetimes appear as numbers under sharingPolicy.
  const std::string expirationNote =
      identified ? "登录上传的链接有效期为 " + std::to_string(facts.policy.RegisteredHours) + " 小时"
                 : "匿名上传的链接有效期为 " + std::to_string(facts.policy.AnonymousHours) + " 小时";
  const std::string vipLabel = identified ? "Self-hosted" : "Anonymous";

  // Maps throughout: every level comes out in byte order of its keys. The
  // sharing policy is a record whose field order happens to be that order.
  json::Value doc = json::Value::object();
  // Here "supported" is false when registration is disabled, even if mail works. In these
  // initialisers a braced pair of strings is a key and its value, which is why lists of strings
  // are spelled out with json::Value::array.
  doc["accounts"] = {
      {"login", "email-code"},
      {"maxActiveKeys", 20},
      {"sessionMaxAge", 2592000},
      {"supported", facts.accountsReady},
  };
  doc["burnAfterRead"] = {{"input", "burnAfterRead"}, {"supported", true}};
  // "supported" is fixed while "modelEnabled" carries the readiness of the moment. mailRelay
  // splits the two in the same way with "enabled", whereas accounts, completionNotification and
  // shareNotifications put readiness into "supported" itself.
  doc["chat"] = {
      {"centralRelaySupported", true},
      {"endpoint", "/api/chat/interpret"},
      {"modelEnabled", facts.chatModelReady},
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
  // The version and the wheel URL come from currentClientVersion, but the digest is taken over
  // currentClientArchive, a separate constant. Both must change together, or clients would be
  // given a checksum of another package than the one the URL names. The digest is empty when the
  // archive is not carried.
  doc["client"] = {
      {"docsUrl", origin + "/api/upload/client-docs"},
      {"sha256", facts.clientSHA256},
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
      {"hourlyLimit", facts.notificationLimit},
      {"requiresApiKey", true},
      {"supported", facts.completionReady},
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
      {"enabled", facts.mailRelayReady},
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
      {"defaultForAnonymous", facts.anonymousDownloads},
      {"input", "maxDownloads"},
      {"supported", true},
  };
  // The same limit is given as bytes, label and whole MiB, and again under uploadPolicy; all
  // derive from one variable so that they cannot disagree.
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
  // requiresSourceChecksum is false only when the duplicate probe ran and found no candidate; a
  // caller for whom it was not asked sees true.
  doc["multipartReadPipeline"] = {
      {"checksum", "sha256"},
      {"maxBufferedPartSize", 67108864},
      {"requiresSourceChecksum", facts.requiresSourceChecksum},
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
  // Carries the same number as resumable.sessionTTLSeconds, so the two fields must keep drawing on
  // one fact.
  doc["presignedExpires"] = sessionSeconds;
  doc["protocolVersion"] = "2";
  doc["queues"] = {
      {"docsUrl", origin + "/api/upload/queue-docs"},
      {"input", "queue"},
      {"modes", json::Value::array({std::string(queueMode::shared), std::string(queueMode::work)})},
      {"receiptHeader", "Queue-Receipt"},
      {"supported", true},
  };
  doc["quickUploadMaxSize"] = facts.quickUploadMaxSize;
  doc["quickUploadMaxSizeMb"] = facts.quickUploadMaxSize / MiB;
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
  // The content type repeats partialUploadContentType of sequential.h, against which appends are
  // compared byte for byte. If the two drifted apart, a client that follows this document would
  // have its appends refused with 415.
  doc["sequential"] = {
      {"contentType", "application/partial-upload"},
      {"deferLength", true},
      {"maxAppendSize", facts.appendLimit},
      {"standardCompatibility", false},
      {"supported", true},
  };
  doc["server"] = origin;
  doc["shareNotifications"] = {{"endpoint", "/api/share/subscription"}, {"supported", facts.shareReady}};
  doc["sharingPolicy"] = {{"anonymousHours", facts.policy.AnonymousHours},
                          {"registeredHours", facts.policy.RegisteredHours}};
  // maxTotalSize is this sender's limit and registeredMaxTotalSize a key holder's, so an anonymous
  // caller can see what a key would allow; for an identified caller the two are equal.
  doc["siteUpload"] = {
      {"entryDefault", "index.html"},
      {"incrementalTransfer", true},
      {"manifestChecksum", "sha256"},
      {"maxFiles", facts.siteMaxFiles},
      {"maxTotalSize", facts.siteLimit},
      {"maxTotalSizeMb", facts.siteLimit / MiB},
      {"registeredMaxTotalSize", facts.registeredSiteLimit},
      {"supported", true},
  };
  doc["storage"] = {
      {"default", facts.defaultStorage},
      {"input", "storage"},
      {"profiles", facts.storageProfiles},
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
  return doc;
}

void Uploads::uploadConfig(http::ResponseWriter& w, http::Request& r) {
  auto use = needs_.useKey(r);
  if (!use) {
    writeRefusal(w, use.error());
    return;
  }
  auto [apiKeyID, apiKeyOK] = *use;
  // A configured key limit below 1 counts as not set and falls back to the general limit, so 0
  // gives key holders MaxUploadSize rather than no room. queueOwner is left empty here and filled
  // below only for a queue credential.
  configRequest req{.apiKeyID = apiKeyID,
                    .apiKey = apiKeyOK,
                    .filename = r.queryValue("filename"),
                    .size = r.queryValue("size"),
                    .anonymousLimit = uploadLimit(""),
                    .keyHolderLimit = cfg_.APIKeyMaxUploadSize >= 1 ? cfg_.APIKeyMaxUploadSize : cfg_.MaxUploadSize};
  if (!apiKeyOK) {
    // The API key that owns the queue of the credential it may be instead.
    const std::string credential(trimSpace(r.header.get("X-API-Key")));
    // The outer result tells a failed read from an answer, and the optional inside tells whether
    // the credential exists. A failed read must be a 503, since treating it as unknown would
    // reject a valid credential with 401; an unknown one leaves queueOwner empty and is refused by
    // checkConfigRequest.
    auto access = needs_.queueCredential(credential);
    if (!access) {
      errorJSON(w, 503, "Cannot check the queue credential", access.error());
      return;
    }
    if (*access) req.queueOwner = (*access)->Q.Owner;
  }
  auto checked = checkConfigRequest(req);
  if (!checked) {
    writeRefusal(w, checked.error());
    return;
  }

  auto policy = needs_.sharingPolicy();
  if (!policy) {
    errorJSON(w, 503, "Cannot read the sharing policy", policy.error());
    return;
  }
  // requiresSourceChecksum starts out true by its default, and only a probe that completes below
  // may change it, so the absence of a probe never tells a client to skip its checksum.
  uploadConfigFacts facts{.identified = !checked->keyID.empty(), .limit = checked->limit, .policy = *policy};
  if (checked->probe) {
    // The store is needed for its ID alone: a finished file counts as a candidate only if it lies
    // in the store selected here.
    auto store = stores_.Select("");
    if (!store) {
      errorJSON(w, 500, "Cannot inspect upload storage", store.error());
      return;
    }
    // Asks merely whether a row exists, hence SELECT 1 and LIMIT 1. Rows without a recorded
    // checksum are left out because there would be nothing to compare a source checksum with.
    auto found = db_.queryRow(
        "SELECT 1 FROM files WHERE api_key_id = ? AND name = ? AND size = ? AND status = 'done' AND "
        "storage_profile = ? AND checksum IS NOT NULL AND checksum <> '' LIMIT 1",
        checked->keyID, checked->probe->name, checked->probe->size, (*store)->ID());
    if (!found) {
      errorJSON(w, 503, "Cannot inspect duplicate candidates", found.error());
      return;
    }
    // No row is a successful read with an empty optional, which makes this false and spares the
    // client hashing a file that has no possible match.
    facts.requiresSourceChecksum = found->has_value();
  }
  facts.origin = publicURL(cfg_, r);
  // The cast drops any fraction of a second, so the advertised lifetime is not longer than the
  // configured one.
  facts.sessionSeconds = std::chrono::duration_cast<std::chrono::seconds>(sessionTTL()).count();
  facts.siteLimit = siteTotalLimit(checked->keyID);
  // The same rule siteTotalLimit applies to a non-empty key; the two have to be changed together
  // for the document to stay consistent.
  facts.registeredSiteLimit = std::max(cfg_.SiteMaxTotalSize, cfg_.APIKeyMaxUploadSize);
  facts.anonymousDownloads = cfg_.AnonymousDownloads;
  facts.quickUploadMaxSize = cfg_.QuickUploadMaxSize;
  facts.siteMaxFiles = cfg_.SiteMaxFiles;
  facts.appendLimit = appendLimit();
  // Each readiness probe reads the settings as they are now.
  facts.accountsReady = needs_.notificationsReady() && !cfg_.DisableRegistration;
  facts.completionReady = needs_.notificationsReady();
  facts.shareReady = needs_.notificationsReady();
  facts.chatModelReady = needs_.chatModelReady();
  // The first request to get this far pays for hashing the archive; later ones copy the stored
  // digest.
  facts.clientSHA256 = currentClientSHA256();
  facts.notificationLimit = notificationHourlyLimit(cfg_);
  facts.mailRelayReady = needs_.mailRelayReady();
  facts.defaultStorage = stores_.DefaultID();
  facts.storageProfiles = stores_.PublicInfo();
  jsonResponse(w, 200, uploadConfigDocument(facts));
}

}  // namespace lumbra
