// Who calls a centre service (the mail relay, the chat relay): an
// instance key (owner "instance:" + id, bound to the registered origin)
// or another active API key (its id, no origin). Instances::relayIdentity
// (instance_registration.cpp) tells it from a request. A plain value:
// any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "server/base/jsonapi.h"

namespace lumbra {

struct relayCaller {
  std::string owner;
  std::string origin;
  bool ok = false;  // false for any other caller
  // The answer when the caller's key could not be read (a retryable 503
  // naming the failure), which is neither of the above.
  std::optional<Refusal> unreadable;
};

inline constexpr size_t relayIDMinBytes = 16;
inline constexpr size_t relayIDMaxBytes = 80;

// 16 to 80 bytes, each an ASCII letter, digit, "-", "." or "_": the form of
// instance ids and of relayed mail request ids.
bool validRelayID(std::string_view id);

}  // namespace lumbra
