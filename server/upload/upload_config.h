// The upload capability document (GET /api/upload/config): one JSON object
// from which clients learn, before they upload, their size limit, the
// upload modes and part plans, checksum rules, the optional features with
// the fields and headers that switch them on, the error protocol, the
// storage profiles and the command-line client package this server carries.
// Every key, value and type of it is a contract clients read.
//
// The document is built per request from the configuration, the caller
// (API key, queue credential or anonymous), the link lifetime policy and
// the readiness of mail and chat at that moment; it changes nothing but
// the API key's last use. Any number of requests build it at once.
//
// The handler resolves the caller, checks the request (checkConfigRequest),
// reads what the document reports (uploadConfigFacts) and writes the
// document (uploadConfigDocument); the two functions declared here work on
// their arguments alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json/json.h"
#include "server/base/jsonapi.h"
#include "server/sharing/sharing.h"

namespace lumbra {

// A request for the document as the handler has read it.
struct configRequest {
  std::string apiKeyID;  // the X-API-Key's API key; "" for an anonymous caller
  bool apiKey = false;   // false: the X-API-Key is no API key (though perhaps a queue credential)
  // For an X-API-Key that is no API key: the active API key that owns the
  // active queue of the active credential it is, "" when it is none.
  std::string queueOwner;
  std::string filename;  // the query's filename and size, as sent
  std::string size;
  int64_t anonymousLimit = 0;  // the byte limits of the two kinds of sender
  int64_t keyHolderLimit = 0;
};

// A key holder's question whether a finished file of theirs, of this name
// (trimmed) and size, might be reused by a prepare.
struct duplicateProbe {
  std::string name;
  int64_t size = 0;

  bool operator==(const duplicateProbe&) const = default;
};

// A checked request: the sender the document is for and their limit.
struct checkedConfigRequest {
  std::string keyID;  // the API key, or the queue owner's; "" = anonymous
  int64_t limit = 0;
  // Asked only by an API key holder (not a queue credential) that names a
  // file of 1 byte up to the limit.
  std::optional<duplicateProbe> probe;

  bool operator==(const checkedConfigRequest&) const = default;
};

// Refuses an X-API-Key that is neither an API key nor a queue credential
// (401 "Invalid API key"); the size is a decimal integer or no question.
Checked<checkedConfigRequest> checkConfigRequest(const configRequest& req);

// Everything the document reports that is not fixed, read at the moment
// of the request.
struct uploadConfigFacts {
  bool identified = false;  // the sender holds a key
  int64_t limit = 0;
  SharingPolicy policy;
  bool requiresSourceChecksum = true;
  std::string origin;  // the public base URL
  int64_t sessionSeconds = 0;
  int64_t siteLimit = 0;            // the sender's
  int64_t registeredSiteLimit = 0;  // a key holder's
  int64_t anonymousDownloads = 0;
  int64_t quickUploadMaxSize = 0;
  int64_t siteMaxFiles = 0;
  int64_t appendLimit = 0;
  int64_t notificationLimit = 0;
  bool accountsReady = false;
  bool completionReady = false;
  bool shareReady = false;
  bool chatModelReady = false;
  bool mailRelayReady = false;
  std::string clientSHA256;
  std::string defaultStorage;
  json::Value storageProfiles;  // StorageManager::PublicInfo
};

// The capability document of those facts.
json::Value uploadConfigDocument(const uploadConfigFacts& facts);

// The command-line client package this server carries and advertises.
inline constexpr std::string_view currentClientVersion = "2.17.0";
// Where the server carries that package's archive among its assets.
inline constexpr std::string_view currentClientArchive = "downloads/lumbra-2.17.0-py3-none-any.whl";

// Lower-case hex SHA-256 of the carried archive, computed once on first
// use; empty while the server carries no such archive.
const std::string& currentClientSHA256();

}  // namespace lumbra
