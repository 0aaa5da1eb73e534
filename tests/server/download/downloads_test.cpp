// Download serving over real HTTP on loopback: files are set up by hand (a
// files row plus the blob put through the App's own store), then fetched
// through /d/, /i/ and /raw/ as browsers and programs fetch them.
#include "server/download/downloads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "lib/crypto/crypto.h"
#include "lib/json/json.h"
#include "server/base/db.h"
#include "server/base/helpers.h"
#include "server/cleanup/cleanup.h"
#include "server/download/file_password.h"
#include "server/sharing/file_share.h"
#include "server/sharing/sharing.h"
#include "server/storage/local_store.h"
#include "server/storage/storage.h"
#include "tests/support/app_fixture.h"
#include "tests/support/recorder.h"

namespace lumbra {
namespace {

using test::http;
using test::HttpRequest;
using test::HttpResponse;
using test::TestApp;
using Headers = std::vector<std::pair<std::string, std::string>>;

// This Accept value names text/html, which is what makes a plain GET on /d/ or /i/ answer with the
// share page. Tests pass it to play a browser, and leave it out to be served the bytes like a
// program.
const Headers kBrowser = {{"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"}};

// Byte i of every generated object: large objects are compared without
// being held in memory.
char patternByte(int64_t i) { return static_cast<char>((i * 131 + (i >> 13)) & 0xff); }

// A blob source that computes its bytes from the position, so a 64 MiB object can be stored
// without holding it. The same formula in patternByte and pattern gives the expected bytes on the
// receiving side.
class PatternReader : public BlobReader {
 public:
  explicit PatternReader(int64_t size) : size_(size) {}
  Result<size_t> read(std::span<char> buf) override {
    // Capped by what is left, so the last read is short and the reads after it return 0, which
    // marks the end of the object.
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size_ - pos_));
    for (size_t i = 0; i < n; i++) buf[i] = patternByte(pos_ + static_cast<int64_t>(i));
    pos_ += static_cast<int64_t>(n);
    return n;
  }

 private:
  int64_t size_;
  int64_t pos_ = 0;
};

// The expected body of a range: pattern(90, 10) is what "bytes=90-99" must return from a generated
// object. The offset matters, since patternByte depends on the position in the whole object.
std::string pattern(int64_t from, int64_t n) {
  std::string s(static_cast<size_t>(n), '\0');
  for (int64_t i = 0; i < n; i++) s[static_cast<size_t>(i)] = patternByte(from + i);
  return s;
}

// ---- pieces without the App ----

TEST(ContentDisposition, Forms) {
  // The rows cover three forms. A name made of token characters stays bare, printable ASCII or a
  // tab outside that set gets quotes with backslash escapes, and non-ASCII or another control
  // character switches to the percent-encoded filename* form. So "a\tb" is quoted while "a\nb"
  // becomes a%0Ab.
  struct Case {
    const char* name;
    std::string type, filename, want;
  } cases[] = {
      {"token", "attachment", "report.pdf", "attachment; filename=report.pdf"},
      {"token with marks", "inline", "a-b_c~d!#$&+^`{|}.txt", "inline; filename=a-b_c~d!#$&+^`{|}.txt"},
      {"blank", "attachment", "my report.pdf", "attachment; filename=\"my report.pdf\""},
      {"tab stays quoted", "attachment", "a\tb", "attachment; filename=\"a\tb\""},
      {"quote and backslash", "attachment", "a\"b\\c.txt", "attachment; filename=\"a\\\"b\\\\c.txt\""},
      {"specials", "inline", "x(1);y=2,[z]?@:<>/", "inline; filename=\"x(1);y=2,[z]?@:<>/\""},
      {"empty", "attachment", "", "attachment; filename=\"\""},
      {"non-ASCII", "attachment", "报告 v1.pdf", "attachment; filename*=utf-8''%E6%8A%A5%E5%91%8A%20v1.pdf"},
      {"control", "inline", "a\nb", "inline; filename*=utf-8''a%0Ab"},
      {"DEL", "inline", "a\x7f", "inline; filename*=utf-8''a%7F"},
      {"extended escapes attribute specials", "attachment", "é*'%\"\\;=a b\tc",
       "attachment; filename*=utf-8''%C3%A9%2A%27%25%22%5C%3B%3Da%20b%09c"},
      {"extended keeps token marks", "attachment", "ü!#$&+-.^_`|~",
       "attachment; filename*=utf-8''%C3%BC!#$&+-.^_`|~"},
  };
  for (const auto& c : cases) EXPECT_EQ(contentDisposition(c.type, c.filename), c.want) << c.name;
}

// The stored checksum is an algorithm word, a blank and base64. The sha256 word in lower case
// gives a header value, with the base64 wrapped in colons; an empty string, another algorithm, a
// missing value or upper case gives none.
TEST(ReprDigest, OnlySha256) {
  EXPECT_EQ(reprDigest("sha256 n4bQgYhMfWWaL+qgxVrQFaO/TxsrC4Is0V1sFbDwCgg="),
            "sha-256=:n4bQgYhMfWWaL+qgxVrQFaO/TxsrC4Is0V1sFbDwCgg=:");
  EXPECT_EQ(reprDigest(""), std::nullopt);
  EXPECT_EQ(reprDigest("sha1 qvTGHdzF6KLavt4PO0gs2a6pQ00="), std::nullopt);
  EXPECT_EQ(reprDigest("sha256"), std::nullopt);
  EXPECT_EQ(reprDigest("SHA256 abc="), std::nullopt);
}

TEST(WantsFileSharePage, Table) {
  // The range is optional so that a missing header and an empty one are separate rows; both count
  // as no range. The query rows show that the value must be exactly 1, and that the first of two
  // download values decides.
  struct Case {
    const char* name;
    std::string method, query, accept;
    std::optional<std::string> range;
    bool want;
  } cases[] = {
      {"browser", "GET", "", "text/html,*/*", std::nullopt, true},
      {"empty range counts as none", "GET", "", "text/html", "", true},
      {"range", "GET", "", "text/html", "bytes=0-", false},
      {"download=1", "GET", "download=1", "text/html", std::nullopt, false},
      {"play=1", "GET", "x=2&play=1", "text/html", std::nullopt, false},
      {"first download value only", "GET", "download=0&download=1", "text/html", std::nullopt, true},
      {"download=true", "GET", "download=true", "text/html", std::nullopt, true},
      {"no html", "GET", "", "*/*", std::nullopt, false},
      {"no accept", "GET", "", "", std::nullopt, false},
      {"head", "HEAD", "", "text/html", std::nullopt, false},
      {"post", "POST", "", "text/html", std::nullopt, false},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.method = c.method;
    r.rawQuery = c.query;
    // An empty accept leaves the header out altogether, so the "no accept" row tests absence and
    // not an empty value.
    if (!c.accept.empty()) r.header.set("Accept", c.accept);
    if (c.range) r.header.set("Range", *c.range);
    EXPECT_EQ(wantsFileSharePage(r), c.want) << c.name;
  }
}

// A reader without a file descriptor that notes the largest read asked of it.
class ChunkReader : public BlobReadCloser {
 public:
  // With the default failAt of -1 the reader does not fail and simply ends at size.
  ChunkReader(int64_t size, int64_t failAt = -1) : size_(size), failAt_(failAt) {}
  Result<size_t> read(std::span<char> buf) override {
    // Noted before the failure check, so even a read that fails shows how large a buffer the copy
    // offered.
    largest = std::max(largest, buf.size());
    // Fails when a read begins at or after failAt. Together with the cap below this hands out
    // exactly failAt bytes first: with failAt 300000 the copy sees 300000 good bytes, then an
    // error.
    if (failAt_ >= 0 && pos_ >= failAt_) return fail("disk gone");
    int64_t end = failAt_ >= 0 ? std::min(size_, failAt_) : size_;
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), end - pos_));
    for (size_t i = 0; i < n; i++) buf[i] = patternByte(pos_ + static_cast<int64_t>(i));
    pos_ += static_cast<int64_t>(n);
    return n;
  }
  size_t largest = 0;

 private:
  int64_t size_, failAt_, pos_ = 0;
};

// A recorder whose writes fail once `limit` bytes went out, and whose
// sendFile reads the span from the descriptor.
class LimitedWriter : public test::ResponseRecorder {
 public:
  // The default limit is larger than a test body can get, so a writer made without an argument
  // accepts everything.
  explicit LimitedWriter(size_t limit = SIZE_MAX) : limit_(limit) {}
  Result<void> write(std::string_view bytes) override {
    // A write that would pass the limit is refused whole and adds nothing to body. The size of
    // body is therefore the sum of the accepted writes, which is what the copied counts are
    // compared with.
    if (body.size() + bytes.size() > limit_) return fail("client gone");
    return ResponseRecorder::write(bytes);
  }
  Result<void> sendFile(int fd, uint64_t offset, uint64_t length) override {
    // Recorded before the limit is checked, so steps also lists a refused step; body holds only
    // what was accepted.
    steps.emplace_back(offset, length);
    if (body.size() + length > limit_) return fail("client gone");
    std::string buf(length, '\0');
    // pread takes an absolute offset and leaves the descriptor's own position alone, so the
    // offsets passed in must be positions in the stored file, not in the requested range. A short
    // read means the span ran past the end of the file.
    if (::pread(fd, buf.data(), length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length)) {
      return fail("short file");
    }
    body += buf;
    return ok();
  }
  std::vector<std::pair<uint64_t, uint64_t>> steps;

 private:
  size_t limit_;
};

// The reader offers no descriptor, so the copy has to go through memory. Three full buffers plus
// 17 bytes exercise both full reads and a short last one.
TEST(CopyBlob, BoundedBufferWithoutDescriptor) {
  const int64_t size = 3 * static_cast<int64_t>(downloadCopyBuffer) + 17;
  ChunkReader reader(size);
  LimitedWriter w;
  BlobCopy c = copyBlob(w, reader, size);
  EXPECT_TRUE(c.complete);
  EXPECT_EQ(c.copied, size);
  EXPECT_EQ(w.body, pattern(0, size));
  // The first check holds the copy to its declared buffer, the second holds that buffer to 1 MiB,
  // so memory for one download stays bounded whatever the file size.
  EXPECT_LE(reader.largest, downloadCopyBuffer);
  EXPECT_LE(downloadCopyBuffer, size_t{1} << 20);
}

TEST(CopyBlob, IncompleteCopiesCountWhatWentOut) {
  // failAt and writerLimit pick which side gives out. The "client gone" row depends on the buffer
  // size: two buffers must fit in 600000 bytes and the third write must pass that limit, so a
  // changed downloadCopyBuffer may need new numbers here.
  struct Case {
    const char* name;
    int64_t readerSize, failAt;
    size_t writerLimit;
    int64_t wantCopied;
  } cases[] = {
      {"store ends early", 1000, -1, SIZE_MAX, 1000},
      {"store fails", 700000, 300000, SIZE_MAX, 300000},
      {"client gone", 700000, -1, 600000, 2 * static_cast<int64_t>(downloadCopyBuffer)},
  };
  for (const auto& c : cases) {
    ChunkReader reader(c.readerSize, c.failAt);
    LimitedWriter w(c.writerLimit);
    // The copy is asked for 701000 bytes, more than the largest reader holds, so a source that
    // ends early without an error must also be reported as incomplete.
    BlobCopy got = copyBlob(w, reader, 700000 + 1000);
    EXPECT_FALSE(got.complete) << c.name;
    EXPECT_EQ(got.copied, c.wantCopied) << c.name;
    // The reported count has to agree with what the writer really took, since a chunk that was
    // read but not accepted must not be counted.
    EXPECT_EQ(static_cast<int64_t>(w.body.size()), c.wantCopied) << c.name;
  }
  // A length of zero is complete at once; an empty source is not mistaken for one that ended
  // early.
  ChunkReader empty(0);
  LimitedWriter w;
  BlobCopy none = copyBlob(w, empty, 0);
  EXPECT_TRUE(none.complete);
  EXPECT_EQ(none.copied, 0);
}

TEST(CopyBlob, LocalFilesGoToSendFileInSteps) {
  test::TempDir dir;
  auto store = newLocalBlobStore("local", dir.path());
  ASSERT_TRUE(store) << store.error().message();
  const int64_t size = 5 * static_cast<int64_t>(downloadSendStep) + 12345;
  PatternReader src(size);
  ASSERT_TRUE((*store)->Put(http::BackgroundContext::instance(), "objects/big", src, size, ""));

  // The range starts 100 bytes before a step boundary of the file and is two steps and 300 bytes
  // long. Steps are measured from the start of the range, so it takes three of them: full, full
  // and 300 bytes.
  const int64_t start = static_cast<int64_t>(downloadSendStep) - 100, length = 2 * static_cast<int64_t>(downloadSendStep) + 300;
  auto opened = (*store)->OpenRange(http::BackgroundContext::instance(), "objects/big", start, length);
  ASSERT_TRUE(opened);
  // Without a descriptor the copy would take the buffered path and the step checks below would
  // have nothing to look at.
  ASSERT_GE(opened->Reader->nativeFd(), 0);
  LimitedWriter w;
  BlobCopy c = copyBlob(w, *opened->Reader, length);
  EXPECT_TRUE(c.complete);
  EXPECT_EQ(c.copied, length);
  EXPECT_EQ(w.body, pattern(start, length));
  ASSERT_EQ(w.steps.size(), 3u);
  // The first offset is start and not 0: sendFile gets the place in the stored file, so the copy
  // must add the start of the range to what it has sent.
  EXPECT_EQ(w.steps[0], std::make_pair(static_cast<uint64_t>(start), downloadSendStep));
  EXPECT_EQ(w.steps[2].second, 300u);

  // A client that goes away mid-file: the steps sent before are counted.
  auto again = (*store)->OpenRange(http::BackgroundContext::instance(), "objects/big", 0, -1);
  // The second range runs from 0 with length -1, which stands for everything to the end of the
  // object.
  ASSERT_TRUE(again);
  // One byte short of three steps: two steps fit and the third is refused whole, so exactly two
  // are counted even though the client had room for nearly all of the third.
  LimitedWriter cut(3 * downloadSendStep - 1);
  BlobCopy partial = copyBlob(cut, *again->Reader, size);
  EXPECT_FALSE(partial.complete);
  EXPECT_EQ(partial.copied, 2 * static_cast<int64_t>(downloadSendStep));
}

// The step that would complete the answer is asked for first, once, with
// every earlier byte out; a refusal leaves the copy incomplete there.
TEST(CopyBlob, LastStepWaitsForLeave) {
  test::TempDir dir;
  auto store = newLocalBlobStore("local", dir.path());
  ASSERT_TRUE(store) << store.error().message();
  // Two full steps and a tail of 4321 bytes, so the last step differs in size from the others and
  // is easy to tell apart in the counts.
  const int64_t size = 2 * static_cast<int64_t>(downloadSendStep) + 4321;
  PatternReader src(size);
  ASSERT_TRUE((*store)->Put(http::BackgroundContext::instance(), "objects/f", src, size, ""));
  // lastStep is how much must still be unsent when leave is asked. On the descriptor path that is
  // the tail after whole send steps; on the buffer path it is the remainder after whole copy
  // buffers.
  struct Case {
    const char* name;
    bool native, leave;
    int64_t length, lastStep;
  } cases[] = {
      {"sendfile, let go", true, true, size, 4321},
      {"sendfile, refused", true, false, size, 4321},
      {"sendfile, one step", true, false, 1000, 1000},
      {"buffer, let go", false, true, size, size % static_cast<int64_t>(downloadCopyBuffer)},
      {"buffer, refused", false, false, size, size % static_cast<int64_t>(downloadCopyBuffer)},
  };
  for (const auto& c : cases) {
    LimitedWriter w;
    int asked = 0;
    size_t outWhenAsked = 0;
    // Captures the writer to see how much had gone out at the moment of asking. The checks need
    // both numbers: how often it was asked, and when.
    auto leave = [&] {
      asked++;
      outWhenAsked = w.body.size();
      return c.leave;
    };
    BlobCopy got;
    if (c.native) {
      auto opened = (*store)->OpenRange(http::BackgroundContext::instance(), "objects/f", 0, c.length);
      ASSERT_TRUE(opened) << c.name;
      got = copyBlob(w, *opened->Reader, c.length, leave);
    } else {
      ChunkReader reader(c.length);
      got = copyBlob(w, reader, c.length, leave);
    }
    EXPECT_EQ(asked, 1) << c.name;
    // For the one-step row this is 1000 - 1000 = 0: a short answer is asked about before its first
    // byte, so a refusal there leaves nothing sent at all.
    EXPECT_EQ(static_cast<int64_t>(outWhenAsked), c.length - c.lastStep) << c.name;
    EXPECT_EQ(got.complete, c.leave) << c.name;
    // A refusal withholds just the last step. For the refused sendfile row the count is two full
    // steps, without the 4321 bytes that were left.
    EXPECT_EQ(got.copied, c.leave ? c.length : c.length - c.lastStep) << c.name;
    EXPECT_EQ(w.body, pattern(0, got.copied)) << c.name;
  }
}

// ---- over HTTP ----

struct FileSetup {
  // The defaults describe a finished, unlimited file without a password, so a test names only what
  // it changes. Tests use designated initializers, which C++ requires in declaration order; moving
  // a field here can break those calls.
  std::string name = "report.txt";
  std::string contentType = "text/plain; charset=utf-8";
  std::string status = "done";
  // 36 bytes, which is the Content-Length the header test expects. An engaged but empty string
  // stores an empty object.
  std::optional<std::string> content = std::string("0123456789abcdefghijklmnopqrstuvwxyz");
  int64_t patternSize = -1;  // a generated object of that size instead of content
  // When false the row is written without an object behind it, as for an upload still running or a
  // blob that has gone missing.
  bool putBlob = true;
  // Makes the row's size disagree with the stored object: 500 with no object at all, or -1 for a
  // row that cannot be served.
  std::optional<int64_t> sizeOverride;
  // Zero stands for "same as the real size"; addFile fills it in.
  int64_t expectedSize = 0;
  std::optional<int64_t> maxDownloads;
  int64_t downloadCount = 0;
  bool burn = false;
  std::optional<std::string> expiresAt;
  // Setting this alone marks the file as used up: the handlers answer 410 even when burn is false.
  std::optional<std::string> consumedAt;
  // In the stored form, the algorithm word, a blank and base64, as reprDigest reads it.
  std::optional<std::string> checksum;
  // The hash from hashFilePassword, not the password; the request carries the plain text in
  // X-Download-Password.
  std::optional<std::string> password;
  std::optional<std::string> clientEncryption;
  std::optional<std::string> etag = std::string("abc123");
  // Written to the row only. addFile puts the blob in the default store regardless, so another
  // name here tests a profile that cannot be found.
  std::string storageProfile = "local";
  bool live = false;
};


// gtest builds a new fixture for each test, and with it a new t_. Tests set up rows directly in
// the database, act over HTTP, then read the row, the traffic table or the object on disk to see
// what the handler did.
class Downloads : public ::testing::Test {
 protected:
  Downloads() = default;

  test::RunningApp& app() { return t_.app(); }
  // The public address the App gives for requests to the test server.
  std::string publicBase() {
    // The App derives its public address from the request, so this imitates the Host that a
    // request to the test port carries. Links in pages and the manifest header are compared with
    // the result.
    http::Request q;
    q.host = "127.0.0.1:" + std::to_string(t_.port());
    return app().publicURL(q);
  }

  // Stores the object first and then writes the row that points to it, and returns the id used in
  // the paths. Both share the key "objects/" + id. Being a function that returns a value it cannot
  // use ASSERT macros, so problems are noted with EXPECT.
  std::string addFile(const FileSetup& s) {
    std::string id = newID(10);
    // A patternSize of zero or more wins over content, so a test that sets it need not clear the
    // default text.
    int64_t size = s.patternSize >= 0 ? s.patternSize : static_cast<int64_t>(s.content.value_or("").size());
    if (s.putBlob) {
      auto store = app().stores()->Select("");
      EXPECT_TRUE(store);
      PatternReader gen(size);
      StringReader text(s.content.value_or(""));
      // Both readers exist, but just the chosen one is read. The casts give the two branches a
      // common type, which the conditional needs in order to bind a reference.
      BlobReader& src = s.patternSize >= 0 ? static_cast<BlobReader&>(gen) : static_cast<BlobReader&>(text);
      auto put = (*store)->Put(http::BackgroundContext::instance(), "objects/" + id, src, size, s.contentType);
      EXPECT_TRUE(put) << (put ? "" : put.error().message());
    }
    // The 19 values are bound by position, so a new column must be added at the same place in the
    // column list, the placeholders and the arguments. A file that is not "done" gets size 0 and
    // no completed_at, while expected_size still holds the full size.
    auto r = app().db()->exec(
        "INSERT INTO files (id, name, content_type, size, expected_size, status, storage_path, storage_profile, "
        "created_at, completed_at, expires_at, max_downloads, download_count, burn_after_read, burn_consumed_at, "
        "etag, checksum, password_hash, client_encryption) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        id, s.name, s.contentType, s.sizeOverride.value_or(s.status == "done" ? size : 0),
        s.expectedSize ? s.expectedSize : size, s.status, "objects/" + id, s.storageProfile, isoNow(),
        s.status == "done" ? std::optional<std::string>(isoNow()) : std::nullopt, s.expiresAt, s.maxDownloads,
        s.downloadCount, s.burn ? 1 : 0, s.consumedAt, s.etag, s.checksum, s.password, s.clientEncryption);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    // The row that ties the file to a live upload; its presence is what brings the
    // Lumbra-Live-Manifest header on a finished file.
    if (s.live) {
      auto l = app().db()->exec("INSERT INTO live_uploads (file_id, checksum, part_size) VALUES (?, '', 1048576)", id);
      EXPECT_TRUE(l) << (l ? "" : l.error().message());
    }
    return id;
  }

  HttpResponse call(const std::string& method, const std::string& path, Headers headers = {}) {
    HttpRequest r;
    r.method = method;
    r.url = t_.url(path);
    r.headers = std::move(headers);
    // Marks the POST as carrying a body although none is filled in; the handler's redirect does
    // not depend on its content.
    if (method == "POST") r.sendBody = true;
    return http(r);
  }
  HttpResponse get(const std::string& path, Headers headers = {}) { return call("GET", path, std::move(headers)); }

  // Reads the row straight from the database, so looking at a count has no effect on it. After a
  // failed read the test is marked failed and goes on with an empty record.
  fileRecord file(const std::string& id) {
    auto f = getFile(http::BackgroundContext::instance(), *app().db(), id);
    EXPECT_TRUE(f);
    return f.value_or(fileRecord{});
  }
  int64_t count(const std::string& id) { return file(id).DownloadCount; }
  bool consumed(const std::string& id) { return file(id).BurnConsumedAt.has_value(); }

  // One booked download: how it was served, how it ended and how many bytes went out.
  struct TrafficRow {
    std::string mode, status;
    int64_t bytes = 0, estimated = 0;
  };
  std::vector<TrafficRow> traffic(const std::string& id) {
    std::vector<TrafficRow> out;
    // Ordered by id, so rows come in the order they were booked, which need not be the order of
    // the requests.
    auto rows = app().db()->query(
        "SELECT mode, status, bytes, estimated FROM download_traffic WHERE file_id = ? ORDER BY id", id);
    EXPECT_TRUE(rows);
    if (rows) {
      for (const auto& row : *rows) out.push_back({row.text(0), row.text(1), row.int64(2), row.int64(3)});
    }
    return out;
  }

  // The rows of the file once at least n are booked: a handler books after
  // its last byte went out, so the client can be done before the row is.
  std::vector<TrafficRow> traffic(const std::string& id, size_t n) {
    // Polls for up to 1000 times 20 ms, about 20 seconds, and returns whatever is there, so
    // callers still have to check the size before they index. It stops as soon as n rows exist; a
    // surplus row booked later would go unseen.
    std::vector<TrafficRow> rows = traffic(id);
    for (int i = 0; i < 1000 && rows.size() < n; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      rows = traffic(id);
    }
    return rows;
  }

  TestApp t_;
};

// The shape of a plain-text error: the text plus one newline, with nosniff so that a browser does
// not take it for another type. The body is added to the status message because it tells which
// check refused the request.
void expectPlain(const HttpResponse& r, long status, const std::string& text, const std::string& what = "") {
  EXPECT_EQ(r.status, status) << what << " " << r.body;
  EXPECT_EQ(r.body, text + "\n") << what;
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << what;
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << what;
}

// The file is 100 bytes, so the numbers read directly: "bytes=95-999" is capped to 95-99, 5 bytes,
// and "bytes=-500" becomes the whole file but still as a 206. If-Range lets the range through only
// on the quoted etag; otherwise the Range is dropped before it is even parsed and the answer is
// 200.
TEST_F(Downloads, RangesAndIfRange) {
  const std::string id = addFile({.content = pattern(0, 100)});
  struct Case {
    const char* name;
    Headers headers;
    long status;
    std::string contentRange;
    int64_t from, length;
  } cases[] = {
      {"whole", {}, 200, "", 0, 100},
      {"suffix longer than the file", {{"Range", "bytes=-500"}}, 206, "bytes 0-99/100", 0, 100},
      {"suffix", {{"Range", "bytes=-10"}}, 206, "bytes 90-99/100", 90, 10},
      {"open end", {{"Range", "bytes=40-"}}, 206, "bytes 40-99/100", 40, 60},
      {"closed", {{"Range", "bytes=0-9"}}, 206, "bytes 0-9/100", 0, 10},
      {"end capped", {{"Range", "bytes=95-999"}}, 206, "bytes 95-99/100", 95, 5},
      {"last byte", {{"Range", "bytes=99-"}}, 206, "bytes 99-99/100", 99, 1},
      {"if-range matches the quoted etag", {{"Range", "bytes=10-19"}, {"If-Range", "\"abc123\""}}, 206,
       "bytes 10-19/100", 10, 10},
      {"if-range date", {{"Range", "bytes=10-19"}, {"If-Range", "Wed, 21 Oct 2015 07:28:00 GMT"}}, 200, "", 0, 100},
      {"if-range unquoted etag", {{"Range", "bytes=10-19"}, {"If-Range", "abc123"}}, 200, "", 0, 100},
      {"if-range ignores a bad range too", {{"Range", "bytes=0-1,4-5"}, {"If-Range", "x"}}, 200, "", 0, 100},
  };
  for (const auto& c : cases) {
    // Fetched through /raw/, where views neither count nor book, so one file can serve the whole
    // table.
    auto r = get("/raw/" + id, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.header("Content-Range"), c.contentRange) << c.name;
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.length)) << c.name;
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes") << c.name;
    EXPECT_EQ(r.body, pattern(c.from, c.length)) << c.name;
  }

  // Several ranges, a start at the size, an end before the start, a wrongly cased unit, an empty
  // suffix, an unknown unit and a non-number are refused alike; none of them falls back to the
  // whole file.
  for (const char* bad : {"bytes=0-1,4-5", "bytes=100-", "bytes=5-3", "Bytes=0-1", "bytes=-0", "items=0-1", "bytes=x-"}) {
    auto r = get("/raw/" + id, {{"Range", bad}});
    expectPlain(r, 416, "Requested range not satisfiable", bad);
    EXPECT_EQ(r.header("Content-Range"), "bytes */100") << bad;
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes") << bad;
    // The disposition and the receipt token of earlier steps stay.
    EXPECT_EQ(r.header("Content-Disposition"), "inline; filename=report.txt") << bad;
    EXPECT_FALSE(r.header("Lumbra-Receipt-Token").empty()) << bad;
  }
}

TEST_F(Downloads, EmptyFile) {
  const std::string id = addFile({.content = std::string()});
  auto whole = get("/d/" + id);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("Content-Length"), "0");
  EXPECT_EQ(whole.body, "");
  // An empty file has no byte to select, so even a range from zero or a suffix of one is
  // unsatisfiable, and the size after the slash is 0. Without a Range the same file is an ordinary
  // 200.
  for (const char* range : {"bytes=0-", "bytes=-1", "bytes=0-0"}) {
    auto r = get("/d/" + id, {{"Range", range}});
    expectPlain(r, 416, "Requested range not satisfiable", range);
    EXPECT_EQ(r.header("Content-Range"), "bytes */0") << range;
  }
}

TEST_F(Downloads, HeadersOfAPublishedFile) {
  const std::string digest = "n4bQgYhMfWWaL+qgxVrQFaO/TxsrC4Is0V1sFbDwCgg=";
  const std::string id = addFile({.name = "季度 报告.txt", .checksum = "sha256 " + digest});
  // The record is read so that the expected receipt token can be computed by the App's own code
  // and compared with the header.
  const fileRecord f = file(id);

  auto d = get("/d/" + id);
  ASSERT_EQ(d.status, 200) << d.body;
  EXPECT_EQ(d.body, "0123456789abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(d.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(d.header("ETag"), "\"abc123\"");
  EXPECT_EQ(d.header("Repr-Digest"), "sha-256=:" + digest + ":");
  EXPECT_EQ(d.header("Content-Disposition"),
            "attachment; filename*=utf-8''%E5%AD%A3%E5%BA%A6%20%E6%8A%A5%E5%91%8A.txt");
  EXPECT_EQ(d.header("Lumbra-Receipt-Token"), app().sharing().receiptToken(f));
  EXPECT_EQ(d.header("Lumbra-Receipt-Token").size(), 64u);
  EXPECT_EQ(d.header("Lumbra-Download-Mode"), "proxy");
  EXPECT_EQ(d.header("Lumbra-Parallel-Ranges"), "true");
  EXPECT_EQ(d.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(d.header("Content-Length"), "36");
  EXPECT_FALSE(d.header("X-Request-ID").empty());
  // header() gives an empty string for a header that was not sent; these belong to live, encrypted
  // and password files and must not show up on an ordinary one.
  EXPECT_EQ(d.header("Lumbra-Live-Manifest"), "");
  EXPECT_EQ(d.header("Lumbra-Client-Encryption"), "");
  EXPECT_EQ(d.header("Cache-Control"), "");

  for (const char* path : {"/i/", "/raw/"}) {
    auto v = get(path + id);
    EXPECT_EQ(v.status, 200) << path;
    EXPECT_EQ(v.header("Content-Disposition").substr(0, 7), "inline;") << path;
  }

  // An empty checksum yields no digest header, while a missing etag still yields an ETag, an empty
  // pair of quotes.
  const std::string plain = addFile({.checksum = std::string(), .etag = std::nullopt});
  auto p = get("/d/" + plain);
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.header("Repr-Digest"), "");
  EXPECT_EQ(p.header("ETag"), "\"\"");

  const std::string special = addFile({.maxDownloads = 5, .clientEncryption = "age-v1", .live = true});
  // Parallel ranges are not offered on a limited file: there a range that starts past zero also
  // counts, so a client fetching in pieces would use up the limit with one file.
  auto s = get("/raw/" + special);
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.header("Lumbra-Parallel-Ranges"), "");
  EXPECT_EQ(s.header("Lumbra-Client-Encryption"), "age-v1");
  EXPECT_EQ(s.header("Lumbra-Live-Manifest"), publicBase() + "/api/download/live/" + special);
  const std::string burn = addFile({.burn = true});
  // Asked with HEAD because a GET would consume the file; the header must be missing here for the
  // same reason as with a limit.
  EXPECT_EQ(call("HEAD", "/d/" + burn).header("Lumbra-Parallel-Ranges"), "");
}

TEST_F(Downloads, Counting) {
  // count and consumed are the row's state after one request. A GET on /d/ counts when it has no
  // range or one from byte 0; with a limit or burn a later range counts too. Views do not count
  // but do burn. In the If-Range row the whole file is sent, yet the Range header alone decides,
  // so it does not count.
  struct Case {
    const char* name;
    FileSetup setup;
    std::string method, path;
    Headers headers;
    long status;
    int64_t count;
    bool consumed;
  } cases[] = {
      {"download", {}, "GET", "/d/", {}, 200, 1, false},
      {"range from zero counts", {}, "GET", "/d/", {{"Range", "bytes=0-9"}}, 206, 1, false},
      {"range from zero after blanks counts", {}, "GET", "/d/", {{"Range", "  bytes=0-9"}}, 206, 1, false},
      {"later range does not count", {}, "GET", "/d/", {{"Range", "bytes=10-"}}, 206, 0, false},
      {"unsatisfiable later range does not count", {}, "GET", "/d/", {{"Range", "bytes=100-"}}, 416, 0, false},
      {"if-range plays no part", {}, "GET", "/d/", {{"Range", "bytes=10-"}, {"If-Range", "x"}}, 200, 0, false},
      {"later range counts with a limit", {.maxDownloads = 5}, "GET", "/d/", {{"Range", "bytes=10-"}}, 206, 1, false},
      {"later range counts on a burn file", {.burn = true}, "GET", "/d/", {{"Range", "bytes=10-"}}, 206, 1, true},
      {"head never counts", {}, "HEAD", "/d/", {}, 200, 0, false},
      {"head of a burn file", {.burn = true}, "HEAD", "/raw/", {}, 200, 0, false},
      {"view", {.maxDownloads = 5}, "GET", "/raw/", {}, 200, 0, false},
      {"inline view", {}, "GET", "/i/", {}, 200, 0, false},
      {"view burns", {.burn = true}, "GET", "/i/", {}, 200, 0, true},
      {"download burns and counts", {.burn = true}, "GET", "/d/", {}, 200, 1, true},
      {"post", {}, "POST", "/d/", {}, 303, 0, false},
      {"post of a burn file", {.burn = true}, "POST", "/raw/", {}, 303, 0, false},
      {"browser page", {.burn = true}, "GET", "/d/", kBrowser, 200, 0, false},
  };
  for (const auto& c : cases) {
    // A fresh file for each row keeps the counts independent and lets burn rows start unread.
    const std::string id = addFile(c.setup);
    auto r = call(c.method, c.path + id, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    // Read at once without polling: the count is written before the body is sent, so it is there
    // when the client has its answer.
    EXPECT_EQ(count(id), c.count) << c.name;
    EXPECT_EQ(consumed(id), c.consumed) << c.name;
  }
}

TEST_F(Downloads, DownloadLimit) {
  const std::string id = addFile({.maxDownloads = 1});
  EXPECT_EQ(get("/d/" + id).status, 200);
  EXPECT_EQ(count(id), 1);
  expectPlain(get("/d/" + id), 403, "Download limit exceeded", "GET");
  // HEAD does not use up a download but it does look at the limit, so a client learns from it that
  // a GET would be refused.
  auto head = call("HEAD", "/d/" + id);
  EXPECT_EQ(head.status, 403);
  // Views never look at the limit.
  auto raw = get("/raw/" + id);
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.body, "0123456789abcdefghijklmnopqrstuvwxyz");
  // Still 1: neither the refused GET nor the view raised it.
  EXPECT_EQ(count(id), 1);
  // The browser still gets the page of a used-up file.
  EXPECT_EQ(get("/d/" + id, kBrowser).status, 200);
}

TEST_F(Downloads, BurnAfterReading) {
  const std::string id = addFile({.burn = true});
  // The share page does not consume.
  EXPECT_EQ(get("/i/" + id, kBrowser).status, 200);
  EXPECT_FALSE(consumed(id));
  auto first = get("/raw/" + id);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "0123456789abcdefghijklmnopqrstuvwxyz");
  EXPECT_TRUE(consumed(id));
  // A view consumes a burn file without counting as a download; the two are separate columns and
  // follow separate rules.
  EXPECT_EQ(count(id), 0);
  for (const char* path : {"/d/", "/i/", "/raw/"}) expectPlain(get(path + id), 410, "File expired", path);
  // The browser gets the 410 with its own wording, still as plain text and not as the share page.
  expectPlain(get("/d/" + id, kBrowser), 410, "文件已过期或已失效", "page");
}

// A burnt file's stored bytes go once the download that consumed it has
// ended, however it ended; the row stays, and with it the 410. A release
// that a killed process never made is made by the next cleanup pass.
TEST_F(Downloads, ABurntFileGivesUpItsBytesOnceItsDownloadEnds) {
  // hangUpAfter makes the client break off after that many bytes. That row uses 64 MiB against 256
  // KiB, so most of the file is still to be sent when the client leaves.
  struct Case {
    std::string name;
    std::string path;
    Headers headers;
    int64_t size;
    size_t hangUpAfter;  // 0: the whole answer is read
  };
  const std::vector<Case> cases = {
      {"download", "/d/", {}, 5000, 0},
      {"view", "/raw/", {}, 5000, 0},
      {"later range", "/d/", {{"Range", "bytes=10-"}}, 5000, 0},
      {"download broken off midway", "/d/", {}, 64 << 20, 256 << 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = addFile({.patternSize = c.size, .burn = true});
    // The local store keeps an object under the data directory by its storage path, so the test
    // can watch the file itself.
    const std::string object = t_.dataDir() + "/objects/" + id;
    // Without this check the wait below would pass at once if the object had never been at this
    // path.
    ASSERT_TRUE(std::filesystem::exists(object));
    HttpRequest req;
    req.url = t_.url(c.path + id);
    req.headers = c.headers;
    size_t received = 0;
    if (c.hangUpAfter > 0) {
      req.bodySink = [&](const char*, size_t n) {
        received += n;
        // Returning false makes the client stop reading and close, which shows up as a non-empty
        // error in the response.
        return received < c.hangUpAfter;
      };
    }
    auto r = http(req);
    EXPECT_EQ(r.status, c.headers.empty() ? 200 : 206);
    EXPECT_EQ(r.error.empty(), c.hangUpAfter == 0);
    // The handler releases after its copy has ended, which may be after
    // the client has all it wanted.
    for (int i = 0; i < 1000 && std::filesystem::exists(object); i++) {
      // Up to 1000 waits of 20 ms; the loop ends as soon as the object is gone, and the check
      // after it reports one that stayed.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(std::filesystem::exists(object)) << "the consumed file is still stored";
    EXPECT_TRUE(consumed(id));
    // Giving up the bytes leaves the status alone, so the later 410 comes from the consumed mark
    // and not from a changed status.
    EXPECT_EQ(file(id).Status, "done");
    expectPlain(get("/d/" + id), 410, "File expired");
  }

  // Consumed, but its bytes still stored: the release did not happen.
  const std::string missed = addFile({.burn = true, .consumedAt = isoNow()});
  // Two files the cleanup must leave alone: a burn file nobody has read and an ordinary one. They
  // show that the pass goes by the consumed mark and not by the burn flag.
  const std::string unread = addFile({.burn = true});
  const std::string plain = addFile({});
  app().cleanup().cleanupExpired(http::BackgroundContext::instance());
  EXPECT_FALSE(std::filesystem::exists(t_.dataDir() + "/objects/" + missed));
  expectPlain(get("/d/" + missed), 410, "File expired");
  EXPECT_TRUE(std::filesystem::exists(t_.dataDir() + "/objects/" + unread)) << "a burn file not read yet stays";
  EXPECT_TRUE(std::filesystem::exists(t_.dataDir() + "/objects/" + plain));
  EXPECT_EQ(get("/raw/" + unread).status, 200);
}

TEST_F(Downloads, ConcurrentFirstDownloadsOfABurnFile) {
  // Repeated with a new file because the interleaving differs from run to run; one round could
  // pass by luck.
  for (int round = 0; round < 3; round++) {
    const std::string id = addFile({.patternSize = 1 << 16, .burn = true});
    constexpr int n = 6;
    // Sized before the threads start, and each thread writes just its own slot, so no lock is
    // needed; the results are read after the joins.
    std::vector<HttpResponse> got(n);
    // A start gate: each thread raises it and spins until all six have arrived, so the requests go
    // out together instead of one after the other.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; i++) {
      threads.emplace_back([&, i] {
        ready++;
        while (ready.load() < n) std::this_thread::yield();
        got[i] = get("/d/" + id);
      });
    }
    for (auto& t : threads) t.join();
    int served = 0;
    for (const auto& r : got) {
      if (r.status == 200) {
        served++;
        EXPECT_EQ(r.body, pattern(0, 1 << 16));
      } else {
        EXPECT_EQ(r.status, 410);
        // Which text a loser gets depends on timing. If it read the row before the winner consumed
        // it, the counting update finds nothing to change and says "File unavailable"; if it read
        // the row afterwards, it sees the mark and says "File expired".
        EXPECT_TRUE(r.body == "File unavailable\n" || r.body == "File expired\n") << r.body;
      }
    }
    EXPECT_EQ(served, 1) << "round " << round;
    EXPECT_EQ(count(id), 1);
  }
}

TEST_F(Downloads, ConcurrentDownloadsNeverPassTheLimit) {
  const std::string id = addFile({.maxDownloads = 3});
  constexpr int n = 10;
  std::vector<long> status(n);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; i++) {
    threads.emplace_back([&, i] {
      // The same start gate as in the burn test: no request leaves before all ten threads are
      // running.
      ready++;
      while (ready.load() < n) std::this_thread::yield();
      status[i] = get("/d/" + id).status;
    });
  }
  for (auto& t : threads) t.join();
  int served = 0;
  for (long s : status) {
    if (s == 200) served++;
    else {
      // 403 when the row already showed the limit reached, 410 when the row still had room but
      // another download took the last place before the counting update.
      EXPECT_TRUE(s == 403 || s == 410) << s;
    }
  }
  EXPECT_EQ(served, 3);
  // Equal to the number served: the seven that were refused left no trace in the count.
  EXPECT_EQ(count(id), 3);
}

TEST_F(Downloads, GuardedUpdateDecidesBetweenReadAndCount) {
  // The gate runs between the read of the row and the counting statement;
  // counting the password attempt lets a trigger play the other download
  // that wins in that moment.
  ASSERT_TRUE(app().db()->exec(
      "CREATE TRIGGER steal AFTER INSERT ON file_password_attempts BEGIN "
      "UPDATE files SET download_count = COALESCE(max_downloads, download_count), "
      "burn_consumed_at = CASE WHEN burn_after_read <> 0 THEN 'now' ELSE burn_consumed_at END "
      "WHERE id = NEW.file_id; END"));
  auto hash = hashFilePassword("pw");
  ASSERT_TRUE(hash);
  // With a limit of 2 the trigger lifts the count from 0 to 2 after the handler has read 0; with
  // burn it sets the consumed mark instead. Both pass the early checks and must be stopped by the
  // update's own condition, hence 410 "File unavailable" and not 403.
  for (const FileSetup& setup : {FileSetup{.burn = true, .password = *hash}, FileSetup{.maxDownloads = 2, .password = *hash}}) {
    const std::string id = addFile(setup);
    expectPlain(get("/d/" + id, {{"X-Download-Password", "pw"}}), 410, "File unavailable");
  }
}

// A count that cannot be committed (a full disk, say) does not take the
// read path down: a file without a limit is served, its count being only a
// record; a limited file's count decides whether it may be served, so that
// download is put off, retryably.
TEST_F(Downloads, CountingFailureServesAnUnlimitedFileAndPutsOffALimitedOne) {
  // The trigger aborts each update of download_count, so reading works while counting fails.
  ASSERT_TRUE(app().db()->exec(
      "CREATE TRIGGER refuse BEFORE UPDATE OF download_count ON files BEGIN SELECT RAISE(ABORT, 'no'); END"));
  const std::string open = addFile({});
  auto served = get("/d/" + open);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.error, "");
  // The download was served with its count left at 0, the price accepted for a file without a
  // limit.
  EXPECT_EQ(count(open), 0);
  const std::string limited = addFile({.maxDownloads = 5});
  auto putOff = get("/d/" + limited);
  expectPlain(putOff, 503, "Storage temporarily unavailable");
  // The header tells the client that trying again is worthwhile, unlike the 403 and 410 of a file
  // that is used up.
  EXPECT_NE(putOff.header("Retry-After"), "");
  EXPECT_EQ(count(limited), 0);
  // A view of an ordinary file runs no statement.
  EXPECT_EQ(get("/raw/" + open).status, 200);
}

// A limited file's count must be on disk before its download completes.
// With the database's log gone from under it no sync can say so: the
// answer ends before its last step (the close tells the client), an empty
// limited file is refused, and a file without a limit, whose count is only
// a record, is served whole.
TEST_F(Downloads, CountThatCannotReachTheDiskEndsTheDownload) {
#ifdef _WIN32
  GTEST_SKIP() << "an open file cannot be taken away on Windows";
#endif
  // Three full steps and a last one of 100 bytes, so a download stopped before its last step is
  // exactly 100 bytes short.
  const int64_t size = 3 * static_cast<int64_t>(downloadSendStep) + 100;
  const std::string limited = addFile({.patternSize = size, .maxDownloads = 5});
  const std::string empty = addFile({.content = std::string(), .maxDownloads = 5});
  const std::string open = addFile({.patternSize = size});
  // This first download succeeds and books the first count and the first traffic row; the numbers
  // 2 below include it.
  ASSERT_EQ(get("/d/" + limited).body.size(), static_cast<size_t>(size));  // a healthy log is synced
  // Removes the log's name while the database still has it open, so statements go on working but a
  // sync can no longer be confirmed. The files have to be set up before this point.
  std::filesystem::remove(t_.dataDir() + "/lumbra.db-wal");

  auto cut = get("/d/" + limited);
  EXPECT_EQ(cut.status, 200);
  // The status line and length were already sent, so the failure can show only as a connection
  // closed before Content-Length bytes arrived.
  EXPECT_FALSE(cut.error.empty());
  EXPECT_EQ(static_cast<int64_t>(cut.body.size()), size - 100);
  EXPECT_EQ(count(limited), 2);  // it still counts: the bytes before went out
  auto rows = traffic(limited, 2);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].status, "interrupted");

  // An empty file has no last step to hold back. Nothing has been sent when the sync is tried, so
  // a proper error status is still possible; the count had already been raised.
  expectPlain(get("/d/" + empty), 500, "Storage error");
  EXPECT_EQ(count(empty), 1);
  auto whole = get("/d/" + open);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.error, "");
  EXPECT_EQ(static_cast<int64_t>(whole.body.size()), size);
}

TEST_F(Downloads, StatesOfTheFile) {
  const std::string past = "2020-01-01T00:00:00Z";
  // Expiry is checked before the upload state: a file that is both preparing and expired gives
  // 410, not the 202 of a running upload. The offset row is the same instant as midnight UTC, so
  // expiry is compared as a time. Cancelled and expired statuses look like a file that does not
  // exist.
  struct Case {
    const char* name;
    FileSetup setup;
    long status;
    std::string body;
  } cases[] = {
      {"expired", {.expiresAt = past}, 410, "File expired"},
      {"expired with offset", {.expiresAt = "2020-01-01T08:00:00+08:00"}, 410, "File expired"},
      {"future expiry", {.expiresAt = "2200-01-01T00:00:00Z"}, 200, "0123456789abcdefghijklmnopqrstuvwxyz"},
      {"consumed", {.consumedAt = past}, 410, "File expired"},
      {"preparing and expired", {.status = "preparing", .expiresAt = past}, 410, "File expired"},
      {"cancelled", {.status = "cancelled"}, 404, "404 page not found"},
      {"expired status", {.status = "expired"}, 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    const std::string id = addFile(c.setup);
    for (const char* path : {"/d/", "/raw/"}) {
      auto r = get(path + id);
      EXPECT_EQ(r.status, c.status) << c.name << " " << path;
      // The table holds the bare text; plain errors end in a newline, which the stored content
      // does not have.
      EXPECT_EQ(r.body, c.status == 200 ? c.body : c.body + "\n") << c.name << " " << path;
    }
  }
  expectPlain(get("/d/nosuchfile"), 404, "404 page not found");
  expectPlain(get("/i/nosuchfile"), 404, "404 page not found");
}

// A live transfer's pending answer is its own (tests/server/upload/live_test.cpp).
TEST_F(Downloads, UploadStillRunning) {
  for (bool live : {false}) {
    // No object is stored and the row's size is 0, as while an upload runs. The answer must
    // therefore come from the status alone, before the store is opened.
    const std::string id = addFile({.status = "preparing", .putBlob = false, .live = live});
    for (const char* method : {"GET", "HEAD"}) {
      auto r = call(method, "/d/" + id);
      EXPECT_EQ(r.status, 202) << live << method;
      // Tells a program when to ask again; the no-store header next to it keeps a cache from
      // repeating the 202 once the file is ready.
      EXPECT_EQ(r.header("Retry-After"), "3") << live << method;
      EXPECT_EQ(r.header("Cache-Control"), "private, no-store") << live << method;
      EXPECT_EQ(r.body, "") << live << method;
    }
    // A browser that forces the bytes waits like a program.
    EXPECT_EQ(get("/d/" + id + "?download=1", kBrowser).status, 202);
  }
}

TEST_F(Downloads, PostRedirectsToThePathAlone) {
  const std::string id = addFile({});
  // 303 makes the client follow with a GET. The query is dropped from the target, so a forced
  // download=1 does not carry over, and the POST itself counts nothing.
  auto r = call("POST", "/d/" + id + "?download=1&x=%20y");
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("Location"), "/d/" + id);
  EXPECT_FALSE(r.header("Lumbra-Receipt-Token").empty());
  auto raw = call("POST", "/raw/" + id + "?a=b");
  EXPECT_EQ(raw.status, 303);
  EXPECT_EQ(raw.header("Location"), "/raw/" + id);
  EXPECT_EQ(count(id), 0);
}

TEST_F(Downloads, BrowsersGetTheSharePage) {
  // The name holds characters that are special in HTML, in both text and attributes, and the size
  // is exactly 1.5 MB so that the page's rounded figure is known.
  const std::string id = addFile({.name = "<b>\"Q&A\"</b>.txt", .patternSize = 1536 * 1024});
  const std::string bytes = pattern(0, 1536 * 1024);
  struct Case {
    const char* name;
    std::string method, path;
    Headers headers;
    bool page;
  } cases[] = {
      {"/d/ in a browser", "GET", "/d/" + id, kBrowser, true},
      {"/i/ in a browser", "GET", "/i/" + id, kBrowser, true},
      {"download=1", "GET", "/d/" + id + "?download=1", kBrowser, false},
      {"play=1", "GET", "/i/" + id + "?play=1", kBrowser, false},
      {"range", "GET", "/d/" + id, {kBrowser[0], {"Range", "bytes=0-"}}, false},
      {"program", "GET", "/d/" + id, {{"Accept", "*/*"}}, false},
      {"/raw/ in a browser", "GET", "/raw/" + id, kBrowser, false},
      {"head in a browser", "HEAD", "/d/" + id, kBrowser, false},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, c.headers);
    // Below 300 takes in both the 200 of a whole answer and the 206 of the range row.
    EXPECT_LT(r.status, 300) << c.name;
    if (c.page) {
      EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8") << c.name;
      EXPECT_EQ(r.header("Cache-Control"), "private, no-store") << c.name;
      EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << c.name;
      // The name must appear escaped, and the next check makes sure the raw form is nowhere in the
      // page; finding one good copy would not rule out a second, unescaped one.
      EXPECT_NE(r.body.find("&lt;b&gt;&quot;Q&amp;A&quot;&lt;/b&gt;.txt"), std::string::npos) << c.name;
      EXPECT_EQ(r.body.find("<b>\"Q&A\""), std::string::npos) << c.name;
      EXPECT_NE(r.body.find("1.5MB"), std::string::npos) << c.name;
      // Every page links to /d/, whichever path was opened.
      EXPECT_NE(r.body.find("href=\"" + publicBase() + "/d/" + id + "?download=1\""), std::string::npos) << c.name;
      // The page does not hand out the receipt token; it comes with the answers that serve the
      // file.
      EXPECT_EQ(r.header("Lumbra-Receipt-Token"), "") << c.name;
    } else {
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << c.name;
      if (c.method == "GET") {
        // A plain comparison inside EXPECT_TRUE, because EXPECT_EQ would print both 1.5 MB bodies
        // on a mismatch.
        EXPECT_TRUE(r.body == bytes) << c.name;
      }
    }
  }
  // ?download=1, the range (it starts at byte 0) and the program.
  EXPECT_EQ(count(id), 3);
}

TEST_F(Downloads, HeadOpensNothingAndBooksNothing) {
  // The row claims 500 bytes but no object exists, so a HEAD that tried to open the store would
  // fail here instead of answering 200.
  const std::string id = addFile({.putBlob = false, .sizeOverride = 500});
  auto head = call("HEAD", "/d/" + id);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "500");
  // The range is worked out from the row's size: 100 to 499 is 400 bytes.
  auto ranged = call("HEAD", "/d/" + id, {{"Range", "bytes=100-"}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.header("Content-Range"), "bytes 100-499/500");
  EXPECT_EQ(ranged.header("Content-Length"), "400");
  EXPECT_TRUE(traffic(id).empty());
  EXPECT_EQ(count(id), 0);

  // GET does open the object: a missing one is a storage error, counted
  // all the same because the count is booked before any byte.
  auto r = get("/d/" + id);
  expectPlain(r, 502, "Storage error");
  EXPECT_EQ(count(id), 1);
}

TEST_F(Downloads, StorageFailures) {
  // The object does exist in the default store; the row's unknown profile is what fails, before
  // anything is opened. A profile or size the server cannot work with gives 500, an object the
  // store cannot deliver gives 502.
  expectPlain(get("/raw/" + addFile({.storageProfile = "gone"})), 500, "Storage profile unavailable", "profile");
  expectPlain(get("/raw/" + addFile({.sizeOverride = -1})), 500, "Storage error", "negative size");
  expectPlain(get("/raw/" + addFile({.putBlob = false})), 502, "Storage error", "missing object");
}

TEST_F(Downloads, TrafficBookings) {
  const int64_t size = 1000;
  const std::string id = addFile({.patternSize = size});
  EXPECT_EQ(get("/d/" + id).body, pattern(0, size));
  // A later range does not raise the download count, but its 500 bytes did go out, so it is booked
  // as traffic. Counting and traffic follow different rules.
  EXPECT_EQ(get("/d/" + id, {{"Range", "bytes=500-"}}).body, pattern(500, 500));
  EXPECT_EQ(get("/raw/" + id).status, 200);          // views book nothing
  EXPECT_EQ(call("HEAD", "/d/" + id).status, 200);   // nor does HEAD
  EXPECT_EQ(get("/d/" + id, {{"Range", "bytes=2000-"}}).status, 416);  // nothing sent
  auto rows = traffic(id, 2);
  // Exactly two: the view, the HEAD and the 416 must have added no row of their own.
  ASSERT_EQ(rows.size(), 2u);
  // Each handler books after its last byte, so the second download's row
  // can come first: the whole file is the larger one.
  std::sort(rows.begin(), rows.end(), [](const TrafficRow& a, const TrafficRow& b) { return a.bytes > b.bytes; });
  EXPECT_EQ(rows[0].mode, "proxy");
  EXPECT_EQ(rows[0].status, "completed");
  EXPECT_EQ(rows[0].bytes, size);
  EXPECT_EQ(rows[0].estimated, 0);
  EXPECT_EQ(rows[1].status, "completed");
  EXPECT_EQ(rows[1].bytes, 500);
}

TEST_F(Downloads, InterruptedDownloadIsBooked) {
  // Much larger than the quarter MiB the client takes, so the handler is still copying when the
  // connection closes.
  const int64_t size = 64 << 20;
  const std::string id = addFile({.patternSize = size});
  HttpRequest req;
  req.url = t_.url("/d/" + id);
  size_t received = 0;
  req.bodySink = [&](const char*, size_t n) {
    received += n;
    return received < (256 << 10);  // hang up after a quarter MiB
  };
  auto r = http(req);
  EXPECT_FALSE(r.error.empty());
  // The status arrived before the hang-up, so it says nothing about completeness; the error does.
  EXPECT_EQ(r.status, 200);

  // The handler books when its copy ends, which is after our hang-up.
  std::vector<TrafficRow> rows = traffic(id, 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "interrupted");
  EXPECT_LT(rows[0].bytes, size);
  EXPECT_GE(rows[0].bytes, 0);
  // A step that fails is not counted in part, so the booked bytes are a whole number of send
  // steps. Zero is allowed, since the client may leave during the first one.
  EXPECT_EQ(rows[0].bytes % static_cast<int64_t>(downloadSendStep), 0);
  EXPECT_EQ(count(id), 1);  // counted before the first byte
}

TEST_F(Downloads, LargeFileBySendfile) {
  const int64_t size = 20 << 20;
  const std::string id = addFile({.patternSize = size});
  // The middle range is 6291999 - 2097000 + 1 = 4195000 bytes and crosses the 2, 4 and 6 MiB
  // marks, so an offset error at such a boundary would show. The suffix row reads the last three
  // bytes.
  struct Case {
    std::string range;
    long status;
    int64_t from, length;
  } cases[] = {
      {"", 200, 0, size},
      {"bytes=2097000-6291999", 206, 2097000, 4195000},
      {"bytes=-3", 206, size - 3, 3},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.url = t_.url("/d/" + id);
    if (!c.range.empty()) req.headers.emplace_back("Range", c.range);
    // Starts at the range's own offset, since patternByte needs the position in the object and not
    // in the body.
    int64_t pos = c.from;
    bool same = true;
    req.bodySink = [&](const char* data, size_t n) {
      // Compares the bytes as they arrive instead of collecting 20 MiB. After a first mismatch it
      // stops comparing, but pos still advances, so the length check stays meaningful.
      for (size_t i = 0; i < n && same; i++) same = data[i] == patternByte(pos + static_cast<int64_t>(i));
      pos += static_cast<int64_t>(n);
      return true;
    };
    auto r = http(req);
    EXPECT_EQ(r.error, "") << c.range;
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_TRUE(same) << c.range;
    EXPECT_EQ(pos - c.from, c.length) << c.range;
  }
  auto rows = traffic(id, 3);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].bytes, size);
  EXPECT_EQ(rows[1].bytes, 4195000);
  for (const auto& row : rows) EXPECT_EQ(row.status, "completed");
}

TEST_F(Downloads, PasswordGate) {
  auto hash = hashFilePassword("correct horse");
  ASSERT_TRUE(hash);
  const std::string id = addFile({.password = *hash});

  // A program is told with JSON and a stable code it can act on. The refused request neither
  // counts nor may be cached.
  auto program = get("/d/" + id, {{"Accept", "application/json"}});
  EXPECT_EQ(program.status, 401);
  auto body = json::parseFirst(program.body);
  ASSERT_TRUE(body.ok) << program.body;
  EXPECT_EQ(body.value.value("code", ""), "FILE_PASSWORD_REQUIRED");
  EXPECT_EQ(program.header("Cache-Control"), "private, no-store");
  EXPECT_EQ(count(id), 0);

  EXPECT_EQ(call("HEAD", "/raw/" + id).status, 401);
  auto wrong = get("/raw/" + id, {{"X-Download-Password", "wrong"}});
  EXPECT_EQ(wrong.status, 401);
  // A wrong password is answered in JSON too, though this request sent no Accept header.
  EXPECT_EQ(wrong.header("Content-Type").substr(0, 16), "application/json");

  // The browser gets the password page instead of the share page.
  auto page = get("/d/" + id, kBrowser);
  EXPECT_EQ(page.status, 401);
  EXPECT_NE(page.body.find("此文件需要密码"), std::string::npos);

  // The password comes in a header with the request itself; no earlier login step is needed.
  auto ok = get("/raw/" + id, {{"X-Download-Password", "correct horse"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "0123456789abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(ok.header("Cache-Control"), "private, no-store");
  EXPECT_EQ(ok.header("Referrer-Policy"), "no-referrer");
  // A password file is always an attachment, also on the view paths.
  EXPECT_EQ(ok.header("Content-Disposition"), "attachment; filename=report.txt");
  // Still zero: the one request that was let through used /raw/, and a view does not count even
  // behind a password.
  EXPECT_EQ(count(id), 0);
}

// Every answer that carries the bytes is a sandbox: an uploaded page never
// runs as this server, whichever path shows it. The answers are otherwise
// the same (type, disposition, ranges, HEAD); the server's own pages on
// these paths (the share page, the password page) keep their own policy.
TEST_F(Downloads, StoredBytesAreShownInASandbox) {
  // The script would call an admin endpoint if a browser ran the page with this server's origin;
  // the sandbox policy is there to stop that.
  const std::string html =
      "<!doctype html><h1>hello</h1><script>fetch('/api/admin/api-keys', {method: 'POST'})</script>";
  const std::string id = addFile({.name = "page.html", .contentType = "text/html", .content = html});
  auto hash = hashFilePassword("correct horse");
  ASSERT_TRUE(hash);
  const std::string locked = addFile({.name = "locked.html", .contentType = "text/html", .content = html,
                                      .password = *hash});
  const std::string n = std::to_string(html.size());
  const std::string sandbox = "sandbox allow-downloads";
  const std::string passwordPage =
      "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'";
  // Apart from the policy, the columns are the ordinary answer headers, so the table also shows
  // that the sandbox changed nothing else. The range "bytes=2-9" is 8 bytes, the "doctype " after
  // the first two characters.
  struct Case {
    const char* name;
    std::string method, path;
    Headers headers;
    long status;
    std::string policy, type, disposition, range, length, body;
  } cases[] = {
      {"raw", "GET", "/raw/" + id, {}, 200, sandbox, "text/html", "inline", "", n, html},
      {"raw in a browser", "GET", "/raw/" + id, kBrowser, 200, sandbox, "text/html", "inline", "", n, html},
      {"play in a browser", "GET", "/i/" + id + "?play=1", kBrowser, 200, sandbox, "text/html", "inline", "", n, html},
      {"view by a program", "GET", "/i/" + id, {}, 200, sandbox, "text/html", "inline", "", n, html},
      {"a range", "GET", "/raw/" + id, {{"Range", "bytes=2-9"}}, 206, sandbox, "text/html", "inline",
       "bytes 2-9/" + n, "8", html.substr(2, 8)},
      {"head", "HEAD", "/i/" + id + "?play=1", {}, 200, sandbox, "text/html", "inline", "", n, ""},
      {"download", "GET", "/d/" + id + "?download=1", kBrowser, 200, sandbox, "text/html", "attachment", "", n, html},
      {"download by a program", "GET", "/d/" + id, {}, 200, sandbox, "text/html", "attachment", "", n, html},
      {"password file opened", "GET", "/raw/" + locked, {{"X-Download-Password", "correct horse"}}, 200, sandbox,
       "text/html", "attachment", "", n, html},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.header("Content-Security-Policy"), c.policy) << c.name;
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.name;
    // The file name is chosen by whether the path holds the locked file's id, which saves a column
    // in the table.
    EXPECT_EQ(r.header("Content-Disposition"), c.disposition + (c.path.find(locked) == std::string::npos
                                                                      ? "; filename=page.html"
                                                                      : "; filename=locked.html"))
        << c.name;
    EXPECT_EQ(r.header("Content-Range"), c.range) << c.name;
    // The HEAD row has the full length here but an empty body below.
    EXPECT_EQ(r.header("Content-Length"), c.length) << c.name;
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes") << c.name;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
  // The server's own pages on the same paths.
  for (const std::string& path : {"/d/" + id, "/i/" + id}) {
    auto page = get(path, kBrowser);
    EXPECT_EQ(page.status, 200) << path;
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8") << path;
    // The share page is sent without a policy header; a sandbox here would mean that the rule for
    // stored bytes had spilled over to the server's own pages.
    EXPECT_EQ(page.header("Content-Security-Policy"), "") << path;
  }
  // Even /raw/, which has no share page, shows a browser the password page when the password is
  // missing, with a policy that allows its inline style and its form.
  auto gate = get("/raw/" + locked, kBrowser);
  EXPECT_EQ(gate.status, 401);
  EXPECT_EQ(gate.header("Content-Security-Policy"), passwordPage);
  // Only the two downloads counted.
  EXPECT_EQ(count(id), 2);
}

}  // namespace
}  // namespace lumbra
