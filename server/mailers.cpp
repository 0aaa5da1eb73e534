// The mailers and their selection: SMTP, the e-mail API (which is also the
// unconfigured mailer) and relay through a centre, and the dynamic mailer
// that chooses among them again at every use.
#include <boost/url/parse.hpp>
#include <cmath>
#include <cstdlib>

#include "lib/http/client.h"
#include "server/config.h"
#include "server/helpers.h"
#include "server/mail_config.h"

namespace lumbra {

namespace {

// Removes every trailing slash, so "/d//" becomes "/d" and a text of slashes alone becomes empty.
std::string trimmedTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// ---- selection ----

std::unique_ptr<adminMailer> loadMailerForConfig(const Config& cfg) {
  // The first setting present decides, in the order SMTP host, API key, relay key. A later one is
  // not tried when the chosen one turns out incomplete, for example an API key without a sender
  // address.
  MailSettings m = configuredMail(cfg);
  if (!m.SMTPHost.empty()) return std::make_unique<smtpAdminMailer>(m);
  if (!m.ResendKey.empty()) return std::make_unique<resendAdminMailer>(m.ResendKey, m.From);
  if (!m.RelayKey.empty()) {
    // A key registered for another address of this installation is not used.
    if (!m.InstanceURL.empty() &&
        trimmedTrailingSlashes(m.InstanceURL) != trimmedTrailingSlashes(cfg.BaseURL)) {
      // Empty key and sender make SendCode fail with its "not configured" error. Both addresses
      // are compared without trailing slashes, so those alone do not rule the key out, and an
      // empty InstanceURL skips the comparison.
      return std::make_unique<resendAdminMailer>("", "");
    }
    return std::make_unique<relayAdminMailer>(m.RelayURL, m.RelayKey, cfg.BaseURL);
  }
  return std::make_unique<resendAdminMailer>("", "");
}

dynamicAdminMailer::dynamicAdminMailer(const Config& c) : cfg_(std::make_unique<Config>(c)) {}
// Destroying the unique_ptr needs the complete Config type, which is known here.
dynamicAdminMailer::~dynamicAdminMailer() = default;

// Reads the local mail settings into a fresh copy on every call. cfg_ keeps the start-up values,
// so a change takes effect without a restart and a setting removed later does not linger from an
// earlier read.
Result<std::unique_ptr<adminMailer>> dynamicAdminMailer::current() {
  Config copy = *cfg_;
  if (auto r = readLocalMail(copy); !r) return fail(r.error());
  return loadMailerForConfig(copy);
}

// The mailer chosen here lives for this one call, so no state may be kept in it between sends.
Result<void> dynamicAdminMailer::SendCode(const std::string& to, const std::string& code,
                                          std::chrono::nanoseconds validity) {
  auto m = current();
  if (!m) return fail(m.error());
  return (*m)->SendCode(to, code, validity);
}

// Settings that cannot be read count as not ready; the outbox worker then leaves its rows
// untouched until a later pass.
bool dynamicAdminMailer::NotificationReady() {
  auto m = current();
  return m && (*m)->NotificationReady();
}

// Selects again instead of reusing the choice made by NotificationReady, so the settings may have
// changed between the two calls and a read failure is returned as a failed send.
Result<void> dynamicAdminMailer::SendNotification(const http::Context& ctx, const std::string& to,
                                                  const std::string& subject, const std::string& text,
                                                  const std::string& idempotencyKey) {
  auto m = current();
  if (!m) return fail(m.error());
  return (*m)->SendNotification(ctx, to, subject, text, idempotencyKey);
}

// ---- the e-mail API ----

std::string resendBaseURL() {
  // Read from the environment at each send; a blank value gives the default. Trailing slashes go
  // because callers append "/emails".
  std::string v(trimSpace(envRaw(envResendAPIURL)));
  if (v.empty()) v = defaultResendAPIURL;
  return trimmedTrailingSlashes(v);
}

// Rounds halves up, with a floor of one minute: 90 seconds is 1.5 and gives 2, 80 seconds gives 1,
// and 20 seconds would round to 0 but gives 1.
int64_t resendCodeMinutes(std::chrono::nanoseconds validity) {
  double minutes = std::chrono::duration<double, std::ratio<60>>(validity).count();
  auto rounded = static_cast<int64_t>(std::floor(minutes + 0.5));
  return rounded < 1 ? 1 : rounded;
}

namespace {

std::string resendBody(const std::string& from, const std::string& to, const std::string& subject,
                       const std::string& text) {
  // Keys in byte order: from, subject, text, to.
  json::Value body = {{"from", from}, {"subject", subject}, {"text", text}, {"to", json::Value::array({to})}};
  return json::dump(body);
}

}  // namespace

Result<void> resendAdminMailer::SendCode(const std::string& to, const std::string& code,
                                         std::chrono::nanoseconds validity) {
  if (apiKey.empty() || from.empty()) return fail("email is not configured: RESEND_API_KEY and MAIL_FROM are required");
  int64_t minutes = resendCodeMinutes(validity);
  std::string subject = "Lumbra 登录验证码 " + code;
  std::string text = "你正在验证 Lumbra 邮箱账户。\r\n\r\n验证码：" + code + "\r\n\r\n有效期 " + std::to_string(minutes) +
                     " 分钟。如果不是你本人操作，请忽略本邮件。\r\n";
  http::ClientRequest req;
  req.method = "POST";
  req.url = resendBaseURL() + "/emails";
  req.headers = {{"Authorization", "Bearer " + apiKey}, {"Content-Type", "application/json"}};
  req.body = resendBody(from, to, subject, text);
  req.timeout = mailHTTPTimeout;
  req.maxBody = mailHTTPMaxBody;
  // No context is passed, so the request's own timeout is what bounds this call.
  auto resp = http::roundTrip(req);
  if (!resp) return fail("call Resend: " + resp.error().message());
  if (resp->status >= 200 && resp->status <= 299) return ok();
  std::string message;
  // The error text is optional: a body that is not a JSON object, or whose message is not a
  // string, leaves just the HTTP status to report.
  auto parsed = json::parseFirst(resp->body);
  if (parsed.ok && parsed.value.is_object()) {
    auto it = parsed.value.find("message");
    if (it != parsed.value.end() && it->is_string()) message = it->get<std::string>();
  }
  if (!message.empty()) return fail("Resend HTTP " + std::to_string(resp->status) + ": " + message);
  return fail("Resend HTTP " + std::to_string(resp->status));
}

// Does not check key and sender as SendCode does, so callers ask NotificationReady first. Its
// errors carry the status but not the provider's message.
Result<void> resendAdminMailer::SendNotification(const http::Context& ctx, const std::string& to,
                                                 const std::string& subject, const std::string& text,
                                                 const std::string& idempotencyKey) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = resendBaseURL() + "/emails";
  req.headers = {{"Authorization", "Bearer " + apiKey},
                 {"Content-Type", "application/json"},
                 {"Idempotency-Key", "lumbra-completion/" + idempotencyKey}};
  req.body = resendBody(from, to, subject, text);
  req.timeout = mailHTTPTimeout;
  req.maxBody = mailHTTPMaxBody;
  // ctx carries the caller's own deadline, 25 seconds from the outbox worker, beside the request
  // timeout.
  auto resp = http::roundTrip(req, ctx);
  if (!resp) return fail("email transport failed");
  if (resp->status >= 200 && resp->status <= 299) return ok();
  return fail("email provider HTTP " + std::to_string(resp->status));
}

// ---- SMTP and relay: delivery comes with their own components ----

Result<void> smtpAdminMailer::SendCode(const std::string&, const std::string&, std::chrono::nanoseconds) {
  return fail("SMTP delivery is not available in this build");
}

Result<void> smtpAdminMailer::SendNotification(const http::Context&, const std::string&, const std::string&,
                                               const std::string&, const std::string&) {
  return fail("SMTP delivery is not available in this build");
}

// Judges the settings alone and contacts nobody. The endpoint must be an absolute URI without user
// info, query or fragment.
bool relayAdminMailer::NotificationReady() {
  auto u = boost::urls::parse_absolute_uri(endpoint);
  if (!u || u->has_userinfo() || u->has_query() || u->has_fragment()) return false;
  // The encoded form of an IPv6 host keeps its brackets, "[::1]", and would not equal the "::1"
  // compared below.
  std::string host = u->host_type() == boost::urls::host_type::ipv6 ? u->host_ipv6_address().to_string()
                                                                    : std::string(u->encoded_host());
  if (host.empty()) return false;
  std::string scheme = unicodeLower(u->scheme());
  bool loopback = host == "localhost" || host == "127.0.0.1" || host == "::1";
  if (!(scheme == "https" || (scheme == "http" && loopback))) return false;
  return !key.empty() && validMailInstance(instance);
}

Result<void> relayAdminMailer::SendCode(const std::string&, const std::string&, std::chrono::nanoseconds) {
  return fail("mail relay delivery is not available in this build");
}

Result<void> relayAdminMailer::SendNotification(const http::Context&, const std::string&, const std::string&,
                                                const std::string&, const std::string&) {
  return fail("mail relay delivery is not available in this build");
}

}  // namespace lumbra
