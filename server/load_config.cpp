/*
 * Builds the process configuration in stages that depend on their order. Environment variables and
 * defaults fill Config first, and the base URL is checked. The data directory is then made
 * absolute, because the server token and the default storage file are looked up under it. Saved
 * mail settings are read before the effective ones are judged, and the storage profile comes last.
 * The first failure returns an error in place of the Config.
 */
#include "server/load_config.h"

#include <boost/url/parse.hpp>

#include <string>

#include "lib/core/os.h"
#include "lib/json/json.h"
#include "server/base/fsutil.h"
#include "server/base/helpers.h"
#include "server/mail/mail_config.h"

namespace lumbra {

using namespace std::chrono_literals;

namespace {

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The strict request-target rules: an absolute URI ("scheme:" and the rest)
// or an absolute path.
Result<void> checkRequestTarget(std::string_view s) {
  if (s.empty()) return fail("empty url");
  // The first character picks the grammar: "/files" is read as a path, anything else must be a URI
  // with a scheme, so a bare "localhost" fails.
  bool good = s[0] == '/' ? boost::urls::parse_origin_form(s).has_value() : boost::urls::parse_uri(s).has_value();
  if (!good) return fail("parse " + quoted(s) + ": invalid URI for request");
  return ok();
}

}  // namespace

Result<Config> loadConfig() {
  Config c;
  c.Addr = envString("LUMBRA_ADDR", ":80");
  c.DataDir = envString("LUMBRA_DATA_DIR", "./data");
  c.BaseURL = trimTrailingSlashes(envString("LUMBRA_BASE_URL", "http://localhost"));
  c.PublicURLAliases = envList("LUMBRA_PUBLIC_URL_ALIASES");
  c.SiteDomain = envString("LUMBRA_SITE_DOMAIN", "");
  c.AdminToken = envRaw("LUMBRA_ADMIN_TOKEN");
  c.AdminEmails = envList("LUMBRA_ADMIN_EMAILS");
  c.AdminTokenLogin = envSwitch("LUMBRA_ADMIN_TOKEN_LOGIN");
  c.EmailCodeTTL = envDuration("LUMBRA_EMAIL_CODE_TTL", 10min);
  c.AdminSessionTTL = envDuration("LUMBRA_ADMIN_SESSION_TTL", 336h);
  // The shifts count in binary units: 1 << 30 is 1 GiB, 1 << 40 is 1 TiB and 5 << 20 is 5 MiB. The
  // int64_t operand is needed because 1 << 40 does not fit a 32-bit int.
  c.MaxUploadSize = envBytes("LUMBRA_MAX_UPLOAD_SIZE", int64_t{1} << 30);
  c.APIKeyMaxUploadSize = envBytes("LUMBRA_API_KEY_MAX_UPLOAD_SIZE", int64_t{1} << 40);
  c.QuickUploadMaxSize = envBytes("LUMBRA_QUICK_UPLOAD_MAX_SIZE", int64_t{5} << 20);
  c.AnonymousTTL = envDuration("LUMBRA_ANONYMOUS_TTL", 24h);
  c.AnonymousDownloads = envInt("LUMBRA_ANONYMOUS_MAX_DOWNLOADS", 10);
  c.SiteMaxFiles = envInt("LUMBRA_SITE_MAX_FILES", 300);
  c.SiteMaxTotalSize = envBytes("LUMBRA_SITE_MAX_TOTAL_SIZE", int64_t{1} << 30);
  c.UploadSessionTTL = envDuration("LUMBRA_UPLOAD_SESSION_TTL", 24h);
  c.S3StallTimeout = envDuration("LUMBRA_S3_STALL_TIMEOUT", 60s);
  c.MaxAppendSize = envBytes("LUMBRA_MAX_APPEND_SIZE", int64_t{64} << 20);
  // An absolute size, not a share: it must fit a small disk and leave a
  // large, nearly full one usable alike.
  c.FreeSpaceReserve = envBytes("LUMBRA_FREE_SPACE_RESERVE", int64_t{256} << 20);
  // Unset, these are shares of the room above the reserve, which follow
  // the disk's size where a fixed default could not.
  c.AnonymousAddressBudget = envBytes("LUMBRA_ANONYMOUS_ADDRESS_BUDGET", 0);
  c.AnonymousTotalBudget = envBytes("LUMBRA_ANONYMOUS_TOTAL_BUDGET", 0);
  c.AnonymousSessions = envInt("LUMBRA_ANONYMOUS_SESSIONS", 16);
  c.AnonymousIdleHold = envDuration("LUMBRA_ANONYMOUS_IDLE_HOLD", 5min);
  c.MaxQueuesPerOwner = envInt("LUMBRA_MAX_QUEUES_PER_OWNER", 20);
  c.QueueMaxBytes = envBytes("LUMBRA_QUEUE_MAX_BYTES", int64_t{100} << 30);
  c.DisableRegistration = envSwitch("LUMBRA_DISABLE_REGISTRATION");
  c.NotificationHourlyLimit = envInt("LUMBRA_NOTIFICATION_HOURLY_LIMIT", 20);
  c.MailRelayHourlyLimit = envInt("LUMBRA_MAIL_RELAY_HOURLY_LIMIT", 50);
  c.MaxBodyWaits = envInt("LUMBRA_MAX_BODY_WAITS", 4096);
  c.MaxAnswerWaits = envInt("LUMBRA_MAX_ANSWER_WAITS", 4096);
  c.MaxWaitsPerClient = envInt("LUMBRA_MAX_WAITS_PER_CLIENT", 512);

  if (auto r = checkRequestTarget(c.BaseURL); !r) return fail(wrap(r.error(), "invalid LUMBRA_BASE_URL: "));

  // A relative directory is fixed against the working directory at start: "./data" started in /srv
  // becomes "/srv/data".
  auto dataDir = absolutePath(c.DataDir);
  if (!dataDir) return fail(dataDir.error());
  c.DataDir = *dataDir;

  // Only an empty token from the environment leads to the stored one, so a configured token takes
  // precedence.
  if (c.AdminToken.empty()) {
    auto token = loadOrCreateServerToken(c.DataDir);
    if (!token) return fail(token.error());
    c.AdminToken = *token;
  }

  // This must come before configuredMail, which falls back on c.Mail when the environment names no
  // transport.
  if (auto r = readLocalMail(c); !r) return fail(r.error());

  if (MailSettings m = configuredMail(c); !m.SMTPHost.empty() && !smtpSettingsReady(m))
    return fail("invalid SMTP settings: set MAIL_FROM, port 1-65535 and LUMBRA_SMTP_TLS=starttls, tls or none");
  // An environment SMTP host makes configuredMail return before it reads RESEND_API_KEY, so a key
  // set beside it does not trigger this check.
  if (MailSettings m = configuredMail(c); !m.ResendKey.empty() && m.From.empty())
    return fail("MAIL_FROM is required when RESEND_API_KEY is configured");

  std::string storagePath = envString("LUMBRA_STORAGE_CONFIG", "");
  if (storagePath.empty()) {
    // The default file is optional and is used only if stat finds it. A path named in the
    // environment is taken as given, so a failure to read it ends the start.
    std::string candidate = joinPath(c.DataDir, storageConfigFileName);
    os::FileInfo st;
    if (os::stat(candidate, st) == 0) storagePath = candidate;
  }
  if (!storagePath.empty()) {
    auto data = readFileAll(storagePath);
    if (!data) return fail(wrap(data.error(), "read LUMBRA_STORAGE_CONFIG: "));
    auto value = json::parseStrict(*data);
    if (!value) return fail(wrap(value.error(), "parse LUMBRA_STORAGE_CONFIG: "));
    if (auto r = json::decode(*value, c.Storage); !r) return fail(wrap(r.error(), "parse LUMBRA_STORAGE_CONFIG: "));
    auto abs = absolutePath(storagePath);
    if (!abs) return fail(abs.error());
    c.StorageConfigPath = *abs;
  }
  return c;
}

}  // namespace lumbra
