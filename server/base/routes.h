// The route table as a domain sees it while it registers its routes: plain
// routes and the gate a route can be declared with, the administrator
// gate. The composition root (App) builds it over its router and the
// gate's check and hands it to each domain's registrar; a domain needs
// nothing else of App to put its routes up.
//
// Threads: used only while the routes are built, before serving.
#pragma once

#include <functional>
#include <string_view>

#include "lib/http/http.h"
#include "lib/http/mux.h"
#include "server/base/gate.h"

namespace lumbra {

class Routes {
 public:
  // The administrator gate: true lets the request through; false means the
  // refusal has been answered.
  using Gate = GateFn<bool(http::ResponseWriter&, http::Request&)>;
  Routes(http::ServeMux& mux, Gate admin);

  // Registers one route; a conflicting or malformed pattern is a
  // programming fault (std::logic_error).
  void handle(std::string_view pattern, http::Handler h);
  // A route only an administrator reaches. noStore: the answer, the
  // refusal included, carries Cache-Control: no-store.
  void adminOnly(std::string_view pattern, http::Handler h, bool noStore = false);

  // A member function of obj as a handler; obj outlives the router.
  template <class T>
  static http::Handler bind(T& obj, void (T::*method)(http::ResponseWriter&, http::Request&)) {
    return [&obj, method](http::ResponseWriter& w, http::Request& r) { (obj.*method)(w, r); };
  }
  template <class T>
  void handle(std::string_view pattern, T& obj, void (T::*method)(http::ResponseWriter&, http::Request&)) {
    handle(pattern, bind(obj, method));
  }

 private:
  http::ServeMux& mux_;
  Gate admin_;
};

}  // namespace lumbra
