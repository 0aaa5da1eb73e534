/*
 * Runs the console dialogue that prepares an instance for mail. The centre's origin and the
 * instance's own base URL are checked before anything is saved or asked. Settings without an
 * instance ID then get one, and the operator is asked for an address. Because the ID is saved
 * before the question, it remains even when the answer ends the dialogue with an error.
 */
#include "server/instance_init.h"

#include <boost/url/parse.hpp>

#include "lib/http/http.h"
#include "server/helpers.h"
#include "server/mail_config.h"

namespace lumbra {

namespace {

const char* kInputEnded = "初始化输入已结束；配置 SMTP 后重启，或运行 --init 重试";

// Prints the question, reads one line (a last line without a line feed
// counts) and trims it.
Result<std::string> ask(std::istream& in, std::ostream& out, const std::string& question) {
  out << question << std::flush;
  std::string line;
  if (!std::getline(in, line)) {
    if (line.empty()) return fail(kInputEnded);
  }
  size_t b = line.find_first_not_of(" \t\r\n\v\f");
  // A blank line is a successful empty answer, unlike ended input; the address check in
  // initializeInstance then refuses it.
  if (b == std::string::npos) return std::string();
  size_t e = line.find_last_not_of(" \t\r\n\v\f");
  return line.substr(b, e - b + 1);
}

}  // namespace

Result<void> initializeInstance(Config& cfg, std::istream& in, std::ostream& out, const std::string& center) {
  if (!validMailInstance(center)) return fail("invalid registration center origin");
  auto u = boost::urls::parse_absolute_uri(center);
  if (!u) return fail("invalid registration center origin");
  const std::string scheme = unicodeLower(u->scheme());
  // Plain HTTP is accepted only towards a loopback host.
  if (scheme != "https" && !isLoopbackHost(urlHost(*u))) return fail("registration center requires HTTPS");
  if (!validMailInstance(cfg.BaseURL)) return fail("LUMBRA_BASE_URL must be an instance origin");

  // An ID already present is kept, so repeating the dialogue does not rename the instance.
  if (cfg.Mail.InstanceID.empty()) {
    MailSettings next = cfg.Mail;
    next.InstanceID = "inst_" + randomString(24);
    if (auto r = saveLocalMail(cfg, next); !r) return r;
  }

  out << "首次初始化：通过中心邮箱验证码注册本实例，自动领取实例 Key（邮件 / AI 共用）。\n";
  out << "中心：" << center << "；实例：" << cfg.BaseURL << "\n";
  auto answer = ask(in, out, "管理员邮箱（输入 skip 暂时跳过；自有邮件可配置 SMTP 环境变量或 settings.json）：");
  if (!answer) return fail(answer.error());
  // ask has trimmed the answer, and case is ignored, so " Skip " also counts.
  if (http::equalFold(*answer, "skip")) {
    out << "已跳过邮件初始化，邮箱登录暂不可用。\n" << std::flush;
    return ok();
  }
  std::string email = normalizeAdminEmail(*answer);
  if (email.size() >= 255 || !validEmailAddress(email)) return fail("请输入有效的邮箱地址");
  return fail("registration with a centre is not available in this build; answer skip or configure SMTP");
}

}  // namespace lumbra
