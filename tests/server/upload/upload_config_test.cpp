/*
 * Checks the upload configuration document at two levels: as GET /api/upload/config answers it
 * over HTTP, and as the result of checkConfigRequest and uploadConfigDocument called directly. The
 * HTTP tests start an app through newApp, which seeds an API key, a revoked key and a queue
 * credential; getConfig then fetches the document as one of those callers or anonymously. Expected
 * values are written as JSON pointers with their values, and expectMembers compares them for both
 * levels. The environment, and any storage file it names, must be ready before the app is built,
 * while database rows and the chat settings file may change between requests.
 */
#include "server/upload/upload_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/base/helpers.h"
#include "server/base/jsonapi.h"
#include "tests/support/app_fixture.h"
#include "tests/support/refusal.h"
#include "tests/support/support.h"

namespace lumbra {
namespace {

constexpr int64_t MiB = 1048576;
constexpr int64_t GiB = 1024 * MiB;
// 1099511627776, which needs more than 32 bits. The chain starts from an int64_t, so the products
// are computed in 64 bits.
constexpr int64_t TiB = 1024 * GiB;

// Both secrets travel in the same X-API-Key header. They differ in where newApp stores their hash:
// keyOne in api_keys, credential in queue_keys.
const std::string keyOne = "secret-key-1";
const std::string credential = "queue-producer-secret";

using Env = std::map<std::string, std::string>;

// Builds an app with the given environment and writes its callers straight into the database, so
// no registration road is involved. The settings go to the constructor and cannot be added
// afterwards. The function returns a value, which rules out ASSERT here; a failed insert is
// reported by EXPECT and the test goes on with an app that lacks that row.
std::unique_ptr<test::TestApp> newApp(Env env = {}) {
  auto t = std::make_unique<test::TestApp>(std::move(env));
  auto& db = *t->app().db();
  const std::string now = isoNow();
  // No status is given, so key1 gets the column's default. The tests that expect keyOne to be
  // accepted depend on that default meaning a usable key.
  EXPECT_TRUE(db.exec("INSERT INTO api_keys (id, name, key_prefix, key_hash, created_at) VALUES ('key1', 'k', 'se', "
                      "?, ?)",
                      hashString(keyOne), now));
  // The hash of the revoked key is a real one, so the lookup can find the row and a refusal has to
  // come from its status, not from an unknown key.
  EXPECT_TRUE(db.exec("INSERT INTO api_keys (id, name, key_prefix, key_hash, status, created_at) VALUES ('key2', "
                      "'k', 'se', ?, 'revoked', ?)",
                      hashString("revoked-key"), now));
  // The queue belongs to key1. That link is what lets a request carrying the queue credential get
  // the limits of a key holder.
  EXPECT_TRUE(db.exec("INSERT INTO queues (id, name, owner_id, mode, retention, lease_seconds, max_bytes, "
                      "created_at) VALUES ('q1', 'inbox', 'key1', 'work', 86400, 60, 1000000, ?)",
                      now));
  // The credential names its queue by q1 and not its owner, so the owner is reached in two steps:
  // cred1 to q1, then q1 to key1.
  EXPECT_TRUE(db.exec("INSERT INTO queue_keys (id, queue_id, name, role, key_hash, key_prefix, created_at) VALUES "
                      "('cred1', 'q1', 'p', 'producer', ?, 'qp', ?)",
                      hashString(credential), now));
  return t;
}

// One answer in two forms. The raw text is kept beside the parsed body because the order of the
// keys and the closing newline are checked on the text itself, and because failures print it.
struct Doc {
  long status = 0;
  json::Value body;
  std::string raw;
};

// Fetches the document. The query is appended as it stands, so the caller writes the question mark
// and the percent encoding. An empty apiKey sends no header at all, which makes the caller
// anonymous; it does not send an empty key.
Doc getConfig(test::TestApp& t, const std::string& query = "", const std::string& apiKey = "") {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!apiKey.empty()) headers.push_back({"X-API-Key", apiKey});
  auto resp = test::httpGet(t.url("/api/upload/config" + query), headers);
  EXPECT_EQ(resp.error, "");
  // Exceptions are switched off for the parse, so a body that is not JSON does not end the test
  // here; the status check that follows can still print the raw text.
  return {resp.status, json::Value::parse(resp.body, nullptr, false), resp.body};
}

// Expected members by JSON pointer.
using Members = std::vector<std::pair<std::string, json::Value>>;

// Compares only the members that are listed, but each of them whole: a pointer to an object fails
// when that object has gained, lost or changed a member, while a pointer to a single value leaves
// its neighbours open. The ASSERTs return from this function alone, so a caller's loop goes on to
// its next case after a failure.
void expectMembers(const Doc& d, const Members& want) {
  ASSERT_EQ(d.status, 200) << d.raw;
  for (const auto& [pointer, value] : want) {
    const json::Value::json_pointer p(pointer);
    // Presence is asserted before the value is read, because at() throws on a pointer that leads
    // nowhere; this way a missing member is reported by its name.
    ASSERT_TRUE(d.body.contains(p)) << pointer;
    EXPECT_EQ(d.body.at(p), value) << pointer;
  }
}

// True when every object in the text lists its keys in byte order, except
// the members named in records (which keep their own field order).
void expectSortedObjects(const json::Ordered& v, const std::string& path) {
  // Elements of an array are walked for the objects inside them, but their own order is not
  // judged, since a list may have an order with a meaning, as uploadModes has.
  if (v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i) expectSortedObjects(v[i], path + "/" + std::to_string(i));
    return;
  }
  if (!v.is_object()) return;
  std::string previous;
  // The first key has no predecessor, and the flag says so without giving the empty start value of
  // previous a meaning of its own.
  bool first = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!first) {
      // Strings compare byte by byte, a prefix before its extensions and capitals before small
      // letters. So maxSize, maxSizeLabel, maxSizeMb is the right order: the first is a prefix of
      // the others, and L comes before M.
      EXPECT_LT(previous, it.key()) << "at " << path;
    }
    previous = it.key();
    first = false;
    expectSortedObjects(it.value(), path + "/" + it.key());
  }
}

// Fixes the complete set of top-level names. A member added to or removed from the document has to
// be added or removed here too, at its place in byte order, and the count changed with it.
TEST(UploadConfig, TopLevelKeysInTheirWrittenOrder) {
  auto t = newApp();
  auto d = getConfig(*t);
  ASSERT_EQ(d.status, 200) << d.raw;
  // The text is parsed a second time into the ordered type, which keeps keys as they were written;
  // an order seen through d.body would say nothing certain about the text.
  json::Ordered ordered = json::Ordered::parse(d.raw);
  std::vector<std::string> keys;
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> want = {
      "accounts", "burnAfterRead", "chat", "checksum", "client", "clientEncryption", "clientThumbnails",
      "completionNotification", "contentDeduplication", "directDownload", "directUpload", "downloadTraffic",
      "errorProtocol", "liveUpload", "mailRelay", "maxDownloads", "maxSize", "maxSizeLabel", "maxSizeMb",
      "multipart", "multipartReadPipeline", "multipartThreshold", "multipartThresholdMb",
      "multipartWholeFileChecksum", "partSize", "partSizeMb", "passwordProtection", "presignedExpires",
      "protocolVersion", "queues", "quickUploadMaxSize", "quickUploadMaxSizeMb", "recommendedFlow", "resumable",
      "sequential", "server", "shareNotifications", "sharingPolicy", "siteUpload", "storage", "success",
      "uploadIdempotency", "uploadModes", "uploadPolicy", "vipLabel", "vipLevel"};
  // The bare count comes first, so that a failure shows at once whether a member was gained or
  // lost before the two long lists are printed.
  EXPECT_EQ(keys.size(), 46u);
  EXPECT_EQ(keys, want);
  // The exact list above covers the top level only; this walk extends the same order to every
  // nested object.
  expectSortedObjects(ordered, "");
  std::vector<std::string> policy;
  for (auto it = ordered["sharingPolicy"].begin(); it != ordered["sharingPolicy"].end(); ++it)
    policy.push_back(it.key());
  EXPECT_EQ(policy, (std::vector<std::string>{"anonymousHours", "registeredHours"}));
  // The answer ends with a newline after the closing brace. Parsing drops it, so it can be seen
  // only in the raw text.
  EXPECT_EQ(d.raw.back(), '\n');
}

// Checks the members that are expected the same whatever the settings are, with one anonymous
// request to an app without extra settings. What depends on the caller or the environment belongs
// to MembersFollowTheConfiguration.
TEST(UploadConfig, FixedMembers) {
  auto t = newApp();
  auto d = getConfig(*t);
  // Objects given whole are closed: a seventh member in /multipart would fail. Objects such as
  // /mailRelay are listed member by member, because some of their members, enabled for one, follow
  // the configuration. The sizes in MB are the byte values divided by 1048576: 10485760 gives 10,
  // and 5368709120 gives 5120. The error protocol and the client's checksum are taken from the
  // server's own functions, so these two entries check that the document passes them on, not what
  // they hold.
  expectMembers(d, {
      {"/success", true},
      {"/protocolVersion", "2"},
      {"/vipLevel", 0},
      {"/uploadPolicy/vipLevel", 0},
      {"/uploadModes", json::Value::array({"quick", "single", "multipart", "sequential"})},
      {"/multipartThreshold", 26214400},
      {"/multipartThresholdMb", 25},
      {"/partSize", 10485760},
      {"/partSizeMb", 10},
      {"/multipart", {{"maxPartSize", 5368709120},
                      {"maxPartSizeMb", 5120},
                      {"maxParts", 10000},
                      {"minPartSize", 5242880},
                      {"minPartSizeMb", 5},
                      {"supported", true}}},
      {"/burnAfterRead", {{"input", "burnAfterRead"}, {"supported", true}}},
      {"/checksum", {{"algorithms", json::Value::array({"sha256", "sha1"})},
                     {"encoding", "base64"},
                     {"header", "Upload-Checksum"},
                     {"mismatchStatus", 422},
                     {"responseHeader", "Upload-Checksum"},
                     {"supported", true}}},
      {"/clientEncryption", {{"autoPromptMinClient", "2.15.0"},
                             {"downloadHeader", "Lumbra-Client-Encryption"},
                             {"formats", json::Value::array({"password-v1"})},
                             {"prepareField", "clientEncryption"},
                             {"supported", true}}},
      {"/clientThumbnails", {{"auth", "Upload-Token or owning API key"},
                             {"contentType", "image/jpeg"},
                             {"endpoint", "/api/upload/thumbnail/{id}"},
                             {"maxBytes", 65536},
                             {"maxHeight", 120},
                             {"maxWidth", 160},
                             {"method", "PUT"},
                             {"supported", true}}},
      {"/contentDeduplication", {{"algorithm", "sha256"},
                                 {"minDesktopVersion", "1.0.3"},
                                 {"prepareField", "sourceChecksum"},
                                 {"responseField", "reused"},
                                 {"scope", "owner-and-storage"},
                                 {"supported", true}}},
      {"/directDownload", {{"maxConcurrency", 16},
                           {"negotiationHeader", "Lumbra-Download-Mode"},
                           {"parallelRanges", true},
                           {"recommendedConcurrency", 4},
                           {"signedUrlSeconds", 300},
                           {"strictAccessUsesProxy", true},
                           {"supported", true}}},
      {"/directUpload", {{"confirmEndpoint", "/api/upload/direct/{id}/parts/{part}/complete"},
                         {"grantEndpoint", "/api/upload/direct/{id}/parts/{part}"},
                         {"liveUsesProxy", true},
                         {"mode", "multipart"},
                         {"partIntegrity", "Content-MD5"},
                         {"requires", "Upload-Token or owning API key"},
                         {"signedUrlSeconds", 300},
                         {"supported", true},
                         {"wholeFileIntegrity", "server-verified SHA-256"}}},
      {"/downloadTraffic", {{"adminEndpoint", "/api/admin/traffic"},
                            {"directBytes", "estimated-from-grants"},
                            {"proxyBytes", "measured"},
                            {"supported", true}}},
      {"/errorProtocol", errorProtocolInfo()},
      {"/liveUpload", {{"checksumRequired", true},
                       {"deferredChecksum", true},
                       {"deferredChecksumMinClient", "2.14.0"},
                       {"multipartOnly", true},
                       {"partialDownloadRequiresCLI", true},
                       {"passwordProtected", true},
                       {"prepareField", "live"},
                       {"supported", true}}},
      {"/mailRelay/endpoint", "/api/mail/send"},
      {"/mailRelay/instanceRegistration", {{"endpoint", "/api/instances/register"},
                                           {"scope", "mail:send"},
                                           {"scopes", json::Value::array({"mail:send", "chat:interpret"})},
                                           {"supported", true}}},
      {"/mailRelay/requiresApiKey", true},
      {"/mailRelay/supported", true},
      {"/mailRelay/templates", json::Value::array({"verification-code", "notification"})},
      {"/maxDownloads/appliesTo", "/d/{id}"},
      {"/maxDownloads/input", "maxDownloads"},
      {"/multipartReadPipeline/checksum", "sha256"},
      {"/multipartReadPipeline/maxBufferedPartSize", 67108864},
      {"/multipartWholeFileChecksum", {{"algorithms", json::Value::array({"sha256"})},
                                       {"input", "checksum"},
                                       {"supported", true},
                                       {"verificationProgress", true}}},
      {"/passwordProtection/appliesTo",
       json::Value::array({"/d/{id}", "/i/{id}", "/raw/{id}", "/api/download/live/{id}",
                           "/api/download/live/{id}/parts/{part}"})},
      {"/passwordProtection/downloadHeader", "X-Download-Password"},
      {"/passwordProtection/input", "password"},
      {"/passwordProtection/maxBytes", 1024},
      {"/queues/input", "queue"},
      {"/queues/modes", json::Value::array({"shared", "work"})},
      {"/queues/receiptHeader", "Queue-Receipt"},
      {"/recommendedFlow", {{"large", "prepare-put-complete"}, {"small", "quick"}}},
      {"/resumable/cancel", true},
      {"/resumable/cancelTokenHeader", "Upload-Token"},
      {"/resumable/granularity", {{"multipart", "part"}, {"sequential", "byte"}, {"single", "file"}}},
      {"/resumable/recovery", true},
      {"/resumable/writeAuth", "Upload-Token or owning API key"},
      {"/resumable/writeTokenHeader", "Upload-Token"},
      {"/sequential/contentType", "application/partial-upload"},
      {"/sequential/deferLength", true},
      {"/sequential/standardCompatibility", false},
      {"/sequential/supported", true},
      {"/shareNotifications/endpoint", "/api/share/subscription"},
      {"/siteUpload/entryDefault", "index.html"},
      {"/siteUpload/incrementalTransfer", true},
      {"/siteUpload/manifestChecksum", "sha256"},
      {"/storage/input", "storage"},
      {"/uploadIdempotency", {{"endpoint", "/api/upload/prepare"},
                              {"header", "Idempotency-Key"},
                              {"maxKeyLength", 128},
                              {"minKeyLength", 16},
                              {"sourceChecksumField", "sourceChecksum"},
                              {"supported", true},
                              {"tombstoneMinDays", 7}}},
      {"/accounts/login", "email-code"},
      {"/accounts/maxActiveKeys", 20},
      {"/accounts/sessionMaxAge", 2592000},
      {"/chat/centralRelaySupported", true},
      {"/chat/endpoint", "/api/chat/interpret"},
      {"/chat/sharesMailInstanceKey", true},
      {"/chat/supported", true},
      {"/completionNotification/commands", json::Value::array({"upload", "download"})},
      {"/completionNotification/endpoint", "/api/notifications/completed"},
      {"/completionNotification/requiresApiKey", true},
      {"/client/version", "2.17.0"},
      {"/client/sha256", currentClientSHA256()},
  });
  // Objects without a "supported" flag.
  for (const char* p : {"/client", "/errorProtocol", "/recommendedFlow", "/resumable", "/storage", "/uploadPolicy",
                        "/errorProtocol/rules", "/resumable/granularity", "/sharingPolicy"}) {
    // Guards against a flag added to all objects alike. An object that is missing altogether makes
    // at() throw, which fails the test as well.
    EXPECT_FALSE(d.body.at(json::Value::json_pointer(p)).contains("supported")) << p;
  }
  // Searches the whole text, so a flag written as a string instead of a boolean is found at
  // whatever depth it stands.
  EXPECT_EQ(d.raw.find("\"supported\":\"") , std::string::npos);
  // Asking for the configuration must leave no file row behind; the count is read after the
  // request has been answered.
  EXPECT_EQ(t->app().db()->queryRow("SELECT COUNT(*) FROM files").value()->int64(0), 0);
}

// Changes the settings or the caller and checks only the members that should follow. Values that
// appear in several places, such as the size limit in maxSize, maxSizeMb, maxSizeLabel and
// uploadPolicy, are listed together so that they cannot drift apart.
TEST(UploadConfig, MembersFollowTheConfiguration) {
  const std::string smtp = "smtp.example.test";
  // The environment is what the case adds to the test app's own settings, and an empty apiKey
  // means an anonymous caller. Members that are not in want are not looked at.
  struct Case {
    std::string name;
    Env env;
    std::string apiKey;
    Members want;
  };
  // Whole units are cut off, not rounded: 1572864 bytes are 1.5 MiB and give maxSizeMb 1, 3145729
  // bytes give 3, 1.9s gives 1 second, and 48h30m gives 48 hours. The registered site limit is the
  // larger of the site limit and the key holder's upload limit: with 536870912 and 1073741824 it
  // is 1 GiB, and with a site limit of 2 GiB beside the default key limit it stays 1 TiB. The base
  // URL loses its trailing slash before paths are joined to it.
  const std::vector<Case> cases = {
      {"defaults, anonymous",
       {},
       "",
       {{"/maxSize", GiB},
        {"/maxSizeMb", 1024},
        {"/maxSizeLabel", "1.0GB"},
        {"/vipLabel", "Anonymous"},
        {"/uploadPolicy/vipLabel", "Anonymous"},
        {"/uploadPolicy/isAnonymous", true},
        {"/uploadPolicy/maxFileSize", GiB},
        {"/uploadPolicy/maxFileSizeLabel", "1.0GB"},
        {"/uploadPolicy/expirationNote", "匿名上传的链接有效期为 24 小时"},
        {"/siteUpload/maxTotalSize", GiB},
        {"/siteUpload/maxTotalSizeMb", 1024},
        {"/siteUpload/registeredMaxTotalSize", TiB},
        {"/siteUpload/maxFiles", 300},
        {"/multipartReadPipeline/requiresSourceChecksum", true},
        {"/presignedExpires", 86400},
        {"/resumable/sessionTTLSeconds", 86400},
        {"/quickUploadMaxSize", 5 * MiB},
        {"/quickUploadMaxSizeMb", 5},
        {"/maxDownloads/defaultForAnonymous", 10},
        {"/sequential/maxAppendSize", 64 * MiB},
        {"/completionNotification/hourlyLimit", 20},
        {"/sharingPolicy", {{"anonymousHours", 24}, {"registeredHours", 168}}},
        {"/accounts/supported", false},
        {"/completionNotification/supported", false},
        {"/shareNotifications/supported", false},
        {"/mailRelay/enabled", false},
        {"/chat/modelEnabled", false},
        {"/server", "http://localhost"},
        {"/client/docsUrl", "http://localhost/api/upload/client-docs"},
        {"/client/wheelUrl", "http://localhost/downloads/lumbra-2.17.0-py3-none-any.whl"},
        {"/storage/default", "local"},
        {"/storage/profiles",
         json::Value::array({{{"default", true}, {"id", "local"}, {"multipart", true}, {"type", "local"}}})}}},
      {"defaults, API key",
       {},
       keyOne,
       {{"/maxSize", TiB},
        {"/maxSizeMb", 1048576},
        {"/maxSizeLabel", "1.0TB"},
        {"/vipLabel", "Self-hosted"},
        {"/uploadPolicy/vipLabel", "Self-hosted"},
        {"/uploadPolicy/isAnonymous", false},
        {"/uploadPolicy/maxFileSize", TiB},
        {"/uploadPolicy/maxFileSizeLabel", "1.0TB"},
        {"/uploadPolicy/expirationNote", "登录上传的链接有效期为 168 小时"},
        {"/siteUpload/maxTotalSize", TiB},
        {"/siteUpload/registeredMaxTotalSize", TiB}}},
      {"queue credential counts as its owner",
       {},
       credential,
       {{"/maxSize", TiB}, {"/vipLabel", "Self-hosted"}, {"/uploadPolicy/isAnonymous", false}}},
      {"session lifetime of 90 minutes",
       {{"LUMBRA_UPLOAD_SESSION_TTL", "90m"}},
       "",
       {{"/presignedExpires", 5400}, {"/resumable/sessionTTLSeconds", 5400}}},
      {"fractional session seconds are cut off",
       {{"LUMBRA_UPLOAD_SESSION_TTL", "1.9s"}},
       "",
       {{"/presignedExpires", 1}, {"/resumable/sessionTTLSeconds", 1}}},
      {"sizes and counts",
       {{"LUMBRA_MAX_UPLOAD_SIZE", "1572864"},
        {"LUMBRA_QUICK_UPLOAD_MAX_SIZE", "3145729"},
        {"LUMBRA_SITE_MAX_TOTAL_SIZE", "2147483648"},
        {"LUMBRA_SITE_MAX_FILES", "12"},
        {"LUMBRA_MAX_APPEND_SIZE", "1000"},
        {"LUMBRA_NOTIFICATION_HOURLY_LIMIT", "7"},
        {"LUMBRA_ANONYMOUS_MAX_DOWNLOADS", "3"}},
       "",
       {{"/maxSize", 1572864},
        {"/maxSizeMb", 1},
        {"/maxSizeLabel", formatBytes(1572864)},
        {"/quickUploadMaxSize", 3145729},
        {"/quickUploadMaxSizeMb", 3},
        {"/siteUpload/maxTotalSize", 2 * GiB},
        {"/siteUpload/maxTotalSizeMb", 2048},
        {"/siteUpload/registeredMaxTotalSize", TiB},
        {"/siteUpload/maxFiles", 12},
        {"/sequential/maxAppendSize", 1000},
        {"/completionNotification/hourlyLimit", 7},
        {"/maxDownloads/defaultForAnonymous", 3}}},
      {"key holders' site limit is the larger one",
       {{"LUMBRA_API_KEY_MAX_UPLOAD_SIZE", "536870912"}, {"LUMBRA_SITE_MAX_TOTAL_SIZE", "1073741824"}},
       keyOne,
       {{"/maxSize", 536870912},
        {"/maxSizeLabel", formatBytes(536870912)},
        {"/siteUpload/maxTotalSize", GiB},
        {"/siteUpload/registeredMaxTotalSize", GiB}}},
      {"anonymous lifetime",
       {{"LUMBRA_ANONYMOUS_TTL", "48h30m"}},
       "",
       {{"/sharingPolicy", {{"anonymousHours", 48}, {"registeredHours", 168}}},
        {"/uploadPolicy/expirationNote", "匿名上传的链接有效期为 48 小时"}}},
      {"public base URL",
       {{"LUMBRA_BASE_URL", "https://files.example.test/"}},
       "",
       {{"/server", "https://files.example.test"},
        {"/client/docsUrl", "https://files.example.test/api/upload/client-docs"},
        {"/client/wheelUrl", "https://files.example.test/downloads/lumbra-2.17.0-py3-none-any.whl"},
        {"/mailRelay/docsUrl", "https://files.example.test/api/mail/docs"},
        {"/passwordProtection/docsUrl", "https://files.example.test/api/upload/password-docs"},
        {"/queues/docsUrl", "https://files.example.test/api/upload/queue-docs"}}},
      {"SMTP mailer",
       {{"LUMBRA_SMTP_HOST", smtp}, {"MAIL_FROM", "files@example.test"}},
       "",
       {{"/accounts/supported", true},
        {"/completionNotification/supported", true},
        {"/shareNotifications/supported", true},
        {"/mailRelay/enabled", true}}},
      {"SMTP mailer, registration off",
       {{"LUMBRA_SMTP_HOST", smtp}, {"MAIL_FROM", "files@example.test"}, {"LUMBRA_DISABLE_REGISTRATION", "true"}},
       "",
       {{"/accounts/supported", false},
        {"/completionNotification/supported", true},
        {"/shareNotifications/supported", true},
        {"/mailRelay/enabled", true}}},
      {"relay mailer cannot relay for others",
       {{"LUMBRA_MAIL_RELAY_URL", "https://center.example.test/api/mail/send"}, {"LUMBRA_MAIL_RELAY_KEY", "lmm_x"}},
       "",
       {{"/accounts/supported", true},
        {"/completionNotification/supported", true},
        {"/shareNotifications/supported", true},
        {"/mailRelay/enabled", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an app of its own, because the environment is handed over when the app is
    // built. The app is destroyed at the end of the round, together with the rows newApp seeded.
    auto t = newApp(c.env);
    expectMembers(getConfig(*t, "", c.apiKey), c.want);
  }
}

// A key that is sent but not valid must not fall back to the anonymous document: the sender would
// otherwise see smaller limits and not learn that the key is the cause.
TEST(UploadConfig, UnknownOrRevokedKeysAreRefused) {
  auto t = newApp();
  for (const char* key : {"no-such-key", "revoked-key"}) {
    SCOPED_TRACE(key);
    auto d = getConfig(*t, "", key);
    EXPECT_EQ(d.status, 401) << d.raw;
    EXPECT_EQ(d.body["error"], "Invalid API key");
    EXPECT_EQ(d.body["code"], "UNAUTHORIZED");
    // The refusal carries the error alone. A body with limits in it would mean that the document
    // had been built in spite of the 401.
    EXPECT_FALSE(d.body.contains("maxSize"));
  }
  // A credential of a closed queue no longer identifies anyone.
  ASSERT_TRUE(t->app().db()->exec("UPDATE queues SET status = 'deleted'"));
  // The credential's own row is unchanged, so the 401 has to come from the state of its queue. The
  // same running app answers, which shows that closing a queue takes effect without a restart.
  EXPECT_EQ(getConfig(*t, "", credential).status, 401);
}

// The answer is false in one situation only: a key holder asked about a usable name and size, and
// no finished file with a checksum matched. Whatever prevents the question, be it a missing size,
// an anonymous caller or a queue credential, leaves the answer at true, so the client still sends
// its checksum.
TEST(UploadConfig, DuplicateProbe) {
  auto t = newApp();
  auto& db = *t->app().db();
  // Stores a finished file row. The size goes into both size columns, and the values are bound in
  // the order of the SQL columns, which puts the owner and the time before the checksum, unlike
  // the order of the parameters here.
  auto seed = [&](const std::string& id, const std::string& name, int64_t size, const std::string& profile,
                  const std::string& checksum, const std::string& owner) {
    auto r = db.exec("INSERT INTO files (id, name, content_type, size, expected_size, status, storage_path, "
                     "storage_profile, api_key_id, created_at, checksum) VALUES (?, ?, 'text/plain', ?, ?, 'done', "
                     "'objects/x', ?, ?, ?, ?)",
                     id, name, size, size, profile, owner, isoNow(), checksum);
    ASSERT_TRUE(r) << r.error().message();
  };
  // Only this row matches key1 asking on the default profile. Each of the next three spoils a
  // single condition under a name of its own: an empty checksum, another storage profile, another
  // owner. A lookup that forgot one condition would turn exactly that case to true.
  seed("f000000001", "has.txt", 100, "local", "sha256 abc", "key1");
  seed("f000000002", "empty-sum.txt", 100, "local", "", "key1");
  seed("f000000003", "other-profile.txt", 100, "elsewhere", "sha256 abc", "key1");
  seed("f000000004", "other-owner.txt", 100, "local", "sha256 abc", "key9");
  // The field required is the expected requiresSourceChecksum for this caller and query.
  struct Case {
    std::string query;
    std::string apiKey;
    bool required;
  };
  // A true can mean a match or no lookup, and the cases tell them apart. With has.txt and size 0 a
  // lookup would find no row of that size and give false, so true shows that none was made. In the
  // same way missing.txt with size 100 is false for the key holder but true for the other two
  // callers. 1099511627777 is one byte above the key holder's limit. The plus sign is sent as %2B
  // because a bare one in a query can be read as a space.
  const std::vector<Case> cases = {
      {"?filename=has.txt", keyOne, true},                     // no size
      {"?filename=has.txt&size=0", keyOne, true},
      {"?filename=has.txt&size=abc", keyOne, true},
      {"?filename=has.txt&size=1099511627777", keyOne, true},  // above the limit
      {"?filename=has.txt&size=100", keyOne, true},
      {"?filename=%20%20has.txt%20&size=100", keyOne, true},   // compared trimmed
      {"?filename=missing.txt&size=%2B100", keyOne, false},    // a sign is allowed
      {"?filename=has.txt&size=99", keyOne, false},
      {"?filename=missing.txt&size=100", keyOne, false},
      {"?filename=empty-sum.txt&size=100", keyOne, false},
      {"?filename=other-profile.txt&size=100", keyOne, false},
      {"?filename=other-owner.txt&size=100", keyOne, false},
      {"?filename=&size=99", keyOne, true},                    // empty name: no probe
      {"?filename=missing.txt&size=100", "", true},             // anonymous: no probe
      {"?filename=missing.txt&size=100", credential, true},     // queue credential: no probe
      {"?filename=missing.txt&size=100&filename=has.txt", keyOne, false},  // first value only
  };
  for (const Case& c : cases) {
    // The key is part of the trace because the same query is asked by three different callers, and
    // the query alone would not tell which of them failed.
    SCOPED_TRACE(c.query + " " + c.apiKey);
    expectMembers(getConfig(*t, c.query, c.apiKey), {{"/multipartReadPipeline/requiresSourceChecksum", c.required}});
  }
}

// The profiles must come out sorted by id, with the default marked on its entry and not moved to
// the front.
TEST(UploadConfig, StorageProfilesInIdOrder) {
  // Declared before the app, so it is destroyed after it: the storage roots outlive the app that
  // uses them.
  test::TempDir roots;
  const std::string file = roots.file("storage.json");
  // The file lists z, m, a and makes the middle one the default. Neither the order of the file nor
  // its reverse with the default first would therefore pass as a, m, z.
  test::writeFile(file, R"({"default":"m-local","profiles":[)"
                        R"({"id":"z-local","type":"local","root":")" + roots.file("z") + R"("},)"
                        R"({"id":"m-local","type":"local","root":")" + roots.file("m") + R"("},)"
                        R"({"id":"a-local","type":"local","root":")" + roots.file("a") + R"("}]})");
  // The environment carries only the path, so the file has to be written before this line.
  auto t = newApp({{"LUMBRA_STORAGE_CONFIG", file}});
  // The expected entry as a whole. As entries are compared with all their members, a further one,
  // such as the root directory from the settings file, would fail the test.
  auto profile = [](const char* id, bool def) {
    return json::Value{{"default", def}, {"id", id}, {"multipart", true}, {"type", "local"}};
  };
  expectMembers(getConfig(*t), {{"/storage/default", "m-local"},
                                {"/storage/profiles", json::Value::array({profile("a-local", false),
                                                                          profile("m-local", true),
                                                                          profile("z-local", false)})}});
}

// Goes through the settings that make the chat model count as ready: enabled, and then a key or a
// loopback address for an own model, or an acceptable centre address and a key for the central
// one.
TEST(UploadConfig, ChatModelReadinessFollowsItsSettingsFile) {
  // The relay settings are present in every case, because the central mode can borrow the relay's
  // instance key. The cases with a centralApiKey or an own model have to come out right beside
  // them.
  auto t = newApp({{"LUMBRA_MAIL_RELAY_URL", "https://center.example.test/api/mail/send"},
                   {"LUMBRA_MAIL_RELAY_KEY", "lmm_instance"}});
  const std::string path = t->dataDir() + "/chat-model.json";
  struct Case {
    std::string name;
    std::optional<std::string> file;  // nullopt: no file
    bool ready;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, false},
      {"not enabled", R"({"enabled":false,"apiKey":"k"})", false},
      {"own with a key", R"({"enabled":true,"apiKey":"k"})", true},
      {"own without a key", R"({"enabled":true})", false},
      {"own on a local model", R"({"enabled":true,"baseUrl":"http://127.0.0.1:11434/v1"})", true},
      {"own on a local IPv6 model", R"({"enabled":true,"baseUrl":"http://[::1]:8080/v1"})", true},
      {"own on localhost", R"({"enabled":true,"baseUrl":"http://localhost/v1"})", true},
      {"central with a key", R"({"enabled":true,"mode":"central","centralUrl":"https://c.example.test",)"
                             R"("centralApiKey":"k"})",
       true},
      {"central over plain http", R"({"enabled":true,"mode":"central","centralUrl":"http://c.example.test",)"
                                  R"("centralApiKey":"k"})",
       false},
      {"central over loopback http", R"({"enabled":true,"mode":"central","centralUrl":"http://127.0.0.1:9000",)"
                                     R"("centralApiKey":"k"})",
       true},
      {"central on the mail relay's instance key",
       R"({"enabled":true,"mode":"central","centralUrl":"https://center.example.test/"})", true},
      {"central on another centre than the relay's",
       R"({"enabled":true,"mode":"central","centralUrl":"https://other.example.test"})", false},
      {"broken file", R"({"enabled":true,"apiKey":)", false},
      {"wrong type", R"({"enabled":"yes","apiKey":"k"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One app serves all the cases, so the file of the round before has to go first; otherwise a
    // case without a file would be judged by its predecessor's. Removing a file that does not
    // exist is no error.
    std::filesystem::remove(path);
    if (c.file) test::writeFile(path, *c.file);
    // The result changes from case to case under the same running app, so readiness has to follow
    // the file as it is at the time of the request.
    expectMembers(getConfig(*t), {{"/chat/modelEnabled", c.ready}});
  }
}

// ---- the pure steps ----

TEST(CheckConfigRequest, CallersAndTheDuplicateQuestion) {
  // Fills in the two limits, so a case states only the caller and the question. The caller is read
  // from three values: an API key ID, or an empty ID with the flag set for an anonymous caller, or
  // the flag unset with the queue's owner.
  auto request = [](std::string keyID, bool apiKey, std::string owner, std::string filename, std::string size) {
    // Designated initializers have to follow the order in which the struct declares its fields; a
    // reordered struct needs a reordered list here.
    return configRequest{.apiKeyID = std::move(keyID),
                         .apiKey = apiKey,
                         .queueOwner = std::move(owner),
                         .filename = std::move(filename),
                         .size = std::move(size),
                         .anonymousLimit = GiB,
                         .keyHolderLimit = TiB};
  };
  struct Case {
    std::string name;
    configRequest req;
    std::optional<checkedConfigRequest> want;  // none: refused as an invalid key
  };
  // The limit is inclusive: a size of 1 TiB asks, one byte more does not. The name is trimmed for
  // the question, but blanks alone still count as a name, so three spaces ask about an empty one,
  // while a name that is empty from the start asks nothing. A size must be a number throughout: +5
  // is 5, and 5MB is no size. A case that asks nothing is not refused; it keeps its key ID and
  // limit and only lacks the probe.
  const std::vector<Case> cases = {
      {"anonymous", request("", true, "", "", ""), checkedConfigRequest{"", GiB, std::nullopt}},
      {"anonymous callers ask nothing", request("", true, "", "a.bin", "5"),
       checkedConfigRequest{"", GiB, std::nullopt}},
      {"a key holder without a file", request("key1", true, "", "", "5"),
       checkedConfigRequest{"key1", TiB, std::nullopt}},
      {"a key holder's question, the name trimmed", request("key1", true, "", "  a.bin ", "5"),
       checkedConfigRequest{"key1", TiB, duplicateProbe{"a.bin", 5}}},
      {"a size with its sign", request("key1", true, "", "a.bin", "+5"),
       checkedConfigRequest{"key1", TiB, duplicateProbe{"a.bin", 5}}},
      {"a size of exactly the limit", request("key1", true, "", "a.bin", std::to_string(TiB)),
       checkedConfigRequest{"key1", TiB, duplicateProbe{"a.bin", TiB}}},
      {"a name of blanks still asks", request("key1", true, "", "   ", "5"),
       checkedConfigRequest{"key1", TiB, duplicateProbe{"", 5}}},
      {"a size above the limit asks nothing", request("key1", true, "", "a.bin", std::to_string(TiB + 1)),
       checkedConfigRequest{"key1", TiB, std::nullopt}},
      {"an empty file asks nothing", request("key1", true, "", "a.bin", "0"),
       checkedConfigRequest{"key1", TiB, std::nullopt}},
      {"a size that is no number asks nothing", request("key1", true, "", "a.bin", "5MB"),
       checkedConfigRequest{"key1", TiB, std::nullopt}},
      {"a queue credential counts as its owner and asks nothing", request("", false, "key1", "a.bin", "5"),
       checkedConfigRequest{"key1", TiB, std::nullopt}},
      {"neither an API key nor a queue credential", request("", false, "", "a.bin", "5"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = checkConfigRequest(c.req);
    if (!c.want) {
      ASSERT_FALSE(got.has_value());
      // The refusal is compared as a whole, so the fields not named here must hold their default
      // values.
      EXPECT_EQ(got.error(), (Refusal{.status = 401, .message = "Invalid API key"}));
      // There is no checked request to look at after a refusal, and c.want is empty, so the
      // comparisons below must be skipped.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << testing::PrintToString(got.error());
    EXPECT_EQ(got->keyID, c.want->keyID);
    EXPECT_EQ(got->limit, c.want->limit);
    EXPECT_EQ(got->probe.has_value(), c.want->probe.has_value());
    // The check above only reports a difference and goes on, so both sides are tested again before
    // either probe is read.
    if (got->probe && c.want->probe) {
      EXPECT_EQ(got->probe->name, c.want->probe->name);
      EXPECT_EQ(got->probe->size, c.want->probe->size);
    }
  }
}

// Builds the document from plain facts, without an app, a database or a request, so that each
// member can be traced to the field it comes from.
TEST(UploadConfigDocument, MembersFollowTheFacts) {
  // The numbers differ from the defaults that the HTTP test sees, for example 12 and 48 hours
  // against 24 and 168, or 3600 seconds against 86400. A member that ignored its fact and used a
  // default would be noticed. The readiness flags are not set here, and the first case expects
  // them to be false.
  const uploadConfigFacts anonymous{.identified = false,
                                    .limit = GiB,
                                    .policy = {.AnonymousHours = 12, .RegisteredHours = 48},
                                    .requiresSourceChecksum = true,
                                    .origin = "https://files.example.test",
                                    .sessionSeconds = 3600,
                                    .siteLimit = 100 * MiB,
                                    .registeredSiteLimit = TiB,
                                    .anonymousDownloads = 3,
                                    .quickUploadMaxSize = 50 * MiB,
                                    .siteMaxFiles = 500,
                                    .appendLimit = 8 * MiB,
                                    .notificationLimit = 7,
                                    .clientSHA256 = "abc",
                                    .defaultStorage = "local",
                                    .storageProfiles = json::Value::array({{{"id", "local"}}})};
  // Starts as a copy, so what is not changed below stays equal in both cases. The sharing hours
  // are the same, and yet the expiration note goes from 12 to 48, because an identified caller
  // gets the registered hours.
  uploadConfigFacts holder = anonymous;
  holder.identified = true;
  holder.limit = TiB;
  holder.requiresSourceChecksum = false;
  holder.siteLimit = TiB;
  holder.accountsReady = holder.completionReady = holder.shareReady = true;
  holder.chatModelReady = holder.mailRelayReady = true;
  struct Case {
    std::string name;
    uploadConfigFacts facts;
    Members want;
  };
  // Sizes in MB are derived from the bytes: 50 MiB gives 50, and 1 TiB gives 1048576. The storage
  // profiles are passed through as given, even an entry that has nothing but an id.
  const std::vector<Case> cases = {
      {"an anonymous sender, nothing ready",
       anonymous,
       {{"/uploadPolicy/isAnonymous", true},
        {"/uploadPolicy/vipLabel", "Anonymous"},
        {"/vipLabel", "Anonymous"},
        {"/uploadPolicy/expirationNote", "匿名上传的链接有效期为 12 小时"},
        {"/uploadPolicy/maxFileSize", GiB},
        {"/uploadPolicy/maxFileSizeLabel", "1.0GB"},
        {"/maxSize", GiB},
        {"/maxSizeMb", 1024},
        {"/maxSizeLabel", "1.0GB"},
        {"/multipartReadPipeline/requiresSourceChecksum", true},
        {"/accounts/supported", false},
        {"/completionNotification/supported", false},
        {"/completionNotification/hourlyLimit", 7},
        {"/shareNotifications/supported", false},
        {"/chat/modelEnabled", false},
        {"/mailRelay/enabled", false},
        {"/mailRelay/docsUrl", "https://files.example.test/api/mail/docs"},
        {"/server", "https://files.example.test"},
        {"/client/sha256", "abc"},
        {"/client/docsUrl", "https://files.example.test/api/upload/client-docs"},
        {"/maxDownloads/defaultForAnonymous", 3},
        {"/presignedExpires", 3600},
        {"/resumable/sessionTTLSeconds", 3600},
        {"/quickUploadMaxSize", 50 * MiB},
        {"/quickUploadMaxSizeMb", 50},
        {"/sequential/maxAppendSize", 8 * MiB},
        {"/sharingPolicy", {{"anonymousHours", 12}, {"registeredHours", 48}}},
        {"/siteUpload/maxFiles", 500},
        {"/siteUpload/maxTotalSize", 100 * MiB},
        {"/siteUpload/maxTotalSizeMb", 100},
        {"/siteUpload/registeredMaxTotalSize", TiB},
        {"/storage/default", "local"},
        {"/storage/profiles", json::Value::array({{{"id", "local"}}})}}},
      {"a key holder, everything ready",
       holder,
       {{"/uploadPolicy/isAnonymous", false},
        {"/uploadPolicy/vipLabel", "Self-hosted"},
        {"/vipLabel", "Self-hosted"},
        {"/uploadPolicy/expirationNote", "登录上传的链接有效期为 48 小时"},
        {"/maxSize", TiB},
        {"/maxSizeMb", 1048576},
        {"/maxSizeLabel", "1.0TB"},
        {"/multipartReadPipeline/requiresSourceChecksum", false},
        {"/accounts/supported", true},
        {"/completionNotification/supported", true},
        {"/shareNotifications/supported", true},
        {"/chat/modelEnabled", true},
        {"/mailRelay/enabled", true},
        {"/siteUpload/maxTotalSize", TiB}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value doc = uploadConfigDocument(c.facts);
    // The document is wrapped as if it had been answered with 200, since expectMembers insists on
    // that status; the dumped text serves its failure message.
    expectMembers(Doc{200, doc, json::dump(doc)}, c.want);
    EXPECT_EQ(doc["success"], true);
  }
}

}  // namespace
}  // namespace lumbra
