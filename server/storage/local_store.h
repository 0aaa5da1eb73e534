// The blob store of "local" storage profiles: every object is one file under
// a root directory.
//
// Objects appear only by rename: a write goes to a temporary sibling
// (".lumbra-" plus a random suffix, created exclusively in the target's
// directory) while the bytes are hashed, and a rename moves it over the
// target. Readers and writers of one key therefore never see a half-written
// object, and a failed or interrupted write leaves the previous object as it
// was. A temporary file carries its writer's owner's mark until after the
// rename (server/base/leftovers.h), so what a process that died mid-write
// left behind is told from a live write and removed by removeLeftovers.
// A write's bytes are synced before the rename and its directory after it;
// a removal (Delete, AbortMultipart) is synced out of its directory before
// it returns, so a power cut brings back nothing a removal acknowledged.
//
// Multipart uploads are emulated with a folder of part files under
// root/tmp/multipart/<upload id>/part-NNNNN, joined into the object on
// completion. ETags of Put, PutPart and CompleteMultipart are the lower-case
// hex SHA-256 of the bytes written; Stat and OpenRange give none, only the
// size and the nanosecond modification time.
//
// No operation watches its context and the content type is ignored. The
// store holds no lock and no mutable state: any number of threads may use
// it at once.
#pragma once

#include <memory>
#include <string>

#include "server/storage/storage.h"

namespace lumbra {

class localBlobStore : public BlobStore {
 public:
  localBlobStore(std::string id, std::string root) : id_(std::move(id)), root_(std::move(root)) {}

  Result<void> AbortMultipart(const http::Context& ctx, const std::string& key,
                              const std::string& uploadID) override;
  Result<BlobInfo> CompleteMultipart(const http::Context& ctx, const std::string& key, const std::string& uploadID,
                                     const std::vector<CompletedBlobPart>& parts) override;
  Result<std::string> CreateMultipart(const http::Context& ctx, const std::string& key,
                                      const std::string& contentType) override;
  Result<void> Delete(const http::Context& ctx, const std::string& key) override;
  std::string ID() const override { return id_; }
  std::string Kind() const override { return "local"; }
  bool PutsAnySizeWhole() const override { return true; }
  std::string DiskDir() const override { return root_; }
  std::optional<int64_t> HeldPartSize(const std::string& key, const std::string& uploadID,
                                      int partNumber) const override;
  Result<BlobRange> OpenRange(const http::Context& ctx, const std::string& key, int64_t offset,
                              int64_t length) override;
  Result<BlobInfo> Put(const http::Context& ctx, const std::string& key, BlobReader& body, int64_t size,
                       const std::string& contentType) override;
  Result<std::string> PutPart(const http::Context& ctx, const std::string& key, const std::string& uploadID,
                              int partNumber, BlobReader& body, int64_t size) override;
  Result<BlobInfo> Stat(const http::Context& ctx, const std::string& key) override;

  // The file of a key: the root joined with the cleaned key. "\" counts as
  // a separator and a leading separator stays under the root; a key that
  // names the root itself or anything outside it ("", ".", "..", "../x",
  // a drive designator such as "C:", a NUL byte) is "invalid object key".
  Result<std::string> path(const std::string& key) const;
  // root/tmp/multipart/<upload id>; an id that is not one plain name (it
  // would reach outside that folder) is "invalid upload id".
  Result<std::string> multipartDir(const std::string& uploadID) const;

  const std::string& root() const { return root_; }

  // Removes the temporary files under root/objects and root/tmp/multipart
  // that no live writer owns and that are at least minAge old; with
  // openUploads, which tells the upload ids of the open sessions among
  // those asked, also the part folders of the others (removeUnclaimed);
  // with namedObjects, which tells whether a row names the object of a
  // key ("objects/<name>"), also the objects directly in root/objects that
  // none names and that are at least an hour old whatever minAge is
  // (removeUnnamed): what a clean-up that failed left (bestEffortRemoval).
  // An object is renamed into place before the row that names it commits
  // (a quick upload's), so only its age tells that nobody is about to
  // name it.
  leftoverCounts removeLeftovers(std::chrono::nanoseconds minAge, timeutil::Instant now,
                                 const claimedKeys& openUploads = {}, const namedKey& namedObjects = {}) const;

 private:
  // Writes the reader's bytes to an already resolved file path. Keys never
  // reach this directly; it is how the part files are written.
  Result<BlobInfo> putPath(const std::string& target, BlobReader& body, int64_t size);

  std::string id_;
  std::string root_;
};

// Makes the root absolute (against the working directory) and creates
// root/objects and root/tmp/multipart (mode 0700).
Result<std::shared_ptr<localBlobStore>> newLocalBlobStore(const std::string& id, const std::string& root);

}  // namespace lumbra
