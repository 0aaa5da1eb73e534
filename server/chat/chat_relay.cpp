/*
 * Links an instance's chat to a centre that interprets for it, and holds both ends of that link.
 * On the centre, relayInterpretChat checks the calling instance and passes its question to the
 * common chat path. On the instance, requestCentralChatPlan sends the question and accepts the
 * answer only after checking its shape and content again. The administrator sets up the link in
 * two requests: requestCentralChatCode asks the centre for a code, then connectCentralChat
 * exchanges it for a session, registers the instance and stores the issued key for both mail and
 * chat.
 */
#include "server/chat/chat_relay.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>

#include "lib/core/ascii.h"
#include "lib/http/client.h"
#include "server/base/helpers.h"
#include "server/base/jsonapi.h"
#include "server/centre/instance_init.h"
#include "server/centre/instance_registration.h"
#include "server/chat/chat.h"
#include "server/chat/chat_assistant.h"
#include "server/mail/mail_config.h"

namespace lumbra {

namespace {

// A request body held in memory: the relayed request handed on to the
// common chat path without its instanceUrl.
class memoryBody : public http::Body {
 public:
  explicit memoryBody(std::string data) : data_(std::move(data)) {}
  // Serves bytes up to the limit and fails only when more data remains beyond it. With 10 bytes, a
  // limit of 6 and a buffer of 4, the reads give 4, then 2, then errBodyTooLarge; a body of
  // exactly 6 bytes ends with a normal 0.
  Result<size_t> read(std::span<char> buf) override {
    size_t left = data_.size() - pos_;
    size_t n = std::min(left, buf.size());
    if (pos_ + n > limit_) {
      n = pos_ < limit_ ? static_cast<size_t>(limit_ - pos_) : 0;
      if (n == 0) return fail(http::errBodyTooLarge);
    }
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // A limit can only be lowered; a later, larger value has no effect.
  void limit(uint64_t max) override { limit_ = std::min(limit_, max); }
  bool finished() const override { return pos_ == data_.size(); }

 private:
  std::string data_;
  size_t pos_ = 0;
  uint64_t limit_ = UINT64_MAX;
};

// The keys are those requestCentralChatPlan writes: an ordinary chat request plus the URL of the
// instance that sends it.
struct relayChatRequest {
  ChatContext Context;
  std::string InstanceURL;
  std::string Message;
};
void describe(json::Fields& f, relayChatRequest& r) {
  f("context", r.Context);
  f("instanceUrl", r.InstanceURL);
  f("message", r.Message);
}

// Shared by both console requests. The code matters only to connectCentralChat, so its form is
// checked there and not while reading.
struct consoleRequest {
  std::string CentralURL;
  std::string Email;
  std::string Code;
};
void describe(json::Fields& f, consoleRequest& r) {
  f("centralUrl", r.CentralURL);
  f("email", r.Email);
  f("code", r.Code);
}

}  // namespace

// ---- the centre's side ----

void Chat::relayInterpretChat(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Cache-Control", "no-store");
  const relayCaller caller = needs_.centreCaller(r);
  // Answered before the 401 below, because the instance's side reports a 401 as an invalid
  // authorization and asks the administrator to reconnect.
  if (caller.unreadable) {
    writeRefusal(w, *caller.unreadable);
    return;
  }
  if (!caller.ok || caller.owner.empty()) {
    errorJSON(w, 401, "Center AI requires an active instance service key");
    return;
  }
  // An instance's chat counts against the account that registered it.
  std::string owner = caller.owner;
  if (caller.owner.starts_with("instance:")) {
    // For the owner "instance:inst_ab" the id looked up is "inst_ab". If the query fails, finds no
    // row or gives an empty account, the owner stays as it was and the chat counts against the
    // instance itself.
    auto row = db_->queryRow("SELECT account_id FROM registered_instances WHERE id = ?",
                            caller.owner.substr(std::string_view("instance:").size()));
    if (row && *row && !(*row)->text(0).empty()) owner = (*row)->text(0);
  }
  // Must be set before decodeJSON, which reads the body.
  r.body().limit(chatMaxBody);
  relayChatRequest in;
  if (!decodeJSON(w, r, in)) return;
  // A key bound to an origin is accepted only with that instance URL; trailing slashes in the sent
  // URL make no difference.
  if (!caller.origin.empty() && withoutTrailingSlashes(in.InstanceURL) != caller.origin) {
    errorJSON(w, 403, "Chat key belongs to a different instance URL");
    return;
  }
  json::Ordered inner = json::Ordered::object();
  inner["context"] = encodeChatContext(in.Context);
  inner["message"] = in.Message;
  memoryBody body(json::dump(inner));
  http::Body& received = r.body();
  // The request now points at a local object, so the received body has to be put back before this
  // function returns, or the request would keep a dangling pointer.
  r.setBody(&body);
  interpretChatFor(w, r, owner, true);
  r.setBody(&received);
}

// ---- the instance's side ----

namespace {

// The relay answer's own keys, matched as every body is (exact, else
// without regard to case); anything else makes the answer invalid.
bool onlyPlanAndModel(const json::Ordered& v) {
  if (!v.is_object()) return false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!asciiEqualFold(it.key(), "plan") && !asciiEqualFold(it.key(), "model")) return false;
    // The model may be text or null and is not used further. The type of the plan is left to
    // decodeChatPlanStrict.
    if (asciiEqualFold(it.key(), "model") && !it.value().is_string() && !it.value().is_null()) return false;
  }
  return true;
}

}  // namespace

Result<ChatPlan> requestCentralChatPlan(const http::Context& ctx, std::string_view message,
                                        const ChatModelConfig& cfg, const ChatContext& context) {
  // Checked before anything is sent, so the key does not go out to a centre address that
  // validChatCenter refuses.
  if (!validChatCenter(cfg.CentralURL) || cfg.CentralAPIKey.empty() || !validMailInstance(cfg.InstanceURL))
    return fail("中心智能聊天授权或实例地址未配置");
  json::Ordered body = json::Ordered::object();
  body["context"] = encodeChatContext(context);
  body["instanceUrl"] = cfg.InstanceURL;
  body["message"] = std::string(message);

  http::ClientRequest req;
  req.method = "POST";
  req.url = withoutTrailingSlashes(cfg.CentralURL) + "/api/chat/relay/interpret";
  if (auto u = boost::urls::parse_absolute_uri(req.url); !u || !u->has_authority() || u->encoded_host().empty())
    return fail("invalid center URL");
  req.headers = {{"Content-Type", "application/json"}, {"X-API-Key", cfg.CentralAPIKey}};
  req.body = json::dump(body);
  req.timeout = centralChatTimeout;
  req.maxBody = centralMaxAnswer;
  auto resp = http::roundTrip(req, ctx);
  if (!resp) return fail("中心智能聊天连接失败或超时");
  // relayInterpretChat answers 401 for a key it does not accept and 403 for one that belongs to
  // another instance URL. Connecting again renews both the key and the registered URL.
  if (resp->status == 401 || resp->status == 403) return fail("中心智能聊天授权无效，请在后台重新连接中心");
  if (resp->status == 429) return fail("中心智能聊天调用额度已用完，请稍后重试");
  if (resp->status != 200) return fail("中心智能聊天暂不可用（HTTP " + std::to_string(resp->status) + "）");

  json::ParseOutcome first = json::parseFirst(resp->body);
  if (!first.ok || !onlyPlanAndModel(first.value)) return fail("invalid center task response");
  std::optional<ChatPlan> plan;
  // Keys that differ only in case can both be present. Each must then decode, and the last one is
  // used.
  for (auto it = first.value.begin(); it != first.value.end(); ++it) {
    if (!asciiEqualFold(it.key(), "plan")) continue;
    auto decoded = decodeChatPlanStrict(it.value());
    if (!decoded) return fail("invalid center task response");
    plan = std::move(*decoded);
  }
  if (!plan) return fail("invalid center task response");
  // A plan that decoded is still refused if the answer was cut off at maxBody or fails the strict
  // parse as a whole. The plan is judged against this server's own message and context, so the
  // centre's word alone is not enough.
  if (resp->truncated || !json::parseStrict(resp->body) || !validateChatPlan(message, *plan, context))
    return fail("center returned an unsupported or ungrounded task plan");
  // The plan's message is free text that validateChatPlan does not compare with the user's input,
  // so a key could be echoed there. Searching the encoded plan covers all its fields at once.
  if (json::dump(encodeChatPlan(*plan)).find(cfg.CentralAPIKey) != std::string::npos)
    return fail("center returned sensitive data");
  return std::move(*plan);
}

// ---- the console's connection ----

std::optional<Chat::centralChatRequest> Chat::readCentralChatRequest(http::ResponseWriter& w, http::Request& r) {
  // Whenever this returns nullopt the error answer is already written, so callers just return.
  w.header().set("Cache-Control", "no-store");
  consoleRequest in;
  if (!decodeJSON(w, r, in)) return std::nullopt;
  centralChatRequest out;
  out.origin = withoutTrailingSlashes(trimSpace(in.CentralURL));
  // A blank centre, or one made only of slashes, selects the default. The result still passes the
  // same check as an entered one.
  if (out.origin.empty()) out.origin = defaultRegistrationCenter;
  out.email = normalizeAdminEmail(in.Email);
  out.code = in.Code;
  if (!validChatCenter(out.origin) || out.email.size() > 254 || !validEmailAddress(out.email)) {
    errorJSON(w, 400, "Provide a center HTTPS origin and one valid owner email");
    return std::nullopt;
  }
  return out;
}

void Chat::requestCentralChatCode(http::ResponseWriter& w, http::Request& r) {
  auto in = readCentralChatRequest(w, r);
  if (!in) return;
  // There is no session yet, hence the empty token. Nothing is kept here between the two requests,
  // so connectCentralChat needs the centre and the email again along with the code.
  if (auto sent = centralCall(CentralClient{}, in->origin, "/api/auth/request-code", "",
                              json::Ordered{{"email", in->email}});
      !sent) {
    errorJSON(w, 502, centralFailureText(sent.error()), sent.error());
    return;
  }
  jsonResponse(w, 200, json::Value{{"sent", true}});
}

namespace {

// The code stays text, so leading zeros count: "012345" passes, while "12345" and "12 345" do not.
bool sixDigitCode(std::string_view code) {
  return code.size() == 6 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Signs out of the centre session when the connection's handling ends,
// after the settings lock is given back.
struct centreSignOut {
  std::string origin, token;
  // The result is dropped because the handler's answer is already decided and a failed sign-out
  // must not change it.
  ~centreSignOut() {
    (void)centralCall(CentralClient{}, origin, "/api/auth/logout", token, json::Ordered::object());
  }
};

}  // namespace

// Works in steps that each need the one before: verify the code, fix the instance's identity,
// register it, save the mail settings, save the chat settings. A failure ends the request with an
// error but does not undo what was saved earlier.
void Chat::connectCentralChat(http::ResponseWriter& w, http::Request& r) {
  auto in = readCentralChatRequest(w, r);
  if (!in) return;
  if (!sixDigitCode(in->code)) {
    errorJSON(w, 400, "Enter the six-digit center email verification code");
    return;
  }
  // The centre registers the instance under this URL and requestCentralChatPlan needs a valid one,
  // so it is checked before the code is sent off.
  if (!validMailInstance(cfg_.BaseURL)) {
    errorJSON(w, 400, "Configure the local instance BaseURL first");
    return;
  }
  const CentralClient client;
  json::Ordered verify = json::Ordered::object();
  verify["email"] = in->email;
  verify["code"] = in->code;
  centralSession session;
  if (auto v = centralCall(client, in->origin, "/api/auth/verify-code", "", verify, &session); !v) {
    errorJSON(w, 502, centralFailureText(v.error()), v.error());
    return;
  }
  if (!session.Token.starts_with("lms_")) {
    errorJSON(w, 502, "Invalid center session response", Error("the centre's session token does not start with lms_"));
    return;
  }
  // Declared before the lock because locals are destroyed in reverse order. The other way round,
  // mu_ would be held during the sign-out call. From here on, every return signs out.
  centreSignOut signOut{in->origin, session.Token};
  // Held from reading the settings to the last write, across the registration call too, so that no
  // other change made under this lock is overwritten with older values.
  std::lock_guard lock(mu_);

  auto current = modelConfig();
  if (!current) {
    log_.error("chat model settings unreadable", {{"error", current.error().message()}});
    errorJSON(w, 500, "Cannot read model settings", current.error());
    return;
  }
  ChatModelConfig next = *current;
  // An identity already stored for chat wins, then the one from the mail settings, and only then
  // is a new one made. It is saved before registering, so a retry after a later failure registers
  // the same id instead of a second instance.
  if (next.InstanceID.empty()) {
    next.InstanceID = cfg_.Mail.InstanceID;
    if (next.InstanceID.empty()) next.InstanceID = "inst_" + randomString(24);
    if (auto saved = writeChatModelConfig(next); !saved) {
      log_.error("instance identity not saved", {{"error", saved.error().message()}});
      errorJSON(w, 500, "Cannot persist instance identity", saved.error());
      return;
    }
  }
  json::Ordered reg = json::Ordered::object();
  reg["id"] = next.InstanceID;
  reg["name"] = "Lumbra " + next.InstanceID;
  reg["baseUrl"] = cfg_.BaseURL;
  centralRegistration registered;
  if (auto v = centralCall(client, in->origin, "/api/instances/register", session.Token, reg, &registered); !v) {
    errorJSON(w, 502, centralFailureText(v.error()), v.error());
    return;
  }
  // The key is stored only if the registration matches the id and URL just sent.
  if (!acceptableRegistration(registered, next.InstanceID, cfg_.BaseURL)) {
    errorJSON(w, 502, "Invalid center authorization response", Error("the centre's registration does not match this instance"));
    return;
  }
  // The mail settings are read into a copy, so fields not set below keep their stored values and
  // cfg_ is not touched by the reading.
  Config copy = cfg_;
  if (auto read = readLocalMail(copy); !read) {
    log_.error("mail settings unreadable", {{"error", read.error().message()}});
    errorJSON(w, 500, "Cannot read instance service settings", read.error());
    return;
  }
  MailSettings mail = copy.Mail;
  mail.InstanceID = next.InstanceID;
  mail.InstanceURL = cfg_.BaseURL;
  mail.RelayURL = in->origin + "/api/mail/send";
  mail.RelayKey = registered.APIKey;
  // Saved before the chat settings, because those will only refer to the shared key; written
  // first, they would point at a key the mail settings do not hold yet.
  if (auto saved = saveLocalMail(copy, mail); !saved) {
    log_.error("shared instance key not saved", {{"error", saved.error().message()}});
    errorJSON(w, 500, "Cannot save shared instance key", saved.error());
    return;
  }
  next.Mode = chatModelMode::central;
  next.Enabled = true;
  next.CentralURL = in->origin;
  // Set for the view returned below. With UsesInstanceKey the chat settings file leaves the key
  // out, and readers take it from the mail settings.
  next.CentralAPIKey = registered.APIKey;
  next.UsesInstanceKey = true;
  if (auto saved = writeChatModelConfig(next); !saved) {
    log_.error("center authorization not saved", {{"error", saved.error().message()}});
    errorJSON(w, 500, "Cannot save center authorization", saved.error());
    return;
  }
  jsonResponse(w, 200, chatModelView(next));
}

}  // namespace lumbra
