// A data directory on a small file system that fills up: every upload mode
// is refused with a retryable answer that names no path of the server,
// intact files are still served, and the server takes uploads again once
// space is freed, without a restart.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/core/os.h"
#include "server/base/helpers.h"
#include "tests/support/log_capture.h"
#include "tests/support/small_disk.h"
#include "tests/support/transfer.h"
#include "tests/support/upload_session.h"

namespace lumbra {
namespace {

using test::Answer;
using test::SmallDisk;

constexpr int64_t MiB = 1048576;
constexpr int64_t GiB = 1024 * MiB;

std::string prepared(test::TestApp& t, const std::string& mode, int64_t size) {
  json::Value body{{"filename", mode + ".bin"}, {"size", size}};
  if (!mode.empty()) body["mode"] = mode;
  Answer p = test::prepare(t, body);
  EXPECT_EQ(p.status, 200) << p.raw.body;
  return p.body.value("id", "");
}

Answer append(test::TestApp& t, const std::string& id, const std::string& data) {
  test::HttpRequest req;
  req.method = "PATCH";
  req.url = t.url("/api/upload/session/" + id);
  req.headers = {{"Content-Type", "application/partial-upload"}, {"Upload-Offset", "0"}, {"Upload-Complete", "?1"}};
  req.body = data;
  req.sendBody = true;
  return test::answerOf(test::http(req));
}

// Each mode's write of `data`, on sessions prepared while there was room.
struct ModeWrite {
  std::string name;
  std::function<Answer(test::TestApp&, const std::string&)> write;
};

std::vector<ModeWrite> modeWrites(test::TestApp& t, int64_t size) {
  const std::string single = prepared(t, "", size);
  const std::string multi = prepared(t, "multipart", size);
  const std::string seq = prepared(t, "sequential", size);
  return {
      {"quick",
       [](test::TestApp& a, const std::string& d) {
         return test::answerOf(test::http(test::quickUploadRequest(a, d)));
       }},
      {"single PUT", [single](test::TestApp& a, const std::string& d) { return test::putData(a, single, d); }},
      {"part PUT", [multi](test::TestApp& a, const std::string& d) { return test::putPart(a, multi, 1, d); }},
      {"sequential append", [seq](test::TestApp& a, const std::string& d) { return append(a, seq, d); }},
  };
}

void expectRefusedForSpace(const Answer& a, const std::string& mode, const SmallDisk& disk) {
  EXPECT_EQ(a.status, 507) << mode << ": " << a.raw.body;
  EXPECT_EQ(a.body.value("code", ""), "INSUFFICIENT_STORAGE") << mode << ": " << a.raw.body;
  EXPECT_TRUE(a.body.value("retryable", false)) << mode << ": " << a.raw.body;
  // A retrying client (curl --retry among them) waits as the answer says.
  EXPECT_NE(a.header("Retry-After"), "") << mode;
  EXPECT_EQ(a.header("Retry-After"), std::to_string(a.body.value("retryAfterSeconds", int64_t{0}))) << mode;
  EXPECT_EQ(a.raw.body.find(disk.path()), std::string::npos) << mode << " names a path: " << a.raw.body;
  EXPECT_EQ(a.raw.body.find("/tmp"), std::string::npos) << mode << " names a path: " << a.raw.body;
}

void expectServed(test::TestApp& t, const std::string& id, const std::string& data) {
  auto got = test::httpGet(t.url("/d/" + id));
  EXPECT_EQ(got.status, 200) << got.body.substr(0, 200);
  EXPECT_TRUE(got.body == data) << "downloaded " << got.body.size() << " bytes";
}

// The ways to run out: the reserve reached (the server refuses before the
// disk is full), a disk with less room than a body under a reserve of one
// byte (a body of unknown length, the quick form's, meets the file
// system's own error on the way), and a disk with no room left at all.
struct FullDiskCase {
  const char* name;
  int64_t reserve;
  int64_t leave;  // free bytes the filler leaves
};

TEST(FullDisk, EveryModeIsRefusedRetryablyAndIntactFilesAreServed) {
  const FullDiskCase cases[] = {
      {"the reserve reached", 16 * MiB, 8 * MiB},
      {"less room than a body", 1, 512 * 1024},
      {"no room at all", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmallDisk disk(48 * MiB);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.why();
    std::filesystem::create_directories(disk.path());
    // What anonymous senders may hold is no concern here: the budgets are
    // set past the disk's size, so that the reserve alone refuses.
    test::TestApp t(test::ExistingDataDir(disk.path()), {{"LUMBRA_FREE_SPACE_RESERVE", std::to_string(c.reserve)},
                                                         {"LUMBRA_ANONYMOUS_ADDRESS_BUDGET", std::to_string(GiB)},
                                                         {"LUMBRA_ANONYMOUS_TOTAL_BUDGET", std::to_string(GiB)}});

    const std::string kept = test::patternBytes(static_cast<size_t>(MiB), 7);
    const std::string keptID = test::finishedUpload(t, "kept.bin", kept, nullptr);
    ASSERT_TRUE(t.app().db()->exec(
        "INSERT INTO api_keys (id, name, key_prefix, key_hash, created_at) VALUES ('key1', 'k', 'ke', ?, ?)",
        hashString(test::ownerKey), isoNow()));
    const std::string freeID = test::finishedUpload(t, "free.bin", kept, test::ownerKey);
    const std::string data = test::patternBytes(static_cast<size_t>(2 * MiB), 9);
    auto writes = modeWrites(t, static_cast<int64_t>(data.size()));
    const std::string dropped = prepared(t, "", 1024);

    disk.fillLeaving(c.leave);
    for (const auto& m : writes) expectRefusedForSpace(m.write(t, data), m.name, disk);
    // Nothing of the refused bodies stays behind to hold the space.
    const std::string spool = disk.path() + "/tmp/upload-bodies";
    EXPECT_TRUE(!std::filesystem::exists(spool) || std::filesystem::is_empty(spool));
    // Reading a stored file needs no room: a file without a download
    // limit is served whatever its count does, and a limited one's count
    // commits in the room the database keeps set aside, also on a disk
    // that something else filled to its last byte.
    expectServed(t, freeID, kept);
    expectServed(t, keptID, kept);

    // Cancelling is how space comes back, so it works on a full disk.
    test::HttpRequest cancel;
    cancel.method = "DELETE";
    cancel.url = t.url("/api/upload/session/" + dropped);
    cancel.headers = {{"Upload-Token", test::rememberedUploadToken(dropped)}};
    auto cancelled = test::http(cancel);
    EXPECT_EQ(cancelled.status, 204) << cancelled.body;

    // Space comes back: the same sessions take their bytes, no restart.
    disk.freeFiller();
    for (const auto& m : writes) {
      Answer a = m.write(t, data);
      EXPECT_TRUE(a.status == 200 || a.status == 201 || a.status == 204) << m.name << ": " << a.raw.body;
    }
    expectServed(t, keptID, kept);
    expectServed(t, freeID, kept);
  }
}

// A data directory on a small disk whose room above the reserve is about
// `room` bytes, with the API key ownerKey; the disk is filled after the
// App has started, so what the App itself wrote is counted.
struct NearlyFull {
  NearlyFull(int64_t room, std::map<std::string, std::string> env = {}) : disk(room + 40 * MiB) {
    if (!disk.mounted()) return;
    std::filesystem::create_directories(disk.path());
    env["LUMBRA_FREE_SPACE_RESERVE"] = std::to_string(reserve);
    app.emplace(test::ExistingDataDir(disk.path()), env);
    EXPECT_TRUE(app->app().db()->exec(
        "INSERT INTO api_keys (id, name, key_prefix, key_hash, created_at) VALUES ('key1', 'k', 'ke', ?, ?)",
        hashString(test::ownerKey), isoNow()));
    disk.fillLeaving(reserve + room);
  }
  static constexpr int64_t reserve = 16 * MiB;
  SmallDisk disk;
  std::optional<test::TestApp> app;
};

int64_t fileRows(test::TestApp& t) {
  auto row = t.app().db()->queryRow("SELECT COUNT(*) FROM files");
  return row && *row ? (*row)->int64(0) : -1;
}

// What a prepare declares is held to the room above the reserve before any
// session exists, for every caller and mode: a session whose bytes the
// disk cannot take is refused at once, retryably, and leaves nothing
// behind (no row, no multipart folder); what fits is prepared.
TEST(FullDisk, APrepareThatCannotFitAboveTheReserveIsRefused) {
  const int64_t room = 8 * MiB;
  NearlyFull full(room);
  if (!full.disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << full.disk.why();
  test::TestApp& t = *full.app;
  struct Case {
    const char* name;
    json::Value body;
    const char* key;
    long status;
  } cases[] = {
      {"anonymous, single", {{"filename", "a.bin"}, {"size", 12 * MiB}}, nullptr, 507},
      {"keyed, multipart", {{"filename", "b.bin"}, {"size", 30 * MiB}}, test::ownerKey, 507},
      {"keyed, sequential", {{"filename", "c.bin"}, {"size", room + 1}, {"mode", "sequential"}}, test::ownerKey,
       507},
      {"keyed, a length told later",
       {{"filename", "d.bin"}, {"size", 0}, {"mode", "sequential"}, {"deferLength", true}}, test::ownerKey, 200},
      {"keyed, multipart that fits", {{"filename", "e.bin"}, {"size", 4 * MiB}, {"mode", "multipart"}},
       test::ownerKey, 200},
      {"anonymous, that fits", {{"filename", "f.bin"}, {"size", 512 * 1024}}, nullptr, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t rows = fileRows(t);
    Answer a = test::prepare(t, c.body, c.key);
    ASSERT_EQ(a.status, c.status) << a.raw.body;
    if (c.status == 200) continue;
    expectRefusedForSpace(a, c.name, full.disk);
    EXPECT_EQ(fileRows(t), rows);
  }
  const std::string multipart = full.disk.path() + "/tmp/multipart";
  size_t open = 0;
  for (auto it = std::filesystem::directory_iterator(multipart); it != std::filesystem::directory_iterator(); ++it) {
    open++;
  }
  EXPECT_EQ(open, 1u) << "only the prepared multipart session keeps a folder";
}

// A free-space look that fails counts as no room known: the prepare goes
// on with a warning naming the failure, and the body is refused with a
// retryable 503 whose log line names it, never stored past the reserve.
// Once the look works again the same upload goes through.
TEST(FullDisk, AFailedLookAtTheFreeSpaceFailsClosedAndIsNamedInTheLog) {
  auto t = test::newTransferApp();
  const std::string data = "twelve bytes";
  struct Mode {
    const char* name;
    json::Value body;
  } const modes[] = {
      {"single", {{"filename", "a.bin"}, {"size", data.size()}}},
      {"sequential", {{"filename", "b.bin"}, {"size", data.size()}, {"mode", "sequential"}}},
  };
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.name);
    test::LogCapture logs(t->app().log());
    os::setFileFault([](const os::FileCall& c) { return c.op == "availableSpace" ? EIO : 0; });
    Answer p = test::prepare(*t, m.body, test::ownerKey);
    ASSERT_EQ(p.status, 200) << p.raw.body;
    const std::string id = p.body.value("id", "");
    Answer put = std::string(m.name) == "single"
                     ? test::putData(*t, id, data)
                     : test::answerOf(test::patchAppend(*t, id, 0, data));
    os::setFileFault({});
    EXPECT_EQ(put.status, 503) << put.raw.body;
    EXPECT_EQ(put.raw.body.find(t->dataDir()), std::string::npos) << put.raw.body;
    const std::string logged = logs.all();
    EXPECT_NE(logged.find("free space of the data directory unknown"), std::string::npos) << logged;
    EXPECT_NE(logged.find("cause=\"free space look of"), std::string::npos) << logged;
  }
}

// An S3 profile's bytes do not land on the data directory's disk: a
// nearly full one refuses what the local profile cannot take and prepares
// the same upload on the bucket.
TEST(FullDisk, AnUploadToS3IsNotHeldToTheLocalDisk) {
  LUMBRA_REQUIRE_RADOSGW(gw);
  test::TempDir profiles;
  NearlyFull full(4 * MiB, test::gatewayDefaultEnv(profiles, gw, "full-disk-" + newID(6)));
  if (!full.disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << full.disk.why();
  test::TestApp& t = *full.app;
  for (const char* key : {static_cast<const char*>(nullptr), test::ownerKey}) {
    SCOPED_TRACE(key ? "keyed" : "anonymous");
    const json::Value body{{"filename", "big.bin"}, {"size", 12 * MiB}, {"mode", "multipart"}};
    json::Value local = body;
    local["storage"] = "local";
    expectRefusedForSpace(test::prepare(t, local, key), "local", full.disk);
    Answer s3 = test::prepare(t, body, key);
    EXPECT_EQ(s3.status, 200) << s3.raw.body;
    EXPECT_EQ(s3.body.value("storage", ""), "bucket");
  }
}

}  // namespace
}  // namespace lumbra
