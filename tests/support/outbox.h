// Owners, finished uploads, mail settings and a view of the outbox for the
// tests of notification e-mail: completion requests, share subscriptions
// and the delivery worker.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lib/json/json.h"
#include "server/base/helpers.h"
#include "tests/support/transfer.h"

namespace lumbra::test {

inline constexpr const char* senderAddress = "Lumbra <noreply@example.test>";

// The settings that send through a plain-TCP SMTP server on this port.
inline std::map<std::string, std::string> smtpEnv(uint16_t port) {
  return {{"LUMBRA_SMTP_HOST", "127.0.0.1"},
          {"LUMBRA_SMTP_PORT", std::to_string(port)},
          {"LUMBRA_SMTP_TLS", "none"},
          {"MAIL_FROM", senderAddress}};
}

// Makes the API key the key of an account with that e-mail.
inline void linkAccount(TestApp& t, const std::string& keyID, const std::string& accountID, const std::string& email) {
  auto a = t.app().db()->exec("INSERT OR IGNORE INTO accounts (id, email, created_at) VALUES (?, ?, ?)", accountID, email,
                            isoNow());
  ASSERT_TRUE(a) << a.error().message();
  auto k = t.app().db()->exec("INSERT INTO account_api_keys (key_id, account_id) VALUES (?, ?)", keyID, accountID);
  ASSERT_TRUE(k) << k.error().message();
}

struct OutboxRow {
  std::string id, owner, requestHash, recipient, subject, body, state;
  int64_t attempts = 0, createdAt = 0, nextAt = 0, leaseUntil = 0;
};

// Every outbox row, oldest first.
inline std::vector<OutboxRow> outbox(RunningApp& a) {
  std::vector<OutboxRow> out;
  auto rows = a.db()->query(
      "SELECT id, owner_id, request_hash, recipient, subject, body, state, attempts, created_at, next_at, lease_until "
      "FROM command_notifications ORDER BY created_at, id");
  EXPECT_TRUE(rows) << rows.error().message();
  if (!rows) return out;
  for (const auto& r : *rows) {
    out.push_back({r.text(0), r.text(1), r.text(2), r.text(3), r.text(4), r.text(5), r.text(6), r.int64(7), r.int64(8),
                   r.int64(9), r.int64(10)});
  }
  return out;
}

}  // namespace lumbra::test
