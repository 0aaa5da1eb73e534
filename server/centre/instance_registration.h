// The centre's side of joining: an account registers an instance (its id,
// name and public origin) and receives the instance key, the one
// credential the instance then uses for the centre's mail and chat relay.
// The centre keeps only the key's SHA-256; registering the same id again
// replaces the key, so the previous one stops working at once. A key is
// bound to the origin it was registered for.
//
// A centre issues keys only while it can deliver mail with a provider of
// its own (mailRelayReady); one that relays its own mail through another
// centre never acts as one.
//
// Threads: registration reads the owner and writes the row in one
// transaction on the single database connection, so two registrations of
// one id are serialised and the later one decides the key.
#pragma once

#include <string>
#include <string_view>

#include "lib/core/result.h"
#include "lib/sql/sqlite.h"

namespace lumbra {

inline constexpr size_t relayIDMinBytes = 16;
inline constexpr size_t relayIDMaxBytes = 80;

// 16 to 80 bytes, each an ASCII letter, digit, "-", "." or "_": the form of
// instance ids and of relayed mail request ids.
bool validRelayID(std::string_view id);

// The text without its trailing "/" characters: the form origins are
// stored and compared in.
std::string withoutTrailingSlashes(std::string_view s);

// "lmm_" + 40 random bytes in unpadded base64url.
inline constexpr std::string_view instanceKeyPrefix = "lmm_";

// The registered instances' table (centre_schema.cpp): its part of the
// first schema migration, which runs it after the accounts that own them.
Result<void> createCentreSchema(sql::Executor& db);

}  // namespace lumbra
