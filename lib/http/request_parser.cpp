// Beast parses the header section and the chunked framing; what the
// server then requires of a request (one Host, plain chunked, a target it
// knows, a decodable path) is checked here on what Beast parsed. This is
// the only translation unit that includes Beast.
#include "lib/http/request_parser.h"

// GCC 12 reports boost::optional inside Beast's parser as maybe used
// uninitialised after inlining; it is not, and the noise would hide ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#pragma GCC diagnostic pop
#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>

#include "lib/core/ascii.h"

namespace lumbra::http {

namespace bhttp = boost::beast::http;

struct RequestParser::Impl {
  bhttp::request_parser<bhttp::buffer_body> p;
};

RequestParser::RequestParser() = default;
RequestParser::~RequestParser() = default;

void RequestParser::start(size_t maxHeaderBytes) {
  impl_ = std::make_unique<Impl>();
  impl_->p.header_limit(static_cast<uint32_t>(std::min<size_t>(maxHeaderBytes, UINT32_MAX)));
  // Bodies are streamed to the handler, never held whole: no size cap here.
  impl_->p.body_limit(boost::none);
}

void RequestParser::release() { impl_.reset(); }

RequestParser::HeaderStep RequestParser::parseHeader(std::string_view bytes) {
  auto& p = impl_->p;
  HeaderStep step;
  for (;;) {
    if (!p.got_some()) {
      while (step.used < bytes.size() && (bytes[step.used] == '\r' || bytes[step.used] == '\n')) ++step.used;
    }
    if (step.used == bytes.size()) return step;
    boost::beast::error_code ec;
    size_t used = 0;
    try {
      used = p.put(boost::asio::const_buffer(bytes.data() + step.used, bytes.size() - step.used), ec);
    } catch (const std::exception&) {
      // Beast keeps a field in at most 64 KiB and throws beyond that.
      step.outcome = Outcome::Reject;
      step.status = 431;
      return step;
    }
    step.used += used;
    if (!ec) {
      if (p.is_header_done()) {
        step.outcome = Outcome::Ok;
        return step;
      }
      continue;
    }
    if (ec == bhttp::error::header_limit) {
      step.outcome = Outcome::Reject;
      step.status = 431;
      return step;
    }
    if (ec != bhttp::error::need_more) {
      step.outcome = Outcome::Reject;
      step.status = 400;
      return step;
    }
    return step;
  }
}

std::expected<RequestParser::Head, RequestParser::Refusal> RequestParser::describe(Request& req) {
  auto& parser = impl_->p;
  auto& m = parser.get();
  Head head;
  req.method = std::string(m.method_string());
  req.target = std::string(m.target());
  int version = static_cast<int>(m.version());
  // Beast lets 1.0 and 1.1 through only; should that ever widen, the rest
  // of 1.x reads as 1.1 and anything else is refused.
  if (version < 10 || version >= 20) return std::unexpected(Refusal{505});
  head.http11 = version >= 11;
  req.proto = head.http11 ? "HTTP/1.1" : "HTTP/1.0";
  int hostFields = 0, teFields = 0;
  std::string te;
  for (const auto& f : m) {
    std::string_view name(f.name_string().data(), f.name_string().size());
    std::string_view value(f.value().data(), f.value().size());
    if (asciiEqualFold(name, "Host")) ++hostFields;
    if (asciiEqualFold(name, "Transfer-Encoding")) {
      ++teFields;
      te = value;
    }
    req.header.add(name, value);
  }
  if (hostFields > 1) return std::unexpected(Refusal{400, "too many Host headers"});
  // Only plain chunked framing is understood; a body in any other coding
  // has no length we could trust.
  if (teFields > 0 && !(teFields == 1 && asciiEqualFold(te, "chunked") && parser.chunked())) {
    return std::unexpected(Refusal{501, "unsupported transfer encoding"});
  }
  req.host = req.header.get("Host");

  // The request target: origin form "/p?q", absolute form
  // "http://host/p?q", "*" (OPTIONS) or an authority (CONNECT).
  std::string_view target = req.target;
  std::string_view rawPath;
  if (target == "*") {
    rawPath = target;
  } else if (!target.empty() && target[0] == '/') {
    rawPath = target;
  } else if (size_t sep = target.find("://"); sep != std::string_view::npos && sep > 0 &&
                                             target.find_first_of("/?") > sep) {
    std::string_view rest = target.substr(sep + 3);
    size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    req.host = std::string(authority);
    rawPath = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  } else if (req.method == "CONNECT" && !target.empty()) {
    req.host = std::string(target);
  } else {
    return std::unexpected(Refusal{400});
  }
  size_t q = rawPath.find('?');
  if (q != std::string_view::npos) {
    req.rawQuery = std::string(rawPath.substr(q + 1));
    rawPath = rawPath.substr(0, q);
  }
  req.rawPath = std::string(rawPath);
  if (req.rawPath.empty() && req.method != "CONNECT") req.rawPath.assign(1, '/');
  auto path = unescapePath(req.rawPath);
  if (!path) return std::unexpected(Refusal{400});
  req.path = std::move(*path);

  // The body.
  if (parser.chunked()) {
    head.framing = Framing::Chunked;
    req.contentLength = -1;
    parser.eager(true);
  } else if (auto cl = parser.content_length()) {
    if (*cl > static_cast<uint64_t>(INT64_MAX)) return std::unexpected(Refusal{400});
    head.framing = Framing::Length;
    head.length = *cl;
    req.contentLength = static_cast<int64_t>(*cl);
  } else {
    req.contentLength = 0;  // no framing: the body is known to be empty
  }
  bool hasBody = head.framing == Framing::Chunked || head.length > 0;
  std::string expect = req.header.get("Expect");
  if (req.header.has("Expect")) {
    if (!asciiEqualFold(expect, "100-continue")) return std::unexpected(Refusal{417});
    head.expectContinue = head.http11 && hasBody;
  }
  head.keepAlive = m.keep_alive();
  return head;
}

RequestParser::BodyStep RequestParser::parseChunked(std::string_view bytes, std::span<char> out) {
  auto& p = impl_->p;
  auto& b = p.get().body();
  b.data = out.data();
  b.size = out.size();
  b.more = true;
  BodyStep step;
  boost::beast::error_code ec;
  try {
    step.used = p.put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
  } catch (const std::exception&) {
    step.written = out.size() - b.size;
    step.outcome = BodyOutcome::TrailerTooLarge;
    return step;
  }
  step.written = out.size() - b.size;
  if (p.is_done()) {
    step.outcome = BodyOutcome::Done;
  } else if (ec == bhttp::error::need_buffer) {
    step.outcome = BodyOutcome::Full;
  } else if (ec == bhttp::error::need_more) {
    step.outcome = BodyOutcome::NeedMore;
  } else if (ec) {
    step.outcome = BodyOutcome::Malformed;
  } else {
    step.outcome = BodyOutcome::Progress;
  }
  return step;
}

}  // namespace lumbra::http
