// The record of the chat assistant's settings file (chat-model.json) and
// its defaults. It lives below the chat folder because joining a centre
// reads it too: an instance that the chat assistant already registered
// joins under the same id. What the settings mean is server/chat/chat_model.h.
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

}  // namespace lumbra
