/*
 * Moves blob bytes through files and memory, and builds and serves the table of stores. A
 * BlobReader is the common source: copyHashed pulls from one into a file while hashing, and the
 * two readers implemented here supply bytes from a span of a file or from a string.
 * newStorageManager turns the configuration into a filled StorageManager, or fails with nothing
 * handed out. After that, the manager's methods read its fields under the shared lock, and Replace
 * swaps all of them under the exclusive one.
 */
#include "server/storage/storage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "lib/core/os.h"
#include "server/base/config.h"
#include "server/base/helpers.h"
#include "server/storage/local_store.h"

namespace lumbra {

hashedCopy copyHashed(BlobReader& source, int fd, const std::string& path, int64_t cap, crypto::StreamHash& hash,
                      WriteBehind* writeBack, const std::function<Result<void>(int64_t copied)>& afterChunk) {
  // Large enough for few system calls per gigabyte, small enough to keep a
  // connection's memory bounded.
  constexpr size_t chunk = size_t{1} << 20;
  auto buf = std::make_unique_for_overwrite<char[]>(chunk);
  hashedCopy out;
  // Stopping at cap does not show whether the source has more; a cap of zero or less reads
  // nothing.
  while (out.copied < cap) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(chunk), cap - out.copied));
    auto n = source.read(std::span<char>(buf.get(), want));
    if (!n) {
      out.readFailed = n.error();
      break;
    }
    if (*n == 0) break;
    // The count must be checked before it serves as a length, or the hash and the write could run
    // past the buffer.
    if (*n > want) {
      out.readFailed = Error("blob reader returned more bytes than asked for");
      break;
    }
    hash.update(buf.get(), *n);
    if (auto w = writeAll(fd, std::string_view(buf.get(), *n), path); !w) {
      out.writeFailed = w.error();
      break;
    }
    if (writeBack) writeBack->wrote(*n);
    // Counted before afterChunk runs, so a chunk that the check rejects is already in the file and
    // in the total.
    out.copied += static_cast<int64_t>(*n);
    if (afterChunk) {
      if (auto checked = afterChunk(out.copied); !checked) {
        out.writeFailed = checked.error();
        break;
      }
    }
  }
  return out;
}

std::string trimETag(std::string_view etag) {
  while (!etag.empty() && etag.front() == '"') etag.remove_prefix(1);
  while (!etag.empty() && etag.back() == '"') etag.remove_suffix(1);
  return std::string(etag);
}

FileSpanReader::~FileSpanReader() {
  if (owning_ && fd_ >= 0) os::close(fd_);
}

// Limits each read to what is left of the span. For start 100 and length 50, a 32-byte buffer gets
// up to 32 bytes, then the remaining 18, then 0.
Result<size_t> FileSpanReader::read(std::span<char> buf) {
  if (fd_ < 0) return fail("read " + path_ + ": file already closed");
  const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), end_ - pos_));
  if (want == 0) return size_t{0};
  for (;;) {
    const int64_t n = os::pread(fd_, buf.data(), want, static_cast<uint64_t>(pos_));
    if (n < 0) {
      // An interrupted call moved nothing and pos_ is unchanged, so the same read is repeated.
      if (errno == EINTR) continue;
      return fail(osError("read", path_, errno));
    }
    // As want is above zero here, 0 means that the file ends before the span does.
    if (n == 0) return fail("read " + path_ + ": unexpected end of file");
    pos_ += n;
    return static_cast<size_t>(n);
  }
}

Result<void> FileSpanReader::close() {
  if (!owning_ || fd_ < 0) return ok();
  const int rc = os::close(fd_);
  // Cleared even when the close failed, so the destructor cannot close a number that may by then
  // belong to another file.
  fd_ = -1;
  if (rc != 0) return fail(osError("close", path_, errno));
  return ok();
}

Result<size_t> StringReader::read(std::span<char> buf) {
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<std::shared_ptr<StorageManager>> newStorageManager(Config cfg) {
  std::vector<StorageProfileConfig> profiles = cfg.Storage.Profiles;
  std::string defaultID = cfg.Storage.Default;
  // Only the local copies change here: cfg.Storage keeps its empty profile list, which Settings
  // later reports.
  if (profiles.empty()) {
    StorageProfileConfig local;
    local.ID = "local";
    local.Type = "local";
    local.Root = cfg.DataDir;
    profiles.push_back(std::move(local));
    defaultID = "local";
  }
  if (defaultID.empty()) defaultID = profiles.front().ID;

  auto m = std::make_shared<StorageManager>();
  for (const StorageProfileConfig& p : profiles) {
    // The constructor runs before the id checks, so a bad type or a store's
    // own configuration fault is what gets reported first.
    std::string type = unicodeLower(p.Type);
    std::shared_ptr<BlobStore> store;
    if (type == "s3") {
      auto s = newS3BlobStore(http::BackgroundContext::instance(), p, cfg.S3StallTimeout);
      if (!s) return fail(s.error());
      store = std::move(*s);
    } else if (type == "local") {
      auto s = newLocalBlobStore(p.ID, p.Root.empty() ? cfg.DataDir : p.Root);
      if (!s) return fail(s.error());
      store = std::move(*s);
    } else {
      return fail("storage profile " + lumbra::quoted(p.ID) + " has unsupported type " + lumbra::quoted(p.Type));
    }
    if (p.ID.empty()) return fail("storage profile id is required");
    if (m->stores.contains(p.ID)) return fail("duplicate storage profile " + lumbra::quoted(p.ID));
    m->stores.emplace(p.ID, std::move(store));
  }
  // Checked once all stores exist, since the default may name any profile in the list.
  if (!m->stores.contains(defaultID)) return fail("default storage profile " + lumbra::quoted(defaultID) + " does not exist");
  m->defaultID = std::move(defaultID);
  m->settings = std::move(cfg.Storage);
  m->settingsPath = std::move(cfg.StorageConfigPath);
  return m;
}

Result<std::shared_ptr<BlobStore>> StorageManager::Select(const std::string& id) const {
  std::shared_lock lock(mu);
  // This may refer to defaultID itself, so the lock must be held until the last use of it.
  const std::string& want = id.empty() ? defaultID : id;
  auto it = stores.find(want);
  if (it == stores.end()) return fail("unknown storage profile " + lumbra::quoted(want));
  return it->second;
}

std::string StorageManager::DefaultID() const {
  std::shared_lock lock(mu);
  return defaultID;
}

// The default id and the stores are copied under one lock, so they belong to the same
// configuration; sorting and building the JSON need no lock.
json::Value StorageManager::PublicInfo() const {
  std::vector<std::pair<std::string, std::shared_ptr<BlobStore>>> profiles;
  std::string def;
  {
    std::shared_lock lock(mu);
    def = defaultID;
    profiles.assign(stores.begin(), stores.end());
  }
  // Ids are unique, so ordering by them alone is total (byte order).
  std::sort(profiles.begin(), profiles.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Value out = json::Value::array();
  for (const auto& [id, store] : profiles) {
    out.push_back({{"default", id == def}, {"id", id}, {"multipart", true}, {"type", store->Kind()}});
  }
  return out;
}

void StorageManager::Replace(StorageManager& other) {
  // Without this, the fields would be moved onto themselves, which may leave them empty.
  if (&other == this) return;
  std::unique_lock lock(mu);
  defaultID = std::move(other.defaultID);
  stores = std::move(other.stores);
  settings = std::move(other.settings);
  settingsPath = std::move(other.settingsPath);
}

StorageConfig StorageManager::Settings() const {
  std::shared_lock lock(mu);
  return settings;
}

leftoverCounts StorageManager::RemoveLeftovers(std::chrono::nanoseconds minAge, timeutil::Instant now,
                                               const claimedKeys& openUploads,
                                               const namedKey& namedObjects) const {
  // The stores are taken out first, so that a change of the settings never
  // waits for a sweep.
  std::vector<std::shared_ptr<localBlobStore>> locals;
  {
    std::shared_lock lock(mu);
    for (const auto& [id, store] : stores) {
      // The cast yields null for other kinds of store; the shared pointers keep the local ones
      // alive if Replace runs during the sweep.
      if (auto local = std::dynamic_pointer_cast<localBlobStore>(store)) locals.push_back(std::move(local));
    }
  }
  leftoverCounts out;
  for (const auto& local : locals) out += local->removeLeftovers(minAge, now, openUploads, namedObjects);
  return out;
}

std::string StorageManager::SettingsPath() const {
  std::shared_lock lock(mu);
  return settingsPath;
}


}  // namespace lumbra
