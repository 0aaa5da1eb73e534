/*
 * Checks how loadConfig() builds the configuration from environment variables and from the token,
 * mail and storage files of the data directory, and how the private files behind it are written
 * and replaced. Tests on the fixture set variables or files, load, and compare either fields as
 * text or the error message. Later tests call the saving and file functions directly and look at
 * contents, permission bits and leftovers. Environment, working directory, umask and the file size
 * limit belong to the whole process, so a test that changes one must put it back before anything
 * else depends on it.
 */
#include "server/base/config.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <map>

#include "server/base/fsutil.h"
#include "server/load_config.h"
#include "tests/support/env.h"
#include "tests/support/support.h"

namespace lumbra {
namespace {

using namespace std::chrono_literals;

// The comma goes before each element except the first, so an empty list gives an empty string and
// there is no trailing comma.
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) out += (i ? "," : "") + v[i];
  return out;
}

// One field of the record as text, so that one table can hold every kind.
std::string field(const Config& c, const std::string& name) {
  // Built on the first call and then shared by all later ones. Durations are given as bare counts,
  // which is why expected values are written with ns(), and flags as true or false.
  static const std::map<std::string, std::function<std::string(const Config&)>> fields = {
      {"Addr", [](const Config& c) { return c.Addr; }},
      {"DataDir", [](const Config& c) { return c.DataDir; }},
      {"BaseURL", [](const Config& c) { return c.BaseURL; }},
      {"PublicURLAliases", [](const Config& c) { return joined(c.PublicURLAliases); }},
      {"SiteDomain", [](const Config& c) { return c.SiteDomain; }},
      {"AdminToken", [](const Config& c) { return c.AdminToken; }},
      {"AdminEmails", [](const Config& c) { return joined(c.AdminEmails); }},
      {"AdminTokenLogin", [](const Config& c) { return std::string(c.AdminTokenLogin ? "true" : "false"); }},
      {"EmailCodeTTL", [](const Config& c) { return std::to_string(c.EmailCodeTTL.count()); }},
      {"AdminSessionTTL", [](const Config& c) { return std::to_string(c.AdminSessionTTL.count()); }},
      {"MaxUploadSize", [](const Config& c) { return std::to_string(c.MaxUploadSize); }},
      {"APIKeyMaxUploadSize", [](const Config& c) { return std::to_string(c.APIKeyMaxUploadSize); }},
      {"QuickUploadMaxSize", [](const Config& c) { return std::to_string(c.QuickUploadMaxSize); }},
      {"AnonymousTTL", [](const Config& c) { return std::to_string(c.AnonymousTTL.count()); }},
      {"AnonymousDownloads", [](const Config& c) { return std::to_string(c.AnonymousDownloads); }},
      {"SiteMaxFiles", [](const Config& c) { return std::to_string(c.SiteMaxFiles); }},
      {"SiteMaxTotalSize", [](const Config& c) { return std::to_string(c.SiteMaxTotalSize); }},
      {"StorageConfigPath", [](const Config& c) { return c.StorageConfigPath; }},
      {"UploadSessionTTL", [](const Config& c) { return std::to_string(c.UploadSessionTTL.count()); }},
      {"S3StallTimeout", [](const Config& c) { return std::to_string(c.S3StallTimeout.count()); }},
      {"MaxAppendSize", [](const Config& c) { return std::to_string(c.MaxAppendSize); }},
      {"FreeSpaceReserve", [](const Config& c) { return std::to_string(c.FreeSpaceReserve); }},
      {"AnonymousAddressBudget", [](const Config& c) { return std::to_string(c.AnonymousAddressBudget); }},
      {"AnonymousTotalBudget", [](const Config& c) { return std::to_string(c.AnonymousTotalBudget); }},
      {"MaxQueuesPerOwner", [](const Config& c) { return std::to_string(c.MaxQueuesPerOwner); }},
      {"QueueMaxBytes", [](const Config& c) { return std::to_string(c.QueueMaxBytes); }},
      {"DisableRegistration", [](const Config& c) { return std::string(c.DisableRegistration ? "true" : "false"); }},
      {"NotificationHourlyLimit", [](const Config& c) { return std::to_string(c.NotificationHourlyLimit); }},
      {"MailRelayHourlyLimit", [](const Config& c) { return std::to_string(c.MailRelayHourlyLimit); }},
  };
  // at() throws for a name that is not in the map, so a misspelled field in a table fails the test
  // instead of comparing an empty text.
  return fields.at(name)(c);
}

// Coarser units convert to nanoseconds on the way in, so ns(90s) gives "90000000000", the form
// that field() returns for a duration.
std::string ns(std::chrono::nanoseconds d) { return std::to_string(d.count()); }

// Looks for temporary files that a private write left behind. Only the directory itself is
// searched, not those below it, so callers must pass the one that holds the target.
bool hasPrivateTemp(const std::string& dir) {
  bool found = false;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    found = found || e.path().filename().string().rfind(".lumbra-private-", 0) == 0;
  return found;
}

// Gives the permission bits alone, without the file type. A path that cannot be examined gives 0,
// which fails a comparison with 0600 or 0700 as it should.
unsigned modeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Every test starts from an environment without the server's variables and
// a data directory of its own; the administrator token is set unless a test
// is about the token file.
class ConfigTest : public ::testing::Test {
 protected:
  test::ServerEnv env;
  test::TempDir tmp;
  // Only a name at first: nothing creates this directory until a test or a load does, and some
  // tests check that it is still missing. It must stay below tmp, because its initial value is
  // taken from it.
  std::string dataDir = tmp.file("data");

  // With the token set, a plain load has no reason to create a token file, so the data directory
  // stays untouched.
  void SetUp() override {
    env.set("LUMBRA_DATA_DIR", dataDir);
    env.set("LUMBRA_ADMIN_TOKEN", "test-admin-token");
  }

  // For tests that expect a load to succeed. A failure is recorded with its message and an empty
  // record is returned, so the test runs on and may report further mismatches.
  Config load() {
    auto c = loadConfig();
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c ? *c : Config{};
  }
  // The counterpart for loads that must fail. If one succeeds, the placeholder text returned makes
  // the comparison that follows fail visibly too.
  std::string loadError() {
    auto c = loadConfig();
    EXPECT_FALSE(c.has_value());
    return c ? std::string("(no error)") : c.error().message();
  }
};

// Without LUMBRA_DATA_DIR the data directory is "data" below the working directory, made absolute.
// The test therefore works from inside its temporary directory, or the result would depend on
// where the tests are started.
TEST_F(ConfigTest, Defaults) {
  env.unset("LUMBRA_DATA_DIR");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  auto c = loadConfig();
  // The working directory is restored before the result is looked at, so a failed load cannot
  // leave later tests in a directory that is about to vanish.
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  std::map<std::string, std::string> want = {
      {"Addr", ":80"},
      {"DataDir", tmp.path() + "/data"},
      {"BaseURL", "http://localhost"},
      {"PublicURLAliases", ""},
      {"SiteDomain", ""},
      {"AdminToken", "test-admin-token"},
      {"AdminEmails", ""},
      {"AdminTokenLogin", "false"},
      {"EmailCodeTTL", ns(10min)},
      {"AdminSessionTTL", ns(336h)},
      {"MaxUploadSize", "1073741824"},
      {"APIKeyMaxUploadSize", "1099511627776"},
      {"QuickUploadMaxSize", "5242880"},
      {"AnonymousTTL", ns(24h)},
      {"AnonymousDownloads", "10"},
      {"SiteMaxFiles", "300"},
      {"SiteMaxTotalSize", "1073741824"},
      {"StorageConfigPath", ""},
      {"UploadSessionTTL", ns(24h)},
      {"S3StallTimeout", ns(60s)},
      {"MaxAppendSize", "67108864"},
      {"FreeSpaceReserve", "268435456"},
      {"AnonymousAddressBudget", "0"},  // a share of the room above the reserve
      {"AnonymousTotalBudget", "0"},
      {"MaxQueuesPerOwner", "20"},
      {"QueueMaxBytes", "107374182400"},
      {"DisableRegistration", "false"},
      {"NotificationHourlyLimit", "20"},
      {"MailRelayHourlyLimit", "50"},
  };
  for (const auto& [name, value] : want) EXPECT_EQ(field(*c, name), value) << name;
  // The nested records have no text form in field(), so they are compared as values with empty
  // ones.
  EXPECT_EQ(c->Storage, StorageConfig{});
  EXPECT_EQ(c->Mail, MailSettings{});
}

// Each row sets one variable and reads one field. Addresses are trimmed, but numbers, durations
// and flags are not: " 100" and " 36h" fall back to the default, and " true" counts as false. A
// number that is zero, negative, malformed or too large also gives the default instead of an
// error. 9223372036854775807 is the largest accepted value and one more falls back. The
// administrator token is kept exactly as given, blanks included.
TEST_F(ConfigTest, VariableRules) {
  struct Case {
    const char* var;
    const char* value;
    const char* field;
    std::string want;
  } cases[] = {
      {"LUMBRA_ADDR", " 127.0.0.1:8080 ", "Addr", "127.0.0.1:8080"},
      {"LUMBRA_ADDR", "   ", "Addr", ":80"},
      {"LUMBRA_BASE_URL", "https://files.example.com/", "BaseURL", "https://files.example.com"},
      {"LUMBRA_BASE_URL", "https://files.example.com///", "BaseURL", "https://files.example.com"},
      {"LUMBRA_BASE_URL", " https://files.example.com/sub/ ", "BaseURL", "https://files.example.com/sub"},
      {"LUMBRA_BASE_URL", "/relative/", "BaseURL", "/relative"},
      {"LUMBRA_BASE_URL", "localhost:8080", "BaseURL", "localhost:8080"},
      {"LUMBRA_PUBLIC_URL_ALIASES", "https://A.example.com, ,https://b.example.com,https://a.example.COM",
       "PublicURLAliases", "https://a.example.com,https://b.example.com"},
      {"LUMBRA_SITE_DOMAIN", "  sites.example.com ", "SiteDomain", "sites.example.com"},
      {"LUMBRA_ADMIN_TOKEN", "  padded token  ", "AdminToken", "  padded token  "},
      {"LUMBRA_ADMIN_EMAILS", " Admin@Example.com , ,admin@example.COM,Other@example.com,",
       "AdminEmails", "admin@example.com,other@example.com"},
      {"LUMBRA_ADMIN_TOKEN_LOGIN", "TRUE", "AdminTokenLogin", "true"},
      {"LUMBRA_ADMIN_TOKEN_LOGIN", "true", "AdminTokenLogin", "true"},
      {"LUMBRA_ADMIN_TOKEN_LOGIN", "yes", "AdminTokenLogin", "false"},
      {"LUMBRA_ADMIN_TOKEN_LOGIN", "1", "AdminTokenLogin", "false"},
      {"LUMBRA_ADMIN_TOKEN_LOGIN", " true", "AdminTokenLogin", "false"},
      {"LUMBRA_DISABLE_REGISTRATION", "True", "DisableRegistration", "true"},
      {"LUMBRA_DISABLE_REGISTRATION", "on", "DisableRegistration", "false"},
      {"LUMBRA_EMAIL_CODE_TTL", "90s", "EmailCodeTTL", ns(90s)},
      {"LUMBRA_ADMIN_SESSION_TTL", "1h30m", "AdminSessionTTL", ns(90min)},
      {"LUMBRA_ADMIN_SESSION_TTL", "-1h", "AdminSessionTTL", ns(336h)},
      {"LUMBRA_MAX_UPLOAD_SIZE", "0", "MaxUploadSize", "1073741824"},
      {"LUMBRA_MAX_UPLOAD_SIZE", "-5", "MaxUploadSize", "1073741824"},
      {"LUMBRA_MAX_UPLOAD_SIZE", "1GiB", "MaxUploadSize", "1073741824"},
      {"LUMBRA_MAX_UPLOAD_SIZE", " 100", "MaxUploadSize", "1073741824"},
      {"LUMBRA_MAX_UPLOAD_SIZE", "+2048", "MaxUploadSize", "2048"},
      {"LUMBRA_MAX_UPLOAD_SIZE", "1", "MaxUploadSize", "1"},
      {"LUMBRA_API_KEY_MAX_UPLOAD_SIZE", "9223372036854775807", "APIKeyMaxUploadSize", "9223372036854775807"},
      {"LUMBRA_API_KEY_MAX_UPLOAD_SIZE", "9223372036854775808", "APIKeyMaxUploadSize", "1099511627776"},
      {"LUMBRA_QUICK_UPLOAD_MAX_SIZE", "1048576", "QuickUploadMaxSize", "1048576"},
      {"LUMBRA_ANONYMOUS_TTL", "0s", "AnonymousTTL", ns(24h)},
      {"LUMBRA_ANONYMOUS_TTL", "0", "AnonymousTTL", ns(24h)},
      {"LUMBRA_ANONYMOUS_TTL", "1d", "AnonymousTTL", ns(24h)},
      {"LUMBRA_ANONYMOUS_TTL", "36h", "AnonymousTTL", ns(36h)},
      {"LUMBRA_ANONYMOUS_TTL", "1.5h", "AnonymousTTL", ns(90min)},
      {"LUMBRA_ANONYMOUS_TTL", " 36h", "AnonymousTTL", ns(24h)},
      {"LUMBRA_ANONYMOUS_TTL", "1ns", "AnonymousTTL", "1"},
      {"LUMBRA_ANONYMOUS_MAX_DOWNLOADS", "3", "AnonymousDownloads", "3"},
      {"LUMBRA_ANONYMOUS_MAX_DOWNLOADS", "3.5", "AnonymousDownloads", "10"},
      {"LUMBRA_SITE_MAX_FILES", "1000", "SiteMaxFiles", "1000"},
      {"LUMBRA_SITE_MAX_TOTAL_SIZE", "+0", "SiteMaxTotalSize", "1073741824"},
      {"LUMBRA_UPLOAD_SESSION_TTL", "48h", "UploadSessionTTL", ns(48h)},
      {"LUMBRA_S3_STALL_TIMEOUT", "2s", "S3StallTimeout", ns(2s)},
      {"LUMBRA_S3_STALL_TIMEOUT", "1m30s", "S3StallTimeout", ns(90s)},
      {"LUMBRA_S3_STALL_TIMEOUT", "0", "S3StallTimeout", ns(60s)},
      {"LUMBRA_S3_STALL_TIMEOUT", "45", "S3StallTimeout", ns(60s)},
      {"LUMBRA_MAX_APPEND_SIZE", "1048576", "MaxAppendSize", "1048576"},
      {"LUMBRA_FREE_SPACE_RESERVE", "1", "FreeSpaceReserve", "1"},
      {"LUMBRA_ANONYMOUS_ADDRESS_BUDGET", "33554432", "AnonymousAddressBudget", "33554432"},
      {"LUMBRA_ANONYMOUS_ADDRESS_BUDGET", "32MiB", "AnonymousAddressBudget", "0"},
      {"LUMBRA_ANONYMOUS_TOTAL_BUDGET", "1073741824", "AnonymousTotalBudget", "1073741824"},
      {"LUMBRA_ANONYMOUS_TOTAL_BUDGET", "0", "AnonymousTotalBudget", "0"},
      {"LUMBRA_MAX_QUEUES_PER_OWNER", "5", "MaxQueuesPerOwner", "5"},
      {"LUMBRA_QUEUE_MAX_BYTES", "1024", "QueueMaxBytes", "1024"},
      {"LUMBRA_NOTIFICATION_HOURLY_LIMIT", "7", "NotificationHourlyLimit", "7"},
      {"LUMBRA_MAIL_RELAY_HOURLY_LIMIT", "x", "MailRelayHourlyLimit", "50"},
  };
  for (const auto& c : cases) {
    // A new environment for each row keeps one row's value out of the next. It starts without the
    // base variables, so they are set again here.
    test::ServerEnv scope;
    scope.set("LUMBRA_DATA_DIR", dataDir);
    scope.set("LUMBRA_ADMIN_TOKEN", "test-admin-token");
    // Set last, because some rows are about the administrator token and must replace the value
    // given just before.
    scope.set(c.var, c.value);
    auto cfg = loadConfig();
    ASSERT_TRUE(cfg.has_value()) << c.var << "=" << c.value << ": " << cfg.error().message();
    EXPECT_EQ(field(*cfg, c.field), c.want) << c.var << "=\"" << c.value << "\"";
  }
}

// "/" and "///" fail because nothing is left once the trailing slashes are gone. A bare host name
// is refused, although /relative/ and localhost:8080 are accepted in the table above.
TEST_F(ConfigTest, BaseURLFailures) {
  for (const char* value : {"/", "///", "files.example.com", "http://exa mple.com", "1http://x"}) {
    test::ServerEnv scope;
    scope.set("LUMBRA_DATA_DIR", dataDir);
    scope.set("LUMBRA_ADMIN_TOKEN", "t");
    scope.set("LUMBRA_BASE_URL", value);
    auto c = loadConfig();
    ASSERT_FALSE(c.has_value()) << value;
    // Only the start of the message is compared, since the part after it depends on the value.
    EXPECT_EQ(c.error().message().rfind("invalid LUMBRA_BASE_URL: ", 0), 0u) << c.error().message();
  }
  // A failure comes before anything touches the data directory.
  EXPECT_FALSE(std::filesystem::exists(dataDir));
}

// A duration is a sign, then one or more numbers, each with a unit; only a single 0 may stand
// without one. Units may come in any order, and the sign covers the whole: -2m3.4s is -(120 + 3.4)
// s. Blanks and unknown units such as d are refused. The limits are those of a signed 64-bit count
// of nanoseconds, so 9223372036854775808ns is refused while the same number with a minus is the
// smallest value. 3000000h is about 1.08e19 ns and does not fit.
TEST(ParseDuration, Table) {
  struct Case {
    const char* text;
    bool ok;
    int64_t want;
  } cases[] = {
      {"0", true, 0},
      {"+0", true, 0},
      {"-0", true, 0},
      {"5s", true, 5'000'000'000},
      {"+5s", true, 5'000'000'000},
      {"-5s", true, -5'000'000'000},
      {"1478s", true, 1478'000'000'000},
      {"5.0s", true, 5'000'000'000},
      {"5.6s", true, 5'600'000'000},
      {"5.s", true, 5'000'000'000},
      {".5s", true, 500'000'000},
      {"1.004s", true, 1'004'000'000},
      {"100.00100s", true, 100'001'000'000},
      {"10ns", true, 10},
      {"11us", true, 11'000},
      {"12\xC2\xB5s", true, 12'000},  // micro sign
      {"12\xCE\xBCs", true, 12'000},  // Greek mu
      {"13ms", true, 13'000'000},
      {"15m", true, 900'000'000'000},
      {"16h", true, 57'600'000'000'000},
      {"3h30m", true, 12'600'000'000'000},
      {"10.5s4m", true, 250'500'000'000},
      {"-2m3.4s", true, -123'400'000'000},
      {"1h2m3s4ms5us6ns", true, 3'723'004'005'006},
      {"39h9m14.425s", true, 140'954'425'000'000},
      {"0.3333333333333333333h", true, 1'200'000'000'000},
      {"9223372036854775807ns", true, INT64_MAX},
      {"9223372036854775.807us", true, INT64_MAX},
      {"9223372036s854ms775us807ns", true, INT64_MAX},
      {"-9223372036854775808ns", true, INT64_MIN},
      {"", false, 0},
      {"3", false, 0},
      {"-", false, 0},
      {"s", false, 0},
      {".", false, 0},
      {"-.", false, 0},
      {".s", false, 0},
      {"+.s", false, 0},
      {"1d", false, 0},
      {"0.1d", false, 0},
      {"00", false, 0},
      {" 1h", false, 0},
      {"1h ", false, 0},
      {"1 h", false, 0},
      {"\x85\x85", false, 0},
      {"9223372036854775808ns", false, 0},
      {"9223372036854775810ns", false, 0},
      {"3000000h", false, 0},
  };
  for (const auto& c : cases) {
    auto d = parseDuration(c.text);
    // This has to end the test on a mismatch, because the value is read below whenever the row
    // expects one.
    ASSERT_EQ(d.has_value(), c.ok) << "\"" << c.text << "\"";
    if (c.ok) {
      EXPECT_EQ(d->count(), c.want) << c.text;
    }
  }
}

// ---- server token ----

TEST_F(ConfigTest, TokenFileCreatedOnceThenReused) {
  // Without a configured token the load makes one and writes it to the data directory, creating
  // the missing parents too.
  env.unset("LUMBRA_ADMIN_TOKEN");
  std::string nested = tmp.file("deep/er/data");
  env.set("LUMBRA_DATA_DIR", nested);
  // Under umask 022 ordinary files and directories would come out as 0644 and 0755. The 0600 and
  // 0700 checked below can then only come from the modes the code asks for.
  mode_t old = umask(022);
  Config first = load();
  umask(old);
  std::string path = nested + "/server-token.txt";
  std::string content = test::readFile(path);
  // 64 characters of token and one newline. The newline belongs to the file and not to the token.
  ASSERT_EQ(content.size(), 65u);
  EXPECT_EQ(content.back(), '\n');
  EXPECT_EQ(first.AdminToken, content.substr(0, 64));
  EXPECT_EQ(first.AdminToken.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(nested), 0700u);
  EXPECT_EQ(modeOf(tmp.file("deep")), 0700u);

  // The second load must take the token from the file. A new one at each start would lock out
  // everyone who holds the old one.
  Config second = load();
  EXPECT_EQ(second.AdminToken, first.AdminToken);
  EXPECT_EQ(test::readFile(path), content);
}

TEST_F(ConfigTest, TokenFileContents) {
  // Surrounding white space is removed before the length is counted, and at least 32 characters
  // must remain. The first row shows the order: its file has 32 bytes with the newline, but only
  // 31 characters count, so it is refused. Which characters they are does not matter.
  struct Case {
    const char* name;
    std::string content;
    bool ok;
    std::string token;
  } cases[] = {
      {"31 characters", std::string(31, 'a') + "\n", false, ""},
      {"32 characters between blank lines", "\n\n  " + std::string(32, 'b') + "  \n\n", true, std::string(32, 'b')},
      {"any characters count", std::string(40, '#'), true, std::string(40, '#')},
      {"blank file", "   \n", false, ""},
  };
  env.unset("LUMBRA_ADMIN_TOKEN");
  ASSERT_TRUE(mkdirAll(dataDir, 0700).has_value());
  for (const auto& c : cases) {
    test::writeFile(dataDir + "/server-token.txt", c.content);
    auto cfg = loadConfig();
    ASSERT_EQ(cfg.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(cfg->AdminToken, c.token) << c.name;
    } else {
      EXPECT_EQ(cfg.error().message(), "invalid server-token.txt") << c.name;
    }
    // A load never rewrites an existing token file, not even one it refuses, so the operator finds
    // it as it was.
    EXPECT_EQ(test::readFile(dataDir + "/server-token.txt"), c.content) << c.name;
  }
}

// With a configured token the file plays no part: it is neither created nor checked.
TEST_F(ConfigTest, TokenFileUntouchedWhenTokenConfigured) {
  Config c = load();
  EXPECT_EQ(c.AdminToken, "test-admin-token");
  EXPECT_FALSE(std::filesystem::exists(dataDir));

  ASSERT_TRUE(mkdirAll(dataDir, 0700).has_value());
  // This content is too short to be accepted as a token, so the load succeeds only because the
  // file is not read.
  test::writeFile(dataDir + "/server-token.txt", "short\n");
  EXPECT_TRUE(loadConfig().has_value());
}

TEST_F(ConfigTest, TokenFileUnreadableIsReturned) {
  env.unset("LUMBRA_ADMIN_TOKEN");
  // A directory in place of the file makes the read fail for every user. Taking away permissions
  // would not stop a test that runs as root.
  ASSERT_TRUE(mkdirAll(dataDir + "/server-token.txt", 0700).has_value());
  std::string err = loadError();
  EXPECT_NE(err.find("server-token.txt"), std::string::npos) << err;
}

// ---- saved mail settings ----

TEST_F(ConfigTest, MailSettingsFileCases) {
  // A missing file, an empty object and null all mean that nothing is saved. A file that exists
  // but is empty is an error, as are text after the value and a port given as a string. Keys match
  // without regard to case, so SMTPHOST fills the host.
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    std::string error;                   // empty: success
    std::string smtpHost;
  } cases[] = {
      {"absent", std::nullopt, "", ""},
      {"empty file", "", "invalid mail-settings.json", ""},
      {"empty object", "{}", "", ""},
      {"null", "null", "", ""},
      {"port as text", R"({"smtpPort":"587"})", "invalid mail-settings.json", ""},
      {"not JSON", "smtpHost=x", "invalid mail-settings.json", ""},
      {"trailing data", R"({} x)", "invalid mail-settings.json", ""},
      {"key case differs", R"({"SMTPHOST":"mail.example.com","smtpPort":25,"from":"a@example.com","smtptls":"none"})",
       "", "mail.example.com"},
  };
  for (const auto& c : cases) {
    // Each row starts with a fresh directory, because the row without a file must not find the one
    // of an earlier row.
    std::filesystem::remove_all(dataDir);
    ASSERT_TRUE(mkdirAll(dataDir, 0700).has_value());
    if (c.content) test::writeFile(dataDir + "/mail-settings.json", *c.content);
    auto cfg = loadConfig();
    if (c.error.empty()) {
      ASSERT_TRUE(cfg.has_value()) << c.name << ": " << cfg.error().message();
      EXPECT_EQ(cfg->Mail.SMTPHost, c.smtpHost) << c.name;
    } else {
      ASSERT_FALSE(cfg.has_value()) << c.name;
      EXPECT_EQ(cfg.error().message(), c.error) << c.name;
    }
  }
}

// A file that cannot be read gets a message of its own, apart from the one for content that cannot
// be parsed.
TEST_F(ConfigTest, MailSettingsFileUnreadable) {
  ASSERT_TRUE(mkdirAll(dataDir + "/mail-settings.json", 0700).has_value());
  std::string err = loadError();
  EXPECT_EQ(err.rfind("read local mail configuration: ", 0), 0u) << err;
}

TEST_F(ConfigTest, AdministratorRule) {
  struct Case {
    const char* name;
    const char* emails;  // LUMBRA_ADMIN_EMAILS
    const char* saved;   // adminEmail in the file
    std::string want;
  } cases[] = {
      {"empty list takes the saved address as stored", "", "Boss@Example.com", "Boss@Example.com"},
      {"placeholder alone is replaced", placeholderAdminEmail, "boss@example.com", "boss@example.com"},
      {"placeholder in capitals is the placeholder", "ADMIN@example.INVALID", "boss@example.com",
       "boss@example.com"},
      {"one real address stays", "ops@example.com", "boss@example.com", "ops@example.com"},
      {"two configured addresses stay", "a@example.com,b@example.com", "boss@example.com",
       "a@example.com,b@example.com"},
      {"placeholder among others stays", "admin@example.invalid,b@example.com", "boss@example.com",
       "admin@example.invalid,b@example.com"},
      {"no saved address changes nothing", "", "", ""},
  };
  for (const auto& c : cases) {
    test::ServerEnv scope;
    scope.set("LUMBRA_DATA_DIR", dataDir);
    scope.set("LUMBRA_ADMIN_TOKEN", "t");
    scope.set("LUMBRA_ADMIN_EMAILS", c.emails);
    ASSERT_TRUE(mkdirAll(dataDir, 0700).has_value());
    // The address is put into the JSON text as it stands, so a row's value must not contain quotes
    // or backslashes.
    test::writeFile(dataDir + "/mail-settings.json", std::string(R"({"adminEmail":")") + c.saved + "\"}");
    auto cfg = loadConfig();
    ASSERT_TRUE(cfg.has_value()) << c.name << ": " << cfg.error().message();
    EXPECT_EQ(joined(cfg->AdminEmails), c.want) << c.name;
  }
}

// Mail settings that cannot work stop the start. The TLS mode is compared exactly, so STARTTLS in
// capitals is refused. Port 0 from the variable falls back like any other number there, but a
// saved port of 70000 is kept and refused. A saved Resend key needs a sender saved with it, and
// MAIL_FROM does not fill the gap. Once SMTP is set by variables, the saved key is no longer
// looked at.
TEST_F(ConfigTest, MailChecksAtStart) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::optional<std::string> saved;
    std::string error;  // empty: starts
  } cases[] = {
      {"SMTP with tls ssl", {{"LUMBRA_SMTP_HOST", "smtp.example.com"}, {"LUMBRA_SMTP_TLS", "ssl"}, {"MAIL_FROM", "a@example.com"}},
       std::nullopt, "invalid SMTP settings: set MAIL_FROM, port 1-65535 and LUMBRA_SMTP_TLS=starttls, tls or none"},
      {"SMTP with STARTTLS in capitals",
       {{"LUMBRA_SMTP_HOST", "smtp.example.com"}, {"LUMBRA_SMTP_TLS", "STARTTLS"}, {"MAIL_FROM", "a@example.com"}},
       std::nullopt, "invalid SMTP settings: set MAIL_FROM, port 1-65535 and LUMBRA_SMTP_TLS=starttls, tls or none"},
      {"SMTP without sender", {{"LUMBRA_SMTP_HOST", "smtp.example.com"}}, std::nullopt,
       "invalid SMTP settings: set MAIL_FROM, port 1-65535 and LUMBRA_SMTP_TLS=starttls, tls or none"},
      {"SMTP complete", {{"LUMBRA_SMTP_HOST", "smtp.example.com"}, {"MAIL_FROM", "Lumbra <a@example.com>"}},
       std::nullopt, ""},
      {"SMTP port 0 falls back and starts",
       {{"LUMBRA_SMTP_HOST", "smtp.example.com"}, {"LUMBRA_SMTP_PORT", "0"}, {"MAIL_FROM", "a@example.com"}},
       std::nullopt, ""},
      {"saved SMTP with port 70000", {}, R"({"smtpHost":"h","smtpPort":70000,"smtpTls":"tls","from":"a@example.com"})",
       "invalid SMTP settings: set MAIL_FROM, port 1-65535 and LUMBRA_SMTP_TLS=starttls, tls or none"},
      {"Resend variable without sender", {{"RESEND_API_KEY", "re_1"}}, std::nullopt,
       "MAIL_FROM is required when RESEND_API_KEY is configured"},
      {"Resend variable with sender", {{"RESEND_API_KEY", "re_1"}, {"MAIL_FROM", "a@example.com"}}, std::nullopt, ""},
      {"saved Resend key without sender", {}, R"({"resendKey":"re_saved"})",
       "MAIL_FROM is required when RESEND_API_KEY is configured"},
      {"saved Resend key, sender only in the environment", {{"MAIL_FROM", "a@example.com"}},
       R"({"resendKey":"re_saved"})", "MAIL_FROM is required when RESEND_API_KEY is configured"},
      {"SMTP variables hide a saved Resend key without sender",
       {{"LUMBRA_SMTP_HOST", "smtp.example.com"}, {"MAIL_FROM", "a@example.com"}}, R"({"resendKey":"re_saved"})", ""},
      {"relay only", {{"LUMBRA_MAIL_RELAY_URL", "https://c.example.com/api/mail/send"}, {"LUMBRA_MAIL_RELAY_KEY", "k"}},
       std::nullopt, ""},
  };
  for (const auto& c : cases) {
    test::ServerEnv scope;
    scope.set("LUMBRA_DATA_DIR", dataDir);
    scope.set("LUMBRA_ADMIN_TOKEN", "t");
    for (const auto& [k, v] : c.vars) scope.set(k, v);
    // The files of the row before have to go, since most rows save nothing and must run on the
    // variables alone.
    std::filesystem::remove_all(dataDir);
    if (c.saved) {
      ASSERT_TRUE(mkdirAll(dataDir, 0700).has_value());
      test::writeFile(dataDir + "/mail-settings.json", *c.saved);
    }
    auto cfg = loadConfig();
    if (c.error.empty()) {
      EXPECT_TRUE(cfg.has_value()) << c.name << ": " << cfg.error().message();
    } else {
      ASSERT_FALSE(cfg.has_value()) << c.name;
      EXPECT_EQ(cfg.error().message(), c.error) << c.name;
    }
  }
}

// The token is written before the mail settings are checked, and a later failure does not take it
// back. The file is complete, 64 characters and the newline, so the next start can use it.
TEST_F(ConfigTest, TokenStaysWhenALaterStepFails) {
  env.unset("LUMBRA_ADMIN_TOKEN");
  env.set("RESEND_API_KEY", "re_1");
  EXPECT_EQ(loadError(), "MAIL_FROM is required when RESEND_API_KEY is configured");
  EXPECT_EQ(test::readFile(dataDir + "/server-token.txt").size(), 65u);
}

TEST_F(ConfigTest, SaveLocalMailWritesPrivateFileAndUpdatesConfig) {
  Config cfg = load();
  // With the placeholder as the only administrator, saving must apply the same rule as loading and
  // put the saved address in its place.
  cfg.AdminEmails = {placeholderAdminEmail};
  MailSettings s;
  s.InstanceID = "inst_abc";
  s.AdminEmail = "Boss@Example.com";
  s.RelayURL = "https://c.example.com/api/mail/send";
  s.RelayKey = "lmm_<&>";
  s.SMTPPort = 25;
  ASSERT_TRUE(saveLocalMail(cfg, s).has_value());
  std::string path = dataDir + "/mail-settings.json";
  // The file is compared byte for byte. Empty fields are left out, and the order of keys, the
  // indent and the final newline are fixed.
  EXPECT_EQ(test::readFile(path),
            "{\n"
            "  \"instanceId\": \"inst_abc\",\n"
            "  \"adminEmail\": \"Boss@Example.com\",\n"
            "  \"relayUrl\": \"https://c.example.com/api/mail/send\",\n"
            "  \"relayKey\": \"lmm_\\u003c\\u0026\\u003e\",\n"
            "  \"smtpPort\": 25\n"
            "}\n");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dataDir), 0700u);
  EXPECT_FALSE(hasPrivateTemp(dataDir));
  EXPECT_EQ(cfg.Mail, s);
  EXPECT_EQ(joined(cfg.AdminEmails), "Boss@Example.com");

  // What was saved is what the next start reads.
  Config again = load();
  EXPECT_EQ(again.Mail, s);

  // Saving empty settings does not remove the file but writes an empty object, which the next load
  // reads as no settings.
  ASSERT_TRUE(saveLocalMail(cfg, MailSettings{}).has_value());
  EXPECT_EQ(test::readFile(path), "{}\n");
  EXPECT_EQ(cfg.Mail, MailSettings{});
}

TEST_F(ConfigTest, SaveLocalMailFailureLeavesConfigAndFile) {
  // The load comes first, because it would fail once a directory stands in the place of the
  // settings file.
  Config cfg = load();
  // The inner directory matters: a rename cannot replace a directory that is not empty, so the
  // save fails at its last step.
  ASSERT_TRUE(mkdirAll(dataDir + "/mail-settings.json/occupied", 0700).has_value());
  MailSettings s;
  s.RelayKey = "lmm_x";
  auto r = saveLocalMail(cfg, s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("save local mail configuration: ", 0), 0u) << r.error().message();
  // The record in memory changes only after the file is in place. Otherwise the running server and
  // its next start would use different settings.
  EXPECT_EQ(cfg.Mail, MailSettings{});
  EXPECT_FALSE(hasPrivateTemp(dataDir));
  EXPECT_TRUE(std::filesystem::is_directory(dataDir + "/mail-settings.json/occupied"));
}

// Reading lays the file over the current settings: a key in the file replaces its field, a key
// that is absent leaves the field alone, and an unknown key is ignored.
TEST_F(ConfigTest, ReadLocalMailOverlaysKeepingAbsentKeys) {
  Config cfg = load();
  cfg.Mail.RelayKey = "lmm_from_start";
  cfg.Mail.From = "old@example.com";
  // The load above did not create the data directory, so it has to be made before a file can be
  // put there.
  ASSERT_TRUE(mkdirAll(dataDir, 0700).has_value());
  test::writeFile(dataDir + "/mail-settings.json", R"({"from":"new@example.com","unknownKey":true})");
  ASSERT_TRUE(readLocalMail(cfg).has_value());
  EXPECT_EQ(cfg.Mail.From, "new@example.com");
  EXPECT_EQ(cfg.Mail.RelayKey, "lmm_from_start");
}

// ---- private writes and file replacement ----

TEST(PrivateWrite, WritesWholeFileWithPrivateMode) {
  test::TempDir tmp;
  std::string path = tmp.file("a/b/secret.json");
  // A usual umask, so that the private modes below are the work of the function and not of the
  // environment.
  mode_t old = umask(022);
  auto first = privateWrite(path, "first");
  umask(old);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(test::readFile(path), "first");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(tmp.file("a")), 0700u);
  EXPECT_EQ(modeOf(tmp.file("a/b")), 0700u);
  // The mode is loosened on purpose. The second write must end at 0600 again and not take over the
  // mode of the file it replaces.
  chmod(path.c_str(), 0644);
  ASSERT_TRUE(privateWrite(path, "second, longer").has_value());
  EXPECT_EQ(test::readFile(path), "second, longer");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_FALSE(hasPrivateTemp(tmp.file("a/b")));
}

TEST(PrivateWrite, FailureLeavesNoTemporaryFileAndNoPartialTarget) {
  test::TempDir tmp;
  // The rename cannot put a file over a non-empty directory.
  ASSERT_TRUE(mkdirAll(tmp.file("target/inner"), 0700).has_value());
  // The failure comes late, when the data is already in a temporary file, so this case shows that
  // the file is cleaned up.
  EXPECT_FALSE(privateWrite(tmp.file("target"), "data").has_value());
  EXPECT_FALSE(hasPrivateTemp(tmp.path()));
  EXPECT_TRUE(std::filesystem::is_directory(tmp.file("target/inner")));

  // A directory that cannot be created.
  test::writeFile(tmp.file("plain"), "x");
  // A regular file cannot be a parent directory, so the write fails before there is anything to
  // clean up. The file in the way must stay as it was.
  EXPECT_FALSE(privateWrite(tmp.file("plain/sub/file"), "data").has_value());
  EXPECT_EQ(test::readFile(tmp.file("plain")), "x");
}

TEST(PrivateWrite, WriteFailureKeepsOldTargetWhole) {
  test::TempDir tmp;
  std::string path = tmp.file("settings.json");
  ASSERT_TRUE(privateWrite(path, "old content").has_value());

  // A file size limit makes the write itself fail part way.
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Passing the limit raises SIGXFSZ, which ends the process by default. When it is ignored, the
  // write returns an error that the function can report.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, since a process without privileges could not raise the hard
  // one again. The 1 MiB written below is far more than 4096 bytes.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = privateWrite(path, std::string(1 << 20, 'x'));
  // Limit and signal handler are restored before the checks, because a failed check may end the
  // test and later tests need to write larger files.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("write"), std::string::npos) << r.error().message();
  // The new content went to a temporary file, so the old target was never open for writing and is
  // still whole.
  EXPECT_EQ(test::readFile(path), "old content");
  EXPECT_FALSE(hasPrivateTemp(tmp.path()));
}

TEST(ReplaceFile, Cases) {
  // The cases share one directory, so each uses names of its own.
  test::TempDir tmp;
  // Plain replacement.
  test::writeFile(tmp.file("src"), "new");
  test::writeFile(tmp.file("dst"), "old");
  ASSERT_TRUE(replaceFile(tmp.file("src"), tmp.file("dst")).has_value());
  EXPECT_EQ(test::readFile(tmp.file("dst")), "new");
  // The source is moved and not copied, so its old name must be gone.
  EXPECT_FALSE(std::filesystem::exists(tmp.file("src")));

  // A target that a plain rename cannot replace (an empty directory) is
  // removed and the second rename succeeds.
  test::writeFile(tmp.file("src2"), "two");
  ASSERT_TRUE(mkdirAll(tmp.file("dirtarget"), 0750).has_value());
  ASSERT_TRUE(replaceFile(tmp.file("src2"), tmp.file("dirtarget")).has_value());
  EXPECT_EQ(test::readFile(tmp.file("dirtarget")), "two");

  // No target and a failing rename: the error comes back.
  auto r = replaceFile(tmp.file("missing-src"), tmp.file("nowhere"));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("rename"), std::string::npos);

  // A missing source never costs an existing target.
  test::writeFile(tmp.file("keep"), "precious");
  // The fallback that removes the target may run only if the source exists. Otherwise a mistyped
  // source would delete the target and put nothing in its place.
  EXPECT_FALSE(replaceFile(tmp.file("missing-src"), tmp.file("keep")).has_value());
  EXPECT_EQ(test::readFile(tmp.file("keep")), "precious");

  // A target directory that is not empty stays, and so does the source.
  test::writeFile(tmp.file("src3"), "three");
  ASSERT_TRUE(mkdirAll(tmp.file("full/inner"), 0750).has_value());
  // Removing the target fails because it still holds a directory, so the second rename cannot
  // succeed. The source stays, and the caller still has the data.
  EXPECT_FALSE(replaceFile(tmp.file("src3"), tmp.file("full")).has_value());
  EXPECT_EQ(test::readFile(tmp.file("src3")), "three");
}

// ---- storage profile file ----

TEST_F(ConfigTest, StorageFileCases) {
  ASSERT_TRUE(mkdirAll(dataDir, 0700).has_value());
  {
    // Without a variable and without a file the storage settings are empty and the path is empty
    // too, which tells later code that no file was used.
    Config c = load();
    EXPECT_EQ(c.Storage, StorageConfig{});
    EXPECT_EQ(c.StorageConfigPath, "");
  }
  {
    test::ServerEnv scope;
    scope.set("LUMBRA_DATA_DIR", dataDir);
    scope.set("LUMBRA_ADMIN_TOKEN", "t");
    // A file that is named must exist. This differs from the default file in the data directory,
    // whose absence is normal.
    scope.set("LUMBRA_STORAGE_CONFIG", tmp.file("missing.json"));
    std::string err = loadError();
    EXPECT_EQ(err.rfind("read LUMBRA_STORAGE_CONFIG: ", 0), 0u) << err;
  }
  {
    ASSERT_TRUE(mkdirAll(dataDir + "/storage.json", 0700).has_value());
    std::string err = loadError();
    EXPECT_EQ(err.rfind("read LUMBRA_STORAGE_CONFIG: ", 0), 0u) << err;
    // The directory has to go, because the loop below writes a file of the same name.
    std::filesystem::remove(dataDir + "/storage.json");
  }
  // In order: an empty file, a cut-off object, an object where a list belongs, a text where a flag
  // belongs, and a second value after the first. Each is a parse error, with a prefix other than
  // that of a failed read.
  for (const char* bad : {"", "{", R"({"profiles":{}})", R"({"profiles":[{"pathStyle":"yes"}]})", "{} []"}) {
    test::writeFile(dataDir + "/storage.json", bad);
    std::string err = loadError();
    EXPECT_EQ(err.rfind("parse LUMBRA_STORAGE_CONFIG: ", 0), 0u) << bad << ": " << err;
  }
}

TEST_F(ConfigTest, StorageFileFoundInDataDirOrNamed) {
  ASSERT_TRUE(mkdirAll(dataDir, 0700).has_value());
  // Keys match without regard to case, as DEFAULT and AccessKeyEnv show, and the unknown key extra
  // is ignored. Values are kept exactly as written: the type stays Local, the endpoint keeps its
  // final slash and the prefix keeps both of its own.
  const char* text = R"({
    "DEFAULT": "s3main",
    "profiles": [
      {"id": "disk", "type": "Local", "root": "/srv/blobs", "bucket": "ignored-here", "extra": 1},
      {"id": "s3main", "type": "s3", "provider": "minio", "endpoint": "http://127.0.0.1:9000/", "region": "us-east-1",
       "bucket": "b", "prefix": "/p/", "pathStyle": true, "accessKeyId": "AK", "secretAccessKey": "SK",
       "sessionToken": "ST", "AccessKeyEnv": "MY_AK", "secretKeyEnv": "MY_SK", "sessionTokenEnv": "MY_ST"}
    ]
  })";
  test::writeFile(dataDir + "/storage.json", text);
  Config c = load();
  EXPECT_EQ(c.StorageConfigPath, dataDir + "/storage.json");
  ASSERT_EQ(c.Storage.Profiles.size(), 2u);
  EXPECT_EQ(c.Storage.Default, "s3main");
  EXPECT_EQ(c.Storage.Profiles[0].Type, "Local");
  EXPECT_EQ(c.Storage.Profiles[0].Root, "/srv/blobs");
  // The values are given by position, in the order of the members. The empty fourth one stands for
  // a member that this profile's text leaves out. A new member in the middle of the record would
  // shift everything after it.
  StorageProfileConfig want{"s3main", "s3", "minio", "", "http://127.0.0.1:9000/", "us-east-1", "b", "/p/", true,
                            "AK", "SK", "ST", "MY_AK", "MY_SK", "MY_ST"};
  EXPECT_EQ(c.Storage.Profiles[1], want);

  // A named file wins over the data directory's, relative names become absolute.
  test::writeFile(tmp.file("other.json"), R"({"profiles":[{"id":"x","type":"local"}]})");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  // The blanks are trimmed, and the relative name is resolved against the working directory at the
  // time of the load, which is why the test changes it first.
  env.set("LUMBRA_STORAGE_CONFIG", " other.json ");
  auto named = loadConfig();
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(named.has_value()) << named.error().message();
  EXPECT_EQ(named->StorageConfigPath, tmp.file("other.json"));
  // The file in the data directory still exists with two profiles. A single one here shows that
  // the named file replaces it and is not merged with it.
  ASSERT_EQ(named->Storage.Profiles.size(), 1u);
  EXPECT_EQ(named->Storage.Profiles[0].ID, "x");
}

// An empty profile is still written with id and type, and an empty default is written too, while
// the other empty keys are left out. pathStyle appears only where it is true.
TEST(StorageConfigJSON, EmptyProfileKeysLeftOutButIdAndType) {
  StorageConfig c;
  c.Profiles.push_back({});
  StorageProfileConfig s3;
  s3.ID = "s";
  s3.Type = "s3";
  s3.Bucket = "b";
  s3.PathStyle = true;
  c.Profiles.push_back(s3);
  EXPECT_EQ(json::dump(encodeStorageConfig(c)),
            R"({"default":"","profiles":[{"id":"","type":""},{"id":"s","type":"s3","bucket":"b","pathStyle":true}]})");
  // Reading the encoded form must give back an equal record, which shows that a key left out means
  // the same as an empty value.
  StorageConfig back;
  ASSERT_TRUE(json::decode(encodeStorageConfig(c), back).has_value());
  EXPECT_EQ(back, c);
}

}  // namespace
}  // namespace lumbra
