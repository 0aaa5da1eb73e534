// The blob store of "s3" storage profiles: every object is one object of a
// bucket of an S3-compatible service, under an optional key prefix, and
// multipart uploads are the service's own.
//
// Each operation is one request to the service (two for CompleteMultipart:
// the completion and a HeadObject for the assembled object's facts), sent
// under the caller's context, so a request that ends cancels its S3
// request. The store counts no bytes itself beyond what it must to keep a
// wrong-sized body from being stored: the length goes to the service as the
// Content-Length, and a body that ends early or runs long fails with
// errBlobSizeMismatch before the service has it whole. A missing object is
// errBlobNotFound from Stat and OpenRange, as with the local store. A
// service that sends and takes nothing for the stall timeout fails the
// operation (a read under way included) with s3::errStalled, which callers
// answer as any other failure of the service: worth a retry.
//
// ETags come back without their surrounding quotes. The store holds no
// mutable state; the one client is shared by all threads. A reader from
// OpenRange pulls the object from the service as it is read and must not
// outlive the context it was opened with.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "lib/s3/client.h"
#include "server/base/db.h"
#include "server/storage/storage.h"

namespace lumbra {

// It gives both capabilities: presigned transfers (Direct) and copies of
// objects into parts inside the bucket (Copies).
class s3BlobStore : public BlobStore, public DirectTransfers, public PartCopies {
 public:
  s3BlobStore(std::string id, std::string bucket, std::string prefix, std::shared_ptr<s3::Client> client)
      : id_(std::move(id)), bucket_(std::move(bucket)), prefix_(std::move(prefix)), client_(std::move(client)) {}

  Result<void> AbortMultipart(const http::Context& ctx, const std::string& key,
                              const std::string& uploadID) override;
  Result<BlobInfo> CompleteMultipart(const http::Context& ctx, const std::string& key, const std::string& uploadID,
                                     const std::vector<CompletedBlobPart>& parts) override;
  Result<std::string> CreateMultipart(const http::Context& ctx, const std::string& key,
                                      const std::string& contentType) override;
  Result<void> Delete(const http::Context& ctx, const std::string& key) override;
  std::string ID() const override { return id_; }
  std::string Kind() const override { return "s3"; }
  Result<BlobRange> OpenRange(const http::Context& ctx, const std::string& key, int64_t offset,
                              int64_t length) override;
  Result<BlobInfo> Put(const http::Context& ctx, const std::string& key, BlobReader& body, int64_t size,
                       const std::string& contentType) override;
  Result<std::string> PutPart(const http::Context& ctx, const std::string& key, const std::string& uploadID,
                              int partNumber, BlobReader& body, int64_t size) override;
  Result<BlobInfo> Stat(const http::Context& ctx, const std::string& key) override;
  const DirectTransfers* Direct() const override { return this; }
  const PartCopies* Copies() const override { return this; }

  // The object key of a store key: "\" becomes "/", leading "/" go, and
  // the prefix (when there is one) comes first with a "/".
  std::string key(const std::string& storeKey) const;

  // A presigned GET of the file's object that makes the service answer with
  // "Content-Disposition: attachment; filename=<the file's name>", valid
  // for the given time (whole seconds, rounded down). Sends nothing.
  Result<std::string> presignDownload(const http::Context& ctx, std::chrono::nanoseconds validity,
                                      const fileRecord& file) const override;
  // A presigned UploadPart URL (the client's presignUploadPart).
  Result<std::string> presignUploadPart(const std::string& key, const std::string& uploadID, int partNumber,
                                        int64_t size, const std::string& contentMD5,
                                        std::chrono::seconds validity) const override;
  // One ListParts page of one part, from the part before it.
  Result<std::optional<StoredBlobPart>> storedPart(const http::Context& ctx, const std::string& key,
                                                   const std::string& uploadID, int partNumber) const override;
  // An UploadPartCopy inside the bucket.
  Result<std::string> copyPart(const http::Context& ctx, const std::string& key, const std::string& uploadID,
                               int partNumber, const std::string& sourceKey) const override;

  const std::string& bucket() const { return bucket_; }
  const std::string& prefix() const { return prefix_; }
  const s3::Client& client() const { return *client_; }

 private:
  std::string id_;
  std::string bucket_;
  std::string prefix_;
  std::shared_ptr<s3::Client> client_;
};


}  // namespace lumbra
