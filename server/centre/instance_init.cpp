/*
 * Posts JSON to a centre and runs the console dialogue that registers this instance there.
 * initializeInstance checks both origins and settles the instance id, then has a code mailed,
 * trades it for a session token, registers with that token and saves the returned key. Its calls
 * pass through centralCallValue, which turns an HTTP status into console text, and the retry loop
 * recognises a refused code by that text. cfg carries the result: the id is saved before the first
 * question, the key only after the registration answer has been checked.
 */
#include "server/centre/instance_init.h"

#include <boost/url/parse.hpp>

#include "lib/core/ascii.h"
#include "lib/http/client.h"
#include "lib/http/http.h"
#include "server/base/fsutil.h"
#include "server/base/helpers.h"
#include "server/centre/chat_model_file.h"
#include "server/centre/instance_registration.h"
#include "server/mail/mail_config.h"
#include "server/platform/host.h"

namespace lumbra {

void describe(json::Fields& f, centralRegistration& r) {
  f("apiKey", r.APIKey);
  f("baseUrl", r.BaseURL);
  f("instanceId", r.InstanceID);
  f("scope", r.Scope);
}

void describe(json::Fields& f, centralSession& s) { f("token", s.Token); }

// Only the local URL loses its trailing slashes here. The centre has to answer the shortened form,
// so an answer that itself ends in "/" is refused.
bool acceptableRegistration(const centralRegistration& r, const std::string& id, const std::string& baseURL) {
  return r.APIKey.starts_with("lmm_") && r.InstanceID == id && r.Scope == "mail:send" &&
         r.BaseURL == withoutTrailingSlashes(baseURL);
}

std::string centralFailureText(const Error& err) {
  return is(err, errCentralCall) ? err.message() : errCentralCall.message();
}

Result<std::optional<json::Ordered>> centralCallValue(const CentralClient& client, const std::string& origin,
                                                      const std::string& path, const std::string& bearer,
                                                      const json::Ordered& request, bool want) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = origin + path;
  req.headers.push_back({"Content-Type", "application/json"});
  if (!bearer.empty()) req.headers.push_back({"Authorization", "Bearer " + bearer});
  req.body = json::dump(request);
  req.timeout = client.timeout;
  req.maxBody = centralMaxAnswer;
  auto resp = http::roundTrip(req);
  if (!resp) return fail(errCentralCall.withMessage("无法连接中心服务，请检查网络后重试"));
  switch (resp->status) {
    case 200:
      break;
    case 401:
      // This text must keep containing centralCodeRefusedMark: initializeInstance searches for it
      // to decide whether to ask for the code again. Reworded without the mark, a mistyped code
      // would end the dialogue at the first attempt.
      return fail(errCentralCall.withMessage("邮箱验证码错误或已过期，请重新初始化"));
    case 404:
      return fail(errCentralCall.withMessage("中心服务尚未升级实例注册接口"));
    case 429:
      return fail(errCentralCall.withMessage("请求过于频繁，请稍后重试"));
    default:
      return fail(errCentralCall.withMessage("中心服务请求失败（HTTP " + std::to_string(resp->status) + "）"));
  }
  // A caller that wants no answer succeeds on the status alone, so an empty or non-JSON body under
  // a 200 is no failure for it.
  if (!want) return std::optional<json::Ordered>();
  // The first JSON value within the 64 KiB read; a value cut off there
  // does not parse.
  json::ParseOutcome first = json::parseFirst(resp->body);
  if (!first.ok) return fail(errCentralCall.withMessage("中心服务响应无效"));
  return std::optional<json::Ordered>(std::move(first.value));
}

namespace {

const char* kInputEnded = "初始化输入已结束；配置 SMTP 后重启，或运行 --init 重试";

// Prints the question, reads one line (a last line without a line feed
// counts) and trims it.
Result<std::string> ask(std::istream& in, std::ostream& out, const std::string& question) {
  out << question << std::flush;
  std::string line;
  // A blank line is not the end of input: getline succeeds and the caller gets an empty string.
  // Only a read that fails with nothing collected gives the error.
  if (!std::getline(in, line) && line.empty()) return fail(kInputEnded);
  return std::string(trimSpace(line));
}

// The id this instance registers under: the saved one, else the chat
// settings' one, else a new one.
std::string chooseInstanceID(const Config& cfg) {
  if (!cfg.Mail.InstanceID.empty()) return cfg.Mail.InstanceID;
  // A settings file that is missing, unreadable, not valid JSON or without an id is no error here;
  // each case falls through to a new random id.
  if (auto data = readFileAll(joinPath(cfg.DataDir, chatModelFileName))) {
    if (auto v = json::parseStrict(*data)) {
      ChatModelConfig chat;
      if (json::decode(*v, chat) && !chat.InstanceID.empty()) return chat.InstanceID;
    }
  }
  return "inst_" + randomString(24);
}

// Ends the centre session on every way out once it exists; the outcome of
// the sign-out does not matter.
struct centralLogout {
  // client and origin are references and must outlive this object; the token is its own copy.
  const CentralClient& client;
  const std::string& origin;
  std::string token;
  ~centralLogout() { (void)centralCall(client, origin, "/api/auth/logout", token, json::Ordered::object()); }
};

}  // namespace

Result<void> initializeInstance(Config& cfg, std::istream& in, std::ostream& out, const std::string& center,
                                const CentralClient& client) {
  if (!validMailInstance(center)) return fail("invalid registration center origin");
  auto u = boost::urls::parse_absolute_uri(center);
  if (!u) return fail("invalid registration center origin");
  const std::string scheme = unicodeLower(u->scheme());
  // Plain HTTP is accepted only for a loopback host. The scheme was lowered first, so "HTTPS"
  // passes as well.
  if (scheme != "https" && !isLoopbackHost(urlHost(*u))) return fail("registration center requires HTTPS");
  if (!validMailInstance(cfg.BaseURL)) return fail("LUMBRA_BASE_URL must be an instance origin");

  // The id is saved before anything is asked, so a run that is skipped or fails later leaves it
  // behind and the next run registers under the same one. The centre then updates that id's row
  // instead of adding a second instance.
  if (cfg.Mail.InstanceID.empty()) {
    MailSettings next = cfg.Mail;
    next.InstanceID = chooseInstanceID(cfg);
    if (auto r = saveLocalMail(cfg, next); !r) return r;
  }
  // Read back from cfg, which saveLocalMail has updated when the id was chosen just now.
  const std::string instanceID = cfg.Mail.InstanceID;

  out << "首次初始化：通过中心邮箱验证码注册本实例，自动领取实例 Key（邮件 / AI 共用）。\n";
  out << "中心：" << center << "；实例：" << cfg.BaseURL << "\n";
  auto answer = ask(in, out, "管理员邮箱（输入 skip 暂时跳过；自有邮件可配置 SMTP 环境变量或 settings.json）：");
  if (!answer) return fail(answer.error());
  if (asciiEqualFold(*answer, "skip")) {
    out << "已跳过邮件初始化，邮箱登录暂不可用。\n" << std::flush;
    return ok();
  }
  const std::string email = normalizeAdminEmail(*answer);
  // At most 254 bytes are accepted. An empty line typed at the question also ends here, as an
  // invalid address.
  if (email.size() >= 255 || !validEmailAddress(email)) return fail("请输入有效的邮箱地址");

  if (auto r = centralCall(client, center, "/api/auth/request-code", "", json::Ordered{{"email", email}}); !r)
    return r;
  out << "验证码已发送。\n" << std::flush;

  centralSession session;
  for (int attempt = 1;; attempt++) {
    auto code = ask(in, out, "邮箱验证码：");
    if (!code) return fail(code.error());
    json::Ordered body = json::Ordered::object();
    body["email"] = email;
    body["code"] = *code;
    auto verified = centralCall(client, center, "/api/auth/verify-code", "", body, &session);
    if (verified) break;
    // Only a refused code gets another try, five in all.
    if (verified.error().message().find(centralCodeRefusedMark) == std::string::npos) return verified;
    out << verified.error().message() << "\n" << std::flush;
    // Refusals one to four ask again for the code already mailed, without requesting another. The
    // fifth is printed like the others and then returned as the result.
    if (attempt == 5) return verified;
  }
  if (!session.Token.starts_with("lms_")) return fail("中心登录响应缺少账户凭据");

  // From here on each return signs out, including a refused registration and a failed save.
  // Declared any earlier, it would have no session token to send.
  centralLogout logout{client, center, session.Token};
  std::string name = platform::hostName();
  // The centre's registerInstance refuses an empty name, so a host without one still needs some
  // text.
  if (name.empty()) name = "Lumbra instance";
  json::Ordered reg = json::Ordered::object();
  reg["id"] = instanceID;
  reg["name"] = name;
  reg["baseUrl"] = cfg.BaseURL;
  centralRegistration registered;
  if (auto r = centralCall(client, center, "/api/instances/register", session.Token, reg, &registered); !r) return r;
  // Checked before anything is stored, so an answer for another id, origin or scope leaves the
  // saved settings as they were.
  if (!acceptableRegistration(registered, instanceID, cfg.BaseURL)) return fail("中心实例注册响应无效");

  // Built from defaults rather than from cfg.Mail: of the earlier mail settings, only the id is
  // carried into this record.
  MailSettings saved;
  saved.InstanceID = instanceID;
  saved.InstanceURL = withoutTrailingSlashes(cfg.BaseURL);
  saved.AdminEmail = email;
  saved.RelayURL = center + "/api/mail/send";
  saved.RelayKey = registered.APIKey;
  if (auto r = saveLocalMail(cfg, saved); !r) return r;
  out << "实例已注册，实例 Key（邮件 / AI 共用） 已保存。以后启动自动使用，验证码由本机验证。\n" << std::flush;
  return ok();
}

}  // namespace lumbra
