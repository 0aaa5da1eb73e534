/*
 * Picks the public address to use for a request by comparing its Host with the configured aliases
 * in order. An alias that validMailInstance turns down is skipped, and the first match wins.
 */
#include "server/base/public_url.h"

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <cctype>

#include "lib/core/ascii.h"
#include "server/base/helpers.h"

namespace lumbra {

std::string publicURL(const Config& cfg, const http::Request& r) {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  for (const std::string& raw : cfg.PublicURLAliases) {
    std::string alias(trimSpace(raw));
    while (!alias.empty() && alias.back() == '/') alias.pop_back();
    // What passes has no path, query or user information, so the text after "://" is just host and
    // port.
    if (!validMailInstance(alias)) continue;
    size_t sep = alias.find("://");
    if (sep == std::string::npos) continue;
    std::string scheme = alias.substr(0, sep);
    std::string authority = lower(alias.substr(sep + 3));
    std::string port = scheme == "https" ? ":443" : ":80";
    // Copied afresh for each alias, since the port to drop depends on that alias's scheme: under
    // https, "Host:443" equals "host", while "host:8443" keeps its port.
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

bool validMailInstance(std::string_view text) {
  // Checked before parsing, so an overlong text costs no parse.
  if (text.size() > 512) return false;
  auto u = boost::urls::parse_uri(text);
  if (!u) return false;
  auto scheme = u->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) return false;
  if (!u->has_authority() || u->encoded_host().empty()) return false;
  if (u->has_userinfo()) return false;
  std::string_view path = u->encoded_path();
  if (!path.empty() && path != "/") return false;
  return !u->has_query() && !u->has_fragment();
}

}  // namespace lumbra
