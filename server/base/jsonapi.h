// The JSON answer writer, the error protocol and the JSON body reader that
// every API handler uses.
//
// Every API error has one body shape: success=false, error/message, a
// stable code, retryable, action, hint, requestId, timestamp, docs and,
// when a retry interval is set, retryAfterSeconds (plus a Retry-After
// header). errorJSON fills code, action, hint and retry from the status;
// protocolError takes them explicitly. decodeJSON reads at most 2 MiB.
//
// A 4xx is written with its message alone; a 5xx only with the Error that
// caused it, which its log line names and the client never sees (the
// status types of base/error_status.h make any other call fail to
// compile). The one 5xx without a failure behind it is notConfigured.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "lib/core/result.h"
#include "lib/http/http.h"
#include "lib/json/json.h"
#include "server/base/error_status.h"

namespace lumbra {

inline constexpr uint64_t maxJSONBody = 2 * 1024 * 1024;

// The one log line of a failed request, JSON or plain: it goes through a
// throttle, one per cause (status, code, message and what failed), so that a
// client repeating a failing request cannot flood the log: the lines carry
// the count and the busiest addresses. A client that went away (hung up
// mid-body, reset) caused the failure itself: its line is INFO.
void logFailedRequest(http::ResponseWriter& w, std::string_view requestID, int status, std::string_view code,
                      std::string_view message, std::string_view cause);

void jsonResponse(http::ResponseWriter& w, int status, const json::Value& value);
void jsonResponse(http::ResponseWriter& w, int status, const json::Ordered& value);
// The same answer for a body already in its JSON text with the final
// newline (an answer that never changes, made once).
void jsonTextResponse(http::ResponseWriter& w, int status, std::string_view line);

void protocolError(http::ResponseWriter& w, ClientStatus status, std::string_view code, std::string_view message,
                   bool retryable, int64_t retryAfterSeconds, std::string_view hint, std::string_view action,
                   const json::Value& extra = json::Value::object());
// The same answer to a failure: its log line names the cause.
void protocolError(http::ResponseWriter& w, ServerStatus status, std::string_view code, std::string_view message,
                   bool retryable, int64_t retryAfterSeconds, std::string_view hint, std::string_view action,
                   const Error& cause, const json::Value& extra = json::Value::object());

void errorJSON(http::ResponseWriter& w, ClientStatus status, std::string_view message);
// The answer to a failure: the 5xx's log line names its cause.
void errorJSON(http::ResponseWriter& w, ServerStatus status, std::string_view message, const Error& cause);
// The 503 of a service this server is not set up for (no mailer, no
// model, no centre): nothing failed, so there is no cause to name; the
// log line says it is not configured.
void notConfigured(http::ResponseWriter& w, std::string_view message);

struct ErrorGuidance {
  std::string code;
  bool retryable = false;
  int64_t retryAfter = 0;
  std::string action;
  std::string hint;
};
// The per-status defaults of errorJSON.
ErrorGuidance defaultErrorGuidance(int status);

json::Value errorProtocolInfo();

// An error answer not written yet. Without a code it is the errorJSON
// answer of status and message (code, retry, action and hint by status);
// with a code it is the protocolError answer of exactly these fields, with
// the retry interval retryAfter (none when 0), and the members of extra
// (an object, or null for none) added to the body.
struct Refusal {
  RefusalStatus status = 400;
  std::string message;
  std::string code;
  bool retryable = false;
  std::string hint;
  std::string action;
  json::Value extra;
  int64_t retryAfter = 0;
  // A 5xx is logged as a failed request (retryable or not), unless its
  // cause is logged already by what refused it, in lines that gather many
  // (the HTTP server's warnings of its caps): a flood of such refusals
  // then writes no line for each.
  bool loggedElsewhere = false;
  // What failed, when the refusal answers a failure (a statement, a file,
  // a store): named in the log line of a 5xx, never sent to the client.
  std::string cause;
  // The policy that refused, for a 5xx that nothing failed to cause (the
  // room above the free-space reserve, an anonymous budget, the places
  // of the body waits): its log line names it in place of a cause. A 5xx
  // with neither is logged as one whose cause went unnamed.
  std::string policy;

  bool operator==(const Refusal&) const = default;
};

// The 429 of errorJSON with its own retry interval in place of the
// default one.
Refusal tooOftenRefusal(std::string message, int64_t wait);

// The answer to a request body that found no place among the server's
// waits for body bytes (http::errBodyWaitsFull): the server is busy with
// other clients' bodies, so a retryable 503 with Retry-After, never a
// client error.
Refusal bodyWaitRefusal();
// Whether a body read failed that way.
bool bodyWaitRefused(const Error& err);

// A checked value, or the refusal that answers the request instead; one
// that is dropped unlooked-at is a compiler warning, as a Result is.
template <class T>
class [[nodiscard]] Checked : public std::expected<T, Refusal> {
 public:
  using std::expected<T, Refusal>::expected;
};

// The API key a request uses: (its id, whether it may be used), ("", true)
// without a key and ("", false) for one that is unknown or not active; a
// key that could not be read is the refusal instead (a retryable 503 that
// names the failure), never "not active".
using KeyUse = Checked<std::pair<std::string, bool>>;

// Shorthands for returning refusals, as fail() is for errors: the errorJSON
// form of a status and message, or a refusal made in full. A refusal that
// answers a failure names it (the cause), so that its log line says what
// failed: every 5xx decided because something failed is spelled so.
inline std::unexpected<Refusal> refuse(ClientStatus status, std::string message) {
  return std::unexpected<Refusal>(Refusal{.status = status, .message = std::move(message)});
}
inline std::unexpected<Refusal> refuse(Refusal r) { return std::unexpected<Refusal>(std::move(r)); }
inline std::unexpected<Refusal> refuse(ServerStatus status, std::string message, const Error& cause) {
  return std::unexpected<Refusal>(
      Refusal{.status = status, .message = std::move(message), .cause = cause.message()});
}
inline std::unexpected<Refusal> refuse(Refusal r, const Error& cause) {
  r.cause = cause.message();
  return std::unexpected<Refusal>(std::move(r));
}

void writeRefusal(http::ResponseWriter& w, const Refusal& r);

// Reads the request body (at most 2 MiB) as one JSON value. On failure the
// 400 answer has been written and the parsed value is not to be used.
[[nodiscard]] bool readJSONBody(http::ResponseWriter& w, http::Request& r, json::Ordered& out);

// Decodes a body read by readJSONBody into a record declared with
// describe(Fields&, T&); on failure the 400 answer has been written.
template <class T>
[[nodiscard]] bool decodeJSONValue(http::ResponseWriter& w, const json::Ordered& body, T& dst) {
  auto res = json::decode(body, dst);
  if (!res) {
    errorJSON(w, 400, "Request body must be valid JSON: " + res.error().message());
    return false;
  }
  return true;
}

// Reads the body into a record declared with describe(Fields&, T&).
template <class T>
[[nodiscard]] bool decodeJSON(http::ResponseWriter& w, http::Request& r, T& dst) {
  json::Ordered v;
  return readJSONBody(w, r, v) && decodeJSONValue(w, v, dst);
}

}  // namespace lumbra
