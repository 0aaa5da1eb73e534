// A request sent while the statements that contain a given text fail
// through the database seam, and the check that such a failed read was
// answered as a failure: a retryable 503 whose body does not name the
// cause and whose log line does.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "lib/core/result.h"
#include "lib/sql/sqlite.h"
#include "tests/support/app_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"

namespace lumbra::test {

inline void expectFailedReadIsAFailure(TestApp& t, std::string_view failing, const HttpRequest& req) {
  LogCapture logs(t.app().log());
  const std::string needle(failing);
  t.app().db()->setFault([needle](std::string_view sql) -> std::optional<Error> {
    if (sql.find(needle) != std::string_view::npos) return Error("disk I/O error (injected)");
    return std::nullopt;
  });
  auto resp = http(req);
  t.app().db()->setFault({});
  EXPECT_EQ(resp.status, 503) << resp.body;
  EXPECT_EQ(resp.body.find("injected"), std::string::npos) << resp.body;
  EXPECT_NE(logs.all().find("cause=\"disk I/O error (injected)\""), std::string::npos) << logs.all();
}

}  // namespace lumbra::test
