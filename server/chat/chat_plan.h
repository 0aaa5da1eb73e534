// The contract of the chat assistant, shared by the command-line client,
// the chat endpoint and the chat relay between an instance and its centre:
// the context the client sends (ChatContext), the request body, the one
// plan the server answers with (ChatPlan, ChatOptions) and the 25 actions a
// plan may name.
//
// validateChatPlan is the gate every plan from a model or a centre passes
// before it leaves the server: a model may invent things, so whatever a
// plan names (paths, links, queues, recipients, values) must occur byte for
// byte in what the user typed, or be one of the client's known last
// targets. It never changes a plan; it accepts it whole or refuses it.
//
// Everything here is pure: no state, any thread may call anything.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/result.h"
#include "lib/json/json.h"

namespace lumbra {

// Sent by the client; every key optional and left out when empty.
struct ChatContext {
  std::string LastUpload;         // lastUpload: at most 4096 bytes
  std::string LastDownload;       // lastDownload: at most 4096 bytes
  std::string Queue;              // queue: at most 100 bytes
  std::string NotifyEmail;        // notifyEmail: at most 254 bytes
  std::vector<std::string> Recent;  // recent: at most 6 entries
  std::string LastAction;         // lastAction: at most 40 bytes
  std::string LastQuestion;       // lastQuestion: at most 2000 bytes
  std::string Language;           // language: "", "en" or "zh"
  std::string LastOutcome;        // lastOutcome: at most 32 bytes
  std::string LastErrorCode;      // lastErrorCode: at most 64 bytes
};
void describe(json::Fields& f, ChatContext& c);
// In field order, empty keys left out.
json::Ordered encodeChatContext(const ChatContext& c);

// The body of POST /api/chat/interpret (and, with instanceUrl, of the relay).
struct chatRequest {
  std::string Message;  // message: 1 to 4000 bytes
  ChatContext Context;  // context
};
void describe(json::Fields& f, chatRequest& r);

inline constexpr uint64_t chatMaxBody = 16 * 1024;
inline constexpr size_t chatMaxMessage = 4000;
inline constexpr size_t chatMaxRecent = 6;
inline constexpr size_t chatMaxTextTotal = 10000;

// The bounds of a request: message length, recent entries and each context
// field within its limit, a known language.
bool chatInputWithinBounds(const chatRequest& r);
// The texts that count as user input for the screens and the total: the
// message, the eight text fields of the context other than language, and
// every recent entry, in that order.
std::vector<std::string_view> chatTexts(const chatRequest& r);

// Every key left out when empty or false; keys in this order.
struct ChatOptions {
  std::string Queue;     // queue
  std::string Output;    // output
  std::string Email;     // email
  bool Password = false; // password
  bool Notify = false;   // notify
  bool Encrypt = false;  // encrypt
  bool Decrypt = false;  // decrypt
  bool Live = false;     // live
};
void describe(json::Fields& f, ChatOptions& o);

struct ChatPlan {
  std::string Action;   // action: always present
  std::string Target;   // target: upload and download only
  std::string Value;    // value: the value actions only
  ChatOptions Options;  // options: always present
  std::string Message;  // message: required for clarify
};
void describe(json::Fields& f, ChatPlan& p);
json::Ordered encodeChatPlan(const ChatPlan& p);

// Decodes one JSON value as a plan, refusing keys that ChatPlan or
// ChatOptions do not have and values of the wrong type.
Result<ChatPlan> decodeChatPlanStrict(const json::Ordered& v);

// The 25 actions, in the order in which the server lists them.
inline constexpr std::array<std::string_view, 25> chatActions = {
    "upload",   "download",     "resume_upload", "resume_download", "cancel",  "login",        "register",
    "whoami",   "logout",       "keys",          "create_key",      "set_key", "set_server",   "set_queue",
    "clear_queue", "set_notify", "clear_notify", "set_download_dir", "queues", "queue_files",  "config",
    "key_info", "set_language", "help",          "clarify"};

// The reason a plan may not be returned, or none.
Result<void> validateChatPlan(std::string_view message, const ChatPlan& plan, const ChatContext& context);

}  // namespace lumbra
