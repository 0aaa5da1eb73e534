/*
 * Converts the mail settings record to and from JSON. The key list stands twice, in describe and
 * in encodeMailSettings, so a new field has to go into both, under the same key.
 */
#include "server/base/mail_settings.h"

namespace lumbra {

void describe(json::Fields& f, MailSettings& m) {
  f("instanceId", m.InstanceID);
  f("instanceUrl", m.InstanceURL);
  f("adminEmail", m.AdminEmail);
  f("relayUrl", m.RelayURL);
  f("relayKey", m.RelayKey);
  f("smtpHost", m.SMTPHost);
  f("smtpPort", m.SMTPPort);
  f("smtpUser", m.SMTPUser);
  f("smtpPassword", m.SMTPPassword);
  f("smtpTls", m.SMTPTLS);
  f("from", m.From);
  f("resendKey", m.ResendKey);
}

json::Ordered encodeMailSettings(const MailSettings& m) {
  json::Ordered o = json::Ordered::object();
  auto text = [&o](const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  text("instanceId", m.InstanceID);
  text("instanceUrl", m.InstanceURL);
  text("adminEmail", m.AdminEmail);
  text("relayUrl", m.RelayURL);
  text("relayKey", m.RelayKey);
  text("smtpHost", m.SMTPHost);
  // Port 0 means unset: 587 is written as a number, while 0 leaves the key out.
  if (m.SMTPPort != 0) o["smtpPort"] = m.SMTPPort;
  text("smtpUser", m.SMTPUser);
  text("smtpPassword", m.SMTPPassword);
  text("smtpTls", m.SMTPTLS);
  text("from", m.From);
  text("resendKey", m.ResendKey);
  return o;
}

Result<void> decodeMailSettings(std::string_view text, MailSettings& m) {
  auto v = json::parseStrict(text);
  // A text that does not parse returns here, before m is touched.
  if (!v) return fail(v.error());
  return json::decode(*v, m);
}

}  // namespace lumbra
