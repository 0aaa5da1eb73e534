// The server's public address as one request sees it: the first configured
// alias (LUMBRA_PUBLIC_URL_ALIASES) whose host and port are the request's
// Host, else the base URL, else "http://" and the Host. Without a trailing
// "/". Pure: any thread.
#pragma once

#include <string>

#include "lib/http/http.h"
#include "server/base/config.h"

namespace lumbra {

std::string publicURL(const Config& cfg, const http::Request& r);

}  // namespace lumbra
