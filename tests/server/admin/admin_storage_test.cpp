// ctest: whole-executable
// The storage settings over real HTTP: the view without secrets, every
// refusal leaving file and running state alone, the written file, and
// profiles replaced at run time on a real S3 gateway while transfers run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/json/json.h"
#include "lib/log/log.h"
#include "server/admin/admin.h"
#include "server/storage/storage.h"
#include "tests/support/app_fixture.h"
#include "tests/support/radosgw.h"
#include "tests/support/support.h"
#include "tests/support/transfer.h"

namespace lumbra {
namespace {

namespace fs = std::filesystem;
using test::HttpResponse;
using test::TestApp;

constexpr char adminToken[] = "test-admin-token-0123456789abcdef";  // set by TestApp

// The body and its Content-Type go out only for PUT; for another method the body argument is
// ignored. A transport error is recorded as a non-fatal failure, so the caller still receives the
// response and its own checks on status and body run as well.
HttpResponse storageCall(TestApp& t, const std::string& method, const std::string& body = "") {
  test::HttpRequest req;
  req.method = method;
  req.url = t.url("/api/admin/storage");
  req.headers = {{"Authorization", std::string("Bearer ") + adminToken}};
  if (method == "PUT") {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = body;
    req.sendBody = true;
  }
  auto r = test::http(req);
  EXPECT_EQ(r.error, "");
  return r;
}

// The last argument turns parse exceptions off, so a reply that is not JSON does not throw here
// and shows up in the caller's comparison instead.
json::Value jsonOf(const HttpResponse& r) { return json::Value::parse(r.body, nullptr, false); }

// Spells out every settable member, so a test can take this as a base and override single fields.
// An empty root is accepted by the server and shown in the view as the data directory.
json::Value localProfile(const std::string& id, const std::string& root = "") {
  return {{"id", id}, {"type", "local"}, {"provider", ""}, {"root", root}, {"endpoint", ""}, {"region", ""},
          {"bucket", ""}, {"prefix", ""}, {"pathStyle", false}, {"accessKeyId", ""}, {"secretAccessKey", ""},
          {"sessionToken", ""}, {"accessKeyEnv", ""}, {"secretKeyEnv", ""}, {"sessionTokenEnv", ""}};
}

// Without a gateway the values are fixed placeholders: an endpoint on loopback port 1 and
// credentials that the tests later search for in replies and logs. With a gateway they are its
// real settings. The prefix comes from the id exactly as passed, so " r2 " gives "admin- r2 ".
json::Value s3Profile(const std::string& id, const test::RadosGateway* gw = nullptr) {
  json::Value p = localProfile(id);
  p["type"] = "s3";
  p["endpoint"] = gw ? gw->endpoint : "http://127.0.0.1:1";
  p["region"] = gw ? gw->region : "us-east-1";
  p["bucket"] = gw ? gw->bucket : "bucket";
  p["prefix"] = "admin-" + id;
  p["pathStyle"] = true;
  p["accessKeyId"] = gw ? gw->accessKey : "AKIDEXAMPLE";
  p["secretAccessKey"] = gw ? gw->secretKey : "very-secret-value-1234";
  return p;
}

// Builds the PUT body without checking it: the default may name an absent profile and the list may
// be empty, which the refusal cases rely on.
std::string settings(const std::string& def, std::vector<json::Value> profiles) {
  return json::Value{{"default", def}, {"profiles", profiles}}.dump();
}

// Collects the process log lines while alive.
class LogCapture {
 public:
  // The sink holds a pointer to this object and to its members, so declare the capture after the
  // TestApp whose logger it takes. Locals are destroyed in reverse order, which detaches the sink
  // while the logger still exists. The mutex is there because lines can arrive from server threads
  // while the test reads.
  explicit LogCapture(log::Logger& l) : log_(l) {
    log_.setSink([this](const std::string& line) {
      std::lock_guard lock(mu_);
      text_ += line + "\n";
    });
  }
  // The destructor body runs before the members are destroyed, so the sink is replaced while mu_
  // and text_ are still there.
  ~LogCapture() { log_.setSink({}); }
  // Returns a copy made under the lock, so the caller can search it while further lines are being
  // appended.
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  log::Logger& log_;
  std::mutex mu_;
  std::string text_;
};

// The mask keeps the nine read, write and execute bits and drops set-id and sticky bits. A missing
// file gives no permissions at all, which fails the comparisons below rather than throwing.
fs::perms permsOf(const std::string& path) { return fs::status(path).permissions() & fs::perms::all; }

TEST(AdminStorage, AServerWithoutAFileShowsTheImplicitLocalProfile) {
  TestApp t;
  auto r = storageCall(t, "GET");
  ASSERT_EQ(r.status, 200);
  // The whole object is compared, so an additional member, such as a key value next to its "has"
  // flag, would fail the test too.
  json::Value want = {
      {"default", "local"},
      {"profiles",
       {{{"id", "local"}, {"type", "local"}, {"provider", "local"}, {"root", t.app().config().DataDir}, {"endpoint", ""},
         {"region", ""}, {"bucket", ""}, {"prefix", ""}, {"pathStyle", false}, {"accessKeyEnv", ""},
         {"secretKeyEnv", ""}, {"sessionTokenEnv", ""}, {"hasAccessKey", false}, {"hasSecretKey", false},
         {"hasSessionToken", false}}}}};
  EXPECT_EQ(jsonOf(r), want);
  // Member order is the view's own.
  EXPECT_EQ(r.body.find("\"id\""), r.body.find("{\"id\"") + 1);
}

// Calls storageProvider directly, without a server. A stored provider wins over the endpoint's
// host, as the minio row with an R2 address shows; otherwise the host decides, and an s3 profile
// with no endpoint counts as aws.
TEST(AdminStorage, ProviderShownWhenNoneIsStored) {
  struct Case {
    const char* type;
    const char* provider;
    const char* endpoint;
    const char* want;
  } cases[] = {
      {"local", "", "", "local"},
      {"s3", "", "https://acc.r2.cloudflarestorage.com", "r2"},
      {"s3", "", "https://oss-cn-hangzhou.aliyuncs.com", "oss"},
      {"s3", "", "https://s3.cn-east-1.qiniucs.com", "qiniu"},
      {"s3", "", "https://s3.amazonaws.com", "aws"},
      {"s3", "", "", "aws"},
      {"s3", "minio", "https://acc.r2.cloudflarestorage.com", "minio"},
  };
  for (const Case& c : cases) {
    StorageProfileConfig p;
    p.Type = c.type;
    p.Provider = c.provider;
    p.Endpoint = c.endpoint;
    EXPECT_EQ(storageProvider(p), c.want) << c.endpoint;
  }
}

// All cases run against one server, so each refusal must leave the state exactly as it was for the
// next case too. Every body but the first is well-formed JSON with a single thing wrong, so the
// expected message can only come from the rule named in the row.
TEST(AdminStorage, InvalidUpdatesChangeNothing) {
  TestApp t;
  // A file row naming the local profile.
  const std::string fileID = [&] {
    // Preparing an upload is enough to tie a file row to the profile "local"; no data is sent.
    // Without this row, the case that drops "local" would have no reason to answer 409.
    auto p = test::prepare(t, {{"filename", "a.txt"}, {"size", 3}});
    return p.body.value("id", "");
  }();
  ASSERT_FALSE(fileID.empty());
  const std::string before = storageCall(t, "GET").body;
  const std::string file = t.dataDir() + "/storage.json";

  std::vector<json::Value> twentyOne;
  // The ids p0 to p20 are valid and distinct, and the default p0 exists, so only the count of 21
  // can cause the refusal.
  for (int i = 0; i < 21; i++) twentyOne.push_back(localProfile("p" + std::to_string(i)));
  // A blank secret is filled from the stored profile of the same id. "fresh" has no stored
  // profile, so it stays an access key without a secret.
  json::Value keyOnly = s3Profile("fresh");
  keyOnly["secretAccessKey"] = "";
  const std::string idText = "storage profile IDs must be unique and contain only letters, digits, dot, underscore, or hyphen";
  // An empty message means the exact text is not compared; the "not JSON" row uses this because
  // its text is only checked by its beginning.
  struct Case {
    const char* name;
    std::string body;
    long status;
    std::string message;
  } cases[] = {
      {"not JSON", "{", 400, ""},
      {"no profiles", settings("local", {}), 400, "storage profiles must contain between 1 and 20 entries"},
      {"21 profiles", settings("p0", twentyOne), 400, "storage profiles must contain between 1 and 20 entries"},
      {"id begins with -", settings("-x", {localProfile("-x")}), 400, idText},
      {"id begins with .", settings(".x", {localProfile(".x")}), 400, idText},
      {"id of 65", settings("local", {localProfile("local"), localProfile(std::string(65, 'a'))}), 400, idText},
      {"blank id", settings("local", {localProfile("local"), localProfile("  ")}), 400, idText},
      {"repeated id", settings("local", {localProfile("local"), localProfile("local")}), 400, idText},
      {"s3 without region", settings("local", {localProfile("local"), [] {
                                                 auto p = s3Profile("b");
                                                 p["region"] = "";
                                                 return p;
                                               }()}),
       400, "storage profile \"b\" requires region and bucket"},
      {"unsupported type", settings("local", {localProfile("local"), [] {
                                                // The blanks and capitals are deliberate: the
                                                // expected message quotes "ftp", so the type is
                                                // trimmed and lower-cased before it is judged.
                                                auto p = localProfile("f");
                                                p["type"] = " FTP ";
                                                return p;
                                              }()}),
       400, "storage profile \"f\" has unsupported type \"ftp\""},
      {"default with a blank", settings(" local", {localProfile("local")}), 400, "default storage profile does not exist"},
      {"default missing", settings("other", {localProfile("local")}), 400, "default storage profile does not exist"},
      {"profile in use dropped", settings("disk", {localProfile("disk", t.dataDir() + "/disk")}), 409,
       "storage profile \"local\" is still used by existing files"},
      {"new id with an access key only", settings("local", {localProfile("local"), keyOnly}), 400,
       "Invalid storage configuration: a profile's store cannot be set up; the server log names why"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = storageCall(t, "PUT", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    auto b = jsonOf(r);
    if (!c.message.empty()) {
      EXPECT_EQ(b.value("error", ""), c.message);
    }
    if (std::string(c.name) == "not JSON") {
      // rfind with start position 0 can match only at the beginning, so this is a starts-with
      // test; what follows the prefix is left open.
      EXPECT_EQ(b.value("error", "").rfind("Request body must be valid JSON: ", 0), 0u);
    }
    // The server started without storage.json, so its mere existence after a refusal would mean
    // that something was written.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(storageCall(t, "GET").body, before);
    EXPECT_EQ(t.app().stores()->DefaultID(), "local");
    EXPECT_EQ(r.body.find("very-secret-value"), std::string::npos);
  }
}

// A store that cannot be set up is refused with a fixed text: its own
// error, a system error naming a path of the server, goes to the log only.
TEST(AdminStorage, AStoreThatCannotBeSetUpGetsAFixedAnswerAndItsCauseInTheLog) {
  TestApp t;
  LogCapture logs(t.app().log());
  // "plain" is a regular file, so no directory can be created beneath it. That makes the local
  // store's setup fail with a system error, although the profile itself passes the checks on id
  // and type.
  test::writeFile(t.dataDir() + "/plain", "x");
  const std::string blocked = t.dataDir() + "/plain/below";
  auto r = storageCall(t, "PUT", settings("local", {localProfile("local"), localProfile("blocked", blocked)}));
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(jsonOf(r).value("error", ""),
            "Invalid storage configuration: a profile's store cannot be set up; the server log names why");
  // The reply must not contain the data directory at all, while the log must name the path under
  // it; the two checks together show where the cause went.
  EXPECT_EQ(r.body.find(t.dataDir()), std::string::npos) << r.body;
  const std::string logged = logs.text();
  EXPECT_NE(logged.find("storage configuration refused"), std::string::npos) << logged;
  EXPECT_NE(logged.find(t.dataDir() + "/plain"), std::string::npos) << logged;
  EXPECT_EQ(t.app().stores()->DefaultID(), "local");
}

TEST(AdminStorage, ValidUpdatesAreNormalisedWrittenAndTakeEffect) {
  TestApp t;
  LogCapture logs(t.app().log());
  // This profile carries blanks around id, provider and endpoint, a capital in type and provider,
  // and two trailing slashes. The view must show "r2", "s3", "r2" and the endpoint ending in
  // ".com". Nothing is uploaded to it; only its settings matter here.
  json::Value r2 = s3Profile(" r2 ");
  r2["type"] = "S3";
  r2["provider"] = " R2 ";
  r2["endpoint"] = " https://acc.r2.cloudflarestorage.com// ";
  // 64 characters is the longest id accepted; the refusal cases use 65.
  const std::string longID(64, 'z');
  auto r = storageCall(t, "PUT", settings("disk", {localProfile("local"), localProfile("disk", t.dataDir() + "/disk"),
                                                   r2, localProfile(longID, "")}));
  ASSERT_EQ(r.status, 200) << r.body;
  auto b = jsonOf(r);
  EXPECT_EQ(b.value("success", false), true);
  auto views = b["storage"]["profiles"];
  ASSERT_EQ(views.size(), 4u);
  EXPECT_EQ(b["storage"].value("default", ""), "disk");
  EXPECT_EQ(views[0].value("root", ""), t.app().config().DataDir);
  EXPECT_EQ(views[2].value("id", ""), "r2");
  EXPECT_EQ(views[2].value("type", ""), "s3");
  EXPECT_EQ(views[2].value("provider", ""), "r2");
  EXPECT_EQ(views[2].value("endpoint", ""), "https://acc.r2.cloudflarestorage.com");
  EXPECT_EQ(views[2].value("hasAccessKey", false), true);
  EXPECT_EQ(views[2].value("hasSecretKey", false), true);
  // The fallback is the opposite of the expected value, here and in the checks above, so a missing
  // member fails just as a wrong one does.
  EXPECT_EQ(views[2].value("hasSessionToken", true), false);
  EXPECT_EQ(views[3].value("id", ""), longID);
  EXPECT_EQ(jsonOf(storageCall(t, "GET")), b["storage"]);

  // The running server uses it for the next upload, without a restart.
  EXPECT_EQ(t.app().stores()->DefaultID(), "disk");
  auto p = test::prepare(t, {{"filename", "n.txt"}, {"size", 3}});
  const std::string id = p.body.value("id", "");
  // The profile is recorded in the row when the upload is prepared, before any data arrives.
  EXPECT_EQ(test::queryText(t, "SELECT storage_profile FROM files WHERE id = ?", id), "disk");
  EXPECT_EQ(test::putData(t, id, "new").status, 200);
  EXPECT_EQ(test::complete(t, {{"id", id}}).status, 200);
  EXPECT_EQ(test::httpGet(t.url("/raw/" + id)).body, "new");
  EXPECT_TRUE(fs::exists(t.dataDir() + "/disk/objects"));

  // The file: private, in the writer's format, with the secret kept.
  const std::string path = t.dataDir() + "/storage.json";
  EXPECT_EQ(permsOf(path), fs::perms::owner_read | fs::perms::owner_write);
  const std::string text = test::readFile(path);
  EXPECT_EQ(text.back(), '\n');
  // "root" directly follows "type" because the empty provider is left out of the file, although
  // the view shows a derived one. The text also fixes the two-space indent and the member order.
  EXPECT_NE(text.find("\n  \"profiles\": [\n    {\n      \"id\": \"local\",\n      \"type\": \"local\",\n"
                      "      \"root\": \""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"secretAccessKey\": \"very-secret-value-1234\""), std::string::npos);
  EXPECT_EQ(text.find("\"pathStyle\": false"), std::string::npos);
  EXPECT_EQ(text.find("\"provider\": \"\""), std::string::npos);
  EXPECT_EQ(t.app().stores()->SettingsPath(), path);
  // Members with empty or false values are omitted from the file, so decoding it must restore the
  // same settings the running server holds.
  StorageConfig onDisk;
  ASSERT_TRUE(json::decode(json::Ordered::parse(text), onDisk));
  EXPECT_EQ(onDisk, t.app().stores()->Settings());
  for (const auto& e : fs::directory_iterator(t.dataDir())) {
    EXPECT_NE(e.path().filename().string().rfind(".storage-", 0), 0u) << "temporary left: " << e.path();
  }

  // Blank secrets keep the stored ones of the same id; the reply and the
  // log never show them.
  json::Value again = s3Profile("r2");
  again["accessKeyId"] = "";
  again["secretAccessKey"] = "";
  auto kept = storageCall(t, "PUT", settings("local", {localProfile("local"), localProfile("disk", t.dataDir() + "/disk"),
                                                      again}));
  ASSERT_EQ(kept.status, 200) << kept.body;
  auto keptView = jsonOf(kept)["storage"]["profiles"][2];
  EXPECT_EQ(keptView.value("hasAccessKey", false), true);
  EXPECT_EQ(keptView.value("hasSecretKey", false), true);
  EXPECT_NE(test::readFile(path).find("very-secret-value-1234"), std::string::npos);
  // The capture was installed before the first PUT, so the log text covers both updates.
  for (const std::string& seen : {kept.body, r.body, storageCall(t, "GET").body, logs.text()}) {
    EXPECT_EQ(seen.find("very-secret-value-1234"), std::string::npos);
    EXPECT_EQ(seen.find("AKIDEXAMPLE"), std::string::npos);
  }
}

TEST(AdminStorage, TwentyProfilesAndReplacingAnOpenFile) {
  TestApp t;
  const std::string path = t.dataDir() + "/storage.json";
  // Written after the server has started, so it is not read as settings; it only stands in the way
  // of the save.
  test::writeFile(path, "{}");
  // The old file has mode 0744. The save must end at 0600 and not take over the wider mode of the
  // file it replaces.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  std::vector<json::Value> twenty{localProfile("local")};
  // "local" plus p1 to p19 makes 20, the largest number accepted. The nineteen share one root,
  // which is no ground for refusal.
  for (int i = 1; i < 20; i++) twenty.push_back(localProfile("p" + std::to_string(i), t.dataDir() + "/p"));
  auto r = storageCall(t, "PUT", settings("local", twenty));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(permsOf(path), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(jsonOf(r)["storage"]["profiles"].size(), 20u);
}

TEST(AdminStorage, AFileThatCannotBeWrittenLeavesTheOldProfiles) {
  TestApp t;
  LogCapture logs(t.app().log());
  // A directory with content stands where the file would go.
  fs::create_directories(t.dataDir() + "/storage.json/inside");
  const std::string before = storageCall(t, "GET").body;
  auto r = storageCall(t, "PUT", settings("disk", {localProfile("local"), localProfile("disk", t.dataDir() + "/d")}));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(jsonOf(r).value("error", ""), "Failed to save storage configuration");
  // The new profiles are themselves valid, so this shows that the running state changes only if
  // the file was saved.
  EXPECT_EQ(storageCall(t, "GET").body, before);
  EXPECT_EQ(t.app().stores()->DefaultID(), "local");
  EXPECT_NE(logs.text().find("ERROR save storage configuration"), std::string::npos) << logs.text();
  for (const auto& e : fs::directory_iterator(t.dataDir())) {
    EXPECT_NE(e.path().filename().string().rfind(".storage-", 0), 0u) << "temporary left: " << e.path();
  }
}

// ---- a real S3 profile ----

std::string uploadFile(TestApp& t, const std::string& data) {
  // Runs prepare, data and complete in that order and returns an empty string as soon as one is
  // refused. It reports through the return value because worker threads call it as well and
  // collect their failures themselves.
  auto p = test::prepare(t, {{"filename", "f.bin"}, {"size", data.size()}});
  if (p.status != 200) return "";
  const std::string id = p.body.value("id", "");
  if (test::putData(t, id, data).status != 200) return "";
  if (test::complete(t, {{"id", id}}).status != 200) return "";
  return id;
}

TEST(AdminStorageOnGateway, AnS3ProfileAddedAtRunTimeBecomesTheDefault) {
  LUMBRA_REQUIRE_RADOSGW(gw);
  TestApp t;
  // Stored while "local" is the default. Its row keeps that profile, so it must stay readable
  // after the default moves to the gateway.
  const std::string before = uploadFile(t, "stored before the change");
  ASSERT_FALSE(before.empty());

  auto r = storageCall(t, "PUT", settings("gw", {localProfile("local"), s3Profile("gw", &gw)}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find(gw.secretKey), std::string::npos);

  const std::string after = uploadFile(t, "stored on the gateway");
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(test::queryText(t, "SELECT storage_profile FROM files WHERE id = ?", after), "gw");
  EXPECT_EQ(test::queryText(t, "SELECT storage_profile FROM files WHERE id = ?", before), "local");
  EXPECT_EQ(test::httpGet(t.url("/raw/" + before)).body, "stored before the change");
  EXPECT_EQ(test::httpGet(t.url("/raw/" + after)).body, "stored on the gateway");

  // The object is in the bucket, under the profile's prefix.
  auto store = t.app().stores()->Select("gw");
  ASSERT_TRUE(store);
  // The store is asked for the key held in the file's row; the profile's prefix is the store's own
  // concern.
  const std::string key = test::queryText(t, "SELECT storage_path FROM files WHERE id = ?", after);
  http::BackgroundContext bg;
  auto info = (*store)->Stat(bg, key);
  ASSERT_TRUE(info) << info.error().message();
  // "stored on the gateway" is 21 bytes long.
  EXPECT_EQ(info->Size, 21);

  // A restart reads the same profiles back from storage.json.
  test::ExistingDataDir dir(t.dataDir());
  // No settings are sent to this second server, so its default "gw" can only come from the file,
  // and serving the object requires the gateway profile to be set up again from it.
  TestApp restarted(dir);
  EXPECT_EQ(restarted.app().stores()->DefaultID(), "gw");
  EXPECT_EQ(test::httpGet(restarted.url("/raw/" + after)).body, "stored on the gateway");
}

TEST(AdminStorageOnGateway, TransfersKeepRunningWhileProfilesAreReplaced) {
  LUMBRA_REQUIRE_RADOSGW(gw);
  TestApp t;
  const std::string seed = test::patternBytes(300 * 1024, 7);
  const std::string stored = uploadFile(t, seed);
  ASSERT_FALSE(stored.empty());

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, uploads{0}, downloads{0};
  std::mutex mu;
  std::vector<std::string> problems;
  // Workers report here instead of using test assertions. The counter is atomic, but the vector
  // needs the lock.
  auto problem = [&](const std::string& what) {
    failures++;
    std::lock_guard lock(mu);
    problems.push_back(what);
  };
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; w++) {
    workers.emplace_back([&, w] {
      // Each uploader makes at least three attempts even if stop is set early; a failed upload
      // counts as an attempt.
      for (int i = 0; !stop || i < 3; i++) {
        // Each upload has its own content, so mixed-up data would be noticed. Worker 1 at i = 5
        // sends 65541 bytes from seed 105; worker 0 at i = 105 has the same seed but sends 65641
        // bytes.
        const std::string data = test::patternBytes(64 * 1024 + static_cast<size_t>(i), static_cast<unsigned>(w * 100 + i));
        const std::string id = uploadFile(t, data);
        if (id.empty()) {
          problem("upload failed");
          continue;
        }
        uploads++;
        auto got = test::httpGet(t.url("/raw/" + id));
        if (got.status != 200 || got.body != data) problem("download of " + id + ": " + std::to_string(got.status));
      }
    });
  }
  // Reads one file on "local" over and over, so its store is in use through every replacement.
  workers.emplace_back([&] {
    while (!stop) {
      auto got = test::httpGet(t.url("/raw/" + stored));
      if (got.status != 200 || got.body != seed) problem("download of the seed: " + std::to_string(got.status));
      downloads++;
    }
  });

  // Even rounds make "gw" the default and odd rounds "local", so the last round leaves "local".
  // Both profiles are in each list because files come to use both, and dropping one in use would
  // be refused with 409.
  for (int round = 0; round < 8; round++) {
    const char* def = round % 2 == 0 ? "gw" : "local";
    auto r = storageCall(t, "PUT", settings(def, {localProfile("local"), s3Profile("gw", &gw)}));
    EXPECT_EQ(r.status, 200) << r.body;
    // The pause gives uploads time to start under one default and finish under the next; eight
    // rounds keep the workers busy for at least 400 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop = true;
  // After the joins no worker is left, so problems can be read below without the lock.
  for (auto& th : workers) th.join();
  EXPECT_EQ(failures.load(), 0) << (problems.empty() ? "" : problems.front());
  EXPECT_GT(uploads.load(), 0);
  EXPECT_GT(downloads.load(), 0);
  // Shows that uploads really landed on the gateway profile; without it the test could pass with
  // every transfer staying local.
  EXPECT_GT(test::queryInt(t, "SELECT COUNT(*) FROM files WHERE storage_profile = ?", "gw"), 0);
}

}  // namespace
}  // namespace lumbra
