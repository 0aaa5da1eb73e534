// Mail configuration: the saved mail settings record, the effective settings
// that follow from the environment and the saved file, the SMTP readiness
// rule, and the e-mail address, code and origin helpers.
//
// Everything here is a pure function of its arguments and of the process
// environment (read at every call of configuredMail, so an operator's change
// takes effect at the next use); nothing is cached, any thread may call.
// The mailers that send are built on top of these pieces elsewhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <chrono>
#include <memory>

#include "lib/core/result.h"
#include "lib/http/http.h"
#include "lib/json/json.h"
#include "server/base/mail_settings.h"
#include "server/base/public_url.h"

namespace lumbra {

struct Config;

// The saved settings record (MailSettings) is server/base/mail_settings.h,
// as the process configuration carries it.

// The mail variables of the environment; they never enter Config.
inline constexpr const char* envSMTPHost = "LUMBRA_SMTP_HOST";
inline constexpr const char* envSMTPPort = "LUMBRA_SMTP_PORT";
inline constexpr const char* envSMTPUser = "LUMBRA_SMTP_USER";
inline constexpr const char* envSMTPPassword = "LUMBRA_SMTP_PASSWORD";
inline constexpr const char* envSMTPTLS = "LUMBRA_SMTP_TLS";
inline constexpr const char* envMailFrom = "MAIL_FROM";
inline constexpr const char* envResendAPIKey = "RESEND_API_KEY";
inline constexpr const char* envMailRelayURL = "LUMBRA_MAIL_RELAY_URL";
inline constexpr const char* envMailRelayKey = "LUMBRA_MAIL_RELAY_KEY";

// The effective mail settings, first match wins: SMTP from the environment,
// the e-mail API from the environment, the saved settings when they name
// SMTP, the e-mail API or a relay key, the relay from the environment,
// else the saved settings unchanged.
MailSettings configuredMail(const Config& cfg);

// Whether an SMTP mailer over these settings can send: a host without line
// breaks, a sender that is exactly one mailbox without line breaks, a port
// of 1 to 65535 and a transport of exactly "starttls", "tls" or "none".
bool smtpSettingsReady(const MailSettings& m);

// ---- e-mail addresses ----

// One RFC 5322 mailbox: a bare address, or a display name and a bare address in
// angle brackets. Address is the bare address in its plain written form (a
// quoted local part stays quoted only when it must); Name is the display
// name with quotes and escapes removed and RFC 2047 words decoded.
struct Mailbox {
  std::string Name;
  std::string Address;
};

// Parses text as exactly one mailbox; groups and lists are refused.
// Comments and white space around the parts are allowed and dropped.
Result<Mailbox> parseMailbox(std::string_view text);

// Trimmed and Unicode lower-cased: the form addresses are stored in.
std::string normalizeAdminEmail(std::string_view text);

// The longest e-mail address accepted anywhere.
inline constexpr size_t maxEmailBytes = 254;

// True when the whole text is one bare RFC 5322 address with an "@": no
// display name, angle brackets, comments, groups, lists or outer blanks.
bool validEmailAddress(std::string_view text);

// Six decimal digits, uniform from 000000 to 999999; fails only when the
// random source does.
Result<std::string> generateAdminCode();

// ---- mailers ----

// Every mailer implements both mail interfaces: login codes (SendCode) and
// notifications (NotificationReady, SendNotification). Mailers hold no
// shared state; any number of calls may run at once.
class adminMailer {
 public:
  virtual ~adminMailer() = default;
  virtual Result<void> SendCode(const std::string& to, const std::string& code,
                                std::chrono::nanoseconds validity) = 0;
  virtual bool NotificationReady() = 0;
  virtual Result<void> SendNotification(const http::Context& ctx, const std::string& to,
                                        const std::string& subject, const std::string& text,
                                        const std::string& idempotencyKey) = 0;
  virtual std::string_view kind() const = 0;  // "smtp", "resend", "relay", "dynamic"
};
using completionMailer = adminMailer;

// The outgoing HTTP client of mail calls: 20 s per request, no redirects,
// at most 64 KiB of any answer read.
inline constexpr std::chrono::milliseconds mailHTTPTimeout{20'000};
inline constexpr size_t mailHTTPMaxBody = 65536;

// One SMTP send: the whole dialogue ends 20 s after it starts.
inline constexpr std::chrono::seconds smtpTimeout{20};

// "host:port", an IPv6 literal in square brackets.
std::string smtpDialAddress(const std::string& host, int64_t port);
// The login-code mail: a Chinese subject ending in the code, and the code
// with its validity in whole minutes (the fraction cut off).
std::string smtpCodeSubject(const std::string& code);
std::string smtpCodeText(const std::string& code, std::chrono::nanoseconds validity);
// The message bytes as sent, before dot-stuffing: From in mailbox form,
// the recipient as given, the subject encoded when it is not plain ASCII.
// Fails only when the sender is not one mailbox.
Result<std::string> smtpMessage(const std::string& from, const std::string& to, const std::string& subject,
                                const std::string& text);

// Delivers through the operator's SMTP server, over STARTTLS, implicit TLS
// or plain TCP, with AUTH PLAIN when a user is set. Failures are fixed
// texts without server replies, addresses or credentials.
class smtpAdminMailer : public adminMailer {
 public:
  explicit smtpAdminMailer(MailSettings s) : settings(std::move(s)) {}
  Result<void> SendCode(const std::string& to, const std::string& code, std::chrono::nanoseconds validity) override;
  bool NotificationReady() override { return smtpSettingsReady(settings); }
  Result<void> SendNotification(const http::Context& ctx, const std::string& to, const std::string& subject,
                                const std::string& text, const std::string& idempotencyKey) override;
  std::string_view kind() const override { return "smtp"; }
  MailSettings settings;
};

// The e-mail API (Resend). With an empty key and sender it is the
// unconfigured mailer.
class resendAdminMailer : public adminMailer {
 public:
  resendAdminMailer(std::string key, std::string sender) : apiKey(std::move(key)), from(std::move(sender)) {}
  Result<void> SendCode(const std::string& to, const std::string& code, std::chrono::nanoseconds validity) override;
  bool NotificationReady() override { return !apiKey.empty() && !from.empty(); }
  Result<void> SendNotification(const http::Context& ctx, const std::string& to, const std::string& subject,
                                const std::string& text, const std::string& idempotencyKey) override;
  std::string_view kind() const override { return "resend"; }
  std::string apiKey;
  std::string from;
};

// The base address of the e-mail API: LUMBRA_RESEND_API_URL, read at every
// use, else the service's public address.
std::string resendBaseURL();
inline constexpr const char* envResendAPIURL = "LUMBRA_RESEND_API_URL";
inline constexpr const char* defaultResendAPIURL = "https://api.resend.com";

// The minutes a login code mail states: the validity rounded to the
// nearest minute (a half rounds up), at least 1.
int64_t resendCodeMinutes(std::chrono::nanoseconds validity);

// One message for a centre's mail relay; empty fields (and a zero expiry)
// are left out of the JSON.
struct relayMailRequest {
  std::string RequestID;   // requestId: "code_" + 32 random, or "notice_" + sha256 hex of the idempotency key
  std::string Template;    // template: "verification-code" or "notification"
  std::string To;          // to
  std::string InstanceURL; // instanceUrl: this server's base URL
  std::string Code;        // code
  int64_t ExpiresInSeconds = 0;  // expiresInSeconds
  std::string Subject;     // subject
  std::string Text;        // text
};

json::Ordered encodeRelayMailRequest(const relayMailRequest& r);

// Sends through a centre: one relay mail request per message, authorised
// by the instance key; success only when the centre confirms it sent.
class relayAdminMailer : public adminMailer {
 public:
  relayAdminMailer(std::string endpointURL, std::string relayKey, std::string instanceURL)
      : endpoint(std::move(endpointURL)), key(std::move(relayKey)), instance(std::move(instanceURL)) {}
  Result<void> SendCode(const std::string& to, const std::string& code, std::chrono::nanoseconds validity) override;
  bool NotificationReady() override;
  Result<void> SendNotification(const http::Context& ctx, const std::string& to, const std::string& subject,
                                const std::string& text, const std::string& idempotencyKey) override;
  std::string_view kind() const override { return "relay"; }
  // The common step of both sends.
  Result<void> send(const http::Context& ctx, const relayMailRequest& r);
  std::string endpoint;
  std::string key;
  std::string instance;
};

// The mailer the effective settings of cfg choose.
std::unique_ptr<adminMailer> loadMailerForConfig(const Config& cfg);

// The mailer the application holds: it chooses again at every use, from
// its own copy of the configuration overlaid with the saved settings file
// and the environment as they are at that moment.
class dynamicAdminMailer : public adminMailer {
 public:
  explicit dynamicAdminMailer(const Config& c);
  ~dynamicAdminMailer() override;
  Result<std::unique_ptr<adminMailer>> current();
  Result<void> SendCode(const std::string& to, const std::string& code, std::chrono::nanoseconds validity) override;
  bool NotificationReady() override;
  Result<void> SendNotification(const http::Context& ctx, const std::string& to, const std::string& subject,
                                const std::string& text, const std::string& idempotencyKey) override;
  std::string_view kind() const override { return "dynamic"; }
  // Whether this server can relay mail for other instances: the mailer
  // chosen now is one of its own (not a relay) and ready.
  bool RelayReady();
  // Whether any mailer is configured now: the effective settings name an
  // SMTP host, an e-mail API key or a relay key (ready or not). Settings
  // that cannot be read count as configured.
  bool Configured();

 private:
  std::unique_ptr<Config> cfg_;
};

}  // namespace lumbra
