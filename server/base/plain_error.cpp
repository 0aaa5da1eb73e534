#include "server/base/plain_error.h"

#include <string>

namespace lumbra {

void plainError(http::ResponseWriter& w, int status, std::string_view message) {
  w.header().del("Content-Length");
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  (void)w.write(std::string(message) + "\n");
}

}  // namespace lumbra
