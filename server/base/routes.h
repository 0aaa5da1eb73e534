// The route table as a domain sees it while it registers its routes: plain
// routes and the two gates a route can be declared with, the administrator
// gate and the queue upload guard. The composition root (App) builds it
// over its router and the gates' checks and hands it to each domain's
// registrar; a domain needs nothing else of App to put its routes up.
//
// Threads: used only while the routes are built, before serving.
#pragma once

#include <functional>
#include <string_view>

#include "lib/http/http.h"
#include "lib/http/mux.h"

namespace lumbra {

class Routes {
 public:
  // The administrator gate: true lets the request through; false means the
  // refusal has been answered.
  using Gate = std::function<bool(http::ResponseWriter&, http::Request&)>;
  // The queue upload guard around a handler (readOnly for the routes that
  // only look).
  using Guard = std::function<http::Handler(http::Handler, bool readOnly)>;

  Routes(http::ServeMux& mux, Gate admin, Guard queueGuard);

  // Registers one route; a conflicting or malformed pattern is a
  // programming fault (std::logic_error).
  void handle(std::string_view pattern, http::Handler h);
  // A route only an administrator reaches. noStore: the answer, the
  // refusal included, carries Cache-Control: no-store.
  void adminOnly(std::string_view pattern, http::Handler h, bool noStore = false);
  // An upload route behind the queue upload guard.
  void guarded(std::string_view pattern, http::Handler h, bool readOnly = false);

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
  Guard queueGuard_;
};

}  // namespace lumbra
