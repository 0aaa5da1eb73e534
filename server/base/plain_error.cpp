/*
 * Answers in plain text where a request fails. Both plainError forms end in writePlain, and the
 * one for server failures logs the cause first; plainFile looks a file up and uses them to answer
 * when it has no record to return.
 */
#include "server/base/plain_error.h"

#include <string>
#include <utility>

#include "server/base/jsonapi.h"

namespace lumbra {

namespace {

void writePlain(http::ResponseWriter& w, int status, std::string_view message) {
  // A length set for another body would not fit this message.
  w.header().del("Content-Length");
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  (void)w.write(std::string(message) + "\n");
}

}  // namespace

void plainError(http::ResponseWriter& w, ClientStatus status, std::string_view message) {
  writePlain(w, status.code(), message);
}

void plainError(http::ResponseWriter& w, ServerStatus status, std::string_view message, const Error& cause) {
  logFailedRequest(w, w.header().get("X-Request-ID"), status.code(), "", message, cause.message());
  writePlain(w, status.code(), message);
}

std::optional<fileRecord> plainFile(http::ResponseWriter& w, http::Request& r, sql::Executor& db,
                                    std::string_view id) {
  auto found = findFile(r.ctx(), db, id);
  if (!found) {
    plainError(w, 503, "Storage temporarily unavailable", found.error());
    return std::nullopt;
  }
  // The empty optional returned below tells the caller that the 404 is already written.
  if (!*found) plainError(w, 404, "404 page not found");
  return std::move(*found);
}

}  // namespace lumbra
