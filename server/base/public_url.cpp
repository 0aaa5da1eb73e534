#include "server/base/public_url.h"

#include <cctype>

#include "lib/core/ascii.h"
#include "server/base/helpers.h"
#include "server/mail/mail_config.h"

namespace lumbra {

std::string publicURL(const Config& cfg, const http::Request& r) {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  for (const std::string& raw : cfg.PublicURLAliases) {
    std::string alias(trimSpace(raw));
    while (!alias.empty() && alias.back() == '/') alias.pop_back();
    if (!validMailInstance(alias)) continue;
    size_t sep = alias.find("://");
    if (sep == std::string::npos) continue;
    std::string scheme = alias.substr(0, sep);
    std::string authority = lower(alias.substr(sep + 3));
    std::string port = scheme == "https" ? ":443" : ":80";
    std::string host = lower(r.host);
    auto dropPort = [&](std::string& s) {
      if (s.size() >= port.size() && s.compare(s.size() - port.size(), port.size(), port) == 0)
        s.resize(s.size() - port.size());
    };
    dropPort(authority);
    dropPort(host);
    if (asciiEqualFold(host, authority)) return alias;
  }
  if (!cfg.BaseURL.empty()) return cfg.BaseURL;
  return "http://" + r.host;
}

}  // namespace lumbra
