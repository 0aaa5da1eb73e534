/*
 * Registers routes on the mux, with adminOnly wrapping a handler in the administrator gate before
 * passing it to handle.
 */
#include "server/base/routes.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace lumbra {

Routes::Routes(http::ServeMux& mux, Gate admin) : mux_(mux), admin_(std::move(admin)) {}

void Routes::handle(std::string_view pattern, http::Handler h) {
  if (auto r = mux_.handle(pattern, std::move(h)); !r) {
    throw std::logic_error("route " + std::string(pattern) + ": " + r.error().message());
  }
}

void Routes::adminOnly(std::string_view pattern, http::Handler h, bool noStore) {
  // The gate is copied into the handler, which therefore does not refer back to this Routes
  // object.
  handle(pattern, [gate = admin_, h = std::move(h), noStore](http::ResponseWriter& w, http::Request& r) {
    if (noStore) w.header().set("Cache-Control", "no-store");
    if (!gate(w, r)) return;
    h(w, r);
  });
}

}  // namespace lumbra
