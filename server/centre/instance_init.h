// The instance's side of the centre protocol: centralCall, the one way an
// instance talks to a centre's JSON routes, and the console dialogue that
// joins a new instance to a centre at start (the operator types the
// administrator's address and the code the centre mails; the instance
// signs in there, registers, signs out and saves the instance key as its
// mail relay key).
//
// The dialogue runs once, on the start-up thread, before the database is
// opened; centralCall may be called from any thread. Console texts and the
// failure texts of centralCall are Chinese.
#pragma once

#include <chrono>
#include <istream>
#include <optional>
#include <ostream>
#include <string>

#include "lib/core/result.h"
#include "lib/json/json.h"
#include "server/base/config.h"

namespace lumbra {

// The centre new instances register with when LUMBRA_REGISTRATION_CENTER is
// not set.
inline constexpr const char* defaultRegistrationCenter = "https://center.lumbra.dev";

// The outgoing client of calls to a centre: one overall time-out, never a
// redirect followed, at most 64 KiB of an answer read.
struct CentralClient {
  std::chrono::milliseconds timeout{20'000};
};
inline constexpr size_t centralMaxAnswer = 65536;

// The identity of the failures of centralCall: their text is written for
// the person at the console (it names no address and no system error), so
// an answer may show it.
inline const Error errCentralCall = Error::sentinel("中心服务请求失败");
// The text an answer shows for a failed central call: the call's own text,
// and for any other error the fixed text of errCentralCall.
std::string centralFailureText(const Error& err);

// Posts request as JSON to origin + path ("Authorization: Bearer " + bearer
// when bearer is not empty). With want set, a 200 answer's first JSON value
// is returned; every other status, and any failure, is the Chinese failure
// text of the call (errCentralCall).
Result<std::optional<json::Ordered>> centralCallValue(const CentralClient& client, const std::string& origin,
                                                      const std::string& path, const std::string& bearer,
                                                      const json::Ordered& request, bool want);

// The same, decoding the 200 answer into a record declared with
// describe(Fields&, T&); a nullptr answer discards the body.
template <class T>
Result<void> centralCall(const CentralClient& client, const std::string& origin, const std::string& path,
                         const std::string& bearer, const json::Ordered& request, T* answer) {
  auto v = centralCallValue(client, origin, path, bearer, request, answer != nullptr);
  if (!v) return fail(v.error());
  if (answer != nullptr && (!*v || !json::decode(**v, *answer))) return fail(errCentralCall.withMessage("中心服务响应无效"));
  return ok();
}
inline Result<void> centralCall(const CentralClient& client, const std::string& origin, const std::string& path,
                                const std::string& bearer, const json::Ordered& request) {
  auto v = centralCallValue(client, origin, path, bearer, request, false);
  if (!v) return fail(v.error());
  return ok();
}

// The text that centralCall fails with when the centre refuses a code
// (401); the dialogue asks again on it.
inline constexpr const char* centralCodeRefusedMark = "验证码错误";

// The registration answer an instance accepts.
struct centralRegistration {
  std::string APIKey;
  std::string BaseURL;
  std::string InstanceID;
  std::string Scope;
};
void describe(json::Fields& f, centralRegistration& r);
// apiKey "lmm_...", the id sent, scope "mail:send" and the instance's own
// base URL (trailing "/" removed) exactly.
bool acceptableRegistration(const centralRegistration& r, const std::string& id, const std::string& baseURL);

// The answer of a code verification: the account session token.
struct centralSession {
  std::string Token;
};
void describe(json::Fields& f, centralSession& s);

// Runs the dialogue on in/out. cfg is updated in place when settings are
// saved. "skip" (any case) at the first question ends it successfully with
// nothing more saved.
Result<void> initializeInstance(Config& cfg, std::istream& in, std::ostream& out, const std::string& center,
                                const CentralClient& client = {});

}  // namespace lumbra
