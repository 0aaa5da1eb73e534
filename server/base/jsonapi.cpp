/*
 * Turns values, failures and refusals into JSON answers on a ResponseWriter, and reads request
 * bodies as JSON. The error paths meet in writeProtocolError: errorJSON, notConfigured and a
 * Refusal without a code pass through guidedError, which fills in defaultErrorGuidance, while
 * protocolError and a Refusal with a code bring their own fields. From there a status of 500 or
 * above may go to logFailedRequest, and the body goes through jsonResponse to jsonTextResponse.
 * That last step sends the status, so a handler answers once and sets its own headers beforehand.
 * Requests share one piece of state here, the log throttle inside logFailedRequest.
 */
#include "server/base/jsonapi.h"

#include "lib/log/log.h"
#include "lib/log/throttle.h"
#include "server/base/helpers.h"

namespace lumbra {

namespace {

// Takes the text by value so that the final newline jsonTextResponse expects can be appended in
// place.
void writeJSONText(http::ResponseWriter& w, int status, std::string text) {
  text += '\n';
  jsonTextResponse(w, status, text);
}

}  // namespace

void jsonTextResponse(http::ResponseWriter& w, int status, std::string_view line) {
  // Headers go in before writeHeader, since HTTP sends them ahead of the body.
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.header().set("Access-Control-Allow-Origin", "*");
  w.writeHeader(status);
  // A client that has gone away is no concern of the writer.
  (void)w.write(line);
}

void jsonResponse(http::ResponseWriter& w, int status, const json::Value& value) {
  writeJSONText(w, status, json::dump(value));
}

void jsonResponse(http::ResponseWriter& w, int status, const json::Ordered& value) {
  writeJSONText(w, status, json::dump(value));
}

void logFailedRequest(http::ResponseWriter& w, std::string_view requestID, int status, std::string_view code,
                      std::string_view message, std::string_view cause) {
  // Made on the first call and kept until the process ends, because counting repeats needs state
  // that outlives one request. C++ runs this initialisation once even when several threads arrive
  // together.
  static log::Throttle lines(log::processLogger());
  const bool gone = w.clientGone();
  // The NUL between parts keeps neighbours from running together: code "AB" with message "C" must
  // not share a key with "A" and "BC". The request ID is left out, as it would give each request a
  // key of its own. The suffix for a departed client starts with a NUL too, so its length is given
  // explicitly; a plain literal would end at that first byte.
  std::string key = std::to_string(status) + '\0' + std::string(code) + '\0' + std::string(message) + '\0' +
                    std::string(cause);
  // A client that went away is a cause of its own, counted apart.
  if (gone) key += std::string_view("\0gone", 5);
  const log::Level level = gone ? log::Level::Info : log::Level::Error;
  const std::string_view what = gone ? "API request ended: the client went away" : "API request failed";
  // Without a cause the field is dropped rather than logged empty.
  if (cause.empty()) {
    lines.note(key, level, what,
               {{"request_id", requestID}, {"status", status}, {"code", code}, {"error", message}}, w.clientName());
  } else {
    lines.note(key, level, what,
               {{"request_id", requestID}, {"status", status}, {"code", code}, {"error", message}, {"cause", cause}},
               w.clientName());
  }
}

namespace {

void writeProtocolError(http::ResponseWriter& w, int status, std::string_view code, std::string_view message,
                        bool retryable, int64_t retryAfterSeconds, std::string_view hint, std::string_view action,
                        const json::Value& extra, bool logFailure, std::string_view cause = {}) {
  // An ID already set on the answer is kept, so that the header, the body and the log line carry
  // the same one; a new one is made just when there is none.
  std::string requestID = w.header().get("X-Request-ID");
  if (requestID.empty()) {
    requestID = newRequestID();
    w.header().set("X-Request-ID", requestID);
  }
  // Must precede jsonResponse, which sends the headers. Zero or a negative interval leaves out
  // both this header and the body's retryAfterSeconds.
  if (retryAfterSeconds > 0) w.header().set("Retry-After", std::to_string(retryAfterSeconds));
  json::Value body = {
      {"success", false},
      {"error", message},
      {"message", message},
      {"code", code},
      {"retryable", retryable},
      {"action", action},
      {"hint", hint},
      {"requestId", requestID},
      {"timestamp", isoNow()},
      {"docs", "/SKILL.md#errors"},
  };
  if (retryAfterSeconds > 0) body["retryAfterSeconds"] = retryAfterSeconds;
  // Merged last, so a member of extra named like a standard field, such as "code", replaces it in
  // the body, while the log line keeps the argument's value. Anything but an object, null
  // included, adds nothing.
  if (extra.is_object()) {
    for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
  }
  // Every 5xx leaves a line, retryable or not: a server error is never
  // told to the client alone.
  if (status >= 500 && logFailure) logFailedRequest(w, requestID, status, code, message, cause);
  jsonResponse(w, status, body);
}

}  // namespace

void protocolError(http::ResponseWriter& w, ClientStatus status, std::string_view code, std::string_view message,
                   bool retryable, int64_t retryAfterSeconds, std::string_view hint, std::string_view action,
                   const json::Value& extra) {
  writeProtocolError(w, status.code(), code, message, retryable, retryAfterSeconds, hint, action, extra, true);
}

// The cause's message travels separately from the body's fields and reaches just the log line.
void protocolError(http::ResponseWriter& w, ServerStatus status, std::string_view code, std::string_view message,
                   bool retryable, int64_t retryAfterSeconds, std::string_view hint, std::string_view action,
                   const Error& cause, const json::Value& extra) {
  writeProtocolError(w, status.code(), code, message, retryable, retryAfterSeconds, hint, action, extra, true,
                     cause.message());
}

ErrorGuidance defaultErrorGuidance(int status) {
  static const char* kRetryHint =
      "The server encountered a temporary failure. Retry later and provide requestId to the administrator if it "
      "persists.";
  switch (status) {
    case 400:
      return {"INVALID_REQUEST", false, 0, "fix_request",
              "Check the request fields and server capability response before trying again."};
    case 401:
      return {"UNAUTHORIZED", false, 0, "reauthenticate",
              "Check the API key or administrator token and retry with valid credentials."};
    case 403:
      return {"FORBIDDEN", false, 0, "contact_admin", "The credential is valid but cannot perform this operation."};
    case 404:
      return {"NOT_FOUND", false, 0, "check_resource", "Check the resource ID and endpoint path."};
    case 409:
      return {"CONFLICT", false, 0, "inspect_state", "Inspect the current upload or site state before retrying."};
    case 413:
      return {"PAYLOAD_TOO_LARGE", false, 0, "reduce_payload",
              "Reduce the payload size or use a server with a larger upload limit."};
    case 429:
      return {"RATE_LIMITED", true, 5, "retry", "Wait for the retry interval before sending the request again."};
    case 503:
      return {"UNAVAILABLE", true, 5, "retry", kRetryHint};
    case 507:
      return {"INSUFFICIENT_STORAGE", true, 60, "retry",
              "The server is short of disk space. Retry later; if it persists, ask the administrator to free space."};
    default:
      // Catches the server errors without a case above: 502 gives INTERNAL_ERROR with a retry
      // after 5 seconds, while 418 falls through to REQUEST_FAILED with no retry.
      if (status >= 500) return {"INTERNAL_ERROR", true, 5, "retry", kRetryHint};
      return {"REQUEST_FAILED", false, 0, "inspect_response", "Review the request and response before trying again."};
  }
}

namespace {

// The errorJSON form: the status's default guidance.
void guidedError(http::ResponseWriter& w, int status, std::string_view message, bool logFailure,
                 std::string_view cause) {
  ErrorGuidance g = defaultErrorGuidance(status);
  writeProtocolError(w, status, g.code, message, g.retryable, g.retryAfter, g.hint, g.action, json::Value::object(),
                     logFailure, cause);
}

}  // namespace

void errorJSON(http::ResponseWriter& w, ClientStatus status, std::string_view message) {
  guidedError(w, status.code(), message, true, {});
}

void errorJSON(http::ResponseWriter& w, ServerStatus status, std::string_view message, const Error& cause) {
  guidedError(w, status.code(), message, true, cause.message());
}

void notConfigured(http::ResponseWriter& w, std::string_view message) {
  // The fixed cause stands in for an Error, so the log line still has a cause field.
  guidedError(w, 503, message, true, "not configured");
}

namespace {

// What a refusal's log line names: the failure, else the policy that
// refused; a 5xx with neither says so rather than leave the line bare.
std::string refusalCause(const Refusal& r) {
  // A failure outranks a policy when both are set. A 4xx with neither gets an empty cause, which
  // goes unseen because writeProtocolError logs from 500 up.
  if (!r.cause.empty()) return r.cause;
  if (!r.policy.empty()) return "refused by policy: " + r.policy;
  return r.status.code() >= 500 ? "no cause named" : "";
}

}  // namespace

void writeRefusal(http::ResponseWriter& w, const Refusal& r) {
  const std::string cause = refusalCause(r);
  // An empty code selects the defaults of the status, and the refusal's own retryable, retryAfter,
  // hint, action and extra are then ignored. To have those sent, set a code.
  if (r.code.empty()) {
    guidedError(w, r.status.code(), r.message, !r.loggedElsewhere, cause);
    return;
  }
  writeProtocolError(w, r.status.code(), r.code, r.message, r.retryable, r.retryAfter, r.hint, r.action, r.extra,
                     !r.loggedElsewhere, cause);
}

// Copies the 429 defaults into the refusal, code included, so that writeRefusal takes the explicit
// path and honours wait. A wait of 30 sends Retry-After: 30 instead of the default 5; a wait of 0
// sends no interval, though retryable stays true.
Refusal tooOftenRefusal(std::string message, int64_t wait) {
  ErrorGuidance g = defaultErrorGuidance(429);
  return Refusal{.status = 429,
                 .message = std::move(message),
                 .code = std::move(g.code),
                 .retryable = g.retryable,
                 .hint = std::move(g.hint),
                 .action = std::move(g.action),
                 .retryAfter = wait};
}

// The code is set for the same reason as in tooOftenRefusal: without it the hint here would give
// way to the default one.
Refusal bodyWaitRefusal() {
  ErrorGuidance g = defaultErrorGuidance(503);
  return Refusal{.status = 503,
                 .message = "The server is busy receiving other request bodies",
                 .code = std::move(g.code),
                 .retryable = true,
                 .hint = "Send the request again after the retry interval.",
                 .action = std::move(g.action),
                 .retryAfter = g.retryAfter,
                 .loggedElsewhere = true,
                 .policy = "the places of the body waits"};
}

bool bodyWaitRefused(const Error& err) { return is(err, http::errBodyWaitsFull); }

json::Value errorProtocolInfo() {
  // The field names repeat by hand the keys that writeProtocolError puts in the body, so a change
  // there needs one here.
  return {
      {"version", "1"},
      {"requestIdHeader", "X-Request-ID"},
      {"retryAfterHeader", "Retry-After"},
      {"fields",
       {"success", "error", "message", "code", "retryable", "action", "hint", "requestId", "timestamp", "docs",
        "retryAfterSeconds"}},
      {"rules",
       {{"retryWhen", {"retryable=true", "network failure", "HTTP 429/502/503/504/507"}},
        {"doNotRetryWhen", {"retryable=false", "HTTP 400/401/403/404/413"}},
        {"multipartRecovery", "Upload missingParts only, then retry complete with all part ETags"}}},
  };
}

bool readJSONBody(http::ResponseWriter& w, http::Request& r, json::Ordered& out) {
  http::Body& body = r.body();
  body.limit(maxJSONBody);
  std::string text;
  bool tooLarge = false;
  std::string readError;
  char buf[64 * 1024];
  // Reads of up to 64 KiB are gathered until the body ends, a read fails or the cap is reached.
  // Full reads reach 2 MiB after 32 rounds, and the loop then stops without having seen the end of
  // the body.
  while (text.size() < maxJSONBody) {
    auto n = body.read(std::span<char>(buf, sizeof buf));
    if (!n) {
      // Answered at once as a 503, without parsing what has arrived. Other read errors are kept
      // for later, since the text so far may already hold a complete value.
      if (bodyWaitRefused(n.error())) {
        writeRefusal(w, bodyWaitRefusal());
        return false;
      }
      if (is(n.error(), http::errBodyTooLarge)) {
        tooLarge = true;
      } else {
        readError = n.error().message();
      }
      break;
    }
    if (*n == 0) break;
    text.append(buf, *n);
  }
  if (text.size() >= maxJSONBody && !tooLarge) {
    // Exactly at the cap: one more read tells whether the body goes on.
    char probe[1];
    // A body of exactly 2 MiB gives 0 bytes here and is not marked too large; a further byte or a
    // failed read marks it.
    auto n = body.read(std::span<char>(probe, 1));
    if (!n || *n > 0) tooLarge = true;
  }
  // Comes before the parse, so it applies whether the answer turns out to be a success or the 400.
  if (tooLarge) w.closeAfter();
  json::ParseOutcome p = json::parseFirst(text);
  if (p.ok) {
    out = std::move(p.value);
    return true;
  }
  // The read's trouble replaces the parser's message just when the parser ran out of input, as the
  // cut then explains the failure. A syntax error in the middle of the text keeps its own message,
  // even in a body that was too large.
  std::string why = p.error;
  if (p.endOfInput && tooLarge) {
    why = http::errBodyTooLarge.message();
  } else if (p.endOfInput && !readError.empty()) {
    why = readError;
  }
  errorJSON(w, 400, "Request body must be valid JSON: " + why);
  return false;
}

}  // namespace lumbra
