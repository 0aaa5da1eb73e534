// The plain-text refusal of the paths a browser or a download tool opens
// directly (downloads, share pages, sites, live transfers), where a JSON
// error body would be shown to a person as it is.
#pragma once

#include <string_view>

#include "lib/core/result.h"
#include "lib/http/http.h"
#include "server/base/error_status.h"

namespace lumbra {

// The message and a line end as text/plain, with nosniff. A Content-Length
// of earlier steps is dropped; every other header set before stays on the
// answer.
void plainError(http::ResponseWriter& w, ClientStatus status, std::string_view message);
// The same answer to a failure: the log line names the cause, which the
// person is never shown.
void plainError(http::ResponseWriter& w, ServerStatus status, std::string_view message, const Error& cause);

}  // namespace lumbra
