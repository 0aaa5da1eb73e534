// The chat assistant's pieces that need no Chat (chat.h): the secret
// screen, the local language rule, the asker's anonymous identity, and the
// model call that turns a user's message into one validated plan.
//
// All of it is stateless; the secret pattern is compiled once when the
// program starts, and any thread may call anything.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "lib/core/result.h"
#include "lib/http/client.h"
#include "lib/http/http.h"
#include "lib/sql/sqlite.h"
#include "server/chat/chat_model.h"
#include "server/chat/chat_plan.h"

namespace lumbra {

// Whether a text looks like it carries a password, key, code, token or a
// signed link (the alternatives are listed beside the pattern).
bool chatTextHasSecret(std::string_view text);

// The plan of a bare request to answer in Chinese, answered without a
// model; empty when the message is anything else.
std::optional<ChatPlan> directChatLanguagePlan(std::string_view message);

// "anonymous:" + SHA-256 hex of the peer's host, or of X-Real-IP when the
// peer is a reverse proxy on this machine.
std::string anonymousChatActor(const http::Request& r);

// The instructions sent with every model call, unchanged.
const std::string& chatSystemPrompt();

inline constexpr std::chrono::seconds chatModelTimeout{45};
inline constexpr size_t chatModelMaxAnswer = 65536;
inline constexpr int chatModelMaxTokens = 1200;

// The chat-completions request of the own-mode model call; fails with
// "invalid model endpoint" when the base URL makes no request URL.
Result<http::ClientRequest> chatCompletionRequest(std::string_view message, const ChatModelConfig& cfg,
                                                  const ChatContext& context);

// Asks the configured model for one plan and validates it against the
// user's words; ends early when ctx does. The error's text is the failure
// text the caller shows. On any error there is no plan.
Result<ChatPlan> requestChatPlan(const http::Context& ctx, std::string_view message, const ChatModelConfig& cfg,
                                 const ChatContext& context);

}  // namespace lumbra
