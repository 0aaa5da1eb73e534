// The HTTP request road as a client meets it: raw bytes sent over a real
// loopback connection to the server (request line and header parsing,
// Content-Length and chunked bodies, keep-alive and pipelining, body
// limits), routed by a ServeMux with every kind of pattern. The request
// parser and the router's own decision are also fuzzed in process on the
// same bytes: the parse must not depend on how the network cuts them.
// Handlers read bodies, query values and headers the way the system's do.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "lib/http/mux.h"
#include "lib/http/request_parser.h"
#include "lib/http/server.h"

namespace http = lumbra::http;

namespace {

[[noreturn]] void broken() { __builtin_trap(); }

void drain(http::Request& r, uint64_t limit) {
  r.body().limit(limit);
  char buf[8192];
  for (;;) {
    auto n = r.body().read(buf);
    if (!n || *n == 0) return;
  }
}

http::ServeMux& mux() {
  static http::ServeMux* m = [] {
    auto* m = new http::ServeMux();
    auto add = [m](std::string_view pattern, http::Handler h) {
      if (!m->handle(pattern, std::move(h))) broken();
    };
    add("GET /", [](http::ResponseWriter& w, http::Request& r) {
      w.header().set("Content-Type", "text/plain");
      (void)w.write(r.path);
    });
    add("GET /files/{id}", [](http::ResponseWriter& w, http::Request& r) {
      std::string id = r.pathValue("id");
      if (id.empty()) broken();
      w.header().set("ETag", "\"" + id + "\"");
      (void)w.write(r.queryValue("download") + r.header.get("Range"));
    });
    add("PUT /upload/{id}/parts/{part}", [](http::ResponseWriter& w, http::Request& r) {
      drain(r, 1 << 16);
      w.writeHeader(r.hasQuery("created") ? 201 : 200);
    });
    add("POST /api/echo", [](http::ResponseWriter& w, http::Request& r) {
      r.body().limit(1 << 16);
      char buf[4096];
      for (;;) {
        auto n = r.body().read(buf);
        if (!n || *n == 0) break;
        if (!w.write(std::string_view(buf, *n))) break;  // streamed back, chunked
        w.flush();
      }
    });
    add("PATCH /session/{id}", [](http::ResponseWriter& w, http::Request& r) {
      // Answers before reading: the server drains or closes.
      w.writeHeader(r.contentLength > 100 ? 413 : 204);
    });
    add("GET /static/{path...}", [](http::ResponseWriter& w, http::Request& r) {
      (void)w.write(r.pathValue("path"));
    });
    add("GET /sites/", [](http::ResponseWriter& w, http::Request&) { w.writeHeader(204); });
    add("DELETE /upload/{id}", [](http::ResponseWriter& w, http::Request&) { w.writeHeader(204); });
    return m;
  }();
  return *m;
}

// What the parser made of the bytes: the header's outcome, and for a
// complete one the request or its refusal.
struct Parsed {
  http::RequestParser::Outcome outcome = http::RequestParser::Outcome::NeedMore;
  int status = 0;
  size_t used = 0;
  http::Request req;
  std::optional<http::RequestParser::Head> head;

  // Whether two parses of the same bytes agree. Beast checks the fields
  // of a header it got in one piece as it goes, but those of one that came
  // in pieces only once its end is there: a header without an end can be
  // refused in one piece and still be waited for in pieces. Two parses
  // that both came to an end came to the same one.
  bool agrees(const Parsed& o) const {
    using O = http::RequestParser::Outcome;
    if (outcome == O::NeedMore || o.outcome == O::NeedMore) return true;
    if (outcome != o.outcome || status != o.status) return false;
    if (outcome == O::Reject) return true;
    auto same = [](const http::Request& a, const http::Request& b) {
      return a.method == b.method && a.target == b.target && a.path == b.path && a.rawPath == b.rawPath &&
             a.rawQuery == b.rawQuery && a.host == b.host && a.proto == b.proto &&
             a.contentLength == b.contentLength && a.header.all() == b.header.all();
    };
    auto sameHead = [](const http::RequestParser::Head& a, const http::RequestParser::Head& b) {
      return a.framing == b.framing && a.length == b.length && a.http11 == b.http11 && a.keepAlive == b.keepAlive &&
             a.expectContinue == b.expectContinue;
    };
    return used == o.used && head.has_value() == o.head.has_value() &&
           (!head || (sameHead(*head, *o.head) && same(req, o.req)));
  }
};

// Feeds the bytes in steps of `step` as the server does (the bytes not yet
// taken are offered again with the next ones) and describes what it got;
// a chunked body behind the header is decoded into a small buffer.
Parsed parse(http::RequestParser& p, std::string_view input, size_t step) {
  Parsed r;
  p.start(16 << 10);
  size_t have = 0;
  while (have < input.size()) {
    have = std::min(input.size(), have + step);
    auto s = p.parseHeader(input.substr(r.used, have - r.used));
    if (s.used > have - r.used) broken();
    r.used += s.used;
    r.outcome = s.outcome;
    r.status = s.status;
    if (s.outcome != http::RequestParser::Outcome::NeedMore) break;
  }
  if (r.outcome != http::RequestParser::Outcome::Ok) return r;
  auto head = p.describe(r.req);
  if (!head) {
    r.status = head.error().status;
    return r;
  }
  r.head = *head;
  if (head->framing == http::RequestParser::Framing::Chunked) {
    std::string_view rest = input.substr(r.used);
    char out[7];
    for (size_t guard = 0; !rest.empty() && guard <= input.size(); guard++) {
      auto s = p.parseChunked(rest, out);
      if (s.used > rest.size() || s.written > sizeof out) broken();
      rest.remove_prefix(s.used);
      using O = http::RequestParser::BodyOutcome;
      if (s.outcome != O::Full && s.outcome != O::Progress) break;
    }
  }
  return r;
}

struct Running {
  std::unique_ptr<http::Server> server;
  std::thread thread;
  uint16_t port = 0;
};

Running& running() {
  static Running* r = [] {
    auto* run = new Running();
    http::ServerOptions opts;
    opts.readHeaderTimeout = std::chrono::milliseconds(500);
    opts.idleTimeout = std::chrono::milliseconds(500);
    opts.maxHeaderBytes = 16 << 10;
    run->server = std::make_unique<http::Server>(
        [](http::ResponseWriter& w, http::Request& r) { mux().serveHTTP(w, r); }, opts);
    if (!run->server->listen("127.0.0.1:0")) broken();
    run->port = run->server->port();
    run->thread = std::thread([run] { (void)run->server->serve(); });
    return run;
  }();
  return *r;
}

// Sends the bytes, half-closes, and reads the answer until the server
// closes; a server that neither answers nor closes within its own
// time-outs is a fault.
void exchange(std::string_view bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(running().port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return;
  }
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buf[16384];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 5000);
    if (ready == 0) broken();  // hung: neither answered nor closed
    if (ready < 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // The parser alone: in one piece and in steps of 1 to 16 bytes.
  {
    http::RequestParser whole, cut;
    Parsed a = parse(whole, input, input.size() + 1);
    Parsed b = parse(cut, input, 1 + (size > 0 ? data[size - 1] % 16 : 0));
    if (!a.agrees(b)) broken();
  }

  // The router alone, on the first line taken as "METHOD target".
  std::string_view line = input.substr(0, input.find('\n'));
  size_t sp = line.find(' ');
  if (sp != std::string_view::npos) {
    std::string_view target = line.substr(sp + 1);
    size_t q = target.find('?');
    auto m = mux().find(line.substr(0, sp), target.substr(0, q),
                        q == std::string_view::npos ? std::string_view{} : target.substr(q + 1));
    if (m.outcome == http::ServeMux::Match::Outcome::route && m.handler == nullptr) broken();
  }

  exchange(input);
  return 0;
}
