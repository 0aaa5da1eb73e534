/*
 * Checks how the server writes JSON errors, logs them and reads JSON request bodies. Many tests
 * call the helpers with a ResponseRecorder in place of a connection, then compare the status,
 * headers and body it recorded; request bodies come from a StringBody. LogCapture takes over the
 * sink of the process logger, which is shared state, so its lifetime decides which lines a test
 * sees. Two tests go over real HTTP: one runs a small server to count throttled log lines, the
 * other sends costly bodies to a whole TestApp.
 */
#include "server/base/jsonapi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/http/server.h"
#include "lib/log/log.h"
#include "lib/log/throttle.h"
#include "tests/support/app_fixture.h"
#include "tests/support/recorder.h"
#include "tests/support/support.h"

namespace lumbra {
namespace {

using test::ResponseRecorder;
using test::StringBody;

// Collects the lines of the process logger while the object lives. The logger has one sink, so a
// second capture takes it from the first, and the destructor of either leaves it null. Lines may
// arrive from server threads, so mu must be held to read them while such threads can still log.
class LogCapture {
 public:
  LogCapture() {
    log::processLogger().setSink([this](const std::string& line) {
      std::lock_guard l(mu);
      lines.push_back(line);
    });
  }
  ~LogCapture() { log::processLogger().setSink(nullptr); }
  std::vector<std::string> lines;
  std::mutex mu;
};

// Checks that the body ends in a newline, which JSON parsing passes over as white space, and
// returns the parsed value for lookups by member.
json::Value bodyOf(const ResponseRecorder& w) {
  EXPECT_FALSE(w.body.empty());
  EXPECT_EQ(w.body.back(), '\n');
  return json::Value::parse(w.body);
}

TEST(ErrorJSON, DefaultsPerStatus) {
  // An empty retryAfter stands for an answer with neither the Retry-After header nor the
  // retryAfterSeconds member. 410 gets the general code REQUEST_FAILED, and 502 shares its row of
  // values with 500.
  struct Case {
    RefusalStatus status;
    std::string code, action;
    bool retryable;
    std::string retryAfter;
    bool logged;
  } cases[] = {
      {400, "INVALID_REQUEST", "fix_request", false, "", false},
      {401, "UNAUTHORIZED", "reauthenticate", false, "", false},
      {403, "FORBIDDEN", "contact_admin", false, "", false},
      {404, "NOT_FOUND", "check_resource", false, "", false},
      {409, "CONFLICT", "inspect_state", false, "", false},
      {410, "REQUEST_FAILED", "inspect_response", false, "", false},
      {413, "PAYLOAD_TOO_LARGE", "reduce_payload", false, "", false},
      {429, "RATE_LIMITED", "retry", true, "5", false},
      {500, "INTERNAL_ERROR", "retry", true, "5", true},
      {502, "INTERNAL_ERROR", "retry", true, "5", true},
      {503, "UNAVAILABLE", "retry", true, "5", true},
      {507, "INSUFFICIENT_STORAGE", "retry", true, "60", true},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the count of lines below to the one refusal.
    LogCapture logs;
    ResponseRecorder w;
    // The form errorJSON writes, by the status of the case.
    writeRefusal(w, Refusal{.status = c.status, .message = "boom"});
    SCOPED_TRACE(c.status);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.sentHeader().get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(w.sentHeader().get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(w.sentHeader().get("Retry-After"), c.retryAfter);
    auto b = bodyOf(w);
    EXPECT_EQ(b["success"], false);
    EXPECT_EQ(b["error"], "boom");
    EXPECT_EQ(b["message"], "boom");
    EXPECT_EQ(b["code"], c.code);
    EXPECT_EQ(b["action"], c.action);
    EXPECT_EQ(b["retryable"], c.retryable);
    EXPECT_EQ(b["docs"], "/SKILL.md#errors");
    EXPECT_EQ(b["hint"], defaultErrorGuidance(c.status).hint);
    // The header and the member must agree: 507 sends "60" in the one and the number 60 in the
    // other, and 404 has neither.
    EXPECT_EQ(b.contains("retryAfterSeconds"), !c.retryAfter.empty());
    if (!c.retryAfter.empty()) {
      EXPECT_EQ(b["retryAfterSeconds"], std::stoll(c.retryAfter));
    }
    // Statuses from 500 up write one line, the 4xx ones none.
    ASSERT_EQ(logs.lines.size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_NE(logs.lines[0].find("ERROR API request failed request_id="), std::string::npos) << logs.lines[0];
      EXPECT_NE(logs.lines[0].find(" status=" + std::to_string(c.status.code()) + " code=" + c.code + " error=boom"),
                std::string::npos)
          << logs.lines[0];
    }
  }
}

TEST(ErrorJSON, RequestIdMatchesHeaderAndIsKeptWhenSet) {
  ResponseRecorder fresh;
  errorJSON(fresh, 400, "x");
  std::string id = fresh.sentHeader().get("X-Request-ID");
  // "req_" and 16 more characters make 20. The same id goes into the header and the body, so a
  // client can quote either one.
  ASSERT_EQ(id.size(), 20u);
  EXPECT_EQ(id.substr(0, 4), "req_");
  EXPECT_EQ(bodyOf(fresh)["requestId"], id);

  ResponseRecorder given;
  // An id already set on the response header is taken over instead of a new one.
  given.header().set("X-Request-ID", "client-id.1");
  errorJSON(given, 404, "x");
  EXPECT_EQ(bodyOf(given)["requestId"], "client-id.1");
}

TEST(ProtocolError, ExtraMembersReplaceStandardOnes) {
  ResponseRecorder w;
  // The extra members are laid over the standard ones: code ends as "REPLACED" although
  // "UPLOAD_BUSY" was passed, while action, which the extras do not name, stays "wait".
  protocolError(w, 409, "UPLOAD_BUSY", "busy", false, 0, "h", "wait",
                json::Value{{"docs", "/other"}, {"code", "REPLACED"}, {"fileId", "abc"}});
  auto b = bodyOf(w);
  EXPECT_EQ(b["docs"], "/other");
  EXPECT_EQ(b["code"], "REPLACED");
  EXPECT_EQ(b["fileId"], "abc");
  EXPECT_EQ(b["action"], "wait");
}

// A server error is logged with its cause whether the client may retry it
// or not.
TEST(ProtocolError, NonRetryableServerErrorIsLoggedAndHasNoRetryAfter) {
  LogCapture logs;
  ResponseRecorder w;
  // The last argument here is an Error and becomes the cause in the log; in the test above that
  // place holds extra members for the body.
  protocolError(w, 503, "X", "m", false, 0, "h", "a", Error("disk I/O error"));
  EXPECT_EQ(w.sentHeader().get("Retry-After"), "");
  EXPECT_FALSE(bodyOf(w).contains("retryAfterSeconds"));
  ASSERT_EQ(logs.lines.size(), 1u);
  EXPECT_NE(logs.lines[0].find(" cause=\"disk I/O error\""), std::string::npos) << logs.lines[0];
}

// A refusal that answers a failure names its cause in the log line of a
// 5xx, and never in what the client is sent.
TEST(WriteRefusal, TheCauseOfAServerErrorIsLoggedNotSent) {
  struct Case {
    const char* name;
    Refusal refusal;
    bool logged;
  } const cases[] = {
      {"errorJSON form", Refusal{.status = 503, .message = "Cannot save", .cause = "disk I/O error"}, true},
      {"full form", Refusal{.status = 500, .message = "Cannot save", .code = "X", .retryable = true,
                            .cause = "disk I/O error"}, true},
      {"not retryable", Refusal{.status = 500, .message = "Cannot save", .code = "X", .retryable = false,
                                .cause = "disk I/O error"}, true},
      {"a client error", Refusal{.status = 409, .message = "Taken", .cause = "disk I/O error"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    ResponseRecorder w;
    writeRefusal(w, c.refusal);
    EXPECT_EQ(w.status(), c.refusal.status);
    // The whole body is searched, so the cause may not turn up under any member. This holds for
    // the 409 as well, whose cause is not logged either.
    EXPECT_EQ(w.body.find("disk I/O error"), std::string::npos) << w.body;
    ASSERT_EQ(logs.lines.size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_NE(logs.lines[0].find(" error=\"Cannot save\" cause=\"disk I/O error\""), std::string::npos)
          << logs.lines[0];
    }
  }
  LogCapture logs;
  ResponseRecorder w;
  errorJSON(w, 503, "Cannot read", Error("locked"));
  ASSERT_EQ(logs.lines.size(), 1u);
  // A value without a space is logged bare, as cause=locked, while "disk I/O error" above is put
  // in quotes.
  EXPECT_NE(logs.lines[0].find(" cause=locked"), std::string::npos) << logs.lines[0];

  // A 5xx that nothing failed to cause names the policy that refused; one
  // with neither says so.
  struct Bare {
    Refusal refusal;
    const char* logged;
  } const bare[] = {
      {Refusal{.status = 507, .message = "Full", .policy = "the reserve"}, "cause=\"refused by policy: the reserve\""},
      {Refusal{.status = 500, .message = "Odd"}, "cause=\"no cause named\""},
  };
  for (const Bare& b : bare) {
    // This capture takes the sink from logs, which is not read again after this point.
    LogCapture named;
    ResponseRecorder out;
    writeRefusal(out, b.refusal);
    ASSERT_EQ(named.lines.size(), 1u);
    EXPECT_NE(named.lines[0].find(b.logged), std::string::npos) << named.lines[0];
  }
}

// The count= values of the lines that name text, summed.
uint64_t countedIn(LogCapture& logs, std::string_view text, size_t* lines = nullptr, bool* anyError = nullptr) {
  std::lock_guard l(logs.mu);
  uint64_t sum = 0;
  size_t n = 0;
  for (const std::string& line : logs.lines) {
    if (line.find(text) == std::string::npos) continue;
    ++n;
    // The flag is only ever raised, so the caller has to start it at false.
    if (anyError && line.find(" ERROR ") != std::string::npos) *anyError = true;
    const size_t at = line.find(" count=");
    // " count=" is 7 characters long, so at + 7 is the first digit, and stoull stops at the first
    // character that is not one. A line without a count adds to the number of lines but not to the
    // sum.
    if (at != std::string::npos) sum += std::stoull(line.substr(at + 7));
  }
  if (lines) *lines = n;
  return sum;
}

// A client that repeats a failing request, or hangs up mid-body again and
// again, over real HTTP: its 5xx answers write a bounded number of lines,
// which carry the count and the busiest address; the failure of a client
// that went away is written below ERROR.
TEST(FailedRequestLog, AFloodWritesFewLinesWithTheCountAndAClientThatLeftIsNoError) {
  LogCapture logs;
  std::atomic<int> cut{0};
  http::Server srv([&](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/fail") {
      errorJSON(w, 503, "Cannot prepare (flood)", Error("database is locked"));
      return;
    }
    // Any other path reads the body to its end. A failed read means that the client left early; a
    // read of 0 bytes means that the body was complete, which this test does not expect, and it
    // gets a text of its own.
    char buf[4096];
    for (;;) {
      auto n = r.body().read(buf);
      if (!n) {
        // The error of the read itself is passed as the cause; the line this yields must be INFO,
        // though the status is 503.
        errorJSON(w, 503, "Cannot receive the body (flood)", n.error());
        // Counted after errorJSON has returned, so once the test sees kCut, the failures have been
        // reported too.
        cut++;
        return;
      }
      if (*n == 0) break;
    }
    errorJSON(w, 500, "Read the whole body (flood)", Error("the body was not cut"));
  });
  // Port 0 lets the system choose a free port, which srv.port() then gives. Listening before the
  // thread starts means that the first request already finds an open port.
  ASSERT_TRUE(srv.listen("127.0.0.1:0"));
  std::thread serving([&] { (void)srv.serve(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(srv.port());

  constexpr int kFailures = 300, kCut = 40;
  for (int i = 0; i < kFailures; i++) ASSERT_EQ(test::httpGet(base + "/fail").status, 503);
  // The header promises 100000 bytes and only 1000 follow, so the handler is still reading when
  // the connection is aborted.
  const std::string cutShort = "PUT /body HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x');
  for (int i = 0; i < kCut; i++) (void)test::rawExchange(srv.port(), cutShort, 5000, test::RawEnd::Abort);
  // The server notices an abort in its own time, so this waits for up to 3000 * 10 ms, or 30
  // seconds, and goes on as soon as the count is reached.
  for (int i = 0; i < 3000 && cut.load() < kCut; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(cut.load(), kCut);
  srv.stop();
  serving.join();
  // The throttle may still hold repeats that it has counted but not written. Flushing writes them,
  // so the sums below can reach 300 and 40; it comes after the join so that no request adds more.
  log::Throttle::flushAll(true);

  size_t lines = 0;
  bool anyError = false;
  EXPECT_EQ(countedIn(logs, "Cannot prepare (flood)", &lines), static_cast<uint64_t>(kFailures));
  EXPECT_LE(lines, log::Throttle::kBurst + 2) << "one line each";
  {
    // The lock ends with this block, because countedIn takes the same mutex again below and a
    // std::mutex cannot be locked twice by one thread.
    std::lock_guard l(logs.mu);
    bool named = false;
    for (const std::string& line : logs.lines) {
      // One line gathers 290 of the 300 failures; the other 10 must be counted on other lines for
      // the sum above to come out. The busiest address has the same 290, since every request came
      // from 127.0.0.1.
      if (line.find("Cannot prepare (flood)") != std::string::npos && line.find("count=290") != std::string::npos) {
        EXPECT_NE(line.find("ERROR API request failed"), std::string::npos) << line;
        EXPECT_NE(line.find("cause=\"database is locked\""), std::string::npos) << line;
        EXPECT_NE(line.find("busiest=\"127.0.0.1=290\""), std::string::npos) << line;
        named = true;
      }
    }
    EXPECT_TRUE(named) << "no line gathers the flood";
  }
  EXPECT_EQ(countedIn(logs, "Cannot receive the body (flood)", &lines, &anyError), static_cast<uint64_t>(kCut));
  EXPECT_LE(lines, log::Throttle::kBurst + 2);
  EXPECT_FALSE(anyError) << "a client that hung up is no server error";
  std::lock_guard l(logs.mu);
  bool info = false;
  for (const std::string& line : logs.lines) {
    if (line.find("INFO API request ended: the client went away") != std::string::npos) info = true;
  }
  EXPECT_TRUE(info);
}

TEST(ProtocolError, BodyIsHtmlSafeAndSorted) {
  ResponseRecorder w;
  errorJSON(w, 400, "<script>&");
  EXPECT_NE(w.body.find(R"("error":"\u003cscript\u003e\u0026")"), std::string::npos) << w.body;
  EXPECT_EQ(w.body.find('<'), std::string::npos);
  // Members sorted by name: action comes first, timestamp last.
  EXPECT_EQ(w.body.rfind("{\"action\":", 0), 0u) << w.body;
  EXPECT_LT(w.body.find("\"retryable\""), w.body.find("\"timestamp\""));
}

struct Target {
  std::string Name;
  int64_t Size = 0;
};
// Gives the JSON names of the members. They are matched without regard to case, so "NaMe" in a
// body fills Name.
void describe(json::Fields& f, Target& t) {
  f("name", t.Name);
  f("size", t.Size);
}

// On success decodeJSON writes nothing and leaves the answer to its caller; on failure it has
// already sent the 400, so a caller only has to return. Decoding ends with the first value, which
// is why a second object after it does no harm.
TEST(DecodeJSON, Cases) {
  struct Case {
    std::string name;
    std::string body;
    bool ok;
    std::string message;  // expected error message when !ok ("" = only the prefix checked)
    std::string wantName;
  } cases[] = {
      {"empty body", "", false, "Request body must be valid JSON: EOF", ""},
      {"case-insensitive member", R"({"NaMe":"a"})", true, "", "a"},
      {"two objects read the first", R"({"name":"first"}{"name":"second"})", true, "", "first"},
      {"malformed", R"({"name":)", false, "", ""},
      {"wrong type", R"({"size":"12"})", false, "", ""},
      {"not an object", R"([1,2])", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseRecorder w;
    http::Request r;
    // The request is given the address of the body, so the body must live until decodeJSON has
    // returned.
    StringBody body(c.body);
    r.setBody(&body);
    Target t;
    bool got = decodeJSON(w, r, t);
    EXPECT_EQ(got, c.ok);
    if (c.ok) {
      EXPECT_FALSE(w.wroteHeader());
      EXPECT_EQ(t.Name, c.wantName);
    } else {
      EXPECT_EQ(w.status(), 400);
      auto b = bodyOf(w);
      std::string msg = b["message"];
      if (!c.message.empty()) {
        EXPECT_EQ(msg, c.message);
      } else {
        EXPECT_EQ(msg.rfind("Request body must be valid JSON: ", 0), 0u) << msg;
      }
    }
  }
}

TEST(DecodeJSON, OverTwoMiBIsTooLargeAndClosesConnection) {
  // The quotes, braces and member name add 11 bytes to maxJSONBody letters, so the string is still
  // open when the limit is reached.
  std::string big = R"({"name":")" + std::string(maxJSONBody, 'a') + R"("})";
  ResponseRecorder w;
  http::Request r;
  StringBody body(big);
  r.setBody(&body);
  Target t;
  EXPECT_FALSE(decodeJSON(w, r, t));
  EXPECT_EQ(bodyOf(w)["message"], "Request body must be valid JSON: http: request body too large");
  // Bytes left unread on a connection that stays open would be taken for the start of the next
  // request.
  EXPECT_TRUE(w.closed);
}

TEST(DecodeJSON, ValueEndingWithinLimitIgnoresTrailingBytes) {
  // The object is 13 bytes long and the blanks alone fill the limit, so "junk" lies beyond it. The
  // body as a whole is too large, yet it is accepted, because the value ends long before the
  // limit.
  std::string body = R"({"name":"ok"})" + std::string(maxJSONBody, ' ') + "junk";
  ResponseRecorder w;
  http::Request r;
  StringBody b(body);
  r.setBody(&b);
  Target t;
  EXPECT_TRUE(decodeJSON(w, r, t));
  EXPECT_EQ(t.Name, "ok");
}

// Bodies whose shape, not size, made decoding costly, sent by a client
// without any credential: each is refused in the error form.
TEST(DecodeJSON, CostlyShapesFromAnUnsignedClientAreRefused) {
  test::TestApp t;
  std::string wide = "{";
  for (int i = 0; i < 185000; i++) wide += (i ? ",\"" : "\"") + std::to_string(i) + "\":1";
  wide += "}";
  // The body comes to about 1.92 million bytes. It has to stay below the limit, or the refusal
  // would be for its size and not for its number of members; the nested body, at 2,000,000 bytes,
  // is built to the same end.
  ASSERT_LT(wide.size(), maxJSONBody);
  const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
  struct Case {
    std::string name, body, message;
  } cases[] = {
      {"185,000 distinct keys", wide,
       "Request body must be valid JSON: json: object of 185000 members is more than the 1000 this request takes"},
      {"nested a million deep", deep, "Request body must be valid JSON: exceeded max depth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::HttpRequest req;
    req.method = "POST";
    // The request goes through the routes of the running app and carries no credential, so the
    // refusal comes from decoding, before any sign-in.
    req.url = t.url("/api/auth/verify-code");
    req.headers = {{"Content-Type", "application/json"}};
    req.body = c.body;
    auto resp = test::http(req);
    ASSERT_EQ(resp.error, "");
    EXPECT_EQ(resp.status, 400);
    auto b = json::Value::parse(resp.body, nullptr, false);
    EXPECT_EQ(b.value("message", ""), c.message);
    EXPECT_EQ(b.value("success", true), false);
  }
}

TEST(ErrorProtocolInfo, Members) {
  auto info = errorProtocolInfo();
  EXPECT_EQ(info["version"], "1");
  EXPECT_EQ(info["fields"].size(), 11u);
  // The last of the eleven fields is the one that an error body has only when there is a wait to
  // state.
  EXPECT_EQ(info["fields"][10], "retryAfterSeconds");
  EXPECT_EQ(info["rules"]["multipartRecovery"], "Upload missingParts only, then retry complete with all part ETags");
}

}  // namespace
}  // namespace lumbra
