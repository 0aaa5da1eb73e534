// The storage settings of the administration API: the profiles shown
// without their secrets, and a whole new set of profiles checked, written
// to the storage profile file and swapped into the running server.
#include <re2/re2.h>

#include <mutex>
#include <set>
#include <unordered_map>

#include "server/admin/admin.h"
#include "server/base/config.h"
#include "server/base/fsutil.h"
#include "server/base/helpers.h"
#include "server/base/jsonapi.h"

namespace lumbra {

namespace {

const std::string_view invalidStorageSettings =
    "Invalid storage configuration: a profile's store cannot be set up; the server log names why";

// The running profiles, or the implicit single local profile of a server
// started without a storage profile file.
StorageConfig currentStorage(StorageConfig settings, const std::string& dataDir) {
  if (!settings.Profiles.empty()) return settings;
  StorageProfileConfig local;
  local.ID = "local";
  local.Type = "local";
  local.Provider = "local";
  local.Root = dataDir;
  return StorageConfig{"local", {local}};
}

std::string lowerTrimmed(std::string_view s) { return unicodeLower(trimSpace(s)); }

}  // namespace

std::string storageProvider(const StorageProfileConfig& p) {
  if (!p.Provider.empty()) return p.Provider;
  if (p.Type == "local") return "local";
  if (p.Endpoint.find("r2.cloudflarestorage.com") != std::string::npos) return "r2";
  if (p.Endpoint.find("aliyuncs.com") != std::string::npos) return "oss";
  if (p.Endpoint.find("qiniucs.com") != std::string::npos) return "qiniu";
  return "aws";
}

json::Ordered storageConfigResponse(const std::string& defaultID, const std::vector<StorageProfileConfig>& profiles) {
  json::Ordered list = json::Ordered::array();
  for (const StorageProfileConfig& p : profiles) {
    list.push_back(json::Ordered{
        {"id", p.ID},
        {"type", p.Type},
        {"provider", storageProvider(p)},
        {"root", p.Root},
        {"endpoint", p.Endpoint},
        {"region", p.Region},
        {"bucket", p.Bucket},
        {"prefix", p.Prefix},
        {"pathStyle", p.PathStyle},
        {"accessKeyEnv", p.AccessKeyEnv},
        {"secretKeyEnv", p.SecretKeyEnv},
        {"sessionTokenEnv", p.SessionTokenEnv},
        {"hasAccessKey", !p.AccessKeyID.empty()},
        {"hasSecretKey", !p.SecretAccessKey.empty()},
        {"hasSessionToken", !p.SessionToken.empty()},
    });
  }
  return json::Ordered{{"default", defaultID}, {"profiles", std::move(list)}};
}

Result<void> writeStorageConfig(const std::string& path, const std::string& defaultID,
                                const std::vector<StorageProfileConfig>& profiles) {
  // The secrets are written in plain text: the file is private for that.
  std::string bytes = json::escapeHTMLSafe(json::dumpIndented(encodeStorageConfig({defaultID, profiles}))) + "\n";
  return privateWrite(path, bytes,
                      privateWriteOptions{.dirMode = 0700, .tempPrefix = ".storage-", .tempSuffix = ".json",
                                          .replace = true});
}

void AdminConsole::adminStorage(http::ResponseWriter& w, http::Request&) {
  const StorageConfig current = currentStorage(stores_.Settings(), cfg_.DataDir);
  jsonResponse(w, 200, storageConfigResponse(current.Default, current.Profiles));
}

void AdminConsole::adminUpdateStorage(http::ResponseWriter& w, http::Request& r) {
  StorageConfig next;
  if (!decodeJSON(w, r, next)) return;
  if (next.Profiles.empty() || next.Profiles.size() > 20) {
    errorJSON(w, 400, "storage profiles must contain between 1 and 20 entries");
    return;
  }

  // Two updates never interleave; a reader sees the settings before or
  // after the swap, never half of one.
  std::lock_guard update(stores_.UpdateLock());
  const StorageConfig current = currentStorage(stores_.Settings(), cfg_.DataDir);
  std::unordered_map<std::string, const StorageProfileConfig*> known;
  for (const StorageProfileConfig& p : current.Profiles) known.emplace(p.ID, &p);

  static const RE2 idPattern("^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$");
  std::set<std::string> ids;
  for (StorageProfileConfig& p : next.Profiles) {
    p.ID = std::string(trimSpace(p.ID));
    p.Type = lowerTrimmed(p.Type);
    p.Provider = lowerTrimmed(p.Provider);
    p.Endpoint = std::string(trimSpace(p.Endpoint));
    while (!p.Endpoint.empty() && p.Endpoint.back() == '/') p.Endpoint.pop_back();
    if (!RE2::FullMatch(p.ID, idPattern) || !ids.insert(p.ID).second) {
      errorJSON(w, 400, "storage profile IDs must be unique and contain only letters, digits, dot, underscore, or hyphen");
      return;
    }
    // A blank secret keeps the stored one of the same id.
    if (auto it = known.find(p.ID); it != known.end()) {
      if (p.AccessKeyID.empty()) p.AccessKeyID = it->second->AccessKeyID;
      if (p.SecretAccessKey.empty()) p.SecretAccessKey = it->second->SecretAccessKey;
      if (p.SessionToken.empty()) p.SessionToken = it->second->SessionToken;
    }
    if (p.Type == "s3") {
      if (p.Region.empty() || p.Bucket.empty()) {
        errorJSON(w, 400, "storage profile " + lumbra::quoted(p.ID) + " requires region and bucket");
        return;
      }
    } else if (p.Type == "local") {
      if (p.Root.empty()) p.Root = cfg_.DataDir;
    } else {
      errorJSON(w, 400, "storage profile " + lumbra::quoted(p.ID) + " has unsupported type " + lumbra::quoted(p.Type));
      return;
    }
  }
  if (!ids.contains(next.Default)) {
    errorJSON(w, 400, "default storage profile does not exist");
    return;
  }

  std::vector<std::string> used;
  auto scan = db_.queryEach("SELECT DISTINCT storage_profile FROM files", [&](const sql::RowReader& row) {
    if (row.type(0) == sql::Type::Text) used.push_back(row.text(0));
  });
  if (!scan) {
    errorJSON(w, 500, "Failed to inspect stored files", scan.error());
    return;
  }
  for (const std::string& id : used) {
    if (!ids.contains(id)) {
      errorJSON(w, 409, "storage profile " + lumbra::quoted(id) + " is still used by existing files");
      return;
    }
  }

  // The new stores are built before the manager's lock is taken: only the
  // swap below holds it.
  const std::string savedTo = stores_.SettingsPath();
  const std::string path = savedTo.empty() ? joinPath(cfg_.DataDir, storageConfigFileName) : savedTo;
  Config trial = cfg_;
  trial.Storage = next;
  trial.StorageConfigPath = path;
  auto built = newStorageManager(trial);
  if (!built) {
    // The store's own error may be the system's, naming a path of the
    // server: it goes to the log, the answer is fixed.
    log_.warn("storage configuration refused", {{"error", built.error().message()}});
    errorJSON(w, 400, invalidStorageSettings);
    return;
  }

  if (auto saved = writeStorageConfig(path, next.Default, next.Profiles); !saved) {
    log_.error("save storage configuration", {{"error", saved.error().message()}});
    errorJSON(w, 500, "Failed to save storage configuration", saved.error());
    return;
  }

  stores_.Replace(**built);
  jsonResponse(w, 200, json::Ordered{{"success", true}, {"storage", storageConfigResponse(next.Default, next.Profiles)}});
}

}  // namespace lumbra
