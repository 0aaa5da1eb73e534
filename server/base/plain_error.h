// The plain-text refusal of the paths a browser or a download tool opens
// directly (downloads, share pages, sites, live transfers), where a JSON
// error body would be shown to a person as it is.
#pragma once

#include <optional>
#include <string_view>

#include "lib/core/result.h"
#include "lib/http/http.h"
#include "server/base/db.h"
#include "server/base/error_status.h"

namespace lumbra {

// The message and a line end as text/plain, with nosniff. A Content-Length
// of earlier steps is dropped; every other header set before stays on the
// answer.
void plainError(http::ResponseWriter& w, ClientStatus status, std::string_view message);
// The same answer to a failure: the log line names the cause, which the
// person is never shown.
void plainError(http::ResponseWriter& w, ServerStatus status, std::string_view message, const Error& cause);

// The file a path of these names, read by id (findFile): its record, or
// nothing once the answer is written: the 404 when no row has the id, a
// retryable 503 naming the failure when the read failed.
std::optional<fileRecord> plainFile(http::ResponseWriter& w, http::Request& r, sql::Executor& db,
                                    std::string_view id);

}  // namespace lumbra
