// The process configuration and the private settings files.
//
// loadConfig (server/load_config.h, as it checks the mail settings by the
// mail folder's rules) gathers the environment, the server token, the saved
// mail settings and the storage profile file into one Config once at
// start-up; afterwards the record is copied by value and nothing reads
// those variables again (the mail variables are the exception:
// configuredMail reads them at every use of the mailer).
//
// The private files (server-token.txt, mail-settings.json, chat-model.json)
// are written only through privateWrite or the token step, which give them
// mode 0600 and the platform's private access list before any byte lands.
// No lock guards them: a save becomes visible whole through one rename.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/core/result.h"
#include "lib/http/server.h"
#include "server/base/mail_settings.h"
#include "server/base/storage_config.h"

namespace lumbra {

struct Config {
  std::string Addr;
  std::string DataDir;
  std::string BaseURL;
  std::vector<std::string> PublicURLAliases;
  std::string SiteDomain;
  std::string AdminToken;
  std::vector<std::string> AdminEmails;
  bool AdminTokenLogin = false;
  std::chrono::nanoseconds EmailCodeTTL{0};
  std::chrono::nanoseconds AdminSessionTTL{0};
  int64_t MaxUploadSize = 0;
  int64_t APIKeyMaxUploadSize = 0;
  int64_t QuickUploadMaxSize = 0;
  std::chrono::nanoseconds AnonymousTTL{0};
  int64_t AnonymousDownloads = 0;
  int64_t SiteMaxFiles = 0;
  int64_t SiteMaxTotalSize = 0;
  StorageConfig Storage;
  std::string StorageConfigPath;
  // How long a request to an S3 service may wait with nothing sent or
  // received before it is given up (a retryable failure). Set here too, so
  // that a record made by hand never waits for ever.
  std::chrono::nanoseconds S3StallTimeout{std::chrono::seconds(60)};
  std::chrono::nanoseconds UploadSessionTTL{0};
  int64_t MaxAppendSize = 0;
  // Upload bytes are refused while the data directory's file system has
  // less free space than this, so that the database keeps room to commit
  // counts, completions and cleanups.
  int64_t FreeSpaceReserve = 0;
  // The bytes that anonymous uploads to this machine's disk may hold, from
  // one address (an IPv6 one by its /64) and from all of them together;
  // 0: a share of the room above the reserve (server/upload/anonymous_budget.h).
  int64_t AnonymousAddressBudget = 0;
  int64_t AnonymousTotalBudget = 0;
  // The upload sessions one anonymous network may keep open, and how long
  // an anonymous session's declared size holds a budget while no bytes
  // come (0: the defaults of anonymous_budget.h).
  int64_t AnonymousSessions = 0;
  std::chrono::nanoseconds AnonymousIdleHold{0};
  int64_t MaxQueuesPerOwner = 0;
  int64_t QueueMaxBytes = 0;
  bool DisableRegistration = false;
  int64_t NotificationHourlyLimit = 0;
  int64_t MailRelayHourlyLimit = 0;
  // The HTTP server's waits for slow clients: handlers waiting for request
  // body bytes, and answers waiting for their client to take bytes, at
  // once (each holds a thread), and how many of either one client address
  // may hold; at the bound, an address holding fewer takes a place of the
  // address holding most.
  int64_t MaxBodyWaits = 4096;
  int64_t MaxAnswerWaits = 4096;
  int64_t MaxWaitsPerClient = 512;
  MailSettings Mail;
};

// The HTTP server's options of the configuration.
http::ServerOptions httpServerOptions(const Config& c);

// loadConfig (server/load_config.h) fills it at start.

// ---- environment rules ----

// The value unchanged; empty when unset.
std::string envRaw(const char* name);
// The value trimmed of white space; the default when that is empty.
std::string envString(const char* name, const std::string& def);
// Split at ",", items trimmed and lower-cased, empty items and repeats dropped.
std::vector<std::string> envList(const char* name);
// The untrimmed value as a decimal integer with an optional sign and no
// unit; the default when it does not parse or is below 1.
int64_t envInt(const char* name, int64_t def);
int64_t envBytes(const char* name, int64_t def);
// The untrimmed value as a duration text ("90s", "1h30m", "2.5h", "0");
// the default when it does not parse or is below one nanosecond.
std::chrono::nanoseconds envDuration(const char* name, std::chrono::nanoseconds def);
// True when the untrimmed value is "true" in any letter case.
bool envSwitch(const char* name);

// A duration text: an optional sign, then one or more decimal numbers, each
// with an optional fraction and a unit of "ns", "us", "µs", "ms", "s", "m"
// or "h"; a lone "0" needs no unit. Out of the 64-bit nanosecond range fails.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

// ---- private settings files ----

inline constexpr const char* serverTokenFileName = "server-token.txt";
inline constexpr const char* mailSettingsFileName = "mail-settings.json";
inline constexpr const char* storageConfigFileName = "storage.json";

// The address the launcher passes when the operator configured none; a list
// holding only this address counts as no administrator list.
inline constexpr const char* placeholderAdminEmail = "admin@example.invalid";

// The token in server-token.txt (trimmed, at least 32 bytes), or a new one
// written there once when the file does not exist.
Result<std::string> loadOrCreateServerToken(const std::string& dataDir);

// How privateWrite names and places its temporary sibling, and how it
// moves it over the target: one rename, or with replace set replaceFile.
struct privateWriteOptions {
  unsigned dirMode = 0700;  // of directories it creates
  std::string_view tempPrefix = ".lumbra-private-";
  std::string_view tempSuffix = "";
  bool replace = false;
};

// Writes a private file whole through a temporary sibling and one rename.
Result<void> privateWrite(const std::string& path, std::string_view bytes, const privateWriteOptions& opt = {});

// Overlays mail-settings.json of cfg.DataDir onto cfg.Mail (a missing file
// changes nothing) and applies the administrator rule.
Result<void> readLocalMail(Config& cfg);

// Stores the settings as mail-settings.json, then makes them cfg.Mail and
// applies the administrator rule. On failure cfg is unchanged.
Result<void> saveLocalMail(Config& cfg, const MailSettings& settings);

// Renames source over target; when that fails, removes the target and
// renames once more.
Result<void> replaceFile(const std::string& source, const std::string& target);

}  // namespace lumbra
