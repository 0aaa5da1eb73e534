/*
 * Converts chat requests and plans to and from JSON and decides which of them are acceptable. The
 * describe functions bind incoming keys to fields, while the encode functions write the keys by
 * hand so that empty values can be left out. A plan from outside goes through decodeChatPlanStrict
 * first, which settles its keys and types, and then through validateChatPlan, which compares its
 * values with the user's message and context.
 */
#include "server/chat/chat_plan.h"

#include <algorithm>
#include <initializer_list>

#include "lib/core/ascii.h"
#include "server/mail/mail_config.h"

namespace lumbra {

// The keys must stay the same as in encodeChatContext: an instance writes a context with that
// function and the centre reads it back through this one.
void describe(json::Fields& f, ChatContext& c) {
  f("lastUpload", c.LastUpload);
  f("lastDownload", c.LastDownload);
  f("queue", c.Queue);
  f("notifyEmail", c.NotifyEmail);
  f("recent", c.Recent);
  f("lastAction", c.LastAction);
  f("lastQuestion", c.LastQuestion);
  f("language", c.Language);
  f("lastOutcome", c.LastOutcome);
  f("lastErrorCode", c.LastErrorCode);
}

json::Ordered encodeChatContext(const ChatContext& c) {
  json::Ordered o = json::Ordered::object();
  // Leaving out an empty text loses nothing, because a field whose key is absent stays empty when
  // the context is read back.
  auto text = [&o](const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  text("lastUpload", c.LastUpload);
  text("lastDownload", c.LastDownload);
  text("queue", c.Queue);
  text("notifyEmail", c.NotifyEmail);
  if (!c.Recent.empty()) o["recent"] = c.Recent;
  text("lastAction", c.LastAction);
  text("lastQuestion", c.LastQuestion);
  text("language", c.Language);
  text("lastOutcome", c.LastOutcome);
  text("lastErrorCode", c.LastErrorCode);
  return o;
}

void describe(json::Fields& f, chatRequest& r) {
  f("message", r.Message);
  f("context", r.Context);
}

// Sizes are bytes, not characters: 4000 bytes of UTF-8 hold only 1333 Chinese characters of three
// bytes each. Recent is bounded here by its number of entries; their text is handed out by
// chatTexts.
bool chatInputWithinBounds(const chatRequest& r) {
  const ChatContext& c = r.Context;
  if (r.Message.empty() || r.Message.size() > chatMaxMessage || c.Recent.size() > chatMaxRecent) return false;
  const std::pair<const std::string*, size_t> limits[] = {
      {&c.LastUpload, 4096}, {&c.LastDownload, 4096}, {&c.Queue, 100},       {&c.NotifyEmail, 254},
      {&c.LastAction, 40},   {&c.LastQuestion, 2000}, {&c.LastOutcome, 32}, {&c.LastErrorCode, 64},
  };
  for (const auto& [text, max] : limits) {
    if (text->size() > max) return false;
  }
  return c.Language.empty() || c.Language == "en" || c.Language == "zh";
}

// The views point into r, so they are valid only while the request lives and its strings stay
// unchanged. Language is left out because chatInputWithinBounds admits only fixed values for it.
std::vector<std::string_view> chatTexts(const chatRequest& r) {
  const ChatContext& c = r.Context;
  std::vector<std::string_view> out = {r.Message,    c.LastUpload,   c.LastDownload, c.Queue,        c.NotifyEmail,
                                       c.LastAction, c.LastQuestion, c.LastOutcome,  c.LastErrorCode};
  for (const auto& e : c.Recent) out.push_back(e);
  return out;
}

void describe(json::Fields& f, ChatOptions& o) {
  f("queue", o.Queue);
  f("output", o.Output);
  f("email", o.Email);
  f("password", o.Password);
  f("notify", o.Notify);
  f("encrypt", o.Encrypt);
  f("decrypt", o.Decrypt);
  f("live", o.Live);
}

void describe(json::Fields& f, ChatPlan& p) {
  f("action", p.Action);
  f("target", p.Target);
  f("value", p.Value);
  f("options", p.Options);
  f("message", p.Message);
}

// The options object is written even when nothing is set, so a bare whoami plan becomes
// {"action":"whoami","options":{}}. A flag appears only as true; its absence means false.
json::Ordered encodeChatPlan(const ChatPlan& p) {
  json::Ordered opts = json::Ordered::object();
  const ChatOptions& o = p.Options;
  if (!o.Queue.empty()) opts["queue"] = o.Queue;
  if (!o.Output.empty()) opts["output"] = o.Output;
  if (!o.Email.empty()) opts["email"] = o.Email;
  if (o.Password) opts["password"] = true;
  if (o.Notify) opts["notify"] = true;
  if (o.Encrypt) opts["encrypt"] = true;
  if (o.Decrypt) opts["decrypt"] = true;
  if (o.Live) opts["live"] = true;
  json::Ordered out = json::Ordered::object();
  out["action"] = p.Action;
  if (!p.Target.empty()) out["target"] = p.Target;
  if (!p.Value.empty()) out["value"] = p.Value;
  out["options"] = std::move(opts);
  if (!p.Message.empty()) out["message"] = p.Message;
  return out;
}

namespace {

// Refuses a member that matches none of the names, by the binder's own
// rule (exact, else without regard to case).
Result<void> onlyKnownKeys(const json::Ordered& v, std::initializer_list<std::string_view> names) {
  if (!v.is_object()) return ok();  // the binder reports the wrong type
  for (auto it = v.begin(); it != v.end(); ++it) {
    bool known = std::any_of(names.begin(), names.end(),
                             [&](std::string_view n) { return asciiEqualFold(n, it.key()); });
    if (!known) return fail("json: unknown field \"" + it.key() + "\"");
  }
  return ok();
}

// An empty needle is found in any text, so validateChatPlan tests a value for emptiness before
// relying on this.
bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool hasAny(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

// The actions besides upload and download that may carry a Value. They may also come without one.
const std::string_view valueActions[] = {"login",      "register",   "create_key",       "set_server",
                                         "set_queue",  "set_notify", "set_download_dir", "set_language"};

}  // namespace

Result<ChatPlan> decodeChatPlanStrict(const json::Ordered& v) {
  if (auto r = onlyKnownKeys(v, {"action", "target", "value", "options", "message"}); !r) return fail(r.error());
  if (v.is_object()) {
    // Walks all members instead of looking up one key, since "options" and "Options" can both
    // occur in one object and both would match the binder's rule.
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!asciiEqualFold("options", it.key())) continue;
      if (auto r = onlyKnownKeys(it.value(),
                                 {"queue", "output", "email", "password", "notify", "encrypt", "decrypt", "live"});
          !r)
        return fail(r.error());
    }
  }
  ChatPlan p;
  if (auto r = json::decode(v, p); !r) return fail(r.error());
  return p;
}

Result<void> validateChatPlan(std::string_view message, const ChatPlan& plan, const ChatContext& context) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length of the literal; as a plain C string it would end at the
  // NUL and lose the escape character after it. Message may contain line breaks, Target and Value
  // may not.
  const std::string_view controls("\r\n\0\x1b"sv);
  bool known = std::find(chatActions.begin(), chatActions.end(), plan.Action) != chatActions.end();
  if (!known || plan.Message.size() > 2000 || hasAny(plan.Message, "\0\x1b"sv) || plan.Target.size() > 4096 ||
      plan.Value.size() > 4096 || hasAny(plan.Target, controls) || hasAny(plan.Value, controls))
    return fail("unsupported or oversized action");

  // Line feeds keep the texts apart, so nothing can be pieced together across two of them. With
  // the message "send a" and the recent entry "b.txt", the target "ab.txt" is not found, and a
  // target containing a line feed was refused above.
  std::string grounding(message);
  grounding += '\n';
  for (size_t i = 0; i < context.Recent.size(); ++i) {
    if (i > 0) grounding += '\n';
    grounding += context.Recent[i];
  }
  const ChatOptions& o = plan.Options;
  const bool anyOption =
      !o.Queue.empty() || !o.Output.empty() || !o.Email.empty() || o.Password || o.Notify || o.Encrypt || o.Decrypt || o.Live;

  // Every action other than upload and download is settled in this branch, including the two
  // resume actions, which therefore take no target.
  if (plan.Action != "upload" && plan.Action != "download") {
    if (!plan.Target.empty() || anyOption) return fail("unexpected target/options");
    bool valueAction = std::find(std::begin(valueActions), std::end(valueActions), plan.Action) != std::end(valueActions);
    if (!plan.Value.empty() && !valueAction) return fail("unexpected value");
    // The comparison is byte for byte: after "use queue photos", set_queue with "photos" passes
    // and with "Photos" is refused.
    if (!plan.Value.empty() && !contains(grounding, plan.Value)) return fail("value was invented");
    if (plan.Action == "clarify" && plan.Message.empty()) return fail("empty clarification");
    return ok();
  }

  if (!plan.Value.empty()) return fail("unexpected value");
  // A typed target may be any part of the grounding text, but a remembered one must equal the last
  // upload or download as a whole. Empty context fields cannot match, since an empty target is
  // refused first.
  if (plan.Target.empty() || (!contains(grounding, plan.Target) && plan.Target != context.LastUpload &&
                              plan.Target != context.LastDownload))
    return fail("target is not grounded in user input");
  const std::string_view breaks("\r\n\0"sv);
  // Line breaks are refused before the searches below, because the grounding text contains line
  // feeds of its own that an option could otherwise span.
  if (o.Queue.size() > 100 || o.Output.size() > 4096 || o.Email.size() > 254 || hasAny(o.Queue, breaks) ||
      hasAny(o.Output, breaks) || hasAny(o.Email, breaks))
    return fail("invalid options");
  if (!o.Output.empty() && !contains(grounding, o.Output)) return fail("output path was invented");
  if (!o.Email.empty() &&
      (!validEmailAddress(o.Email) || (!contains(grounding, o.Email) && o.Email != context.NotifyEmail)))
    return fail("recipient was invented");
  if (!o.Queue.empty() && !contains(grounding, o.Queue) && o.Queue != context.Queue) return fail("queue was invented");
  // Encrypt and live belong to uploads, decrypt and output to downloads. Queue, email, password
  // and notify are allowed with both.
  if (plan.Action == "upload" && (o.Decrypt || !o.Output.empty())) return fail("invalid upload options");
  if (plan.Action == "download" && (o.Encrypt || o.Live)) return fail("invalid download options");
  return ok();
}

}  // namespace lumbra
