// The chat relay between an instance and its centre. On the centre the
// relayed request runs the common interpretation path for the caller's
// owner; on the instance, central mode replaces the model call by one call
// to the centre, whose answer is taken only when it is exactly a plan and a
// model name, the plan passes this server's own validation against the
// user's words, and it does not carry the key this server sent.
//
// Stateless; any thread may call it.
#pragma once

#include <chrono>
#include <string_view>

#include "lib/core/result.h"
#include "lib/http/http.h"
#include "server/chat/chat_model.h"
#include "server/chat/chat_plan.h"

namespace lumbra {

inline constexpr std::chrono::seconds centralChatTimeout{50};

// The centre's plan for the message, or the failure text shown to the
// chat client; ends early when ctx does.
Result<ChatPlan> requestCentralChatPlan(const http::Context& ctx, std::string_view message,
                                        const ChatModelConfig& cfg, const ChatContext& context);

}  // namespace lumbra
