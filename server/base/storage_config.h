// The storage profile records: the reader of the storage profile file
// (storage.json in the data directory, or the file named by
// LUMBRA_STORAGE_CONFIG) accepts any valid JSON object: keys are matched
// without regard to case, unknown keys are ignored, missing keys stay
// empty, and nothing is validated there (newStorageManager in
// server/storage/ checks profiles when it builds its stores). The writer
// leaves out every empty profile key but "id" and "type".
#pragma once

#include <string>
#include <vector>

#include "lib/json/json.h"

namespace lumbra {

struct StorageProfileConfig {
  std::string ID;
  std::string Type;      // "local" or "s3", any letter case
  std::string Provider;  // a label for the console; the server never reads it
  std::string Root;      // local: root directory; empty means the data directory
  std::string Endpoint;  // s3: base URL of the service
  std::string Region;
  std::string Bucket;
  std::string Prefix;
  bool PathStyle = false;
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
  std::string AccessKeyEnv;  // names of variables that replace the three above
  std::string SecretKeyEnv;
  std::string SessionTokenEnv;

  bool operator==(const StorageProfileConfig&) const = default;
};

struct StorageConfig {
  std::string Default;  // empty: the first profile
  std::vector<StorageProfileConfig> Profiles;

  bool operator==(const StorageConfig&) const = default;
};

inline void describe(json::Fields& f, StorageProfileConfig& p) {
  f("id", p.ID);
  f("type", p.Type);
  f("provider", p.Provider);
  f("root", p.Root);
  f("endpoint", p.Endpoint);
  f("region", p.Region);
  f("bucket", p.Bucket);
  f("prefix", p.Prefix);
  f("pathStyle", p.PathStyle);
  f("accessKeyId", p.AccessKeyID);
  f("secretAccessKey", p.SecretAccessKey);
  f("sessionToken", p.SessionToken);
  f("accessKeyEnv", p.AccessKeyEnv);
  f("secretKeyEnv", p.SecretKeyEnv);
  f("sessionTokenEnv", p.SessionTokenEnv);
}

inline void describe(json::Fields& f, StorageConfig& c) {
  f("default", c.Default);
  f("profiles", c.Profiles);
}

// The JSON form of a storage configuration, in field order.
inline json::Ordered encodeStorageConfig(const StorageConfig& c) {
  json::Ordered profiles = json::Ordered::array();
  for (const StorageProfileConfig& p : c.Profiles) {
    json::Ordered o = json::Ordered::object();
    o["id"] = p.ID;
    o["type"] = p.Type;
    auto text = [&o](const char* key, const std::string& v) {
      if (!v.empty()) o[key] = v;
    };
    text("provider", p.Provider);
    text("root", p.Root);
    text("endpoint", p.Endpoint);
    text("region", p.Region);
    text("bucket", p.Bucket);
    text("prefix", p.Prefix);
    if (p.PathStyle) o["pathStyle"] = true;
    text("accessKeyId", p.AccessKeyID);
    text("secretAccessKey", p.SecretAccessKey);
    text("sessionToken", p.SessionToken);
    text("accessKeyEnv", p.AccessKeyEnv);
    text("secretKeyEnv", p.SecretKeyEnv);
    text("sessionTokenEnv", p.SessionTokenEnv);
    profiles.push_back(std::move(o));
  }
  json::Ordered out = json::Ordered::object();
  out["default"] = c.Default;
  out["profiles"] = std::move(profiles);
  return out;
}

}  // namespace lumbra
