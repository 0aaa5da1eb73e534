#include "server/base/plain_error.h"

#include <string>

#include "lib/log/log.h"

namespace lumbra {

namespace {

void writePlain(http::ResponseWriter& w, int status, std::string_view message) {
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
  log::processLogger().error("request failed", {{"request_id", w.header().get("X-Request-ID")},
                                                {"status", status.code()},
                                                {"error", std::string(message)},
                                                {"cause", cause.message()}});
  writePlain(w, status.code(), message);
}

}  // namespace lumbra
