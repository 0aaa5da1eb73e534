// The record of the saved mail settings file (mail-settings.json of the
// data directory), which the process configuration carries. What the
// settings choose and how mail is sent are the mail folder's
// (server/mail/mail_config.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/core/result.h"
#include "lib/json/json.h"

namespace lumbra {

// The saved mail settings (mail-settings.json). In JSON every empty field
// (empty text, port 0) is left out.
struct MailSettings {
  std::string InstanceID;   // instanceId: id at the centre, "inst_..."
  std::string InstanceURL;  // instanceUrl: base URL registered at the centre
  std::string AdminEmail;   // adminEmail: saved by the console initialisation
  std::string RelayURL;     // relayUrl: the centre's origin + "/api/mail/send"
  std::string RelayKey;     // relayKey: instance key, "lmm_..."
  std::string SMTPHost;     // smtpHost
  int64_t SMTPPort = 0;     // smtpPort
  std::string SMTPUser;     // smtpUser
  std::string SMTPPassword; // smtpPassword
  std::string SMTPTLS;      // smtpTls: "starttls", "tls" or "none"
  std::string From;         // from: sender of all mail
  std::string ResendKey;    // resendKey

  bool operator==(const MailSettings&) const = default;
};

void describe(json::Fields& f, MailSettings& m);

// The record as a JSON object in field order, empty fields left out.
json::Ordered encodeMailSettings(const MailSettings& m);

// Decodes a JSON text over `m`: keys matched without regard to case, unknown
// keys ignored, absent keys keep their value. Anything but one JSON value
// (an object, or null for no change) is an error; on a wrong member type the
// other members may already have been taken over.
Result<void> decodeMailSettings(std::string_view text, MailSettings& m);

}  // namespace lumbra
