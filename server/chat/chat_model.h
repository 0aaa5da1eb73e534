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
#include "server/centre/chat_model_file.h"
#include "server/centre/instance_init.h"

namespace lumbra {

// The record of chat-model.json (ChatModelConfig) and its defaults are
// server/centre/chat_model_file.h.

// The error of a chat-model.json that exists but does not decode (as
// opposed to one that cannot be read at all).
inline const Error errChatSettingsCorrupt = Error::sentinel("chat model settings do not decode");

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
