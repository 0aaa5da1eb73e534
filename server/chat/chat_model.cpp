// The chat model settings, their administrator routes, Chat's
// construction and the registrar of every chat route.
#include "server/chat/chat_model.h"

#include <boost/url/parse.hpp>

#include <mutex>
#include <optional>

#include "lib/core/ascii.h"
#include "server/base/config.h"
#include "server/base/fsutil.h"
#include "server/base/helpers.h"
#include "server/base/jsonapi.h"
#include "server/centre/instance_registration.h"
#include "server/chat/chat.h"
#include "server/chat/chat_assistant.h"
#include "server/mail/mail_config.h"

namespace lumbra {

// Writes the form that modelConfig reads back. Empty addresses, ids and keys are left out, so on
// reading those fields keep their defaults.
std::string encodeChatModelFile(const ChatModelConfig& c) {
  json::Ordered o = json::Ordered::object();
  o["mode"] = c.Mode;
  if (!c.CentralURL.empty()) o["centralUrl"] = c.CentralURL;
  // A reused instance key lives in the mail settings only; a copy here
  // would outlive its replacement there.
  if (!c.CentralAPIKey.empty() && !c.UsesInstanceKey) o["centralApiKey"] = c.CentralAPIKey;
  if (!c.InstanceID.empty()) o["instanceId"] = c.InstanceID;
  o["enabled"] = c.Enabled;
  o["baseUrl"] = c.BaseURL;
  o["model"] = c.Model;
  if (!c.APIKey.empty()) o["apiKey"] = c.APIKey;
  o["hourlyLimit"] = c.HourlyLimit;
  return json::dumpIndented(o) + "\n";
}

// What the console gets to see: each key is reduced to whether it is set, and its text must not be
// added here.
json::Ordered chatModelView(const ChatModelConfig& c) {
  json::Ordered o = json::Ordered::object();
  o["enabled"] = c.Enabled;
  o["mode"] = c.Mode;
  o["centralUrl"] = c.CentralURL;
  o["hasCentralApiKey"] = !c.CentralAPIKey.empty();
  o["usesInstanceKey"] = c.UsesInstanceKey;
  o["instanceId"] = c.InstanceID;
  o["baseUrl"] = c.BaseURL;
  o["model"] = c.Model;
  o["hasApiKey"] = !c.APIKey.empty();
  o["hourlyLimit"] = c.HourlyLimit;
  return o;
}

// Decides where plain http and a missing model key are acceptable. A text that does not parse
// counts as not loopback, the stricter answer.
bool modelLoopback(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  return u && u->has_authority() && isLoopbackHost(urlHost(*u));
}

// On top of the mail instance rule, plain http is accepted only towards a loopback host, because
// the centre key travels with the request.
bool validChatCenter(std::string_view origin) {
  if (!validMailInstance(origin)) return false;
  auto u = boost::urls::parse_uri(origin);
  return u && (unicodeLower(std::string(u->scheme())) == "https" || modelLoopback(origin));
}

namespace {

// Model keys are sent in a header line, which a line break would end early.
bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The saved model URL rule: a host, no user information, query or
// fragment; https, or http towards a loopback host.
bool validModelURL(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  // chatCompletionRequest appends its path to the end of this URL; behind a query or fragment the
  // path would become part of that instead.
  if (!u || !u->has_authority() || u->encoded_host().empty() || u->has_userinfo() || u->has_query() ||
      u->has_fragment())
    return false;
  std::string scheme = unicodeLower(std::string(u->scheme()));
  return scheme == "https" || (scheme == "http" && modelLoopback(url));
}

// The host with its port, "" when the text is no URL with a host.
std::optional<std::string> urlHostPort(std::string_view url) {
  // The port is part of the comparison, so the same host on another port counts as another
  // provider. A text without a host part gives no value at all.
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_authority()) return std::nullopt;
  return std::string(u->encoded_host_and_port());
}

// The body of a save: the stored keys and the two clearing switches.
struct chatModelSave {
  // An empty address, model or key means "keep what is stored", so the console can save without
  // knowing the keys. An empty Mode means own mode.
  std::string Mode, CentralURL, CentralAPIKey, InstanceID, BaseURL, Model, APIKey;
  bool Enabled = false;
  int64_t HourlyLimit = 0;
  // Needed because an empty key field already means "keep": only the switch removes a stored key.
  bool ClearAPIKey = false;
  bool ClearCentralAPIKey = false;
};

void describe(json::Fields& f, chatModelSave& s) {
  f("mode", s.Mode);
  f("centralUrl", s.CentralURL);
  f("centralApiKey", s.CentralAPIKey);
  f("instanceId", s.InstanceID);
  f("enabled", s.Enabled);
  f("baseUrl", s.BaseURL);
  f("model", s.Model);
  f("apiKey", s.APIKey);
  f("hourlyLimit", s.HourlyLimit);
  f("clearApiKey", s.ClearAPIKey);
  f("clearCentralApiKey", s.ClearCentralAPIKey);
}

}  // namespace

Chat::Chat(const Config& cfg, std::shared_ptr<DB> db, log::Logger& log, Needs needs)
    : cfg_(cfg), db_(std::move(db)), log_(log), needs_(std::move(needs)) {}

// A failed read and a file that does not decode are reported as different errors, because
// saveChatModel may replace the second but must not overwrite the first.
Result<ChatModelConfig> Chat::modelConfig() {
  ChatModelConfig c;
  auto data = readFileAll(joinPath(cfg_.DataDir, chatModelFileName));
  // A missing file is no error: a server that was never configured runs on the defaults.
  if (!data && !is(data.error(), errNotExist)) return fail(data.error());
  std::optional<Error> decodeError;
  if (data) {
    auto value = json::parseStrict(*data);
    if (!value) {
      // The parser's message quotes the text around the fault, which may be
      // a key: only the fact goes on.
      decodeError = Error("chat-model.json is not valid JSON");
    } else if (auto r = json::decode(*value, c); !r) {
      decodeError = r.error();
    }
  }
  c = withInstanceChatKey(std::move(c));
  // The message is kept, but the error kind is what saveChatModel tests for.
  if (decodeError) return fail(errChatSettingsCorrupt.withMessage("read chat model settings: " + decodeError->message()));
  return c;
}

// Fills in the key only in memory and marks it with UsesInstanceKey, so every path that leaves
// early returns the settings without a borrowed key.
ChatModelConfig Chat::withInstanceChatKey(ChatModelConfig c) {
  c.InstanceURL = cfg_.BaseURL;
  // A centre key set for chat itself takes precedence over the mail relay's.
  if (!c.CentralAPIKey.empty()) return c;
  // readLocalMail works on a copy, since the shared configuration is read by other request
  // threads.
  Config copy = cfg_;
  if (!readLocalMail(copy)) return c;
  std::string relayKey = copy.Mail.RelayKey, relayURL = copy.Mail.RelayURL;
  // Key and address are taken from the environment together, so that a key is not paired with the
  // address of another centre.
  if (relayKey.empty()) {
    relayKey = std::string(trimSpace(envRaw(envMailRelayKey)));
    relayURL = std::string(trimSpace(envRaw(envMailRelayURL)));
  }
  auto u = boost::urls::parse_uri(relayURL);
  if (!u || relayKey.empty()) return c;
  // The key is reused only by the centre that issued it, and only while it
  // was issued for this server's own address.
  std::string relayOrigin = std::string(u->scheme()) + "://" + std::string(u->encoded_host_and_port());
  // Only scheme, host and port of the relay address are compared, without regard to case; a path
  // in it plays no part.
  if (!asciiEqualFold(relayOrigin, withoutTrailingSlashes(c.CentralURL))) return c;
  // Settings that name no instance address pass; one issued for a different address does not.
  if (!copy.Mail.InstanceURL.empty() && copy.Mail.InstanceURL != cfg_.BaseURL) return c;
  c.CentralAPIKey = relayKey;
  c.UsesInstanceKey = true;
  if (c.InstanceID.empty()) c.InstanceID = copy.Mail.InstanceID;
  return c;
}

// Works on its own copy, so the caller's settings keep the reused key and can still be shown
// afterwards.
Result<void> Chat::writeChatModelConfig(ChatModelConfig c) {
  if (c.UsesInstanceKey) c.CentralAPIKey.clear();
  return privateWrite(joinPath(cfg_.DataDir, chatModelFileName), encodeChatModelFile(c));
}

// Central mode needs a key and an acceptable centre; own mode needs a key unless the model runs on
// a loopback host. The console's enable checks follow the same conditions.
bool chatModelReadyFor(const ChatModelConfig& c) {
  if (!c.Enabled) return false;
  if (c.Mode == chatModelMode::central) return !c.CentralAPIKey.empty() && validChatCenter(c.CentralURL);
  return !c.APIKey.empty() || modelLoopback(c.BaseURL);
}

bool Chat::modelReady() {
  auto c = modelConfig();
  return c && chatModelReadyFor(*c);
}

// The assistant, the relay a centre offers its instances, and the chat
// model settings of the console.
void Chat::routes(Routes& routes) {
  // This route and the interpret route below are open to non-administrators; their handlers work
  // out the caller themselves.
  routes.handle("POST /api/chat/relay/interpret", *this, &Chat::relayInterpretChat);
  routes.adminOnly("POST /api/admin/chat-model/central/request-code",
                   Routes::bind(*this, &Chat::requestCentralChatCode));
  routes.adminOnly("POST /api/admin/chat-model/central/connect", Routes::bind(*this, &Chat::connectCentralChat));
  routes.adminOnly("GET /api/admin/chat-model", Routes::bind(*this, &Chat::adminChatModel), true);
  routes.adminOnly("PUT /api/admin/chat-model", Routes::bind(*this, &Chat::saveChatModel), true);
  routes.adminOnly("POST /api/admin/chat-model/test", Routes::bind(*this, &Chat::testChatModel));
  routes.handle("POST /api/chat/interpret", *this, &Chat::interpretChat);
}

void Chat::adminChatModel(http::ResponseWriter& w, http::Request&) {
  auto c = modelConfig();
  if (!c) {
    log_.error("chat model settings unreadable", {{"error", c.error().message()}});
    errorJSON(w, 500, "Cannot read chat model settings", c.error());
    return;
  }
  jsonResponse(w, 200, chatModelView(*c));
}

// Builds a complete new record from the body and the stored settings, and writes it only after
// every check has passed, so a refused save leaves the file unchanged.
void Chat::saveChatModel(http::ResponseWriter& w, http::Request& r) {
  chatModelSave in;
  if (!decodeJSON(w, r, in)) return;
  // Taken after the body is read, so a slow client does not hold it, and kept until the write.
  // Otherwise two saves could start from the same record and the later one would drop the earlier
  // one's change.
  std::lock_guard lock(mu_);

  auto cur = modelConfig();
  if (!cur && is(cur.error(), errChatSettingsCorrupt)) {
    // A file that does not decode would otherwise keep chat down for good:
    // a valid save starts over from the defaults and replaces it.
    log_.warn("chat model settings do not decode; the save replaces them", {{"error", cur.error().message()}});
    // Goes through the same step as modelConfig, so the instance address and a reusable key are
    // present here too.
    cur = withInstanceChatKey(ChatModelConfig{});
  }
  // A file that exists but cannot be read stops the save: its keys may still be good and would be
  // lost.
  if (!cur) {
    log_.error("chat model settings unreadable", {{"error", cur.error().message()}});
    errorJSON(w, 500, "Cannot read model settings", cur.error());
    return;
  }
  const ChatModelConfig& current = *cur;
  ChatModelConfig next;

  next.Mode = in.Mode.empty() ? std::string(chatModelMode::own) : in.Mode;
  if (next.Mode != chatModelMode::own && next.Mode != chatModelMode::central) {
    errorJSON(w, 400, "Choose own or central model mode");
    return;
  }
  next.InstanceID = current.InstanceID;
  // The body's centre comes first, then the stored one, then the default.
  next.CentralURL = withoutTrailingSlashes(trimSpace(in.CentralURL));
  if (next.CentralURL.empty()) next.CentralURL = current.CentralURL;
  if (next.CentralURL.empty()) next.CentralURL = defaultRegistrationCenter;

  next.CentralAPIKey = std::string(trimSpace(in.CentralAPIKey));
  if (next.CentralAPIKey.empty() && !in.ClearCentralAPIKey) {
    // A saved centre key belongs to its centre: it never follows the
    // settings to another one.
    if (!current.CentralAPIKey.empty() && !asciiEqualFold(next.CentralURL, current.CentralURL)) {
      errorJSON(w, 400, "Changing the center requires new authorization or clearing the saved central key");
      return;
    }
    next.CentralAPIKey = current.CentralAPIKey;
    // The mark goes with the key; without it a borrowed key would be written to the file as if it
    // belonged to chat.
    next.UsesInstanceKey = current.UsesInstanceKey;
  }
  // Runs for the newly chosen centre. After a clear, the mail relay's key may therefore take the
  // place of the removed one.
  next = withInstanceChatKey(std::move(next));
  const std::string& ck = next.CentralAPIKey;
  // Checked after the step above, so a reused key has to meet the same rules as one typed in.
  if (!validChatCenter(next.CentralURL) || ck.size() > 4096 || hasLineBreak(ck) ||
      (!ck.empty() && !ck.starts_with("lmm_") && !ck.starts_with("lmf_"))) {
    errorJSON(w, 400, "Use an HTTPS center origin and an instance service key");
    return;
  }

  next.BaseURL = in.BaseURL.empty() ? current.BaseURL : in.BaseURL;
  next.Model = in.Model.empty() ? current.Model : in.Model;
  next.BaseURL = withoutTrailingSlashes(trimSpace(next.BaseURL));
  next.Model = std::string(trimSpace(next.Model));
  std::string apiKey(trimSpace(in.APIKey));

  // A saved model key is never carried over to another provider's host.
  auto oldHost = urlHostPort(current.BaseURL), newHost = urlHostPort(next.BaseURL);
  // With a key stored for host a, a save naming host b needs a new key or the clear switch. A
  // changed path on the same host and port keeps the key.
  if (oldHost && newHost && *oldHost != *newHost && apiKey.empty() && !current.APIKey.empty() && !in.ClearAPIKey) {
    errorJSON(w, 400, "Changing model provider requires a new API key or clearing the old key");
    return;
  }
  if (apiKey.empty() && !in.ClearAPIKey) apiKey = current.APIKey;
  next.APIKey = apiKey;
  // An absent limit arrives as 0 and selects the default; it does not mean unlimited.
  next.HourlyLimit = in.HourlyLimit == 0 ? defaultChatHourlyLimit : in.HourlyLimit;

  // Looks at the merged values, so stored ones are checked again on every save.
  if (!validModelURL(next.BaseURL) || next.BaseURL.size() > 2048 || next.Model.size() > 100 ||
      next.APIKey.size() > 4096 || hasLineBreak(next.APIKey) || hasLineBreak(next.Model) || next.HourlyLimit < 1 ||
      next.HourlyLimit > 1000) {
    errorJSON(w, 400,
              "Use an HTTPS model API URL (HTTP allowed for localhost), a model name and an hourly limit of "
              "1\u20131000");
    return;
  }
  // Only an enabled configuration has to be complete; an unfinished one can be saved while chat is
  // off.
  next.Enabled = in.Enabled;
  if (next.Enabled) {
    if (next.Mode == chatModelMode::central && next.CentralAPIKey.empty()) {
      errorJSON(w, 400, "Verify the center email to authorize intelligent chat first");
      return;
    }
    if (next.Mode == chatModelMode::own &&
        (next.Model.empty() || (next.APIKey.empty() && !modelLoopback(next.BaseURL)))) {
      errorJSON(w, 400, "Configure the model and API key before enabling intelligent chat");
      return;
    }
  }
  if (auto saved = writeChatModelConfig(next); !saved) {
    log_.error("chat model settings not saved", {{"error", saved.error().message()}});
    errorJSON(w, 500, "Cannot save model settings", saved.error());
    return;
  }
  // Answers with the record just written, with its keys reduced to flags.
  jsonResponse(w, 200, chatModelView(next));
}

// Tests the saved settings, not values from the request body, so changes must be saved before they
// can be tried.
void Chat::testChatModel(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Cache-Control", "no-store");
  auto c = modelConfig();
  if (!c) {
    errorJSON(w, 503, "Save and enable the model configuration first", c.error());
    return;
  }
  if (!chatModelReadyFor(*c)) {
    notConfigured(w, "Save and enable the model configuration first");
    return;
  }
  // Asked like a chat request, but outside the chat slots and quotas: the
  // administrator tests the settings, not the service.
  auto plan = requestChatPlan(r.ctx(), "Please upload C:/test/report.pdf", *c, ChatContext{});
  if (!plan) {
    protocolError(w, 502, "CHAT_MODEL_ERROR", plan.error().message(), false, 0,
                  "Check the API URL, model name and API key", "configure_model", plan.error());
    return;
  }
  json::Ordered out = json::Ordered::object();
  out["success"] = true;
  // The plan is only shown to the administrator; nothing carries it out.
  out["plan"] = encodeChatPlan(*plan);
  out["model"] = c->Model;
  jsonResponse(w, 200, out);
}

}  // namespace lumbra
