// The chat domain's handlers: the assistant (POST /api/chat/interpret),
// the relay a centre offers its instances (POST /api/chat/relay/interpret)
// and the console's model settings and centre connection
// (/api/admin/chat-model...). Chat holds the configuration, the database,
// the logger, the settings lock and the model call slots; the two callers'
// lookups it needs of other domains (whose API key or queue credential a
// request carries, who calls a centre service) are handed in as functions.
//
// Threads: any number of request threads. The settings are read afresh on
// every request without a lock; a save and a centre connection run their
// read-modify-write under the settings lock. At most four model calls run
// at once; a request finding no free slot answers 429.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <utility>

#include "lib/core/result.h"
#include "lib/http/http.h"
#include "lib/log/log.h"
#include "server/base/config.h"
#include "server/base/db.h"
#include "server/base/jsonapi.h"
#include "server/base/refusal.h"
#include "server/base/routes.h"
#include "server/mail/relay_caller.h"
#include "server/chat/chat_model.h"

namespace lumbra {

class Chat {
 public:
  // What Chat asks of the keys and the centre about a request's caller.
  struct Needs {
    // The API key in the request's X-API-Key, as every domain asks for it
    // (KeyUse: the id of an active key, "" for no key and for any key that
    // is not one; the refusal when the key cannot be read). An active key
    // is marked used (Accounts::useKey): a lookup that writes.
    std::function<KeyUse(http::Request&)> useKey;
    // The key owning the queue of an active queue credential (the key as
    // given); empty for any other key; the failure of its read.
    std::function<Result<std::optional<std::string>>(const std::string& key)> queueOwner;
    // Who calls a centre service.
    std::function<relayCaller(http::Request&)> centreCaller;
  };

  // cfg and log outlive the Chat.
  Chat(const Config& cfg, std::shared_ptr<DB> db, log::Logger& log, Needs needs);
  Chat(const Chat&) = delete;
  Chat& operator=(const Chat&) = delete;

  // The assistant, the relay and the console's chat model settings.
  void routes(Routes& routes);

  // The effective chat settings: the defaults, then chat-model.json, then
  // the reuse of the mail relay's instance key. An error means they cannot
  // be trusted (the record is what was read).
  Result<ChatModelConfig> modelConfig();
  // Whether the assistant can answer now, from chat-model.json as it is at
  // this moment; an unreadable file is "not ready".
  bool modelReady();
  // The model call slots; a caller holding all of them makes every chat
  // request answer 429.
  std::counting_semaphore<4>& slots() { return slots_; }

 private:
  // Sets InstanceURL and, when no centre key is set, takes the mail relay's
  // instance key if it was issued by that centre for this server.
  ChatModelConfig withInstanceChatKey(ChatModelConfig c);
  // Writes chat-model.json privately (never a reused instance key).
  Result<void> writeChatModelConfig(ChatModelConfig c);
  // GET, PUT /api/admin/chat-model and POST /api/admin/chat-model/test.
  void adminChatModel(http::ResponseWriter& w, http::Request& r);
  void saveChatModel(http::ResponseWriter& w, http::Request& r);
  void testChatModel(http::ResponseWriter& w, http::Request& r);

  // (server/chat/chat_assistant.h) POST /api/chat/interpret: one validated
  // plan for the caller's message.
  void interpretChat(http::ResponseWriter& w, http::Request& r);
  // The common path of local and relayed chat under the given owner; writes
  // the whole answer.
  void interpretChatFor(http::ResponseWriter& w, http::Request& r, const std::string& owner, bool relayed);
  // (owner, identified): the account of the caller's API key or queue
  // credential, else the key itself; not identified without either; the
  // refusal when the key cannot be read.
  Checked<std::pair<std::string, bool>> chatModelActor(http::Request& r);
  // Counts one use in the owner's and the server's hourly windows, both or
  // neither. Refused: a window is full (the 429 it answers), or the
  // database failed (its error, with no answer of its own).
  Refusable<void> reserveChatUsage(const std::string& owner, int64_t hourlyLimit);

  // (server/chat/chat_relay.h) POST /api/chat/relay/interpret: the
  // assistant answering for a registered instance.
  void relayInterpretChat(http::ResponseWriter& w, http::Request& r);
  // The console's centre connection: POST /api/admin/chat-model/central/
  // request-code and .../connect.
  struct centralChatRequest {
    std::string origin;
    std::string email;
    std::string code;
  };
  // Empty: the refusal has been answered.
  [[nodiscard]] std::optional<centralChatRequest> readCentralChatRequest(http::ResponseWriter& w, http::Request& r);
  void requestCentralChatCode(http::ResponseWriter& w, http::Request& r);
  void connectCentralChat(http::ResponseWriter& w, http::Request& r);

  const Config& cfg_;
  std::shared_ptr<DB> db_;
  log::Logger& log_;
  Needs needs_;
  // Serialises the read-modify-write cycles of chat-model.json.
  std::mutex mu_;
  std::counting_semaphore<4> slots_{4};
};

}  // namespace lumbra
