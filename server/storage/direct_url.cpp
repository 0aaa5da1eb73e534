/*
 * Reduces a URL to its bare origin and refuses those unfit to carry bytes.
 */
#include "server/storage/direct_url.h"

#include <boost/url/parse.hpp>

#include "server/base/helpers.h"

namespace lumbra {

std::pair<std::string, bool> directStorageOrigin(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_authority() || u->encoded_host().empty() || u->has_userinfo() || u->has_fragment()) {
    return {"", false};
  }
  const std::string scheme = unicodeLower(u->scheme());
  if (!(scheme == "https" || (scheme == "http" && isLoopbackHost(urlHost(*u))))) return {"", false};
  // The host keeps the URL's own spelling and port; path and query are dropped.
  return {scheme + "://" + std::string(u->encoded_host_and_port()), true};
}

}  // namespace lumbra
