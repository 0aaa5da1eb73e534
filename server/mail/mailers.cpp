// The mailers and their selection: SMTP, the e-mail API (which is also the
// unconfigured mailer) and relay through a centre, and the dynamic mailer
// that chooses among them again at every use.
#include <boost/url/parse.hpp>
#include <cmath>
#include <cstdlib>

#include "lib/http/client.h"
#include "lib/http/context.h"
#include "lib/smtp/client.h"
#include "server/base/config.h"
#include "server/base/helpers.h"
#include "server/mail/mail_config.h"

namespace lumbra {

namespace {

// Drops all trailing slashes, so "x//" and "x" compare equal and a path can be appended without
// doubling the slash.
std::string trimmedTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// ---- selection ----

std::unique_ptr<adminMailer> loadMailerForConfig(const Config& cfg) {
  // The first setting present decides: an SMTP host wins over an API key, and that over a relay
  // key. A send that fails with the chosen mailer does not fall through to the next.
  MailSettings m = configuredMail(cfg);
  if (!m.SMTPHost.empty()) return std::make_unique<smtpAdminMailer>(m);
  if (!m.ResendKey.empty()) return std::make_unique<resendAdminMailer>(m.ResendKey, m.From);
  if (!m.RelayKey.empty()) {
    // A key registered for another address of this installation is not used.
    if (!m.InstanceURL.empty() &&
        trimmedTrailingSlashes(m.InstanceURL) != trimmedTrailingSlashes(cfg.BaseURL)) {
      // With an empty key and sender, SendCode of this mailer fails before any request is made.
      return std::make_unique<resendAdminMailer>("", "");
    }
    // The relay names cfg.BaseURL as the instance. Where InstanceURL is set, the two differ here
    // by trailing slashes at most, which the centre ignores when it compares the origin of a key.
    return std::make_unique<relayAdminMailer>(m.RelayURL, m.RelayKey, cfg.BaseURL);
  }
  return std::make_unique<resendAdminMailer>("", "");
}

// The mailer keeps its own copy, so later changes to the caller's Config do not reach it. The
// destructor stands in this file because unique_ptr needs the complete Config to delete it.
dynamicAdminMailer::dynamicAdminMailer(const Config& c) : cfg_(std::make_unique<Config>(c)) {}
dynamicAdminMailer::~dynamicAdminMailer() = default;

// Reads the local settings into a fresh copy on each call, so cfg_ stays as constructed and
// nothing from an earlier read lingers. The mailer returned belongs to the caller and lasts for
// that one use.
Result<std::unique_ptr<adminMailer>> dynamicAdminMailer::current() {
  Config copy = *cfg_;
  if (auto r = readLocalMail(copy); !r) return fail(r.error());
  return loadMailerForConfig(copy);
}

Result<void> dynamicAdminMailer::SendCode(const std::string& to, const std::string& code,
                                          std::chrono::nanoseconds validity) {
  auto m = current();
  if (!m) return fail(m.error());
  return (*m)->SendCode(to, code, validity);
}

bool dynamicAdminMailer::NotificationReady() {
  auto m = current();
  // Settings that cannot be read count as not ready; the reason is dropped here, while the send
  // methods return it.
  return m && (*m)->NotificationReady();
}

bool dynamicAdminMailer::RelayReady() {
  auto chosen = current();
  if (!chosen) return false;
  // A centre relays with a mailer of its own, never through another relay.
  if ((*chosen)->kind() == "relay") return false;
  // Kind and readiness are asked of the same chosen mailer; a second call of current() could pick
  // another one if the settings changed in between.
  return (*chosen)->NotificationReady();
}

// Tells whether some mail setting exists, not whether mail can be sent: a relay key registered for
// another address gives true, although loadMailerForConfig then picks the unconfigured mailer. A
// failed read also gives true, so it is not mistaken for absent settings.
bool dynamicAdminMailer::Configured() {
  Config copy = *cfg_;
  if (!readLocalMail(copy)) return true;
  const MailSettings m = configuredMail(copy);
  return !m.SMTPHost.empty() || !m.ResendKey.empty() || !m.RelayKey.empty();
}

Result<void> dynamicAdminMailer::SendNotification(const http::Context& ctx, const std::string& to,
                                                  const std::string& subject, const std::string& text,
                                                  const std::string& idempotencyKey) {
  auto m = current();
  if (!m) return fail(m.error());
  // The key passes through unchanged, so a retry keeps it even if the settings now select another
  // mailer.
  return (*m)->SendNotification(ctx, to, subject, text, idempotencyKey);
}

// ---- the e-mail API ----

std::string resendBaseURL() {
  // Trimming comes before the empty check, so a value of blanks alone falls back to the default.
  std::string v(trimSpace(envRaw(envResendAPIURL)));
  if (v.empty()) v = defaultResendAPIURL;
  return trimmedTrailingSlashes(v);
}

// Rounds to the nearest minute, halves up, and never below 1: 90 seconds give 1.5 + 0.5, so 2; 89
// seconds give 1; 20 seconds would give 0 and become 1.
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
  // No context is passed, so a caller cannot cancel the sending of a code; the request is bounded
  // by its timeout.
  auto resp = http::roundTrip(req);
  if (!resp) return fail("call Resend: " + resp.error().message());
  if (resp->status >= 200 && resp->status <= 299) return ok();
  std::string message;
  // The provider's own message is added only when the body is an object with a string "message";
  // any other body leaves the bare status, as in "Resend HTTP 500".
  auto parsed = json::parseFirst(resp->body);
  if (parsed.ok && parsed.value.is_object()) {
    auto it = parsed.value.find("message");
    if (it != parsed.value.end() && it->is_string()) message = it->get<std::string>();
  }
  if (!message.empty()) return fail("Resend HTTP " + std::to_string(resp->status) + ": " + message);
  return fail("Resend HTTP " + std::to_string(resp->status));
}

Result<void> resendAdminMailer::SendNotification(const http::Context& ctx, const std::string& to,
                                                 const std::string& subject, const std::string& text,
                                                 const std::string& idempotencyKey) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = resendBaseURL() + "/emails";
  // The key must be the same on every retry of one mail for the provider to recognise it. A
  // relayed request arrives here as "relay/", owner, "/" and request id, and goes out with
  // "lumbra-completion/" in front.
  req.headers = {{"Authorization", "Bearer " + apiKey},
                 {"Content-Type", "application/json"},
                 {"Idempotency-Key", "lumbra-completion/" + idempotencyKey}};
  req.body = resendBody(from, to, subject, text);
  req.timeout = mailHTTPTimeout;
  req.maxBody = mailHTTPMaxBody;
  auto resp = http::roundTrip(req, ctx);
  if (!resp) return fail("email transport failed");
  if (resp->status >= 200 && resp->status <= 299) return ok();
  // Only the status is reported, without the provider's message that SendCode would add.
  return fail("email provider HTTP " + std::to_string(resp->status));
}

// ---- SMTP ----

std::string smtpDialAddress(const std::string& host, int64_t port) {
  // The port must already lie within 0 to 65535: the cast keeps the low 16 bits, so 65561 would
  // become 25.
  return smtp::joinHostPort(host, static_cast<uint16_t>(port));
}

std::string smtpCodeSubject(const std::string& code) { return "Lumbra 登录验证码 " + code; }

std::string smtpCodeText(const std::string& code, std::chrono::nanoseconds validity) {
  // Whole minutes, rounded down: 150 seconds read as 2 here, where resendCodeMinutes gives 3.
  auto minutes = std::chrono::duration_cast<std::chrono::minutes>(validity).count();
  return "验证码：" + code + "\r\n有效期 " + std::to_string(minutes) + " 分钟。";
}

// The sender is parsed and formatted again, so the From header is built from a mailbox that
// parsed, and a malformed one fails before any text is assembled.
Result<std::string> smtpMessage(const std::string& sender, const std::string& to, const std::string& subject,
                                const std::string& text) {
  auto from = parseMailbox(sender);
  if (!from) return fail(from.error());
  return smtp::buildMessage(smtp::formatMailbox(from->Name, from->Address), to, subject, text);
}

Result<void> smtpAdminMailer::SendCode(const std::string& to, const std::string& code,
                                       std::chrono::nanoseconds validity) {
  // The background context leaves smtpTimeout as the limit. The key can be empty because the SMTP
  // path ignores it.
  return SendNotification(http::BackgroundContext::instance(), to, smtpCodeSubject(code),
                          smtpCodeText(code, validity), "");
}

Result<void> smtpAdminMailer::SendNotification(const http::Context& ctx, const std::string& to,
                                               const std::string& subject, const std::string& text,
                                               const std::string&) {
  const MailSettings& s = settings;
  auto from = parseMailbox(s.From);
  // All of this is checked before connecting. A line break in the subject would end its header
  // line and let the rest pass as further headers; from must have parsed because the envelope
  // below uses its address.
  if (!NotificationReady() || !from || !validEmailAddress(to) ||
      subject.find_first_of("\r\n") != std::string::npos) {
    return fail("invalid SMTP configuration or message");
  }
  // One deadline for the whole dialogue; the caller's cancellation ends it
  // too. Every failure below closes the connection as the client goes.
  http::DeadlineContext deadline(ctx, smtpTimeout);
  smtp::Client c(deadline);
  if (!c.dial(smtpDialAddress(s.SMTPHost, s.SMTPPort))) return fail("SMTP connection failed");
  smtp::TLSOptions tls{.serverName = s.SMTPHost};
  // Implicit TLS shakes hands with the first read, so its failures are
  // the greeting's.
  if (s.SMTPTLS == "tls" && !c.wrapTLS(tls)) return fail("SMTP greeting failed");
  if (!c.greeting() || !c.hello("localhost")) return fail("SMTP greeting failed");
  // STARTTLS is a command of the SMTP dialogue, so it has to follow the greeting and hello; it
  // comes before authentication so that the password travels encrypted in this mode.
  if (s.SMTPTLS == "starttls" && !c.startTLS(tls)) return fail("SMTP STARTTLS failed");
  if (!s.SMTPUser.empty() && !c.authPlain(s.SMTPUser, s.SMTPPassword)) return fail("SMTP authentication failed");
  // The envelope takes the bare address, while the From header built below keeps the display name.
  if (!c.mail(from->Address)) return fail("SMTP sender rejected");
  if (!c.rcpt(to)) return fail("SMTP recipient rejected");
  if (!c.data()) return fail("SMTP DATA failed");
  auto message = smtpMessage(s.From, to, subject, text);
  // A failure here returns without endData, so the server never sees the end of the message and
  // has no complete mail to deliver.
  if (!message || !c.writeMessage(*message)) return fail("SMTP message write failed");
  if (!c.endData()) return fail("SMTP delivery rejected");
  // The server has accepted the mail by now, so the outcome of quit is not looked at: reporting a
  // failure here would invite a second sending.
  c.quit();
  return ok();
}

// Checks the settings only and contacts nobody; send asks it again before each request.
bool relayAdminMailer::NotificationReady() {
  auto u = boost::urls::parse_absolute_uri(endpoint);
  if (!u || u->has_userinfo() || u->has_query() || u->has_fragment()) return false;
  const std::string host = urlHost(*u);
  if (host.empty()) return false;
  const std::string scheme = unicodeLower(u->scheme());
  // The API key and the sign-in codes travel in this request, so plain http passes only for a
  // loopback host. The scheme was lowered first, so "HTTPS" counts too.
  if (!(scheme == "https" || (scheme == "http" && isLoopbackHost(host)))) return false;
  return !key.empty() && validMailInstance(instance);
}

// Serves both as the body sent to the centre and as the input of the digest the centre stores.
// Changing a key, the order or what is left out changes that digest, and a retry of an already
// stored request would then be answered with 409.
json::Ordered encodeRelayMailRequest(const relayMailRequest& r) {
  json::Ordered o = json::Ordered::object();
  o["requestId"] = r.RequestID;
  o["template"] = r.Template;
  o["to"] = r.To;
  o["instanceUrl"] = r.InstanceURL;
  if (!r.Code.empty()) o["code"] = r.Code;
  if (r.ExpiresInSeconds != 0) o["expiresInSeconds"] = r.ExpiresInSeconds;
  if (!r.Subject.empty()) o["subject"] = r.Subject;
  if (!r.Text.empty()) o["text"] = r.Text;
  return o;
}

namespace {

// Both flags start false, so an answer that lacks one is not taken as a confirmation.
struct relayAnswer {
  bool Success = false;
  bool Sent = false;
};

void describe(json::Fields& f, relayAnswer& a) {
  f("success", a.Success);
  f("sent", a.Sent);
}

}  // namespace

Result<void> relayAdminMailer::SendCode(const std::string& to, const std::string& code,
                                        std::chrono::nanoseconds validity) {
  // Each call draws a new id, so the centre treats it as a new mail, not as a retry. The expiry is
  // cut to whole seconds and must come to 60 to 600, or the centre answers 400.
  relayMailRequest r{.RequestID = "code_" + newID(32),
                     .Template = "verification-code",
                     .To = to,
                     .InstanceURL = instance,
                     .Code = code,
                     .ExpiresInSeconds = std::chrono::duration_cast<std::chrono::seconds>(validity).count()};
  return send(http::BackgroundContext::instance(), r);
}

Result<void> relayAdminMailer::SendNotification(const http::Context& ctx, const std::string& to,
                                                const std::string& subject, const std::string& text,
                                                const std::string& idempotencyKey) {
  // The same notification always carries the same id, so the centre can
  // recognise a retry of the outbox.
  relayMailRequest r{.RequestID = "notice_" + hashString(idempotencyKey),
                     .Template = "notification",
                     .To = to,
                     .InstanceURL = instance,
                     .Subject = subject,
                     .Text = text};
  return send(ctx, r);
}

Result<void> relayAdminMailer::send(const http::Context& ctx, const relayMailRequest& r) {
  if (!NotificationReady()) {
    return fail("mail relay requires an HTTPS endpoint, a central-server API key and the local instance URL");
  }
  http::ClientRequest req;
  req.method = "POST";
  req.url = endpoint;
  req.headers = {{"X-API-Key", key}, {"Content-Type", "application/json"}};
  req.body = json::dump(encodeRelayMailRequest(r));
  req.timeout = mailHTTPTimeout;
  req.maxBody = mailHTTPMaxBody;
  auto resp = http::roundTrip(req, ctx);
  if (!resp) return fail("mail relay is unavailable");
  if (resp->status == 200) {
    auto parsed = json::parseFirst(resp->body);
    relayAnswer a;
    // Status 200 alone is not enough; both flags must be true. The centre's replay answer sets
    // them too, so a retry after a lost reply ends as a success without a second mail.
    if (parsed.ok && parsed.value.is_object() && json::decode(parsed.value, a) && a.Success && a.Sent) return ok();
  }
  return fail("mail relay did not confirm sending (HTTP " + std::to_string(resp->status) + ")");
}

}  // namespace lumbra
