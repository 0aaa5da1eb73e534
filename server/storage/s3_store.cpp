/*
 * Keeps blobs as objects in an S3 bucket: each operation maps the store's key to an object key,
 * calls the shared client and turns its answer into the store's types. Bodies stream through small
 * adapters in both directions. ETags go through trimETag on the way out and are quoted again when
 * a multipart upload completes. Such an upload starts with CreateMultipart, whose id the later
 * calls need, takes its parts from PutPart, copyPart or a presigned URL, and ends in
 * CompleteMultipart or AbortMultipart.
 */
#include "server/storage/s3_store.h"

#include <cstdlib>
#include <cstring>

#include "server/base/content_disposition.h"
#include "server/base/helpers.h"

namespace lumbra {

namespace {

// A request body handed to the client.
class BlobSource : public s3::BodySource {
 public:
  explicit BlobSource(BlobReader& r) : r_(r) {}
  Result<size_t> read(std::span<char> buf) override { return r_.read(buf); }

 private:
  // Borrowed, not owned: the reader must outlive the client call that pulls from this source.
  BlobReader& r_;
};

// The response body of a GetObject, offering at most `limit` bytes.
class ObjectBlobReader : public BlobReadCloser {
 public:
  ObjectBlobReader(std::unique_ptr<s3::ObjectReader> r, int64_t limit) : r_(std::move(r)), left_(limit) {}
  Result<size_t> read(std::span<char> buf) override {
    if (!r_) return fail("read of a closed blob reader");
    if (left_ == 0) return size_t{0};
    // The limit holds even if the service sends more than was asked for. With 10 bytes left and a
    // buffer of 8, a full read takes 8, the next is cut to 2, and the one after returns 0 without
    // touching the connection.
    if (left_ > 0 && static_cast<int64_t>(buf.size()) > left_) buf = buf.first(static_cast<size_t>(left_));
    auto n = r_->read(buf);
    if (n && left_ > 0) left_ -= static_cast<int64_t>(*n);
    return n;
  }
  // May be called again; once closed, read fails and length gives -1.
  Result<void> close() override {
    if (r_) r_->close();
    r_.reset();
    return ok();
  }
  // The announced content length, capped by what is left of the limit. If the service announced
  // none, the remaining limit stands in, or -1 when there is no limit either.
  int64_t length() const override {
    if (!r_) return -1;
    int64_t cl = r_->info().contentLength;
    if (left_ >= 0 && (cl < 0 || cl > left_)) return left_;
    return cl;
  }

 private:
  std::unique_ptr<s3::ObjectReader> r_;
  int64_t left_;  // -1: whatever the service sends
};

// A reader with nothing in it.
class EmptyBlobReader : public BlobReadCloser {
 public:
  Result<size_t> read(std::span<char>) override { return size_t{0}; }
  int64_t length() const override { return 0; }
};

// The store's errors: a missing object is the store's not-found, and a body
// of the wrong length the store's size mismatch; everything else as the
// client reported it.
Error storeError(const Error& err) {
  if (is(err, s3::errNoSuchKey)) return errBlobNotFound.withMessage("blob not found: " + err.message());
  if (is(err, s3::errBodyLength)) {
    std::string_view m = err.message();
    // Swaps the client's wording for the store's and keeps the details after it; the min keeps a
    // shorter message from being cut past its end.
    m.remove_prefix(std::min(m.size(), std::strlen("body length mismatch")));
    return errBlobSizeMismatch.withMessage("blob size mismatch" + std::string(m));
  }
  return err;
}

// A time the service did not give becomes the default BlobTime, not the current time.
BlobTime blobTime(const std::optional<std::chrono::system_clock::time_point>& t) {
  if (!t) return BlobTime{};
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(*t);
}

BlobTime nowUTC() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// The total size from "bytes 0-9/1234"; -1 when it does not read as a number.
int64_t rangeTotal(const std::string& contentRange) {
  auto slash = contentRange.rfind('/');
  if (slash == std::string::npos || slash + 1 >= contentRange.size()) return -1;
  std::string total = contentRange.substr(slash + 1);
  if (total.find_first_not_of("0123456789") != std::string::npos || total.size() > 18) return -1;
  return std::strtoll(total.c_str(), nullptr, 10);
}

}  // namespace

std::string s3BlobStore::key(const std::string& storeKey) const {
  std::string k = storeKey;
  // Backslashes are turned first, so that a leading one is stripped as well: with the prefix "p",
  // "\a\b" becomes "p/a/b".
  for (char& c : k)
    if (c == '\\') c = '/';
  size_t lead = k.find_first_not_of('/');
  k = lead == std::string::npos ? "" : k.substr(lead);
  return prefix_.empty() ? k : prefix_ + "/" + k;
}

Result<BlobInfo> s3BlobStore::Put(const http::Context& ctx, const std::string& k, BlobReader& body, int64_t size,
                                  const std::string& contentType) {
  BlobSource src(body);
  s3::PutOptions opts;
  opts.contentType = contentType;
  auto etag = client_->putObject(ctx, bucket_, key(k), src, size, opts);
  if (!etag) return fail(storeError(etag.error()));
  // The size is the caller's and the time is this machine's clock, so a later Stat may show a
  // slightly different time.
  return BlobInfo{size, trimETag(*etag), nowUTC()};
}

Result<BlobInfo> s3BlobStore::Stat(const http::Context& ctx, const std::string& k) {
  auto head = client_->headObject(ctx, bucket_, key(k));
  if (!head) return fail(storeError(head.error()));
  // An unknown (negative) length is reported as 0.
  return BlobInfo{std::max<int64_t>(head->contentLength, 0), trimETag(head->etag), blobTime(head->lastModified)};
}

Result<BlobRange> s3BlobStore::OpenRange(const http::Context& ctx, const std::string& k, int64_t offset,
                                         int64_t length) {
  if (offset < 0) offset = 0;
  if (length == 0) {
    // "bytes=n-(n-1)" is no range at all: a service would answer with the
    // whole object. An empty range needs only the object's facts.
    auto info = Stat(ctx, k);
    if (!info) return fail(info.error());
    return BlobRange{std::make_unique<EmptyBlobReader>(), *info};
  }
  // A negative length reads to the end; from a later offset too, which
  // costs nothing more than asking for it.
  std::string range;
  // The end of an HTTP range is inclusive: offset 5 and length 10 give "bytes=5-14". Offset 0 with
  // a negative length leaves the range empty and asks for the whole object.
  if (length > 0) range = "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1);
  else if (offset > 0) range = "bytes=" + std::to_string(offset) + "-";
  auto r = client_->getObject(ctx, bucket_, key(k), range);
  if (!r) return fail(storeError(r.error()));
  const s3::ObjectInfo& oi = (*r)->info();
  // Without a 206 the body starts at byte 0, so a later offset would deliver the wrong bytes. At
  // offset 0 the start is right anyway, and the reader's limit cuts off the rest.
  if (!range.empty() && oi.status != 206 && offset > 0)
    return fail("s3 GetObject " + bucket_ + "/" + key(k) + ": the service ignored the range " + range);
  BlobInfo info;
  int64_t total = rangeTotal(oi.contentRange);
  // Size is that of the whole object, while a partial answer's content length covers only the
  // range: "bytes 5-14/100" gives 100, not 10.
  info.Size = total >= 0 ? total : std::max<int64_t>(oi.contentLength, 0);
  info.ETag = trimETag(oi.etag);
  info.LastModified = blobTime(oi.lastModified);
  return BlobRange{std::make_unique<ObjectBlobReader>(std::move(*r), length < 0 ? -1 : length), info};
}

Result<void> s3BlobStore::Delete(const http::Context& ctx, const std::string& k) {
  return client_->deleteObject(ctx, bucket_, key(k));
}

Result<std::string> s3BlobStore::CreateMultipart(const http::Context& ctx, const std::string& k,
                                                 const std::string& contentType) {
  return client_->createMultipartUpload(ctx, bucket_, key(k), contentType);
}

Result<std::string> s3BlobStore::PutPart(const http::Context& ctx, const std::string& k, const std::string& uploadID,
                                         int partNumber, BlobReader& body, int64_t size) {
  BlobSource src(body);
  auto etag = client_->uploadPart(ctx, bucket_, key(k), uploadID, partNumber, src, size);
  if (!etag) return fail(storeError(etag.error()));
  return trimETag(*etag);
}

Result<BlobInfo> s3BlobStore::CompleteMultipart(const http::Context& ctx, const std::string& k,
                                                const std::string& uploadID,
                                                const std::vector<CompletedBlobPart>& parts) {
  std::vector<s3::CompletedPart> list;
  list.reserve(parts.size());
  // Trimming before quoting gives one pair of quotes whether or not the caller's ETag had them.
  // The order is kept as given, and S3 wants ascending part numbers, so the caller must supply
  // them that way.
  for (const CompletedBlobPart& p : parts) list.push_back({p.Number, lumbra::quoted(trimETag(p.ETag))});
  auto done = client_->completeMultipartUpload(ctx, bucket_, key(k), uploadID, list);
  if (!done) return fail(done.error());
  // Some services leave the ETag of the completion empty; the object's own
  // facts come from a HeadObject either way.
  auto info = Stat(ctx, k);
  // The upload is already completed here, so an error from Stat does not mean that the object is
  // missing.
  if (!info) return fail(info.error());
  if (info->ETag.empty()) info->ETag = trimETag(done->etag);
  return info;
}

Result<void> s3BlobStore::AbortMultipart(const http::Context& ctx, const std::string& k,
                                         const std::string& uploadID) {
  if (uploadID.empty()) return ok();
  auto r = client_->abortMultipartUpload(ctx, bucket_, key(k), uploadID);
  // An upload that is already gone counts as aborted, so an abort can be repeated.
  if (!r && !is(r.error(), s3::errNoSuchUpload)) return r;
  return ok();
}

Result<std::string> s3BlobStore::presignDownload(const http::Context&, std::chrono::nanoseconds validity,
                                                 const fileRecord& file) const {
  // Fractions of a second are dropped: 1.9 seconds become 1.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(validity);
  return client_->presignGetObject(bucket_, key(file.StoragePath), secs, contentDisposition("attachment", file.Name));
}

Result<std::string> s3BlobStore::presignUploadPart(const std::string& storeKey, const std::string& uploadID,
                                                   int partNumber, int64_t size, const std::string& contentMD5,
                                                   std::chrono::seconds validity) const {
  return client_->presignUploadPart(bucket_, key(storeKey), uploadID, partNumber, size, contentMD5, validity);
}

Result<std::optional<StoredBlobPart>> s3BlobStore::storedPart(const http::Context& ctx, const std::string& storeKey,
                                                              const std::string& uploadID, int partNumber) const {
  // The marker is exclusive: for part 7 the listing starts after 6 and returns one entry. If 7 is
  // missing that entry may be part 8, hence the check of the number below.
  auto listed = client_->listParts(ctx, bucket_, key(storeKey), uploadID, partNumber - 1, 1);
  if (!listed) return fail(listed.error());
  if (listed->parts.size() != 1 || listed->parts[0].number != partNumber) return std::optional<StoredBlobPart>();
  const s3::PartInfo& p = listed->parts[0];
  return std::optional<StoredBlobPart>(StoredBlobPart{p.number, trimETag(p.etag), p.size});
}

Result<std::string> s3BlobStore::copyPart(const http::Context& ctx, const std::string& storeKey,
                                          const std::string& uploadID, int partNumber,
                                          const std::string& sourceKey) const {
  // Source and target share the bucket, and the service copies the bytes itself; none pass through
  // here.
  auto copied = client_->uploadPartCopy(ctx, bucket_, key(storeKey), uploadID, partNumber, bucket_, key(sourceKey));
  if (!copied) return fail(copied.error());
  return trimETag(*copied);
}

Result<std::shared_ptr<BlobStore>> newS3BlobStore(const http::Context&, const StorageProfileConfig& profile,
                                                  std::chrono::nanoseconds stallTimeout) {
  if (profile.Bucket.empty() || profile.Region.empty())
    return fail("s3 storage profile " + lumbra::quoted(profile.ID) + " requires bucket and region");
  auto resolve = [](const std::string& direct, const std::string& env) {
    // A named environment variable wins over the direct value even when it is unset, which then
    // gives an empty string.
    if (env.empty()) return direct;
    const char* v = std::getenv(env.c_str());
    return v ? std::string(v) : std::string();
  };
  std::string keyID = resolve(profile.AccessKeyID, profile.AccessKeyEnv);
  std::string secret = resolve(profile.SecretAccessKey, profile.SecretKeyEnv);
  std::string token = resolve(profile.SessionToken, profile.SessionTokenEnv);
  // Half a pair is refused rather than falling back to the environment's credentials, which could
  // belong to another account.
  if (keyID.empty() != secret.empty())
    return fail("s3 storage profile " + lumbra::quoted(profile.ID) + " has incomplete credentials");

  s3::Config cfg;
  cfg.region = profile.Region;
  // Neither key nor secret: the environment's credentials (a session token
  // alone means nothing).
  if (!keyID.empty()) cfg.credentials = {keyID, secret, token};
  cfg.pathStyle = profile.PathStyle;
  cfg.endpoint = profile.Endpoint;
  // Rounding up keeps a tiny timeout from becoming zero: 1 ns gives 1 ms. A negative one is raised
  // to zero first.
  cfg.stallTimeout = std::chrono::ceil<std::chrono::milliseconds>(std::max(stallTimeout, std::chrono::nanoseconds{0}));
  while (!cfg.endpoint.empty() && cfg.endpoint.back() == '/') cfg.endpoint.pop_back();
  auto client = s3::Client::make(std::move(cfg));
  if (!client) return fail(client.error());

  std::string prefix = profile.Prefix;
  size_t a = prefix.find_first_not_of('/');
  // Strips slashes at both ends, since key() adds the one separator: in "/a/b/" the first other
  // character is at 1 and the last at 3, which leaves "a/b".
  prefix = a == std::string::npos ? "" : prefix.substr(a, prefix.find_last_not_of('/') - a + 1);
  return std::shared_ptr<BlobStore>(std::make_shared<s3BlobStore>(profile.ID, profile.Bucket, prefix, *client));
}

}  // namespace lumbra
