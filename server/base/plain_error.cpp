#include "server/base/plain_error.h"

#include <string>

#include "server/base/jsonapi.h"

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
  logFailedRequest(w, w.header().get("X-Request-ID"), status.code(), "", message, cause.message());
  writePlain(w, status.code(), message);
}

}  // namespace lumbra
