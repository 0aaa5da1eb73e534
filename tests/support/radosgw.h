// A real S3 service for tests: a single-node Ceph RADOS Gateway on
// loopback, started from nothing in a temporary directory the first time a
// test of the process asks for it, shared by the later tests of the same
// process, and stopped (with its directory removed) when the process ends.
//
// One monitor, one OSD on memstore (RAM only) and one radosgw, each on a
// free port, all run in the foreground as children of the test process
// that die with it (even when it crashes), so parallel test executables
// never meet. A user with random keys and one bucket are made for the
// tests. Start-up takes some seconds.
//
// When the Ceph programs are missing the gateway is unavailable: outside
// CI the tests that need it are skipped, in CI (the variable CI set) they
// fail. A gateway that is installed but does not come up always fails the
// test, with the reason and the tail of the daemon logs.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "lib/json/json.h"

namespace lumbra::test {

struct RadosGateway {
  std::string endpoint;  // "http://127.0.0.1:<port>"
  std::string region = "us-east-1";
  std::string accessKey;
  std::string secretKey;
  std::string bucket;  // an empty bucket made at start
  int pid = 0;         // the radosgw process
};

// Stops the gateway's process (SIGSTOP) for the guard's life, or until
// resume: it keeps its sockets open and answers nothing, as a hung service
// does. The process is continued (SIGCONT) on the way out in any case, and
// resume returns once the gateway stores an object again (it may take a
// moment to find its cluster again), or after a minute.
class GatewayPause {
 public:
  explicit GatewayPause(const RadosGateway& gw);
  ~GatewayPause() { resume(); }
  GatewayPause(const GatewayPause&) = delete;
  GatewayPause& operator=(const GatewayPause&) = delete;
  void resume();

 private:
  const RadosGateway& gw_;
  int pid_ = 0;
};

struct GatewayState {
  const RadosGateway* gateway = nullptr;  // null when unavailable
  bool installed = false;                 // the Ceph programs are there
  std::string reason;                     // why there is no gateway
};

// Starts the process's gateway on first use; later calls give the same one
// (or the same failure) at once. Not thread-safe: call it from the test
// thread.
const GatewayState& radosGateway();

// Whether a missing gateway must fail the test instead of skipping it.
bool gatewayRequired();

// A storage profile of an S3 store on the gateway's bucket under prefix
// (path style, the gateway's keys); endpoint replaces the gateway's own.
inline json::Value gatewayProfile(const RadosGateway& gw, const std::string& id, const std::string& prefix,
                                  const std::string& endpoint = "") {
  return json::Value{{"id", id},
                     {"type", "s3"},
                     {"endpoint", endpoint.empty() ? gw.endpoint : endpoint},
                     {"region", gw.region},
                     {"bucket", gw.bucket},
                     {"prefix", prefix},
                     {"pathStyle", true},
                     {"accessKeyId", gw.accessKey},
                     {"secretAccessKey", gw.secretKey}};
}

}  // namespace lumbra::test

// Gives the gateway as `var` (a const RadosGateway&), or fails or skips the
// test as the header comment describes.
#define LUMBRA_REQUIRE_RADOSGW(var)                                                              \
  const ::lumbra::test::GatewayState& var##State_ = ::lumbra::test::radosGateway();               \
  if (!var##State_.gateway) {                                                                    \
    if (var##State_.installed || ::lumbra::test::gatewayRequired()) {                            \
      FAIL() << "radosgw unavailable: " << var##State_.reason;                                   \
    }                                                                                            \
    GTEST_SKIP() << "radosgw unavailable (scripts/install-deps.sh installs it): " << var##State_.reason; \
  }                                                                                              \
  const ::lumbra::test::RadosGateway& var = *var##State_.gateway
