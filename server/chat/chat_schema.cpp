// The chat assistant's table, as the first schema migration
// (server/schema.cpp) creates it.
#include "server/chat/chat_schema.h"

#include "server/chat/chat_assistant.h"

namespace lumbra {

namespace {

constexpr char chatTables[] = R"sql(
CREATE TABLE IF NOT EXISTS chat_model_usage (
  owner_id TEXT PRIMARY KEY,
  window_start INTEGER NOT NULL,
  count INTEGER NOT NULL
);
)sql";

}  // namespace

Result<void> createChatSchema(sql::Executor& db) { return db.execScript(chatTables); }

}  // namespace lumbra
