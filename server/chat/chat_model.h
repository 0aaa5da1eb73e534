// The chat model settings: which model the chat assistant asks (its own
// OpenAI-compatible chat-completions API, or a centre that interprets for
// this server), kept in the private settings file chat-model.json.
//
// Nothing is cached: every reader reads the file (and, for a reused
// instance key, the mail settings and the relay environment) again, so a
// save takes effect with the next request and a hand-edited file is noticed
// the same way. Readers take no lock (the file is replaced by one rename);
// read-modify-write cycles run under Chat's settings lock (chat.h). The
// secrets (the model key and the centre key) are written only to the
// private file and sent only to the service they belong to; no answer of
// this server shows them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/core/result.h"
#include "lib/json/json.h"
#include "server/centre/instance_init.h"

namespace lumbra {

inline constexpr const char* chatModelFileName = "chat-model.json";
// The chat-completions service asked by default; its host also decides the
// extra "thinking" member of the request.
inline constexpr const char* defaultChatModelBaseURL = "https://api.deepseek.com";
inline constexpr const char* defaultChatModelHost = "api.deepseek.com";
inline constexpr const char* defaultChatModel = "deepseek-flash";
inline constexpr int64_t defaultChatHourlyLimit = 100;

// The error of a chat-model.json that exists but does not decode (as
// opposed to one that cannot be read at all).
inline const Error errChatSettingsCorrupt = Error::sentinel("chat model settings do not decode");

// The modes of the chat model settings (chat-model.json's mode): own asks
// the configured chat-completions service itself, central has the centre
// interpret each message for this server.
namespace chatModelMode {
inline constexpr std::string_view own = "own";
inline constexpr std::string_view central = "central";
}  // namespace chatModelMode

struct ChatModelConfig {
  bool UsesInstanceKey = false;  // never stored: CentralAPIKey is the mail relay's instance key
  std::string Mode{chatModelMode::own};  // mode: a chatModelMode
  std::string CentralURL = defaultRegistrationCenter;  // centralUrl
  std::string CentralAPIKey;     // centralApiKey
  std::string InstanceID;        // instanceId
  std::string InstanceURL;       // never stored: the configured public base URL
  bool Enabled = false;          // enabled
  std::string BaseURL = defaultChatModelBaseURL;  // baseUrl
  std::string Model = defaultChatModel;           // model
  std::string APIKey;                             // apiKey
  int64_t HourlyLimit = defaultChatHourlyLimit;   // hourlyLimit
};
void describe(json::Fields& f, ChatModelConfig& c);

// The file's bytes: two-space indentation, one trailing line feed, keys in
// field order, empty texts left out and never a reused instance key.
std::string encodeChatModelFile(const ChatModelConfig& c);

// What the administrator sees: whether the secrets are set, never them.
json::Ordered chatModelView(const ChatModelConfig& c);

// Whether chat can answer with these settings: enabled, and in central
// mode a centre key and a valid centre; otherwise a model key, or a model
// on this machine (a local model server needs no key).
bool chatModelReadyFor(const ChatModelConfig& c);

// A URL whose host (without port) is exactly localhost, 127.0.0.1 or ::1.
bool modelLoopback(std::string_view url);

// An origin (validMailInstance) that is https, or http on a loopback host.
bool validChatCenter(std::string_view origin);

}  // namespace lumbra
