// Who calls a centre service (the mail relay, the chat relay): an
// instance key (owner "instance:" + id, bound to the registered origin)
// or another active API key (its id, no origin). Instances::relayIdentity
// (instance_registration.cpp) tells it from a request. A plain value:
// any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lumbra {

struct relayCaller {
  std::string owner;
  std::string origin;
  bool ok = false;  // false for any other caller
};

inline constexpr size_t relayIDMinBytes = 16;
inline constexpr size_t relayIDMaxBytes = 80;

// 16 to 80 bytes, each an ASCII letter, digit, "-", "." or "_": the form of
// instance ids and of relayed mail request ids.
bool validRelayID(std::string_view id);

}  // namespace lumbra
