// The server's public address as one request sees it: the first configured
// alias (LUMBRA_PUBLIC_URL_ALIASES) whose host and port are the request's
// Host, else the base URL, else "http://" and the Host. Without a trailing
// "/". Pure: any thread.
#pragma once

#include <string>
#include <string_view>

#include "lib/http/http.h"
#include "server/base/config.h"

namespace lumbra {

std::string publicURL(const Config& cfg, const http::Request& r);

// An absolute http or https URL of at most 512 bytes with a host and no
// user information, query or fragment, whose path is empty or "/": the
// form of an instance's and a centre's origin.
bool validMailInstance(std::string_view text);

}  // namespace lumbra
