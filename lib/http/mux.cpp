#include "lib/http/mux.h"

#include <set>

#include "lib/html/template.h"

namespace lumbra::http {

namespace detail {

struct MuxSegment {
  enum class Kind { literal, wildcard, rest, end };  // end: {$}
  Kind kind = Kind::literal;
  std::string text;  // literal: decoded text; wildcard/rest: name (empty for a final "/")
};

struct MuxRoute {
  std::string pattern;  // as registered
  std::string method;   // empty: any
  std::vector<MuxSegment> segments;
  Handler handler;

  bool endsInRest() const { return !segments.empty() && segments.back().kind == MuxSegment::Kind::rest; }
};

}  // namespace detail

namespace {

using detail::MuxRoute;
using Kind = detail::MuxSegment::Kind;

// ---- paths ----

// A segment of a request path. The final "/" of a path is a segment of its
// own (slash) so that "/a/" and "/a" differ and only rest patterns and {$}
// match the former.
struct PathSegment {
  size_t offset = 0;  // where the raw segment starts in the path
  bool slash = false;
  std::string value;  // decoded
};

// Invalid escapes stay as they are: the request was accepted by the
// server, so routing it as written is the least surprising answer.
std::string decode(std::string_view raw) {
  if (raw.find('%') == std::string_view::npos) return std::string(raw);
  auto d = unescapePath(raw);
  return d ? std::move(*d) : std::string(raw);
}

// path starts with "/".
std::vector<PathSegment> splitPath(std::string_view path) {
  std::vector<PathSegment> segs;
  size_t pos = 1;
  for (;;) {
    if (pos >= path.size()) {
      segs.push_back({path.size(), true, {}});
      break;
    }
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) {
      segs.push_back({pos, false, decode(path.substr(pos))});
      break;
    }
    segs.push_back({pos, false, decode(path.substr(pos, end - pos))});
    pos = end + 1;
  }
  return segs;
}

// Lexical cleaning on the escaped path: no empty, "." or ".." segments,
// rooted, a final "/" kept (except that "/a/." loses its "."-segment and
// ends in "a").
std::string cleanURLPath(std::string_view p) {
  std::string in;
  if (p.empty() || p[0] != '/') in.push_back('/');
  in.append(p);
  const size_t n = in.size();
  std::string out = "/";
  size_t r = 1;
  while (r < n) {
    if (in[r] == '/') {
      ++r;
    } else if (in[r] == '.' && (r + 1 == n || in[r + 1] == '/')) {
      ++r;
    } else if (in[r] == '.' && in[r + 1] == '.' && (r + 2 == n || in[r + 2] == '/')) {
      r += 2;
      if (out.size() > 1) {
        size_t w = out.size() - 1;
        while (w > 1 && out[w] != '/') --w;
        out.resize(w);
      }
    } else {
      if (out.size() != 1) out.push_back('/');
      for (; r < n && in[r] != '/'; ++r) out.push_back(in[r]);
    }
  }
  if (in.back() == '/' && out != "/") out.push_back('/');
  return out;
}

// Bytes that may not stand bare in a Location header are percent-encoded;
// the rest of the path goes back as the client wrote it.
std::string locationOf(std::string_view path, std::string_view rawQuery) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  auto put = [&](std::string_view s) {
    for (unsigned char c : s) {
      if (c <= 0x20 || c >= 0x7f) {
        out.push_back('%');
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
  };
  put(path);
  if (!rawQuery.empty()) {
    out.push_back('?');
    put(rawQuery);
  }
  return out;
}

// ---- patterns ----

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

Result<MuxRoute> parsePattern(std::string_view pattern) {
  auto bad = [&](std::string_view why) {
    return fail("invalid pattern \"" + std::string(pattern) + "\": " + std::string(why));
  };
  if (pattern.empty()) return bad("empty pattern");
  MuxRoute route;
  route.pattern = std::string(pattern);
  std::string_view path = pattern;
  if (size_t sp = pattern.find_first_of(" \t"); sp != std::string_view::npos) {
    std::string_view method = pattern.substr(0, sp);
    for (char c : method) {
      if (!isTokenChar(c)) return bad("bad method");
    }
    if (method.empty()) return bad("bad method");
    route.method = std::string(method);
    path = pattern.substr(sp);
    size_t start = path.find_first_not_of(" \t");
    path = start == std::string_view::npos ? std::string_view() : path.substr(start);
  }
  if (path.empty() || path[0] != '/') return bad("path must begin with \"/\"");

  std::set<std::string, std::less<>> names;
  size_t pos = 1;
  while (pos < path.size()) {
    size_t end = path.find('/', pos);
    std::string_view seg = path.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    bool last = end == std::string_view::npos;
    pos = last ? path.size() : end + 1;
    if (seg.empty()) return bad("empty path segment");
    if (seg == "." || seg == "..") return bad("\".\" or \"..\" path segment");
    if (seg.front() != '{') {
      if (seg.find_first_of("{}") != std::string_view::npos) {
        return bad("a wildcard must be a whole segment");
      }
      route.segments.push_back({Kind::literal, decode(seg)});
      continue;
    }
    if (seg.back() != '}') return bad("a wildcard must be a whole segment");
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!last) return bad("{$} must be the last segment");
      route.segments.push_back({Kind::end, {}});
      continue;
    }
    Kind kind = Kind::wildcard;
    if (name.ends_with("...")) {
      name.remove_suffix(3);
      if (!last) return bad("{...} wildcard must be the last segment");
      kind = Kind::rest;
    }
    if (!isIdentifier(name)) return bad("bad wildcard name \"" + std::string(name) + "\"");
    if (!names.emplace(name).second) return bad("duplicate wildcard name \"" + std::string(name) + "\"");
    route.segments.push_back({kind, std::string(name)});
  }
  // A final "/" (and the root) stands for an unnamed rest wildcard.
  if (path.back() == '/') route.segments.push_back({Kind::rest, {}});
  return route;
}

// ---- how two patterns relate ----

// Relations of the request sets of two patterns, seen from the first:
// equivalent (the same), moreGeneral (a strict superset), moreSpecific
// (a strict subset), disjoint (nothing in common), overlaps (neither).
enum class Rel { equivalent, moreGeneral, moreSpecific, disjoint, overlaps };

Rel inverse(Rel r) {
  if (r == Rel::moreGeneral) return Rel::moreSpecific;
  if (r == Rel::moreSpecific) return Rel::moreGeneral;
  return r;
}

// The relation of two patterns from the relations of two independent parts.
Rel combine(Rel a, Rel b) {
  switch (a) {
    case Rel::equivalent:
      return b;
    case Rel::disjoint:
      return Rel::disjoint;
    case Rel::overlaps:
      return b == Rel::disjoint ? Rel::disjoint : Rel::overlaps;
    case Rel::moreGeneral:
    case Rel::moreSpecific:
      if (b == Rel::equivalent) return a;
      if (b == inverse(a)) return Rel::overlaps;
      return b;
  }
  return Rel::overlaps;
}

Rel compareMethods(const MuxRoute& a, const MuxRoute& b) {
  if (a.method == b.method) return Rel::equivalent;
  if (a.method.empty()) return Rel::moreGeneral;
  if (b.method.empty()) return Rel::moreSpecific;
  if (a.method == "GET" && b.method == "HEAD") return Rel::moreGeneral;
  if (a.method == "HEAD" && b.method == "GET") return Rel::moreSpecific;
  return Rel::disjoint;
}

Rel compareSegments(const detail::MuxSegment& a, const detail::MuxSegment& b) {
  if (a.kind == Kind::rest && b.kind == Kind::rest) return Rel::equivalent;
  if (a.kind == Kind::rest) return Rel::moreGeneral;
  if (b.kind == Kind::rest) return Rel::moreSpecific;
  // {$} stands for the final "/", which no {name} matches.
  if (a.kind == Kind::end || b.kind == Kind::end) {
    return a.kind == b.kind ? Rel::equivalent : Rel::disjoint;
  }
  if (a.kind == Kind::wildcard && b.kind == Kind::wildcard) return Rel::equivalent;
  if (a.kind == Kind::wildcard) return Rel::moreGeneral;
  if (b.kind == Kind::wildcard) return Rel::moreSpecific;
  return a.text == b.text ? Rel::equivalent : Rel::disjoint;
}

Rel comparePaths(const MuxRoute& a, const MuxRoute& b) {
  const auto &sa = a.segments, &sb = b.segments;
  if (sa.size() != sb.size() && !a.endsInRest() && !b.endsInRest()) return Rel::disjoint;
  Rel rel = Rel::equivalent;
  size_t i = 0;
  for (; i < sa.size() && i < sb.size(); ++i) {
    rel = combine(rel, compareSegments(sa[i], sb[i]));
    if (rel == Rel::disjoint) return rel;
  }
  if (sa.size() == sb.size()) return rel;
  // The longer one has segments past the other's rest, which takes them.
  if (sa.size() < sb.size() && a.endsInRest()) return combine(rel, Rel::moreGeneral);
  if (sb.size() < sa.size() && b.endsInRest()) return combine(rel, Rel::moreSpecific);
  return Rel::disjoint;
}

Rel compare(const MuxRoute& a, const MuxRoute& b) {
  Rel m = compareMethods(a, b);
  if (m == Rel::disjoint) return m;
  return combine(m, comparePaths(a, b));
}

// A request that two overlapping patterns both match, to make the conflict
// message concrete.
std::string commonRequest(const MuxRoute& a, const MuxRoute& b) {
  auto at = [](const MuxRoute& r, size_t i) -> const detail::MuxSegment* {
    if (i < r.segments.size()) return &r.segments[i];
    return r.endsInRest() ? &r.segments.back() : nullptr;
  };
  std::string path;
  bool finalSlash = false;
  for (size_t i = 0;; ++i) {
    const auto *x = at(a, i), *y = at(b, i);
    if (!x || !y) break;
    if ((x->kind == Kind::rest && y->kind == Kind::rest) || x->kind == Kind::end || y->kind == Kind::end) {
      finalSlash = true;
      break;
    }
    std::string seg = x->kind == Kind::literal ? x->text : y->kind == Kind::literal ? y->text : "x";
    path += '/';
    for (char c : seg) {
      if (c == '/') path += "%2F";
      else if (c == '%') path += "%25";
      else path += c;
    }
  }
  if (path.empty() || finalSlash) path += '/';
  std::string method = a.method.empty() ? b.method : b.method.empty() ? a.method : a.method == b.method ? a.method : "HEAD";
  return method.empty() ? path : method + " " + path;
}

// ---- matching ----

bool methodMatches(const MuxRoute& r, std::string_view method) {
  return r.method.empty() || r.method == method || (r.method == "GET" && method == "HEAD");
}

// Whether the path matches the route's segments; exact tells whether a rest
// wildcard took nothing (or there is none).
bool pathMatches(const MuxRoute& r, const std::vector<PathSegment>& segs, bool* exact) {
  const auto& ps = r.segments;
  if (r.endsInRest() ? segs.size() < ps.size() : segs.size() != ps.size()) return false;
  for (size_t i = 0; i < ps.size(); ++i) {
    if (ps[i].kind == Kind::rest) {
      // A rest needs the "/" before it: "/a/" matches "/a/{x...}", "/a" does not.
      if (i >= segs.size()) return false;
      *exact = segs[i].slash;
      return true;
    }
    if (i >= segs.size()) return false;
    const PathSegment& s = segs[i];
    switch (ps[i].kind) {
      case Kind::end:
        if (!s.slash) return false;
        break;
      case Kind::wildcard:
        if (s.slash || s.value.empty()) return false;
        break;
      case Kind::literal:
        if (s.slash || s.value != ps[i].text) return false;
        break;
      case Kind::rest:
        break;
    }
  }
  *exact = true;
  return ps.size() == segs.size();
}

struct Hit {
  const MuxRoute* route = nullptr;
  bool exact = false;
};

}  // namespace

// ---- ServeMux ----

ServeMux::ServeMux() = default;
ServeMux::~ServeMux() = default;
ServeMux::ServeMux(ServeMux&&) noexcept = default;
ServeMux& ServeMux::operator=(ServeMux&&) noexcept = default;

int ServeMux::Match::status() const {
  switch (outcome) {
    case Outcome::route:
      return 0;
    case Outcome::redirect:
      return 301;
    case Outcome::methodNotAllowed:
      return 405;
    case Outcome::notFound:
      return 404;
  }
  return 404;
}

std::string ServeMux::Match::value(std::string_view name) const {
  for (const auto& [k, v] : values) {
    if (k == name) return v;
  }
  return "";
}

Result<void> ServeMux::handle(std::string_view pattern, Handler handler) {
  auto parsed = parsePattern(pattern);
  if (!parsed) return fail(parsed.error());
  if (!handler) return fail("pattern \"" + std::string(pattern) + "\": no handler");
  auto route = std::make_unique<MuxRoute>(std::move(*parsed));
  route->handler = std::move(handler);

  // The routes stay ordered so that none follows one it is more specific
  // than: putting the new one before the first route that is more general
  // keeps that, since anything more specific than the new one is also more
  // specific than that route and so already comes before it.
  size_t at = routes_.size();
  for (size_t i = 0; i < routes_.size(); ++i) {
    const MuxRoute& old = *routes_[i];
    Rel rel = compare(*route, old);
    if (rel == Rel::equivalent) {
      return fail("pattern \"" + route->pattern + "\" conflicts with pattern \"" + old.pattern +
                  "\": both match the same requests");
    }
    if (rel == Rel::overlaps) {
      return fail("pattern \"" + route->pattern + "\" conflicts with pattern \"" + old.pattern +
                  "\": both match some requests, such as \"" + commonRequest(*route, old) +
                  "\", and neither is more specific");
    }
    if (rel == Rel::moreSpecific && at == routes_.size()) at = i;
  }
  routes_.insert(routes_.begin() + static_cast<std::ptrdiff_t>(at), std::move(route));

  // A route whose first segment is a literal matches only paths that start
  // with it: lookups walk the routes of their first segment alone.
  auto literalFirst = [](const MuxRoute& r) { return !r.segments.empty() && r.segments[0].kind == Kind::literal; };
  byFirst_.clear();
  otherFirst_.clear();
  for (const auto& r : routes_) {
    if (literalFirst(*r)) {
      byFirst_.try_emplace(r->segments[0].text);
    } else {
      otherFirst_.push_back(r.get());
    }
  }
  for (auto& [first, list] : byFirst_) {
    for (const auto& r : routes_) {
      if (!literalFirst(*r) || r->segments[0].text == first) list.push_back(r.get());
    }
  }
  return ok();
}

const std::vector<const MuxRoute*>& ServeMux::candidates(const std::string* first) const {
  if (first) {
    if (auto it = byFirst_.find(*first); it != byFirst_.end()) return it->second;
  }
  return otherFirst_;
}

namespace {

Hit firstMatch(const std::vector<const MuxRoute*>& routes, std::string_view method,
              const std::vector<PathSegment>& segs) {
  for (const MuxRoute* r : routes) {
    bool exact = false;
    if (methodMatches(*r, method) && pathMatches(*r, segs, &exact)) return {r, exact};
  }
  return {};
}

// The first segment's text, for ServeMux::candidates; none when the path
// starts with a slash segment (no literal can match it).
const std::string* firstSegment(const std::vector<PathSegment>& segs) {
  return !segs.empty() && !segs[0].slash ? &segs[0].value : nullptr;
}

template <class Routes>
void addMethods(const Routes& routes, const std::vector<PathSegment>& segs, std::set<std::string>& methods) {
  for (const auto& r : routes) {
    bool exact = false;
    if (!r->method.empty() && pathMatches(*r, segs, &exact)) methods.insert(r->method);
  }
}

}  // namespace

std::vector<std::string> ServeMux::patterns() const {
  std::vector<std::string> out;
  out.reserve(routes_.size());
  for (const auto& r : routes_) out.push_back(r->pattern);
  return out;
}

ServeMux::Match ServeMux::find(std::string_view method, std::string_view rawPath, std::string_view rawQuery) const {
  Match m;
  const std::string path = cleanURLPath(rawPath);
  const bool finalSlash = path.back() == '/';
  const auto segs = splitPath(path);
  Hit hit = firstMatch(candidates(firstSegment(segs)), method, segs);

  // "/tree" answered by "/" while "/tree/" has a pattern of its own: send
  // the client there, as a directory-style URL should be.
  if (!hit.exact && !finalSlash) {
    const auto slashedSegs = splitPath(path + "/");
    Hit slashed = firstMatch(candidates(firstSegment(slashedSegs)), method, slashedSegs);
    if (slashed.route && slashed.exact) {
      m.outcome = Match::Outcome::redirect;
      m.location = locationOf(path + "/", rawQuery);
      return m;
    }
  }
  if (path != rawPath) {
    m.outcome = Match::Outcome::redirect;
    m.location = locationOf(path, rawQuery);
    return m;
  }
  if (hit.route) {
    m.outcome = Match::Outcome::route;
    m.pattern = hit.route->pattern;
    m.handler = &hit.route->handler;
    const auto& ps = hit.route->segments;
    for (size_t i = 0; i < ps.size(); ++i) {
      if (ps[i].kind == Kind::wildcard) {
        m.values.emplace_back(ps[i].text, segs[i].value);
      } else if (ps[i].kind == Kind::rest && !ps[i].text.empty()) {
        m.values.emplace_back(ps[i].text, decode(std::string_view(path).substr(segs[i].offset)));
      }
    }
    return m;
  }

  std::set<std::string> methods;
  addMethods(routes_, segs, methods);
  if (!finalSlash) addMethods(routes_, splitPath(path + "/"), methods);
  if (methods.empty()) {
    m.outcome = Match::Outcome::notFound;
    return m;
  }
  if (methods.contains("GET")) methods.insert("HEAD");
  m.outcome = Match::Outcome::methodNotAllowed;
  for (const auto& name : methods) {
    if (!m.allow.empty()) m.allow += ", ";
    m.allow += name;
  }
  return m;
}

namespace {

void plainError(ResponseWriter& w, int status, std::string_view body) {
  Headers& h = w.header();
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  (void)w.write(body);
}

}  // namespace

void ServeMux::serveHTTP(ResponseWriter& w, Request& r) const {
  std::string escaped;
  std::string_view raw = r.rawPath;
  if (raw.empty()) {
    // Only the decoded path is known: escape what decoding would read
    // as an escape, so that it routes as itself.
    for (char c : r.path) {
      if (c == '%') escaped += "%25";
      else escaped += c;
    }
    raw = escaped;
  }
  Match m = find(r.method, raw, r.rawQuery);
  switch (m.outcome) {
    case Match::Outcome::route:
      for (auto& [name, value] : m.values) r.setPathValue(name, std::move(value));
      (*m.handler)(w, r);
      return;
    case Match::Outcome::redirect:
      redirect(w, r, m.location, 301);
      return;
    case Match::Outcome::methodNotAllowed:
      w.header().set("Allow", m.allow);
      plainError(w, 405, "Method Not Allowed\n");
      return;
    case Match::Outcome::notFound:
      plainError(w, 404, "404 page not found\n");
      return;
  }
}

void redirect(ResponseWriter& w, const Request& r, std::string_view location, int status) {
  w.header().set("Location", location);
  if (r.method == "GET" || r.method == "HEAD") w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(status);
  if (r.method == "GET") {
    (void)w.write("<a href=\"" + html::escapeText(location, html::numericStyle) + "\">" +
                  std::string(statusText(status)) + "</a>.\n\n");
  }
}

}  // namespace lumbra::http
