// The administration area: the console page with its sign-in and first-run
// pages, the JSON administration API and the storage settings.
//
// Everything here is a pure function of its arguments; the handlers are
// members of App (server/app.h). The compressed console copy is made once
// per process and shared read-only afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/core/result.h"
#include "lib/json/json.h"
#include "server/storage/storage.h"

namespace lumbra {

// Whether an Accept-Encoding value admits gzip: the first entry naming
// gzip (any case) decides, by its quality (1 when absent; a quality that
// is not a number refuses). "*" and "x-gzip" do not count.
bool acceptsAdminGzip(std::string_view acceptEncoding);

// The gzip encoding of the console page, made at the fastest level on the
// first call and kept for the life of the process.
const std::string& compressedAdminConsole();

// The page with the light style sheet after its first "</style>".
std::string withAdminLightStyle(std::string_view page);

// The provider a storage view shows: the stored one, else "local" for a
// local profile, else one named by the endpoint's domain, else "aws".
std::string storageProvider(const StorageProfileConfig& p);

// {"default", "profiles"} with one view per profile, in the given order;
// the secrets are only told as present or not.
json::Ordered storageConfigResponse(const std::string& defaultID, const std::vector<StorageProfileConfig>& profiles);

// Writes the storage profile file as a private file: JSON indented by two
// spaces, <, > and & escaped, a final newline; synced, then moved over the
// target. The first error of any step is returned.
Result<void> writeStorageConfig(const std::string& path, const std::string& defaultID,
                                const std::vector<StorageProfileConfig>& profiles);

}  // namespace lumbra
