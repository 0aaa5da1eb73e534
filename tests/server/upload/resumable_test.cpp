/*
 * Tests the steps of an upload session: reading checksum texts, receiving a body into a spool file
 * under a size limit, turning failures into HTTP answers, deciding whether a session may still be
 * written, working out its deadline and headers, and locking it. Most tests drive a running app
 * directly, feeding bodies through a small reader and catching answers in a recorder; the last one
 * sends real requests over loopback. Database rows are inserted and then loaded back, so the app's
 * steps see records as the database layer yields them. Tests that spool bodies also look into the
 * spool folder afterwards, because a spool file must not outlive its owner.
 */
#include "server/upload/resumable.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/core/timeutil.h"
#include "lib/crypto/crypto.h"
#include "lib/http/mux.h"
#include "server/base/fsutil.h"
#include "server/base/helpers.h"
#include "server/base/jsonapi.h"
#include "server/upload/upload_domain.h"
#include "server/upload/upload_lock.h"
#include "tests/support/app_fixture.h"
#include "tests/support/recorder.h"
#include "tests/support/support.h"

namespace lumbra {
namespace {

using test::ResponseRecorder;

// Encodes the raw digest bytes, not their hex text, which is the form that follows the algorithm
// word in Upload-Checksum. A sha256 digest of 32 bytes gives 44 characters, the last being one
// '='.
std::string sha256B64(std::string_view data) { return crypto::base64Std(crypto::bytesView(crypto::sha256(data))); }
std::string sha1B64(std::string_view data) { return crypto::base64Std(crypto::bytesView(crypto::sha1(data))); }

json::Value bodyOf(const ResponseRecorder& w) { return json::Value::parse(w.body); }

// A negative duration gives a moment in the past, which the tests use for sessions whose deadline
// is over.
std::string timeFromNow(std::chrono::seconds d) { return timeutil::formatRFC3339(timeutil::now() + d); }

// The error code overload yields no entries for a folder that does not exist, so a missing folder
// and an empty one both give an empty list. Checks for leftovers therefore hold even where the
// folder was never made.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The columns of a files row that the session plumbing reads.
struct Row {
  // The defaults describe a live anonymous session: preparing, one hour left, no API key, no
  // provider upload and no stored mode. Tests change just the columns they are about.
  std::string id = "file1";
  std::string status = "preparing";
  std::string createdAt = isoNow();
  std::optional<std::string> expiresAt;
  // Lies ahead by default, so a row counts as past its deadline only where a test says so.
  std::optional<std::string> uploadExpiresAt = timeFromNow(std::chrono::hours(1));
  std::optional<std::string> apiKeyID;
  std::optional<std::string> providerUploadID;
  std::string uploadMode;
  // Eleven is the length of "hello world"; -1 stands for a size that was not declared.
  int64_t expectedSize = 11;
  int64_t uploadOffset = 0;
};

// Returns a value, so the fatal ASSERT macros cannot be used here. A failed insert or load is
// recorded as a test failure and the caller goes on, with an empty record if the load failed. Ids
// must be unique within one app, since its rows share a table.
fileRecord insertAndLoad(test::RunningApp& app, const Row& r) {
  auto res = app.db()->exec(
      "INSERT INTO files (id, name, content_type, size, expected_size, status, storage_path, api_key_id, created_at, "
      "expires_at, upload_expires_at, provider_upload_id, upload_mode, upload_offset) "
      "VALUES (?, 'a.bin', 'application/octet-stream', 0, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      r.id, r.expectedSize, r.status, "files/" + r.id, r.apiKeyID, r.createdAt, r.expiresAt, r.uploadExpiresAt,
      r.providerUploadID, r.uploadMode, r.uploadOffset);
  EXPECT_TRUE(res) << res.error().message();
  auto f = getFile(http::BackgroundContext::instance(), *app.db(), r.id);
  EXPECT_TRUE(f) << f.error().message();
  return f ? *f : fileRecord{};
}

// A context whose client has already gone.
class GoneContext : public http::Context {
 public:
  // Reports the end from the first question on, so a wait for a lock that is taken gives up
  // instead of blocking the test.
  bool done() const override { return true; }
};

// ---- checksum texts ----

TEST(ParseUploadChecksum, AcceptedAndRefusedForms) {
  const std::string d256 = crypto::base64Std(std::string(32, '\x5a'));
  const std::string d20 = crypto::base64Std(std::string(20, '\x5a'));
  // The first 30 bytes become 40 slashes; the last two, with four zero bits... give "//8" and one
  // '='. Swapping '/' for '_' then yields the same digest in the URL alphabet, which must be
  // refused.
  const std::string slashes = crypto::base64Std(std::string(32, '\xff'));  // "////...8="
  std::string urlForm = slashes;
  std::replace(urlForm.begin(), urlForm.end(), '/', '_');
  std::string unpadded = d256;
  unpadded.pop_back();
  // Proves that pop_back took off padding and not a digit of the digest; otherwise the unpadded
  // case would be refused for another reason than the one it names.
  ASSERT_EQ(d256.back(), '=');

  struct Case {
    std::string name, text;
    bool ok;
    size_t digestSize;  // 0: no checksum given
  };
  // The rules shown here: exactly two words with blanks or tabs around and between them, the
  // algorithm in lower case, and padded standard base64 whose decoded length fits the algorithm,
  // 32 bytes for sha256 and 20 for sha1. An empty text is accepted as no checksum, but a text of
  // blanks is refused.
  const std::vector<Case> cases = {
      {"empty means none", "", true, 0},
      {"sha256", "sha256 " + d256, true, 32},
      {"sha1", "sha1 " + d20, true, 20},
      {"two blanks", "sha256  " + d256, true, 32},
      {"tab and outer spaces", "  sha256\t" + d256 + " ", true, 32},
      {"slashes in digest", "sha256 " + slashes, true, 32},
      {"sha256 with 20 bytes", "sha256 " + d20, false, 0},
      {"sha1 with 32 bytes", "sha1 " + d256, false, 0},
      {"upper-case algorithm", "SHA256 " + d256, false, 0},
      {"mixed-case algorithm", "Sha1 " + d20, false, 0},
      {"other algorithm", "md5 " + crypto::base64Std(std::string(16, 'x')), false, 0},
      {"one word", "sha256", false, 0},
      {"digest only", d256, false, 0},
      {"three words", "sha256 " + d256 + " extra", false, 0},
      {"unpadded base64", "sha256 " + unpadded, false, 0},
      {"url alphabet", "sha256 " + urlForm, false, 0},
      {"not base64", "sha256 !!!!", false, 0},
      {"colon form", "sha256:" + d256, false, 0},
      {"blank only", "   ", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseUploadChecksum(c.text);
    // Has to be fatal: the lines below take either the error or the value out of the result, and
    // the wrong one would not be there.
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(is(r.error(), errInvalidChecksum));
      EXPECT_EQ(r.error().message(),
                "invalid or unsupported Upload-Checksum; use sha256 or sha1 followed by a base64 digest");
      continue;
    }
    EXPECT_EQ(r->given(), c.digestSize != 0);
    EXPECT_EQ(r->digest.size(), c.digestSize);
    // An empty text succeeds without a checksum, so the hasher is looked at only when one was
    // given.
    if (r->given()) {
      EXPECT_EQ(r->hasher->size(), c.digestSize);
    }
  }
}

// Unlike the parser above, this one takes sha256 only and returns text: the algorithm, one space
// and the digest. Texts that differ just in their blanks thus come out equal and can be compared
// as strings.
TEST(CanonicalWholeChecksum, Table) {
  const std::string raw(32, '\x01');
  const std::string d256 = crypto::base64Std(raw);
  struct Case {
    std::string name, text;
    std::optional<std::string> want;  // nullopt: errInvalidChecksum
  };
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"canonical stays", "sha256 " + d256, "sha256 " + d256},
      {"two blanks become one", "sha256  " + d256, "sha256 " + d256},
      {"tab and outer spaces", " sha256\t" + d256 + "\n", "sha256 " + d256},
      {"sha1 refused", "sha1 " + crypto::base64Std(std::string(20, '\x01')), std::nullopt},
      {"upper-case algorithm", "SHA256 " + d256, std::nullopt},
      {"20-byte digest", "sha256 " + crypto::base64Std(std::string(20, '\x01')), std::nullopt},
      {"one word", "sha256", std::nullopt},
      {"three words", "sha256 " + d256 + " x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = canonicalWholeChecksum(c.text);
    // The wanted empty string is a present value and not nullopt, so the empty input takes the
    // success branch and must give back an empty text.
    if (!c.want) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(is(r.error(), errInvalidChecksum));
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *c.want);
    }
  }
}

TEST(UploadMode, FromRow) {
  struct Case {
    std::string mode;
    std::optional<std::string> provider;
    std::string want;
  };
  // A stored mode wins, so "single" stays single even with a provider upload id. Without a mode
  // the id decides by its presence alone: an empty id still means multipart, and only a NULL one
  // means single.
  const std::vector<Case> cases = {
      {"sequential", std::nullopt, "sequential"},
      {"single", std::string("up-1"), "single"},
      {"", std::string("up-1"), "multipart"},
      {"", std::string(""), "multipart"},
      {"", std::nullopt, "single"},
  };
  for (const Case& c : cases) {
    fileRecord f;
    f.UploadMode = c.mode;
    f.ProviderUploadID = c.provider;
    EXPECT_EQ(uploadMode(f), c.want) << c.mode;
  }
}

// ---- the App's steps ----

class Resumable : public ::testing::Test {
 protected:
  test::RunningApp& app() { return t.app(); }
  std::string spoolDir() const { return t.dataDir() + "/tmp/upload-bodies"; }
  // GoogleTest builds the fixture anew for each test, so every test here starts with its own app
  // and data folder.
  test::TestApp t;
};

// Hands out a text in small steps and, optionally, breaks off like a
// client that goes away mid-body.
class StepReader : public BlobReader {
 public:
  // The step caps how much one read returns, whatever the size of the caller's buffer. If breakAt
  // is not given, or lies beyond the data, the text ends normally.
  StepReader(std::string data, size_t step, std::optional<size_t> breakAt = std::nullopt)
      : data_(std::move(data)), step_(step), breakAt_(breakAt) {}
  Result<size_t> read(std::span<char> buf) override {
    // Fails once breakAt bytes are out. With 11 bytes and breakAt 5, the first read gives 5 bytes
    // and the second fails; with breakAt 0 the very first read fails.
    if (breakAt_ && pos_ >= *breakAt_) return fail("unexpected EOF");
    size_t end = breakAt_ ? std::min(*breakAt_, data_.size()) : data_.size();
    // At the end of the data this becomes 0, which is how a reader reports the end of the body.
    // Capping at end keeps bytes past the break from being handed out.
    size_t n = std::min({buf.size(), step_, end - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
  std::optional<size_t> breakAt_;
};

TEST_F(Resumable, CheckedBodyAndErrorPrecedence) {
  const std::string hello = "hello world";  // 11 bytes
  // At 7001 bytes a read this takes at least 450 reads, and the odd 7 bytes keep the length from
  // being a whole number of mebibytes.
  std::string big(3 * 1024 * 1024 + 7, '\0');
  // The first term repeats every 256 bytes; the second adds one for each further 4096, so
  // neighbouring 4 KiB blocks differ and swapping them would change the digest.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 31 + i / 4096);
  const std::string goodSHA = "sha256 " + sha256B64(hello);
  // Digest of a text that is also 11 bytes long, so a body of the right size can fail on the
  // checksum alone.
  const std::string badSHA = "sha256 " + sha256B64("hello worle");
  const std::string goodSHA1 = "sha1 " + sha1B64(hello);
  const std::string badSHA1 = "sha1 " + sha1B64("other");
  const std::string tooLarge = "Upload request exceeds the permitted size";

  struct Case {
    std::string name, body;
    // An expected size of -1 accepts any length; the limit still applies.
    int64_t expected, limit;
    std::string checksum;
    std::optional<size_t> breakAt;
    int status;  // 0: accepted
    std::string message, code;
  };
  // Failures have a fixed rank: the limit (413), then the size (409), then the digest (422). A
  // 12-byte body with 12 expected and a limit of 11 gets 413 although its size is as declared, and
  // 10 bytes with a wrong digest get 409. A limit equal to the body's length is still enough.
  const std::vector<Case> cases = {
      {"exact size, no checksum", hello, 11, 11, "", {}, 0, "", ""},
      {"any size", hello, -1, 100, "", {}, 0, "", ""},
      {"sha256 matches", hello, 11, 100, goodSHA, {}, 0, "", ""},
      {"sha1 matches, sha256 returned", hello, 11, 100, goodSHA1, {}, 0, "", ""},
      {"empty body", "", 0, 10, "sha256 " + sha256B64(""), {}, 0, "", ""},
      {"several chunks with checksum", big, static_cast<int64_t>(big.size()), static_cast<int64_t>(big.size()),
       "sha1 " + sha1B64(big), {}, 0, "", ""},
      {"one byte over the limit", hello + "!", -1, 11, "", {}, 413, tooLarge, "PAYLOAD_TOO_LARGE"},
      {"over the limit beats size and checksum", hello + "!", 12, 11, badSHA, {}, 413, tooLarge, ""},
      {"several chunks, one byte over", big, -1, static_cast<int64_t>(big.size()) - 1, "", {}, 413, tooLarge, ""},
      {"one byte short", "hello worl", 11, 100, "", {}, 409, "blob size mismatch: expected 11, got 10", ""},
      {"one byte long", hello + "!", 11, 100, "", {}, 409, "blob size mismatch: expected 11, got 12", ""},
      {"right size, wrong sha256", hello, 11, 100, badSHA, {}, 422, "Upload checksum does not match",
       "CHECKSUM_MISMATCH"},
      {"right size, wrong sha1", hello, 11, 100, badSHA1, {}, 422, "Upload checksum does not match",
       "CHECKSUM_MISMATCH"},
      {"wrong size and wrong checksum", "hello worl", 11, 100, badSHA, {}, 409,
       "blob size mismatch: expected 11, got 10", ""},
      {"invalid checksum text", hello, 11, 100, "SHA256 " + sha256B64(hello), {}, 400,
       "invalid or unsupported Upload-Checksum; use sha256 or sha1 followed by a base64 digest", ""},
      {"client broke off", hello, 11, 100, goodSHA, size_t{5}, 503, "Cannot receive upload body", ""},
      {"client broke off at once", hello, 11, 100, "", size_t{0}, 503, "Cannot receive upload body", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The reader and the result live in this inner block. Accepted bodies are not discarded by
      // hand, so it is the end of the block that destroys the result and removes its spool file,
      // before the folder is checked for leftovers.
      StepReader reader(c.body, 7001, c.breakAt);
      auto r = app().uploads().checkedBody(reader, c.expected, c.limit, c.checksum);
      if (c.status == 0) {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->size, static_cast<int64_t>(c.body.size()));
        // The result carries the sha256 of the received bytes whatever the sender gave: a sha1, a
        // sha256 or nothing.
        EXPECT_EQ(r->checksum, "sha256 " + sha256B64(c.body));
        ASSERT_TRUE(r->file.open());
        EXPECT_EQ(dirName(r->file.path()), spoolDir());
        EXPECT_EQ(listDir(spoolDir()).size(), 1u);
        // Searching backwards from position 0 can match only at the start, so this tests for the
        // prefix.
        EXPECT_EQ(listDir(spoolDir())[0].rfind("body-", 0), 0u);
        struct stat st {};
        ASSERT_EQ(::stat(r->file.path().c_str(), &st), 0);
        // The mask drops the file type bits and leaves the permissions: the owner may read and
        // write, others have no access.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // Handed over at its start: reading gives the whole body.
        std::string back;
        char buf[65536];
        for (;;) {
          auto n = r->file.read(buf);
          ASSERT_TRUE(n);
          if (*n == 0) break;
          back.append(buf, *n);
        }
        // Compared inside EXPECT_TRUE, so that a failure does not print megabytes of body.
        EXPECT_TRUE(back == c.body);
      } else {
        ASSERT_FALSE(r);
        ResponseRecorder w;
        answerBodyFailure(w, r.error());
        EXPECT_EQ(w.status(), c.status);
        auto body = bodyOf(w);
        EXPECT_EQ(body["error"], c.message);
        // An empty code in the table means the case does not check that field, not that the answer
        // must lack it.
        if (!c.code.empty()) {
          EXPECT_EQ(body["code"], c.code);
        }
        EXPECT_EQ(body["success"], false);
      }
    }
    EXPECT_TRUE(listDir(spoolDir()).empty()) << "spool files left behind";
  }
  struct stat st {};
  // The folder stays when its spool files go, and only its owner may enter it.
  ASSERT_EQ(::stat(spoolDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Callers tell the failures apart with is(), so each must keep its error identity, not just a
// fitting text. The three bodies break one rule each: 6 bytes over a limit of 5, 3 bytes where 4
// are expected, and 3 bytes as expected with the digest of another text.
TEST_F(Resumable, CheckedBodyErrorsKeepTheirIdentity) {
  StepReader over("abcdef", 100);
  auto r = app().uploads().checkedBody(over, -1, 5, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), http::errBodyTooLarge));
  EXPECT_NE(r.error().message().find("5"), std::string::npos) << r.error().message();

  StepReader shortBody("abc", 100);
  r = app().uploads().checkedBody(shortBody, 4, 10, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errBlobSizeMismatch));

  StepReader wrong("abc", 100);
  r = app().uploads().checkedBody(wrong, 3, 10, "sha256 " + sha256B64("abd"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errChecksumMismatch));
  EXPECT_EQ(r.error().message(), "checksum mismatch");
}

TEST_F(Resumable, RequestBodyLimitOfAHandlerIsTooLarge) {
  // A handler that caps the body itself: the reader's own "too large"
  // error gets the same 413 as checkedBody's limit.
  test::StringBody body("0123456789");
  // Lies below the 100 given to checkedBody, so with ten bytes waiting it is the body's own limit
  // that is hit first.
  body.limit(4);
  BodyReader reader(body);
  auto r = app().uploads().checkedBody(reader, -1, 100, "");
  ASSERT_FALSE(r);
  ResponseRecorder w;
  answerBodyFailure(w, r.error());
  EXPECT_EQ(w.status(), 413);
  EXPECT_EQ(bodyOf(w)["error"], "Upload request exceeds the permitted size");
  EXPECT_TRUE(listDir(spoolDir()).empty());
}

TEST_F(Resumable, UnusableSpoolFolderIs503) {
  // The parent folder must exist before a plain file can take the place of the spool folder. With
  // a file there, no spool file can be created below that path.
  ASSERT_TRUE(mkdirAll(t.dataDir() + "/tmp", 0700));
  test::writeFile(spoolDir(), "not a directory");
  StepReader reader("abc", 100);
  auto r = app().uploads().checkedBody(reader, 3, 10, "");
  ASSERT_FALSE(r);
  ResponseRecorder w;
  answerBodyFailure(w, r.error());
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(bodyOf(w)["error"], "Cannot receive upload body");
}

TEST_F(Resumable, DiscardBodyRemovesTheFileOnce) {
  StepReader reader("abc", 100);
  auto r = app().uploads().checkedBody(reader, 3, 10, "");
  ASSERT_TRUE(r);
  const std::string path = r->file.path();
  ASSERT_TRUE(std::filesystem::exists(path));
  // Ownership of the file moves with the object. The source must end up closed, or its destruction
  // would delete a file that now belongs to the new holder.
  SpooledBody moved = std::move(r->file);
  EXPECT_FALSE(r->file.open());
  EXPECT_TRUE(std::filesystem::exists(path));
  discardBody(moved);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(moved.open());
  discardBody(moved);  // a second discard is harmless
  EXPECT_TRUE(listDir(spoolDir()).empty());
}

// A checked body is stored by taking its spool file over; the stored
// object must survive the spool's deletion and carry the digest's ETag.
// A body that was partly read must be copied instead, from where it is.
TEST_F(Resumable, StoringACheckedBodyTakesItsFileOver) {
  auto store = app().stores()->Select("");
  ASSERT_TRUE(store) << store.error().message();
  const std::string data(300000, 'q');
  for (bool partlyRead : {false, true}) {
    SCOPED_TRACE(partlyRead ? "partly read" : "untouched");
    StepReader reader(data, 4096);
    auto body = app().uploads().checkedBody(reader, static_cast<int64_t>(data.size()), 1 << 20, "");
    ASSERT_TRUE(body) << body.error().message();
    // An untouched body offers its spool file, which lets the store take the file over; after the
    // first read it offers none, and the store has to copy.
    ASSERT_NE(body->file.spoolFile(), nullptr);
    int64_t size = static_cast<int64_t>(data.size());
    std::string want = data;
    if (partlyRead) {
      char first[10];
      // The size and wanted text below count on this read filling all ten bytes, which leaves
      // 299990 of the 300000 for the store.
      ASSERT_TRUE(body->file.read(std::span<char>(first, sizeof first)));
      EXPECT_EQ(body->file.spoolFile(), nullptr);
      size -= 10;
      want = data.substr(10);
    }
    const std::string key = partlyRead ? "objects/copied" : "objects/linked";
    auto info = (*store)->Put(http::BackgroundContext::instance(), key, body->file, size, "");
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->Size, size);
    // The ETag covers the bytes that were stored, so in the partly read case it is the digest of
    // the text without its first ten bytes.
    EXPECT_EQ(info->ETag, crypto::hexLower(crypto::sha256(want)));
    struct stat spool {}, blob {};
    ASSERT_EQ(::stat(body->file.path().c_str(), &spool), 0);
    ASSERT_EQ(::stat((t.dataDir() + "/" + key).c_str(), &blob), 0);
    // Two names of one file share an inode number, while a copy has its own. This has to be looked
    // at before the discard, as the spool path is gone afterwards and a freed number could be used
    // again.
    EXPECT_EQ(spool.st_ino == blob.st_ino, !partlyRead);
    discardBody(body->file);
    auto back = (*store)->OpenRange(http::BackgroundContext::instance(), key, 0, -1);
    ASSERT_TRUE(back) << back.error().message();
    // One byte more than expected leaves room for an object that is too long to show itself,
    // instead of being cut to the wanted length. The loop stops at the end of the object or when
    // this buffer is full.
    std::string got(want.size() + 1, '\0');
    size_t n = 0;
    while (n < got.size()) {
      auto r = back->Reader->read(std::span<char>(got.data() + n, got.size() - n));
      ASSERT_TRUE(r);
      if (*r == 0) break;
      n += *r;
    }
    got.resize(n);
    EXPECT_EQ(got, want);
  }
  EXPECT_TRUE(listDir(spoolDir()).empty());
}

TEST_F(Resumable, BodyFailureAnswers) {
  struct Case {
    std::string name;
    Error err;
    int status;
    std::string message;
  };
  // Wrapped errors must still be recognised, and their "part 3: " prefix must not reach the
  // client. A size mismatch is the one that shows the error's own text. An unknown error gets a
  // general 503, so the path in its message stays out of the answer.
  const std::vector<Case> cases = {
      {"mismatch wrapped", wrap(errChecksumMismatch, "part 3: "), 422, "Upload checksum does not match"},
      {"invalid", errInvalidChecksum, 400,
       "invalid or unsupported Upload-Checksum; use sha256 or sha1 followed by a base64 digest"},
      {"too large", bodyTooLarge(10), 413, "Upload request exceeds the permitted size"},
      {"request body limit", http::errBodyTooLarge, 413, "Upload request exceeds the permitted size"},
      {"size mismatch bare", errBlobSizeMismatch, 409, "blob size mismatch"},
      {"no place to wait for the body", wrap(http::errBodyWaitsFull, "part 3: "), 503,
       "The server is busy receiving other request bodies"},
      {"anything else", Error("write /x: No space left on device"), 503, "Cannot receive upload body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseRecorder w;
    answerBodyFailure(w, c.err);
    EXPECT_EQ(w.status(), c.status);
    auto body = bodyOf(w);
    EXPECT_EQ(body["error"], c.message);
    // Sending the same request again cannot help here, so the answer says it is not retryable and
    // names no delay, though the hint asks for the original bytes once more.
    if (c.status == 422) {
      EXPECT_EQ(body["code"], "CHECKSUM_MISMATCH");
      EXPECT_EQ(body["retryable"], false);
      EXPECT_EQ(body["hint"], "Resend the original bytes with a correct checksum.");
      EXPECT_EQ(body["action"], "retry_chunk");
      EXPECT_FALSE(body.contains("retryAfterSeconds"));
    }
    // Both 503 cases are passing conditions on the server's side, so the client is told that it
    // may retry and to wait five seconds.
    if (c.status == 503) {
      EXPECT_EQ(body["retryable"], true);
      EXPECT_EQ(w.header().get("Retry-After"), "5");
    }
  }
}

TEST_F(Resumable, ActiveUpload) {
  const std::string future = timeFromNow(std::chrono::hours(2));
  const std::string past = timeFromNow(-std::chrono::hours(1));
  struct Case {
    std::string name, status, uploadExpiresAt;
    int answer;  // 0: writable
    std::string goneStatus;
  };
  // A stored cancelled or expired status is answered first and named as it is. Next comes the
  // deadline, which turns preparing and done alike into "expired". Only before the deadline does a
  // done session get 409 instead of 410.
  const std::vector<Case> cases = {
      {"preparing before deadline", "preparing", future, 0, ""},
      {"cancelled", "cancelled", future, 410, "cancelled"},
      {"expired status", "expired", future, 410, "expired"},
      {"preparing past deadline", "preparing", past, 410, "expired"},
      {"done before deadline", "done", future, 409, ""},
      {"done after deadline", "done", past, 410, "expired"},
      {"cancelled after deadline", "cancelled", past, 410, "cancelled"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Row row;
    // The cases share one app and so one table; the counter keeps their ids apart.
    row.id = "act" + std::to_string(n++);
    row.status = c.status;
    row.uploadExpiresAt = c.uploadExpiresAt;
    fileRecord f = insertAndLoad(app(), row);
    ResponseRecorder w;
    bool ok = app().uploads().activeUpload(w, f);
    EXPECT_EQ(ok, c.answer == 0);
    if (c.answer == 0) {
      // When the session is writable nothing may be sent, since the caller still has to write its
      // own answer.
      EXPECT_FALSE(w.wroteHeader());
      continue;
    }
    EXPECT_EQ(w.status(), c.answer);
    auto body = bodyOf(w);
    if (c.answer == 409) {
      EXPECT_EQ(body["error"], "Upload is not writable");
      EXPECT_FALSE(body.contains("status"));
      continue;
    }
    EXPECT_EQ(body["code"], "UPLOAD_GONE");
    EXPECT_EQ(body["error"], "Upload session is cancelled or expired");
    EXPECT_EQ(body["retryable"], false);
    EXPECT_EQ(body["hint"], "Create a new upload session.");
    EXPECT_EQ(body["action"], "prepare_upload");
    EXPECT_FALSE(body.contains("retryAfterSeconds"));
    EXPECT_EQ(body["status"], c.goneStatus);
    EXPECT_EQ(body["uploadExpiresAt"], c.uploadExpiresAt);
  }
}

TEST_F(Resumable, UploadDeadline) {
  using std::nullopt;
  struct Case {
    std::string name, createdAt;
    std::optional<std::string> uploadExpiresAt, expiresAt;
    std::string want;
  };
  // The deadline is upload_expires_at, or created_at plus 24 hours where that is NULL or empty,
  // and an earlier expires_at cuts it short. Created on 1 January at 10:00, a session ends on 2
  // January at 10:00; an expires_at of 09:59:59 that day wins, one on 5 January does not. Times
  // with an offset are compared as moments: 08:00+02:00 is 06:00Z.
  const std::vector<Case> cases = {
      {"upload_expires_at", "2030-01-01T00:00:00Z", "2030-01-01T06:00:00Z", nullopt, "2030-01-01T06:00:00Z"},
      {"NULL: created_at + 24h", "2030-01-01T10:00:00Z", nullopt, nullopt, "2030-01-02T10:00:00Z"},
      {"empty text: created_at + 24h", "2030-01-01T10:00:00Z", "", nullopt, "2030-01-02T10:00:00Z"},
      {"earlier expires_at wins", "2030-01-01T10:00:00Z", nullopt, "2030-01-02T09:59:59Z", "2030-01-02T09:59:59Z"},
      {"later expires_at ignored", "2030-01-01T10:00:00Z", nullopt, "2030-01-05T00:00:00Z", "2030-01-02T10:00:00Z"},
      {"expires_at before upload_expires_at", "2030-01-01T00:00:00Z", "2030-01-01T06:00:00Z",
       "2030-01-01T05:00:00Z", "2030-01-01T05:00:00Z"},
      {"empty expires_at ignored", "2030-01-01T00:00:00Z", "2030-01-01T06:00:00Z", "", "2030-01-01T06:00:00Z"},
      {"offset honoured", "2030-01-01T00:00:00Z", "2030-01-01T08:00:00+02:00", nullopt, "2030-01-01T06:00:00Z"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Row row;
    row.id = "dl" + std::to_string(n++);
    row.createdAt = c.createdAt;
    row.uploadExpiresAt = c.uploadExpiresAt;
    row.expiresAt = c.expiresAt;
    fileRecord f = insertAndLoad(app(), row);
    EXPECT_EQ(timeutil::formatRFC3339(app().uploads().uploadDeadline(f)), c.want);
  }
}

// Each stage is a start of the server over one data directory with the
// limits it names; a limit of 0 is set on the configuration, as the
// environment gives only positive ones.
TEST(ResumableLimits, SetUploadHeaders) {
  // Declared before the servers and so destroyed after them; the folder and its database have to
  // last through the restarts.
  test::TempDir dir;
  auto startWith = [&](int64_t maxUpload, int64_t keyMaxUpload, int64_t maxAppend) {
    return std::make_unique<test::TestApp>(test::ExistingDataDir(dir.path()), std::map<std::string, std::string>{},
                                           nullptr, [=](Config& c) {
                                             c.MaxUploadSize = maxUpload;
                                             c.APIKeyMaxUploadSize = keyMaxUpload;
                                             c.MaxAppendSize = maxAppend;
                                           });
  };
  // With the append limit at 0 the header must fall back to 67108864 bytes, which is 64 MiB.
  auto t = startWith(1000, 5000, 0);
  // Asks t anew on each call, because a reference kept across a restart would point to a server
  // that is gone.
  auto app = [&]() -> test::RunningApp& { return t->app(); };

  Row row;
  row.id = "hdr1";
  // Far enough ahead for max-age to stay positive, and written with an offset to show that
  // Upload-Expires is converted: 05:04:05+02:00 becomes 03:04:05 GMT.
  row.uploadExpiresAt = "2099-01-02T05:04:05+02:00";
  row.expectedSize = 11;
  fileRecord f = insertAndLoad(app(), row);
  {
    ResponseRecorder w;
    app().uploads().setUploadHeaders(w, f);
    const http::Headers& h = w.header();
    EXPECT_EQ(h.get("Cache-Control"), "no-store");
    EXPECT_EQ(h.get("Upload-Expires"), "Fri, 02 Jan 2099 03:04:05 GMT");
    const std::string limit = h.get("Upload-Limit");
    // The value of max-age runs down with the clock, so only the text before it is compared; the
    // next check rules out that it is 0.
    EXPECT_EQ(limit.rfind("max-size=1000, max-append-size=67108864, max-age=", 0), 0u) << limit;
    EXPECT_NE(limit, "max-size=1000, max-append-size=67108864, max-age=0");
    EXPECT_EQ(h.get("Upload-Complete"), "?0");
    EXPECT_EQ(h.get("Upload-Length"), "11");
    EXPECT_FALSE(h.has("Upload-Offset"));
    EXPECT_FALSE(w.wroteHeader());
  }

  // Stops the old server first. The assignment alone would build the new one while the old still
  // had the same data folder in use.
  t.reset();
  t = startWith(1000, 5000, 4096);
  struct Case {
    std::string name;
    Row row;
    std::string limit;  // whole Upload-Limit, "" when max-age is not pinned
    std::string complete;
    std::optional<std::string> length, offset;
  };
  // Builds a row from the defaults, its id and an edit, so a case in the table shows only what
  // sets it apart.
  auto make = [](std::string id, auto&& edit) {
    Row r;
    r.id = std::move(id);
    edit(r);
    return r;
  };
  // Past the deadline max-age is held at 0 and does not go negative, which makes the whole
  // Upload-Limit text fixed and comparable.
  const std::string past = timeFromNow(-std::chrono::minutes(5));
  // A non-empty key id selects the limit of 5000 instead of 1000. Upload-Length is left out for an
  // undeclared size but sent for a size of 0. Upload-Offset belongs to sequential sessions only,
  // so the multipart row's offset of 7 must not show. Upload-Complete follows the status and is ?1
  // for done.
  const std::vector<Case> cases = {
      {"after the deadline max-age is 0", make("h2", [&](Row& r) { r.uploadExpiresAt = past; }),
       "max-size=1000, max-append-size=4096, max-age=0", "?0", "11", std::nullopt},
      {"keyed sender", make("h3", [&](Row& r) { r.uploadExpiresAt = past; r.apiKeyID = "key1"; }),
       "max-size=5000, max-append-size=4096, max-age=0", "?0", "11", std::nullopt},
      {"empty key id is anonymous", make("h4", [&](Row& r) { r.uploadExpiresAt = past; r.apiKeyID = ""; }),
       "max-size=1000, max-append-size=4096, max-age=0", "?0", "11", std::nullopt},
      {"unknown size: no Upload-Length",
       make("h5", [&](Row& r) { r.uploadExpiresAt = past; r.expectedSize = -1; }),
       "max-size=1000, max-append-size=4096, max-age=0", "?0", std::nullopt, std::nullopt},
      {"zero size has Upload-Length", make("h6", [&](Row& r) { r.uploadExpiresAt = past; r.expectedSize = 0; }),
       "max-size=1000, max-append-size=4096, max-age=0", "?0", "0", std::nullopt},
      {"sequential gets Upload-Offset",
       make("h7", [&](Row& r) { r.uploadExpiresAt = past; r.uploadMode = "sequential"; r.uploadOffset = 7; }),
       "max-size=1000, max-append-size=4096, max-age=0", "?0", "11", "7"},
      {"multipart has no Upload-Offset",
       make("h8", [&](Row& r) { r.uploadExpiresAt = past; r.providerUploadID = "up"; r.uploadOffset = 7; }),
       "max-size=1000, max-append-size=4096, max-age=0", "?0", "11", std::nullopt},
      {"done is complete", make("h9", [&](Row& r) { r.uploadExpiresAt = past; r.status = "done"; }),
       "max-size=1000, max-append-size=4096, max-age=0", "?1", "11", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fileRecord rec = insertAndLoad(app(), c.row);
    ResponseRecorder w;
    app().uploads().setUploadHeaders(w, rec);
    const http::Headers& h = w.header();
    EXPECT_EQ(h.get("Upload-Limit"), c.limit);
    EXPECT_EQ(h.get("Upload-Complete"), c.complete);
    // Presence is compared apart from the value, so that a missing header is not mistaken for an
    // empty one.
    EXPECT_EQ(h.has("Upload-Length"), c.length.has_value());
    if (c.length) {
      EXPECT_EQ(h.get("Upload-Length"), *c.length);
    }
    EXPECT_EQ(h.has("Upload-Offset"), c.offset.has_value());
    if (c.offset) {
      EXPECT_EQ(h.get("Upload-Offset"), *c.offset);
    }
  }

  t.reset();
  // A key limit of 0 means none of its own: senders with a key then get the general limit of 1000.
  t = startWith(1000, 0, 4096);
  // The record from the first stage is still good as a plain value, although the server that
  // loaded it has been stopped.
  fileRecord keyed = f;
  keyed.APIKeyID = "key1";
  EXPECT_EQ(app().uploads().fileUploadLimit(keyed), 1000);
  EXPECT_EQ(app().uploads().uploadLimit("key1"), 1000);
  EXPECT_EQ(app().uploads().uploadLimit(""), 1000);
}

TEST_F(Resumable, StreamPath) {
  // The id enters the path only as its hash, so the file name does not depend on which characters
  // the id contains.
  EXPECT_EQ(app().uploads().streamPath("abc"), t.dataDir() + "/tmp/resumable/" + hashString("abc") + ".part");
}

TEST_F(Resumable, HoldUpload) {
  const std::string lockDir = t.dataDir() + "/tmp/upload-locks";
  http::BackgroundContext bg;
  // The answer a failed hold is given.
  auto answer = [](const Error& err) {
    ResponseRecorder w;
    writeRefusal(w, holdRefusal(err));
    return std::pair{w.status(), bodyOf(w).value("error", "")};
  };

  {
    auto held = app().uploads().holdUpload(bg, "nosuchfile", false);
    ASSERT_FALSE(held);
    EXPECT_TRUE(is(held.error(), errNotFound));
    EXPECT_EQ(answer(held.error()), std::pair(404, std::string("Upload task not found")));
    // The row is looked up before a lock file is made, so requests for made-up ids leave nothing
    // in the folder.
    EXPECT_TRUE(listDir(lockDir).empty()) << "no lock file for an unknown id";
  }

  Row row;
  row.id = "lk1";
  insertAndLoad(app(), row);
  // The last argument asks for a shared hold when false and an exclusive one when true. Without a
  // further lock name the second lock stays free.
  auto shared = app().uploads().holdUpload(bg, "lk1", false);
  ASSERT_TRUE(shared) << shared.error().message();
  EXPECT_TRUE(shared->task.held());
  EXPECT_FALSE(shared->also.held());
  EXPECT_EQ(shared->f.ID, "lk1");
  EXPECT_EQ(shared->declared, "");

  // A second shared holder coexists, with a second lock of its own; an
  // exclusive one waits, and one whose wait ends gets 503.
  auto second = app().uploads().holdUpload(bg, "lk1", false, "data");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(second->also.held());
  // Both holders share the lock file of the session; the second file is the extra lock that the
  // name "data" asked for.
  EXPECT_EQ(listDir(lockDir).size(), 2u);

  GoneContext gone;
  // The two shared holders are still in place, so this request has to wait, and its context ends
  // that wait at once.
  auto excl = app().uploads().holdUpload(gone, "lk1", true);
  ASSERT_FALSE(excl);
  EXPECT_TRUE(is(excl.error(), errUploadNotLocked));
  EXPECT_EQ(answer(excl.error()), std::pair(503, std::string("Cannot coordinate upload operation")));
  // An unknown id is told by its 404 even when its lock is not had.
  auto unknown = app().uploads().holdUpload(gone, "nosuchfile", true);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(is(unknown.error(), errNotFound));

  // Both shared holds have to go before an exclusive one can be had; one left over would keep the
  // next call waiting.
  shared->leave();
  second->leave();
  auto now = app().uploads().holdUpload(bg, "lk1", true);
  EXPECT_TRUE(now);

  // A row that cannot be read is told from one that is not there.
  now->leave();
  // Fails just the statements that read a files row by id and lets others through, so the refusal
  // comes from the lookup of the session.
  app().db()->setFault([](std::string_view sql) -> std::optional<Error> {
    if (sql.find("FROM files WHERE id") != std::string_view::npos) return Error("disk I/O error (injected)");
    return std::nullopt;
  });
  auto unreadable = app().uploads().holdUpload(bg, "lk1", true);
  // Lifted before the checks, since a failing ASSERT leaves the test at once and would skip it.
  app().db()->setFault({});
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(is(unreadable.error(), errUploadUnreadable));
  EXPECT_EQ(answer(unreadable.error()), std::pair(503, std::string("Cannot read this upload session")));
}

// ---- over real HTTP ----

void spoolHandler(test::RunningApp& app) {
  // Exposes checkedBody as a route whose expected size, limit and checksum come from request
  // headers, so the test can choose them per request.
  auto res = app.mux().handle("PUT /t/body", [&app](http::ResponseWriter& w, http::Request& r) {
    // Without X-Expected the size is -1, so any length within the limit is accepted.
    int64_t expected = r.header.has("X-Expected") ? std::stoll(r.header.get("X-Expected")) : -1;
    // std::stoll throws on a text without a number, so each request to this route has to carry
    // X-Limit.
    int64_t limit = std::stoll(r.header.get("X-Limit"));
    BodyReader reader(r.body());
    auto got = app.uploads().checkedBody(reader, expected, limit, r.header.get("Upload-Checksum"));
    if (!got) {
      answerBodyFailure(w, got.error());
      return;
    }
    json::Value out{{"size", got->size}, {"checksum", got->checksum}};
    // The file goes before the answer is sent. The test lists the spool folder as soon as it has
    // the response, and would otherwise race with the removal.
    discardBody(got->file);
    jsonResponse(w, 200, out);
  });
  ASSERT_TRUE(res) << res.error().message();
}

TEST(ResumableHTTP, BodiesOverLoopback) {
  test::TestApp t({}, spoolHandler);
  const std::string spool = t.dataDir() + "/tmp/upload-bodies";
  std::string data(2 * 1024 * 1024 + 3, 'q');
  // Puts a varying letter at every 977th byte, so that the body is not one unbroken run of the
  // same character.
  for (size_t i = 0; i < data.size(); i += 977) data[i] = static_cast<char>('a' + i % 26);

  struct Case {
    std::string name;
    bool chunked;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    long status;
    std::string error;
  };
  const std::string lim = std::to_string(data.size());
  const std::vector<Case> cases = {
      {"chunked sha1 body", true, data, {{"X-Limit", lim}, {"Upload-Checksum", "sha1 " + sha1B64(data)}}, 200, ""},
      {"declared length with sha256", false, data,
       {{"X-Limit", lim}, {"X-Expected", lim}, {"Upload-Checksum", "sha256 " + sha256B64(data)}}, 200, ""},
      {"chunked, one byte over", true, data + "x", {{"X-Limit", lim}}, 413,
       "Upload request exceeds the permitted size"},
      {"wrong checksum", false, data,
       {{"X-Limit", lim}, {"Upload-Checksum", "sha256 " + sha256B64("nope")}}, 422, "Upload checksum does not match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::HttpRequest req;
    req.method = "PUT";
    req.url = t.url("/t/body");
    req.headers = c.headers;
    if (c.chunked) {
      size_t pos = 0;
      std::string body = c.body;
      // The lambda owns a copy of the body and its own position, which is why it is mutable. It
      // declares no length in advance, and returning 0 marks the end of the body.
      req.bodySource = [body, pos](char* buf, size_t n) mutable {
        size_t k = std::min(n, body.size() - pos);
        std::memcpy(buf, body.data() + pos, k);
        pos += k;
        return k;
      };
    } else {
      req.body = c.body;
    }
    auto resp = test::http(req);
    // Checked first and fatally: after a failed transfer there would be no answer to parse.
    ASSERT_EQ(resp.error, "");
    EXPECT_EQ(resp.status, c.status) << resp.body;
    auto body = json::Value::parse(resp.body);
    if (c.status == 200) {
      EXPECT_EQ(body["size"], static_cast<int64_t>(c.body.size()));
      EXPECT_EQ(body["checksum"], "sha256 " + sha256B64(c.body));
    } else {
      EXPECT_EQ(body["error"], c.error);
    }
    EXPECT_TRUE(listDir(spool).empty());
  }

  // A client that stops sending before its Content-Length.
  std::string raw = "PUT /t/body HTTP/1.1\r\nHost: x\r\nX-Limit: 1000\r\nContent-Length: 100\r\n\r\n" +
                    std::string(40, 'z');
  // Promises 100 bytes but sends 40, then closes only the sending side. The server sees the body
  // end 60 bytes early and can still answer on the open half. The limit of 1000 plays no part, so
  // the 503 comes from the broken body.
  std::string answer = test::rawExchange(t.port(), raw, 20000, test::RawEnd::HalfClose);
  EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
  EXPECT_NE(answer.find("Cannot receive upload body"), std::string::npos) << answer;
  EXPECT_TRUE(listDir(spool).empty());
}

}  // namespace
}  // namespace lumbra
