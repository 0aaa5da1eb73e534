// Who calls a centre service (the mail relay, the chat relay): an
// instance key (owner "instance:" + id, bound to the registered origin)
// or another active API key (its id, no origin). Instances::relayIdentity
// (instance_registration.cpp) tells it from a request. A plain value:
// any thread.
#pragma once

#include <string>

namespace lumbra {

struct relayCaller {
  std::string owner;
  std::string origin;
  bool ok = false;  // false for any other caller
};

}  // namespace lumbra
